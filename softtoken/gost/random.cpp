// Operating-system randomness and memory wiping.
#include <sys/random.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "gost.h"

namespace vexilgost {

// On false, buf may be only partly filled; a zero len succeeds without a system call.
bool random_bytes(void* buf, size_t len) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked: after 256 of 300, the loop requests the
    // remaining 44.
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Unlike a plain memset on memory about to die, this wipe is not optimised away.
void cleanse(void* p, size_t len) { OPENSSL_cleanse(p, len); }

}  // namespace vexilgost

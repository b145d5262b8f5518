/*
 * Keeps each secret as a small file in one folder per user and makes missing ones from random
 * bytes. Reading goes through readSecret, which gives either the complete content or none.
 * Creation fills a temporary file, flushes and closes it, and only then gives it the item's name,
 * so these steps must stay in this order. An item that exists is not overwritten, even when it
 * cannot be used. Buffers given up on failure are wiped first.
 */
#include "CredentialStore.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <boost/filesystem.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace fs = boost::filesystem;

namespace {

// Reads a whole small file; none when it cannot be opened, is not a regular file or is
// empty.
boost::optional<std::vector<unsigned char>> readSecret(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return boost::none;
  struct stat st;
  std::vector<unsigned char> bytes;
  // Checked on the open descriptor, so the answer belongs to the file that is read even if the
  // path changes meanwhile. Sizes from 1 to 4096 bytes pass.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= 4096) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A file that has shrunk since fstat ends here with n == 0; the partial content is then
      // wiped and counts as none.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done != bytes.size()) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      bytes.clear();
    }
  }
  ::close(fd);
  if (bytes.empty()) return boost::none;
  return bytes;
}

// A secret of exactly `length` bytes; any other is wiped and counts as none.
boost::optional<std::vector<unsigned char>> ofLength(boost::optional<std::vector<unsigned char>> secret,
                                                     std::size_t length) {
  if (secret && secret->size() != length) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return boost::none;
  }
  return secret;
}

}  // namespace

bool writeAll(int fd, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void privateRandomBytes(unsigned char* buffer, std::size_t length) {
  // OpenSSL owns this generator, so it is not freed here.
  EVP_RAND_CTX* generator = RAND_get0_private(nullptr);
  if (!generator || EVP_RAND_generate(generator, buffer, length, 0, 0, nullptr, 0) != 1)
    throw std::runtime_error("Random number generation failed");
}

CredentialStore::CredentialStore(const std::string& folder) : m_folder(folder) {}

std::string CredentialStore::userFolder() {
  std::string base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && dataHome[0] == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const struct passwd* user = ::getpwuid(::geteuid());
      home = user ? user->pw_dir : nullptr;
    }
    // An empty folder name makes find answer none and findOrCreate throw.
    if (!home || !*home) return std::string();
    base = std::string(home) + "/.local/share";
  }
  return base + "/Norda Co.";
}

boost::optional<std::vector<unsigned char>> CredentialStore::find(const std::string& item) const {
  if (m_folder.empty()) return boost::none;
  return readSecret(m_folder + "/" + item);
}

std::vector<unsigned char> CredentialStore::findOrCreate(const std::string& item, std::size_t length) const {
  if (m_folder.empty()) throw CredentialStoreError();
  const std::string path = m_folder + "/" + item;
  if (boost::optional<std::vector<unsigned char>> found = readSecret(path)) {
    if (boost::optional<std::vector<unsigned char>> secret = ofLength(std::move(found), length)) return *secret;
    // A stored secret of 20 bytes when 32 are asked for ends here; replacing it would lose
    // whatever was encrypted under it.
    throw CredentialStoreError();
  }

  boost::system::error_code ec;
  fs::create_directories(fs::path(m_folder).parent_path(), ec);
  // The parent's error is not looked at, because mkdir fails anyway if the parent is absent. A
  // folder that exists keeps its mode.
  if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) throw CredentialStoreError();

  // Write the new secret under a temporary name, then link it into place: a reader never
  // sees a partial item, and of two processes making it at once the first one wins.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);  // mode 0600
  if (fd < 0) throw CredentialStoreError();
  std::vector<unsigned char> secret(length);
  bool written = false;
  // The exception stops here so that the descriptor is still closed and the temporary file
  // removed; written stays false.
  try {
    privateRandomBytes(secret.data(), secret.size());
    written = writeAll(fd, secret.data(), secret.size()) && ::fsync(fd) == 0;
  } catch (...) {
  }
  // close stands first so that it runs even after a failed write.
  written = ::close(fd) == 0 && written;
  // Unlike rename, link fails with EEXIST instead of replacing an item.
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  // Saved now, since unlink may change errno.
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked) return secret;
  OPENSSL_cleanse(secret.data(), secret.size());

  // linkError counts only when written is true, as link was not called otherwise.
  if (written && linkError == EEXIST)
    if (boost::optional<std::vector<unsigned char>> found = ofLength(readSecret(path), length)) return *found;
  throw CredentialStoreError();
}

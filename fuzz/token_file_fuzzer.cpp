// The soft token's token file parser. Each input is parsed as it stands and once more with
// its last line replaced by the right checksum, so that mutations reach the fields behind
// the checksum. Whatever parses must write out and parse back to the same token, and
// writing that again must give the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>

#include "store.h"

using vexil::softtoken::Bytes;
using vexil::softtoken::PinRecord;
using vexil::softtoken::StoredObject;
using vexil::softtoken::TokenData;

namespace {

bool samePin(const PinRecord& a, const PinRecord& b) {
  return a.set == b.set && a.salt == b.salt && a.iterations == b.iterations && a.hash == b.hash &&
         a.maxTries == b.maxTries && a.triesLeft == b.triesLeft;
}

bool sameToken(const TokenData& a, const TokenData& b) {
  if (a.label != b.label || a.manufacturer != b.manufacturer || a.model != b.model || a.serial != b.serial ||
      a.pinIterations != b.pinIterations || a.extraFlags != b.extraFlags || !samePin(a.user, b.user) ||
      !samePin(a.so, b.so) || a.nextUid != b.nextUid || a.objects.size() != b.objects.size())
    return false;
  for (size_t i = 0; i < a.objects.size(); ++i)
    if (a.objects[i].uid != b.objects[i].uid || a.objects[i].attrs != b.objects[i].attrs) return false;
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "token file round trip: %s\n", what);
  std::abort();
}

void roundTrip(const Bytes& file) {
  TokenData first;
  if (!vexil::softtoken::parseToken(file, &first)) return;
  const Bytes written = vexil::softtoken::serializeToken(first);
  TokenData second;
  if (!vexil::softtoken::parseToken(written, &second)) fail("the written file does not parse");
  if (!sameToken(first, second)) fail("the token read back differs");
  if (vexil::softtoken::serializeToken(second) != written) fail("writing the token again gives other bytes");
}

// The input with its last line (or an appended one) made the SHA-256 line of the rest.
Bytes withChecksum(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text.back() == '\n') {
    const size_t last = text.rfind('\n', text.size() - 2);
    text.resize(last == std::string::npos ? 0 : last + 1);
  } else if (!text.empty()) {
    text += '\n';
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  text += "sha256 ";
  static const char digits[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  text += '\n';
  return Bytes(text.begin(), text.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip(Bytes(data, data + size));
  roundTrip(withChecksum(data, size));
  return 0;
}

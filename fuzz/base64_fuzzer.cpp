// Base64 decoding of page input. Any text decodes or is refused with Base64DecodeException;
// the input's bytes, encoded in lines as OpenSSL writes base64, decode back to themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "Base64.h"
#include "Exception.h"
#include "OpensslWrapper.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Base64 in lines of 64 characters, each ended by a line feed.
std::string encodeLines(const Bytes& bytes) {
  if (bytes.empty()) return std::string();
  std::string text(bytes.size() / 48 * 65 + 200 + bytes.size() * 2, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (!ctx) std::abort();
  int n = 0, total = 0;
  EVP_EncodeInit(ctx);
  if (EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(&text[0]), &n, bytes.data(),
                       static_cast<int>(bytes.size())) != 1)
    std::abort();
  total = n;
  EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(&text[total]), &n);
  total += n;
  EVP_ENCODE_CTX_free(ctx);
  text.resize(static_cast<size_t>(total));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OpensslWrapper& openssl = *OpensslWrapper::instance();
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    Base64::decode<Bytes>(openssl, text);
    Base64::decode<std::string>(openssl, text);
  } catch (const Base64DecodeException&) {
  }

  const Bytes raw(data, data + size);
  const std::string encoded = encodeLines(raw);
  Bytes back;
  try {
    back = Base64::decode<Bytes>(openssl, encoded);
  } catch (const Base64DecodeException&) {
    std::fprintf(stderr, "base64: encoded input refused\n");
    std::abort();
  }
  if (back != raw) {
    std::fprintf(stderr, "base64: %zu bytes decode to %zu other bytes\n", raw.size(), back.size());
    std::abort();
  }
  return 0;
}

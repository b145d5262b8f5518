// Colon-hex decoding. A text either decodes to (length + 1) / 3 bytes, its pairs joined by
// ':', or is refused with BadParamsException; a strictly formed text ("0a:1B") must decode
// to its own bytes; the decoded bytes written out and read again give the same bytes; and
// writing out gives back a strictly formed text in lower case.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Exception.h"
#include "Hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "colon-hex: %s: \"%s\"\n", what, text.c_str());
  std::abort();
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a strictly formed text: pairs of hex digits joined by single colons.
bool strictDecode(const std::string& text, Bytes* out) {
  out->clear();
  if (text.empty()) return true;
  if ((text.size() + 1) % 3 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 3) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ':')) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

bool decodes(const std::string& text, Bytes* out) {
  try {
    *out = fromHex<Bytes>(text);
    return true;
  } catch (const BadParamsException&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Bytes bytes;
  const bool decoded = decodes(text, &bytes);
  if (decoded && bytes.size() != (text.size() + 1) / 3) fail("wrong number of bytes", text);
  for (size_t i = 2; decoded && i < text.size(); i += 3)
    if (text[i] != ':') fail("a pair not followed by ':' is taken", text);

  Bytes strict;
  if (strictDecode(text, &strict)) {
    if (!decoded) fail("a strictly formed text is refused", text);
    if (bytes != strict) fail("a strictly formed text decodes to other bytes", text);
  }

  // The input's bytes themselves, written out and read again.
  const Bytes raw(data, data + size);
  const std::string written = toHex(raw.begin(), raw.end());
  Bytes back;
  if (!strictDecode(written, &back) || back != raw) fail("written text is not strict colon-hex", written);
  for (char c : written)
    if (std::isupper(static_cast<unsigned char>(c))) fail("written text has upper case", written);
  if (!decodes(written, &back) || back != raw) fail("written text does not read back", written);
  return 0;
}

// Reading base64 input from the page.
#pragma once

#include <climits>
#include <string>

#include <openssl/bio.h>

#include "Exception.h"
#include "MemoryBio.h"
#include "OpensslPointer.h"
#include "OpensslWrapper.h"

namespace Base64 {

namespace detail {

// The bytes of base64 text through OpenSSL's base64 filter, in its line mode or (with
// `oneStream`) as one unbroken stream. A failed read of the filter: Base64DecodeException;
// a filter that cannot be made: OpensslException.
template <typename Container>
Container read(const OpensslWrapper& openssl, const std::string& text, bool oneStream) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw Base64DecodeException();
  const WrappedPtr<BIO> chain = base64Input(openssl, text.data(), text.size());
  // BIO_set_flags and BIO_read below directly: the wrapper does not carry them. The flag
  // goes on the chain's head, the base64 filter, before its first read.
  if (oneStream) BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);

  Container bytes;
  std::size_t total = 0;
  for (;;) {
    bytes.resize(total + 512);
    const int read = BIO_read(chain.get(), &bytes[total], 512);
    if (read < 0) throw Base64DecodeException();
    if (read == 0) break;
    total += static_cast<std::size_t>(read);
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace detail

// The bytes of base64 text read through OpenSSL's base64 filter in its line mode: the
// text must come in lines ended by line feeds (text without any line feed gives no
// bytes), and text that stops being base64 ends the output there. A failed read of the
// filter: Base64DecodeException.
template <typename Container>
Container decode(const OpensslWrapper& openssl, const std::string& text) {
  return detail::read<Container>(openssl, text, false);
}

// Whether `decodedSize` bytes from decode(text) are the whole of the text: the text holds
// only base64 characters, white space (space, tab, CR, LF) and up to two '=' at its end,
// in groups of four, and those characters stand for exactly decodedSize bytes. Text that
// the filter stops reading early fails: a line without a line feed when it is the only
// one, a character outside base64, padding in the middle.
inline bool decodedWhole(const std::string& text, std::size_t decodedSize) {
  std::size_t characters = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
    if (!base64 || padding != 0) return false;
    ++characters;
  }
  if (padding > 2 || (characters + padding) % 4 != 0) return false;
  return characters * 6 / 8 == decodedSize;
}

// The bytes of base64 text read through OpenSSL's base64 filter as one unbroken stream
// (BIO_FLAGS_BASE64_NO_NL): line breaks are not expected, so the caller removes them.
// The filter ends its output without an error at the first byte it cannot take (a
// carriage return, a blank) and drops a last group without its padding, which would pass
// part of the text, or none, for the whole: text that does not decode whole
// (decodedWhole) is refused with Base64DecodeException.
template <typename Container>
Container decodeStream(const OpensslWrapper& openssl, const std::string& text) {
  Container bytes = detail::read<Container>(openssl, text, true);
  if (!decodedWhole(text, bytes.size())) throw Base64DecodeException();
  return bytes;
}

}  // namespace Base64

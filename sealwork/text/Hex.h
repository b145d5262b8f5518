// Colon-hex, the text form of identifiers, digests, signatures and key values: each byte
// as two lower-case hex digits, bytes joined by ':' (0A 1B FF is "0a:1b:ff").
#pragma once

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "Exception.h"

// Colon-hex of the bytes in [first, last); no bytes give the empty text.
template <typename Iterator>
std::string toHex(Iterator first, Iterator last) {
  std::ostringstream out;
  out << std::hex;
  for (Iterator it = first; it != last; ++it) {
    if (it != first) out << ':';
    out << std::setfill('0') << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(*it));
  }
  return out.str();
}

// The bytes of a colon-hex text, digits of either case. The text must be empty or
// 3n - 1 characters long with ':' after every pair but the last; each pair is read with
// "%2x", so a pair passes as that conversion takes it: one digit after leading white
// space (" a" is 0a), a signed digit ("-1" is ff, "+f" is 0f) and a bare prefix ("0x" is
// 00) are accepted too. A pair that "%2x" cannot read at all, a missing ':' or a wrong
// length: BadParamsException "Cant decode hex string".
template <typename Container>
Container fromHex(const std::string& text) {
  const std::size_t length = text.size();
  if (length != 0 && (length + 1) % 3 != 0) BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
  const std::size_t count = (length + 1) / 3;
  Container bytes(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned int value = 0;
    if (std::sscanf(text.c_str() + 3 * i, "%2x", &value) != 1)
      BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
    if (i + 1 < count && text[3 * i + 2] != ':') BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
    bytes[i] = static_cast<unsigned char>(value & 0xFF);
  }
  return bytes;
}

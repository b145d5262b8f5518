// Reading base64 input from the page.
#pragma once

#include <climits>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "Exception.h"
#include "OpensslPointer.h"

namespace Base64 {

// The bytes of base64 text read through OpenSSL's base64 filter in its line mode: the
// text must come in lines ended by line feeds (text without any line feed gives no
// bytes), and text that stops being base64 ends the output there. A failed read of the
// filter: Base64DecodeException.
template <typename Container>
Container decode(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw Base64DecodeException();
  OpensslPtr<BIO> source(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!source) throw Base64DecodeException();
  OpensslPtr<BIO> filter(BIO_new(BIO_f_base64()));
  if (!filter) throw Base64DecodeException();
  // The chain is freed whole, from its head.
  OpensslPtr<BIO> chain(BIO_push(filter.release(), source.release()));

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

}  // namespace Base64

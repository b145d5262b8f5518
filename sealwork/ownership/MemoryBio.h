// Memory BIOs that receive OpenSSL's text output (PEM, printouts, name values).
#pragma once

#include <string>

#include <openssl/bio.h>

#include "Exception.h"
#include "OpensslException.h"
#include "OpensslPointer.h"
#include "OpensslWrapper.h"

// A new empty memory BIO, freed through the wrapper. None: OpensslException.
inline WrappedPtr<BIO> newMemoryBio(const OpensslWrapper* openssl) {
  WrappedPtr<BIO> bio = wrapped(*openssl, openssl->BIO_new(openssl->BIO_s_mem()));
  if (!bio) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  return bio;
}

// The whole content of a memory BIO.
inline std::string memoryText(const OpensslWrapper& openssl, BIO* bio) {
  char* data = nullptr;
  const long length = openssl.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  return data && length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// PrivateKeyBase: a private key on a token, as the core reads and labels it and hands it
// to OpenSSL. Made only by Pkcs11DeviceBase::key. It points into the token library's key
// cache, so it is used within the one core operation (and the one hold of the process-
// wide lock) that obtained it: a generation, a deletion, a login or logout or a new
// device list leaves it dangling.
#pragma once

#include <string>

#include <boost/noncopyable.hpp>

#include <openssl/evp.h>

#include "tokenlib.h"

class PrivateKeyBase : private boost::noncopyable {
 public:
  virtual ~PrivateKeyBase() {}

  // The label of the key cache's record ("" when it has none); the token is not asked.
  virtual std::string getLabel() = 0;
  // The key id: colon-hex of the key's CKA_ID.
  virtual std::string getId() const = 0;
  // Writes the private key's CKA_LABEL (the text and its terminating NUL); the record
  // follows. OpensslException when the token refuses.
  virtual void setLabel(const std::string& label) = 0;
  // The key as an OpenSSL key that signs and decrypts on the token. Owned by the key
  // record: the caller must not free it. OpensslException when it cannot be built.
  virtual EVP_PKEY* getEvpPkey() = 0;
  // The record in the token library's key cache.
  virtual PKCS11_KEY* pkcs11Key() const = 0;
};

// PrivateKey: a private key record of the token library's key cache, with a copy of its
// id taken when the object is made.
#pragma once

#include <boost/container/vector.hpp>

#include "PrivateKeyBase.h"

class CryptoBase;

class PrivateKey : public PrivateKeyBase {
 public:
  // Neither pointer is owned. BadParamsException for a null record.
  PrivateKey(const CryptoBase* crypto, PKCS11_KEY* key);

  std::string getLabel() override;
  std::string getId() const override;
  // The OpensslException is thrown without a throw site.
  void setLabel(const std::string& label) override;
  EVP_PKEY* getEvpPkey() override;
  PKCS11_KEY* pkcs11Key() const override;

 private:
  const CryptoBase* const m_crypto;
  PKCS11_KEY* const m_key;
  boost::container::vector<unsigned char> m_id;
};

#include "PrivateKey.h"

#include "CryptoBase.h"
#include "Exception.h"
#include "Hex.h"
#include "OpensslException.h"
#include "TokenLibWrapper.h"

namespace {

const unsigned long kAttrLabel = 0x03;  // CKA_LABEL

}  // namespace

PrivateKey::PrivateKey(const CryptoBase* crypto, PKCS11_KEY* key) : m_crypto(crypto), m_key(key) {
  if (!m_key) BOOST_THROW_EXCEPTION(BadParamsException());
  if (m_key->id) m_id.assign(m_key->id, m_key->id + m_key->idLength);
}

std::string PrivateKey::getLabel() {
  return m_key->label ? m_key->label : "";
}

std::string PrivateKey::getId() const {
  return toHex(m_id.begin(), m_id.end());
}

void PrivateKey::setLabel(const std::string& label) {
  // With its NUL, so that the record's copy of the label is a text.
  if (m_crypto->tokenLib()->set_key_attr_value(m_key, kAttrLabel, label.c_str(), label.size() + 1) != 0)
    throw OpensslException(m_crypto->openssl());
}

EVP_PKEY* PrivateKey::getEvpPkey() {
  EVP_PKEY* pkey = m_crypto->tokenLib()->get_private_key(m_key);
  // The token library queues nothing when it refuses the token or finds no public key.
  if (!pkey)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl(),
                                           "The key could not be used: the token holds no valid GOST R 34.10-2001 "
                                           "public key with its id, or its manufacturer is not Norda Co."));
  return pkey;
}

PKCS11_KEY* PrivateKey::pkcs11Key() const {
  return m_key;
}

// Pkcs11Device: key pairs and certificates. The device keeps none of them itself: every
// answer comes from the token library's key and certificate caches, looked at afresh in
// each call (and brought in line with the token at each lookup of the device, see
// updateState). Of the key cache only the private-key records (the first `count`) count.
#include "Pkcs11Device.h"

#include <cstring>

#include <boost/array.hpp>

#include "Certificate.h"
#include "CryptoBase.h"
#include "Exception.h"
#include "Hex.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "Options.h"
#include "PrivateKey.h"
#include "TokenLibWrapper.h"

namespace {

const unsigned long kAttrSubject = 0x101;  // CKA_SUBJECT: where a key pair's marker goes
const std::size_t kKeyIdLength = 20;
const char* const kCertificateLabel = "label";
const unsigned long kCategoryUser = 1;

typedef boost::array<unsigned char, 9> OidDer;

struct ParamSet {
  std::string name;
  OidDer oid;  // DER: tag 06, length 07, seven content bytes
};

// The DER object identifier of a GOST R 34.10-2001 parameter set, by its exact name
// ("A", "B", "C", "XA", "XB"). BadParamsException for any other name.
OidDer getOidByParams(const std::string& name) {
  static const boost::array<ParamSet, 5> cproOids = {{
      {"A", {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}}},   // CryptoPro-A
      {"B", {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}}},   // CryptoPro-B
      {"C", {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}}},   // CryptoPro-C
      {"XA", {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}}},  // CryptoPro-XchA
      {"XB", {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}}},  // CryptoPro-XchB
  }};
  for (const ParamSet& row : cproOids)
    if (row.name == name) return row.oid;
  BOOST_THROW_EXCEPTION(BadParamsException());
}

bool sameId(const PKCS11_key_st& key, const unsigned char* id, std::size_t length) {
  return key.id && key.idLength == length && (length == 0 || std::memcmp(key.id, id, length) == 0);
}

// The category of a certificate record as the core counts them: widened with its sign, so
// that a record without one (-1) is the largest unsigned long.
unsigned long categoryOf(const PKCS11_cert_st& record) {
  return static_cast<unsigned long>(static_cast<long>(record.category));
}

}  // namespace

Pkcs11Device::Records<PKCS11_key_st> Pkcs11Device::privateKeys() {
  recordsInLine();
  Records<PKCS11_key_st> keys;
  if (m_crypto->tokenLib()->enumerate_keys(token(), &keys.first, &keys.count) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  return keys;
}

Pkcs11Device::Records<PKCS11_cert_st> Pkcs11Device::certificates() {
  recordsInLine();
  Records<PKCS11_cert_st> certs;
  if (m_crypto->tokenLib()->enumerate_certs(token(), &certs.first, &certs.count) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  return certs;
}

// Keys

std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string& marker) {
  std::vector<std::string> ids;
  for (const PKCS11_key_st& key : privateKeys()) {
    if (!key.id) continue;
    if (!marker.empty() && (!key.subject || marker != key.subject)) continue;
    ids.push_back(toHex(key.id, key.id + key.idLength));
  }
  return ids;
}

boost::container::vector<unsigned char> Pkcs11Device::generateUniqueKeyId(std::size_t n) {
  boost::container::vector<unsigned char> id(n, 0);
  if (m_crypto->tokenLib()->generate_random(m_slot, id.data(), static_cast<unsigned int>(n)) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  // One attempt: a clash means the token's random generator cannot be trusted.
  for (const PKCS11_key_st& key : privateKeys())
    if (sameId(key, id.data(), n))
      BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment("Failed to generate random key ID"));
  return id;
}

std::string Pkcs11Device::generateKeyPair(const std::string& paramSet, const std::string& marker,
                                          const std::map<std::string, bool>& options) {
  const OidDer oid = getOidByParams(paramSet);
  const boost::container::vector<unsigned char> id = generateUniqueKeyId(kKeyIdLength);
  int flags = getOption(options, "needPin", false) ? PKCS11_KEYGEN_NEED_PIN : 0;
  if (getOption(options, "needConfirm", false)) flags |= PKCS11_KEYGEN_NEED_CONFIRM;

  const TokenLibWrapper* tokenLib = m_crypto->tokenLib();
  if (tokenLib->generate_GOST_key(token(), oid.data(), oid.size(), id.data(), id.size(), nullptr, flags) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(
        m_crypto->openssl(), "The key pair could not be generated: the token's manufacturer is not Norda Co."));
  PKCS11_key_st* key = tokenLib->find_key_by_id(token(), id.data(), static_cast<int>(id.size()));
  if (!marker.empty()) {
    // The pair stays on the token, without a marker, when this fails.
    if (!key) BOOST_THROW_EXCEPTION(KeyNotFoundException());
    // With its NUL, so that the marker reads back as a text.
    if (tokenLib->set_key_attr_value(key, kAttrSubject, marker.c_str(), marker.size() + 1) != 0)
      BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  }
  return toHex(id.begin(), id.end());
}

PKCS11_key_st* Pkcs11Device::findKey(const std::string& keyId) {
  const boost::container::vector<unsigned char> id = fromHex<boost::container::vector<unsigned char>>(keyId);
  // Loaded first, so that a token that cannot be read is not reported as a missing key.
  privateKeys();
  PKCS11_key_st* key = m_crypto->tokenLib()->find_key_by_id(token(), id.data(), static_cast<int>(id.size()));
  if (!key) BOOST_THROW_EXCEPTION(KeyNotFoundException());
  return key;
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string& keyId) {
  return boost::shared_ptr<PrivateKeyBase>(new PrivateKey(m_crypto, findKey(keyId)));
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(boost::shared_ptr<CertificateBase> certificate) {
  const boost::container::vector<unsigned char> id = certificate->getId();
  return key(toHex(id.begin(), id.end()));
}

void Pkcs11Device::deleteKeyPair(const std::string& keyId) {
  if (m_crypto->tokenLib()->delete_key(findKey(keyId)) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
}

// Certificates

std::string Pkcs11Device::importCertificate(Certificate& certificate) {
  const TokenLibWrapper* tokenLib = m_crypto->tokenLib();
  const OpensslWrapper* openssl = m_crypto->openssl();
  // X509_cmp directly: the wrapper does not carry it.
  for (const PKCS11_cert_st& stored : certificates())
    if (X509_cmp(certificate.x509(), stored.x509) == 0) BOOST_THROW_EXCEPTION(CertificateExistsException());

  // A user certificate goes with the private key that has its public key.
  boost::container::vector<unsigned char> id;
  if (certificate.category() == kCategoryUser) {
    bool found = false;
    for (PKCS11_key_st& key : privateKeys()) {
      EVP_PKEY* tokenKey = tokenLib->get_public_key(&key);  // owned by the record
      if (!tokenKey) {
        OpensslException failure(
            openssl, "The certificate could not be matched with the token's keys: a private key has no valid "
                     "GOST R 34.10-2001 public key with its id, or the token's manufacturer is not Norda Co.");
        // A key that another process deleted since the listing matches nothing.
        if (failure.errorCode() == KeyNotFoundException().errorCode()) continue;
        BOOST_THROW_EXCEPTION(failure);
      }
      EVP_PKEY* certificateKey = certificate.publicKey();
      found = openssl->EVP_PKEY_cmp(tokenKey, certificateKey) == 1;
      openssl->EVP_PKEY_free(certificateKey);
      if (found) {
        if (key.id) id.assign(key.id, key.id + key.idLength);
        break;
      }
    }
    if (!found) BOOST_THROW_EXCEPTION(KeyNotFoundException());
  }
  // Unique among the key ids only.
  if (id.empty()) id = generateUniqueKeyId(kKeyIdLength);
  certificate.setId(id);

  PKCS11_cert_st* record = nullptr;
  if (tokenLib->store_certificate(token(), certificate.x509(), kCertificateLabel, id.data(), id.size(),
                                  static_cast<short>(certificate.category()), &record) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(openssl));
  return certificate.handle();
}

PKCS11_cert_st* Pkcs11Device::findCertificate(const std::string& handle) {
  const std::vector<unsigned char> digest = Certificate::parseHandle(handle);
  // Loaded first, so that a token that cannot be read is not reported as a missing
  // certificate.
  certificates();
  PKCS11_cert_st* record = m_crypto->tokenLib()->find_cert_by_digest(token(), digest.data(),
                                                                     static_cast<unsigned int>(digest.size()));
  if (!record) BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle(handle));
  return record;
}

boost::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string& handle) {
  const PKCS11_cert_st* record = findCertificate(handle);
  return boost::shared_ptr<CertificateBase>(new Certificate(m_crypto->openssl(), record, categoryOf(*record)));
}

void Pkcs11Device::deleteCertificate(const std::string& handle) {
  if (m_crypto->tokenLib()->delete_cert(findCertificate(handle)) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
}

std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long category) {
  std::vector<std::string> handles;
  for (const PKCS11_cert_st& record : certificates()) {
    if (categoryOf(record) != category) continue;
    // Made as a certificate object, so that a category above 3 on the token is refused.
    handles.push_back(Certificate(m_crypto->openssl(), &record, category).handle());
  }
  return handles;
}

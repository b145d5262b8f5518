// KeywardCore: CMS signatures and their verification, challenge authentication, raw
// signatures of a hash and public key values.
#include "KeywardCore.h"

#include <algorithm>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "Base64.h"
#include "Certificate.h"
#include "CertificateBase.h"
#include "Exception.h"
#include "Hex.h"
#include "MemoryBio.h"
#include "OpensslException.h"
#include "OpensslPointer.h"
#include "OpensslStack.h"
#include "OpensslWrapper.h"
#include "Options.h"
#include "PrivateKeyBase.h"
#include "TokenLibWrapper.h"

namespace {

const std::size_t kRandomLength = 32;     // the random part of an authentication
const std::size_t kSignatureLength = 64;  // a GOST R 34.10-2001 signature
const std::size_t kPublicValueLength = 64;  // its public key: X then Y

// Hashes (and for an attached message stores) the content of a signature made with
// CMS_PARTIAL, and completes the signature.
void writeContent(const OpensslWrapper& openssl, CMS_ContentInfo* cms, const unsigned char* bytes, std::size_t size) {
  const std::size_t kPart = 1 << 20;
  WrappedPtr<BIO> content = wrapped(openssl, openssl.CMS_dataInit(cms, nullptr));
  if (!content) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
  for (std::size_t done = 0; done < size;) {
    const int part = static_cast<int>(std::min(kPart, size - done));
    if (openssl.BIO_write(content.get(), bytes + done, part) != part) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
    done += static_cast<std::size_t>(part);
  }
  if (openssl.BIO_ctrl(content.get(), BIO_CTRL_FLUSH, 0, nullptr) != 1 || openssl.CMS_dataFinal(cms, content.get()) != 1)
    BOOST_THROW_EXCEPTION(OpensslException(&openssl));
}

// The DER encoding of the message in base64, in lines of 64 characters each ended by a
// line feed, as OpenSSL's base64 filter writes it.
std::string base64Der(const OpensslWrapper& openssl, CMS_ContentInfo* cms) {
  WrappedPtr<BIO> memory = newMemoryBio(&openssl);
  BIO* buffer = memory.get();  // owned by the chain from here on
  WrappedPtr<BIO> output = base64Output(openssl, std::move(memory));
  if (openssl.i2d_CMS_bio(output.get(), cms) != 1 || openssl.BIO_ctrl(output.get(), BIO_CTRL_FLUSH, 0, nullptr) != 1)
    BOOST_THROW_EXCEPTION(OpensslException(&openssl));
  return memoryText(openssl, buffer);
}

// Adds a CA certificate to the store, which takes a reference of its own. A certificate
// already in the store is no error (OpenSSL 3 accepts it anyway; older ones refuse it
// with the reason below).
void addToStore(const OpensslWrapper& openssl, X509_STORE* store, const CertificateBase& certificate) {
  if (openssl.X509_STORE_add_cert(store, certificate.x509()) == 1) return;
  const unsigned long error = openssl.ERR_get_error();
  // ERR_GET_LIB and ERR_GET_REASON directly: bit arithmetic in OpenSSL's header, no call.
  if (ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE) return;
  BOOST_THROW_EXCEPTION(OpensslException(&openssl, error));
}

void addCrlToStore(const OpensslWrapper& openssl, X509_STORE* store, const std::string& pem) {
  WrappedPtr<BIO> text = readOnlyMemoryBio(openssl, pem.data(), pem.size());
  WrappedPtr<X509_CRL> crl = wrapped(openssl, openssl.PEM_read_bio_X509_CRL(text.get(), nullptr, nullptr, nullptr));
  // A block without data queues nothing.
  if (!crl) BOOST_THROW_EXCEPTION(OpensslException(&openssl, "A CRL could not be read: its PEM block holds no data"));
  if (openssl.X509_STORE_add_crl(store, crl.get()) != 1) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
}

}  // namespace

std::string KeywardCore::sign(unsigned long id, const std::string& certificateHandle, const std::string& data,
                              const std::map<std::string, bool>& options) {
  if (data.empty() || certificateHandle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    const OpensslWrapper& openssl = *m_crypto->openssl();
    m_crypto->useDevice(&device);

    const bool base64 = getOption(options, "base64", false);
    const bool detached = getOption(options, "detached", false);
    const bool addUserCertificate = getOption(options, "addUserCertificate", true);
    const bool addSignTime = getOption(options, "addSignTime", false);
    const bool hardwareHash = getOption(options, "useHardwareHash", false);
    // Always byte for byte; signed attributes only to carry the signing time.
    unsigned int flags = CMS_BINARY;
    if (detached) flags |= CMS_DETACHED;
    if (!addUserCertificate) flags |= CMS_NOCERTS;
    flags |= addSignTime ? CMS_NOSMIMECAP : CMS_NOATTR;

    m_crypto->useHardwareHash(hardwareHash);
    const boost::shared_ptr<CertificateBase> certificate = device.certificate(certificateHandle);
    const boost::shared_ptr<PrivateKeyBase> key = device.key(certificate);

    // Base64 data is decoded as one stream, its line feeds removed and every other byte
    // kept; text that does not decode whole is refused rather than signed in part.
    std::vector<unsigned char> decoded;
    if (base64) {
      std::string text = data;
      text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
      decoded = Base64::decodeStream<std::vector<unsigned char>>(openssl, text);
    }
    const unsigned char* bytes = base64 ? decoded.data() : reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = base64 ? decoded.size() : data.size();

    // The key signs on the token. The content goes in as CMS_final would put it, but in
    // large parts: CMS_final copies 1 KiB at a time, and each part is a call of the
    // token's digest.
    WrappedPtr<CMS_ContentInfo> cms = wrapped(
        openssl, openssl.CMS_sign(certificate->x509(), key->getEvpPkey(), nullptr, nullptr, flags | CMS_PARTIAL));
    if (!cms) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
    writeContent(openssl, cms.get(), bytes, size);
    return base64Der(openssl, cms.get());
  });
}

std::string KeywardCore::authenticate(unsigned long id, const std::string& certificateHandle,
                                      const std::string& challenge) {
  if (challenge.empty() || certificateHandle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  std::string text = challenge;
  // The lock is released between the random draw and the signature (it is not recursive).
  withDevice(id, kAnyLoginState, [&](Pkcs11DeviceBase& device) {
    const std::vector<unsigned char> random = device.getRandom(kRandomLength);
    text += toHex(random.begin(), random.end());
  });
  const OptionMap options = {{"useHardwareHash", true}, {"base64", false}};
  return sign(id, certificateHandle, text, options);
}

bool KeywardCore::verify(unsigned long id, const std::string& message, const std::string& data,
                         std::vector<std::string> certificates, std::vector<std::string> caCertificates,
                         std::vector<std::string> crls, const std::map<std::string, bool>& options) {
  requireTexts(certificates, "signer certificate");
  requireTexts(caCertificates, "CA certificate");
  return withDevice(id, kAnyLoginState, [&](Pkcs11DeviceBase& device) {
    const OpensslWrapper& openssl = *m_crypto->openssl();
    // No login, but the digest runs on this device's token.
    m_crypto->useDevice(&device);
    if (getOption(options, "useHardwareVerification", false))
      BOOST_THROW_EXCEPTION(BadParamsException("Hardware verifcation is not supported"));
    m_crypto->useHardwareHash(getOption(options, "useHardwareHash", false));
    if (message.empty()) BOOST_THROW_EXCEPTION(BadParamsException("CMS is empty"));

    // The message in lines, as sign writes it.
    WrappedPtr<BIO> text = base64Input(openssl, message.data(), message.size());
    WrappedPtr<CMS_ContentInfo> cms = wrapped(openssl, openssl.d2i_CMS_bio(text.get(), nullptr));
    // Nothing is queued when the filter gives no bytes at all.
    if (!cms)
      BOOST_THROW_EXCEPTION(OpensslException(
          &openssl, "The signed message could not be read as CMS: it holds no base64 in lines ended by line feeds"));

    std::vector<unsigned char> contentBytes;
    WrappedPtr<BIO> content;
    // Directly: the wrapper does not carry CMS_is_detached.
    switch (CMS_is_detached(cms.get())) {
      case 0:
        if (!data.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Signed data is passed in both CMS and options"));
        break;
      case 1: {
        if (data.empty()) BOOST_THROW_EXCEPTION(BadParamsException("No signed was passed data in CMS or options"));
        const bool base64 = getOption(options, "base64", false);
        if (base64) contentBytes = Base64::decode<std::vector<unsigned char>>(openssl, data);
        const void* bytes = base64 ? static_cast<const void*>(contentBytes.data()) : data.data();
        const std::size_t size = base64 ? contentBytes.size() : data.size();
        // Behind a buffer filter: CMS_verify of OpenSSL 3.0 copies content that comes in a
        // memory BIO into one of its own, and leaks that copy when the message names a
        // digest it cannot set up. BIO_f_buffer directly: the wrapper does not carry it.
        content = bioChain(openssl, wrapped(openssl, openssl.BIO_new(BIO_f_buffer())),
                           readOnlyMemoryBio(openssl, bytes, size));
        break;
      }
      default:
        BOOST_THROW_EXCEPTION(OpensslException(&openssl));
    }

    OpensslStack<X509> signers(&openssl);
    for (const std::string& pem : certificates) {
      X509* copy = Certificate(&openssl, pem, 3).x509_dup();
      if (!copy) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
      signers.push(copy);
    }

    WrappedPtr<X509_STORE> store = wrapped(openssl, openssl.X509_STORE_new());
    if (!store) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
    for (const std::string& pem : caCertificates) addToStore(openssl, store.get(), Certificate(&openssl, pem, 2));
    // Read for their form only: the store checks no CRLs.
    for (const std::string& pem : crls) addCrlToStore(openssl, store.get(), pem);
    const std::vector<std::string> tokenCas = device.enumerateCertificates(2);
    for (const std::string& handle : tokenCas) addToStore(openssl, store.get(), *device.certificate(handle));

    const bool verifyCertificate = getOption(options, "verifyCertificate", true);
    if (verifyCertificate && caCertificates.empty() && tokenCas.empty())
      BOOST_THROW_EXCEPTION(
          NoCaCertificatesFoundException("CA certificates not found, but verifyCertificate option is true"));

    // Byte for byte, as sign signs: without CMS_BINARY OpenSSL 3 would compare the
    // content with its line ends turned into CR LF.
    unsigned int flags = CMS_BINARY;
    if (!verifyCertificate) flags |= CMS_NO_SIGNER_CERT_VERIFY;
    if (!certificates.empty()) flags |= CMS_NOINTERN;
    // Directly: the wrapper does not carry CMS_verify.
    if (CMS_verify(cms.get(), signers.typed<STACK_OF(X509)>(), store.get(), content.get(), nullptr, flags) == 1)
      return true;

    // A signature that does not verify is an answer, not an error; a token that fails
    // while hashing (its session lost, or any other failure of the token library) is an
    // error, not a signature found bad (by library: OpenSSL 3 keeps no function).
    const unsigned long error = openssl.ERR_get_error();
    // ERR_GET_LIB directly: bit arithmetic in OpenSSL's header, no call.
    if (ERR_GET_LIB(error) == ERR_LIB_PKCS11) BOOST_THROW_EXCEPTION(OpensslException(&openssl, error));
    return false;
  });
}

std::string KeywardCore::rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                                 const std::map<std::string, bool>& options) {
  if (data.empty() || keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    const TokenLibWrapper& tokenLib = *m_crypto->tokenLib();
    const boost::shared_ptr<PrivateKeyBase> key = device.key(keyId);
    std::vector<unsigned char> hash;
    if (getOption(options, "computeHash", false)) {
      const std::vector<uint8_t> digest = device.digest(data, getOption(options, "useHardwareHash", false));
      hash.assign(digest.begin(), digest.end());
    } else {
      hash = fromHex<std::vector<unsigned char>>(data);
    }

    unsigned char signature[kSignatureLength] = {0};
    unsigned long length = sizeof signature;
    if (tokenLib.sign_GOST3410(hash.data(), hash.size(), signature, &length, key->pkcs11Key()) != 0)
      BOOST_THROW_EXCEPTION(OpensslException(
          m_crypto->openssl(), "The hash could not be signed: the token's manufacturer is not Norda Co."));
    // A shorter answer would leave zeros that look like part of the signature.
    if (length != kSignatureLength) BOOST_THROW_EXCEPTION(FatalException());
    return toHex(signature, signature + kSignatureLength);
  });
}

std::string KeywardCore::getPublicKeyValue(unsigned long id, const std::string& keyId,
                                           const std::map<std::string, bool>& options) {
  (void)options;  // no option applies
  if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    const boost::shared_ptr<PrivateKeyBase> key = device.key(keyId);
    unsigned char value[kPublicValueLength] = {0};
    if (m_crypto->tokenLib()->get_GOST_public_key_value(key->pkcs11Key(), value, sizeof value) != 1)
      BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
    return toHex(value, value + sizeof value);
  });
}

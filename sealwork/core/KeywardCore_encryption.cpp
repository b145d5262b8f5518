// KeywardCore: CMS encryption to a recipient certificate and decryption with a token key.
#include "KeywardCore.h"

#include <vector>

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "Base64.h"
#include "Certificate.h"
#include "Exception.h"
#include "MemoryBio.h"
#include "OpensslException.h"
#include "OpensslPointer.h"
#include "OpensslStack.h"
#include "OpensslWrapper.h"
#include "Options.h"
#include "PrivateKeyBase.h"

namespace {

// Binary content (no line-ending translation), streamed output, and the recipient's key
// context made before its recipient info is filled in: the GOST key transport's control
// of the recipient info needs that context, and without CMS_KEY_PARAM the encryption
// fails ("ctrl failure").
const unsigned int kEncryptFlags = CMS_BINARY | CMS_STREAM | CMS_KEY_PARAM;
// A message that the key opens no recipient of is an error, never content decrypted with
// a random key.
const unsigned int kDecryptFlags = CMS_DEBUG_DECRYPT;

}  // namespace

std::string KeywardCore::cmsEncrypt(unsigned long id, const std::string& certHandle, const std::string& recipientPem,
                                    const std::string& data, const std::map<std::string, bool>& options) {
  if (data.empty() || recipientPem.empty() || !certHandle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  requireText(recipientPem, "recipient certificate");

  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    const OpensslWrapper& openssl = *m_crypto->openssl();
    // The current token makes the key-transport key and, when chosen, encrypts the content.
    m_crypto->useDevice(&device);
    m_crypto->useHardwareEncryption(getOption(options, "useHardwareEncryption", false));
    const EVP_CIPHER* cipher = openssl.EVP_get_cipherbyname("gost89");
    if (!cipher) BOOST_THROW_EXCEPTION(OpensslException(&openssl, "The GOST 28147-89 cipher is not available"));

    OpensslStack<X509> recipients(&openssl);
    {
      Certificate recipient(&openssl, recipientPem, 0);
      X509* copy = recipient.x509_dup();
      if (!copy) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
      recipients.push(copy);
    }

    std::vector<unsigned char> decoded;
    std::size_t size = data.size();
    WrappedPtr<BIO> input;
    if (getOption(options, "base64", false)) {
      decoded = Base64::decode<std::vector<unsigned char>>(openssl, data);
      // The filter ends its output silently where the text stops being base64 (at times
      // before the first byte): encrypting what it gave would seal cut content as if it
      // were whole.
      if (!Base64::decodedWhole(data, decoded.size()))
        BOOST_THROW_EXCEPTION(Base64DecodeException() << tag_comment("Data does not decode as base64 whole"));
      size = decoded.size();
      input = readOnlyMemoryBio(openssl, decoded.data(), size);
    } else {
      input = readOnlyMemoryBio(openssl, data.data(), data.size());
    }

    WrappedPtr<CMS_ContentInfo> cms = wrapped(
        openssl, openssl.CMS_encrypt(recipients.typed<STACK_OF(X509)>(), input.get(), cipher, kEncryptFlags));
    if (!cms) BOOST_THROW_EXCEPTION(OpensslException(&openssl));

    WrappedPtr<BIO> memory = newMemoryBio(&openssl);
    BIO* const text = memory.get();  // owned by the chain from here on
    WrappedPtr<BIO> output = base64Output(openssl, std::move(memory));

    // The content key, its transport (a key pair made and deleted on the token) and the
    // content encryption all run here, not in CMS_encrypt; the closing flush of the
    // chain makes the base64 filter write its last line. When the transport fails,
    // OpenSSL queues a "malloc failure" of its own after the cause; the exception reports
    // the oldest error, the cause. A failed content encryption (the token cipher refusing
    // an update) does not reach the return value at all, since OpenSSL's copy loop
    // ignores its writes: only the queued error tells, so the queue must hold nothing
    // from before. No content at all fails the stream with nothing queued.
    while (openssl.ERR_get_error() != 0) {
    }
    // i2d_ASN1_bio_stream and ERR_peek_error directly: the wrapper carries neither.
    if (i2d_ASN1_bio_stream(output.get(), reinterpret_cast<ASN1_VALUE*>(cms.get()), input.get(),
                            static_cast<int>(kEncryptFlags), ASN1_ITEM_rptr(CMS_ContentInfo)) == 0 ||
        ERR_peek_error() != 0)
      BOOST_THROW_EXCEPTION(OpensslException(
          &openssl, size == 0 ? "The data could not be encrypted: it decodes from base64 to no bytes"
                              : "The encrypted message could not be written"));

    return memoryText(openssl, text);
  });
}

std::string KeywardCore::cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& message,
                                    const std::map<std::string, bool>& options) {
  if (message.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    const OpensslWrapper& openssl = *m_crypto->openssl();
    m_crypto->useDevice(&device);
    if (getOption(options, "useHardwareDecryption", false))
      BOOST_THROW_EXCEPTION(BadParamsException("Hardware decryption is not supported"));
    // The token cipher only encrypts: the content is decrypted by "gost".
    m_crypto->useHardwareEncryption(false);

    // Base64 in lines, as cmsEncrypt and sign write it; one line without a line feed
    // reads as nothing and fails the parse.
    WrappedPtr<CMS_ContentInfo> cms;
    {
      WrappedPtr<BIO> input = base64Input(openssl, message.data(), message.size());
      cms = wrapped(openssl, openssl.d2i_CMS_bio(input.get(), nullptr));
      // Nothing is queued when the filter gives no bytes at all.
      if (!cms)
        BOOST_THROW_EXCEPTION(OpensslException(&openssl,
                                               "The encrypted message could not be read as CMS: it holds no base64 "
                                               "in lines ended by line feeds"));
    }

    // After the parse: an unreadable message is reported before a wrong key id.
    const boost::shared_ptr<PrivateKeyBase> key = device.key(keyId);
    EVP_PKEY* const pkey = key->getEvpPkey();

    const WrappedPtr<BIO> output = newMemoryBio(&openssl);
    const int decrypted = openssl.CMS_decrypt(cms.get(), pkey, nullptr, nullptr, output.get(), kDecryptFlags);
    std::string content = memoryText(openssl, output.get());
    if (decrypted != 1) BOOST_THROW_EXCEPTION(OpensslException(&openssl));
    return content;
  });
}

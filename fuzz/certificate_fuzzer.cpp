// Certificate parsing from PEM text, then every getter. An input holding "-----BEGIN" is
// the PEM text itself; any other input is DER, wrapped in a PEM block first, so that
// mutations reach the certificate's fields rather than its base64. OpenSSL runs as the
// crypto object sets it up: the GOST engine's key methods and the system's identifiers.
// The handle must be the colon-hex SHA-1 digest of the DER encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Certificate.h"
#include "Exception.h"
#include "OpensslException.h"
#include "OpensslImplementation.h"
#include "OpensslObjects.h"

namespace {

const OpensslImplementation* gOpenssl = nullptr;

std::string pemOf(const uint8_t* der, size_t size) {
  if (size == 0) return "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio(bio, "CERTIFICATE", "", der, static_cast<long>(size)) <= 0) std::abort();
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  std::string pem(text, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// Runs one getter; the failures its interface names are expected.
template <typename Fn>
void call(Fn fn) {
  try {
    fn();
  } catch (const OpensslException&) {
  } catch (const std::out_of_range&) {  // a day that does not exist in its month
  }
}

void checkHandle(const Certificate& cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.x509(), &der);
  if (length <= 0) std::abort();
  unsigned char digest[20];
  unsigned int digestLength = 0;
  if (EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha1(), nullptr) != 1) std::abort();
  OPENSSL_free(der);
  const std::string handle = cert.handle();
  if (handle.size() != 59 || Certificate::parseHandle(handle) != std::vector<unsigned char>(digest, digest + 20)) {
    std::fprintf(stderr, "certificate: handle %s is not the digest of the encoding\n", handle.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  gOpenssl = new OpensslImplementation();
  ENGINE_load_builtin_engines();
  if (ENGINE* gost = ENGINE_by_id("gost")) {
    if (ENGINE_init(gost)) ENGINE_set_default(gost, ENGINE_METHOD_ALL);
    ENGINE_free(gost);  // the functional reference keeps it
  }
  for (const OpensslObject& row : ruOpensslObjects)
    if (OBJ_txt2nid(row.oid) == NID_undef) OBJ_create(row.oid, row.shortName, row.longName);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string pem = input.find("-----BEGIN") != std::string::npos ? input : pemOf(data, size);
  try {
    Certificate cert(gOpenssl, pem, size % 4);
    checkHandle(cert);
    X509_free(cert.x509_dup());
    EVP_PKEY_free(cert.publicKey());
    cert.category();
    cert.setId(boost::container::vector<unsigned char>(data, data + (size < 8 ? size : 8)));
    cert.getId();
    call([&] { cert.text(); });
    call([&] { cert.subject(); });
    call([&] { cert.issuer(); });
    call([&] { cert.serialNumber(true, ":"); });
    call([&] { cert.serialNumber(true, ""); });
    call([&] { cert.serialNumber(false, " "); });
    call([&] { cert.validNotBefore(); });
    call([&] { cert.validNotAfter(); });
    call([&] { cert.keyUsage(); });
    call([&] { cert.extKeyUsage(); });
    call([&] { cert.policies(); });
    call([&] { cert.subjectSignTool(); });
  } catch (const OpensslException&) {
  }
  return 0;
}

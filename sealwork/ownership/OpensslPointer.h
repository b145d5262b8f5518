// Owning pointers for OpenSSL objects.
//
//   WrappedPtr<X509> cert = wrapped(openssl, openssl.PEM_read_bio_X509(...));
//   OpensslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
//
// WrappedPtr frees through the OpensslWrapper that made the object: the core's rule that
// it reaches OpenSSL only through the wrapper holds for the frees too. OpensslPtr frees
// with OpenSSL's own function, for the PIN cache, which runs without a wrapper, and for
// the types the wrapper cannot free. Both hold null happily, and both convert to a
// std::shared_ptr with the same deleter (std::shared_ptr<X509> shared = std::move(cert)).
//
// A BIO is freed with BIO_free_all: a pointer to a chain's head frees the whole chain;
// after BIO_push hands a BIO to a chain, release() the pointer that held it.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "OpensslWrapper.h"

// The wrapper's free function for each type it can free.
template <typename T>
struct WrapperFree;

#define VEXIL_WRAPPER_FREE(type, function)                                   \
  template <>                                                                \
  struct WrapperFree<type> {                                                 \
    static void free(const OpensslWrapper& openssl, type* object) {          \
      openssl.function(object);                                              \
    }                                                                        \
  }
VEXIL_WRAPPER_FREE(X509, X509_free);
VEXIL_WRAPPER_FREE(X509_NAME, X509_NAME_free);
VEXIL_WRAPPER_FREE(X509_REQ, X509_REQ_free);
VEXIL_WRAPPER_FREE(X509_CRL, X509_CRL_free);
VEXIL_WRAPPER_FREE(X509_STORE, X509_STORE_free);
VEXIL_WRAPPER_FREE(X509_EXTENSION, X509_EXTENSION_free);
VEXIL_WRAPPER_FREE(ASN1_OBJECT, ASN1_OBJECT_free);
VEXIL_WRAPPER_FREE(BIO, BIO_free_all);
VEXIL_WRAPPER_FREE(CMS_ContentInfo, CMS_ContentInfo_free);
VEXIL_WRAPPER_FREE(EVP_PKEY, EVP_PKEY_free);
VEXIL_WRAPPER_FREE(char, CRYPTO_free);  // texts OpenSSL allocates (BN_bn2hex, BN_bn2dec)
#undef VEXIL_WRAPPER_FREE

template <typename T>
class WrapperDeleter {
 public:
  WrapperDeleter() : m_openssl(nullptr) {}
  explicit WrapperDeleter(const OpensslWrapper& openssl) : m_openssl(&openssl) {}
  void operator()(T* object) const {
    if (object && m_openssl) WrapperFree<T>::free(*m_openssl, object);
  }

 private:
  const OpensslWrapper* m_openssl;
};

template <typename T>
using WrappedPtr = std::unique_ptr<T, WrapperDeleter<T>>;

// Takes ownership of object (which may be null), to be freed through openssl.
template <typename T>
WrappedPtr<T> wrapped(const OpensslWrapper& openssl, T* object) {
  return WrappedPtr<T>(object, WrapperDeleter<T>(openssl));
}

// OpenSSL's own free function for each type.
template <typename T>
struct OpensslFree;

#define VEXIL_OPENSSL_FREE(type, function)      \
  template <>                                   \
  struct OpensslFree<type> {                    \
    void operator()(type* object) const {       \
      function(object);                         \
    }                                           \
  }
VEXIL_OPENSSL_FREE(ASN1_STRING, ASN1_STRING_free);
VEXIL_OPENSSL_FREE(BIGNUM, BN_free);
VEXIL_OPENSSL_FREE(BIO, BIO_free_all);
VEXIL_OPENSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
VEXIL_OPENSSL_FREE(EVP_CIPHER, EVP_CIPHER_free);
VEXIL_OPENSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free);
VEXIL_OPENSSL_FREE(EVP_PKEY, EVP_PKEY_free);
VEXIL_OPENSSL_FREE(X509, X509_free);
#undef VEXIL_OPENSSL_FREE

template <typename T>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T>>;

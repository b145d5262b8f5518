// The interface of one X.509 certificate: its identity on a token (handle and PKCS#11
// id), its category, its public key and its parsed fields. Certificate is the one
// implementation.
#pragma once

#include <string>
#include <vector>

#include <boost/container/vector.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/noncopyable.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "DistinguishedName.h"

class CertificateBase : private boost::noncopyable {
 public:
  virtual ~CertificateBase() {}

  // Owned by the certificate; valid while the object lives.
  virtual X509* x509() const = 0;
  // A new copy, owned by the caller (X509_free).
  virtual X509* x509_dup() = 0;
  // A new reference, released by the caller with EVP_PKEY_free; null when OpenSSL cannot
  // read the key.
  virtual EVP_PKEY* publicKey() const = 0;
  // 0 unspecified, 1 user, 2 certificate authority, 3 other.
  virtual unsigned long category() const = 0;
  // Colon-hex of the SHA-1 digest of the DER encoding: 59 characters.
  virtual std::string handle() const = 0;
  // The PKCS#11 CKA_ID bytes that go with the certificate on a token.
  virtual void setId(const boost::container::vector<unsigned char>& id) = 0;
  virtual boost::container::vector<unsigned char> getId() const = 0;
  // OpenSSL's printout of the whole certificate.
  virtual std::string text() const = 0;
  virtual DistinguishedName subject() const = 0;
  virtual DistinguishedName issuer() const = 0;
  // Upper-case hex with `separator` after every byte but the last ("01:A2:B3", "0" for
  // zero) when `hex` is true and the separator is not empty; otherwise decimal digits.
  virtual std::string serialNumber(bool hex, const std::string& separator) const = 0;
  virtual boost::posix_time::ptime validNotBefore() const = 0;
  virtual boost::posix_time::ptime validNotAfter() const = 0;
  // The keyUsage bits: first byte in bits 0..7 (0x80 digitalSignature .. 0x01
  // encipherOnly), second in 8..15 (0x8000 decipherOnly); 0 without the extension.
  virtual int keyUsage() const = 0;
  // The purposes / policy identifiers in certificate order: the system's names ("KC1"),
  // else OpenSSL's short names ("clientAuth", "anyPolicy"), else the dotted form.
  virtual std::vector<std::string> extKeyUsage() const = 0;
  virtual std::vector<std::string> policies() const = 0;
  // The subjectSignTool text (UTF-8); empty without the extension.
  virtual std::string subjectSignTool() const = 0;
};

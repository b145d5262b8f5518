// Certificate: one X.509 certificate made from PEM text or from a token's certificate
// record. It never changes after construction, except its id (setId). No lock of its
// own: the core uses certificates under its process-wide lock.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CertificateBase.h"
#include "OpensslWrapper.h"

struct PKCS11_cert_st;

class Certificate : public CertificateBase {
 public:
  // The first PEM certificate block of `pem` (the text ends at its first NUL; lines
  // before the block are skipped, anything after it ignored); the id stays empty.
  // Failures: a category above 3 WrongCertificateCategoryException (5), before the text
  // is looked at; no certificate OpensslException (no block 1103, damaged base64 1101,
  // damaged DER 1102, a block without data 1 with a text that says so).
  Certificate(const OpensslWrapper* openssl, const std::string& pem, unsigned long category);
  // A copy of the record's certificate, with the record's id and digest; the record
  // stays the token library's. Failures: a category above 3
  // WrongCertificateCategoryException; a failed copy OpensslException.
  Certificate(const OpensslWrapper* openssl, const PKCS11_cert_st* record, unsigned long category);

  X509* x509() const override;
  X509* x509_dup() override;
  EVP_PKEY* publicKey() const override;
  unsigned long category() const override;
  std::string handle() const override;
  void setId(const boost::container::vector<unsigned char>& id) override;
  boost::container::vector<unsigned char> getId() const override;
  // Failure: OpensslException.
  std::string text() const override;
  // Failure: OpensslException.
  DistinguishedName subject() const override;
  DistinguishedName issuer() const override;
  std::string serialNumber(bool hex, const std::string& separator) const override;
  // A time of another shape: OpensslException (code 1, a text that says so). A day that does
  // not exist in its month: the date type's std::out_of_range.
  boost::posix_time::ptime validNotBefore() const override;
  boost::posix_time::ptime validNotAfter() const override;
  int keyUsage() const override;
  // An extension that is present but does not decode: OpensslException with the comment
  // "can't parse extension". Absent, or present more than once: no names.
  std::vector<std::string> extKeyUsage() const override;
  std::vector<std::string> policies() const override;
  // Present but not a UTF8String: OpensslException "can't parse extension subjectSignTool".
  std::string subjectSignTool() const override;

  // Refuses a category above 3 with WrongCertificateCategoryException.
  void checkCategory(unsigned long category) const;
  // The 20 digest bytes of a certificate handle. Malformed colon-hex: BadParamsException
  // "Cant decode hex string"; colon-hex of another number of bytes: BadParamsException.
  static std::vector<unsigned char> parseHandle(const std::string& handle);

 private:
  DistinguishedName parseDn(X509_NAME* name) const;
  // The names of the objects listed by the extension `nid` (a stack freed with
  // freeElement; objectOf gives an element's object), as extKeyUsage says.
  std::vector<std::string> objectNames(int nid, void (*freeElement)(void*),
                                       const ASN1_OBJECT* (*objectOf)(void*)) const;
  std::string objectName(const ASN1_OBJECT* object) const;

  const OpensslWrapper* const m_openssl;
  boost::shared_ptr<X509> m_x509;
  unsigned long m_category;
  boost::container::vector<unsigned char> m_id;
  std::array<unsigned char, 20> m_digest;
};

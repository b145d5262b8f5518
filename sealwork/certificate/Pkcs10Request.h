// Pkcs10Request: the request builder of the crypto object (CryptoBase::pkcs10). It keeps
// the subject and the extension list apart from the request until sign, which copies both
// into it. Made for one request, under the process-wide lock of the call that uses it.
#pragma once

#include "OpensslPointer.h"
#include "OpensslStack.h"
#include "Pkcs10RequestBase.h"

class CryptoBase;

class Pkcs10Request : public Pkcs10RequestBase {
 public:
  // `crypto` is not owned and outlives the builder. OpensslException when the extension
  // list, the subject or the request cannot be made.
  explicit Pkcs10Request(const CryptoBase* crypto);

  void addSubjectEntry(const std::string& name, const std::string& value) override;
  void addKeyUsage(const std::vector<std::string>& names) override;
  void addExtKeyUsage(const std::vector<std::string>& names) override;
  void addCertificatePolicies(const std::vector<std::string>& policies) override;
  void addSubjectSignTool() override;
  void sign(boost::shared_ptr<PrivateKeyBase> key) override;
  std::string encode(Encoding encoding) override;

 private:
  // Appends the extension that OpenSSL makes from its configuration text for nid.
  void addConfiguredExtension(int nid, const std::string& text);

  const CryptoBase* const m_crypto;
  // Made in this order, freed in the reverse one.
  OpensslStack<X509_EXTENSION> m_extensions;
  WrappedPtr<X509_NAME> m_subject;
  WrappedPtr<X509_REQ> m_request;
};

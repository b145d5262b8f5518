// The interface of a PKCS#10 certificate request builder: subject entries and requested
// extensions accumulate in call order, sign fills and signs the request with a token key,
// encode writes it out. The builder checks no order; KeywardCore::createPkcs10 calls
// entries, keyUsage, extKeyUsage, certificatePolicies, subjectSignTool, sign, encode.
// Every failure is an Exception; a failed adding call adds nothing.
#pragma once

#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class PrivateKeyBase;

class Pkcs10RequestBase : private boost::noncopyable {
 public:
  enum Encoding {
    PEM = 0,
  };

  virtual ~Pkcs10RequestBase() {}

  // One entry, its own RDN, after all earlier ones. `name` is an attribute name as
  // OpenSSL knows it (short or long name, dotted identifier) or a name of one of the
  // system's objects. BadParamsException for an empty name or value and for an
  // attribute the builder does not take; OpensslException when OpenSSL refuses the value.
  virtual void addSubjectEntry(const std::string& name, const std::string& value) = 0;
  // keyUsage from OpenSSL's key usage names; not critical unless the first item is
  // "critical". BadParamsException for an empty list, OpensslException for a bad item.
  virtual void addKeyUsage(const std::vector<std::string>& names) = 0;
  // extKeyUsage, critical unless an item is exactly "anyExtendedKeyUsage".
  virtual void addExtKeyUsage(const std::vector<std::string>& names) = 0;
  // certificatePolicies, one policy without qualifiers per item, not critical.
  virtual void addCertificatePolicies(const std::vector<std::string>& policies) = 0;
  // subjectSignTool with the system's fixed text, not critical.
  virtual void addSubjectSignTool() = 0;
  // Version 1, the subject, the key's public key and the extensions (if any), then the
  // GOST R 34.11-94 / GOST R 34.10-2001 signature, made on the engine's current token.
  // BadParamsException when the subject has no entry. Called once.
  virtual void sign(boost::shared_ptr<PrivateKeyBase> key) = 0;
  // The request as text; BadParamsException for an encoding other than PEM.
  virtual std::string encode(Encoding encoding) = 0;
};

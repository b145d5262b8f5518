// The peer certificates of tests/sealwork/certs (made by make-certs.sh) and the openssl
// tool's reading of a certificate, for tests that check the core's certificate parsing
// against it:
//
//   vexiltest::OpensslTool tool(vexiltest::toolObjects());   // skip without the GOST engine
//   vexiltest::ToolFields peer = vexiltest::toolFields(tool, vexiltest::certPath("full"));
//   EXPECT_EQ(peer.subject, cert.subject()) << peer.output;
//
// A test program that compares names or printouts registers SystemObjects, so that the
// tool knows the identifiers that the system creates.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include "OpensslObjects.h"
#include "openssl_tool.h"

namespace vexiltest {

// The folder of the peer certificates, a file's path by name ("full" is full.pem), its text.
std::string certPath(const std::string& name);
std::string certPem(const std::string& name);
// The certificates compared with the tool: every one whose extensions decode.
extern const char* const kPeerFiles[4];

// Records the rows of the system's object table that OpenSSL does not know by itself,
// before any test runs and so before a crypto object creates them; with `create` it
// creates them as the crypto object does.
class SystemObjects : public ::testing::Environment {
 public:
  explicit SystemObjects(bool create) : m_create(create) {}
  void SetUp() override;

 private:
  bool m_create;
};
// The rows SystemObjects recorded, for the tool's configuration.
std::vector<OpensslTool::Object> toolObjects();

// An ASN.1 time whose text lies in a buffer of exactly its length, so that the sanitizer
// sees any read beyond it.
struct ExactTime {
  ASN1_STRING* time;
  ExactTime(int type, const char* text);
  ~ExactTime();
  ExactTime(const ExactTime&) = delete;
  ExactTime& operator=(const ExactTime&) = delete;
};

// `pem`'s first certificate with other validity times, times that OpenSSL would not sign
// (the signature no longer matches, which parsing does not look at); PEM again.
std::string withTimes(const std::string& pem, const ASN1_STRING* notBefore, const ASN1_STRING* notAfter);

// The public part of a key in PEM, for OpensslToolCa::issueForKey.
std::string publicKeyPem(EVP_PKEY* key);

// A certificate as the tool reads it, in the forms the core reports.
struct ToolFields {
  std::vector<std::pair<std::string, std::string>> subject, issuer;  // long names; "undefined"
  std::string serialColons;   // "01:A2", "0" for zero
  std::string serialDecimal;
  std::string notBefore, notAfter;  // "2013-01-01T12:00:00Z"
  std::string sha1;                 // lower-case colon-hex
  int keyUsage = 0;                 // the core's bits: 0x80 digitalSignature .. 0x8000 decipherOnly
  std::vector<std::string> purposes, policies;  // dotted identifiers, in order
  std::string subjectSignTool;
  std::string text;    // -text with the core's name flags
  std::string output;  // everything else the tool printed, for messages
};

// `openssl x509` on the certificate file `path`, read into ToolFields.
ToolFields toolFields(const OpensslTool& tool, const std::string& path);

// A name as the core prints it: dotted identifiers for lists that the tool prints by
// long name and the core by short name or by the system's names.
std::string dotted(const std::string& name);
std::vector<std::string> dottedAll(const std::vector<std::string>& names);

}  // namespace vexiltest

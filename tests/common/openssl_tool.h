// The openssl tool as the tests' peer: one call per check, the tool's own words in the
// failure message.
//
//   vexiltest::OpensslTool tool;                        // skips without the GOST engine
//   std::string text = tool.run("req -engine gost -noout -text -in " + file);
//
// With objects(), the tool also knows identifiers that the system creates and OpenSSL
// does not (given to it in a configuration file).
#pragma once

#include <string>
#include <vector>

#include "test_util.h"

namespace vexiltest {

class OpensslTool {
 public:
  struct Object {
    std::string shortName;
    std::string longName;
    std::string oid;
  };

  // Writes the tool's configuration into a folder of its own.
  explicit OpensslTool(const std::vector<Object>& objects = {});

  // Whether the tool is installed and loads the GOST engine.
  static bool hasGostEngine();

  // Runs `openssl <args>` with standard error in the output and the GOST engine's
  // greeting taken out. A non-zero exit status fails the test (with the tool's output)
  // unless `status` is given to receive it.
  std::string run(const std::string& args, int* status = nullptr) const;

  // A file name in the tool's folder, for its input and output files.
  std::string file(const std::string& name) const { return m_dir.path() + "/" + name; }

 private:
  TempDir m_dir;
};

// A certificate authority of the openssl tool with a GOST R 34.10-2001 key of its own,
// its files in the tool's folder (one authority per tool).
class OpensslToolCa {
 public:
  explicit OpensslToolCa(const OpensslTool& tool, const std::string& commonName = "Tool CA");

  // The authority's certificate, a file in the tool's folder, and its PEM text.
  const std::string& certificateFile() const { return m_certificate; }
  std::string certificatePem() const { return readFile(m_certificate); }
  // A certificate in PEM that the authority issues from a certificate request in PEM,
  // with the request's subject and requested extensions.
  std::string issue(const std::string& requestPem) const;
  // A certificate in PEM that the authority issues for a public key given in PEM, with
  // the subject CN=commonName and no extensions.
  std::string issueForKey(const std::string& publicKeyPem, const std::string& commonName) const;
  // The authority's CRL in PEM, revoking the certificate in `revokedPem` first (nothing
  // when it is empty).
  std::string crl(const std::string& revokedPem = "") const;

 private:
  const OpensslTool& m_tool;
  std::string m_key;
  std::string m_certificate;
};

}  // namespace vexiltest

/*
 * Runs the openssl command line for the tests and builds a small GOST certificate authority on top
 * of it. The OpensslTool constructor writes a configuration file, and run() points each command at
 * it through OPENSSL_CONF. OpensslToolCa makes its key and certificate once, then passes requests,
 * keys and revocations to the tool as files in the same folder and reads the results back. It
 * keeps only a reference to the tool, which must outlive it.
 */
#include "openssl_tool.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vexiltest {

OpensslTool::OpensslTool(const std::vector<Object>& objects) : m_dir("openssl") {
  std::ofstream out(file("openssl.cnf"));
  out << "openssl_conf = init\n[init]\noid_section = oids\n[oids]\n";
  // One line per object in the form "short = long, oid". With no objects the section is simply
  // empty.
  for (const Object& object : objects) out << object.shortName << " = " << object.longName << ", " << object.oid << "\n";
}

bool OpensslTool::hasGostEngine() {
  return runCommand("openssl engine gost >/dev/null 2>&1") == 0;
}

std::string OpensslTool::run(const std::string& args, int* status) const {
  std::string out;
  // The variable is set for this one command, so the test process keeps its own configuration. The
  // arguments pass through a shell, and callers must quote them accordingly.
  const int result = runCommand("OPENSSL_CONF='" + file("openssl.cnf") + "' openssl " + args + " 2>&1", &out);
  if (status)
    *status = result;
  else
    EXPECT_EQ(0, result) << "openssl " << args << ":\n" << out;
  const std::string greeting = "Engine \"gost\" set.\n";
  for (std::size_t at = out.find(greeting); at != std::string::npos; at = out.find(greeting)) out.erase(at, greeting.size());
  return out;
}

OpensslToolCa::OpensslToolCa(const OpensslTool& tool, const std::string& commonName)
    : m_tool(tool), m_key(tool.file("ca.key")), m_certificate(tool.file("ca.pem")) {
  m_tool.run("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + m_key);
  m_tool.run("req -engine gost -x509 -new -md_gost94 -key " + m_key + " -subj '/CN=" + commonName +
             "' -days 30 -out " + m_certificate);
  // The database of the tool's `ca` command, for revocations and the CRL.
  writeFile(tool.file("ca.cnf"), "[ca]\ndefault_ca = tool\n[tool]\ndatabase = " + tool.file("index.txt") +
                                     "\ndefault_md = md_gost94\ndefault_crl_days = 30\n");
  // The `ca` command expects its database to exist, and an empty file is a valid one with no
  // entries.
  writeFile(tool.file("index.txt"), "");
}

std::string OpensslToolCa::issue(const std::string& requestPem) const {
  const std::string request = m_tool.file("issue.csr");
  const std::string issued = m_tool.file("issued.pem");
  // The temporary stream is closed at the end of this statement, so the request is completely on
  // disk before the tool reads it.
  std::ofstream(request, std::ios::binary) << requestPem;
  m_tool.run("x509 -engine gost -req -in " + request + " -CA " + m_certificate + " -CAkey " + m_key +
             " -CAcreateserial -copy_extensions copy -md_gost94 -days 30 -out " + issued);
  return readFile(issued);
}

std::string OpensslToolCa::issueForKey(const std::string& publicKeyPem, const std::string& commonName) const {
  const std::string key = m_tool.file("subject.pub");
  // The same file that issue() writes, so it holds only the latest certificate; callers rely on
  // the returned text.
  const std::string issued = m_tool.file("issued.pem");
  std::ofstream(key, std::ios::binary) << publicKeyPem;
  m_tool.run("x509 -engine gost -new -force_pubkey " + key + " -subj '/CN=" + commonName + "' -CA " + m_certificate +
             " -CAkey " + m_key + " -md_gost94 -days 30 -out " + issued);
  return readFile(issued);
}

std::string OpensslToolCa::crl(const std::string& revokedPem) const {
  const std::string ca = " -config " + m_tool.file("ca.cnf") + " -cert " + m_certificate + " -keyfile " + m_key;
  if (!revokedPem.empty()) {
    writeFile(m_tool.file("revoked.pem"), revokedPem);
    // Must run before -gencrl. The revocation is kept in index.txt, so later CRLs of this
    // authority list it too.
    m_tool.run("ca -engine gost" + ca + " -revoke " + m_tool.file("revoked.pem"));
  }
  m_tool.run("ca -engine gost" + ca + " -gencrl -out " + m_tool.file("crl.pem"));
  return readFile(m_tool.file("crl.pem"));
}

}  // namespace vexiltest

// The core's certificate request (KeywardCore::createPkcs10) on a soft token key
// (corefuzz::core), fed a subject list and extension lists. Input: text lines.
//   name=value            a subject entry {"rdn": name, "value": value} (the first "=" splits)
//   ?value                an entry with a "value" only (it does not count)
//   name                  an entry with an "rdn" only (it does not count)
//   !keyUsage=a,b         the extension list "keyUsage" (also extKeyUsage, certificatePolicies)
//   !subjectSignTool      asks for the subjectSignTool extension
// A value may hold any byte but a line feed. The request is made or refused with one of the
// exceptions its interface names. A request made must read back as PEM, verify with its
// own public key, and hold exactly the counted entries in list order, each value as given:
// as UTF-8 text, or as the bytes themselves for the entries kept unconverted. A subject
// text with a zero byte is refused, never taken up to that byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Exception.h"
#include "OpensslException.h"
#include "core_fuzz_setup.h"

namespace {

std::string gKeyId;

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(by, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

[[noreturn]] void fault(const std::string& what, const std::string& pem) {
  std::fprintf(stderr, "request: %s\n%s\n", what.c_str(), pem.c_str());
  std::abort();
}

// The entry's value as UTF-8 text and as its bytes.
bool holds(const ASN1_STRING* data, const std::string& want) {
  const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                          static_cast<std::size_t>(ASN1_STRING_length(data)));
  if (bytes == want) return true;
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  const bool same = length >= 0 && std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) == want;
  OPENSSL_free(utf8);
  return same;
}

void check(const std::string& pem, const DnList& subject) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* request = in ? PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (!request) fault("the PEM does not read back", pem);
  if (X509_REQ_verify(request, X509_REQ_get0_pubkey(request)) != 1) fault("the signature does not verify", pem);
  std::vector<std::string> values;
  for (const auto& entry : subject) {
    for (const auto& field : entry)
      if (field.second.find('\0') != std::string::npos) fault("a text with a zero byte was taken", pem);
    if (entry.count("rdn") && entry.count("value")) values.push_back(entry.at("value"));
  }
  const X509_NAME* name = X509_REQ_get_subject_name(request);
  if (X509_NAME_entry_count(name) != static_cast<int>(values.size()))
    fault(std::to_string(values.size()) + " entries given, " + std::to_string(X509_NAME_entry_count(name)) +
              " in the request",
          pem);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (X509_NAME_ENTRY_set(entry) != i) fault("entry " + std::to_string(i) + " shares an RDN", pem);
    if (!holds(X509_NAME_ENTRY_get_data(entry), values[static_cast<std::size_t>(i)]))
      fault("entry " + std::to_string(i) + " does not hold its value", pem);
  }
  X509_REQ_free(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gKeyId = corefuzz::core().generateKeyPair(corefuzz::kDevice, "A", "", {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DnList subject;
  ExtensionsMap extensions;
  bool subjectSignTool = false;
  for (const std::string& line : split(std::string(reinterpret_cast<const char*>(data), size), '\n')) {
    const std::size_t eq = line.find('=');
    if (!line.empty() && line[0] == '!') {
      if (line == "!subjectSignTool") subjectSignTool = true;
      if (eq != std::string::npos) extensions[line.substr(1, eq - 1)] = split(line.substr(eq + 1), ',');
    } else if (!line.empty() && line[0] == '?') {
      subject.push_back({{"value", line.substr(1)}});
    } else if (eq == std::string::npos) {
      subject.push_back({{"rdn", line}});
    } else {
      subject.push_back({{"rdn", line.substr(0, eq)}, {"value", line.substr(eq + 1)}});
    }
  }
  std::string pem;
  try {
    pem = corefuzz::core().createPkcs10(corefuzz::kDevice, gKeyId, subject, extensions, subjectSignTool);
  } catch (const BadParamsException&) {
    return 0;
  } catch (const OpensslException&) {
    return 0;
  }
  check(pem, subject);
  return 0;
}

// KeywardCore's certificate operations through the crypto object and the soft token, and
// the parse of a certificate into CertFields against the openssl tool's reading.
#include "crypto_test_support.h"

#include "cert_peer.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <locale>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <openssl/err.h>

#include "Certificate.h"
#include "CertificateBase.h"
#include "Exception.h"
#include "KeywardCore.h"
#include "OpensslObjects.h"

namespace {

using cryptotest::thrownCode;
using vexiltest::certPath;
using vexiltest::certPem;

::testing::Environment* const kSystemObjects =
    ::testing::AddGlobalTestEnvironment(new vexiltest::SystemObjects(false));

// Runs certificate parsing, import, listing, reading and deletion through KeywardCore on a soft
// token. Parsed fields are compared with the openssl tool's reading of the same file, while
// GivenCertificate hands chosen values straight to the parser. The fixture adds the token, starts
// the crypto object and then builds the core on it; imports and deletions need a login, reading
// doesn't. Refusals are checked by number: 2 bad parameters, 3 no device, 5 wrong category, 6
// already stored, 108 no login, 111 no certificate.
const std::string kPin = "12345678";
const unsigned long kDevice = 0;
// SetUp asserts that device 0 is the only one listed, so this number has no token behind it.
const unsigned long kUnknownDevice = 42;

// Turns the core's list of small maps into ordered pairs that compare directly with the tool's
// names. Order and repeated entries are kept, and a missing key becomes a visible placeholder
// instead of an access past the end.
DistinguishedName pairs(const DnList& list) {
  DistinguishedName dn;
  for (const auto& entry : list) {
    EXPECT_EQ(2u, entry.size());
    const auto rdn = entry.find("rdn"), value = entry.find("value");
    dn.emplace_back(rdn == entry.end() ? "(no rdn)" : rdn->second, value == entry.end() ? "(no value)" : value->second);
  }
  return dn;
}

// The result follows the map's own key order, so a caller must sort its expected list before
// comparing.
std::vector<std::string> keysOf(const ExtensionsMap& extensions) {
  std::vector<std::string> keys;
  for (const auto& entry : extensions) keys.push_back(entry.first);
  return keys;
}

// One token in slot 0 and a page's core over the crypto object.
class CoreCertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Errors left in OpenSSL's queue by an earlier test could otherwise be taken for this test's
    // own.
    ERR_clear_error();
    h.store.addToken(token);
    // The core works on the harness's crypto object through a plain pointer. The harness is
    // declared before the core, so it is destroyed after it.
    core.reset(new KeywardCore(&h.start()));
    ASSERT_EQ(std::vector<unsigned long>{kDevice}, core->enumerateDevices());
  }

  vexiltest::TokenOptions token;
  cryptotest::CryptoHarness h;
  std::unique_ptr<KeywardCore> core;
};

// ---- parsing ---------------------------------------------------------------------------

class CoreCertificatesPeerTest : public CoreCertificatesTest {
 protected:
  void SetUp() override {
    CoreCertificatesTest::SetUp();
    if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  }
  vexiltest::OpensslTool tool{vexiltest::toolObjects()};
};

// A name of an object list is the system's own name for the system's identifiers.
void expectSystemNames(const std::vector<std::string>& names) {
  // A name whose identifier isn't in ruOpensslObjects passes unchecked, so an identifier left in
  // dotted form is accepted. One that is in the table must appear under the table's short name.
  for (const std::string& name : names)
    for (const OpensslObject& row : ruOpensslObjects)
      if (vexiltest::dotted(name) == row.oid) {
        EXPECT_EQ(row.shortName, name);
      }
}

TEST_F(CoreCertificatesPeerTest, FieldsAgreeWithTheTool) {
  // The first usage bit is the highest of the first byte, 0x80, and decipherOnly opens the second
  // byte, hence 0x8000. A certificate with digitalSignature and keyCertSign gives 0x84.
  const std::map<std::string, int> kBits = {
      {"digitalSignature", 0x80}, {"nonRepudiation", 0x40}, {"keyEncipherment", 0x20},
      {"dataEncipherment", 0x10}, {"keyAgreement", 0x08},   {"keyCertSign", 0x04},
      {"cRLSign", 0x02},          {"encipherOnly", 0x01},   {"decipherOnly", 0x8000}};
  for (const char* file : vexiltest::kPeerFiles) {
    SCOPED_TRACE(file);
    const vexiltest::ToolFields peer = vexiltest::toolFields(tool, certPath(file));
    const CertFields fields = core->parseCertificateFromString(certPem(file));
    EXPECT_EQ(peer.issuer, pairs(fields.issuer)) << peer.output;
    EXPECT_EQ(peer.subject, pairs(fields.subject)) << peer.output;
    EXPECT_EQ(peer.serialColons, fields.serialNumber);
    EXPECT_EQ(peer.notBefore, fields.validNotBefore);
    EXPECT_EQ(peer.notAfter, fields.validNotAfter);
    EXPECT_EQ(peer.text, fields.text);

    // Collects the keys that the tool's reading calls for, so that the last comparison catches
    // missing and surplus extensions alike.
    std::vector<std::string> keys;
    // A copy that can be changed, because indexing adds an empty list for an absent key. A missing
    // extension then fails a comparison instead of throwing.
    ExtensionsMap extensions = fields.extensions;
    if (peer.keyUsage) {
      keys.push_back("keyUsage");
      int bits = 0;
      // A name outside the table sets 0x10000, a bit that no table entry uses, so an unknown name
      // can't pass unnoticed.
      for (const std::string& name : extensions["keyUsage"]) bits |= kBits.count(name) ? kBits.at(name) : 0x10000;
      EXPECT_EQ(peer.keyUsage, bits) << peer.output;
    }
    if (!peer.purposes.empty()) {
      keys.push_back("extKeyUsage");
      // Both sides are compared as dotted identifiers, since the tool and the core may name the
      // same one differently.
      EXPECT_EQ(peer.purposes, vexiltest::dottedAll(extensions["extKeyUsage"])) << peer.output;
      expectSystemNames(extensions["extKeyUsage"]);
    }
    if (!peer.policies.empty()) {
      keys.push_back("certificatePolicies");
      EXPECT_EQ(peer.policies, vexiltest::dottedAll(extensions["certificatePolicies"])) << peer.output;
      expectSystemNames(extensions["certificatePolicies"]);
    }
    if (!peer.subjectSignTool.empty()) {
      keys.push_back("subjectSignTool");
      EXPECT_EQ(std::vector<std::string>{peer.subjectSignTool}, extensions["subjectSignTool"]);
    }
    // The keys were added in the order of the checks above, whereas the map yields them in its own
    // order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, keysOf(fields.extensions));
  }
  // The system's names, spelled out once.
  const ExtensionsMap full = core->parseCertificateFromString(certPem("full")).extensions;
  // The entries keep a fixed order, and an identifier without a name stays in dotted form.
  EXPECT_EQ((std::vector<std::string>{"clientAuth", "emailProtection", "1.3.6.1.4.1.55555.7"}), full.at("extKeyUsage"));
  EXPECT_EQ((std::vector<std::string>{"anyPolicy", "KC1", "KB2", "1.3.6.1.4.1.55555.9"}), full.at("certificatePolicies"));
}

// A certificate whose parsed parts are given, for the rules of the extension keys.
class GivenCertificate : public CertificateBase {
 public:
  // Zero and empty values stand for an absent extension, so a test sets only the parts it wants to
  // see.
  int usage = 0;
  std::vector<std::string> purposes, policyIds;
  std::string tool;

  // No X509 structure stands behind this object, so the parse has to work from the getters alone.
  X509* x509() const override { return nullptr; }
  X509* x509_dup() override { return nullptr; }
  EVP_PKEY* publicKey() const override { return nullptr; }
  unsigned long category() const override { return 0; }
  std::string handle() const override { return ""; }
  void setId(const boost::container::vector<unsigned char>&) override {}
  boost::container::vector<unsigned char> getId() const override { return {}; }
  std::string text() const override { return "printout"; }
  // B comes before A under the same name: a parse that sorted the entries or merged duplicates
  // would be noticed.
  DistinguishedName subject() const override { return {{"commonName", "B"}, {"commonName", "A"}}; }
  DistinguishedName issuer() const override { return {}; }
  // The answer reveals the arguments: only hex with a colon gives "01:02", and any other request
  // gives 258, the decimal value of 0x0102.
  std::string serialNumber(bool hex, const std::string& separator) const override {
    return hex && separator == ":" ? "01:02" : "258";
  }
  boost::posix_time::ptime validNotBefore() const override {
    return boost::posix_time::ptime(boost::gregorian::date(2013, 1, 1), boost::posix_time::hours(12));
  }
  boost::posix_time::ptime validNotAfter() const override {
    // 86399 seconds are 23 hours, 59 minutes and 59 seconds, the last second of the day.
    return boost::posix_time::ptime(boost::gregorian::date(2049, 12, 31), boost::posix_time::seconds(86399));
  }
  int keyUsage() const override { return usage; }
  std::vector<std::string> extKeyUsage() const override { return purposes; }
  std::vector<std::string> policies() const override { return policyIds; }
  std::string subjectSignTool() const override { return tool; }
};

TEST(ParseCertificate, ExtensionKeys) {
  const std::vector<std::string> none;
  const std::vector<std::string> all = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                        "dataEncipherment", "keyAgreement",   "keyCertSign",
                                        "cRLSign",          "encipherOnly",   "decipherOnly"};
  // Presence is kept apart from the names because any non-zero usage must yield the key. 0x4100
  // has only bits without a name, so the key is there with an empty list, while 0 gives no key.
  struct Case {
    const char* name;
    int usage;
    bool present;
    std::vector<std::string> names;
  } cases[] = {
      {"no bit", 0, false, none},
      {"two bits, in the table's order", 0xC0, true, {"digitalSignature", "nonRepudiation"}},
      {"first bit of the second byte", 0x8080, true, {"digitalSignature", "decipherOnly"}},
      {"every named bit", 0x80FF, true, all},
      {"only bits beyond decipherOnly", 0x4100, true, none},
      {"a bit beyond beside a named one", 0x4001, true, {"encipherOnly"}},
      {"encipherOnly alone, the lowest bit", 0x01, true, {"encipherOnly"}},
      {"decipherOnly alone", 0x8000, true, {"decipherOnly"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto certificate = boost::make_shared<GivenCertificate>();
    certificate->usage = row.usage;
    const CertFields fields = KeywardCore::parseCertificate(certificate);
    EXPECT_EQ(row.present, fields.extensions.count("keyUsage") == 1);
    // The second look at the key keeps at() from throwing when it is missing; the check above has
    // already reported that.
    if (row.present && fields.extensions.count("keyUsage")) {
      EXPECT_EQ(row.names, fields.extensions.at("keyUsage"));
    }
    EXPECT_EQ(row.present ? 1u : 0u, fields.extensions.size()) << "no other key without its extension";
  }

  // Usage stays 0 here, so the other three keys must appear without keyUsage.
  auto certificate = boost::make_shared<GivenCertificate>();
  certificate->purposes = {"clientAuth", "1.2.3"};
  certificate->policyIds = {"KC1"};
  certificate->tool = "СКЗИ";
  const CertFields fields = KeywardCore::parseCertificate(certificate);
  const ExtensionsMap expected = {{"extKeyUsage", {"clientAuth", "1.2.3"}},
                                  {"certificatePolicies", {"KC1"}},
                                  {"subjectSignTool", {"СКЗИ"}}};
  EXPECT_EQ(expected, fields.extensions);
  EXPECT_TRUE(fields.issuer.empty());
  EXPECT_EQ((DistinguishedName{{"commonName", "B"}, {"commonName", "A"}}), pairs(fields.subject));
  EXPECT_EQ("01:02", fields.serialNumber);
  EXPECT_EQ("2013-01-01T12:00:00Z", fields.validNotBefore);
  EXPECT_EQ("2049-12-31T23:59:59Z", fields.validNotAfter);
  EXPECT_EQ("printout", fields.text);
}

// A grouping of digits in the user's locale, on the stream whose locale the text takes.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // Groups of one digit would print the year 2013 as 2,0,1,3, so any number formatted with this
  // locale shows up in the text.
  std::string do_grouping() const override { return "\1"; }
};

TEST(PosixTimeToUTCString, Format) {
  using boost::posix_time::ptime;
  const boost::gregorian::date day(2013, 1, 1);
  EXPECT_EQ("2013-01-01T12:00:00Z", PosixTimeToUTCString(ptime(day, boost::posix_time::hours(12))));
  EXPECT_EQ("2013-01-01T12:00:00Z",
            PosixTimeToUTCString(ptime(day, boost::posix_time::hours(12) + boost::posix_time::milliseconds(500))))
      << "no fraction of a second";
  // Month, day, hour, minute and second are all below ten, so each must be padded to two digits.
  EXPECT_EQ("1999-02-03T04:05:06Z",
            PosixTimeToUTCString(ptime(boost::gregorian::date(1999, 2, 3), boost::posix_time::time_duration(4, 5, 6))));

  const std::locale before = std::cout.getloc();
  // The locale takes over the new facet and deletes it. The stream is shared by the whole process,
  // so the old locale is put back after the check.
  std::cout.imbue(std::locale(before, new Grouping));
  EXPECT_EQ("2013-01-01T12:00:00Z", PosixTimeToUTCString(ptime(day, boost::posix_time::hours(12))));
  std::cout.imbue(before);
}

TEST_F(CoreCertificatesTest, TimesTheDateTypeOrTheParserRefuses) {
  // 31 February has the right form for a UTC time but is no calendar day, so it is the date type
  // that refuses it. It is tried as the start and then as the end of validity.
  vexiltest::ExactTime february31(V_ASN1_UTCTIME, "130231120000Z");
  vexiltest::ExactTime good(V_ASN1_UTCTIME, "130101120000Z");
  vexiltest::ExactTime fractional(V_ASN1_GENERALIZEDTIME, "20130101120000.5Z");
  const std::string pem = certPem("s0102");
  EXPECT_THROW(core->parseCertificateFromString(vexiltest::withTimes(pem, february31.time, good.time)),
               std::out_of_range);
  EXPECT_THROW(core->parseCertificateFromString(vexiltest::withTimes(pem, good.time, february31.time)),
               std::out_of_range);
  // A fraction of a second is refused earlier, by the time parser, and surfaces as the fatal error
  // with code 1.
  EXPECT_EQ(1, thrownCode([&] { core->parseCertificateFromString(vexiltest::withTimes(pem, good.time, fractional.time)); }));
}

// ---- argument checks, the frame and the token ------------------------------------------

TEST_F(CoreCertificatesTest, ArgumentChecksBeforeTheDevice) {
  // A well-formed handle, so the refusals below can only come from the device or the login.
  const std::string handle = Certificate(h.crypto->openssl(), certPem("s0102"), 0).handle();
  // Calls with two faults show which check comes first. An empty handle on the unknown device
  // gives 2 for getCertificate but 3 for deleteCertificate, which looks for the device first.
  // Blank text isn't empty, so it passes the argument check and fails as a certificate with 1103.
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
  } cases[] = {
      {"getCertificate, empty handle", [&] { core->getCertificate(kUnknownDevice, ""); }, 2},
      {"parseCertificate, empty handle", [&] { core->parseCertificate(kUnknownDevice, ""); }, 2},
      {"parseCertificateFromString, empty text", [&] { core->parseCertificateFromString(""); }, 2},
      {"parseCertificateFromString, blanks", [&] { core->parseCertificateFromString("  \n\t\n"); }, 1103},
      {"getCertificate, unknown device", [&] { core->getCertificate(kUnknownDevice, handle); }, 3},
      {"parseCertificate, unknown device", [&] { core->parseCertificate(kUnknownDevice, handle); }, 3},
      {"deleteCertificate, empty handle", [&] { core->deleteCertificate(kUnknownDevice, ""); }, 3},
      {"enumerateCertificates", [&] { core->enumerateCertificates(kUnknownDevice, 0); }, 3},
      {"importCertificate", [&] { core->importCertificate(kUnknownDevice, certPem("s0102"), 0); }, 3},
      // The login check comes before the certificate is made.
      {"importCertificate, category 7, no login", [&] { core->importCertificate(kDevice, "", 7); }, 108},
      {"importCertificate, no login", [&] { core->importCertificate(kDevice, certPem("s0102"), 0); }, 108},
      {"deleteCertificate, no login", [&] { core->deleteCertificate(kDevice, handle); }, 108},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.code, thrownCode(row.call));
  }
}

TEST_F(CoreCertificatesTest, ImportListReadAndDelete) {
  core->login(kDevice, kPin);
  const std::string s0102 = core->importCertificate(kDevice, certPem("s0102"), 0);
  const std::string ca = core->importCertificate(kDevice, certPem("ca"), 2);
  const std::string full = core->importCertificate(kDevice, certPem("full"), 3);
  // The handle is a SHA-1 digest in hex with colons: 20 bytes give 40 digits and 19 separators, 59
  // characters.
  EXPECT_EQ(59u, s0102.size());
  // The same handle can be worked out from the PEM text alone, without the token.
  EXPECT_EQ(Certificate(h.crypto->openssl(), certPem("s0102"), 0).handle(), s0102);
  // The certificate is stored under category 2, yet each category refuses it, so a duplicate is
  // recognised by the certificate and not by where it was put.
  for (unsigned long category : {0UL, 1UL, 2UL, 3UL}) {
    SCOPED_TRACE(category);
    EXPECT_EQ(6, thrownCode([&] { core->importCertificate(kDevice, certPem("ca"), category); }));
  }
  // This certificate isn't on the token yet, so the refusal is about category 4 and not about a
  // duplicate.
  EXPECT_EQ(5, thrownCode([&] { core->importCertificate(kDevice, certPem("sA2B3C4"), 4); }));
  EXPECT_EQ(1103, thrownCode([&] { core->importCertificate(kDevice, "no certificate here\n", 0); }));

  // Reading needs no login.
  core->logout(kDevice);
  EXPECT_EQ(std::vector<std::string>{s0102}, core->enumerateCertificates(kDevice, 0));
  EXPECT_TRUE(core->enumerateCertificates(kDevice, 1).empty());
  EXPECT_EQ(std::vector<std::string>{ca}, core->enumerateCertificates(kDevice, 2));
  EXPECT_EQ(std::vector<std::string>{full}, core->enumerateCertificates(kDevice, 3));
  // Listing an unknown category gives an empty list, where an import into one is refused.
  EXPECT_TRUE(core->enumerateCertificates(kDevice, 7).empty());

  // The PEM read back is the file the tool wrote, and what the parse of the stored
  // certificate gives is what the parse of the text gives.
  for (const char* file : {"s0102", "ca", "full"}) {
    SCOPED_TRACE(file);
    // Category 0 serves for all three files, although two are stored under others, because the
    // category has no part in the handle.
    const std::string handle = Certificate(h.crypto->openssl(), certPem(file), 0).handle();
    const std::string pem = core->getCertificate(kDevice, handle);
    // The stored certificate must come back as exactly the same PEM text, line breaks included.
    EXPECT_EQ(certPem(file), pem);
    const CertFields stored = core->parseCertificate(kDevice, handle);
    const CertFields again = core->parseCertificateFromString(pem);
    EXPECT_EQ(again.subject, stored.subject);
    EXPECT_EQ(again.serialNumber, stored.serialNumber);
    EXPECT_EQ(again.extensions, stored.extensions);
    EXPECT_EQ(again.text, stored.text);
  }

  // Deleting needs the login; a deleted certificate is no longer found.
  EXPECT_EQ(108, thrownCode([&] { core->deleteCertificate(kDevice, ca); }));
  core->login(kDevice, kPin);
  core->deleteCertificate(kDevice, ca);
  EXPECT_TRUE(core->enumerateCertificates(kDevice, 2).empty());
  // Each call gets two bad handles: one that is well formed but no longer on the token, and one
  // that isn't hex.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> call;
  } byHandle[] = {
      {"getCertificate", [&](const std::string& handle) { core->getCertificate(kDevice, handle); }},
      {"parseCertificate", [&](const std::string& handle) { core->parseCertificate(kDevice, handle); }},
      {"deleteCertificate", [&](const std::string& handle) { core->deleteCertificate(kDevice, handle); }},
  };
  for (const Case& row : byHandle) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(111, thrownCode([&] { row.call(ca); }));
    std::string comment;
    // Only the first two digits are replaced, so the length and the colons stay right and the
    // decoding of the hex is what fails.
    EXPECT_EQ(2, thrownCode([&] { row.call("zz" + ca.substr(2)); }, &comment));
    EXPECT_EQ("Cant decode hex string", comment);
  }
  // The handle follows from the certificate's content, and the deletion leaves nothing behind that
  // would count as a duplicate.
  EXPECT_EQ(core->importCertificate(kDevice, certPem("ca"), 2), ca) << "stored again under the same handle";
}

// The text getCertificate answers is a certificate for the openssl tool too.
TEST_F(CoreCertificatesPeerTest, ReadBackByTheTool) {
  core->login(kDevice, kPin);
  const std::string handle = core->importCertificate(kDevice, certPem("full"), 0);
  const std::string path = tool.file("read-back.pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it. Binary mode keeps the line feeds as they are.
  std::ofstream(path, std::ios::binary) << core->getCertificate(kDevice, handle);
  const vexiltest::ToolFields peer = vexiltest::toolFields(tool, path);
  // The tool computes the SHA-1 fingerprint on its own, which confirms what the handle is made of.
  EXPECT_EQ(handle, peer.sha1);
  EXPECT_EQ(peer.text, core->parseCertificate(kDevice, handle).text);
}

// A certificate that another program (pkcs11-tool, a process of its own) deletes between
// two operations is gone for the next one: not listed, not found, not in the way of
// storing it again.
TEST_F(CoreCertificatesTest, DeletedByAnotherProcess) {
  if (vexiltest::runCommand("command -v pkcs11-tool >/dev/null") != 0) SKIP_OR_FAIL("pkcs11-tool missing");
  core->login(kDevice, kPin);
  const std::string kept = core->importCertificate(kDevice, certPem("s0102"), 0);
  const std::string gone = core->importCertificate(kDevice, certPem("ca"), 2);
  ASSERT_EQ(std::vector<std::string>{gone}, core->enumerateCertificates(kDevice, 2));
  // pkcs11-tool selects the object by its identifier and not by the handle, so the identifier is
  // read while the certificate is still there.
  const boost::container::vector<unsigned char> id = h.crypto->device(kDevice, true)->certificate(gone)->getId();

  // The identifier is copied into the vector type that the hex helper takes and passed as hex
  // digits.
  vexiltest::runPkcs11Tool("--login --pin " + kPin + " --delete-object --type cert --id " +
                           vexiltest::hex(vexiltest::Bytes(id.begin(), id.end())));
  // The session stays logged in throughout, so the listing must reflect the token's present
  // content and not what it gave before.
  EXPECT_TRUE(core->enumerateCertificates(kDevice, 2).empty());
  // The other certificate is still listed, so the outside deletion removed just the one.
  EXPECT_EQ(std::vector<std::string>{kept}, core->enumerateCertificates(kDevice, 0));
  struct Case {
    const char* name;
    std::function<void()> call;
  } onTheGoneCertificate[] = {
      {"getCertificate", [&] { core->getCertificate(kDevice, gone); }},
      {"parseCertificate", [&] { core->parseCertificate(kDevice, gone); }},
      {"deleteCertificate", [&] { core->deleteCertificate(kDevice, gone); }},
  };
  for (const Case& row : onTheGoneCertificate) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(111, thrownCode(row.call));
  }
  // A remembered entry for the deleted certificate would make this import fail with 6.
  EXPECT_EQ(gone, core->importCertificate(kDevice, certPem("ca"), 2));
  EXPECT_EQ(std::vector<std::string>{gone}, core->enumerateCertificates(kDevice, 2));
}

}  // namespace

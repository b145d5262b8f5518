// The certificate object: construction from PEM and from a token record, the handle, the
// parsed fields against the openssl tool, and the time parser's own table.
#include "softtoken_fixture.h"

#include "cert_peer.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "Certificate.h"
#include "CertificateTime.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "TokenLibWrapper.h"

namespace {

using vexiltest::certPath;
using vexiltest::certPem;
using vexiltest::ExactTime;

::testing::Environment* const kSystemObjects =
    ::testing::AddGlobalTestEnvironment(new vexiltest::SystemObjects(true));

// The code of the Exception that fn throws; 0 when it throws none, -1 for another type.
template <typename Fn>
int thrownCode(Fn fn) {
  // 0 also stands for "nothing thrown", so an Exception whose own code is 0 could not be told from
  // success here.
  try {
    fn();
  } catch (const Exception& e) {
    return e.errorCode();
  } catch (...) {
    return -1;
  }
  return 0;
}

// The answers in parentheses keep a missing comment, another exception type and no exception
// apart, so a failed comparison shows which of them happened.
template <typename Fn>
std::string thrownComment(Fn fn) {
  try {
    fn();
  } catch (const OpensslException& e) {
    // Boost returns null when no comment was attached to the exception.
    const std::string* comment = boost::get_error_info<tag_comment>(e);
    return comment ? *comment : "(no comment)";
  } catch (...) {
    return "(not an OpensslException)";
  }
  return "(nothing thrown)";
}

// The result carries no zone, as in 2013-01-01T12:00:00. Comparisons with text that ends in Z must
// add it.
std::string iso(const boost::posix_time::ptime& t) { return boost::posix_time::to_iso_extended_string(t); }

// OpenSSL's error queue belongs to the thread and outlives a test. Each test here starts with an
// empty queue and must leave it empty, so a forgotten error is charged to the test that caused it.
// Tests that expect a failure therefore also check that the failing call cleaned up behind itself.
class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override {
    EXPECT_EQ(0UL, ERR_peek_error()) << "the error queue is left with errors";
    // Cleared after the check, so that one offender does not disturb code that runs later.
    ERR_clear_error();
  }
  const OpensslWrapper* openssl = OpensslWrapper::instance();
};

// ---- the time parser -------------------------------------------------------------------

std::string fields(const struct tm& t) {
  // tm_year counts from 1900 and tm_mon from 0, so 149 and 11 print as 2049-12. Nothing is
  // normalised: a 31 February prints as it stands, which the table relies on.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// The parser returns the caller's own tm on success and null on refusal. An offset is subtracted
// to reach UTC: 22:00 on 31 December with -0300 becomes 01:00 on 1 January, and 02:00 on 1 March
// with +0300 becomes 23:00 on the last day of February, the 28th or the 29th by the leap year
// rule. Month numbers are checked, but a day or an hour out of range passes through.
TEST(CertificateTime, Table) {
  const int utc = V_ASN1_UTCTIME;
  const int gen = V_ASN1_GENERALIZEDTIME;
  struct Case {
    const char* name;
    int type;
    const char* text;
    const char* expected;  // null: refused
  } cases[] = {
      {"UTCTime 49 is 2049", utc, "491231235959Z", "2049-12-31 23:59:59"},
      {"UTCTime 50 is 1950", utc, "500101000000Z", "1950-01-01 00:00:00"},
      {"UTCTime without seconds", utc, "1301011200Z", "2013-01-01 12:00:00"},
      {"UTCTime with seconds, no zone", utc, "130101120000", nullptr},
      {"UTCTime without seconds or zone", utc, "1301011200", nullptr},
      {"one seconds digit", utc, "13010112005Z", nullptr},
      {"GeneralizedTime", gen, "20130101120000Z", "2013-01-01 12:00:00"},
      {"GeneralizedTime without seconds", gen, "201301011200Z", "2013-01-01 12:00:00"},
      {"fractional seconds", gen, "20130101120000.5Z", nullptr},
      {"-0300 carries into the next year", utc, "131231220000-0300", "2014-01-01 01:00:00"},
      {"+0300 back into February", utc, "130301020000+0300", "2013-02-28 23:00:00"},
      {"+0300 back into a leap February", utc, "120301020000+0300", "2012-02-29 23:00:00"},
      {"+0300 in 2000, a leap year", gen, "20000301020000+0300", "2000-02-29 23:00:00"},
      {"+0300 in 2100, not a leap year", gen, "21000301020000+0300", "2100-02-28 23:00:00"},
      {"-0130 is ninety minutes later", utc, "130101120000-0130", "2013-01-01 13:30:00"},
      {"offset without seconds", utc, "1301011200+0100", "2013-01-01 11:00:00"},
      {"GeneralizedTime with offset", gen, "20131231220000-0300", "2014-01-01 01:00:00"},
      {"+0000", utc, "130101120000+0000", "2013-01-01 12:00:00"},
      {"offset cut short", utc, "130101120000+03", nullptr},
      {"offset not digits", utc, "130101120000+03ab", nullptr},
      {"offset then Z", utc, "130101120000+0300Z", nullptr},
      {"other zone character", utc, "130101120000A", nullptr},
      {"31 February is left to the date type", utc, "130231120000Z", "2013-02-31 12:00:00"},
      {"hour 25 is left to the date type", utc, "130101250000Z", "2013-01-01 25:00:00"},
      {"month 13", utc, "131301120000Z", nullptr},
      {"month 00", utc, "130001120000Z", nullptr},
      {"letter among the first ten", utc, "13010a120000Z", nullptr},
      {"nine characters", utc, "130101120", nullptr},
      {"empty", utc, "", nullptr},
      {"GeneralizedTime of eleven characters", gen, "2013010112Z", nullptr},
      {"GeneralizedTime minutes not digits", gen, "2013010112aaZ", nullptr},
      {"another string type", V_ASN1_OCTET_STRING, "130101120000Z", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ExactTime time(row.type, row.text);
    struct tm result;
    // The filler makes a member that the parser forgets to set visible. With zeros in place, the
    // checks of the weekday, day of year and daylight flag below would prove nothing.
    std::memset(&result, 0x55, sizeof result);
    struct tm* answer = certificateTimeToTm(time.time, &result);
    if (!row.expected) {
      EXPECT_EQ(nullptr, answer);
      // After a refusal the contents of result are left unchecked; only the null answer counts.
      continue;
    }
    ASSERT_EQ(&result, answer);
    EXPECT_EQ(row.expected, fields(result));
    // Weekday and day of year are set to zero and not worked out: for 31 December 2049 the true
    // day of year would be 364. Callers must not rely on them.
    EXPECT_EQ(0, result.tm_wday);
    EXPECT_EQ(0, result.tm_yday);
    EXPECT_EQ(0, result.tm_isdst);
  }
  struct tm result;
  EXPECT_EQ(nullptr, certificateTimeToTm(nullptr, &result));
  // This test does not use the fixture, so it checks for itself that none of the refused rows
  // queued an error.
  EXPECT_EQ(0UL, ERR_peek_error());
}

// ---- construction ----------------------------------------------------------------------

TEST_F(CertificateTest, PemFailures) {
  const std::string block = certPem("s0102");
  // The rows also fix the order of the checks: category 4 with empty text gives 5, not the 1103
  // that empty text gives otherwise. After that, a text with no certificate block gives 1103, a
  // block with bad base64 1101, and good base64 that holds no certificate 1102.
  struct Case {
    const char* name;
    // A std::string keeps bytes behind a NUL. The NUL row is built with an explicit length of 2
    // for that reason; from the bare literal the string would be empty, and the row would test a
    // good certificate instead.
    std::string pem;
    unsigned long category;
    int code;
  } cases[] = {
      {"category 4 is refused before the text", "", 4, 5},
      {"category 4 with a good certificate", block, 4, 5},
      {"empty text", "", 0, 1103},
      {"blank text", "  \n\n", 3, 1103},
      {"text ends at its first NUL", std::string("\0\n", 2) + block, 0, 1103},
      {"damaged base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0, 1101},
      {"damaged DER", "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n", 0, 1102},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.code, thrownCode([&] { Certificate(openssl, row.pem, row.category); }));
    // Checked in each round, so that the trace names the row that left an error behind.
    EXPECT_EQ(0UL, ERR_peek_error());
  }
}

// Prose before the first block is skipped and the second certificate is ignored. The two have
// different serial numbers, 01:02 and 0, so the serial shows which one was taken.
TEST_F(CertificateTest, FirstBlockOfTheText) {
  const std::string text = "Certificate of the test user\nissued by the test CA\n" + certPem("s0102") + certPem("full");
  Certificate first(openssl, text, 2);
  Certificate alone(openssl, certPem("s0102"), 0);
  // The objects were made with categories 2 and 0, so equal handles also show that the category
  // has no part in the handle.
  EXPECT_EQ(alone.handle(), first.handle());
  EXPECT_EQ("01:02", first.serialNumber(true, ":"));
  EXPECT_EQ(2UL, first.category());
  // PEM text carries no token identifier, so it stays empty until setId is called.
  EXPECT_TRUE(first.getId().empty());
}

// x509() only lends its pointer, while x509_dup() and publicKey() hand over something that the
// caller must free.
TEST_F(CertificateTest, OwnershipOfCopiesAndKeys) {
  Certificate cert(openssl, certPem("sA2B3C4"), 1);
  X509* copy = cert.x509_dup();
  ASSERT_NE(nullptr, copy);
  // Another address with equal contents shows a real copy and not the inner pointer handed out
  // again.
  EXPECT_NE(cert.x509(), copy);
  EXPECT_EQ(0, X509_cmp(cert.x509(), copy));
  X509_free(copy);

  EVP_PKEY* key = cert.publicKey();
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(key));
  // The key from X509_get0_pubkey is borrowed from the certificate and must not be freed, in
  // contrast to the one in key.
  EXPECT_EQ(1, EVP_PKEY_eq(key, X509_get0_pubkey(cert.x509())));
  EVP_PKEY_free(key);

  const boost::container::vector<unsigned char> id = {1, 2, 3};
  cert.setId(id);
  EXPECT_TRUE(id == cert.getId());
  // An empty identifier is a valid value and clears the one set before.
  cert.setId({});
  EXPECT_TRUE(cert.getId().empty());
}

// The handle is the SHA-1 digest of the certificate in hex pairs with colons between them: 20
// pairs and 19 colons make 59 characters. parseHandle turns it back into the 20 bytes.
TEST_F(CertificateTest, Handle) {
  Certificate cert(openssl, certPem("full"), 0);
  unsigned char digest[20];
  unsigned int length = 0;
  ASSERT_EQ(1, X509_digest(cert.x509(), EVP_sha1(), digest, &length));
  const std::string handle = cert.handle();
  EXPECT_EQ(59u, handle.size());
  EXPECT_EQ(std::vector<unsigned char>(digest, digest + 20), Certificate::parseHandle(handle));

  std::string upper = handle;
  // std::toupper is undefined for negative values, hence the cast to unsigned char. Digits and
  // colons come through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Certificate::parseHandle(handle), Certificate::parseHandle(upper));

  // Two kinds of refusal share one exception type: text that is not colon-separated hex carries a
  // comment, while clean hex of the wrong length carries none. Dropping the first three characters
  // removes one pair and its colon, which leaves 19 bytes.
  struct Case {
    const char* name;
    std::string handle;
    const char* comment;
  } bad[] = {
      {"not hex", "zz" + handle.substr(2), "Cant decode hex string"},
      {"other separator", handle.substr(0, 2) + "-" + handle.substr(3), "Cant decode hex string"},
      {"19 bytes", handle.substr(3), nullptr},
      {"21 bytes", handle + ":00", nullptr},
      {"empty", "", nullptr},
  };
  for (const Case& row : bad) {
    SCOPED_TRACE(row.name);
    try {
      Certificate::parseHandle(row.handle);
      ADD_FAILURE() << "accepted";
    } catch (const BadParamsException& e) {
      const std::string* comment = boost::get_error_info<tag_comment>(e);
      // An absent comment and a null expectation both become the empty string, so the rows without
      // a comment compare equal only if none, or an empty one, is attached.
      EXPECT_EQ(row.comment ? std::string(row.comment) : "", comment ? *comment : "");
    }
  }
}

// A certificate stored on the soft token and read back by the token library.
class CertificateRecordTest : public CertificateTest {
 protected:
  // The token is added before the module is loaded. The flag loaded is set last because a failed
  // assertion leaves SetUp early and TearDown still runs; it must then not unload a module that
  // was never loaded.
  void SetUp() override {
    CertificateTest::SetUp();
    store.addToken();
    ctx = lib->CTX_new();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, lib->CTX_load(ctx, vexiltest::softTokenModulePath()));
    loaded = true;
  }
  // Release goes in the reverse order of creation: slots, module, context, library. The base class
  // comes last, so its look at the error queue also covers errors raised by this clean-up.
  void TearDown() override {
    releaseSlots();
    if (loaded) {
      EXPECT_EQ(0, lib->CTX_unload(ctx));
    }
    lib->CTX_free(ctx);
    TokenLibWrapper::release();
    CertificateTest::TearDown();
  }
  // Each call releases the previous slot array and lists the slots anew, so tokens and certificate
  // records obtained earlier are no longer valid. The returned token belongs to the new array and
  // is not freed by the caller.
  PKCS11_token_st* token() {
    releaseSlots();
    EXPECT_EQ(0, lib->enumerate_slots(ctx, &slots, &count));
    EXPECT_EQ(1u, count);
    return count ? slots[0].token : nullptr;
  }
  void releaseSlots() {
    // A null array means that nothing is held. With the reset below, repeated calls do no harm and
    // the array is not released twice.
    if (slots) lib->release_all_slots(ctx, slots, count);
    slots = nullptr;
    count = 0;
  }

  vexiltest::SoftTokenStore store;
  const TokenLibWrapper* lib = TokenLibWrapper::instance();
  PKCS11_ctx_st* ctx = nullptr;
  PKCS11_slot_st* slots = nullptr;
  unsigned int count = 0;
  bool loaded = false;
};

TEST_F(CertificateRecordTest, FromTokenRecord) {
  Certificate fromPem(openssl, certPem("full"), 0);
  const unsigned char id[] = {0x0a, 0x1b, 0xff};
  PKCS11_token_st* onToken = token();
  ASSERT_NE(nullptr, onToken);
  PKCS11_cert_st* certs = nullptr;
  unsigned int n = 0;
  ASSERT_EQ(0, lib->enumerate_certs(onToken, &certs, &n));
  ASSERT_EQ(0, lib->store_certificate(onToken, fromPem.x509(), "label", id, sizeof id, 1, nullptr));

  // Read back from the token, digest and all.
  ASSERT_EQ(0, lib->enumerate_certs(token(), &certs, &n));
  // The token() call above released the slots that onToken came from. From here on only the new
  // list may be used.
  ASSERT_EQ(1u, n);
  PKCS11_cert_st* record = &certs[0];
  {
    // The inner scope destroys fromRecord before the record is looked at again. If the object had
    // taken over the record's X509 instead of copying it, the comparison after the scope would
    // read freed memory.
    Certificate fromRecord(openssl, record, static_cast<unsigned long>(record->category));
    EXPECT_EQ(fromPem.handle(), fromRecord.handle());
    EXPECT_EQ(1UL, fromRecord.category());
    EXPECT_TRUE(boost::container::vector<unsigned char>(id, id + sizeof id) == fromRecord.getId());
    EXPECT_NE(record->x509, fromRecord.x509());
    EXPECT_EQ(0, X509_cmp(record->x509, fromRecord.x509()));
    EXPECT_EQ(fromPem.subject(), fromRecord.subject());
  }
  // The record keeps its own certificate.
  EXPECT_EQ(0, X509_cmp(record->x509, fromPem.x509()));
  // The category argument decides, not the record's own category, which is 1 and was accepted
  // above.
  EXPECT_EQ(5, thrownCode([&] { Certificate(openssl, record, 4); }));

  // A record without a 20-byte digest: the digest is computed, never read past its end.
  PKCS11_cert_st bare;
  // Zeroing leaves the identifier absent, which is why getId() is expected to be empty further
  // down.
  std::memset(&bare, 0, sizeof bare);
  // The X509 is borrowed from the token's record; bare must not be used to free it.
  bare.x509 = record->x509;
  unsigned char shortDigest[4] = {1, 2, 3, 4};
  bare.digest = shortDigest;
  bare.digestLength = sizeof shortDigest;
  Certificate fromBare(openssl, &bare, 3);
  // Equality with the handle made from PEM shows that the four given bytes did not find their way
  // into the result.
  EXPECT_EQ(fromPem.handle(), fromBare.handle());
  EXPECT_TRUE(fromBare.getId().empty());
}

// ---- parsed fields ---------------------------------------------------------------------

TEST_F(CertificateTest, Names) {
  // Attribute types appear under their long names and values as UTF-8, whichever ASN.1 string type
  // holds them. Values stay text, so the leading zeros of a number survive. An unknown type keeps
  // its value under the name undefined.
  Certificate full(openssl, certPem("full"), 0);
  const DistinguishedName subject = {
      {"countryName", "RU"},
      {"organizationName", "Roga, \"Kopyta\""},        // T61String, unescaped
      {"surname", "Иванов"},                           // BMPString, as UTF-8; one RDN with the next
      {"commonName", "Иванов Иван"},
      {"INN", "007712345678"},                         // NumericString
      {"KP FSS", "1234567890"},                        // the system's own identifier
      {"undefined", "unknown attr"},                   // a type nobody knows
  };
  EXPECT_EQ(subject, full.subject());
  const DistinguishedName issuer = {
      {"countryName", "RU"}, {"organizationName", "Тестовый УЦ"}, {"commonName", "Test CA"}};  // UTF8String
  EXPECT_EQ(issuer, full.issuer());
  // The CA's own subject must read the same as the issuer in the certificate it issued, which ties
  // the two accessors together.
  EXPECT_EQ(issuer, Certificate(openssl, certPem("ca"), 2).subject());
}

// The hex form needs both the flag and a separator that is not empty; otherwise the number is
// decimal. 01:02 is 1 * 256 + 2 = 258, and A2:B3:C4 is 162 * 65536 + 179 * 256 + 196 = 10662852.
// Serial zero is a single 0 in either form.
TEST_F(CertificateTest, SerialNumbers) {
  struct Case {
    const char* file;
    const char* colons;
    const char* decimal;
  } cases[] = {
      {"full", "0", "0"},
      {"s0102", "01:02", "258"},
      {"sA2B3C4", "A2:B3:C4", "10662852"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.file);
    Certificate cert(openssl, certPem(row.file), 0);
    EXPECT_EQ(row.colons, cert.serialNumber(true, ":"));
    EXPECT_EQ(row.decimal, cert.serialNumber(true, ""));
    EXPECT_EQ(row.decimal, cert.serialNumber(false, ":"));
  }
  // The separator is used as given and may be longer than one character.
  EXPECT_EQ("A2 - B3 - C4", Certificate(openssl, certPem("sA2B3C4"), 0).serialNumber(true, " - "));
}

// UTCTime has two year digits and covers 1950 to 2049, with 50 as the first year and 49 as the
// last. Years outside that range, such as 1940 and 2060, need GeneralizedTime, so both encodings
// are read here.
TEST_F(CertificateTest, ValidityTimes) {
  struct Case {
    const char* file;
    const char* notBefore;
    const char* notAfter;
  } cases[] = {
      {"full", "1950-01-01T00:00:00", "2049-12-31T23:59:59"},     // UTCTime 50 and 49
      {"s0102", "2013-01-01T12:00:00", "2060-01-01T00:00:00"},    // UTCTime, GeneralizedTime
      {"sA2B3C4", "1940-01-01T00:00:00", "2100-01-01T00:00:00"},  // GeneralizedTime
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.file);
    Certificate cert(openssl, certPem(row.file), 0);
    EXPECT_EQ(row.notBefore, iso(cert.validNotBefore()));
    EXPECT_EQ(row.notAfter, iso(cert.validNotAfter()));
  }
}

// Times OpenSSL does not sign: written into a copy of a certificate (its signature no
// longer matches, which nothing here looks at).
TEST_F(CertificateTest, TimesTheParserOrTheDateTypeRefuses) {
  ExactTime february31(V_ASN1_UTCTIME, "130231120000Z");
  ExactTime fractional(V_ASN1_GENERALIZEDTIME, "20130101120000.5Z");
  Certificate cert(openssl, vexiltest::withTimes(certPem("sA2B3C4"), february31.time, fractional.time), 0);
  // Two layers can refuse a time. 31 February passes the parser and fails only when the Boost date
  // is built, with a standard exception. Fractional seconds already fail in the parser and surface
  // as the project's Exception. Callers have to be ready for both.
  EXPECT_THROW(cert.validNotBefore(), std::out_of_range);
  EXPECT_EQ(1, thrownCode([&] { cert.validNotAfter(); }));
}

// The usage mask has the layout of OpenSSL: the first eight usages fill the low byte and
// decipherOnly is 0x8000. So 0x80 for digitalSignature with decipherOnly gives 0x8080, and 0x04
// with 0x02 gives 0x06 for the CA. Purposes and policies with a known identifier appear by short
// name, others in dotted form. A missing extension is no error: it gives 0, an empty list or empty
// text.
TEST_F(CertificateTest, Extensions) {
  struct Case {
    const char* file;
    int keyUsage;
    std::vector<std::string> extKeyUsage;
    std::vector<std::string> policies;
    std::string subjectSignTool;
  } cases[] = {
      {"full", 0x80FF, {"clientAuth", "emailProtection", "1.3.6.1.4.1.55555.7"},
       {"anyPolicy", "KC1", "KB2", "1.3.6.1.4.1.55555.9"}, "СКЗИ \"Тест\""},
      {"s0102", 0x8080, {}, {}, ""},  // digitalSignature and decipherOnly
      {"ca", 0x06, {}, {}, ""},       // keyCertSign and cRLSign
      {"sA2B3C4", 0, {}, {}, ""},     // no extensions at all
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.file);
    Certificate cert(openssl, certPem(row.file), 0);
    EXPECT_EQ(row.keyUsage, cert.keyUsage());
    EXPECT_EQ(row.extKeyUsage, cert.extKeyUsage());
    EXPECT_EQ(row.policies, cert.policies());
    EXPECT_EQ(row.subjectSignTool, cert.subjectSignTool());
  }
}

// An extension that is present but malformed throws, in contrast to a missing one. keyUsage() is
// the exception: it gives 0 for this certificate, the same answer as for one without extensions.
TEST_F(CertificateTest, ExtensionsThatDoNotDecode) {
  Certificate cert(openssl, certPem("odd-ext"), 0);
  EXPECT_EQ("can't parse extension", thrownComment([&] { cert.extKeyUsage(); }));
  EXPECT_EQ("can't parse extension", thrownComment([&] { cert.policies(); }));
  EXPECT_EQ("can't parse extension subjectSignTool", thrownComment([&] { cert.subjectSignTool(); }));
  EXPECT_EQ(0, cert.keyUsage());
}

// ---- against the openssl tool ----------------------------------------------------------

class CertificatePeerTest : public CertificateTest {
 protected:
  void SetUp() override {
    // The base set-up runs before the possible skip, because TearDown checks the error queue even
    // for a skipped test.
    CertificateTest::SetUp();
    if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  }
  vexiltest::OpensslTool tool{vexiltest::toolObjects()};
};

// The expected values come from a separate program run on the same files, so a misreading shared
// by this code and a hand-written table would still show.
TEST_F(CertificatePeerTest, Fields) {
  for (const char* file : vexiltest::kPeerFiles) {
    SCOPED_TRACE(file);
    Certificate cert(openssl, certPem(file), 0);
    const vexiltest::ToolFields peer = vexiltest::toolFields(tool, certPath(file));
    EXPECT_EQ(peer.subject, cert.subject()) << peer.output;
    EXPECT_EQ(peer.issuer, cert.issuer()) << peer.output;
    EXPECT_EQ(peer.serialColons, cert.serialNumber(true, ":"));
    EXPECT_EQ(peer.serialDecimal, cert.serialNumber(false, ":"));
    // The tool's times end in Z, which the Boost text lacks.
    EXPECT_EQ(peer.notBefore, iso(cert.validNotBefore()) + "Z");
    EXPECT_EQ(peer.notAfter, iso(cert.validNotAfter()) + "Z");
    EXPECT_EQ(peer.sha1, cert.handle());
    EXPECT_EQ(peer.keyUsage, cert.keyUsage()) << peer.output;
    // The certificate mixes short names with dotted identifiers, so both lists go through
    // dottedAll before they are compared with the tool's.
    EXPECT_EQ(peer.purposes, vexiltest::dottedAll(cert.extKeyUsage())) << peer.output;
    EXPECT_EQ(peer.policies, vexiltest::dottedAll(cert.policies())) << peer.output;
    EXPECT_EQ(peer.subjectSignTool, cert.subjectSignTool()) << peer.output;
  }
}

// The printout with the GOST engine loaded here too, as in the system, so that GOST
// public keys print alike.
TEST_F(CertificatePeerTest, Text) {
  ENGINE* gost = ENGINE_by_id("gost");
  if (!gost) {
    // A failed lookup queues an error, which TearDown would otherwise report as left behind by
    // this test.
    ERR_clear_error();
    SKIP_OR_FAIL("the GOST engine does not load");
  }
  // ENGINE_by_id gave a structural reference and this adds a functional one. They are returned
  // separately at the end, by ENGINE_free and ENGINE_finish.
  ASSERT_EQ(1, ENGINE_init(gost));
  ASSERT_EQ(1, ENGINE_register_pkey_asn1_meths(gost));
  for (const char* file : vexiltest::kPeerFiles) {
    SCOPED_TRACE(file);
    Certificate cert(openssl, certPem(file), 0);
    EXPECT_EQ(vexiltest::toolFields(tool, certPath(file)).text, cert.text());
  }
  // The methods leave OpenSSL's table before the engine is let go, so that tests which run later
  // in this process do not find them.
  ENGINE_unregister_pkey_asn1_meths(gost);
  ENGINE_finish(gost);
  ENGINE_free(gost);
}

}  // namespace

// The certificate object: construction from PEM and from a token record, the handle, the
// parsed fields against the openssl tool, and the time parser's own table.
#include "softtoken_fixture.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Certificate.h"
#include "CertificateTime.h"
#include "OpensslException.h"
#include "OpensslObjects.h"
#include "OpensslPointer.h"
#include "OpensslWrapper.h"
#include "TokenLibWrapper.h"
#include "openssl_tool.h"

namespace {

const std::string kCerts = VEXIL_TEST_CERTS_DIR;

std::string certPath(const std::string& name) { return kCerts + "/" + name + ".pem"; }

std::string certPem(const std::string& name) {
  std::ifstream in(certPath(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << certPath(name);
  return text.str();
}

// The system's identifiers that OpenSSL does not know, created as the crypto object
// creates them at start-up.
std::vector<const OpensslObject*> gCreatedObjects;

class SystemObjects : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const OpensslObject& row : ruOpensslObjects) {
      if (OBJ_txt2nid(row.oid) != NID_undef) continue;
      ASSERT_NE(NID_undef, OBJ_create(row.oid, row.shortName, row.longName));
      gCreatedObjects.push_back(&row);
    }
  }
};
::testing::Environment* const kSystemObjects = ::testing::AddGlobalTestEnvironment(new SystemObjects);

// The code of the Exception that fn throws; 0 when it throws none, -1 for another type.
template <typename Fn>
int thrownCode(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.errorCode();
  } catch (...) {
    return -1;
  }
  return 0;
}

template <typename Fn>
std::string thrownComment(Fn fn) {
  try {
    fn();
  } catch (const OpensslException& e) {
    const std::string* comment = boost::get_error_info<tag_comment>(e);
    return comment ? *comment : "(no comment)";
  } catch (...) {
    return "(not an OpensslException)";
  }
  return "(nothing thrown)";
}

std::string iso(const boost::posix_time::ptime& t) { return boost::posix_time::to_iso_extended_string(t); }

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override {
    EXPECT_EQ(0UL, ERR_peek_error()) << "the error queue is left with errors";
    ERR_clear_error();
  }
  const OpensslWrapper* openssl = OpensslWrapper::instance();
};

// ---- the time parser -------------------------------------------------------------------

// A time whose text lies in a buffer of exactly its length, so that the sanitizer sees
// any read beyond it.
struct ExactTime {
  ASN1_STRING* time;
  ExactTime(int type, const char* text) : time(ASN1_STRING_type_new(type)) {
    const int length = static_cast<int>(std::strlen(text));
    void* data = OPENSSL_malloc(length ? length : 1);
    std::memcpy(data, text, length);
    ASN1_STRING_set0(time, data, length);
  }
  ~ExactTime() { ASN1_STRING_free(time); }
  ExactTime(const ExactTime&) = delete;
  ExactTime& operator=(const ExactTime&) = delete;
};

std::string fields(const struct tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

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
    std::memset(&result, 0x55, sizeof result);
    struct tm* answer = certificateTimeToTm(time.time, &result);
    if (!row.expected) {
      EXPECT_EQ(nullptr, answer);
      continue;
    }
    ASSERT_EQ(&result, answer);
    EXPECT_EQ(row.expected, fields(result));
    EXPECT_EQ(0, result.tm_wday);
    EXPECT_EQ(0, result.tm_yday);
    EXPECT_EQ(0, result.tm_isdst);
  }
  struct tm result;
  EXPECT_EQ(nullptr, certificateTimeToTm(nullptr, &result));
  EXPECT_EQ(0UL, ERR_peek_error());
}

// ---- construction ----------------------------------------------------------------------

TEST_F(CertificateTest, PemFailures) {
  const std::string block = certPem("s0102");
  struct Case {
    const char* name;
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
    EXPECT_EQ(0UL, ERR_peek_error());
  }
}

TEST_F(CertificateTest, FirstBlockOfTheText) {
  const std::string text = "Certificate of the test user\nissued by the test CA\n" + certPem("s0102") + certPem("full");
  Certificate first(openssl, text, 2);
  Certificate alone(openssl, certPem("s0102"), 0);
  EXPECT_EQ(alone.handle(), first.handle());
  EXPECT_EQ("01:02", first.serialNumber(true, ":"));
  EXPECT_EQ(2UL, first.category());
  EXPECT_TRUE(first.getId().empty());
}

TEST_F(CertificateTest, OwnershipOfCopiesAndKeys) {
  Certificate cert(openssl, certPem("sA2B3C4"), 1);
  X509* copy = cert.x509_dup();
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(cert.x509(), copy);
  EXPECT_EQ(0, X509_cmp(cert.x509(), copy));
  X509_free(copy);

  EVP_PKEY* key = cert.publicKey();
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(key));
  EXPECT_EQ(1, EVP_PKEY_eq(key, X509_get0_pubkey(cert.x509())));
  EVP_PKEY_free(key);

  const boost::container::vector<unsigned char> id = {1, 2, 3};
  cert.setId(id);
  EXPECT_TRUE(id == cert.getId());
  cert.setId({});
  EXPECT_TRUE(cert.getId().empty());
}

TEST_F(CertificateTest, Handle) {
  Certificate cert(openssl, certPem("full"), 0);
  unsigned char digest[20];
  unsigned int length = 0;
  ASSERT_EQ(1, X509_digest(cert.x509(), EVP_sha1(), digest, &length));
  const std::string handle = cert.handle();
  EXPECT_EQ(59u, handle.size());
  EXPECT_EQ(std::vector<unsigned char>(digest, digest + 20), Certificate::parseHandle(handle));

  std::string upper = handle;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Certificate::parseHandle(handle), Certificate::parseHandle(upper));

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
      EXPECT_EQ(row.comment ? std::string(row.comment) : "", comment ? *comment : "");
    }
  }
}

// A certificate stored on the soft token and read back by the token library.
class CertificateRecordTest : public CertificateTest {
 protected:
  void SetUp() override {
    CertificateTest::SetUp();
    store.addToken();
    ctx = lib->CTX_new();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, lib->CTX_load(ctx, vexiltest::softTokenModulePath()));
    loaded = true;
  }
  void TearDown() override {
    releaseSlots();
    if (loaded) {
      EXPECT_EQ(0, lib->CTX_unload(ctx));
    }
    lib->CTX_free(ctx);
    TokenLibWrapper::release();
    CertificateTest::TearDown();
  }
  PKCS11_token_st* token() {
    releaseSlots();
    EXPECT_EQ(0, lib->enumerate_slots(ctx, &slots, &count));
    EXPECT_EQ(1u, count);
    return count ? slots[0].token : nullptr;
  }
  void releaseSlots() {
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
  ASSERT_EQ(1u, n);
  PKCS11_cert_st* record = &certs[0];
  {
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
  EXPECT_EQ(5, thrownCode([&] { Certificate(openssl, record, 4); }));

  // A record without a 20-byte digest: the digest is computed, never read past its end.
  PKCS11_cert_st bare;
  std::memset(&bare, 0, sizeof bare);
  bare.x509 = record->x509;
  unsigned char shortDigest[4] = {1, 2, 3, 4};
  bare.digest = shortDigest;
  bare.digestLength = sizeof shortDigest;
  Certificate fromBare(openssl, &bare, 3);
  EXPECT_EQ(fromPem.handle(), fromBare.handle());
  EXPECT_TRUE(fromBare.getId().empty());
}

// ---- parsed fields ---------------------------------------------------------------------

TEST_F(CertificateTest, Names) {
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
  EXPECT_EQ(issuer, Certificate(openssl, certPem("ca"), 2).subject());
}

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
  EXPECT_EQ("A2 - B3 - C4", Certificate(openssl, certPem("sA2B3C4"), 0).serialNumber(true, " - "));
}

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
  const std::string pem = certPem("sA2B3C4");
  OpensslPtr<BIO> in(BIO_new_mem_buf(pem.c_str(), -1));
  OpensslPtr<X509> x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(x);
  ExactTime february31(V_ASN1_UTCTIME, "130231120000Z");
  ExactTime fractional(V_ASN1_GENERALIZEDTIME, "20130101120000.5Z");
  ASSERT_EQ(1, X509_set1_notBefore(x.get(), february31.time));
  ASSERT_EQ(1, X509_set1_notAfter(x.get(), fractional.time));
  ASSERT_LT(0, i2d_re_X509_tbs(x.get(), nullptr));  // drops the kept encoding
  OpensslPtr<BIO> out(BIO_new(BIO_s_mem()));
  ASSERT_EQ(1, PEM_write_bio_X509(out.get(), x.get()));
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);

  Certificate cert(openssl, std::string(data, length), 0);
  EXPECT_THROW(cert.validNotBefore(), std::out_of_range);
  EXPECT_EQ(1, thrownCode([&] { cert.validNotAfter(); }));
}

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

TEST_F(CertificateTest, ExtensionsThatDoNotDecode) {
  Certificate cert(openssl, certPem("odd-ext"), 0);
  EXPECT_EQ("can't parse extension", thrownComment([&] { cert.extKeyUsage(); }));
  EXPECT_EQ("can't parse extension", thrownComment([&] { cert.policies(); }));
  EXPECT_EQ("can't parse extension subjectSignTool", thrownComment([&] { cert.subjectSignTool(); }));
  EXPECT_EQ(0, cert.keyUsage());
}

// ---- against the openssl tool ----------------------------------------------------------

// The fields as the tool prints them for one file, run with the system's object table
// (the identifiers the crypto object creates are given to it in a config file).
class CertificatePeerTest : public CertificateTest {
 protected:
  static void SetUpTestSuite() {
    std::vector<vexiltest::OpensslTool::Object> objects;
    for (const OpensslObject* row : gCreatedObjects) objects.push_back({row->shortName, row->longName, row->oid});
    tool = new vexiltest::OpensslTool(objects);
  }
  static void TearDownTestSuite() {
    delete tool;
    tool = nullptr;
  }
  void SetUp() override {
    CertificateTest::SetUp();
    if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  }

  // `openssl x509 -engine gost -noout -in <file> <options>`; a failed run fails the test
  // with the tool's own words.
  std::string peer(const std::string& file, const std::string& options) {
    return tool->run("x509 -engine gost -noout -in " + certPath(file) + " " + options);
  }

  static vexiltest::OpensslTool* tool;
};
vexiltest::OpensslTool* CertificatePeerTest::tool = nullptr;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    out.push_back(text.substr(from, at - from));
  out.push_back(text.substr(from));
  return out;
}

// The value after "<key>=" on the tool's line that starts with it.
std::string field(const std::string& output, const std::string& key) {
  for (const std::string& line : lines(output))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "(no " + key + ")";
}

// A name printed with -nameopt utf8,sep_multiline,lname: the indented lines after
// "<key>=", multi-valued RDNs joined by " + ". The tool prints an attribute type it
// does not know in dotted form, where the certificate says "undefined".
DistinguishedName peerName(const std::string& output, const std::string& key) {
  DistinguishedName dn;
  bool inside = false;
  for (const std::string& line : lines(output)) {
    if (line == key + "=") {
      inside = true;
    } else if (inside && line.compare(0, 4, "    ") == 0) {
      for (const std::string& entry : split(line.substr(4), " + ")) {
        const std::size_t equals = entry.find('=');
        std::string name = entry.substr(0, equals);
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) name = "undefined";
        dn.emplace_back(name, entry.substr(equals + 1));
      }
    } else {
      inside = false;
    }
  }
  return dn;
}

// The indented lines under each extension's heading of -ext output, by heading.
std::map<std::string, std::vector<std::string>> peerExtensions(const std::string& output) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : lines(output)) {
    if (line.compare(0, 4, "    ") == 0) {
      if (current) current->push_back(line.substr(4));
    } else {
      current = &out[line.substr(0, line.find(':'))];
    }
  }
  return out;
}

// Dotted identifiers, for lists the tool prints by long name and the certificate by
// short name (or by the system's names).
std::string dotted(const std::string& name) {
  const OpensslObject* row = findOpensslObjectByShortName(name.c_str());
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(row ? row->oid : name.c_str(), 0),
                                                                   ASN1_OBJECT_free);
  if (!object) return "(unknown: " + name + ")";
  char text[256];
  OBJ_obj2txt(text, sizeof text, object.get(), 1);
  return text;
}

std::vector<std::string> dottedAll(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back(dotted(name));
  return out;
}

int keyUsageBits(const std::vector<std::string>& printed) {
  static const std::map<std::string, int> kBits = {
      {"Digital Signature", 0x80}, {"Non Repudiation", 0x40}, {"Key Encipherment", 0x20},
      {"Data Encipherment", 0x10}, {"Key Agreement", 0x08},   {"Certificate Sign", 0x04},
      {"CRL Sign", 0x02},          {"Encipher Only", 0x01},   {"Decipher Only", 0x8000}};
  int bits = 0;
  for (const std::string& line : printed)
    for (const std::string& name : split(line, ", ")) {
      const auto it = kBits.find(name);
      EXPECT_NE(kBits.end(), it) << name;
      if (it != kBits.end()) bits |= it->second;
    }
  return bits;
}

const char* const kPeerFiles[] = {"ca", "full", "s0102", "sA2B3C4"};

TEST_F(CertificatePeerTest, NamesSerialTimesAndHandle) {
  for (const char* file : kPeerFiles) {
    SCOPED_TRACE(file);
    Certificate cert(openssl, certPem(file), 0);
    const std::string out = peer(file, "-subject -issuer -serial -dates -dateopt iso_8601 -fingerprint -sha1 "
                                       "-nameopt utf8,sep_multiline,lname");
    EXPECT_EQ(peerName(out, "subject"), cert.subject()) << out;
    EXPECT_EQ(peerName(out, "issuer"), cert.issuer()) << out;

    // The tool writes every byte as two digits ("00" for zero) without separators.
    const std::string serial = field(out, "serial");
    std::string colons;
    for (std::size_t i = 0; i < serial.size(); i += 2) colons += (i ? ":" : "") + serial.substr(i, 2);
    EXPECT_EQ(colons == "00" ? "0" : colons, cert.serialNumber(true, ":"));
    BIGNUM* number = nullptr;
    ASSERT_NE(0, BN_hex2bn(&number, serial.c_str()));
    char* decimal = BN_bn2dec(number);
    EXPECT_EQ(decimal, cert.serialNumber(false, ":"));
    OPENSSL_free(decimal);
    BN_free(number);

    // "2013-01-01 12:00:00Z"
    std::string notBefore = iso(cert.validNotBefore()), notAfter = iso(cert.validNotAfter());
    notBefore[10] = notAfter[10] = ' ';
    EXPECT_EQ(field(out, "notBefore"), notBefore + "Z");
    EXPECT_EQ(field(out, "notAfter"), notAfter + "Z");

    std::string fingerprint = field(out, "sha1 Fingerprint");
    for (char& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(fingerprint, cert.handle());
  }
}

TEST_F(CertificatePeerTest, Extensions) {
  for (const char* file : kPeerFiles) {
    SCOPED_TRACE(file);
    Certificate cert(openssl, certPem(file), 0);
    const std::string out = peer(file, "-ext keyUsage,extendedKeyUsage,certificatePolicies,subjectSignTool");
    auto printed = peerExtensions(out);
    EXPECT_EQ(keyUsageBits(printed["X509v3 Key Usage"]), cert.keyUsage()) << out;

    std::vector<std::string> purposes;
    for (const std::string& line : printed["X509v3 Extended Key Usage"])
      for (const std::string& name : split(line, ", ")) purposes.push_back(dotted(name));
    EXPECT_EQ(purposes, dottedAll(cert.extKeyUsage())) << out;

    // "Policy: <name>", its qualifiers indented further.
    std::vector<std::string> policies;
    for (const std::string& line : printed["X509v3 Certificate Policies"])
      if (line.compare(0, 8, "Policy: ") == 0) policies.push_back(dotted(line.substr(8)));
    EXPECT_EQ(policies, dottedAll(cert.policies())) << out;

    const auto& tool = printed["Signing Tool of Subject"];
    EXPECT_EQ(tool.empty() ? "" : tool[0], cert.subjectSignTool()) << out;
  }
}

// The printout with the GOST engine loaded here too, as in the system, so that GOST
// public keys print alike.
TEST_F(CertificatePeerTest, Text) {
  ENGINE* gost = ENGINE_by_id("gost");
  if (!gost) {
    ERR_clear_error();
    SKIP_OR_FAIL("the GOST engine does not load");
  }
  ASSERT_EQ(1, ENGINE_init(gost));
  ASSERT_EQ(1, ENGINE_register_pkey_asn1_meths(gost));
  for (const char* file : kPeerFiles) {
    SCOPED_TRACE(file);
    Certificate cert(openssl, certPem(file), 0);
    EXPECT_EQ(peer(file, "-text -nameopt dump_unknown,sep_comma_plus,utf8"), cert.text());
  }
  ENGINE_unregister_pkey_asn1_meths(gost);
  ENGINE_finish(gost);
  ENGINE_free(gost);
}

}  // namespace

// The request builder over a GOST key pair on the soft token: subject entries and their
// string types, the four extensions, signing on the token and the PEM text, checked in
// process and against the openssl tool.
#include "crypto_test_support.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Exception.h"
#include "OpensslException.h"
#include "OpensslObjects.h"
#include "OpensslPointer.h"
#include "Pkcs10RequestBase.h"
#include "Pkcs11DeviceBase.h"
#include "PrivateKeyBase.h"
#include "openssl_tool.h"

namespace {

using cryptotest::CryptoHarness;

const char kPin[] = "12345678";  // the soft token's default user PIN
// Cyrillic text: "Иванов Иван".
const char kCyrillic[] = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";
// The fixed text of the subjectSignTool extension: СКЗИ "ВЕКСИЛ СИГНА".
const char kSignTool[] =
    "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98 \"\xD0\x92\xD0\x95\xD0\x9A\xD0\xA1\xD0\x98\xD0\x9B "
    "\xD0\xA1\xD0\x98\xD0\x93\xD0\x9D\xD0\x90\"";

// The code of the Exception that fn throws (and its text in `what`); 0 when it throws none.
int codeOf(const std::function<void()>& fn, std::string* what = nullptr) {
  // Only Exception and types derived from it are caught; anything else escapes and fails the test.
  // Because 0 stands for no exception, a case that expects a nonzero code also fails when the call
  // quietly succeeds. `what` keeps its former content in that case.
  try {
    fn();
  } catch (const Exception& e) {
    if (what) *what = e.what();
    return e.errorCode();
  }
  return 0;
}

// Brings a value of one of several ASN.1 string types back to UTF-8, so that it can be compared
// with the text that was passed in. A BMPString, for example, holds two bytes per character but
// comes back as the UTF-8 it was built from.
std::string utf8Text(const ASN1_STRING* value) {
  unsigned char* text = nullptr;
  // OpenSSL allocates the buffer and returns a negative length on failure. `text` then stays null,
  // which OPENSSL_free accepts.
  const int length = ASN1_STRING_to_UTF8(&text, value);
  std::string out = length >= 0 ? std::string(reinterpret_cast<char*>(text), length) : "(not convertible)";
  OPENSSL_free(text);
  return out;
}

// The last argument, 1, forces the dotted form even for objects that OpenSSL has a name for, so
// the expected values do not depend on the name table. The buffer holds at most 79 characters and
// the terminator.
std::string oidText(const ASN1_OBJECT* object) {
  char text[80];
  OBJ_obj2txt(text, sizeof text, object, 1);
  return text;
}

// A request parsed back from its PEM text, with its requested extensions.
struct ParsedRequest {
  // A text that does not parse leaves `request` null instead of throwing, so the tests assert on
  // the result before they use it. The BIO only reads from `pem` and is gone when the constructor
  // ends, so a temporary string may be passed.
  explicit ParsedRequest(const std::string& pem) {
    OpensslPtr<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    request = PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr);
    // The extensions are decoded into a new stack that belongs to the caller; it is not a view
    // into `request`.
    if (request) extensions = X509_REQ_get_extensions(request);
  }
  // The stack and its elements are freed apart from the request, since neither owns the other.
  // Both calls accept null, which covers a request that failed to parse.
  ~ParsedRequest() {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_REQ_free(request);
  }
  // A copy would share both pointers, and the second destructor would free them again.
  ParsedRequest(const ParsedRequest&) = delete;
  ParsedRequest& operator=(const ParsedRequest&) = delete;

  int extensionCount() const { return extensions ? sk_X509_EXTENSION_num(extensions) : 0; }
  // The pointer is borrowed from the stack and lives as long as this object. An index out of range
  // gives null.
  X509_EXTENSION* extension(int i) const { return sk_X509_EXTENSION_value(extensions, i); }
  // The purposes of an extKeyUsage or the policy identifiers of a certificatePolicies
  // extension, as dotted identifiers joined by " ".
  std::string objects(int i) const {
    // The extension's NID decides which structure the decoded pointer is cast to, and so which
    // free function belongs to it. When decoding fails the pointer is null, its element count is
    // -1, the loop does not run and the result is the empty string.
    X509_EXTENSION* ext = extension(i);
    std::string out;
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    void* decoded = X509V3_EXT_d2i(ext);
    if (nid == NID_ext_key_usage) {
      auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(decoded);
      for (int k = 0; k < sk_ASN1_OBJECT_num(purposes); ++k)
        out += (k ? " " : "") + oidText(sk_ASN1_OBJECT_value(purposes, k));
      EXTENDED_KEY_USAGE_free(purposes);
    } else if (nid == NID_certificate_policies) {
      auto* policies = static_cast<CERTIFICATEPOLICIES*>(decoded);
      for (int k = 0; k < sk_POLICYINFO_num(policies); ++k) {
        const POLICYINFO* policy = sk_POLICYINFO_value(policies, k);
        out += (k ? " " : "") + oidText(policy->policyid);
        // Makes a policy with qualifiers differ from a plain identifier, so a test that expects
        // only the identifier fails on it.
        if (policy->qualifiers) out += "(with qualifiers)";
      }
      CERTIFICATEPOLICIES_free(policies);
    }
    return out;
  }

  X509_REQ* request = nullptr;
  STACK_OF(X509_EXTENSION)* extensions = nullptr;
};

// One token in slot 0 with one GOST key pair, the device logged in and made the engine's
// current token, hashing on the token.
class RequestTest : public ::testing::Test {
 protected:
  // The token is in the store before the harness starts, so the enumeration finds slot 0. The
  // login comes before the key pair is generated, and a failed assertion here keeps the test body
  // from running.
  void SetUp() override {
    h.store.addToken();  // in slot 0
    Crypto& crypto = h.start();
    ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
    device = crypto.device(0, false);
    device->login(kPin);
    keyId = device->generateKeyPair("A", "", {});
    crypto.useDevice(device);
    crypto.useHardwareHash(true);
    // Drops whatever the setup left in OpenSSL's error queue, so that the check in TearDown judges
    // the test body alone.
    ERR_clear_error();
  }
  // Peeking leaves the errors in the queue, so they are cleared afterwards; otherwise one leftover
  // would spread to later tests on this thread.
  void TearDown() override {
    EXPECT_EQ(0UL, ERR_peek_error()) << "the error queue is left with errors";
    ERR_clear_error();
  }

  // pkcs10() hands back a raw pointer, and the unique_ptr takes over its deletion.
  std::unique_ptr<Pkcs10RequestBase> builder() { return std::unique_ptr<Pkcs10RequestBase>(h.crypto->pkcs10()); }
  // A builder with one common name.
  std::unique_ptr<Pkcs10RequestBase> named() {
    // Signing a request with an empty subject is refused with code 2, so tests about extensions or
    // signatures start from this builder.
    std::unique_ptr<Pkcs10RequestBase> b = builder();
    b->addSubjectEntry("CN", "Request test");
    return b;
  }
  // Signs before encoding and looks the key up by its id on each call, so the tests need not hold
  // a key object.
  std::string signedPem(Pkcs10RequestBase& b) {
    b.sign(device->key(keyId));
    return b.encode(Pkcs10RequestBase::PEM);
  }

  CryptoHarness h;
  Pkcs11DeviceBase* device = nullptr;
  std::string keyId;
};

// One call of addSubjectEntry and what must come out of it. `name` is the spelling passed in: a
// short name, a long name or a dotted identifier. An `nid` of NID_undef tells nidOf to look the
// number up at run time.
struct EntryCase {
  const char* name;
  std::string value;
  int nid;
  int type;
  const char* shown;  // the attribute's name in the openssl tool's printout
};

// Latin text with every punctuation mark that PrintableString has.
const EntryCase kEntries[] = {
    {"CN", "Ivan Petrov 'x' (1) +,-./:=?", NID_commonName, V_ASN1_PRINTABLESTRING, "CN"},
    {"commonName", "ivan_petrov", NID_commonName, V_ASN1_T61STRING, "CN"},
    {"2.5.4.3", kCyrillic, NID_commonName, V_ASN1_BMPSTRING, "CN"},
    {"O", "\xC3\xA9t\xC3\xA9", NID_organizationName, V_ASN1_T61STRING, "O"},
    {"OU", "\xF0\x9F\x98\x80 beyond the BMP", NID_organizationalUnitName, V_ASN1_UTF8STRING, "OU"},
    {"L", "Moscow", NID_localityName, V_ASN1_PRINTABLESTRING, "L"},
    {"ST", kCyrillic, NID_stateOrProvinceName, V_ASN1_BMPSTRING, "ST"},
    {"street", std::string(200, 's'), NID_streetAddress, V_ASN1_PRINTABLESTRING, "street"},
    {"title", "Engineer", NID_title, V_ASN1_PRINTABLESTRING, "title"},
    {"GN", "Ivan", NID_givenName, V_ASN1_PRINTABLESTRING, "GN"},
    {"SN", "Petrov", NID_surname, V_ASN1_PRINTABLESTRING, "SN"},
    {"pseudonym", "ip", NID_pseudonym, V_ASN1_PRINTABLESTRING, "pseudonym"},
    {"postalAddress", "Box_1", NID_postalAddress, V_ASN1_T61STRING, "postalAddress"},
    {"C", "RUS", NID_countryName, V_ASN1_PRINTABLESTRING, "C"},
    {"emailAddress", "ivan_petrov@example.ru", NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "emailAddress"},
    {"INN", "12ab", NID_INN, V_ASN1_NUMERICSTRING, "INN"},
    {"OGRN", "1027700132195", NID_OGRN, V_ASN1_NUMERICSTRING, "OGRN"},
    {"SNILS", "11223344595", NID_SNILS, V_ASN1_NUMERICSTRING, "SNILS"},
    {"OGRNIP", "304500116000157", NID_OGRNIP, V_ASN1_NUMERICSTRING, "OGRNIP"},
    {"kpFSS", "kp 1", NID_undef, V_ASN1_UTF8STRING, "1.2.643.3.141.1.2"},
    {"RNS FSS", "rns_1", NID_undef, V_ASN1_UTF8STRING, "1.2.643.3.141.1.1"},
};

// The NID of a row of the system's objects, or of an attribute OpenSSL knows.
int nidOf(const EntryCase& c) {
  if (c.nid != NID_undef) return c.nid;
  // A row may be named by its short or its long name. OBJ_txt2nid finds a number only for an
  // identifier registered with OpenSSL; a name in no row gives NID_undef.
  const std::string name = c.name;
  for (const OpensslObject& row : ruOpensslObjects)
    if (name == row.shortName || name == row.longName) return OBJ_txt2nid(row.oid);
  return NID_undef;
}

// All rows go into one request, which is signed, encoded as PEM and parsed back, so the checks see
// what a reader of the request would see.
TEST_F(RequestTest, SubjectEntriesKeepCallOrderEachItsOwnRdnWithTheirStringTypes) {
  std::unique_ptr<Pkcs10RequestBase> b = builder();
  for (const EntryCase& c : kEntries) b->addSubjectEntry(c.name, c.value);
  ParsedRequest parsed(signedPem(*b));
  ASSERT_NE(nullptr, parsed.request);
  const X509_NAME* subject = X509_REQ_get_subject_name(parsed.request);
  // The table gives the common name three times under different spellings, so the count also shows
  // that a repeated attribute is added and does not replace the earlier one.
  ASSERT_EQ(static_cast<int>(sizeof kEntries / sizeof kEntries[0]), X509_NAME_entry_count(subject));
  int i = 0;
  for (const EntryCase& c : kEntries) {
    SCOPED_TRACE(c.name);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    // X509_NAME_ENTRY_set returns the index of the RDN that holds the entry. Entries sharing a
    // multi-valued RDN would have the same index, so equality with the entry's position proves one
    // RDN each: the third entry, at i = 2, must be in set 2.
    EXPECT_EQ(i, X509_NAME_ENTRY_set(entry)) << "not an RDN of its own";
    ++i;
    EXPECT_EQ(nidOf(c), OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // The type follows from the characters where the attribute leaves a choice. "Moscow" fits
    // PrintableString; the underscore in "ivan_petrov" does not and gives T61String; Cyrillic
    // needs BMPString; a character above U+FFFF needs UTF8String. Attributes such as INN or
    // emailAddress come out in one fixed type.
    EXPECT_EQ(c.type, ASN1_STRING_type(value));
    EXPECT_EQ(c.value, utf8Text(value));
  }
}

// One builder takes all the bad calls in turn, so anything a refused call left behind would still
// be there for the signing attempt after the loop.
TEST_F(RequestTest, RefusedEntriesAddNothing) {
  struct Case {
    const char* name;
    std::string value;
    int code;
    // The empty string is found in any message, so rows with "" check the code alone.
    const char* reason;  // in the message of an OpensslException
  } cases[] = {
      {"", "value", 2, ""},
      {"CN", "", 2, ""},
      {"serialNumber", "1234", 2, ""},
      {"initials", "I", 2, ""},
      {"no such attribute", "x", 2, ""},
      {"CN", std::string(65, 'c'), 1102, "string too long"},
      {"L", std::string(129, 'l'), 1102, "string too long"},
      {"CN", "bad \xFF utf-8", 1102, "invalid utf8string"},
      // The rows that fix no string type: OpenSSL refuses the entry.
      {"KC1", "x", 1102, "mstring wrong tag"},
      {"Subject Sign Tool", "x", 1102, "mstring wrong tag"},
  };
  std::unique_ptr<Pkcs10RequestBase> b = builder();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value.substr(0, 20));
    std::string what;
    EXPECT_EQ(c.code, codeOf([&] { b->addSubjectEntry(c.name, c.value); }, &what));
    EXPECT_NE(std::string::npos, what.find(c.reason)) << what;
    // A refusal must leave the error queue empty, also where the reason came from OpenSSL.
    EXPECT_EQ(0UL, ERR_peek_error());
  }
  // None of them reached the subject.
  EXPECT_EQ(2, codeOf([&] { b->sign(device->key(keyId)); }));

  // The longest values that still pass, on a fresh builder: 64 characters for CN and 128 for L,
  // one less than the lengths refused above.
  b = builder();
  b->addSubjectEntry("CN", std::string(64, 'c'));
  b->addSubjectEntry("L", std::string(128, 'l'));
  ParsedRequest parsed(signedPem(*b));
  ASSERT_NE(nullptr, parsed.request);
  EXPECT_EQ(2, X509_NAME_entry_count(X509_REQ_get_subject_name(parsed.request)));
}

TEST_F(RequestTest, TheFourExtensionsInCallOrder) {
  std::unique_ptr<Pkcs10RequestBase> b = named();
  b->addKeyUsage({"digitalSignature", "keyEncipherment"});
  b->addExtKeyUsage({"clientAuth", "emailProtection"});
  b->addCertificatePolicies({"1.2.643.100.113.1", "KC2"});
  b->addSubjectSignTool();
  ParsedRequest parsed(signedPem(*b));
  ASSERT_NE(nullptr, parsed.request);
  // All four extensions travel inside a single attribute, hence 1 here and 4 on the next line.
  EXPECT_EQ(1, X509_REQ_get_attr_count(parsed.request)) << "one extensionRequest attribute";
  ASSERT_EQ(4, parsed.extensionCount());

  // The order of the calls above. The last number is looked up by its dotted identifier.
  const int nids[] = {NID_key_usage, NID_ext_key_usage, NID_certificate_policies, OBJ_txt2nid("1.2.643.100.111")};
  // Only extKeyUsage is critical here: its list names specific purposes.
  // CriticalFlagsAndNamesOfTheUsageExtensions covers the lists that change a flag.
  const int critical[] = {0, 1, 0, 0};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nids[i], OBJ_obj2nid(X509_EXTENSION_get_object(parsed.extension(i))));
    EXPECT_EQ(critical[i], X509_EXTENSION_get_critical(parsed.extension(i)));
  }
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(parsed.extension(0)));
  ASSERT_NE(nullptr, usage);
  // digitalSignature is bit 0 and keyEncipherment bit 2. The other bits up to 8 must be clear, so
  // a stray nonRepudiation at bit 1 would fail.
  for (int bit = 0; bit < 9; ++bit) EXPECT_EQ(bit == 0 || bit == 2, ASN1_BIT_STRING_get_bit(usage, bit) == 1) << bit;
  ASN1_BIT_STRING_free(usage);
  EXPECT_EQ("1.3.6.1.5.5.7.3.2 1.3.6.1.5.5.7.3.4", parsed.objects(1));
  // The name KC2 has been turned into its identifier, and neither policy has qualifiers, which
  // objects() would have appended.
  EXPECT_EQ("1.2.643.100.113.1 1.2.643.100.113.2", parsed.objects(2));

  // subjectSignTool: the fixed text as a UTF8String.
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(parsed.extension(3));
  // d2i moves the pointer it is given past what it read, so it works on this separate variable. A
  // value with another tag than UTF8String decodes to null.
  const unsigned char* der = ASN1_STRING_get0_data(data);
  ASN1_STRING* tool = d2i_ASN1_UTF8STRING(nullptr, &der, ASN1_STRING_length(data));
  ASSERT_NE(nullptr, tool);
  EXPECT_EQ(kSignTool, utf8Text(tool));
  ASN1_STRING_free(tool);
}

TEST_F(RequestTest, CriticalFlagsAndNamesOfTheUsageExtensions) {
  struct Case {
    const char* name;
    bool extended;
    std::vector<std::string> items;
    // In these cases extKeyUsage is critical unless the list holds the short name
    // "anyExtendedKeyUsage"; the same purpose under its long name leaves it critical. keyUsage is
    // critical when the list holds the word "critical", which sets no bit itself.
    int critical;
    const char* objects;  // extKeyUsage: the purposes
    int bits;             // keyUsage: bits 0..8, bit 0 first
  } cases[] = {
      {"one purpose", true, {"clientAuth"}, 1, "1.3.6.1.5.5.7.3.2", 0},
      {"any purpose", true, {"clientAuth", "anyExtendedKeyUsage"}, 0, "1.3.6.1.5.5.7.3.2 2.5.29.37.0", 0},
      {"any purpose by its long name", true, {"clientAuth", "Any Extended Key Usage"}, 1,
       "1.3.6.1.5.5.7.3.2 2.5.29.37.0", 0},
      {"dotted purpose", true, {"1.2.643.2.2.34.6"}, 1, "1.2.643.2.2.34.6", 0},
      {"the system's names", true, {"KC1", "Subject Sign Tool"}, 1, "1.2.643.100.113.1 1.2.643.100.111", 0},
      {"long key usage names", false, {"Digital Signature", "Non Repudiation"}, 0, "", 0x3},
      {"every key usage bit", false,
       {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement", "keyCertSign",
        "cRLSign", "encipherOnly", "decipherOnly"},
       0, "", 0x1FF},
      {"critical key usage", false, {"critical", "keyCertSign"}, 1, "", 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Pkcs10RequestBase> b = named();
    if (c.extended)
      b->addExtKeyUsage(c.items);
    else
      b->addKeyUsage(c.items);
    ParsedRequest parsed(signedPem(*b));
    ASSERT_EQ(1, parsed.extensionCount());
    EXPECT_EQ(c.critical, X509_EXTENSION_get_critical(parsed.extension(0)));
    if (c.extended) {
      EXPECT_EQ(c.objects, parsed.objects(0));
      continue;
    }
    auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(parsed.extension(0)));
    ASSERT_NE(nullptr, usage);
    int bits = 0;
    // get_bit returns 0 or 1, so shifting by the bit's number builds the mask. keyCertSign is bit
    // 5 and gives 0x20, bits 0 and 1 give 0x3, and all nine give 0x1FF.
    for (int bit = 0; bit < 9; ++bit) bits |= ASN1_BIT_STRING_get_bit(usage, bit) << bit;
    EXPECT_EQ(c.bits, bits);
    ASN1_BIT_STRING_free(usage);
  }
}

// An empty list is refused with code 2. An item that cannot be resolved gives code 1, even when a
// valid item stands before it.
TEST_F(RequestTest, RefusedExtensionsAddNothing) {
  struct Case {
    const char* name;
    std::function<void(Pkcs10RequestBase&)> call;
    int code;
    const char* reason;
  } cases[] = {
      {"empty key usage", [](Pkcs10RequestBase& b) { b.addKeyUsage({}); }, 2, ""},
      {"empty extended key usage", [](Pkcs10RequestBase& b) { b.addExtKeyUsage({}); }, 2, ""},
      {"empty policies", [](Pkcs10RequestBase& b) { b.addCertificatePolicies({}); }, 2, ""},
      {"unknown key usage", [](Pkcs10RequestBase& b) { b.addKeyUsage({"digitalSignature", "signing"}); }, 1,
       "unknown bit string argument"},
      {"trimmed nothing", [](Pkcs10RequestBase& b) { b.addKeyUsage({"digital Signature"}); }, 1, ""},
      {"unknown purpose", [](Pkcs10RequestBase& b) { b.addExtKeyUsage({"clientAuth", "no purpose"}); }, 1, ""},
      {"unknown policy", [](Pkcs10RequestBase& b) { b.addCertificatePolicies({"KC1", "no policy"}); }, 1,
       "X509 V3 routines::invalid object identifier"},
  };
  // The same builder takes every refused call and is then signed. The attribute count of 0 at the
  // end shows that the valid items of a refused list were not kept either.
  std::unique_ptr<Pkcs10RequestBase> b = named();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string what;
    EXPECT_EQ(c.code, codeOf([&] { c.call(*b); }, &what));
    EXPECT_NE(std::string::npos, what.find(c.reason)) << what;
    EXPECT_EQ(0UL, ERR_peek_error());
  }
  // Without any extension the request carries no attribute at all.
  ParsedRequest parsed(signedPem(*b));
  ASSERT_NE(nullptr, parsed.request);
  EXPECT_EQ(0, X509_REQ_get_attr_count(parsed.request));
}

TEST_F(RequestTest, SignsOnTheTokenAndEncodesAsPem) {
  std::unique_ptr<Pkcs10RequestBase> b = builder();
  // A subject without entries is refused at signing.
  EXPECT_EQ(2, codeOf([&] { b->sign(device->key(keyId)); }));

  b = named();
  // Setup has already used the token, so the journal is emptied to count only the calls of this
  // one signature.
  h.ctl()->journal_clear();
  const std::string pem = signedPem(*b);
  const auto signInit = h.journal("C_SignInit");
  ASSERT_EQ(1u, signInit.size());
  EXPECT_EQ(CKM_GOSTR3410, signInit[0].mechanism);
  // SetUp switched hashing to the token, which is why the module sees a digest call at all.
  EXPECT_EQ(1u, h.journal("C_DigestInit").size()) << "the digest runs on the token";

  const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n";
  const std::string end = "-----END CERTIFICATE REQUEST-----\n";
  // Guards the substr calls below: with a shorter text the unsigned subtraction would wrap and
  // substr would throw.
  ASSERT_GT(pem.size(), begin.size() + end.size());
  EXPECT_EQ(begin, pem.substr(0, begin.size()));
  EXPECT_EQ(end, pem.substr(pem.size() - end.size()));

  ParsedRequest parsed(pem);
  ASSERT_NE(nullptr, parsed.request);
  // PKCS #10 encodes version 1 as the number 0.
  EXPECT_EQ(0, X509_REQ_get_version(parsed.request));
  const ASN1_BIT_STRING* signature = nullptr;
  X509_REQ_get0_signature(parsed.request, &signature, nullptr);
  // A signature with a 256-bit GOST key is two numbers of 32 bytes each.
  EXPECT_EQ(64, ASN1_STRING_length(signature));
  // Checked with the public key inside the request, as a receiver would do; the comparison after
  // it ties that key to the one on the token.
  EXPECT_EQ(1, X509_REQ_verify(parsed.request, X509_REQ_get0_pubkey(parsed.request)));
  // The request's public key is the token key's.
  EXPECT_EQ(1, EVP_PKEY_eq(X509_REQ_get0_pubkey(parsed.request), device->key(keyId)->getEvpPkey()));

  // The request is signed by now, so it is the unknown encoding value that is refused.
  EXPECT_EQ(2, codeOf([&] { b->encode(static_cast<Pkcs10RequestBase::Encoding>(1)); }));
}

TEST_F(RequestTest, AFailedTokenSignatureIsAnOpensslException) {
  std::unique_ptr<Pkcs10RequestBase> b = named();
  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_Sign", 1, 1, CKR_DEVICE_ERROR));
  int code = 0;
  // codeOf is not used because the type matters here: a plain Exception is not caught and fails
  // the test, and `code` stays 0 when nothing is thrown.
  try {
    b->sign(device->key(keyId));
  } catch (const OpensslException& e) {
    code = e.errorCode();
  }
  EXPECT_NE(0, code);
  EXPECT_EQ(0UL, ERR_peek_error());
}

// ---- against the openssl tool ----------------------------------------------------------

class RequestPeerTest : public RequestTest {
 protected:
  void SetUp() override {
    // Checked before the base class prepares a token and a key that the test could not use.
    if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
    RequestTest::SetUp();
  }
  std::string write(const std::string& pem) {
    const std::string file = tool.file("request.pem");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the tool opens it. Binary mode keeps the line ends as they were encoded.
    std::ofstream(file, std::ios::binary) << pem;
    return file;
  }
  vexiltest::OpensslTool tool;
};

// Splits at each newline; text after the last one is dropped. "a\nb\nc" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type from = 0;
  for (std::string::size_type at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at - from));
  return out;
}

// One request carries every subject row and all four extensions, so a single file serves all the
// tool's printouts.
TEST_F(RequestPeerTest, TheToolVerifiesAndReadsTheRequest) {
  std::unique_ptr<Pkcs10RequestBase> b = builder();
  for (const EntryCase& c : kEntries) b->addSubjectEntry(c.name, c.value);
  b->addKeyUsage({"digitalSignature", "keyEncipherment"});
  b->addExtKeyUsage({"clientAuth"});
  b->addCertificatePolicies({"1.2.643.100.113.1", "KC2"});
  b->addSubjectSignTool();
  const std::string file = write(signedPem(*b));

  EXPECT_NE(std::string::npos, tool.run("req -engine gost -verify -noout -in " + file).find("verify OK"));

  // The string types in the subject, in call order.
  std::vector<std::string> types;
  // asn1parse prints each primitive as "prim: TYPE". It does not descend into the OCTET STRINGs
  // that wrap the extensions, so the UTF8String of subjectSignTool adds nothing to the list, and
  // what remains comes from the subject.
  for (const std::string& line : lines(tool.run("asn1parse -in " + file))) {
    for (const char* type : {"PRINTABLESTRING", "T61STRING", "BMPSTRING", "UTF8STRING", "NUMERICSTRING", "IA5STRING"})
      if (line.find(std::string("prim: ") + type + " ") != std::string::npos) types.push_back(type);
  }
  std::vector<std::string> expected;
  for (const EntryCase& c : kEntries) expected.push_back(ASN1_tag2str(c.type));
  EXPECT_EQ(expected, types);

  // One line per RDN: each entry its own RDN, in call order.
  std::vector<std::string> shown;
  for (const EntryCase& c : kEntries) shown.push_back(std::string("    ") + c.shown + "=");
  // sep_multiline puts each RDN on a line of its own, and sname prints short names, or the dotted
  // identifier for attributes the tool does not know. The first line is only the heading, hence
  // the + 1 below.
  std::vector<std::string> subject = lines(tool.run("req -noout -subject -nameopt sep_multiline,sname,utf8 -in " + file));
  ASSERT_EQ(shown.size() + 1, subject.size());
  // Only the indent, the name and "=" are compared; the values were checked in process.
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], subject[i + 1].substr(0, shown[i].size()));

  // The extensions in call order.
  const std::string text = tool.run("req -engine gost -noout -text -in " + file);
  // Each search starts where the previous text was found, so a text that appears only earlier
  // counts as missing. After a miss the position stays, and the remaining texts are still checked.
  std::string::size_type at = 0;
  for (const char* shown : {"X509v3 Key Usage: \n", "Digital Signature, Key Encipherment",
                            "X509v3 Extended Key Usage: critical", "TLS Web Client Authentication",
                            "X509v3 Certificate Policies: \n", "Policy: Class of Signing Tool KC1",
                            "Policy: Class of Signing Tool KC2", "Signing Tool of Subject: \n", kSignTool}) {
    const std::string::size_type next = text.find(shown, at);
    EXPECT_NE(std::string::npos, next) << shown << " in order in\n" << text;
    if (next != std::string::npos) at = next;
  }
}

}  // namespace

// KeywardCore::createPkcs10 over the crypto object and the soft token: the order of its
// checks, what it hands the request builder, and a request that a certificate authority
// of the openssl tool certifies, whose certificate then finds its key on the token and
// signs CMS that the tool verifies.
#include "crypto_test_support.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Certificate.h"
#include "Exception.h"
#include "KeywardCore.h"
#include "OpensslPointer.h"
#include "Pkcs11DeviceBase.h"
#include "PrivateKeyBase.h"
#include "openssl_tool.h"
#include "pkcs11_gost.h"

namespace {

using cryptotest::CryptoHarness;

const char kPin[] = "12345678";  // the soft token's default user PIN
const unsigned long kDevice = 0;

// The code and the comment of the Exception that fn throws; code 0 when it throws none.
struct Thrown {
  int code = 0;
  std::string comment;
};
// Exceptions of other types pass through and fail the calling test. When an Exception carries no
// comment, the string stays empty, so a table row that expects "" also covers an Exception without
// one.
Thrown thrown(const std::function<void()>& fn) {
  Thrown t;
  try {
    fn();
  } catch (const Exception& e) {
    t.code = e.errorCode();
    const std::string* comment = boost::get_error_info<tag_comment>(e);
    if (comment) t.comment = *comment;
  }
  return t;
}

// The subject has the form createPkcs10 takes: a list of entries, each a map with the keys "rdn"
// and "value". commonName("x") is a list of one such map.
DnList commonName(const std::string& name) { return {{{"rdn", "CN"}, {"value", name}}}; }

// The request's subject entries as "short name=value" and its extensions' NIDs.
struct Request {
  // Text that does not parse leaves both flags false and both lists empty, so a test asserts
  // parsed before it compares the lists.
  explicit Request(const std::string& pem) {
    OpensslPtr<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509_REQ* request = PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr);
    if (!request) return;
    parsed = true;
    // The request is checked against the public key it carries, which proves that the token key
    // signed it. X509_REQ_verify can return a negative number on an error, hence the comparison
    // with 1.
    verified = X509_REQ_verify(request, X509_REQ_get0_pubkey(request)) == 1;
    const X509_NAME* name = X509_REQ_get_subject_name(request);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
      // The value is built from pointer and length, since ASN.1 string data need not end with a
      // zero byte. An entry reads like "INN=007".
      subject.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) + "=" +
                        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)));
    }
    // The list is a new one that the caller frees together with its elements. A request without
    // extensions can give a null list; its count is then -1, so the loop does not run, and freeing
    // null does nothing.
    STACK_OF(X509_EXTENSION)* list = X509_REQ_get_extensions(request);
    for (int i = 0; i < sk_X509_EXTENSION_num(list); ++i)
      extensions.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(list, i))));
    sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
    X509_REQ_free(request);
  }
  bool parsed = false;
  bool verified = false;
  std::vector<std::string> subject;
  std::vector<int> extensions;
};

// One token with one key pair; the page's core is logged in to it.
class CreatePkcs10Test : public ::testing::Test {
 protected:
  // The key pair is made through the device after the core's login, because key generation needs a
  // logged-in token. The error queue is cleared last, so that TearDown sees just the errors the
  // test itself left behind.
  void SetUp() override {
    h.store.addToken();  // in slot 0
    h.start();
    core.reset(new KeywardCore(h.crypto.get()));
    ASSERT_EQ(std::vector<unsigned long>{kDevice}, core->enumerateDevices());
    core->login(kDevice, kPin);
    keyId = h.crypto->device(kDevice, true)->generateKeyPair("A", "", {});
    ERR_clear_error();
  }
  void TearDown() override {
    // Each test thereby also checks that createPkcs10 leaves no OpenSSL errors queued. The queue
    // belongs to the thread, so it is cleared again to keep a leftover from reaching the next
    // test.
    EXPECT_EQ(0UL, ERR_peek_error()) << "the error queue is left with errors";
    ERR_clear_error();
    core.reset();
  }

  std::string create(const DnList& subject, const ExtensionsMap& extensions = {}, bool signTool = false) {
    return core->createPkcs10(kDevice, keyId, subject, extensions, signTool);
  }

  // Declared before core, which works on this harness's crypto object: members are destroyed in
  // reverse order, so the core goes first.
  CryptoHarness h;
  std::unique_ptr<KeywardCore> core;
  std::string keyId;
};

// A row often breaks several rules at once, and its code tells which check came first. The first
// row has an unknown device, a page without a login, a malformed key id and an empty subject, and
// it must end in 3 for the device. The common name of 65 characters is one over the limit of 64.
TEST_F(CreatePkcs10Test, ChecksInTheirOrder) {
  // Well-formed colon-hex, so it passes the decoder and fails at the key lookup with 109.
  const std::string unknownKey = "01:02:03";
  KeywardCore otherPage(h.crypto.get());  // not logged in
  struct Case {
    const char* name;
    KeywardCore* page;
    unsigned long device;
    std::string keyId;
    DnList subject;
    ExtensionsMap extensions;
    int code;
    const char* comment;
  } cases[] = {
      {"unknown device", &otherPage, 5, "not hex", {}, {}, 3, ""},
      {"not logged in, before the key id is read", &otherPage, kDevice, "not hex", {}, {}, 108, ""},
      {"malformed key id", core.get(), kDevice, "not hex", {}, {}, 2, "Cant decode hex string"},
      {"unknown key before the empty subject", core.get(), kDevice, unknownKey, {}, {}, 109, ""},
      {"empty subject", core.get(), kDevice, keyId, {}, {}, 2, "empty subject array"},
      {"no entry with both keys", core.get(), kDevice, keyId, {{{"rdn", "CN"}}, {{"value", "x"}}, {}}, {}, 2, ""},
      {"an empty value", core.get(), kDevice, keyId, {{{"rdn", "CN"}, {"value", ""}}}, {}, 2, ""},
      {"an attribute the builder refuses", core.get(), kDevice, keyId, {{{"rdn", "serialNumber"}, {"value", "1"}}},
       {}, 2, ""},
      {"a value beyond its length", core.get(), kDevice, keyId, commonName(std::string(65, 'c')), {}, 1102, ""},
      {"a key usage OpenSSL refuses", core.get(), kDevice, keyId, commonName("x"), {{"keyUsage", {"signing"}}}, 1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown t = thrown([&] { c.page->createPkcs10(c.device, c.keyId, c.subject, c.extensions, false); });
    EXPECT_EQ(c.code, t.code);
    EXPECT_EQ(c.comment, t.comment);
    // This holds for the rows where OpenSSL itself refuses the input too: the failed call must
    // take its errors off the queue.
    EXPECT_EQ(0UL, ERR_peek_error());
  }
  // After all the failures the same page and key still give a request with a valid signature.
  EXPECT_TRUE(Request(create(commonName("still works"))).verified);
}

// Extensions must come out in a fixed order: key usage, extended key usage, policies, sign tool.
// The last depends on the bool argument alone: a "subjectSignTool" key in the map adds nothing
// without it.
TEST_F(CreatePkcs10Test, EntriesAndExtensionsAsTheCoreHandsThemOn) {
  // Looked up by its dotted identifier, which gives the same number that OBJ_obj2nid returns when
  // Request reads the extension.
  const int signTool = OBJ_txt2nid("1.2.643.100.111");
  struct Case {
    const char* name;
    ExtensionsMap extensions;
    bool signTool;
    std::vector<int> carried;
  } cases[] = {
      {"none", {}, false, {}},
      // The map holds its keys in another order than the request's.
      {"all four",
       {{"certificatePolicies", {"KC1"}}, {"extKeyUsage", {"clientAuth"}}, {"keyUsage", {"digitalSignature"}}},
       true,
       {NID_key_usage, NID_ext_key_usage, NID_certificate_policies, signTool}},
      {"an empty list adds nothing, other keys are ignored",
       {{"keyUsage", {}}, {"extKeyUsage", {"clientAuth"}}, {"subjectSignTool", {"x"}}, {"other", {"y"}}},
       false,
       {NID_ext_key_usage}},
      {"the switch alone", {{"subjectSignTool", {}}}, true, {signTool}},
  };
  // Entries lacking "rdn" or "value" are dropped and further keys are ignored, so three of the
  // five remain, in the order given. The leading zeros of "007" must survive.
  const DnList subject = {
      {{"rdn", "CN"}, {"value", "Ivan"}, {"comment", "ignored"}},
      {{"value", "no attribute name"}},
      {{"rdn", "O"}, {"value", "Org"}},
      {{"rdn", "L"}},
      {{"rdn", "INN"}, {"value", "007"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pem = create(subject, c.extensions, c.signTool);
    EXPECT_EQ(0u, pem.find("-----BEGIN CERTIFICATE REQUEST-----\n"));
    const Request request(pem);
    ASSERT_TRUE(request.parsed);
    EXPECT_TRUE(request.verified);
    EXPECT_EQ((std::vector<std::string>{"CN=Ivan", "O=Org", "INN=007"}), request.subject);
    EXPECT_EQ(c.carried, request.extensions);
  }
}

TEST_F(CreatePkcs10Test, SelectsTheTokenAndItsHashing) {
  ENGINE* engine = ENGINE_by_id(PKCS11_GOST_ENGINE_ID);
  ASSERT_NE(nullptr, engine);
  // The engine starts from the opposite state, software hashing and no current token, so the
  // values read back below must have been set by createPkcs10.
  h.crypto->useHardwareHash(false);
  ENGINE_ctrl(engine, PKCS11_GOST_CMD_SET_TOKEN, 0, nullptr, nullptr);

  h.ctl()->journal_clear();
  create(commonName("x"));
  PKCS11_slot_st* current = nullptr;
  // Starts at -1, a value that cannot pass for the expected 0 if the engine command writes
  // nothing.
  long softHash = -1;
  ENGINE_ctrl(engine, PKCS11_GOST_CMD_GET_TOKEN, 0, &current, nullptr);
  ENGINE_ctrl(engine, PKCS11_GOST_CMD_GET_SOFT_HASH, 0, &softHash, nullptr);
  // Gives back the reference that ENGINE_by_id took.
  ENGINE_free(engine);
  EXPECT_EQ(h.crypto->device(kDevice, true)->slot(), current);
  EXPECT_EQ(0, softHash);
  // Digest and signature on the token, the digest without the hash parameter set.
  const auto digest = h.journal("C_DigestInit");
  // Asserted rather than expected, because the next line reads the first element.
  ASSERT_EQ(1u, digest.size());
  EXPECT_TRUE(digest[0].mechanismParam.empty());
  EXPECT_EQ(1u, h.journal("C_SignInit").size());
}

// The request goes to a certificate authority of the openssl tool; the certificate it
// issues is stored as a user certificate, finds the request's key and, with it, signs
// CMS on the token that the tool verifies.
TEST_F(CreatePkcs10Test, TheToolCertifiesTheRequestAndVerifiesWhatItsKeySigns) {
  if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  vexiltest::OpensslTool tool;
  vexiltest::OpensslToolCa ca(tool);
  const std::string requestFile = tool.file("request.pem");
  const ExtensionsMap extensions = {{"keyUsage", {"digitalSignature", "nonRepudiation"}},
                                    {"extKeyUsage", {"emailProtection"}}};
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the tool opens it.
  std::ofstream(requestFile, std::ios::binary) << create(commonName("Circle"), extensions, true);
  EXPECT_NE(std::string::npos, tool.run("req -engine gost -verify -noout -in " + requestFile).find("verify OK"));

  const std::string issued = ca.issue(vexiltest::fileText(requestFile));
  ASSERT_FALSE(issued.empty());
  Pkcs11DeviceBase* device = h.crypto->device(kDevice, true);
  Certificate certificate(h.crypto->openssl(), issued, 1);
  const std::string handle = device->importCertificate(certificate);
  // The key is looked up from the stored certificate and not from keyId, so the comparison below
  // proves the link between the two.
  const boost::shared_ptr<PrivateKeyBase> key = device->key(device->certificate(handle));
  EXPECT_EQ(keyId, key->getId());

  // CMS signed with the token key (the engine's current token is still the device).
  const std::string content = "signed on the token";
  OpensslPtr<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Without the partial or detached flag CMS_sign reads the data and signs at once, and it embeds
  // the content. CMS_BINARY keeps the bytes as they are instead of turning line ends into CR LF.
  CMS_ContentInfo* cms = CMS_sign(certificate.x509(), key->getEvpPkey(), nullptr, data.get(), CMS_BINARY);
  ASSERT_NE(nullptr, cms) << ERR_error_string(ERR_peek_error(), nullptr);
  const std::string signedFile = tool.file("signed.pem");
  {
    // The inner scope ends the BIO's life before the tool reads the file, so that buffered output
    // has reached it.
    OpensslPtr<BIO> out(BIO_new_file(signedFile.c_str(), "wb"));
    EXPECT_EQ(1, PEM_write_bio_CMS(out.get(), cms));
  }
  CMS_ContentInfo_free(cms);
  const std::string verified =
      tool.run("cms -verify -engine gost -inform PEM -in " + signedFile + " -CAfile " + ca.certificateFile());
  EXPECT_NE(std::string::npos, verified.find("Verification successful")) << verified;
  // With no output file named, the tool prints the verified content along with its verdict, so
  // both are looked for in the same text.
  EXPECT_NE(std::string::npos, verified.find(content)) << verified;
}

}  // namespace

// KeywardCore's signatures, verification, authentication, raw signatures and public key
// values on the soft token, checked against the openssl tool with its GOST engine: the
// tool verifies what the core signs and reads the message's structure, and the core
// verifies what the tool signs with a software key.
#include "crypto_test_support.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Certificate.h"
#include "Exception.h"
#include "Hex.h"
#include "KeywardCore.h"
#include "PrivateKeyBase.h"
#include "TokenLibImplementation.h"
#include "cert_peer.h"
#include "openssl_tool.h"

namespace {

using cryptotest::CryptoHarness;
using cryptotest::thrownCode;
using vexiltest::OpensslTool;
using vexiltest::OpensslToolCa;
using vexiltest::readFile;
using vexiltest::writeFile;
using Options = std::map<std::string, bool>;
using Texts = std::vector<std::string>;

const char kPin[] = "12345678";
// The one token sits in slot 0, so a lookup of this device fails with 3. Rows that pair it with a
// bad argument and expect 2 show that the argument is checked before the lookup.
const unsigned long kUnknownDevice = 42;
// The hash parameter set that the token's digest gets when "useHardwareHash" is false.
const vexiltest::Bytes kCryptoProHashParams = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
// Bytes that a line-end translation or a text read would change.
const char kDataBytes[] = "line one\nline two\r\nbinary \0\xff\x80 end\n";
// The length is given explicitly because the data holds a zero byte: built from the pointer alone,
// the string would end after "binary ". The subtracted 1 is the literal's own terminator.
const std::string kData(kDataBytes, sizeof kDataBytes - 1);

// Colon-hex of the bytes of a text.
std::string hexOf(const std::string& bytes) { return toHex(bytes.begin(), bytes.end()); }

// A call that fails with an Exception of that code and comment ("" for none).
struct Failure {
  // The call is stored and runs when check() is called, so a table can be filled without touching
  // the token. The name goes into the trace and tells which row failed.
  const char* name;
  std::function<void()> call;
  int code;
  const char* comment;
  void check() const {
    SCOPED_TRACE(name);
    std::string thrownComment;
    EXPECT_EQ(code, thrownCode(call, &thrownComment));
    EXPECT_EQ(comment, thrownComment);
  }
};

// The bytes of base64 text in lines, read with OpenSSL's base64 filter.
std::string unbase64(const std::string& text) {
  // The filter sits in front of a read-only memory BIO, so reading from the chain gives decoded
  // bytes. Text it cannot decode ends the loop early, and the result is short or empty rather than
  // an error.
  BIO* chain = BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::string bytes;
  char buffer[4096];
  for (int n; (n = BIO_read(chain, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  // Frees the filter and the memory BIO together.
  BIO_free_all(chain);
  return bytes;
}

// Bytes in base64 lines of 64 characters, as OpenSSL's base64 filter writes them.
std::string base64Lines(const std::string& bytes) {
  BIO* memory = BIO_new(BIO_s_mem());
  BIO* chain = BIO_push(BIO_new(BIO_f_base64()), memory);
  // The filter encodes three bytes at a time and holds an incomplete group or line back. The flush
  // that follows writes the rest with its padding; without it the tail of the message would be
  // missing.
  BIO_write(chain, bytes.data(), static_cast<int>(bytes.size()));
  (void)BIO_flush(chain);
  char* text = nullptr;
  const long length = BIO_get_mem_data(memory, &text);
  // The pointer leads into the memory BIO's own buffer, so the text is copied before the chain is
  // freed.
  std::string lines(text, static_cast<std::size_t>(length));
  BIO_free_all(chain);
  return lines;
}

// The body of a PEM text: its base64 lines, each with its line feed.
std::string pemBody(const std::string& pem) {
  std::string body;
  std::size_t from = 0;
  // Lines that start with five dashes are dropped and the others keep their line feed: "-----BEGIN
  // CMS-----\nQUJD\n-----END CMS-----\n" gives "QUJD\n". Text after the last line feed is not
  // taken.
  for (std::size_t end; (end = pem.find('\n', from)) != std::string::npos; from = end + 1)
    if (pem.compare(from, 5, "-----") != 0) body += pem.substr(from, end - from + 1);
  return body;
}

// What the tool's printout of a SignedData shows.
struct Shape {
  // The tables fill these by position, so their order must match the rows below: {true, true,
  // false, false, false} is a message with content and certificates and without signed attributes.
  bool content, certificates, signedAttributes, signingTime, smimeCapabilities;
  bool operator==(const Shape& o) const {
    return content == o.content && certificates == o.certificates && signedAttributes == o.signedAttributes &&
           signingTime == o.signingTime && smimeCapabilities == o.smimeCapabilities;
  }
};
// Lets a failed comparison print the five values with their names instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Shape& s) {
  return out << "{content " << s.content << ", certificates " << s.certificates << ", signed attributes "
             << s.signedAttributes << ", signing time " << s.signingTime << ", S/MIME capabilities "
             << s.smimeCapabilities << "}";
}

// One token with a key pair and a user certificate for it from the tool's CA; the crypto
// object over it and a page's core, logged in.
class SignaturesTest : public ::testing::Test {
 protected:
  // Runs once for each suite, since making a CA costs several runs of the tool. Without the GOST
  // engine the pointers stay null, and SetUp then takes that as the sign to skip. The two CAs work
  // from separate tool objects, so a certificate of one is not vouched for by the other.
  static void SetUpTestSuite() {
    if (!OpensslTool::hasGostEngine()) return;
    tool = new OpensslTool;
    otherTool = new OpensslTool;
    ca = new OpensslToolCa(*tool, "Signatures CA");
    otherCa = new OpensslToolCa(*otherTool, "Other CA");
  }
  static void TearDownTestSuite() {
    // The CAs were built on the tools, so they go first. The pointers are set to null afterwards
    // because the suite derived from this one runs the same set-up again, and SetUp decides by the
    // value of tool.
    delete ca;
    delete otherCa;
    delete tool;
    delete otherTool;
    ca = otherCa = nullptr;
    tool = otherTool = nullptr;
  }

  // A derived fixture can pass its own token library here; the harness takes it at construction,
  // before SetUp starts the crypto object.
  explicit SignaturesTest(const TokenLibWrapper* tokenLib = TokenLibWrapper::instance()) : h(tokenLib) {}

  void SetUp() override {
    if (!tool) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
    vexiltest::TokenOptions token;
    token.slot = 0;
    token.userPin = kPin;
    h.store.addToken(token);
    Crypto& crypto = h.start();
    core.reset(new KeywardCore(&crypto));
    ASSERT_EQ(std::vector<unsigned long>{0}, core->enumerateDevices());
    // The login has to come before key generation, and the key before its certificate: a user
    // certificate is stored when its key is found on the token.
    core->login(0, kPin);
    Pkcs11DeviceBase* device = crypto.device(0, true);
    keyId = device->generateKeyPair("A", "", {});
    // The CA certifies the token's public key directly, without a request, so no signature by the
    // token is needed yet.
    userPem = ca->issueForKey(vexiltest::publicKeyPem(device->key(keyId)->getEvpPkey()), "Token user");
    ASSERT_FALSE(userPem.empty());
    Certificate user(crypto.openssl(), userPem, 1);
    handle = device->importCertificate(user);
    // The tool needs the certificate as a file when a message leaves it out, and to extract the
    // public key for raw signatures.
    writeFile(file("user.pem"), userPem);
    // Drops the calls made by the set-up, so a test counts just its own.
    h.ctl()->journal_clear();
  }

  std::string file(const std::string& name) const { return dir.path() + "/" + name; }

  // Stores a CA certificate on the token.
  void storeCa(const std::string& pem) {
    Crypto& crypto = *h.crypto;
    Certificate certificate(crypto.openssl(), pem, 2);
    // The device is used directly here and not through the core, so the crypto object's mutex is
    // held during the import.
    boost::lock_guard<boost::mutex> lock(crypto);
    crypto.device(0, true)->importCertificate(certificate);
  }

  // What `openssl cms -verify` with the signatures CA writes as the content of a message
  // of the core; a failed verification fails the test. `args` adds options (-content,
  // -certfile).
  std::string toolVerify(const std::string& message, const std::string& args) {
    // The core returns base64 without PEM header lines, so the message is decoded and handed to
    // the tool as DER.
    writeFile(file("message.der"), unbase64(message));
    // The file may be left from an earlier call in the same test; removed, its content cannot pass
    // for the result of a verification that wrote nothing.
    std::remove(file("content.out").c_str());
    tool->run("cms -verify -engine gost -binary -inform DER -in " + file("message.der") + " -CAfile " +
              ca->certificateFile() + " -out " + file("content.out") + " " + args);
    return readFile(file("content.out"));
  }

  Shape toolShape(const std::string& message) {
    writeFile(file("message.der"), unbase64(message));
    const std::string out = tool->run("cms -cmsout -print -inform DER -in " + file("message.der"));
    // Returns the line after a heading without its indentation: "certificates:", a line feed and
    // an indented "<ABSENT>" give "<ABSENT>". An absent content is printed on the heading's own
    // line, so that field is searched for as one text.
    auto after = [&](const std::string& heading) {
      const std::size_t at = out.find(heading + "\n");
      if (at == std::string::npos) return std::string("(no " + heading + ")");
      const std::size_t start = out.find_first_not_of(' ', at + heading.size() + 1);
      return out.substr(start, out.find('\n', start) - start);
    };
    return Shape{out.find("eContent: <ABSENT>") == std::string::npos, after("certificates:") != "<ABSENT>",
                 after("signedAttrs:") != "<ABSENT>", out.find("signingTime (") != std::string::npos,
                 out.find("S/MIME Capabilities") != std::string::npos};
  }

  // The hash parameters of every token digest since the journal was cleared: true for
  // the CryptoPro set, false for none.
  std::vector<bool> digestForms() {
    std::vector<bool> forms;
    for (const vexiltest::JournalCall& call : h.journal("C_DigestInit")) {
      // Any other parameter fails the test and is shown in hex, so the bool stored below can stand
      // for one of just two forms.
      EXPECT_TRUE(call.mechanismParam.empty() || call.mechanismParam == kCryptoProHashParams)
          << vexiltest::hex(call.mechanismParam);
      forms.push_back(!call.mechanismParam.empty());
    }
    return forms;
  }

  static OpensslTool* tool;  // the signatures CA's, and for every other run
  static OpensslTool* otherTool;
  static OpensslToolCa* ca;
  static OpensslToolCa* otherCa;
  // Declared before core, so the core is destroyed while the crypto object it works on still
  // exists.
  CryptoHarness h;
  std::unique_ptr<KeywardCore> core;
  vexiltest::TempDir dir{"signatures"};
  std::string keyId, handle, userPem;
};
OpensslTool* SignaturesTest::tool = nullptr;
OpensslTool* SignaturesTest::otherTool = nullptr;
OpensslToolCa* SignaturesTest::ca = nullptr;
OpensslToolCa* SignaturesTest::otherCa = nullptr;

// ---- sign ------------------------------------------------------------------------------

TEST_F(SignaturesTest, EverySignVariantVerifiesWithTheTool) {
  // Base64 of kData in lines of any length.
  const std::string kBase64 = "bGluZSBvbmUKbGluZSB0d28NCmJp\nbmFyeSAA/4Ag\nZW5kCg==\n";
  // Makes sure that the literal decodes to kData, since the row with base64 data relies on it.
  ASSERT_EQ(kData, unbase64(kBase64));
  struct Case {
    const char* name;
    std::string data;
    Options options;
    Shape shape;
    bool hardwareHash;
  } cases[] = {
      {"defaults", kData, {}, {true, true, false, false, false}, false},
      {"detached without the signer", kData, {{"detached", true}, {"addUserCertificate", false}},
       {false, false, false, false, false}, false},
      {"signing time", kData, {{"addSignTime", true}}, {true, true, true, true, false}, false},
      {"base64 data", kBase64, {{"base64", true}, {"detached", true}}, {false, true, false, false, false}, false},
      {"hardware hash", kData, {{"useHardwareHash", true}, {"addSignTime", true}}, {true, true, true, true, false},
       true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Cleared for each row; otherwise the digests of the previous row would be counted with this
    // one's.
    h.ctl()->journal_clear();
    const std::string message = core->sign(0, handle, row.data, row.options);
    EXPECT_EQ(row.shape, toolShape(message));
    const std::vector<bool> forms = digestForms();
    // The comparison that follows is built from the size of forms and would hold for an empty
    // list, so at least one token digest is required first.
    EXPECT_FALSE(forms.empty());
    // Each digest must have the same form: with the hash parameter set unless the row asks for the
    // hardware hash.
    EXPECT_EQ(std::vector<bool>(forms.size(), !row.hardwareHash), forms) << "the token's digest form";

    std::string args;
    if (!row.shape.content) {
      // A detached message needs its content from outside. The file gets the decoded bytes for the
      // base64 row as well, so that row passes when the core signed the decoded data and not the
      // text.
      writeFile(file("data.bin"), kData);
      args += " -content " + file("data.bin");
    }
    // A message without certificates gives the tool no key to check with, so the signer's
    // certificate is supplied.
    if (!row.shape.certificates) args += " -certfile " + file("user.pem");
    const std::string content = toolVerify(message, args);
    // Compared in hex, since the data has bytes that a failure message could not show.
    EXPECT_EQ(vexiltest::hex(reinterpret_cast<const unsigned char*>(kData.data()), kData.size()),
              vexiltest::hex(reinterpret_cast<const unsigned char*>(content.data()), content.size()));
  }
}

TEST_F(SignaturesTest, SignatureInLinesOf64) {
  // The 3000 bytes are embedded and take 4000 base64 characters, more than 62 full lines, so the
  // length check has many lines to look at.
  const std::string message = core->sign(0, handle, std::string(3000, 'x'), {});
  ASSERT_FALSE(message.empty());
  // The text must end in a line feed: the loop below collects a line when it finds its end, and
  // would miss an unfinished one.
  EXPECT_EQ('\n', message.back());
  std::vector<std::string> lines;
  for (std::size_t from = 0, end; (end = message.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(message.substr(from, end - from));
  ASSERT_GT(lines.size(), 2u);
  // The last line is left out here because it holds the remainder, from 1 to 64 characters.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(64u, lines[i].size()) << "line " << i;
  EXPECT_LE(lines.back().size(), 64u);
  EXPECT_FALSE(lines.back().empty());
}

TEST_F(SignaturesTest, SignFailures) {
  KeywardCore otherPage(h.crypto.get());  // has not logged in
  // Twenty zero bytes in colon-hex have the form of a handle, so decoding succeeds and the lookup
  // fails with 111.
  const std::string unknownHandle = hexOf(std::string(20, '\0'));
  storeCa(ca->certificatePem());  // a certificate without a key on the token
  // storeCa returns nothing, so the handle is worked out from the same certificate again.
  const std::string caHandle = Certificate(h.crypto->openssl(), ca->certificatePem(), 2).handle();
  // The codes separate the stages: 2 for a bad argument, 3 for the device, 108 for the login, 111
  // for the certificate, 109 for its key and 1101 for base64 the core refuses. The login row uses
  // a valid handle and data, so nothing but the missing login can stop it.
  const Failure failures[] = {
      {"empty data, before the lookup", [&] { core->sign(kUnknownDevice, handle, "", {}); }, 2, ""},
      {"empty handle, before the lookup", [&] { core->sign(kUnknownDevice, "", kData, {}); }, 2, ""},
      {"unknown device", [&] { core->sign(kUnknownDevice, handle, kData, {}); }, 3, ""},
      {"not logged in", [&] { otherPage.sign(0, handle, kData, {}); }, 108, ""},
      {"malformed handle", [&] { core->sign(0, "zz", kData, {}); }, 2, "Cant decode hex string"},
      {"no such certificate", [&] { core->sign(0, unknownHandle, kData, {}); }, 111, ""},
      {"no key for the certificate", [&] { core->sign(0, caHandle, kData, {}); }, 109, ""},
      // The decoder would stop at these bytes without a word and leave nothing to sign.
      {"base64 lines ended by CR LF", [&] { core->sign(0, handle, "QUJD\r\nREVG\r\n", {{"base64", true}}); }, 1101, ""},
      {"base64 with a blank", [&] { core->sign(0, handle, "QUJD REVG", {{"base64", true}}); }, 1101, ""},
      {"authenticate: empty challenge", [&] { core->authenticate(kUnknownDevice, handle, ""); }, 2, ""},
      {"authenticate: empty handle", [&] { core->authenticate(kUnknownDevice, "", "abc"); }, 2, ""},
  };
  for (const Failure& row : failures) row.check();

  // The token's own refusal travels up from the engine.
  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_Sign", 1, 1, CKR_DEVICE_MEMORY));
  // The valid call gets as far as C_Sign, where the fault waits. The result is 102 for
  // CKR_DEVICE_MEMORY and not a general signing error.
  EXPECT_EQ(102, thrownCode([&] { core->sign(0, handle, kData, {}); }));
}

// ---- authenticate ----------------------------------------------------------------------

TEST_F(SignaturesTest, AuthenticateSignsTheChallengeAndFreshRandomBytes) {
  // "abc" and 32 bytes in colon-hex.
  auto signedShape = [](const std::string& text) {
    // The length is 3 characters of challenge plus 32 bytes in colon-hex, 32 * 3 - 1 = 95,
    // together 98.
    if (text.size() != 98 || text.compare(0, 3, "abc") != 0) return false;
    for (std::size_t i = 3; i < text.size(); ++i) {
      const char c = text[i];
      // Counted from the end of "abc", every third character is a colon: index 5 gives (5 - 3) % 3
      // = 2. The others must be digits or lower-case hex letters.
      const bool ok = (i - 3) % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (!ok) return false;
    }
    return true;
  };
  std::string contents[2];
  for (std::string& content : contents) {
    h.ctl()->journal_clear();
    const std::string message = core->authenticate(0, handle, "abc");
    EXPECT_EQ((Shape{true, true, false, false, false}), toolShape(message));
    EXPECT_EQ(1u, h.journal("C_GenerateRandom").size());
    const std::vector<bool> forms = digestForms();
    EXPECT_EQ(std::vector<bool>(forms.size(), false), forms) << "hashed with the hardware hash";
    // The signed content is taken from the tool's verification and not from the core, which
    // returns nothing but the message.
    content = toolVerify(message, "");
    EXPECT_TRUE(signedShape(content)) << content;
  }
  // The same challenge signed twice must give different contents, so a recorded answer does not
  // fit a later challenge.
  EXPECT_NE(contents[0], contents[1]);

  // Without a login the random bytes are drawn first.
  KeywardCore otherPage(h.crypto.get());
  h.ctl()->journal_clear();
  EXPECT_EQ(108, thrownCode([&] { otherPage.authenticate(0, handle, "abc"); }));
  // The draw is counted although the call failed, which fixes the order: random bytes first, then
  // the login check.
  EXPECT_EQ(1u, h.journal("C_GenerateRandom").size());
}

// ---- verify ----------------------------------------------------------------------------

TEST_F(SignaturesTest, VerifiesItsOwnSignaturesByteForByte) {
  const Texts cas = {ca->certificatePem()};
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    const std::string message = core->sign(0, handle, kData, {{"detached", detached}});
    // For an attached message the data must stay empty: passing it as well is an error and not a
    // failed verification.
    const std::string data = detached ? kData : "";
    // The three lists after the data are signer certificates, CA certificates and CRLs. An empty
    // signer list makes the core use the certificates in the message.
    EXPECT_TRUE(core->verify(0, message, data, {}, cas, {}, {}));
    EXPECT_TRUE(core->verify(0, message, data, {userPem}, cas, {}, {}));
    // With the certificate check off no CA is needed. With it on, empty lists and no CA on the
    // token would end in error 13.
    EXPECT_TRUE(core->verify(0, message, data, {}, {}, {}, {{"verifyCertificate", false}}));
    // A signer whose CA is not among those given makes the answer false, not an exception.
    EXPECT_FALSE(core->verify(0, message, data, {}, {otherCa->certificatePem()}, {}, {}));
    // The certificates given are the only ones looked at.
    EXPECT_FALSE(core->verify(0, message, data, {ca->certificatePem()}, cas, {}, {}));
  }
  // Detached data as base64 in lines; without a line feed it decodes to nothing.
  const std::string message = core->sign(0, handle, kData, {{"detached", true}});
  EXPECT_TRUE(core->verify(0, message, "bGluZSBvbmUKbGluZSB0d28NCmJpbmFyeSAA/4AgZW5kCg==\n", {}, cas, {},
                           {{"base64", true}}));
  // The argument itself is not empty, so this is not the "no data" error. The decoded content is
  // what comes out empty, and the signature does not match it.
  EXPECT_FALSE(core->verify(0, message, "bGluZSBvbmUKbGluZSB0d28NCmJpbmFyeSAA/4AgZW5kCg==", {}, cas, {},
                            {{"base64", true}}));
}

TEST_F(SignaturesTest, VerifiesTheToolsSoftwareSignatures) {
  // A software key of the tool and its certificate from the signatures CA.
  const std::string keyFile = file("software.key");
  tool->run("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + keyFile);
  tool->run("req -engine gost -new -md_gost94 -key " + keyFile + " -subj /CN=Software -out " + file("software.csr"));
  const std::string softwarePem = ca->issue(readFile(file("software.csr")));
  ASSERT_NE(std::string::npos, softwarePem.find("BEGIN CERTIFICATE"));
  writeFile(file("software.pem"), softwarePem);
  const Texts cas = {ca->certificatePem()};
  // Both line endings are signed, since a conversion on either side would change the digest of one
  // of them.
  const std::string kLf = "first\nsecond\n", kCrLf = "first\r\nsecond\r\n";
  struct Case {
    const char* name;
    std::string data;
    bool detached, certificates;
  } cases[] = {
      {"attached, LF", kLf, false, true},       {"attached, CR LF, no certificates", kCrLf, false, false},
      {"detached, LF", kLf, true, true},        {"detached, CR LF", kCrLf, true, true},
      {"detached, LF, no certificates", kLf, true, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    writeFile(file("data.bin"), row.data);
    // The tool makes a detached signature unless told otherwise, so the option is added for the
    // attached rows. -binary stops it from rewriting line feeds.
    tool->run(std::string("cms -sign -engine gost -binary -outform PEM -md md_gost94") +
              (row.detached ? "" : " -nodetach") + (row.certificates ? "" : " -nocerts") + " -in " + file("data.bin") +
              " -signer " + file("software.pem") + " -inkey " + keyFile + " -out " + file("tool.pem"));
    // The core takes the bare base64 lines, so the PEM header and footer are removed.
    const std::string message = pemBody(readFile(file("tool.pem")));
    const std::string data = row.detached ? row.data : "";
    // When the tool left the certificate out, the page has to supply it; otherwise the list stays
    // empty and the message's own certificate is used.
    const Texts signers = row.certificates ? Texts{} : Texts{softwarePem};
    EXPECT_TRUE(core->verify(0, message, data, signers, cas, {}, {}));

    EXPECT_FALSE(core->verify(0, message, data, signers, {otherCa->certificatePem()}, {}, {})) << "wrong CA";
    if (!row.certificates) {
      EXPECT_FALSE(core->verify(0, message, data, {}, cas, {}, {})) << "no signer certificate";
    }
    if (row.detached) {
      std::string changed = row.data;
      // Flips the lowest bit of the third byte, which turns "first" into "fisst": same length,
      // different digest. Attached rows have their content inside the message, so there is no data
      // argument to change.
      changed[2] ^= 0x01;
      EXPECT_FALSE(core->verify(0, message, changed, signers, cas, {}, {})) << "changed content";
    }
  }
}

TEST_F(SignaturesTest, TokenCaCertificatesAndCrls) {
  const std::string message = core->sign(0, handle, kData, {});
  // The token holds the user certificate but no CA and the page gives none, so there is nothing to
  // check the chain against. That is an error and not a false answer.
  EXPECT_EQ(13, thrownCode([&] { core->verify(0, message, "", {}, {}, {}, {}); }));

  storeCa(otherCa->certificatePem());
  // With some CA on the token the check can run, and the wrong one makes it fail with false.
  // Storing the right one next to it is then enough.
  EXPECT_FALSE(core->verify(0, message, "", {}, {}, {}, {}));
  storeCa(ca->certificatePem());
  EXPECT_TRUE(core->verify(0, message, "", {}, {}, {}, {}));
  // Given by the page as well: already in the store.
  EXPECT_TRUE(core->verify(0, message, "", {}, {ca->certificatePem(), ca->certificatePem()}, {}, {}));

  // CRLs are read for their form only: one that revokes the signer changes nothing.
  const std::string crl = ca->crl(userPem);
  ASSERT_NE(std::string::npos, crl.find("BEGIN X509 CRL"));
  EXPECT_TRUE(core->verify(0, message, "", {}, {}, {crl, otherCa->crl()}, {}));
  // A CRL must still parse: a text that does not is refused with 1103, the code that certificate
  // texts get as well.
  EXPECT_EQ(1103, thrownCode([&] { core->verify(0, message, "", {}, {}, {"not a CRL"}, {}); }));
}

TEST_F(SignaturesTest, VerifyFailures) {
  const Texts cas = {ca->certificatePem()};
  const std::string attached = core->sign(0, handle, kData, {});
  const std::string detached = core->sign(0, handle, kData, {{"detached", true}});
  // The same message with its line feeds taken out. It ends in 1, while well-formed base64 of
  // something that is no message ends in 1102.
  std::string oneLine = attached;
  oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\n'), oneLine.end());
  // The rows also fix an order: an empty message on an unknown device gives 3, so the device is
  // looked up before the message is examined, whereas the hardware option is refused before an
  // empty message is noticed.
  const Failure failures[] = {
      {"hardware verification, before the message",
       [&] { core->verify(0, "", "", {}, cas, {}, {{"useHardwareVerification", true}}); }, 2,
       "Hardware verifcation is not supported"},
      {"empty message", [&] { core->verify(0, "", "", {}, cas, {}, {}); }, 2, "CMS is empty"},
      {"empty message, unknown device", [&] { core->verify(kUnknownDevice, "", "", {}, cas, {}, {}); }, 3, ""},
      {"not base64 of a message", [&] { core->verify(0, "bm90IGEgbWVzc2FnZQ==\n", "", {}, cas, {}, {}); }, 1102,
       ""},
      {"message without line feeds", [&] { core->verify(0, oneLine, "", {}, cas, {}, {}); }, 1, ""},
      {"data given twice", [&] { core->verify(0, attached, kData, {}, cas, {}, {}); }, 2,
       "Signed data is passed in both CMS and options"},
      {"no data", [&] { core->verify(0, detached, "", {}, cas, {}, {}); }, 2,
       "No signed was passed data in CMS or options"},
      {"certificate text", [&] { core->verify(0, attached, "", {"not PEM"}, cas, {}, {}); }, 1103, ""},
      {"CA certificate text", [&] { core->verify(0, attached, "", {}, {"not PEM"}, {}, {}); }, 1103, ""},
  };
  for (const Failure& row : failures) row.check();
}

// A detached message that names a digest OpenSSL does not know does not verify, and the
// content handed to OpenSSL goes with the call (the sanitizer build checks for leaks).
TEST_F(SignaturesTest, DetachedMessageWithAnUnknownDigestDoesNotVerify) {
  const std::string message = core->sign(0, handle, kData, {{"detached", true}});
  const Texts cas = {ca->certificatePem()};
  // The unchanged message verifies, so the false answers below come from the one changed byte.
  ASSERT_TRUE(core->verify(0, message, kData, {}, cas, {}, {}));
  std::string der = unbase64(message);
  // The first GOST R 34.11-94 identifier: the one of the message's digest algorithms.
  const std::string gost94("\x06\x06\x2a\x85\x03\x02\x02\x09", 8);
  const std::size_t at = der.find(gost94);
  ASSERT_NE(std::string::npos, at);
  // The last of the eight bytes found is replaced. The length stays the same, so the DER structure
  // is still readable and the message gets past parsing.
  der[at + 7] = 0x7f;
  // Tried with the certificate check off as well, so that the false answer cannot be put down to
  // the chain.
  for (const Options& options : {Options{}, Options{{"verifyCertificate", false}}}) {
    EXPECT_FALSE(core->verify(0, base64Lines(der), kData, {}, cas, {}, options));
  }
}

TEST_F(SignaturesTest, VerifyHashesOnTheTokenAndReportsALostSession) {
  const std::string message = core->sign(0, handle, kData, {});
  const Texts cas = {ca->certificatePem()};
  for (bool hardwareHash : {false, true}) {
    h.ctl()->journal_clear();
    // The option picks the token's digest form in verification as it does in signing: no parameter
    // set for the hardware hash, the CryptoPro set otherwise. The message was signed with the
    // default form, and both verify it.
    EXPECT_TRUE(core->verify(0, message, "", {}, cas, {}, {{"useHardwareHash", hardwareHash}}));
    const std::vector<bool> forms = digestForms();
    EXPECT_FALSE(forms.empty());
    EXPECT_EQ(std::vector<bool>(forms.size(), !hardwareHash), forms);
  }
  // Verified by a page that has not logged in.
  KeywardCore otherPage(h.crypto.get());
  EXPECT_TRUE(otherPage.verify(0, message, "", {}, cas, {}, {}));

  // Each fault is met while the content is hashed. The code depends on the token's answer: a lost
  // session is 113, CKR_DEVICE_ERROR is 1 and CKR_DEVICE_MEMORY is 102.
  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_DigestInit", 1, 1, CKR_SESSION_HANDLE_INVALID));
  EXPECT_EQ(113, thrownCode([&] { core->verify(0, message, "", {}, cas, {}, {}); }));
  // Any other token failure while hashing is an error too, not a signature found bad.
  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_DigestInit", 1, 1, CKR_DEVICE_ERROR));
  EXPECT_EQ(1, thrownCode([&] { core->verify(0, message, "", {}, cas, {}, {}); }));
  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_DigestUpdate", 1, 1, CKR_DEVICE_MEMORY));
  EXPECT_EQ(102, thrownCode([&] { core->verify(0, message, "", {}, cas, {}, {}); }));
  // Nothing clears the faults in between, so this success shows that each was spent by the call
  // that hit it and that the core recovers without a new login.
  EXPECT_TRUE(core->verify(0, message, "", {}, cas, {}, {}));
}

// ---- rawSign and getPublicKeyValue -----------------------------------------------------

TEST_F(SignaturesTest, RawSignaturesVerifyWithTheToolAgainstThePublicValue) {
  // The public key is taken from the certificate and not from the token, so the tool checks
  // against a value that the core has not supplied.
  tool->run("x509 -engine gost -noout -pubkey -in " + file("user.pem") + " -out " + file("pub.pem"));
  // Returns "ok" or what the tool printed, so a failed comparison shows the reason instead of a
  // bare false.
  auto toolAccepts = [&](const std::string& hash, const std::string& signature) {
    writeFile(file("hash.bin"), hash);
    // The core writes signatures in colon-hex; the tool wants the raw bytes.
    const std::vector<unsigned char> bytes = fromHex<std::vector<unsigned char>>(signature);
    writeFile(file("sig.bin"), std::string(bytes.begin(), bytes.end()));
    int status = 0;
    const std::string said = tool->run("pkeyutl -verify -engine gost -pubin -inkey " + file("pub.pem") + " -in " +
                                           file("hash.bin") + " -sigfile " + file("sig.bin"),
                                       &status);
    return status == 0 ? std::string("ok") : said;
  };

  // A hash given in colon-hex, in the byte order the tool takes it.
  std::string hash(32, '\0');
  // The bytes run 1, 8, 15 up to 218 and are all different, so a hash passed on in reversed order
  // would not verify.
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<char>(i * 7 + 1);
  const std::string signature = core->rawSign(0, keyId, hexOf(hash), {});
  // 64 bytes in colon-hex take 64 * 3 - 1 = 191 characters.
  EXPECT_EQ(191u, signature.size());
  EXPECT_EQ("ok", toolAccepts(hash, signature));

  // The token's digest of text that is no colon-hex, in either form; the tool's own hash.
  writeFile(file("text.txt"), kData);
  // Hashed by the tool from the same bytes, so that the check does not rest on the token's digest
  // being right.
  tool->run("dgst -engine gost -md_gost94 -binary -out " + file("text.hash") + " " + file("text.txt"));
  for (bool hardwareHash : {false, true}) {
    SCOPED_TRACE(hardwareHash);
    h.ctl()->journal_clear();
    const std::string signed_ = core->rawSign(0, keyId, kData, {{"computeHash", true}, {"useHardwareHash", hardwareHash}});
    // Exactly one digest in the expected form. Both forms must give a signature that fits the
    // tool's one hash.
    EXPECT_EQ(std::vector<bool>{!hardwareHash}, digestForms());
    EXPECT_EQ("ok", toolAccepts(readFile(file("text.hash")), signed_));
  }
}

TEST_F(SignaturesTest, PublicValueIsTheKeyOfItsCertificate) {
  // The certificate's key as the tool wrote it: an OCTET STRING of X then Y inside the
  // subjectPublicKeyInfo's BIT STRING.
  BIO* text = BIO_new_mem_buf(userPem.data(), static_cast<int>(userPem.size()));
  X509* x509 = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
  BIO_free(text);
  ASSERT_NE(nullptr, x509);
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509);
  // Decoding moves this pointer forward, so a copy is used and the bit string owned by the
  // certificate stays as it is.
  const unsigned char* p = bits->data;
  ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &p, bits->length);
  ASSERT_NE(nullptr, inner);
  // The text is made before the octet string and the certificate are freed, as the bytes belong to
  // the former.
  const std::string expected = toHex(inner->data, inner->data + inner->length);
  ASN1_OCTET_STRING_free(inner);
  X509_free(x509);

  EXPECT_EQ(191u, expected.size());
  EXPECT_EQ(expected, core->getPublicKeyValue(0, keyId, {}));
  // Options meant for raw signing have no influence on the public value.
  EXPECT_EQ(expected, core->getPublicKeyValue(0, keyId, {{"useHardwareHash", true}, {"computeHash", true}}));
}

TEST_F(SignaturesTest, RawSignAndPublicValueFailures) {
  KeywardCore otherPage(h.crypto.get());
  // Twenty bytes in colon-hex, a well-formed id that no key on the token has, so the failure is
  // 109 from the lookup and not a decoding error.
  const std::string unknownKey = hexOf(std::string(20, '\1'));
  // A hash of the right length and form, so that the rows using it fail for the reason they name.
  const std::string hash = hexOf(std::string(32, '\5'));
  const Failure failures[] = {
      {"rawSign: empty data, before the lookup", [&] { core->rawSign(kUnknownDevice, keyId, "", {}); }, 2, ""},
      {"rawSign: empty key id, before the lookup", [&] { core->rawSign(kUnknownDevice, "", hash, {}); }, 2, ""},
      {"rawSign: not logged in", [&] { otherPage.rawSign(0, keyId, hash, {}); }, 108, ""},
      {"rawSign: no such key", [&] { core->rawSign(0, unknownKey, hash, {}); }, 109, ""},
      {"rawSign: malformed key id", [&] { core->rawSign(0, "k", hash, {}); }, 2, "Cant decode hex string"},
      {"rawSign: data not colon-hex", [&] { core->rawSign(0, keyId, "0102", {}); }, 2, "Cant decode hex string"},
      {"public value: empty key id, before the lookup",
       [&] { core->getPublicKeyValue(kUnknownDevice, "", {}); }, 2, ""},
      {"public value: not logged in", [&] { otherPage.getPublicKeyValue(0, keyId, {}); }, 108, ""},
      {"public value: no such key", [&] { core->getPublicKeyValue(0, unknownKey, {}); }, 109, ""},
  };
  for (const Failure& row : failures) row.check();

  // Each row names a token function that its call depends on. "text" is no colon-hex, but with
  // computeHash it is hashed on the token, so the call reaches C_DigestUpdate.
  struct Fault {
    const char* function;
    std::function<void()> call;
  } faults[] = {
      {"C_Sign", [&] { core->rawSign(0, keyId, hash, {}); }},
      {"C_DigestUpdate", [&] { core->rawSign(0, keyId, "text", {{"computeHash", true}}); }},
      {"C_GetAttributeValue", [&] { core->getPublicKeyValue(0, keyId, {}); }},
  };
  for (const Fault& row : faults) {
    SCOPED_TRACE(row.function);
    ASSERT_EQ(CKR_OK, h.ctl()->inject_fault(row.function, 1, 1, CKR_DEVICE_MEMORY));
    EXPECT_EQ(102, thrownCode(row.call));
    // Leaves no fault behind for the next row, even if this call did not use it up.
    h.ctl()->clear_faults();
  }
}

// A token library whose signatures come back short.
class ShortSignatureTokenLib : public TokenLibImplementation {
 public:
  // The real signing runs first and its result is passed on, so the token call looks successful.
  // The reported length alone is wrong: 32 bytes instead of 64.
  int sign_GOST3410(const unsigned char* hash, unsigned long hashLength, unsigned char* sig, unsigned long* sigLength,
                    const PKCS11_key_st* key) const override {
    const int result = TokenLibImplementation::sign_GOST3410(hash, hashLength, sig, sigLength, key);
    *sigLength = 32;
    return result;
  }
};
// The fixture passes its address to the harness, so it is a global that outlives each test.
ShortSignatureTokenLib gShortSignatures;

class ShortSignatureTest : public SignaturesTest {
 protected:
  ShortSignatureTest() : SignaturesTest(&gShortSignatures) {}
};

// The short length must be noticed although the token call reported no error. It ends in a
// FatalException and not in a signature of half the size.
TEST_F(ShortSignatureTest, ShortTokenAnswerIsAnError) {
  const std::string hash = hexOf(std::string(32, '\5'));
  EXPECT_THROW(core->rawSign(0, keyId, hash, {}), FatalException);
}

}  // namespace

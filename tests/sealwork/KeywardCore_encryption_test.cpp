// KeywardCore's CMS encryption and decryption through the crypto object and the soft
// token, checked from the other side with the openssl tool and its GOST engine: what we
// encrypt for a software recipient the tool decrypts, and what the tool encrypts for a
// token key we decrypt. pkcs11-tool shows what the key transport leaves on the token.
#include "crypto_test_support.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "Exception.h"
#include "KeywardCore.h"
#include "MemoryBio.h"
#include "OpensslException.h"
#include "Pkcs11DeviceBase.h"
#include "PrivateKeyBase.h"
#include "cert_peer.h"
#include "openssl_tool.h"
#include "refusing_bios.h"

namespace {

using cryptotest::isOpensslException;
using cryptotest::thrownCode;
using vexiltest::fileText;
using Options = std::map<std::string, bool>;

const std::string kPin = "12345678";
const unsigned long kDevice = 0;
const unsigned long kUnknownDevice = 99;
const CK_RV kDeviceMemory = 0x31;  // CKR_DEVICE_MEMORY: code 102

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every byte value, zeros among them, over several of OpenSSL's stream chunks.
std::string binaryContent() {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

// Whether every line of `text` holds 64 characters and a line feed, the last at most 64.
bool inLinesOf64(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::size_t length = end - from;
    if (length == 0 || length > 64 || (end + 1 != text.size() && length != 64)) return false;
  }
  return true;
}

// The id of the engine that serves GOST 28147-89 by default.
std::string defaultCipherEngine() {
  ENGINE* e = ENGINE_get_cipher_engine(NID_id_Gost28147_89);
  const std::string id = e ? ENGINE_get_id(e) : "";
  ENGINE_free(e);
  return id;
}

// One token in slot 0, the crypto object over it and a page's core, logged in. Made once:
// a software recipient of the openssl tool with its key ("alice"), and the tool's
// certificate authority for token keys.
class CmsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vexiltest::OpensslTool::hasGostEngine()) return;
    peer = new vexiltest::OpensslTool;
    ca = new vexiltest::OpensslToolCa(*peer);
    tool("req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout " + path("alice.key") +
         " -out " + path("alice.pem") + " -subj /CN=alice -days 30");
  }
  static void TearDownTestSuite() {
    delete ca;
    ca = nullptr;
    delete peer;
    peer = nullptr;
  }

  void SetUp() override {
    if (!peer) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
    ERR_clear_error();
    h.store.addToken();
    core.reset(new KeywardCore(&h.start()));
    ASSERT_EQ(std::vector<unsigned long>{kDevice}, core->enumerateDevices());
    core->login(kDevice, kPin);
    h.ctl()->journal_clear();
  }
  void TearDown() override { ERR_clear_error(); }

  static std::string path(const std::string& name) { return peer->file(name); }
  static std::string recipientPem(const std::string& name) { return fileText(path(name + ".pem")); }
  // `openssl <args>`: its output; a failed run fails the test with the tool's words.
  static std::string tool(const std::string& args) { return peer->run(args); }

  // The content that the tool finds in our base64 message for the software recipient.
  std::string toolDecrypts(const std::string& message, const std::string& recipient) {
    writeFile(path("msg.b64"), message);
    std::remove(path("content.bin").c_str());
    tool("base64 -d -in " + path("msg.b64") + " -out " + path("msg.der"));
    tool("cms -decrypt -engine gost -binary -inform DER -in " + path("msg.der") + " -inkey " +
         path(recipient + ".key") + " -recip " + path(recipient + ".pem") + " -out " + path("content.bin"));
    return fileText(path("content.bin"));
  }

  // A key pair made on the token and the tool's certificate for it.
  std::string tokenRecipient(std::string* keyId) {
    Pkcs11DeviceBase* device = h.crypto->device(kDevice, true);
    *keyId = device->generateKeyPair("A", "", {});
    return ca->issueForKey(vexiltest::publicKeyPem(device->key(*keyId)->getEvpPkey()), "Token key");
  }

  // The tool's message (`openssl cms -encrypt`) for the content and the certificate
  // files, as base64 in lines of 64 characters.
  static std::string toolEncrypts(const std::string& content, const std::string& certificateFiles) {
    writeFile(path("tool.in"), content);
    std::remove(path("tool.der").c_str());
    tool("cms -encrypt -engine gost -gost89 -binary -in " + path("tool.in") + " -outform DER -out " +
         path("tool.der") + " " + certificateFiles);
    return tool("base64 -in " + path("tool.der"));
  }

  size_t calls(const std::string& function) { return h.journal(function).size(); }

  // pkcs11-tool's list of the token's objects.
  std::string tokenObjects() { return vexiltest::runPkcs11Tool("--login --pin " + kPin + " --list-objects"); }

  biofaults::RefusingBios openssl;  // refuses nothing unless a test says so
  cryptotest::CryptoHarness h{TokenLibWrapper::instance(), &openssl};
  std::unique_ptr<KeywardCore> core;
  static vexiltest::OpensslTool* peer;
  static vexiltest::OpensslToolCa* ca;
};
vexiltest::OpensslTool* CmsTest::peer = nullptr;
vexiltest::OpensslToolCa* CmsTest::ca = nullptr;

// ---- encryption ------------------------------------------------------------------------

TEST_F(CmsTest, EncryptedContentIsWhatTheToolDecrypts) {
  const std::string content = binaryContent();
  writeFile(path("content.in"), content);
  const std::string encoded = tool("base64 -in " + path("content.in"));

  struct Case {
    const char* name;
    bool tokenCipher;
    bool base64;  // the data is the tool's base64 of the content, in lines
  } cases[] = {{"software cipher", false, false},
               {"token cipher", true, false},
               {"software cipher, base64 data", false, true},
               {"token cipher, base64 data", true, true}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    h.ctl()->journal_clear();
    const std::string message = core->cmsEncrypt(kDevice, "", recipientPem("alice"),
                                                 row.base64 ? encoded : content,
                                                 {{"base64", row.base64}, {"useHardwareEncryption", row.tokenCipher}});

    EXPECT_TRUE(inLinesOf64(message)) << message;
    EXPECT_TRUE(content == toolDecrypts(message, "alice"));
    // Streamed: the BER has indefinite lengths around the content.
    const std::string parsed = tool("asn1parse -inform DER -in " + path("msg.der"));
    EXPECT_NE(std::string::npos, parsed.find("l=inf")) << parsed;

    // The key transport's pair was made on the token, and the content encrypted there only
    // when asked; the engine keeps the settings of the call.
    EXPECT_EQ(1u, calls("C_GenerateKeyPair"));
    EXPECT_EQ(1u, calls("C_WrapKey"));
    EXPECT_EQ(row.tokenCipher ? 1u : 0u, calls("C_EncryptInit"));
    EXPECT_EQ(h.crypto->device(kDevice, true)->slot(), h.currentToken());
    EXPECT_EQ(row.tokenCipher ? PKCS11_GOST_ENGINE_ID : "gost", defaultCipherEngine());
  }
  // Neither the one-off key pairs nor the token cipher's keys stay on the token.
  const std::string objects = tokenObjects();
  EXPECT_EQ(std::string::npos, objects.find("Key Object")) << objects;
}

TEST_F(CmsTest, RawDataIsTakenAsItStands) {
  // Text that reads as base64 is encrypted as its characters unless "base64" is set.
  const std::string text = "QUJD\n";
  for (const Options& options : {Options{}, Options{{"base64", false}}}) {
    EXPECT_EQ(text, toolDecrypts(core->cmsEncrypt(kDevice, "", recipientPem("alice"), text, options), "alice"));
  }
  EXPECT_EQ("ABC",
            toolDecrypts(core->cmsEncrypt(kDevice, "", recipientPem("alice"), text, {{"base64", true}}), "alice"));
}

TEST_F(CmsTest, RefusedArguments) {
  const std::string pem = recipientPem("alice");
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
  } cases[] = {
      // Checked before the lock and the device lookup: the unknown device is not reached.
      {"empty data", [&] { core->cmsEncrypt(kUnknownDevice, "", pem, "", {}); }, 2},
      {"empty recipient", [&] { core->cmsEncrypt(kUnknownDevice, "", "", "data", {}); }, 2},
      {"a certificate handle", [&] { core->cmsEncrypt(kUnknownDevice, "00:01", pem, "data", {}); }, 2},
      {"empty message", [&] { core->cmsDecrypt(kUnknownDevice, "", "", {}); }, 2},
      {"encryption on an unknown device", [&] { core->cmsEncrypt(kUnknownDevice, "", pem, "data", {}); }, 3},
      {"decryption on an unknown device", [&] { core->cmsDecrypt(kUnknownDevice, "", "MA==\n", {}); }, 3},
      {"a recipient that is no certificate", [&] { core->cmsEncrypt(kDevice, "", "not PEM", "data", {}); }, 1103},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string comment;
    EXPECT_EQ(row.code, thrownCode(row.call, &comment));
    EXPECT_EQ("", comment);
  }
  EXPECT_EQ(0u, calls("C_GenerateKeyPair"));
}

TEST_F(CmsTest, BothNeedALogin) {
  // Encryption needs only the recipient's public key, but makes its transport key on the
  // token: refused before the token is asked (which would refuse with 108 too).
  core->logout(kDevice);
  h.ctl()->journal_clear();
  EXPECT_EQ(108, thrownCode([&] { core->cmsEncrypt(kDevice, "", recipientPem("alice"), "data", {}); }));
  EXPECT_EQ(0u, calls("C_GenerateKeyPair"));
  EXPECT_EQ(108, thrownCode([&] { core->cmsDecrypt(kDevice, "", "MA==\n", {}); }));
}

TEST_F(CmsTest, Base64DataThatDoesNotDecodeWhole) {
  // The base64 filter gives nothing, or a part, for each of these, without failing.
  struct Case {
    const char* name;
    const char* data;
  } cases[] = {{"one line without a line feed", "QUJD"},
               {"stops being base64 on its second line", "QUJD\nQU*D\n"},
               {"padding in the middle", "QUJDRA==\nQUJD\n"},
               {"PEM armour around it", "-----BEGIN DATA-----\nQUJD\n-----END DATA-----\n"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(1101,
              thrownCode([&] { core->cmsEncrypt(kDevice, "", recipientPem("alice"), row.data, {{"base64", true}}); }));
  }
  EXPECT_EQ(0u, calls("C_GenerateKeyPair"));  // nothing was encrypted
}

TEST_F(CmsTest, TokenFailuresWhileStreaming) {
  // The key transport and the content encryption run while the message is written. After
  // a failed transport OpenSSL queues failures of its own (an ASN.1 "malloc failure",
  // 1102) that must not hide the token's error; a failed content encryption reaches no
  // return value of OpenSSL's, yet must not give a message.
  struct Case {
    const char* name;
    const char* function;
    bool tokenCipher;
  } cases[] = {{"transport key pair", "C_GenerateKeyPair", false},
               {"key wrap", "C_WrapKey", false},
               {"token cipher", "C_EncryptUpdate", true}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    h.ctl()->inject_fault(row.function, 1, 1, kDeviceMemory);
    const int code = thrownCode([&] {
      core->cmsEncrypt(kDevice, "", recipientPem("alice"), binaryContent(),
                       {{"useHardwareEncryption", row.tokenCipher}});
    });
    h.ctl()->clear_faults();
    EXPECT_EQ(102, code);
    EXPECT_EQ(0u, ERR_peek_error());
  }
  const std::string objects = tokenObjects();
  EXPECT_EQ(std::string::npos, objects.find("Key Object")) << objects;
}

// ---- decryption ------------------------------------------------------------------------

TEST_F(CmsTest, DecryptsForATokenKey) {
  std::string keyId;
  const std::string tokenPem = tokenRecipient(&keyId);
  writeFile(path("token.pem"), tokenPem);
  const std::string content = binaryContent();

  struct Case {
    const char* name;
    std::function<std::string()> message;
    size_t unwraps;  // the key is tried on each recipient in turn, up to the one it opens
  } cases[] = {
      {"the tool's", [&] { return toolEncrypts(content, path("token.pem")); }, 1},
      {"the tool's, the token key its second recipient",
       [&] { return toolEncrypts(content, path("alice.pem") + " " + path("token.pem")); }, 2},
      {"ours, software cipher", [&] { return core->cmsEncrypt(kDevice, "", tokenPem, content, {}); }, 1},
      {"ours, token cipher",
       [&] { return core->cmsEncrypt(kDevice, "", tokenPem, content, {{"useHardwareEncryption", true}}); }, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string message = row.message();
    h.ctl()->journal_clear();
    EXPECT_TRUE(content == core->cmsDecrypt(kDevice, keyId, message, {{"useHardwareDecryption", false}}));
    // The content key comes off the token; the content is decrypted in software.
    EXPECT_EQ(row.unwraps, calls("C_UnwrapKey"));
    EXPECT_EQ(0u, calls("C_DecryptInit"));
    EXPECT_EQ("gost", defaultCipherEngine());
  }
}

TEST_F(CmsTest, DecryptionFailures) {
  std::string keyId;
  writeFile(path("token.pem"), tokenRecipient(&keyId));
  const std::string message = toolEncrypts("content", path("token.pem"));
  std::string oneLine = message;
  oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\n'), oneLine.end());
  writeFile(path("data.in"), "content");
  tool("cms -data_create -binary -in " + path("data.in") + " -outform DER -out " + path("data.der"));
  const std::string notEnveloped = tool("base64 -in " + path("data.der"));

  struct Case {
    const char* name;
    std::string keyId;
    std::string message;
    Options options;
    bool openssl;  // an OpensslException; else the code and the comment below
    int code;
    const char* comment;
  } cases[] = {
      // Never content decrypted with a random key.
      {"a message for another recipient", keyId, toolEncrypts("content", path("alice.pem")), {}, true, 0, ""},
      {"one line without a line feed", keyId, oneLine, {}, true, 0, ""},
      {"not EnvelopedData", keyId, notEnveloped, {}, true, 0, ""},
      // The message is read before the key id is looked at.
      {"no CMS message and a malformed key id", "zz", "bm90IENNUw==\n", {}, true, 0, ""},
      {"a malformed key id", "zz", message, {}, false, 2, "Cant decode hex string"},
      {"no such key", "01:02", message, {}, false, 109, ""},
      {"hardware decryption", keyId, message, {{"useHardwareDecryption", true}}, false, 2,
       "Hardware decryption is not supported"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto call = [&] { core->cmsDecrypt(kDevice, row.keyId, row.message, row.options); };
    if (row.openssl) {
      EXPECT_TRUE(isOpensslException(call));
    } else {
      std::string comment;
      EXPECT_EQ(row.code, thrownCode(call, &comment));
      EXPECT_EQ(row.comment, comment);
    }
  }
  EXPECT_EQ("content", core->cmsDecrypt(kDevice, keyId, message, {}));
}

// OpenSSL making no BIO, or refusing to chain one, with nothing queued: both directions
// answer an error that names the step and work again after (the sanitizer build checks
// that nothing leaks).
TEST_F(CmsTest, BiosThatCannotBeMadeOrChained) {
  using biofaults::failure;
  using biofaults::Refuse;
  std::string keyId;
  const std::string recipient = tokenRecipient(&keyId);
  const std::string message = core->cmsEncrypt(kDevice, "", recipient, "content", {});
  struct Case {
    const char* name;
    Refuse refuse;
    const char* step;
  } cases[] = {
      {"no memory BIO", Refuse::kMemoryBio, kMemoryBioStep},
      {"no base64 filter", Refuse::kFilter, kBioChainStep},
      {"BIO_push refused", Refuse::kPush, kBioPushStep},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    openssl.refuse = row.refuse;
    EXPECT_EQ(row.step, failure([&] { core->cmsEncrypt(kDevice, "", recipient, "content", {}); }));
    EXPECT_EQ(row.step, failure([&] { core->cmsDecrypt(kDevice, keyId, message, {}); }));
    openssl.refuse = Refuse::kNothing;
  }
  EXPECT_EQ("content", core->cmsDecrypt(kDevice, keyId, core->cmsEncrypt(kDevice, "", recipient, "content", {}), {}));
}

}  // namespace

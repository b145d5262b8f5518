// KeywardCore under failing token calls. A clean run of each operation lists the module
// calls it makes (the soft token's journal); the sweep then fails each of those calls in
// turn (the n-th call of its function answers CKR_DEVICE_MEMORY) and checks that
//   - the operation throws an Exception with one of the system's codes, or, where it
//     tolerates the failed call, still answers the right result;
//   - no object that the failed run made stays on the token (unless the operation keeps
//     what it made when a later step fails), and a tolerated run makes
//     and removes what a clean run does;
//   - the device still works: the same operation, run again at once, succeeds with the
//     right result;
//   - under the sanitizer build, nothing leaks (checked after each operation).
// Every run starts from the same token file and a fresh enumeration and login, so that
// each faulted run makes the clean run's calls up to the failed one.
#include "crypto_test_support.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/thread/lock_guard.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VEXIL_LEAK_CHECK 1
#endif

#include "Certificate.h"
#include "Exception.h"
#include "Hex.h"
#include "KeywardCore.h"
#include "PrivateKeyBase.h"
#include "cert_peer.h"
#include "openssl_tool.h"
#include "store.h"

namespace {

using cryptotest::CryptoHarness;
using Options = std::map<std::string, bool>;
using Texts = std::vector<std::string>;
namespace st = vexil::softtoken;

const char kPin[] = "12345678";
const char kNewPin[] = "24681357";
const unsigned long kDevice = 0;
const char kKeyLabel[] = "Sweep key";
const char kData[] = "fault sweep data\n\x80\xff";
const CK_RV kInjected = CKR_DEVICE_MEMORY;
const int kInjectedCode = 102;       // NOT_ENOUGH_MEMORY: what the page gets for kInjected
const int kSessionInvalidCode = 9;  // SESSION_INVALID

// Every code an Exception of the system can carry.
const std::set<int> kSystemCodes = {1,   2,   3,   5,   6,   8,   9,   12,  13,   101,  102, 104,
                                    105, 106, 108, 109, 110, 111, 113, 114, 1101, 1102, 1103};

std::string joined(const Texts& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// What one run of an operation gave.
struct Outcome {
  bool threw = false;
  int code = 0;  // -1: a standard exception that is none of the system's
  std::string what;
  std::string result;
};

// The run as the page's worker makes it: the result or the failure, and OpenSSL's
// per-thread errors cleared afterwards.
Outcome runOnce(const std::function<std::string()>& run) {
  Outcome o;
  try {
    o.result = run();
  } catch (const Exception& e) {
    o.threw = true;
    o.code = e.errorCode();
    o.what = e.what();
  } catch (const std::exception& e) {
    o.threw = true;
    o.code = -1;
    o.what = std::string("not an Exception: ") + e.what();
  }
  ERR_clear_error();
  return o;
}

// Whether the GOST R 34.10-2001 signature in colon-hex is the certificate key's
// signature of the 32-byte hash (verified in OpenSSL's GOST engine).
bool rawSignatureVerifies(const std::string& certificatePem, const std::vector<unsigned char>& hash,
                          const std::string& signatureHex) {
  const std::vector<unsigned char> signature = fromHex<std::vector<unsigned char>>(signatureHex);
  BIO* text = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  X509* x509 = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
  BIO_free(text);
  if (!x509) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x509), nullptr);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  X509_free(x509);
  ERR_clear_error();
  return ok;
}

// Whether the PEM request's signature verifies with its own public key.
bool requestVerifies(const std::string& pem) {
  BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(text, nullptr, nullptr, nullptr);
  BIO_free(text);
  const bool ok = request && X509_REQ_verify(request, X509_REQ_get0_pubkey(request)) == 1;
  X509_REQ_free(request);
  ERR_clear_error();
  return ok;
}

// One operation of the sweep. Every run starts from the sweep's token file, a fresh
// enumeration and a login; setUp then brings the token to what the operation needs.
struct Operation {
  std::string name;
  std::function<void()> setUp;                               // may be empty
  std::function<std::string()> run;                          // the call; its result as text
  std::function<std::string(const std::string&)> wrongness;  // "" when the result is right; empty:
                                                             // it must equal the clean run's
  // A failure after the object was made on the token leaves it there, by design: a
  // certificate that cannot be read back, a key pair whose marker the token refused.
  bool keepsWhatItMade = false;
};

// Temporary folders in memory while it lives, where the machine has a memory file
// system: the sweep rewrites the token file some thousand times, and waiting for a
// disk would make it slow.
class TempFoldersInMemory {
 public:
  TempFoldersInMemory() {
    const char* old = getenv("TMPDIR");
    if (old) m_old = old;
    m_hadOld = old != nullptr;
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  }
  ~TempFoldersInMemory() {
    if (m_hadOld)
      setenv("TMPDIR", m_old.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  bool m_hadOld;
  std::string m_old;
};

class FaultSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
    tool.reset(new vexiltest::OpensslTool);
    ca.reset(new vexiltest::OpensslToolCa(*tool, "Sweep CA"));

    vexiltest::TokenOptions token;
    token.slot = kDevice;
    token.userPin = kPin;
    h.store.addToken(token);
    core.reset(new KeywardCore(&h.start()));
    ASSERT_EQ(std::vector<unsigned long>{kDevice}, core->enumerateDevices());
    core->login(kDevice, kPin);

    keyId = core->generateKeyPair(kDevice, "A", "sweep", {});
    core->setKeyLabel(kDevice, keyId, kKeyLabel);
    userPem = issueFor(keyId, "Sweep user");
    handle = core->importCertificate(kDevice, userPem, 1);
    caHandle = core->importCertificate(kDevice, ca->certificatePem(), 2);
    // A second key whose certificate the import operation stores.
    secondKeyId = core->generateKeyPair(kDevice, "A", "second", {});
    secondPem = issueFor(secondKeyId, "Second user");
    secondHandle = Certificate(h.crypto->openssl(), secondPem, 1).handle();
    otherPem = vexiltest::certPem("full");
    otherHandle = Certificate(h.crypto->openssl(), otherPem, 3).handle();
    signedMessage = core->sign(kDevice, handle, kData, {});
    envelope = core->cmsEncrypt(kDevice, "", userPem, kData, {});
    hash.assign(32, 0);
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<unsigned char>(i * 5 + 3);

    ASSERT_TRUE(st::readFile(h.store.tokenFile(kDevice), &baseline));
  }
  void TearDown() override { ERR_clear_error(); }

  std::string issueFor(const std::string& id, const std::string& commonName) {
    boost::lock_guard<boost::mutex> lock(*h.crypto);
    Pkcs11DeviceBase* device = h.crypto->device(kDevice, true);
    return ca->issueForKey(vexiltest::publicKeyPem(device->key(id)->getEvpPkey()), commonName);
  }

  // The token as the sweep began, a fresh enumeration and a login: the token library's
  // caches empty, the device logged in, no PIN cached.
  void reset() {
    ASSERT_TRUE(st::writeFileAtomic(h.store.tokenFile(kDevice), baseline));
    h.pinCache.pins.clear();
    core->enumerateDevices();
    core->login(kDevice, kPin);
  }

  // The uids of the token's objects, read from its file.
  std::set<uint64_t> tokenObjects() {
    st::TokenData data;
    std::set<uint64_t> uids;
    EXPECT_TRUE(st::loadTokenFile(h.store.tokenFile(kDevice), &data));
    for (const st::StoredObject& object : data.objects) uids.insert(object.uid);
    return uids;
  }

  // The session objects this process sees on the token; -1 while the token is not logged
  // in (private ones would not show). The session is the test's own.
  long sessionObjects() {
    CK_FUNCTION_LIST* p11 = h.control->p11();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(kDevice, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return -1;
    CK_SESSION_INFO info = {};
    long count = -1;
    if (p11->C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RO_USER_FUNCTIONS) {
      CK_BBOOL onToken = CK_FALSE;
      CK_ATTRIBUTE match = {CKA_TOKEN, &onToken, sizeof onToken};
      if (p11->C_FindObjectsInit(session, &match, 1) == CKR_OK) {
        count = 0;
        CK_OBJECT_HANDLE found[16];
        for (CK_ULONG n = 0; p11->C_FindObjects(session, found, 16, &n) == CKR_OK && n > 0;)
          count += static_cast<long>(n);
        p11->C_FindObjectsFinal(session);
      }
    }
    p11->C_CloseSession(session);
    return count;
  }

  std::vector<Operation> operations();

  std::string deleted(const std::string& certificateHandle) {
    core->deleteCertificate(kDevice, certificateHandle);
    return std::string();
  }

  TempFoldersInMemory inMemory;  // before the store and the tool's folders
  CryptoHarness h;
  std::unique_ptr<KeywardCore> core;
  std::unique_ptr<vexiltest::OpensslTool> tool;
  std::unique_ptr<vexiltest::OpensslToolCa> ca;
  std::string keyId, secondKeyId, spareKeyId, userPem, secondPem, otherPem, handle, caHandle;
  std::string secondHandle, otherHandle, signedMessage, envelope;
  std::vector<unsigned char> hash;
  const std::string data = kData;
  st::Bytes baseline;
};

std::vector<Operation> FaultSweepTest::operations() {
  using Info = Pkcs11DeviceBase;
  auto verifies = [this](const std::string& message) {
    const Options noChain = {{"verifyCertificate", false}};
    return core->verify(kDevice, message, "", {}, {}, {}, noChain) ? "" : "the signature does not verify";
  };
  auto lookedUp = [this] { core->getDeviceInfo<Info::IS_LOGGED_IN, bool>(kDevice); };
  return {
      {"enumerateDevices", {}, [&] { return std::to_string(core->enumerateDevices().size()); }, {}},
      {"getDeviceInfo DEVICE_TYPE", {},
       [&] { return std::to_string(core->getDeviceInfo<Info::DEVICE_TYPE, Info::DeviceType>(kDevice)); }, {}},
      {"getDeviceInfo IS_LOGGED_IN", {},
       [&] { return std::to_string(core->getDeviceInfo<Info::IS_LOGGED_IN, bool>(kDevice)); }, {}},
      {"getDeviceInfo IS_PIN_CACHED", {},
       [&] { return std::to_string(core->getDeviceInfo<Info::IS_PIN_CACHED, bool>(kDevice)); }, {}},
      {"getDeviceInfo LABEL", {}, [&] { return core->getDeviceInfo<Info::LABEL, std::string>(kDevice); }, {}},
      {"getDeviceInfo MODEL", {}, [&] { return core->getDeviceInfo<Info::MODEL, std::string>(kDevice); }, {}},
      {"getDeviceInfo SERIAL", {}, [&] { return core->getDeviceInfo<Info::SERIAL, std::string>(kDevice); }, {}},
      {"login, the token logged out",
       [=] {
         core->logout(kDevice);
         lookedUp();
       },
       [&] {
         core->login(kDevice, kPin);
         return std::to_string(core->getDeviceInfo<Info::IS_LOGGED_IN, bool>(kDevice));
       },
       {}},
      {"logout, then a lookup", {},
       [&] {
         core->logout(kDevice);
         return std::to_string(core->getDeviceInfo<Info::IS_LOGGED_IN, bool>(kDevice));
       },
       {}},
      // The token's PIN is the old one again (a run before may have changed it).
      {"changePin", [&] { h.ctl()->set_pin(kDevice, CKU_USER, reinterpret_cast<const CK_UTF8CHAR*>(kPin), 8); },
       [&] {
         core->changePin(kDevice, kPin, kNewPin);
         return std::string();
       },
       // The token holds the new PIN: it changes back.
       [&](const std::string&) {
         const Outcome back = runOnce([&] {
           core->changePin(kDevice, kNewPin, kPin);
           return std::string();
         });
         return back.threw ? "the PIN does not change back: " + back.what : "";
       }},
      {"savePin", {},
       [&] {
         core->savePin(kDevice);
         return std::to_string(h.pinCache.pins.size());
       },
       {}},
      {"removePin", [&] { core->savePin(kDevice); },
       [&] { return std::to_string(core->removePin(kDevice)); }, {}},
      {"enumerateKeys", {}, [&] { return joined(core->enumerateKeys(kDevice, "")); }, {}},
      {"enumerateKeys with a marker", {}, [&] { return joined(core->enumerateKeys(kDevice, "second")); }, {}},
      {"generateKeyPair", {}, [&] { return core->generateKeyPair(kDevice, "A", "new", {{"needPin", true}}); },
       [&](const std::string& id) {
         const Outcome listed = runOnce([&] { return joined(core->enumerateKeys(kDevice, "new")); });
         const Outcome value = runOnce([&] { return core->getPublicKeyValue(kDevice, id, {}); });
         if (listed.result.find(id) == std::string::npos) return "the new pair is not listed: " + listed.result + listed.what;
         return value.threw ? "the new pair has no public value: " + value.what : "";
       },
       true},
      {"getKeyLabel", {}, [&] { return core->getKeyLabel(kDevice, keyId); }, {}},
      {"setKeyLabel", {},
       [&] {
         core->setKeyLabel(kDevice, keyId, "Another label");
         return std::string();
       },
       [&](const std::string&) {
         const Outcome label = runOnce([&] { return core->getKeyLabel(kDevice, keyId); });
         return label.result == "Another label" ? "" : "the label reads \"" + label.result + "\" " + label.what;
       }},
      {"deleteKeyPair", [&] { spareKeyId = core->generateKeyPair(kDevice, "A", "spare", {}); },
       [&] {
         core->deleteKeyPair(kDevice, spareKeyId);
         return std::string();
       },
       [&](const std::string&) {
         const Outcome left = runOnce([&] { return joined(core->enumerateKeys(kDevice, "spare")); });
         return left.result.find(spareKeyId) == std::string::npos && !left.threw
                    ? ""
                    : "the pair is still listed: " + left.result + left.what;
       }},
      {"getKeyByCertificate", {}, [&] { return core->getKeyByCertificate(kDevice, handle); }, {}},
      // The certificate is not on the token before the import (the run before may have
      // stored it).
      {"importCertificate, user", [&] { runOnce([&] { return deleted(secondHandle); }); },
       [&] { return core->importCertificate(kDevice, secondPem, 1); },
       [&](const std::string& stored) {
         const Outcome listed = runOnce([&] { return joined(core->enumerateCertificates(kDevice, 1)); });
         const Outcome key = runOnce([&] { return core->getKeyByCertificate(kDevice, stored); });
         if (stored != secondHandle || listed.result.find(stored) == std::string::npos)
           return "user certificates listed: " + listed.result + listed.what;
         return key.result == secondKeyId ? "" : "the certificate's key is \"" + key.result + "\" " + key.what;
       },
       true},
      {"importCertificate, other", [&] { runOnce([&] { return deleted(otherHandle); }); },
       [&] { return core->importCertificate(kDevice, otherPem, 3); },
       [&](const std::string& stored) {
         const Outcome pem = runOnce([&] { return core->getCertificate(kDevice, stored); });
         return stored == otherHandle && pem.result == otherPem ? "" : "the stored certificate reads: " + pem.what;
       },
       true},
      {"enumerateCertificates", {}, [&] { return joined(core->enumerateCertificates(kDevice, 1)); }, {}},
      {"deleteCertificate", [&] { runOnce([&] { return core->importCertificate(kDevice, otherPem, 3); }); },
       [&] { return deleted(otherHandle); },
       [&](const std::string&) {
         const Outcome left = runOnce([&] { return core->getCertificate(kDevice, otherHandle); });
         return left.code == 111 ? "" : "the certificate is still read: " + left.result + left.what;
       }},
      {"getCertificate", {}, [&] { return core->getCertificate(kDevice, handle); }, {}},
      {"parseCertificate", {}, [&] { return core->parseCertificate(kDevice, handle).text; }, {}},
      {"parseCertificateFromString", {}, [&] { return core->parseCertificateFromString(userPem).text; }, {}},
      {"createPkcs10", {},
       [&] {
         const DnList subject = {{{"rdn", "CN"}, {"value", "Sweep request"}}};
         const ExtensionsMap extensions = {{"keyUsage", {"digitalSignature"}}, {"extKeyUsage", {"clientAuth"}}};
         return core->createPkcs10(kDevice, keyId, subject, extensions, true);
       },
       [&](const std::string& pem) { return requestVerifies(pem) ? "" : "the request does not verify"; }},
      {"sign", {}, [&] { return core->sign(kDevice, handle, data, {}); }, verifies},
      {"sign, token hash and signing time", {},
       [&] { return core->sign(kDevice, handle, data, {{"useHardwareHash", true}, {"addSignTime", true}}); },
       verifies},
      {"verify", {},
       [&] { return std::to_string(core->verify(kDevice, signedMessage, "", {}, {}, {}, {})); }, {}},
      {"verify, token hash", {},
       [&] {
         return std::to_string(core->verify(kDevice, signedMessage, "", {}, {}, {}, {{"useHardwareHash", true}}));
       },
       {}},
      {"authenticate", {}, [&] { return core->authenticate(kDevice, handle, "challenge"); }, verifies},
      {"rawSign", {}, [&] { return core->rawSign(kDevice, keyId, toHex(hash.begin(), hash.end()), {}); },
       [&](const std::string& signature) {
         return rawSignatureVerifies(userPem, hash, signature) ? "" : "the signature does not verify";
       }},
      {"rawSign of the token's hash", {},
       [&] { return core->rawSign(kDevice, keyId, data, {{"computeHash", true}}); },
       [&](const std::string& signature) {
         std::vector<uint8_t> digest;
         {
           boost::lock_guard<boost::mutex> lock(*h.crypto);
           digest = h.crypto->device(kDevice, true)->digest(data, false);
         }
         return rawSignatureVerifies(userPem, std::vector<unsigned char>(digest.begin(), digest.end()), signature)
                    ? ""
                    : "the signature does not verify";
       }},
      {"getPublicKeyValue", {}, [&] { return core->getPublicKeyValue(kDevice, keyId, {}); }, {}},
      {"cmsEncrypt", {}, [&] { return core->cmsEncrypt(kDevice, "", userPem, data, {}); },
       [&](const std::string& message) {
         const Outcome opened = runOnce([&] { return core->cmsDecrypt(kDevice, keyId, message, {}); });
         return opened.result == data ? "" : "the message does not decrypt: " + opened.what;
       }},
      {"cmsEncrypt, token cipher", {},
       [&] { return core->cmsEncrypt(kDevice, "", userPem, data, {{"useHardwareEncryption", true}}); },
       [&](const std::string& message) {
         const Outcome opened = runOnce([&] { return core->cmsDecrypt(kDevice, keyId, message, {}); });
         return opened.result == data ? "" : "the message does not decrypt: " + opened.what;
       }},
      {"cmsDecrypt", {}, [&] { return core->cmsDecrypt(kDevice, keyId, envelope, {}); }, {}},
  };
}

TEST_F(FaultSweepTest, EveryModuleCallOfEveryOperationFailsCleanly) {
  size_t swept = 0, tolerated = 0, kept = 0;
  std::vector<std::string> unswept, toleratedCalls;
  std::map<int, size_t> codes;
  const long baseSessionObjects = sessionObjects();
  ASSERT_EQ(0, baseSessionObjects);

  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // The clean run: its calls and its result.
    reset();
    if (op.setUp) op.setUp();
    const std::set<uint64_t> cleanBefore = tokenObjects();
    h.ctl()->journal_clear();
    const Outcome clean = runOnce(op.run);
    const std::vector<vexiltest::JournalCall> calls = h.control->journal();
    ASSERT_FALSE(clean.threw) << clean.what;
    if (op.wrongness) {
      ASSERT_EQ("", op.wrongness(clean.result));
    }
    const std::set<uint64_t> cleanAfter = tokenObjects();
    size_t cleanMade = 0, cleanRemoved = 0;
    for (uint64_t uid : cleanAfter) cleanMade += cleanBefore.count(uid) == 0;
    for (uint64_t uid : cleanBefore) cleanRemoved += cleanAfter.count(uid) == 0;
    if (calls.empty()) unswept.push_back(op.name);
    // VEXIL_SWEEP_JOURNAL=<operation name> prints that operation's calls.
    const char* show = getenv("VEXIL_SWEEP_JOURNAL");
    if (show && op.name == show) {
      std::map<std::string, int> n;
      for (const vexiltest::JournalCall& call : calls)
        std::cout << call.function << " #" << ++n[call.function] << " object " << call.object
                  << (call.templ.empty() ? "" : " attribute 0x" + vexiltest::hex({static_cast<unsigned char>(call.templ[0].type >> 8), static_cast<unsigned char>(call.templ[0].type)})) << "\n";
    }

    // Where the clean run made its object, if it made one.
    size_t creation = calls.size();
    for (size_t i = 0; i < calls.size() && creation == calls.size(); ++i)
      if (calls[i].function == "C_CreateObject" || calls[i].function == "C_GenerateKeyPair") creation = i;
    std::map<std::string, CK_ULONG> seen;
    for (size_t position = 0; position < calls.size(); ++position) {
      const vexiltest::JournalCall& call = calls[position];
      const CK_ULONG nth = ++seen[call.function];
      const std::string where = call.function + " #" + std::to_string(nth);
      SCOPED_TRACE(where);
      ++swept;

      reset();
      if (op.setUp) op.setUp();
      const std::set<uint64_t> before = tokenObjects();
      const long sessionBefore = sessionObjects();
      h.ctl()->journal_clear();
      ASSERT_EQ(CKR_OK, h.ctl()->inject_fault(call.function.c_str(), nth, 1, kInjected));
      const Outcome faulted = runOnce(op.run);
      h.ctl()->clear_faults();
      const std::vector<vexiltest::JournalCall> hit = h.control->journal(call.function);
      ASSERT_LE(nth, hit.size()) << "the faulted run made other calls";
      ASSERT_EQ(kInjected, hit[nth - 1].rv) << "the faulted run made other calls";

      const std::set<uint64_t> after = tokenObjects();
      size_t made = 0, removed = 0;
      for (uint64_t uid : after) made += before.count(uid) == 0;
      for (uint64_t uid : before) removed += after.count(uid) == 0;
      const long sessionAfter = sessionObjects();
      if (sessionBefore >= 0 && sessionAfter >= 0 && call.function != "C_DestroyObject") {
        EXPECT_EQ(sessionBefore, sessionAfter) << "session objects";
      }

      const auto wrongness = [&](const Outcome& o) {
        return op.wrongness ? op.wrongness(o.result) : (o.result == clean.result ? "" : "result " + o.result);
      };
      if (faulted.threw) {
        ++codes[faulted.code];
        EXPECT_EQ(1u, kSystemCodes.count(faulted.code)) << faulted.code << " " << faulted.what;
        // The token's answer reaches the page as its own code; a failed session check
        // means the session is lost.
        EXPECT_EQ(call.function == "C_GetSessionInfo" ? kSessionInvalidCode : kInjectedCode, faulted.code)
            << faulted.what;
        // An object whose removal failed stays, whatever the operation does.
        if (op.keepsWhatItMade && position > creation) {
          EXPECT_LE(made, cleanMade) << "objects of the failed run left on the token";
          if (made > 0) ++kept;
        } else if (call.function != "C_DestroyObject") {
          EXPECT_EQ(0u, made) << "objects of the failed run left on the token";
        }
      } else {
        const std::string wrong = wrongness(faulted);
        EXPECT_EQ("", wrong) << "success reported for a failed call";
        EXPECT_EQ(cleanMade, made) << "objects made";
        EXPECT_EQ(cleanRemoved, removed) << "objects removed";
        if (wrong.empty()) {
          ++tolerated;
          toleratedCalls.push_back(op.name + ": " + where);
        }
      }

      // The device still works: the operation again, as the page would make it (after a
      // login when the failure cost it the login).
      if (!core->deviceState(kDevice)) core->login(kDevice, kPin);
      if (op.setUp) op.setUp();
      const Outcome again = runOnce(op.run);
      const std::string wrong = again.threw ? std::to_string(again.code) + " " + again.what : wrongness(again);
      EXPECT_EQ("", wrong) << "the next run (the faulted run: " << faulted.code << " " << faulted.what << ")";
    }
#ifdef VEXIL_LEAK_CHECK
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "leaks";
#endif
  }

  std::ostringstream report;
  report << "fault sweep: " << swept << " (operation, call) pairs swept, " << tolerated << " tolerated, " << kept
         << " failed after making their object, which stays\n";
  for (const std::string& t : toleratedCalls) report << "  tolerated: " << t << "\n";
  for (const std::string& name : unswept) report << "  no module call: " << name << "\n";
  report << "  codes:";
  for (const auto& code : codes) report << " " << code.first << "x" << code.second;
  std::cout << report.str() << std::endl;
}

}  // namespace

// KeywardCore's key pair operations through the crypto object and the soft token: the
// login they all need, the argument check before the lookup, and a key pair's life from
// generation to deletion, with the certificate the openssl tool issues for it.
#include "crypto_test_support.h"

#include "cert_peer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "Certificate.h"
#include "Exception.h"
#include "KeywardCore.h"
#include "PrivateKeyBase.h"

namespace {

using cryptotest::thrownCode;
using vexiltest::certPem;
using Ids = std::vector<std::string>;

const std::string kPin = "12345678";
const unsigned long kDevice = 0;
const unsigned long kUnknownDevice = 42;

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A colon-hex key id as pkcs11-tool takes it.
std::string plainHex(const std::string& colonHex) {
  std::string plain;
  for (char c : colonHex)
    if (c != ':') plain += c;
  return plain;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One token in slot 0 and a page's core over the crypto object.
class CoreKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    h.store.addToken();
    core.reset(new KeywardCore(&h.start()));
    ASSERT_EQ(std::vector<unsigned long>{kDevice}, core->enumerateDevices());
  }

  cryptotest::CryptoHarness h;
  std::unique_ptr<KeywardCore> core;
};

TEST_F(CoreKeysTest, EveryOperationNeedsALoggedInDevice) {
  core->login(kDevice, kPin);
  const std::string keyId = core->generateKeyPair(kDevice, "A", "", {});
  const std::string handle = Certificate(h.crypto->openssl(), certPem("ca"), 2).handle();
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"enumerateKeys", [&] { core->enumerateKeys(kDevice, ""); }},
      {"generateKeyPair", [&] { core->generateKeyPair(kDevice, "A", "", {}); }},
      {"getKeyLabel", [&] { core->getKeyLabel(kDevice, keyId); }},
      {"setKeyLabel", [&] { core->setKeyLabel(kDevice, keyId, "label"); }},
      {"deleteKeyPair", [&] { core->deleteKeyPair(kDevice, keyId); }},
      {"getKeyByCertificate", [&] { core->getKeyByCertificate(kDevice, handle); }},
  };
  core->logout(kDevice);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(108, thrownCode(row.call));
  }
  core->login(kDevice, kPin);
  EXPECT_EQ(Ids{keyId}, core->enumerateKeys(kDevice, "")) << "nothing was done";

  // With the PIN cached the token stays logged in after the page's logout.
  core->savePin(kDevice);
  core->logout(kDevice);
  EXPECT_EQ(Ids{keyId}, core->enumerateKeys(kDevice, ""));
  EXPECT_EQ(0, thrownCode([&] { core->setKeyLabel(kDevice, keyId, "cached"); }));
  EXPECT_EQ("cached", core->getKeyLabel(kDevice, keyId));
}

TEST_F(CoreKeysTest, EmptyCertificateHandleBeforeTheLookup) {
  EXPECT_EQ(2, thrownCode([&] { core->getKeyByCertificate(kUnknownDevice, ""); }));
  EXPECT_EQ(2, thrownCode([&] { core->getKeyByCertificate(kDevice, ""); })) << "nor the login";
  EXPECT_EQ(3, thrownCode([&] { core->enumerateKeys(kUnknownDevice, ""); }));
}

TEST_F(CoreKeysTest, KeyPairFromGenerationToDeletion) {
  core->login(kDevice, kPin);
  const std::string other = core->generateKeyPair(kDevice, "XA", "", {});
  const std::string first = core->generateKeyPair(kDevice, "B", "batch", {});
  const std::string second = core->generateKeyPair(kDevice, "C", "batch", {{"needPin", true}});
  EXPECT_EQ(59u, second.size());
  EXPECT_EQ((Ids{second, first}), core->enumerateKeys(kDevice, "batch"));
  EXPECT_EQ((Ids{second, first, other}), core->enumerateKeys(kDevice, ""));
  EXPECT_EQ(2, thrownCode([&] { core->generateKeyPair(kDevice, "a", "", {}); }));

  EXPECT_EQ("", core->getKeyLabel(kDevice, first));
  core->setKeyLabel(kDevice, first, "Signing key");
  EXPECT_EQ("Signing key", core->getKeyLabel(kDevice, first));
  EXPECT_EQ("", core->getKeyLabel(kDevice, second)) << "only that key's label";
  core->setKeyLabel(kDevice, first, "");
  EXPECT_EQ("", core->getKeyLabel(kDevice, first));

  core->deleteKeyPair(kDevice, first);
  EXPECT_EQ((Ids{second, other}), core->enumerateKeys(kDevice, ""));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> call;
  } byKeyId[] = {
      {"getKeyLabel", [&](const std::string& id) { core->getKeyLabel(kDevice, id); }},
      {"setKeyLabel", [&](const std::string& id) { core->setKeyLabel(kDevice, id, "x"); }},
      {"deleteKeyPair", [&](const std::string& id) { core->deleteKeyPair(kDevice, id); }},
  };
  for (const Case& row : byKeyId) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(109, thrownCode([&] { row.call(first); }));
    std::string comment;
    EXPECT_EQ(2, thrownCode([&] { row.call("zz" + first.substr(2)); }, &comment));
    EXPECT_EQ("Cant decode hex string", comment);
  }
}

TEST_F(CoreKeysTest, KeyOfACertificate) {
  if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  vexiltest::OpensslTool tool;
  vexiltest::OpensslToolCa ca(tool);
  core->login(kDevice, kPin);
  const std::string keyId = core->generateKeyPair(kDevice, "A", "", {});
  core->generateKeyPair(kDevice, "A", "", {});  // a later key that the certificate is not for
  EVP_PKEY* key = h.crypto->device(kDevice, true)->key(keyId)->getEvpPkey();
  const std::string pem = ca.issueForKey(vexiltest::publicKeyPem(key), "User");
  ASSERT_FALSE(pem.empty());

  const std::string user = core->importCertificate(kDevice, pem, 1);
  EXPECT_EQ(keyId, core->getKeyByCertificate(kDevice, user));
  // Found again once the token is read afresh.
  core->enumerateDevices();
  EXPECT_EQ(keyId, core->getKeyByCertificate(kDevice, user));

  // A certificate the core stored for no key has an id of its own.
  const std::string authority = core->importCertificate(kDevice, certPem("ca"), 2);
  EXPECT_EQ(109, thrownCode([&] { core->getKeyByCertificate(kDevice, authority); }));
  EXPECT_EQ(111, thrownCode([&] { core->getKeyByCertificate(kDevice, authority.substr(0, 57) + "00"); }));

  // A user certificate whose key is not on the token is not stored.
  EXPECT_EQ(109, thrownCode([&] { core->importCertificate(kDevice, certPem("s0102"), 1); }));
  EXPECT_EQ(Ids{user}, core->enumerateCertificates(kDevice, 1));
}

// Key pairs that another program (pkcs11-tool, a process of its own) deletes or makes
// between two operations: the next operation sees the token as it is, and one on a key
// that is gone answers as for a key that was never there.
TEST_F(CoreKeysTest, ChangesOfAnotherProcessAreSeenByTheNextOperation) {
  if (vexiltest::runCommand("command -v pkcs11-tool >/dev/null") != 0) SKIP_OR_FAIL("pkcs11-tool missing");
  core->login(kDevice, kPin);
  const std::string kept = core->generateKeyPair(kDevice, "A", "", {});
  const std::string gone = core->generateKeyPair(kDevice, "A", "", {});
  const std::string halfGone = core->generateKeyPair(kDevice, "A", "", {});
  core->setKeyLabel(kDevice, gone, "gone");
  ASSERT_EQ(sorted({kept, gone, halfGone}), sorted(core->enumerateKeys(kDevice, "")));

  const std::string login = "--login --pin " + kPin + " ";
  const std::string made = "0a:0b:0c";
  vexiltest::runPkcs11Tool(login + "--delete-object --type privkey --id " + plainHex(gone));
  vexiltest::runPkcs11Tool(login + "--delete-object --type pubkey --id " + plainHex(gone));
  vexiltest::runPkcs11Tool(login + "--delete-object --type pubkey --id " + plainHex(halfGone));
  vexiltest::runPkcs11Tool(login + "--keypairgen --key-type GOSTR3410:A --label made --id " + plainHex(made));

  EXPECT_EQ(sorted({kept, halfGone, made}), sorted(core->enumerateKeys(kDevice, "")));
  EXPECT_EQ("made", core->getKeyLabel(kDevice, made));
  struct Case {
    const char* name;
    std::function<void()> call;
  } onTheGoneKey[] = {
      {"getKeyLabel", [&] { core->getKeyLabel(kDevice, gone); }},
      {"setKeyLabel", [&] { core->setKeyLabel(kDevice, gone, "x"); }},
      {"deleteKeyPair", [&] { core->deleteKeyPair(kDevice, gone); }},
  };
  for (const Case& row : onTheGoneKey) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(109, thrownCode(row.call));
  }
  // A pair whose public key is gone already is deleted all the same.
  EXPECT_EQ(0, thrownCode([&] { core->deleteKeyPair(kDevice, halfGone); }));
  EXPECT_EQ(109, thrownCode([&] { core->deleteKeyPair(kDevice, halfGone); }));
  core->deleteKeyPair(kDevice, made);
  EXPECT_EQ(Ids{kept}, core->enumerateKeys(kDevice, ""));
  // A look at the token that fails before an operation is not the operation's failure:
  // it reads the token afresh.
  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_FindObjectsInit", 1, 1, CKR_DEVICE_ERROR));
  EXPECT_EQ(Ids{kept}, core->enumerateKeys(kDevice, ""));
  EXPECT_EQ(0UL, ERR_peek_error());
  const std::string listed = vexiltest::runPkcs11Tool(login + "--list-objects");
  EXPECT_EQ(2u, countOf(listed, " Object; ")) << listed;
  EXPECT_EQ(2u, countOf(listed, plainHex(kept))) << listed;
}

}  // namespace

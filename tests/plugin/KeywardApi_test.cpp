// The scripting object where a page cannot reach: unknown members, a page value that runs out of
// memory, the OpenSSL error queue between calls on both threads, a queued operation without a
// success callback, and the options objects' switches that only the token sees.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "Keyward.h"
#include "KeywardApi.h"
#include "KeywardFunctions.h"
#include "fb_test_support.h"
#include "openssl_tool.h"
#include "softtoken_fixture.h"
#include "test_util.h"

namespace {

using FB::variant;
using FB::VariantList;

// One soft token, a plug-in folder that holds the soft token module, and one instance with its
// scripting object on a host whose main-thread loop the test drives.
class KeywardApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, setenv("XDG_DATA_HOME", home_.path().c_str(), 1));
    slot_ = store_.addToken();
    const std::string link = pluginDir_.path() + "/libvexilpkcs11.so";
    ASSERT_EQ(0, symlink(vexiltest::softTokenModulePath(), link.c_str()));
    Keyward::StaticDeinitialize();
    plugin_ = std::make_shared<Keyward>();
    plugin_->SetHost(host_);
    plugin_->setFSPath(pluginDir_.path() + "/libvexilplugin.so");
    api_ = std::dynamic_pointer_cast<KeywardApi>(plugin_->getRootJSAPI());
    ASSERT_TRUE(api_);
  }
  void TearDown() override {
    api_.reset();
    if (plugin_) plugin_->shutdown();
    host_->shutdown();
    plugin_.reset();
    Keyward::StaticDeinitialize();
  }

  // The text of the script exception a synchronous call raises ("" when it raises none).
  std::string failure(const std::string& method, const VariantList& args) {
    try {
      api_->Invoke(method, args);
    } catch (const FB::script_error& e) {
      return e.what();
    }
    return "";
  }

  vexiltest::TempDir home_{"home"};
  vexiltest::SoftTokenStore store_;
  vexiltest::TempDir pluginDir_{"plugin"};
  CK_SLOT_ID slot_ = 0;
  std::shared_ptr<fbtest::LoopHost> host_ = std::make_shared<fbtest::LoopHost>();
  std::shared_ptr<Keyward> plugin_;
  std::shared_ptr<KeywardApi> api_;
};

// An error left on a thread's queue, such as a signature check that answered false leaves.
void leaveAnError() { ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE); }

TEST_F(KeywardApiTest, AnUnknownMemberIsRefusedByTheFramework) {
  EXPECT_FALSE(api_->HasMethod("noSuchMethod"));
  EXPECT_EQ("The specified member does not exist: noSuchMethod", failure("noSuchMethod", {}));
}

TEST_F(KeywardApiTest, ASynchronousCallLeavesNoOpensslErrorForTheNextFailure) {
  const variant id(static_cast<unsigned long>(slot_));
  leaveAnError();
  EXPECT_EQ("", failure("enumerateDevices", {}));
  EXPECT_EQ(0u, ERR_peek_error());
  leaveAnError();
  EXPECT_EQ("3", failure("getDeviceLabel", {variant(4242)}));
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_EQ("105", failure("login", {id, variant("wrong")})) << "the wrong PIN's own code";
}

TEST_F(KeywardApiTest, AQueuedCallLeavesNoOpensslErrorForTheNextFailure) {
  const variant id(static_cast<unsigned long>(slot_));
  auto success = std::make_shared<fbtest::PageObject>(host_);
  auto error = std::make_shared<fbtest::PageObject>(host_);
  plugin_->schedule(leaveAnError);
  api_->Invoke("enumerateDevices", {variant(FB::JSObjectPtr(success)), variant(FB::JSObjectPtr(error))});
  api_->Invoke("login", {id, variant("wrong"), variant(FB::JSObjectPtr(success)), variant(FB::JSObjectPtr(error))});
  plugin_->shutdown();  // the queue has run
  host_->pump();
  ASSERT_EQ(1u, success->takeCalls().size());
  auto failures = error->takeCalls();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(105, failures[0].second.at(0).cast<int>()) << "the wrong PIN's own code";
}

TEST_F(KeywardApiTest, AQueuedOperationWithoutSuccessCallbackReportsInvalidArguments) {
  KeywardImpl impl(Keyward::crypto());
  auto error = std::make_shared<fbtest::PageObject>(host_);
  KeywardFunctions::getDeviceLabel(&impl, static_cast<unsigned long>(slot_), nullptr, error);
  KeywardFunctions::getDeviceLabel(&impl, static_cast<unsigned long>(slot_), nullptr, nullptr);
  host_->pump();
  auto calls = error->takeCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ((VariantList{variant(1), variant("Invalid Arguments")}), calls[0].second);
}

// Memory that runs out while a page value is read: the copy of a queued call refuses it as a
// conversion (code 2 and the conversion's text through the error callback), and a synchronous
// call, which converts it as the method goes, answers "1" as for any refused conversion.
TEST_F(KeywardApiTest, AFailedAllocationInAQueuedCallsCopyIsAConversionError) {
  auto exhausting = std::make_shared<fbtest::ExhaustingObject>(host_);
  auto options = std::make_shared<fbtest::PageObject>(
      host_, std::map<std::string, variant>{{"CA", variant(FB::JSObjectPtr(exhausting))}});
  VariantList args{variant(4242), variant("x"), variant(FB::JSObjectPtr(options))};
  EXPECT_EQ("1", failure("verify", args));

  auto success = std::make_shared<fbtest::PageObject>(host_);
  auto error = std::make_shared<fbtest::PageObject>(host_);
  args.push_back(variant(FB::JSObjectPtr(success)));
  args.push_back(variant(FB::JSObjectPtr(error)));
  EXPECT_EQ("", failure("verify", args));
  plugin_->shutdown();
  host_->pump();
  EXPECT_TRUE(success->takeCalls().empty());
  auto failures = error->takeCalls();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ((VariantList{variant(2), variant("Could not convert from FB::VariantMap to FB::VariantMap")}),
            failures[0].second);
}

// The plug-in's module (the same library, loaded once in the process) with its journal on, for
// what the plug-in asks of the token.
class KeywardImplSwitchesTest : public KeywardApiTest {
 protected:
  vexiltest::SoftTokenModule module_;
};

// The hardware switches of sign, rawSign, verify and cmsEncrypt. The token always hashes
// (GOST R 34.11-94): useHardwareHash on leaves the digest mechanism without its hash parameter
// set, off gives it one. useHardwareEncryption on encrypts the content on the token
// (GOST 28147-89); off, the token encrypts nothing.
TEST_F(KeywardImplSwitchesTest, HardwareSwitchesReachTheToken) {
  if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is needed");
  KeywardImpl impl(Keyward::crypto());
  const unsigned long id = slot_;
  ASSERT_EQ(std::vector<unsigned long>{id}, impl.enumerateDevices()) << "the core finds its devices first";
  impl.login(id, "12345678");
  const std::string keyId = impl.generateKeyPair(id, "A", "", variant());
  const VariantList subject{variant(FB::VariantMap{{"rdn", variant("CN")}, {"value", variant("Switches")}})};
  const std::string request = impl.createPkcs10(id, keyId, subject, FB::VariantMap(), false);
  vexiltest::OpensslTool tool;
  vexiltest::OpensslToolCa ca(tool);
  const std::string certificate = ca.issue(request);
  const std::string handle = impl.importCertificate(id, certificate, 1);
  const std::string message = impl.sign(id, handle, "Hello", false, FB::VariantMap());

  typedef std::function<void(FB::VariantMap)> Call;
  struct Case {
    const char* what;
    const char* key;
    const char* function;
    CK_MECHANISM_TYPE mechanism;
    Call call;
  } cases[] = {
      {"sign", "useHardwareHash", "C_DigestInit", CKM_GOSTR3411,
       [&](FB::VariantMap o) { impl.sign(id, handle, "Hello", false, o); }},
      {"rawSign", "useHardwareHash", "C_DigestInit", CKM_GOSTR3411,
       [&](FB::VariantMap o) {
         o["computeHash"] = variant(true);
         impl.rawSign(id, keyId, "Hello", o);
       }},
      {"verify", "useHardwareHash", "C_DigestInit", CKM_GOSTR3411,
       [&](FB::VariantMap o) {
         o["verifyCertificate"] = variant(false);
         EXPECT_TRUE(impl.verify(id, message, o));
       }},
      {"cmsEncrypt", "useHardwareEncryption", "C_EncryptInit", CKM_GOST28147,
       [&](FB::VariantMap o) { impl.cmsEncrypt(id, "", certificate, "Hello", o); }},
  };
  for (const Case& c : cases) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + ", " + c.key + (on ? " on" : " off"));
      module_.control()->journal_clear();
      c.call(FB::VariantMap{{c.key, variant(on)}});
      const std::vector<vexiltest::JournalCall> calls = module_.journal(c.function);
      if (c.mechanism == CKM_GOSTR3411) {
        ASSERT_FALSE(calls.empty()) << "the token always hashes";
        for (const vexiltest::JournalCall& call : calls) {
          EXPECT_EQ(CKM_GOSTR3411, call.mechanism);
          EXPECT_EQ(on, call.mechanismParam.empty()) << "the hash parameter set goes with the switch off";
        }
      } else {
        bool onToken = false;
        for (const vexiltest::JournalCall& call : calls) onToken = onToken || call.mechanism == c.mechanism;
        EXPECT_EQ(on, onToken) << c.function;
      }
    }
  }
}

}  // namespace

namespace {

// generateKeyPair's options: each value converts on its own, so a value that is no flag never
// switches off one that is; options that are no object give no flags.
TEST(KeywardImplKeyPairOptions, EachValueConvertsOnItsOwn) {
  typedef std::map<std::string, bool> Flags;
  struct Case {
    const char* what;
    variant options;
    Flags flags;
  } cases[] = {
      {"omitted", variant(), {}},
      {"null", variant(FB::FBNull()), {}},
      {"a number", variant(1), {}},
      {"a text", variant("needPin"), {}},
      {"a boolean", variant(true), {}},
      {"flags of each kind",
       variant(FB::VariantMap{{"needPin", variant(true)}, {"needConfirm", variant("yes")}, {"other", variant(0)}}),
       {{"needPin", true}, {"needConfirm", true}, {"other", false}}},
      {"a null beside a flag", variant(FB::VariantMap{{"needPin", variant(true)}, {"x", variant(FB::FBNull())}}),
       {{"needPin", true}}},
      {"a list as a flag", variant(FB::VariantMap{{"needPin", variant(FB::VariantList{})}, {"needConfirm", variant(1)}}),
       {{"needConfirm", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.flags, KeywardImpl::keyPairOptions(c.options));
  }
}

}  // namespace

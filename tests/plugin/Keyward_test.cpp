// The plug-in instance: its worker, the process-wide PIN cache and crypto object, the
// scripting object and the events.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Keyward.h"
#include "KeywardApi.h"
#include "OpensslException.h"
#include "PinCache.h"
#include "softtoken_fixture.h"
#include "test_util.h"

namespace {

using vexiltest::TempDir;

// A user data folder of its own, one soft token, and a plug-in folder that holds the soft
// token module. The process-wide objects are released before and after each test.
class KeywardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, setenv("XDG_DATA_HOME", home_.path().c_str(), 1));
    store_.addToken();
    const std::string link = pluginDir_.path() + "/libvexilpkcs11.so";
    ASSERT_EQ(0, symlink(vexiltest::softTokenModulePath(), link.c_str()));
    Keyward::StaticDeinitialize();
  }
  void TearDown() override { Keyward::StaticDeinitialize(); }

  std::string pluginFile() const { return pluginDir_.path() + "/libvexilplugin.so"; }
  static std::string pinCachePath() {
    PinCache* cache = dynamic_cast<PinCache*>(Keyward::pinCache());
    return cache ? cache->path() : std::string();
  }

  TempDir home_{"home"};
  vexiltest::SoftTokenStore store_;
  TempDir pluginDir_{"plugin"};
  TempDir emptyDir_{"empty"};
};

TEST_F(KeywardTest, TwoInstancesShareOneCryptoObjectAndPinCache) {
  auto first = std::make_shared<Keyward>();
  first->setFSPath(pluginFile());
  CryptoBase* crypto = Keyward::crypto();
  PinCacheBase* cache = Keyward::pinCache();
  ASSERT_NE(nullptr, crypto);
  ASSERT_NE(nullptr, cache);
  EXPECT_EQ(pluginDir_.path() + "/pcache", pinCachePath());

  // A path where no crypto object could start: the second call only stores it.
  auto second = std::make_shared<Keyward>();
  const std::string elsewhere = emptyDir_.path() + "/libvexilplugin.so";
  second->setFSPath(elsewhere);
  EXPECT_EQ(elsewhere, second->getFSPath());
  EXPECT_EQ(crypto, Keyward::crypto());
  EXPECT_EQ(cache, Keyward::pinCache());

  // The scripting object works on the shared crypto object's devices.
  auto api = std::dynamic_pointer_cast<KeywardApi>(second->getRootJSAPI());
  ASSERT_TRUE(api);
  EXPECT_EQ(crypto->enumerateDevices(), api->enumerateDevices(boost::none, boost::none));
  EXPECT_EQ("2.4.0.0", api->GetProperty("version").convert_cast<std::string>());
}

TEST_F(KeywardTest, FailedCryptoObjectRefusesAndNextInstanceTriesAgain) {
  auto first = std::make_shared<Keyward>();
  const std::string bad = emptyDir_.path() + "/libvexilplugin.so";
  EXPECT_THROW(first->setFSPath(bad), OpensslException);
  EXPECT_EQ(bad, first->getFSPath());
  EXPECT_EQ(nullptr, Keyward::crypto());
  EXPECT_EQ(emptyDir_.path() + "/pcache", pinCachePath());

  auto second = std::make_shared<Keyward>();
  second->setFSPath(pluginFile());
  EXPECT_NE(nullptr, Keyward::crypto());
  EXPECT_EQ(pluginDir_.path() + "/pcache", pinCachePath());
}

TEST_F(KeywardTest, DeinitialisationLetsTheNextInstanceStartAfresh) {
  auto first = std::make_shared<Keyward>();
  first->setFSPath(pluginFile());
  ASSERT_NE(nullptr, Keyward::crypto());
  Keyward::StaticDeinitialize();
  EXPECT_EQ(nullptr, Keyward::crypto());
  EXPECT_NE(nullptr, Keyward::pinCache()) << "the PIN cache stays until it is replaced";

  auto second = std::make_shared<Keyward>();
  second->setFSPath(pluginFile());
  EXPECT_NE(nullptr, Keyward::crypto());
}

// A process may end without the module being de-initialised: the crypto object must then be
// released before OpenSSL's own exit-time clean-up, not after it.
TEST_F(KeywardTest, ProcessEndsCleanlyWithoutDeinitialisation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets the fixture up anew and ends without tearing it down: its folders are
  // made inside one of this process's, which goes with this test.
  TempDir childTmp("death");
  const char* tmp = std::getenv("TMPDIR");
  const bool hadTmp = tmp != nullptr;
  const std::string oldTmp = hadTmp ? tmp : "";
  ASSERT_EQ(0, setenv("TMPDIR", childTmp.path().c_str(), 1));
  EXPECT_EXIT(
      {
        auto plugin = std::make_shared<Keyward>();
        plugin->setFSPath(pluginFile());
        if (!Keyward::crypto()) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  if (hadTmp)
    setenv("TMPDIR", oldTmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(KeywardTest, ScriptingObjectNeedsASharedOwnedInstance) {
  Keyward unshared;
  EXPECT_THROW(unshared.createJSAPI(), std::bad_weak_ptr);
}

TEST_F(KeywardTest, NoEventIsHandledAndThereIsNoWindow) {
  auto plugin = std::make_shared<Keyward>();
  int someEvent = 0, someSource = 0;
  EXPECT_FALSE(plugin->HandleEvent(nullptr, nullptr));
  EXPECT_FALSE(plugin->HandleEvent(reinterpret_cast<FB::PluginEvent*>(&someEvent),
                                   reinterpret_cast<FB::PluginEventSource*>(&someSource)));
  EXPECT_TRUE(plugin->isWindowless());
}

// ---- The worker ----

TEST(KeywardWorkerTest, RunsTasksInOrderOnOneOtherThread) {
  auto plugin = std::make_shared<Keyward>();
  plugin->shutdown();  // nothing queued: returns at once

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0}, overlaps{0};
  for (int i = 0; i < 5; ++i) {
    plugin->schedule([&, i] {
      if (running++ > 0) ++overlaps;
      if (i == 0) opened.wait();  // scheduling goes on while a task runs
      {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }
      --running;
    });
  }
  gate.set_value();
  plugin->shutdown();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
  ASSERT_EQ(5u, threads.size());
  for (const auto& id : threads) EXPECT_EQ(threads[0], id);
  EXPECT_NE(std::this_thread::get_id(), threads[0]);
  EXPECT_EQ(0, overlaps.load());
}

TEST(KeywardWorkerTest, ShutdownWaitsForEveryQueuedTask) {
  auto plugin = std::make_shared<Keyward>();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    plugin->schedule([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
    });
  }
  plugin->shutdown();
  EXPECT_EQ(3, finished.load());
  plugin->shutdown();  // idle again: returns at once
}

// A task queued after shutdown, as a page call can do before the element is gone, uses the
// scripting object through a plain pointer, as the queued operations do. The instance's
// destruction must run it to its end before the scripting object goes.
TEST(KeywardWorkerTest, TaskScheduledAfterShutdownRunsBeforeTheScriptingObjectGoes) {
  auto plugin = std::make_shared<Keyward>();
  FB::JSAPIPtr root = plugin->getRootJSAPI();
  std::weak_ptr<FB::JSAPI> watch = root;
  FB::JSAPI* api = root.get();
  root.reset();
  plugin->shutdown();

  std::atomic<bool> ran{false}, apiGoneMeanwhile{false};
  plugin->schedule([&, api] {
    // Gives a wrong destruction order every chance to release the object first.
    for (int i = 0; i < 30 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    apiGoneMeanwhile = watch.expired();
    api->HasProperty("version");
    ran = true;
  });
  plugin.reset();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(apiGoneMeanwhile.load());
  EXPECT_TRUE(watch.expired());
}

}  // namespace

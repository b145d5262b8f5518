// Main-thread posting, the scripting object's call lock, and the plug-in instance base.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fb_test_support.h"
#include "fb/JSAPIAuto.h"
#include "fb/PluginCore.h"

namespace {

using FB::variant;
using FB::VariantList;
using namespace std::chrono_literals;

// Exercises the host's call queue and timers, with the test's own thread standing in for the
// browser's main thread. Posted calls wait until the test pumps the host, and timers go off when
// the test fires them, which keeps the order of steps under control. Page callbacks record the
// calls they receive, to be taken and compared afterwards. The same queue then serves to check the
// lock held during a synchronous method and the delayed onload call of a plug-in instance.
class HostTest : public ::testing::Test {
 protected:
  std::shared_ptr<fbtest::LoopHost> host = std::make_shared<fbtest::LoopHost>();
};

TEST_F(HostTest, PostedCallsRunOnTheMainThreadInPostingOrder) {
  auto callback = std::make_shared<fbtest::PageObject>(host);
  std::vector<std::thread::id> threads;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      callback->InvokeAsync("", VariantList{variant(i)});
      host->ScheduleOnMainThread([&threads] { threads.push_back(std::this_thread::get_id()); });
    }
  });
  worker.join();
  EXPECT_TRUE(callback->takeCalls().empty()) << "ran before the main-thread loop";
  // Each of the 50 rounds posts two calls, the callback's and the thread recorder's, hence 100.
  EXPECT_EQ(host->pump(), 100u);
  auto calls = callback->takeCalls();
  ASSERT_EQ(calls.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(calls[i].second.at(0).cast<int>(), i);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_LE(host->wakes(), 2) << "one wake per batch of pending calls";
}

TEST_F(HostTest, ShutdownDropsPendingCallsAndRefusesNewOnes) {
  int ran = 0;
  auto keepAlive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = keepAlive;
  // The queued calls share ownership of keepAlive and hold the last references after the reset, so
  // an expired watch shows that shutdown emptied the queue instead of merely ignoring it.
  for (int i = 0; i < 3; ++i) host->ScheduleOnMainThread(keepAlive, [&ran] { ++ran; });
  keepAlive.reset();
  // Distinct amounts make a wrong total readable: 3 would mean the posted calls ran, 100 the
  // timer, 1000 a call accepted after shutdown.
  host->ScheduleOnMainThreadAfter(250, [&ran] { ran += 100; });
  host->shutdown();
  EXPECT_TRUE(watch.expired()) << "dropped calls release what they hold";
  bool posted = true;
  std::thread worker([&] { posted = host->ScheduleOnMainThread([&ran] { ran += 1000; }); });
  worker.join();
  EXPECT_FALSE(posted) << "an instance's worker cannot post after shutdown";
  EXPECT_FALSE(host->ScheduleOnMainThreadAfter(10, [&ran] { ran += 1000; }));
  host->pump();
  host->fireTimers();
  EXPECT_EQ(ran, 0);

  // The page calling into a removed element still gets its answer.
  EXPECT_TRUE(host->ScheduleOnMainThread([&ran] { ran = -1; }));
  host->pump();
  EXPECT_EQ(ran, -1);
}

TEST_F(HostTest, CallQueuedByACallRunsInALaterRun) {
  std::vector<int> order;
  host->ScheduleOnMainThread([&] {
    order.push_back(1);
    // Queued while 2 is already waiting, so 3 comes after it, and the same pump() still reaches
    // it.
    host->ScheduleOnMainThread([&] { order.push_back(3); });
  });
  host->ScheduleOnMainThread([&] { order.push_back(2); });
  host->pump();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(HostTest, AFailingPostedCallCostsNoOtherCall) {
  std::vector<int> order;
  host->ScheduleOnMainThread([&] { order.push_back(1); throw std::runtime_error("callback failed"); });
  // Throws an int, so the loop must also survive exceptions that do not derive from
  // std::exception.
  host->ScheduleOnMainThread([&] { order.push_back(2); throw 3; });
  host->ScheduleOnMainThread([&] { order.push_back(4); });
  EXPECT_NO_THROW(host->pump());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
}

TEST_F(HostTest, CallOnMainThreadWaitsForTheLoopAndIsReleasedWhenTheHostCloses) {
  std::thread::id ranOn;
  // Polled by this thread while the worker writes it.
  std::atomic<int> result{0};
  // The call must return something other than 0, since the polling loop takes 0 to mean that no
  // answer has come yet.
  std::thread worker([&] { result = host->CallOnMainThread<int>([&] { ranOn = std::this_thread::get_id(); return 7; }); });
  while (result == 0) host->pumpWait(10);
  worker.join();
  EXPECT_EQ(result.load(), 7);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  std::string error;
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    try {
      host->CallOnMainThread<int>([] { return 1; });
    } catch (const FB::script_error& e) {
      error = e.what();
    }
  });
  while (!started) std::this_thread::sleep_for(1ms);
  // started is set before the call is made, so this pause gives the waiter time to block inside
  // it.
  std::this_thread::sleep_for(20ms);
  host->closeSyncCalls();  // the main thread will not serve the waiter any more
  waiter.join();
  EXPECT_EQ(error, "The browser host is shutting down");
  host->pump();
}

// A synchronous method that lets a worker post while it runs, and try to enter the object.
class LockingApi : public FB::JSAPIAuto {
 public:
  explicit LockingApi(FB::JSObjectPtr callback) : callback_(std::move(callback)) {
    registerMethod("work", make_method(this, &LockingApi::work));
    registerMethod("other", make_method(this, &LockingApi::other));
  }
  std::string work() {
    // shared_from_this() needs an owning shared_ptr, which does not exist yet in the constructor.
    // The copy keeps the object alive for the thread.
    auto self = std::static_pointer_cast<LockingApi>(shared_from_this());
    worker_ = std::thread([self] {
      self->callback_->InvokeAsync("", VariantList{variant("posted")});
      self->posted_ = true;
      self->Invoke("other", {});  // waits for work() to return
    });
    // Waits up to 500 times 2 ms, about one second, for the post to get through. The 50 ms after
    // it give other() a chance to overlap if the lock did not hold.
    for (int i = 0; i < 500 && !posted_; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    return std::string(posted_ ? "posted" : "not posted") + (otherRan_ ? ", overlapped" : ", alone");
  }
  void other() { otherRan_ = true; }
  // Joined by the test after work() has returned. Joining inside work() would deadlock, as the
  // thread is itself waiting for work() to finish, and destroying the object unjoined would
  // terminate the process.
  std::thread worker_;
  std::atomic<bool> posted_{false}, otherRan_{false};

 private:
  FB::JSObjectPtr callback_;
};

TEST_F(HostTest, SynchronousCallHoldsTheObjectWhileAWorkerPosts) {
  auto callback = std::make_shared<fbtest::PageObject>(host);
  auto api = std::make_shared<LockingApi>(callback);
  EXPECT_EQ(api->Invoke("work", {}).cast<std::string>(), "posted, alone");
  api->worker_.join();
  EXPECT_TRUE(api->otherRan_);
  host->pump();
  auto calls = callback->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second.at(0).cast<std::string>(), "posted");
}

TEST_F(HostTest, FreeRetainedObjectsReleasesThem) {
  auto object = std::make_shared<fbtest::PageObject>(host);
  std::weak_ptr<FB::JSObject> watch = object;
  host->retainJSObject(object);
  object.reset();
  EXPECT_FALSE(watch.expired());
  host->freeRetainedObjects();
  EXPECT_TRUE(watch.expired());
}

class TestPlugin : public FB::PluginCore {
 public:
  FB::JSAPIPtr createJSAPI() override {
    ++created;
    return std::make_shared<FB::JSAPIAuto>();
  }
  void onPluginReady() override { ++ready; }
  int created = 0, ready = 0;
};

TEST_F(HostTest, PluginCoreRootObjectAndOnload) {
  auto plugin = std::make_shared<TestPlugin>();
  auto onload = std::make_shared<fbtest::PageObject>(host);
  plugin->SetHost(host);
  plugin->setFSPath("/opt/plugins/libtest.so");
  plugin->setParams({{"onload", variant(FB::JSObjectPtr(onload))}, {"mode", variant("x")}});
  EXPECT_EQ(plugin->getFSPath(), "/opt/plugins/libtest.so");
  EXPECT_EQ(*plugin->getParam("mode"), "x");
  EXPECT_FALSE(plugin->getParam("onload")) << "not a text";
  EXPECT_FALSE(plugin->getParam("absent"));

  plugin->setReady();
  EXPECT_EQ(plugin->ready, 1);
  EXPECT_EQ(plugin->created, 0) << "the scripting object is made on demand";
  // Firing the 250 ms timer is what delivers the onload call, and the scripting object is created
  // for its argument.
  EXPECT_EQ(host->fireTimers(), std::vector<unsigned>{250u});
  auto calls = onload->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "");
  EXPECT_EQ(calls[0].second.at(0).cast<FB::JSAPIPtr>(), plugin->getRootJSAPI());
  // A repeated request returns the existing object, so the count stays at 1.
  plugin->getRootJSAPI();
  EXPECT_EQ(plugin->created, 1);
}

TEST_F(HostTest, OnloadIsDroppedWhenTheElementGoesFirst) {
  auto plugin = std::make_shared<TestPlugin>();
  auto onload = std::make_shared<fbtest::PageObject>(host);
  plugin->SetHost(host);
  plugin->setParams({{"onload", variant(FB::JSObjectPtr(onload))}});
  plugin->setReady();
  // Makes sure the call was pending, otherwise the empty result below would prove nothing.
  ASSERT_EQ(host->timerCount(), 1u);
  host->shutdown();
  host->fireTimers();
  EXPECT_TRUE(onload->takeCalls().empty());
  EXPECT_EQ(plugin->created, 0);
}

}  // namespace

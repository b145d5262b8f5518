// The host's main-thread loop: timers fire once each, in due order, also when there are many;
// cancelled ones never; repeating ones until cancelled; posted calls run in posting order.
#include "MainLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using host::MainLoop;

bool run(MainLoop& loop) {
  return loop.run(MainLoop::Clock::now() + std::chrono::seconds(60), [] { return false; });
}

TEST(MainLoopTest, ManyTimersFireOnceEachInDueOrder) {
  MainLoop loop;
  const uint32_t kTimers = 20000;
  std::vector<uint32_t> fired;
  std::vector<uint32_t> late, soon, cancelled;
  // Two groups: the later one added first. Within a group, due order is adding order. The
  // later group is due well after the adding ends, also on a loaded machine.
  for (uint32_t i = 0; i < kTimers / 2; ++i)
    late.push_back(loop.addTimer(1500, [&](uint32_t id) { fired.push_back(id); }));
  for (uint32_t i = 0; i < kTimers / 2; ++i)
    soon.push_back(loop.addTimer(0, [&](uint32_t id) { fired.push_back(id); }));
  for (size_t i = 0; i < late.size(); i += 3) {
    ASSERT_TRUE(loop.cancelTimer(late[i]));
    ASSERT_TRUE(loop.cancelTimer(soon[i]));
    cancelled.push_back(late[i]);
    cancelled.push_back(soon[i]);
  }
  EXPECT_FALSE(loop.cancelTimer(late[0])) << "cancelled already";
  ASSERT_TRUE(run(loop));

  std::vector<uint32_t> want;
  for (const std::vector<uint32_t>* group : {&soon, &late})
    for (size_t i = 0; i < group->size(); ++i)
      if (i % 3 != 0) want.push_back((*group)[i]);
  EXPECT_EQ(want, fired);
  for (uint32_t id : fired) EXPECT_FALSE(loop.cancelTimer(id)) << "fired timers are gone";
}

TEST(MainLoopTest, TimersAddedAndCancelledWhileFiring) {
  MainLoop loop;
  std::vector<std::string> log;
  uint32_t repeating = 0, victim = 0;
  int rounds = 0;
  // Each timer is added by the one before it, so that the order does not depend on how
  // late the loop wakes (a loaded machine may wake it after several deadlines).
  repeating = loop.addTimer(
      1,
      [&](uint32_t id) {
        EXPECT_EQ(repeating, id);
        log.push_back("repeat");
        if (++rounds == 3) {
          EXPECT_TRUE(loop.cancelTimer(id));
          loop.addTimer(1, [&](uint32_t) {
            log.push_back("first");
            EXPECT_TRUE(loop.cancelTimer(victim));
            loop.addTimer(0, [&](uint32_t) { log.push_back("added while firing"); });
          });
        }
      },
      true);
  victim = loop.addTimer(60000, [&](uint32_t) { log.push_back("never"); });
  ASSERT_TRUE(run(loop));
  EXPECT_EQ((std::vector<std::string>{"repeat", "repeat", "repeat", "first", "added while firing"}), log);
}

TEST(MainLoopTest, PostedCallsFromOtherThreadsAndTheEnd) {
  MainLoop loop;
  static std::vector<int> order;
  order.clear();
  static int values[3] = {1, 2, 3};
  auto record = [](void* p) { order.push_back(*static_cast<int*>(p)); };
  std::thread([&] {
    for (int& v : values) loop.post(record, &v);
  }).join();
  loop.addTimer(10, [&](uint32_t) { loop.finish(7); });
  loop.addTimer(50, [&](uint32_t) { order.push_back(99); });  // after the end: never
  ASSERT_TRUE(run(loop));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(7, loop.status());
  // A deadline that passes ends the run with false.
  MainLoop stuck;
  stuck.addTimer(100000, [](uint32_t) {});
  EXPECT_FALSE(stuck.run(MainLoop::Clock::now() + std::chrono::milliseconds(20), [] { return false; }));
}

}  // namespace

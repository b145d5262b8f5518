// The main-thread loop of the host: calls posted from any thread, timers, the state of the run
// (finished with a status, or failed) and the watchdog that ends a run whose main thread stays
// blocked past the time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace host {

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // A timer's function gets the timer's id.
  using TimerFunction = std::function<void(uint32_t)>;

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // ---- The run (main thread) ----
  // The page ends the run with status (0 to 255, the process's exit status).
  void finish(int status);
  // Prints "vexil-host: " and text; the run ends with status 1.
  void fail(const std::string& text);
  bool running() const { return !finished_ && !failed_; }
  bool failed() const { return failed_; }
  int status() const { return status_; }

  // ---- Posted calls ----
  // Any thread: func(data) runs on the main thread, in posting order.
  void post(void (*func)(void*), void* data);
  // Runs what has been posted so far.
  void runPosted();

  // ---- Timers (main thread) ----
  // Calls fire once after ms; a repeating timer fires every ms under the same id until it is
  // cancelled. Timer ids start at 1 and are never reused.
  uint32_t addTimer(unsigned ms, TimerFunction fire, bool repeat = false);
  // false when there is no such timer (it fired or was cancelled).
  bool cancelTimer(uint32_t id);
  void clearTimers() {
    timers_.clear();
    due_.clear();
  }

  // Runs posted calls and due timers until the run ends, or until nothing can happen any more:
  // nothing posted, no timer and waiting() false. Returns false when the deadline passed.
  bool run(Clock::time_point deadline, const std::function<bool()>& waiting);

  // ---- Watchdog ----
  // A page or plug-in that blocks the main thread cannot reach the loop's time check: once
  // started, the watchdog ends the process (status 2) shortly after the deadline unless
  // stopWatchdog() came first. timeout (in seconds) is for its message.
  void startWatchdog(Clock::time_point deadline, double timeout);
  void stopWatchdog() { *loopEnded_ = true; }

 private:
  struct Timer {
    Clock::time_point due;
    TimerFunction fire;
    unsigned ms;
    bool repeat;
  };
  using DueKey = std::pair<Clock::time_point, uint32_t>;  // (due, id): firing order

  void runDueTimers();

  bool finished_ = false;
  bool failed_ = false;
  int status_ = 0;

  std::mutex postedMutex_;
  std::condition_variable postedCv_;
  std::deque<std::pair<void (*)(void*), void*>> posted_;

  std::map<uint32_t, Timer> timers_;
  std::set<DueKey> due_;  // the timers by due time, so that the next one is found at once
  uint32_t nextTimerId_ = 1;

  // Shared with the detached watchdog thread, which may outlive the loop.
  std::shared_ptr<std::atomic<bool>> loopEnded_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace host

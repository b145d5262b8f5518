/*
 * Drives the main thread: a pass of run() executes the posted calls, then the timers that are due,
 * and then sleeps until a post, the next due time or the deadline. Other threads share the posted
 * queue under postedMutex_, while timers and run state have no lock and belong to the main thread.
 * A timer sits in two containers, timers_ by id and due_ by (due, id), which must change together.
 */
#include "MainLoop.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace host {

void MainLoop::finish(int status) {
  status_ = status;
  finished_ = true;
}

void MainLoop::fail(const std::string& text) {
  std::fprintf(stderr, "vexil-host: %s\n", text.c_str());
  std::fflush(stderr);
  failed_ = true;
}

void MainLoop::post(void (*func)(void*), void* data) {
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    posted_.emplace_back(func, data);
  }
  postedCv_.notify_all();
}

void MainLoop::runPosted() {
  std::deque<std::pair<void (*)(void*), void*>> batch;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    // The batch runs after the lock is released, so a posted function may itself post without a
    // deadlock; its call waits for the next runPosted().
    batch.swap(posted_);
  }
  for (auto& call : batch) call.first(call.second);
}

uint32_t MainLoop::addTimer(unsigned ms, TimerFunction fire, bool repeat) {
  uint32_t id = nextTimerId_++;
  const auto due = Clock::now() + std::chrono::milliseconds(ms);
  timers_[id] = Timer{due, std::move(fire), ms, repeat};
  due_.emplace(due, id);
  return id;
}

bool MainLoop::cancelTimer(uint32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  due_.erase(DueKey(it->second.due, id));
  timers_.erase(it);
  return true;
}

void MainLoop::runDueTimers() {
  const auto now = Clock::now();
  // now is read once, so a 10 ms timer that runs 3 ms late is re-armed past it and this loop ends.
  // running() is tested again because a timer function may end the run.
  while (running() && !due_.empty() && due_.begin()->first <= now) {
    const uint32_t id = due_.begin()->second;
    due_.erase(due_.begin());
    auto next = timers_.find(id);
    TimerFunction fire = std::move(next->second.fire);
    if (next->second.repeat) {
      // Re-armed before it runs, so that the function may cancel it.
      next->second.due = Clock::now() + std::chrono::milliseconds(next->second.ms);
      next->second.fire = fire;
      due_.emplace(next->second.due, id);
    } else {
      timers_.erase(next);
    }
    fire(id);
  }
}

bool MainLoop::run(Clock::time_point deadline, const std::function<bool()>& waiting) {
  while (running()) {
    runPosted();
    runDueTimers();
    if (!running()) break;
    std::unique_lock<std::mutex> lock(postedMutex_);
    // A call may have been posted while the timers ran; leaving the scope here also unlocks the
    // mutex before runPosted() takes it.
    if (!posted_.empty()) continue;
    if (timers_.empty() && !waiting()) return true;  // nothing can happen any more
    auto wake = deadline;
    if (!due_.empty()) wake = std::min(wake, due_.begin()->first);
    if (Clock::now() >= deadline) return false;
    postedCv_.wait_until(lock, wake, [this] { return !posted_.empty(); });
  }
  return true;
}

void MainLoop::startWatchdog(Clock::time_point deadline, double timeout) {
  std::thread([ended = loopEnded_, deadline, timeout] {
    std::this_thread::sleep_until(deadline + std::chrono::seconds(2));
    if (*ended) return;
    std::fprintf(stderr, "vexil-host: time limit of %g s reached while the main thread was blocked\n", timeout);
    std::fflush(stderr);
    std::_Exit(2);
  }).detach();
}

}  // namespace host

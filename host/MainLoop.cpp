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
    batch.swap(posted_);
  }
  for (auto& call : batch) call.first(call.second);
}

uint32_t MainLoop::addTimer(unsigned ms, TimerFunction fire, bool repeat) {
  uint32_t id = nextTimerId_++;
  timers_[id] = Timer{Clock::now() + std::chrono::milliseconds(ms), std::move(fire), ms, repeat};
  return id;
}

bool MainLoop::cancelTimer(uint32_t id) { return timers_.erase(id) != 0; }

void MainLoop::runDueTimers() {
  const auto now = Clock::now();
  for (;;) {
    if (!running()) return;
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= now && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    if (next == timers_.end()) return;
    const uint32_t id = next->first;
    TimerFunction fire = std::move(next->second.fire);
    if (next->second.repeat) {
      // Re-armed before it runs, so that the function may cancel it.
      next->second.due = Clock::now() + std::chrono::milliseconds(next->second.ms);
      next->second.fire = fire;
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
    if (!posted_.empty()) continue;
    if (timers_.empty() && !waiting()) return true;  // nothing can happen any more
    auto wake = deadline;
    for (auto& t : timers_) wake = std::min(wake, t.second.due);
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

// Small stand-ins for the browser side: a host whose main-thread loop the test drives, and
// page objects kept in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "fb/BrowserHost.h"
#include "fb/JSObject.h"

namespace fbtest {

// The test's thread is the main thread. pump() runs the posted calls like a browser would.
class LoopHost : public FB::BrowserHost {
 public:
  // Runs posted calls until none is pending.
  size_t pump() {
    size_t n = 0;
    while (takeWake()) n += runPendingCalls();
    return n;
  }
  // Waits up to ms for a wake request from another thread, then pumps.
  size_t pumpWait(int ms) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return wake_; });
    lock.unlock();
    return pump();
  }
  // Fires the timers requested so far, in order, and returns their delays.
  std::vector<unsigned> fireTimers() {
    auto timers = std::move(timers_);
    timers_.clear();
    std::vector<unsigned> delays;
    for (auto& t : timers) {
      delays.push_back(t.first);
      t.second();
    }
    return delays;
  }
  size_t timerCount() const { return timers_.size(); }
  int wakes() const { return wakes_; }

 protected:
  void requestMainThreadRun() override {
    std::lock_guard<std::mutex> lock(m_);
    wake_ = true;
    ++wakes_;
    cv_.notify_all();
  }
  bool requestTimer(unsigned delayMs, std::function<void()> fire) override {
    timers_.emplace_back(delayMs, std::move(fire));
    return true;
  }
  void cancelTimers() override { timers_.clear(); }

 private:
  bool takeWake() {
    std::lock_guard<std::mutex> lock(m_);
    bool w = wake_;
    wake_ = false;
    return w;
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool wake_ = false;
  std::atomic<int> wakes_{0};
  std::vector<std::pair<unsigned, std::function<void()>>> timers_;
};

// A page object: a property bag, callable as a function (calls are recorded).
class PageObject : public FB::JSObject {
 public:
  explicit PageObject(const FB::BrowserHostPtr& host, std::map<std::string, FB::variant> props = {})
      : FB::JSObject(host), props_(std::move(props)) {}

  static std::shared_ptr<PageObject> array(const FB::BrowserHostPtr& host, const FB::VariantList& items) {
    std::map<std::string, FB::variant> props;
    for (size_t i = 0; i < items.size(); ++i) props[std::to_string(i)] = items[i];
    props["length"] = static_cast<int>(items.size());
    return std::make_shared<PageObject>(host, props);
  }

  FB::variant Invoke(const std::string& method, const FB::VariantList& args) override {
    std::lock_guard<std::mutex> lock(m_);
    calls.emplace_back(method, args);
    return FB::variant();
  }
  bool HasMethod(const std::string&) override { return false; }
  bool HasProperty(const std::string& name) override { return props_.count(name) != 0; }
  FB::variant GetProperty(const std::string& name) override {
    auto it = props_.find(name);
    return it == props_.end() ? FB::variant(FB::FBVoid()) : it->second;
  }
  FB::variant GetProperty(int index) override { return GetProperty(std::to_string(index)); }
  void SetProperty(const std::string& name, const FB::variant& value) override { props_[name] = value; }
  void SetProperty(int index, const FB::variant& value) override { props_[std::to_string(index)] = value; }
  void getMemberNames(std::vector<std::string>& names) override {
    names.clear();
    for (const auto& p : props_) names.push_back(p.first);
  }

  std::vector<std::pair<std::string, FB::VariantList>> takeCalls() {
    std::lock_guard<std::mutex> lock(m_);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, FB::VariantList>> calls;
  std::map<std::string, FB::variant> props_;
};

// A page object with one member "a" and the "length" 2, whose every other read runs out of
// memory.
class ExhaustingObject : public PageObject {
 public:
  explicit ExhaustingObject(const FB::BrowserHostPtr& host) : PageObject(host, {{"a", 1}}) {}
  FB::variant GetProperty(const std::string& name) override {
    if (name == "length") return FB::variant(2);
    throw std::bad_alloc();
  }
  FB::variant GetProperty(int) override { throw std::bad_alloc(); }
};

}  // namespace fbtest

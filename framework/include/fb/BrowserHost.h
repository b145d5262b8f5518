// FB::BrowserHost: one plug-in instance's link to the browser, above all its main-thread queue.
//
// Calls posted with ScheduleOnMainThread run on the browser's main thread in posting order
// (per host). shutdown() drops every call not yet run and refuses those posted later from
// other threads; the browser boundary shuts the host down when the plug-in element goes away,
// after the instance's shutdown(), so that no callback of the instance's work reaches the page
// afterwards. A call posted on the main thread after shutdown (the page called a scripting
// object of a removed element, which answers through a callback) still runs.
//
// An environment (the NPAPI boundary, a test) derives from it and implements
// requestMainThreadRun(), which must make the browser call runPendingCalls() on the main thread
// soon, and requestTimer() for delayed calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fb/exceptions.h"
#include "fb/variant.h"

namespace FB {

class BrowserHost;
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
 public:
  // The constructing thread is taken as the main thread.
  BrowserHost();
  virtual ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Posts a call to the main thread; any thread. Returns false, dropping the call, when the
  // host is shut down and the caller is not the main thread. keepAlive (may be null) is held until the call has run or been dropped.
  bool ScheduleOnMainThread(const std::shared_ptr<void>& keepAlive, std::function<void()> call);
  bool ScheduleOnMainThread(std::function<void()> call) { return ScheduleOnMainThread(nullptr, std::move(call)); }

  // Runs call on the main thread after delayMs milliseconds (main thread only). Dropped by
  // shutdown(). Returns false when the host is shut down or the browser has no timer.
  bool ScheduleOnMainThreadAfter(unsigned delayMs, std::function<void()> call);

  // Runs f on the main thread and returns its result: at once on the main thread; from another
  // thread it posts f and waits. Throws FB::script_error when the host is closing or shut down
  // before f has run; rethrows f's exception.
  template <class R>
  R CallOnMainThread(const std::function<R()>& f);

  bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

  // Refuses new waiting calls from other threads and releases the ones that wait (they fail);
  // posted calls are still queued. Called first when the element goes away.
  void closeSyncCalls();
  // Drops every posted call not yet run and every timer; refuses new timers and calls from
  // other threads. Idempotent.
  void shutdown();
  bool isShutDown() const;

  // Keeps page objects alive until freeRetainedObjects().
  void retainJSObject(const JSObjectPtr& object);
  void releaseJSObject(const JSObjectPtr& object);
  // Releases the page objects the host holds (retained ones and the environment's own).
  void freeRetainedObjects();

  // Runs, on the main thread, the calls that were pending when it was entered, in posting order.
  // Calls posted meanwhile wait for the next run. A call that throws is logged at debug level and
  // the next one runs; nothing leaves. Returns the number of calls run.
  size_t runPendingCalls();

 protected:
  virtual void requestMainThreadRun() = 0;
  // Calls fire() once on the main thread after delayMs; returns false if impossible.
  virtual bool requestTimer(unsigned delayMs, std::function<void()> fire);
  // Cancels the environment's timers (part of shutdown).
  virtual void cancelTimers() {}
  virtual void freeEnvironmentObjects() {}

 private:
  // A call from another thread that waits for the main thread. The state is shared with the
  // posted call, so a waiter that gives up leaves nothing behind that the call could touch.
  struct SyncWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool refused = false;
    std::exception_ptr error;
  };
  template <class R>
  struct SyncCall : SyncWait {
    std::shared_ptr<R> result;
  };
  // Queues run() unless sync calls are closed (then marks the wait refused).
  void postWaiting(const std::shared_ptr<SyncWait>& wait, std::function<void()> run);

  const std::thread::id m_mainThread;
  mutable std::mutex m_mutex;
  struct Posted {
    std::shared_ptr<void> keepAlive;
    std::function<void()> call;
    bool afterShutdown;
  };
  std::deque<Posted> m_queue;
  bool m_runRequested = false;
  bool m_shutDown = false;
  bool m_syncClosed = false;
  std::vector<std::shared_ptr<SyncWait>> m_waits;
  std::vector<JSObjectPtr> m_retained;
};

template <class R>
R BrowserHost::CallOnMainThread(const std::function<R()>& f) {
  if (isMainThread()) return f();
  auto call = std::make_shared<SyncCall<R>>();
  std::weak_ptr<SyncCall<R>> weak = call;
  postWaiting(call, [weak, f] {
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard<std::mutex> lock(c->m);
      if (c->refused) return;
    }
    try {
      if constexpr (std::is_void_v<R>) f();
      else c->result = std::make_shared<R>(f());
    } catch (...) {
      c->error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(c->m);
    c->done = true;
    c->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(call->m);
  call->cv.wait(lock, [&] { return call->done || call->refused; });
  if (!call->done) throw script_error("The browser host is shutting down");
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) return std::move(*call->result);
}

}  // namespace FB

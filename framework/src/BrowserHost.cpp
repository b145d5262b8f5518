/*
 * Brings calls from other threads to the main thread of one browser instance and closes that route
 * in stages. Scheduled calls wait in m_queue until the derived host arranges a run of
 * runPendingCalls; callers that block on a result are also listed in m_waits, so they can be woken
 * with a refusal. One mutex guards the queue, the waits, the retained page objects and the flags.
 * closeSyncCalls ends only the blocking calls, shutdown also drops the queue, and
 * freeRetainedObjects belongs after both.
 */
#include "fb/BrowserHost.h"

#include <algorithm>

#include "fb/JSObject.h"
#include "fb/logging.h"

namespace FB {

// The constructing thread counts as the main thread from here on, so hosts must be created there.
BrowserHost::BrowserHost() : m_mainThread(std::this_thread::get_id()) {}

BrowserHost::~BrowserHost() = default;

bool BrowserHost::ScheduleOnMainThread(const std::shared_ptr<void>& keepAlive, std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // After shutdown the main thread may still post; the stored flag lets runPendingCalls run such
    // calls.
    if (m_shutDown && !isMainThread()) return false;
    m_queue.push_back(Posted{keepAlive, std::move(call), m_shutDown});
    // Three posts before a run cause one request, made outside the lock.
    if (!m_runRequested) {
      m_runRequested = true;
      wake = true;
    }
  }
  if (wake) requestMainThreadRun();
  return true;
}

void BrowserHost::postWaiting(const std::shared_ptr<SyncWait>& wait, std::function<void()> run) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_syncClosed && !m_shutDown) {
      m_waits.erase(std::remove_if(m_waits.begin(), m_waits.end(),
                                   [](const std::shared_ptr<SyncWait>& w) {
                                     std::lock_guard<std::mutex> l(w->m);
                                     return w->done;
                                   }),
                    m_waits.end());
      m_waits.push_back(wait);
    } else {
      std::lock_guard<std::mutex> l(wait->m);
      wait->refused = true;
      return;
    }
  }
  // shutdown() may have come in since the lock was released, so the post can still be refused.
  if (!ScheduleOnMainThread(std::move(run))) {
    std::lock_guard<std::mutex> l(wait->m);
    wait->refused = true;
  }
}

bool BrowserHost::ScheduleOnMainThreadAfter(unsigned delayMs, std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown) return false;
  }
  // A weak pointer, so a pending timer does not keep the host alive.
  std::weak_ptr<BrowserHost> weak = shared_from_this();
  return requestTimer(delayMs, [weak, call] {
    auto self = weak.lock();
    if (self && !self->isShutDown()) call();
  });
}

bool BrowserHost::requestTimer(unsigned, std::function<void()>) { return false; }

void BrowserHost::closeSyncCalls() {
  std::vector<std::shared_ptr<SyncWait>> waits;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncClosed = true;
    waits.swap(m_waits);
  }
  for (auto& w : waits) {
    std::lock_guard<std::mutex> l(w->m);
    if (!w->done) {
      w->refused = true;
      w->cv.notify_all();
    }
  }
}

void BrowserHost::shutdown() {
  closeSyncCalls();
  decltype(m_queue) dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown) return;
    m_shutDown = true;
    dropped.swap(m_queue);
  }
  cancelTimers();
  // The dropped calls (and what they keep alive) are destroyed here, outside the lock.
}

bool BrowserHost::isShutDown() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_shutDown;
}

void BrowserHost::retainJSObject(const JSObjectPtr& object) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_retained.push_back(object);
}

void BrowserHost::releaseJSObject(const JSObjectPtr& object) {
  // Declared before the lock and so destroyed after it: the object's destructor may call back into
  // the host, and this mutex is not recursive.
  JSObjectPtr keep;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_retained.begin(); it != m_retained.end(); ++it) {
    if (*it == object) {
      keep = *it;
      m_retained.erase(it);
      break;
    }
  }
}

void BrowserHost::freeRetainedObjects() {
  std::vector<JSObjectPtr> retained;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    retained.swap(m_retained);
  }
  retained.clear();
  freeEnvironmentObjects();
}

size_t BrowserHost::runPendingCalls() {
  decltype(m_queue) batch;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared together with the swap, so a call posted during the run requests a new one.
    m_runRequested = false;
    batch.swap(m_queue);
  }
  size_t n = 0;
  for (auto& item : batch) {
    if (!item.afterShutdown && isShutDown()) continue;  // a call may remove its own element
    ++n;
    // A posted call's failure has nobody to go to; it must not cost the calls after it, nor
    // leave through the browser's async-call trampoline.
    try {
      item.call();
    } catch (const std::exception& e) {
      FBLOG_DEBUG("FB::BrowserHost::runPendingCalls()", "posted call failed: " << e.what());
    } catch (...) {
      FBLOG_DEBUG("FB::BrowserHost::runPendingCalls()", "posted call failed");
    }
  }
  return n;
}

}  // namespace FB

// Keyward: the plug-in instance, one per plug-in element of a page. It owns the instance's
// worker, makes the process-wide PIN cache and crypto object on first use, and makes the
// element's scripting object.
//
// Everything here runs on the browser's main thread except the scheduled tasks, which run
// on the instance's worker thread one at a time, in the order they were scheduled.
#pragma once

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "TaskPool.h"
#include "fb/PluginCore.h"

class CryptoBase;
class PinCacheBase;

class Keyward : public FB::PluginCore {
 public:
  // Module-wide set-up and tear-down (PluginFactory::globalPluginInitialize and
  // globalPluginDeinitialize). StaticInitialize does nothing; StaticDeinitialize deletes the
  // process-wide crypto object and releases the two library wrappers. The PIN cache stays
  // until the next crypto object is made or the module is unloaded.
  static void StaticInitialize();
  static void StaticDeinitialize();

  // The process-wide objects (null until the first successful setFSPath). Owned here; the
  // crypto object is valid until StaticDeinitialize.
  static CryptoBase* crypto();
  static PinCacheBase* pinCache();

  // Starts the worker thread.
  Keyward();
  // Drains the queue and joins the worker before the scripting object, which the tasks
  // use without owning it, is released.
  ~Keyward() override;

  // Queues a copy of `task` for the worker and returns at once.
  void schedule(const boost::function<void()>& task);

  // Stores the path; while no crypto object exists, makes the PIN cache and the crypto
  // object from the folder that holds `path`. A failure leaves this function (the path
  // stays stored; a new PIN cache stays in place) and the next call tries again.
  void setFSPath(const std::string& path) override;
  // Blocks until every task queued so far has run. The worker keeps running.
  void shutdown() override;
  // The element's scripting object. Throws std::bad_weak_ptr when the instance is not
  // shared-owned.
  FB::JSAPIPtr createJSAPI() override;
  // Handles no event.
  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  bool isWindowless() override;

 private:
  static std::unique_ptr<CryptoBase> m_crypto;

  std::unique_ptr<TaskPool> m_pool;
};

typedef std::shared_ptr<Keyward> KeywardPtr;

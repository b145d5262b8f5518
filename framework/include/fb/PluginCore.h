// FB::PluginCore: the base of a plug-in instance, one per plug-in element of a page.
//
// What the framework does with an instance, in order (NPAPI boundary):
//  1. FactoryBase::createPlugin(mimetype) makes it (shared-owned by the framework);
//  2. setFSPath(path of the plug-in's module file, "" if it cannot be worked out);
//  3. SetHost(browser host), setParams(element parameters: each value a text, except that
//     parameters whose names begin with "on" and name a page function hold that function as
//     an FB::JSObjectPtr);
//  4. setReady(): onPluginReady(), then, if the "onload" parameter is a page function, that
//     function is called 250 ms later on the main thread with getRootJSAPI() as its argument;
//  5. getRootJSAPI() when the page first asks for the element's scripting object: it calls
//     createJSAPI() once and keeps the result;
//  6. when the element goes away: shutdown(), then the host's shutdown() (calls still posted
//     are dropped), then the framework releases its reference, so that the destructor runs.
// A failure thrown by steps 1-3 refuses the element: its text is printed on standard output
// and the browser gets the generic NPAPI error.
//
// A plug-in must derive from PluginCore and implement createJSAPI(). Its destructor should
// release the root scripting object (releaseRootJSAPI()) and call
// m_host->freeRetainedObjects() once its worker threads have stopped using page objects.
#pragma once

#include <boost/optional.hpp>

#include <memory>
#include <string>

#include "fb/BrowserHost.h"
#include "fb/JSAPI.h"

namespace FB {

class PluginEvent;
class PluginEventSource;
class PluginWindow;
class BrowserStream;
using BrowserStreamPtr = std::shared_ptr<BrowserStream>;

class PluginCore;
using PluginCorePtr = std::shared_ptr<PluginCore>;

class PluginCore : public std::enable_shared_from_this<PluginCore> {
 public:
  PluginCore();
  virtual ~PluginCore();
  PluginCore(const PluginCore&) = delete;
  PluginCore& operator=(const PluginCore&) = delete;

  // Events of a windowed plug-in; no event source exists here. Return true if handled.
  virtual bool HandleEvent(PluginEvent* event, PluginEventSource* source);
  virtual void SetHost(const BrowserHostPtr& host);
  virtual PluginWindow* GetWindow() const;
  virtual void setScriptingOnly(bool scriptingOnly);
  virtual bool isScriptingOnly();
  virtual void SetWindow(PluginWindow* window);
  virtual void ClearWindow();
  virtual void setReady();
  virtual void onPluginReady();
  // The element is going away; called before the host shuts down.
  virtual void shutdown();
  virtual JSAPIPtr createJSAPI() = 0;
  // The root scripting object, made by createJSAPI() on the first call.
  virtual JSAPIPtr getRootJSAPI();
  virtual bool isWindowless();
  // Stores the path of the plug-in's module file.
  virtual void setFSPath(const std::string& path);
  virtual void setParams(const VariantMap& params);
  // A parameter's text, none when it is missing or not a text.
  virtual boost::optional<std::string> getParam(const std::string& name);
  // A parameter as given (empty when missing).
  virtual variant getParamVariant(const std::string& name);
  virtual bool handleUnsolicitedStream(BrowserStreamPtr stream);
  virtual BrowserHostPtr getHost() const;

  const std::string& getFSPath() const { return m_filesystemPath; }

  // Delay between setReady() and the call of the "onload" page function.
  static constexpr unsigned kOnloadDelayMs = 250;

 protected:
  void releaseRootJSAPI() { m_api.reset(); }

  BrowserHostPtr m_host;
  JSAPIPtr m_api;
  std::string m_filesystemPath;
  VariantMap m_params;
  PluginWindow* m_window = nullptr;
  bool m_scriptingOnly = false;
  bool m_ready = false;
};

}  // namespace FB

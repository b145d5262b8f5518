// The NPAPI side of the framework: the browser host of one NPAPI instance, the page objects it
// hands to the plug-in (NPObjectAPI) and the NPObjects it hands to the page for scripting
// objects (NPJavascriptObject), and the conversions between NPVariant and FB::variant.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fb/BrowserHost.h"
#include "fb/JSAPI.h"
#include "fb/JSObject.h"
#include "fb/PluginCore.h"
#include "npapi/np_types.h"

namespace FB {

// The browser's function table, copied at NP_Initialize.
const NPNetscapeFuncs& npn();
void setNpn(const NPNetscapeFuncs* funcs);

std::string npIdentifierName(NPIdentifier id);  // an int identifier gives its decimal text

class NPObjectAPI;

class NpapiBrowserHost : public BrowserHost {
 public:
  explicit NpapiBrowserHost(NPP npp);
  ~NpapiBrowserHost() override;

  NPP getNPP() const { return m_npp; }

  // Main thread only.
  variant getVariant(const NPVariant* value);
  // Fills *out (owned by the caller, to be released with NPN_ReleaseVariantValue).
  void getNPVariant(NPVariant* out, const variant& value);
  // The page's view of a scripting object, retained for the caller. A weak one does not keep
  // the object alive; once it has gone, every access fails with "This object is no longer valid".
  NPObject* getScriptableObject(const JSAPIPtr& api, bool weak = false);
  // The page's window object, retained by the host; null if the browser has none.
  NPObject* windowObject();

  // NPObjectAPI bookkeeping: the host releases what is still retained at freeRetainedObjects().
  void track(NPObjectAPI* object);
  // Releases the NPObject now on the main thread, later (on the main thread) from another.
  void untrack(NPObjectAPI* object, NPObject* npobject);
  // Runs deferred releases, then the posted calls (the async-call trampoline).
  void runMainThreadWork();

  // Called when the wrapper NPObject of a scripting object is deallocated.
  void forgetScriptable(NPObject* object);

  // Main thread only: object[id] = value.
  void setMember(NPObject* object, NPIdentifier id, const variant& value);

 protected:
  void requestMainThreadRun() override;
  bool requestTimer(unsigned delayMs, std::function<void()> fire) override;
  void cancelTimers() override;
  void freeEnvironmentObjects() override;

 private:
  static void timerFired(NPP npp, uint32_t id);
  // A new page object made by window[constructor]() with the given members, retained for the
  // caller.
  NPObject* newPageObject(const char* constructor, const std::vector<std::pair<NPIdentifier, const variant*>>& members);

  NPP m_npp;
  NPObject* m_window = nullptr;
  std::mutex m_trackMutex;
  std::map<NPObjectAPI*, NPObject*> m_tracked;
  std::vector<NPObject*> m_deferred;
  std::map<uint32_t, std::function<void()>> m_timers;
  std::map<std::pair<JSAPI*, bool>, NPObject*> m_scriptables;
};
using NpapiBrowserHostPtr = std::shared_ptr<NpapiBrowserHost>;

// A page object held by the plug-in.
class NPObjectAPI : public JSObject {
 public:
  NPObjectAPI(NPObject* object, const NpapiBrowserHostPtr& host);
  ~NPObjectAPI() override;

  variant Invoke(const std::string& method, const VariantList& args) override;
  bool HasMethod(const std::string& name) override;
  bool HasProperty(const std::string& name) override;
  variant GetProperty(const std::string& name) override;
  variant GetProperty(int index) override;
  void SetProperty(const std::string& name, const variant& value) override;
  void SetProperty(int index, const variant& value) override;
  void getMemberNames(std::vector<std::string>& names) override;
  void getArrayValues(VariantList& out) override;
  void getObjectValues(VariantMap& out) override;
  const void* identity() const override { return m_object; }

  NPObject* getNPObject() const { return m_object; }
  // Set by the host when it has released the object (freeRetainedObjects).
  void detach() { m_detached = true; }

 private:
  template <class R>
  R onMain(const std::function<R()>& f);
  NpapiBrowserHost& host() const { return static_cast<NpapiBrowserHost&>(*m_host); }
  variant getNamed(NPIdentifier id);

  NPObject* m_object;
  std::atomic<bool> m_detached{false};
};

// The per-instance object behind NPP::pdata.
class NpapiPlugin {
 public:
  NpapiPlugin(const NpapiBrowserHostPtr& host, const std::string& mimetype) : m_host(host), m_mimetype(mimetype) {}
  virtual ~NpapiPlugin() = default;

  NpapiBrowserHostPtr m_host;
  std::string m_mimetype;
  PluginCorePtr m_plugin;
};

}  // namespace FB

// The plug-in side of NPAPI: the plug-in modules, their instances (the page's elements) and the
// browser functions (NPN_*) given to the modules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MainLoop.h"
#include "NpRuntime.h"
#include "ScriptBridge.h"
#include "npapi/np_types.h"

namespace host {

// The pieces of text between the separators (empty ones too).
std::vector<std::string> split(const std::string& text, char separator);

struct Module {
  std::string path;
  void* handle = nullptr;
  NPPluginFuncs funcs;
  NP_ShutdownFunc shutdown = nullptr;
  std::vector<std::string> mimeTypes;
};

// An element of the page: one instance of a module.
struct Element {
  int id = 0;
  std::string type;
  Module* module = nullptr;
  NPP_t npp{nullptr, nullptr};
  bool alive = false;  // made and not destroyed yet
};

class PluginHost {
 public:
  // The browser functions have no user pointer: they reach the one host of the process through
  // a single pointer, set here. The host must therefore live until the process ends, as long as
  // any module may call it.
  PluginHost(NpRuntime& runtime, ScriptBridge& bridge, MainLoop& loop);
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Loads and initialises a module file (a relative path is taken from the current folder, also
  // without a slash); prints why and returns false when it cannot.
  bool loadModule(const std::string& path);
  // The module that handles a MIME type, or null.
  Module* moduleFor(const std::string& type);
  // Shuts every module down (NP_Shutdown); the modules stay loaded.
  void shutdownModules();

  // Makes an element of type with the parameters (names[i] = values[i]); null with the reason
  // in error when the plug-in refuses it. A refused element keeps its id.
  Element* createElement(Module* module, const std::string& type, const std::vector<std::string>& names,
                         const std::vector<std::string>& values, std::string& error);
  // The element's scripting object, retained for the caller; null when it has none.
  NPObject* scriptableObject(Element* e);
  // Destroys the element's instance (NPP_Destroy); nothing for null or a removed element.
  static void destroy(Element* e);
  void destroyElements();
  bool anyElementAlive() const;

 private:
  static PluginHost& host() { return *current_; }
  void initBrowserFuncs();

  // The browser functions.
  static NPError npnGetValue(NPP, NPNVariable variable, void* value);
  static NPIdentifier npnGetStringIdentifier(const NPUTF8* name);
  static void npnGetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids);
  static NPIdentifier npnGetIntIdentifier(int32_t n);
  static NPObject* npnCreateObject(NPP npp, NPClass* cls);
  static NPObject* npnRetainObject(NPObject* o);
  static void npnReleaseObject(NPObject* o);
  static void npnReleaseVariantValue(NPVariant* v);
  static void npnSetException(NPObject*, const NPUTF8* message);
  static bool npnInvoke(NPP, NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result);
  static bool npnInvokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result);
  static bool npnGetProperty(NPP, NPObject* o, NPIdentifier name, NPVariant* result);
  static bool npnSetProperty(NPP, NPObject* o, NPIdentifier name, const NPVariant* value);
  static bool npnRemoveProperty(NPP, NPObject* o, NPIdentifier name);
  static bool npnHasProperty(NPP, NPObject* o, NPIdentifier name);
  static bool npnHasMethod(NPP, NPObject* o, NPIdentifier name);
  static bool npnEnumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count);
  static void npnPluginThreadAsyncCall(NPP, void (*func)(void*), void* data);
  static uint32_t npnScheduleTimer(NPP npp, uint32_t interval, NPBool repeat, void (*timerFunc)(NPP, uint32_t));
  static void npnUnscheduleTimer(NPP, uint32_t id);

  static PluginHost* current_;

  NpRuntime& runtime_;
  ScriptBridge& bridge_;
  MainLoop& loop_;
  NPNetscapeFuncs browserFuncs_;
  std::vector<std::unique_ptr<Module>> modules_;
  // Elements stay allocated until the end: a plug-in may keep a removed instance's NPP.
  std::vector<std::unique_ptr<Element>> elements_;
};

}  // namespace host

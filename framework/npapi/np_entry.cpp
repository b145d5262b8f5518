// The plug-in module's NPAPI entry points and the NPP_* functions, over the framework.
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "NpapiBrowserHost.h"
#include "fb/FactoryBase.h"
#include "fb/logging.h"

// Default visibility keeps these names findable by the browser's symbol lookup even if the module
// is built with hidden symbols, and C linkage keeps them unmangled.
#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

extern "C" {
NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* pFuncs);
NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
NP_EXPORT(NPError) NP_Shutdown(void);
NP_EXPORT(const char*) NP_GetMIMEDescription(void);
NP_EXPORT(NPError) NP_GetValue(void* future, NPPVariable variable, void* value);
}

namespace FB {
namespace {

// NP_Initialize calls not yet matched by NP_Shutdown. Only the step from 0 to 1 sets the module
// up, and only the step from 1 to 0 takes it down.
int gInitCount = 0;

// A failure the browser cannot be told about in words goes to standard output.
void printFailure(const std::exception& e) {
  std::printf("%s\n", e.what());
  // Standard output may be a buffered pipe or file, so the line is pushed out at once.
  std::fflush(stdout);
}

// The full path of the module file that holds this code, worked out once per process;
// empty if it cannot be.
const std::string& modulePath() {
  static const std::string path = [] {
    Dl_info info;
    // The address looked up lies in this module, so dladdr names the plug-in's own file and not
    // the browser's executable. If realpath fails, the name is used as the loader gave it, which
    // may be relative.
    if (!dladdr(reinterpret_cast<void*>(&NP_Initialize), &info) || !info.dli_fname) return std::string();
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return std::string(resolved);
    return std::string(info.dli_fname);
  }();
  return path;
}

// The list starts with a type followed by ':' or ';'. For "audio/x-demo:dmo:Demo" the cut is at
// the first colon and gives "audio/x-demo"; with neither character the whole text is returned.
std::string firstMimeType() {
  std::string list = getMimeDescription();
  return list.substr(0, list.find_first_of(":;"));
}

// pdata points to a shared_ptr on the heap. Returning a copy keeps the instance alive for the
// length of the caller's work, even if NPP_Destroy deletes the stored pointer meanwhile.
std::shared_ptr<NpapiPlugin> instanceOf(NPP npp) {
  if (!npp || !npp->pdata) return nullptr;
  return *static_cast<std::shared_ptr<NpapiPlugin>*>(npp->pdata);
}

bool startsWithOn(const std::string& name) {
  // At least one character must follow the prefix: "onload" and "ONx" pass, "on" does not.
  return name.size() > 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N');
}

// Element parameters; an "on..." parameter that names a page function holds that function.
VariantMap elementParams(NpapiBrowserHost& host, int16_t argc, char* argn[], char* argv[]) {
  VariantMap params;
  for (int16_t i = 0; i < argc; ++i) {
    if (!argn || !argn[i]) continue;
    std::string name = argn[i];
    std::string value = (argv && argv[i]) ? argv[i] : "";
    // The text is stored first, so it stays when no page function is found. With onload="start"
    // the entry is "start" until window.start turns out to be an object. A repeated name keeps its
    // last value.
    params[name] = value;
    if (!startsWithOn(name) || value.empty()) continue;
    NPObject* window = host.windowObject();
    if (!window) continue;
    NPVariant fn;
    // Set to void beforehand, so that the release below has nothing to free if getproperty fails
    // without filling it.
    VOID_TO_NPVARIANT(fn);
    if (npn().getproperty(host.getNPP(), window, npn().getstringidentifier(value.c_str()), &fn) &&
        NPVARIANT_IS_OBJECT(fn)) {
      params[name] = host.getVariant(&fn);
    }
    // getproperty hands over a value this code must give back, whatever its type. The window
    // object is not released here because the host holds that reference.
    npn().releasevariantvalue(&fn);
  }
  return params;
}

// Ends an instance, also one that NPP_New only half built, so m_plugin may be null. The plug-in's
// shutdown() runs while the host still stands, then the host drops queued calls and timers. The
// plug-in is let go before the host frees the remaining page objects. A failing shutdown() is
// logged and the later steps still run.
void teardown(const std::shared_ptr<NpapiPlugin>& instance) {
  NpapiBrowserHostPtr host = instance->m_host;
  host->closeSyncCalls();  // a worker waiting for the page gives up instead of blocking shutdown()
  if (instance->m_plugin) {
    try {
      instance->m_plugin->shutdown();
    } catch (const std::exception& e) {
      FBLOG_WARN("NPP_Destroy", "shutdown failed: " << e.what());
    }
  }
  host->shutdown();
  instance->m_plugin.reset();
  host->freeRetainedObjects();
}

NPError NPP_New(NPMIMEType pluginType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
  if (!npp) return NPERR_INVALID_INSTANCE_ERROR;
  npp->pdata = nullptr;
  const std::string mimetype = pluginType ? pluginType : "";
  auto host = std::make_shared<NpapiBrowserHost>(npp);
  std::shared_ptr<NpapiPlugin> instance;
  try {
    instance = getFactoryInstance()->createNpapiPlugin(host, mimetype);
    // A factory may return null here to accept the plain NpapiPlugin; a null plug-in below is an
    // error.
    if (!instance) instance = std::make_shared<NpapiPlugin>(host, mimetype);
    PluginCorePtr plugin = getFactoryInstance()->createPlugin(mimetype);
    if (!plugin) throw std::runtime_error("No plug-in for " + mimetype);
    instance->m_plugin = plugin;
    plugin->setFSPath(modulePath());
    plugin->SetHost(host);
    plugin->setParams(elementParams(*host, argc, argn, argv));
    // Stored before setReady(), so that calls the browser makes back into the NPP_* functions from
    // there already find the instance.
    npp->pdata = new std::shared_ptr<NpapiPlugin>(instance);
    plugin->setReady();
  } catch (const std::exception& e) {
    printFailure(e);
    // pdata is cleared before the teardown, so a call coming in meanwhile gets an invalid-instance
    // error and not a half-dismantled instance.
    if (npp->pdata) {
      delete static_cast<std::shared_ptr<NpapiPlugin>*>(npp->pdata);
      npp->pdata = nullptr;
    }
    // Without an instance, createNpapiPlugin itself threw and only the host needs closing.
    if (instance) {
      teardown(instance);
    } else {
      host->shutdown();
      host->freeRetainedObjects();
    }
    return NPERR_GENERIC_ERROR;
  }
  return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP npp, NPSavedData** save) {
  if (save) *save = nullptr;
  auto instance = instanceOf(npp);
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  // The local copy keeps the instance alive through teardown() after the browser's pointer is
  // gone. A second NPP_Destroy finds null and returns an error.
  delete static_cast<std::shared_ptr<NpapiPlugin>*>(npp->pdata);
  npp->pdata = nullptr;
  teardown(instance);
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP npp, NPWindow*) { return instanceOf(npp) ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR; }

// Streams are refused here. The write functions below accept any length and drop the data,
// reporting all of it as consumed.
NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) { return NPERR_GENERIC_ERROR; }
NPError NPP_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
int32_t NPP_WriteReady(NPP, NPStream*) { return 0x0FFFFFFF; }
int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t len, void*) { return len; }
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
void NPP_Print(NPP, NPPrint*) {}
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}
NPError NPP_SetValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }

int16_t NPP_HandleEvent(NPP npp, void*) {
  auto instance = instanceOf(npp);
  if (!instance || !instance->m_plugin) return 0;
  return instance->m_plugin->HandleEvent(nullptr, nullptr) ? 1 : 0;
}

// Texts handed to the browser live as long as the module.
const char* keepText(const std::string& text) {
  static std::mutex m;
  // Map nodes do not move when others are added, so each returned pointer stays valid. Equal texts
  // share one entry, and repeated queries do not grow the map.
  static std::map<std::string, std::string> texts;
  std::lock_guard<std::mutex> lock(m);
  return texts.emplace(text, text).first->second.c_str();
}

// Needs no instance, which lets NP_GetValue and NPP_GetValue share it. Exceptions end here because
// the callers are C functions called by the browser.
NPError identityValue(NPPVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  try {
    switch (variable) {
      case NPPVpluginNameString:
        *static_cast<const char**>(value) = keepText(getPluginName(firstMimeType()));
        return NPERR_NO_ERROR;
      case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = keepText(getPluginDescription(firstMimeType()));
        return NPERR_NO_ERROR;
      default:
        return NPERR_INVALID_PARAM;
    }
  } catch (const std::exception&) {
    return NPERR_GENERIC_ERROR;
  }
}

NPError NPP_GetValue(NPP npp, NPPVariable variable, void* value) {
  // Answered before the instance check, so these two work with a null npp as well.
  if (variable == NPPVpluginNameString || variable == NPPVpluginDescriptionString) return identityValue(variable, value);
  auto instance = instanceOf(npp);
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  if (!value) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPPVpluginScriptableNPObject:
      try {
        JSAPIPtr api = instance->m_plugin->getRootJSAPI();
        // getScriptableObject returns a reference retained for the caller; it passes to the
        // browser, which releases it.
        NPObject* o = instance->m_host->getScriptableObject(api);
        if (!o) return NPERR_GENERIC_ERROR;
        *static_cast<NPObject**>(value) = o;
        return NPERR_NO_ERROR;
      } catch (const std::exception& e) {
        printFailure(e);
        return NPERR_GENERIC_ERROR;
      }
    case NPPVpluginNeedsXEmbed:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    case NPPVpluginWindowBool:
      *static_cast<NPBool*>(value) = instance->m_plugin->isWindowless() ? 0 : 1;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

void fillPluginFuncs(NPPluginFuncs* p) {
  // The browser's table may be shorter or longer than this one, so only the common part is
  // written. If this struct had 120 bytes, a size of 96 would copy 96, while 200 or 0 would copy
  // 120. The size field reports the number copied.
  uint16_t size = p->size;
  if (size == 0 || size > sizeof(NPPluginFuncs)) size = sizeof(NPPluginFuncs);
  NPPluginFuncs f;
  std::memset(&f, 0, sizeof f);
  f.size = size;
  // Major version in the high byte, minor in the low one: 0 and 27 would give 27.
  f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  f.newp = NPP_New;
  f.destroy = NPP_Destroy;
  f.setwindow = NPP_SetWindow;
  f.newstream = NPP_NewStream;
  f.destroystream = NPP_DestroyStream;
  f.asfile = NPP_StreamAsFile;
  f.writeready = NPP_WriteReady;
  f.write = NPP_Write;
  f.print = NPP_Print;
  f.event = NPP_HandleEvent;
  f.urlnotify = NPP_URLNotify;
  f.getvalue = NPP_GetValue;
  f.setvalue = NPP_SetValue;
  std::memcpy(p, &f, size);
}

}  // namespace
}  // namespace FB

NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  if (!pFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  FB::fillPluginFuncs(pFuncs);
  return NPERR_NO_ERROR;
}

NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
  if (!bFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  // Only a higher major version is turned down; a newer minor one passes.
  if ((bFuncs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  if (pFuncs) FB::fillPluginFuncs(pFuncs);
  // Repeated calls still get their function table filled above, but the browser's table and the
  // factory are set up once.
  if (FB::gInitCount++ > 0) return NPERR_NO_ERROR;
  // Comes before the factory's initialization, which may already need browser functions.
  FB::setNpn(bFuncs);
  try {
    FB::FactoryBasePtr factory = getFactoryInstance();
    FB::Log::initLogging(factory);
    factory->globalPluginInitialize();
  } catch (const std::exception& e) {
    FB::printFailure(e);
    // Back to zero, so a later NP_Initialize tries the whole setup again and NP_Shutdown does
    // nothing.
    FB::gInitCount = 0;
    FB::Log::stopLogging();
    return NPERR_MODULE_LOAD_FAILED_ERROR;
  }
  return NPERR_NO_ERROR;
}

NPError NP_Shutdown(void) {
  // A surplus call must not take the count below zero, or the next NP_Initialize would not count
  // as the first.
  if (FB::gInitCount == 0) return NPERR_NO_ERROR;
  if (--FB::gInitCount > 0) return NPERR_NO_ERROR;
  try {
    getFactoryInstance()->globalPluginDeinitialize();
  } catch (const std::exception& e) {
    FB::printFailure(e);
  }
  // Logging stops last, so that globalPluginDeinitialize() can still write to it, and it stops
  // even if that call failed.
  FB::Log::stopLogging();
  return NPERR_NO_ERROR;
}

const char* NP_GetMIMEDescription(void) {
  try {
    return FB::keepText(FB::getMimeDescription());
  } catch (const std::exception&) {
    return "";
  }
}

NPError NP_GetValue(void*, NPPVariable variable, void* value) { return FB::identityValue(variable, value); }

/*
 * Loads NPAPI modules, creates and destroys their elements, and supplies the table of browser
 * functions that the plug-ins call back. loadModule() comes first, then moduleFor() picks a module
 * by MIME type and createElement() starts an instance in it. An element's alive flag decides
 * whether its plug-in may still be called. The browser functions are plain C callbacks that reach
 * the one current PluginHost through host() and pass the work to the runtime, the bridge or the
 * loop.
 */
#include "PluginHost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace host {

// Keeps empty pieces and gives at least one: "a;;b" yields "a", "" and "b", and an empty text
// yields one empty piece. Callers have to skip the empty ones themselves.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    pieces.push_back(text.substr(start, end - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

PluginHost* PluginHost::current_ = nullptr;

PluginHost::PluginHost(NpRuntime& runtime, ScriptBridge& bridge, MainLoop& loop)
    : runtime_(runtime), bridge_(bridge), loop_(loop) {
  // NPAPI passes no user pointer to the browser functions, so they need this static; a second
  // PluginHost would take over the callbacks of the first.
  current_ = this;
  initBrowserFuncs();
}

// ---- Modules ----

namespace {

// A module named on the command line is a file, found from the current folder: dlopen would
// search the library path for a name without a slash. The full path also keeps a plug-in that
// locates its folder through its own file name independent of the current folder.
std::string moduleFile(const std::string& path) {
  // With a null buffer realpath allocates the result, which is copied and then freed.
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string full = real;
    std::free(real);
    return full;
  }
  // Reached when the path cannot be resolved, for instance because the file is missing; dlopen
  // then fails and its message names the cause.
  return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace

bool PluginHost::loadModule(const std::string& path) {
  auto m = std::make_unique<Module>();
  m->path = path;
  // RTLD_NOW makes a module with unresolved functions fail here rather than in the middle of a
  // call. RTLD_LOCAL keeps the symbols of one plug-in from satisfying those of another.
  m->handle = dlopen(moduleFile(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle) {
    std::fprintf(stderr, "vexil-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  auto getMime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(m->handle, "NP_GetMIMEDescription"));
  auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(m->handle, "NP_Initialize"));
  auto entryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(m->handle, "NP_GetEntryPoints"));
  m->shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(m->handle, "NP_Shutdown"));
  // NP_GetEntryPoints is left out of this test because a module may do without it and fill its
  // function table in NP_Initialize.
  if (!getMime || !initialize || !m->shutdown) {
    std::fprintf(stderr, "vexil-host: %s is no NPAPI plug-in module\n", path.c_str());
    return false;
  }
  const char* mime = getMime();
  // An entry has the form type:extensions:description. From "application/x-demo:dem:Demo;" the
  // first piece gives "application/x-demo", and the empty piece after the semicolon is skipped.
  // Without a colon the whole entry is the type.
  for (const auto& entry : split(mime ? mime : "", ';')) {
    std::string type = entry.substr(0, entry.find(':'));
    if (!type.empty()) m->mimeTypes.push_back(type);
  }
  // Zeroed so that a function the plug-in does not supply stays null, which the checks here and in
  // createElement() rely on.
  std::memset(&m->funcs, 0, sizeof m->funcs);
  m->funcs.size = sizeof m->funcs;
  NPError err = NPERR_NO_ERROR;
  if (entryPoints) err = entryPoints(&m->funcs);
  if (err == NPERR_NO_ERROR) err = initialize(&browserFuncs_, &m->funcs);
  // The table is checked after both calls, as either may have filled it. newp, destroy and
  // getvalue are called later without a null test, so a module lacking one of them is rejected.
  if (err != NPERR_NO_ERROR || !m->funcs.newp || !m->funcs.destroy || !m->funcs.getvalue) {
    std::fprintf(stderr, "vexil-host: %s did not initialise (NPAPI error %d)\n", path.c_str(), err);
    return false;
  }
  // Modules that failed above are not listed, so neither moduleFor() nor shutdownModules() reaches
  // them. The list holds pointers, so the Module address kept in an element survives its growth.
  modules_.push_back(std::move(m));
  return true;
}

// The comparison is exact, including upper and lower case, and the module loaded first wins when
// two name the same type.
Module* PluginHost::moduleFor(const std::string& type) {
  for (auto& m : modules_)
    for (auto& t : m->mimeTypes)
      if (t == type) return m.get();
  return nullptr;
}

// NPAPI wants a module's instances destroyed before NP_Shutdown, so destroyElements() belongs
// before this.
void PluginHost::shutdownModules() {
  for (auto& m : modules_) m->shutdown();
}

// ---- Elements ----

Element* PluginHost::createElement(Module* module, const std::string& type, const std::vector<std::string>& names,
                                   const std::vector<std::string>& values, std::string& error) {
  // These arrays borrow the texts of names and values, which must have equal lengths and outlive
  // the newp call.
  std::vector<char*> argn, argv;
  for (size_t i = 0; i < names.size(); ++i) {
    argn.push_back(const_cast<char*>(names[i].c_str()));
    argv.push_back(const_cast<char*>(values[i].c_str()));
  }
  auto element = std::make_unique<Element>();
  // Elements stay in the list after they are refused or destroyed, so the ids 1, 2, 3 are not
  // given out twice.
  element->id = static_cast<int>(elements_.size()) + 1;
  element->type = type;
  element->module = module;
  Element* e = element.get();
  // Stored before newp runs because the plug-in may keep the address of npp, which has to stay the
  // same from its first call on.
  elements_.push_back(std::move(element));
  // newp takes a non-const text, so the plug-in gets a copy and the element's own type is out of
  // its reach.
  std::string mime = type;
  NPError err = module->funcs.newp(const_cast<char*>(mime.c_str()), &e->npp, NP_EMBED,
                                   static_cast<int16_t>(argn.size()), argn.data(), argv.data(), nullptr);
  if (err != NPERR_NO_ERROR) {
    error = "The plug-in refused the element (NPAPI error " + std::to_string(err) + ")";
    return nullptr;
  }
  // Set after newp has succeeded: a refused element stays dead, and destroy() does not call the
  // plug-in for it.
  e->alive = true;
  NPBool windowed = 0;
  // windowed starts at 0, so a plug-in that reports success without writing a value counts as
  // windowless. A windowed one is given an all-zero window, one without a native handle or size.
  if (module->funcs.getvalue(&e->npp, NPPVpluginWindowBool, &windowed) == NPERR_NO_ERROR && windowed) {
    NPWindow window;
    std::memset(&window, 0, sizeof window);
    if (module->funcs.setwindow) module->funcs.setwindow(&e->npp, &window);
  }
  return e;
}

// A plug-in may report success and still leave o null, so callers must test the result. A returned
// object carries a reference that the caller releases, as PageApi::elementObject() does.
NPObject* PluginHost::scriptableObject(Element* e) {
  NPObject* o = nullptr;
  if (e && e->alive &&
      e->module->funcs.getvalue(&e->npp, NPPVpluginScriptableNPObject, &o) == NPERR_NO_ERROR)
    return o;
  return nullptr;
}

void PluginHost::destroy(Element* e) {
  if (!e || !e->alive) return;
  // Cleared before the plug-in is called, so that if its destroy leads back here for the same
  // element, the second call returns at once.
  e->alive = false;
  NPSavedData* saved = nullptr;
  e->module->funcs.destroy(&e->npp, &saved);
}

void PluginHost::destroyElements() {
  for (auto& e : elements_) destroy(e.get());
}

bool PluginHost::anyElementAlive() const {
  for (auto& e : elements_)
    if (e->alive) return true;
  return false;
}

// ---- Browser functions ----

NPError PluginHost::npnGetValue(NPP, NPNVariable variable, void* value) {
  host().runtime_.requireMainThread("NPN_GetValue");
  // The variable decides the type behind value: an NPObject pointer for the window, an NPBool for
  // the flags. An unknown variable gives an error and leaves value unwritten.
  if (!value) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPNVWindowNPObject:
      *static_cast<NPObject**>(value) = host().bridge_.windowObject();
      return NPERR_NO_ERROR;
    case NPNVSupportsWindowless:
    case NPNVjavascriptEnabledBool:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    case NPNVSupportsXEmbedBool:
    case NPNVprivateModeBool:
    case NPNVisOfflineBool:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

NPIdentifier PluginHost::npnGetStringIdentifier(const NPUTF8* name) { return host().runtime_.stringIdentifier(name); }

void PluginHost::npnGetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
  // A null name gives a null identifier in its place, so the positions of ids still match those of
  // names.
  for (int32_t i = 0; i < count; ++i) ids[i] = host().runtime_.stringIdentifier(names[i]);
}

NPIdentifier PluginHost::npnGetIntIdentifier(int32_t n) { return host().runtime_.intIdentifier(n); }

NPObject* PluginHost::npnCreateObject(NPP npp, NPClass* cls) { return host().runtime_.createObject(npp, cls); }

NPObject* PluginHost::npnRetainObject(NPObject* o) { return host().runtime_.retainObject(o); }

void PluginHost::npnReleaseObject(NPObject* o) { host().runtime_.releaseObject(o); }

void PluginHost::npnReleaseVariantValue(NPVariant* v) { host().runtime_.releaseVariantValue(v); }

void PluginHost::npnSetException(NPObject*, const NPUTF8* message) { host().runtime_.setException(message); }

bool PluginHost::npnInvoke(NPP, NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count,
                           NPVariant* result) {
  host().runtime_.requireMainThread("NPN_Invoke");
  // The class functions are optional in NPAPI, so a missing one is reported as a failed call;
  // result is then left as it was.
  if (!o || !o->_class || !o->_class->invoke) return false;
  return o->_class->invoke(o, name, args, count, result);
}

bool PluginHost::npnInvokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  host().runtime_.requireMainThread("NPN_InvokeDefault");
  if (!o || !o->_class || !o->_class->invokeDefault) return false;
  return o->_class->invokeDefault(o, args, count, result);
}

bool PluginHost::npnGetProperty(NPP, NPObject* o, NPIdentifier name, NPVariant* result) {
  host().runtime_.requireMainThread("NPN_GetProperty");
  // Unlike the invoke functions, this one sets result first, so after a failure for lack of a
  // getProperty function the caller finds a void variant. result must therefore not be null.
  VOID_TO_NPVARIANT(*result);
  if (!o || !o->_class || !o->_class->getProperty) return false;
  return o->_class->getProperty(o, name, result);
}

bool PluginHost::npnSetProperty(NPP, NPObject* o, NPIdentifier name, const NPVariant* value) {
  host().runtime_.requireMainThread("NPN_SetProperty");
  if (!o || !o->_class || !o->_class->setProperty) return false;
  return o->_class->setProperty(o, name, value);
}

bool PluginHost::npnRemoveProperty(NPP, NPObject* o, NPIdentifier name) {
  host().runtime_.requireMainThread("NPN_RemoveProperty");
  if (!o || !o->_class || !o->_class->removeProperty) return false;
  return o->_class->removeProperty(o, name);
}

bool PluginHost::npnHasProperty(NPP, NPObject* o, NPIdentifier name) {
  host().runtime_.requireMainThread("NPN_HasProperty");
  return o && o->_class && o->_class->hasProperty && o->_class->hasProperty(o, name);
}

bool PluginHost::npnHasMethod(NPP, NPObject* o, NPIdentifier name) {
  host().runtime_.requireMainThread("NPN_HasMethod");
  return o && o->_class && o->_class->hasMethod && o->_class->hasMethod(o, name);
}

// On success the array in ids was allocated by the object's class, and by NPAPI's rule the caller
// frees it with NPN_MemFree.
bool PluginHost::npnEnumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count) {
  host().runtime_.requireMainThread("NPN_Enumerate");
  if (!o || !o->_class || !o->_class->enumerate) return false;
  return o->_class->enumerate(o, ids, count);
}

// Meant for a plug-in's own threads, so it has no main-thread check; post() takes the lock and
// wakes the loop.
void PluginHost::npnPluginThreadAsyncCall(NPP, void (*func)(void*), void* data) {
  if (func) host().loop_.post(func, data);
}

uint32_t PluginHost::npnScheduleTimer(NPP npp, uint32_t interval, NPBool repeat, void (*timerFunc)(NPP, uint32_t)) {
  host().runtime_.requireMainThread("NPN_ScheduleTimer");
  // The loop's ids start at 1, so 0 can stand for no timer.
  if (!timerFunc) return 0;
  // The loop knows nothing of NPP, so the lambda carries it along with the plug-in's function. The
  // returned id is the one that function receives, also on each repeat.
  return host().loop_.addTimer(interval, [npp, timerFunc](uint32_t id) { timerFunc(npp, id); }, repeat != 0);
}

void PluginHost::npnUnscheduleTimer(NPP, uint32_t id) {
  host().runtime_.requireMainThread("NPN_UnscheduleTimer");
  host().loop_.cancelTimer(id);
}

namespace {

const char* userAgent(NPP) { return "vexil-host/1.0"; }

void status(NPP, const char* message) { std::fprintf(stderr, "status: %s\n", message ? message : ""); }

}  // namespace

void PluginHost::initBrowserFuncs() {
  // Functions not assigned below stay null, which lets a plug-in see that they are not offered.
  std::memset(&browserFuncs_, 0, sizeof browserFuncs_);
  browserFuncs_.size = sizeof browserFuncs_;
  // The major version goes into the high byte and the minor into the low one: major 1 and minor 2
  // would give 258.
  browserFuncs_.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  browserFuncs_.status = status;
  browserFuncs_.uagent = userAgent;
  // Static functions of NpRuntime with a matching signature go in directly; those that need an
  // object go through the npn functions and host().
  browserFuncs_.memalloc = NpRuntime::memAlloc;
  browserFuncs_.memfree = NpRuntime::memFree;
  browserFuncs_.getvalue = npnGetValue;
  browserFuncs_.getstringidentifier = npnGetStringIdentifier;
  browserFuncs_.getstringidentifiers = npnGetStringIdentifiers;
  browserFuncs_.getintidentifier = npnGetIntIdentifier;
  browserFuncs_.identifierisstring = NpRuntime::isString;
  browserFuncs_.utf8fromidentifier = NpRuntime::utf8FromIdentifier;
  browserFuncs_.intfromidentifier = NpRuntime::intFromIdentifier;
  browserFuncs_.createobject = npnCreateObject;
  browserFuncs_.retainobject = npnRetainObject;
  browserFuncs_.releaseobject = npnReleaseObject;
  browserFuncs_.invoke = npnInvoke;
  browserFuncs_.invokeDefault = npnInvokeDefault;
  browserFuncs_.getproperty = npnGetProperty;
  browserFuncs_.setproperty = npnSetProperty;
  browserFuncs_.removeproperty = npnRemoveProperty;
  browserFuncs_.hasproperty = npnHasProperty;
  browserFuncs_.hasmethod = npnHasMethod;
  browserFuncs_.releasevariantvalue = npnReleaseVariantValue;
  browserFuncs_.setexception = npnSetException;
  browserFuncs_.enumerate = npnEnumerate;
  browserFuncs_.pluginthreadasynccall = npnPluginThreadAsyncCall;
  browserFuncs_.scheduletimer = npnScheduleTimer;
  browserFuncs_.unscheduletimer = npnUnscheduleTimer;
}

}  // namespace host

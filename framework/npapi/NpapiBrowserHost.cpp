#include "NpapiBrowserHost.h"

#include <cstring>
#include <limits>
#include <new>

#include "fb/JSAPIAuto.h"

namespace FB {

namespace {

// Shared by all hosts in the module; its entries are null until setNpn has copied a table.
NPNetscapeFuncs gNpn;

// The NPObject the page sees for a scripting object.
struct NPJavascriptObject : NPObject {
  // Keeps the host alive as long as the page holds the wrapper. jsDeallocate relies on this when
  // it calls forgetScriptable.
  NpapiBrowserHostPtr host;
  JSAPIPtr strong;
  JSAPIWeakPtr weak;
  // Chooses which of the two pointers is in use. A weak wrapper does not keep the scripting object
  // alive, and api() returns null once that object is gone.
  bool isWeak = false;

  JSAPIPtr api() const { return isWeak ? weak.lock() : strong; }
};

NPJavascriptObject* self(NPObject* o) { return static_cast<NPJavascriptObject*>(o); }

// The callback gets no scripting object, so the wrapper starts empty and getScriptableObject fills
// it in after NPN_CreateObject returns.
NPObject* jsAllocate(NPP, NPClass*) { return new NPJavascriptObject(); }

void jsDeallocate(NPObject* o) {
  auto* js = self(o);
  // The host's cache holds a bare pointer to this wrapper, so the entry has to go before the
  // memory does.
  if (js->host) js->host->forgetScriptable(o);
  delete js;
}

// Keeps the wrapper's pointers. They are dropped in jsDeallocate, and until then validity is
// checked on each call.
void jsInvalidate(NPObject*) {}

// The live scripting object, or an exception for the page.
JSAPIPtr liveApi(NPObject* o) {
  JSAPIPtr api = self(o)->api();
  if (!api || !api->isValid()) throw object_invalidated();
  return api;
}

// Without identifierisstring in the table, an identifier is treated as a string.
bool isIntIdentifier(NPIdentifier id) { return npn().identifierisstring && !npn().identifierisstring(id); }

void setException(NPObject* o, const char* text) {
  if (npn().setexception) npn().setexception(o, text);
}

// The page's arguments as variants. Memory that runs out on one of them refuses it with the
// argument conversion error, as a value the method cannot take is refused.
VariantList convertArgs(NpapiBrowserHost& host, const NPVariant* args, uint32_t count) {
  VariantList list;
  uint32_t i = 0;
  try {
    list.reserve(count);
    for (; i < count; ++i) list.push_back(host.getVariant(&args[i]));
  } catch (const std::bad_alloc&) {
    throw invalid_arguments(detail::argumentConversion(std::string("NPVariant"), type_name<variant>(), i));
  }
  return list;
}

// The browser calls these functions through a C interface, which an exception must not cross. A
// throw becomes an exception message for the page and a false result.
template <class F>
bool guarded(NPObject* o, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    setException(o, e.what());
  } catch (...) {
    setException(o, "Unknown exception");
  }
  return false;
}

bool jsHasMethod(NPObject* o, NPIdentifier name) {
  // Methods are looked up by name, so an index such as obj[0] is not reported as one.
  if (isIntIdentifier(name)) return false;
  try {
    JSAPIPtr api = self(o)->api();
    return api && api->isValid() && api->HasMethod(npIdentifierName(name));
  } catch (...) {
    return false;
  }
}

// A call of a method, or of the object itself (no name).
bool invokeApi(NPObject* o, const NPIdentifier* name, const NPVariant* args, uint32_t count, NPVariant* result) {
  // Set before anything can throw, so that the caller finds a valid, empty variant even when the
  // call fails.
  VOID_TO_NPVARIANT(*result);
  return guarded(o, [&] {
    JSAPIPtr api = liveApi(o);
    auto& host = *self(o)->host;
    // An empty method name stands for calling the object itself. NPObjectAPI::Invoke uses the same
    // convention in the other direction.
    variant r = api->Invoke(name ? npIdentifierName(*name) : std::string(), convertArgs(host, args, count));
    host.getNPVariant(result, r);
  });
}

bool jsInvoke(NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  return invokeApi(o, &name, args, count, result);
}

bool jsInvokeDefault(NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  return invokeApi(o, nullptr, args, count, result);
}

bool jsHasProperty(NPObject* o, NPIdentifier name) {
  try {
    JSAPIPtr api = self(o)->api();
    if (!api || !api->isValid()) return false;
    // An integer identifier goes to the index overload, so obj[3] asks for property 3 and not for
    // "3".
    if (isIntIdentifier(name)) return api->HasProperty(static_cast<int>(npn().intfromidentifier(name)));
    return api->HasProperty(npIdentifierName(name));
  } catch (...) {
    return false;
  }
}

bool jsGetProperty(NPObject* o, NPIdentifier name, NPVariant* result) {
  VOID_TO_NPVARIANT(*result);
  return guarded(o, [&] {
    JSAPIPtr api = liveApi(o);
    variant v;
    if (isIntIdentifier(name))
      v = api->GetProperty(static_cast<int>(npn().intfromidentifier(name)));
    else
      v = api->GetProperty(npIdentifierName(name));
    self(o)->host->getNPVariant(result, v);
  });
}

bool jsSetProperty(NPObject* o, NPIdentifier name, const NPVariant* value) {
  return guarded(o, [&] {
    JSAPIPtr api = liveApi(o);
    // The assigned value is the argument of a property's setter.
    variant v = convertArgs(*self(o)->host, value, 1).front();
    if (isIntIdentifier(name))
      api->SetProperty(static_cast<int>(npn().intfromidentifier(name)), v);
    else
      api->SetProperty(npIdentifierName(name), v);
  });
}

bool jsRemoveProperty(NPObject* o, NPIdentifier name) {
  return guarded(o, [&] { liveApi(o)->RemoveProperty(npIdentifierName(name)); });
}

bool jsEnumerate(NPObject* o, NPIdentifier** ids, uint32_t* count) {
  *ids = nullptr;
  *count = 0;
  return guarded(o, [&] {
    std::vector<std::string> names;
    liveApi(o)->getMemberNames(names);
    // With no names the call still succeeds, leaving the null array and zero count set above.
    if (names.empty()) return;
    // Allocated by the browser because the page's side frees it. Three names take 24 bytes with
    // 8-byte pointers.
    auto* out = static_cast<NPIdentifier*>(npn().memalloc(static_cast<uint32_t>(names.size() * sizeof(NPIdentifier))));
    if (!out) throw std::bad_alloc();
    for (size_t i = 0; i < names.size(); ++i) out[i] = npn().getstringidentifier(names[i].c_str());
    *ids = out;
    *count = static_cast<uint32_t>(names.size());
  });
}

bool jsConstruct(NPObject* o, const NPVariant*, uint32_t, NPVariant*) {
  setException(o, "This object cannot be constructed");
  return false;
}

// Initialised by position, so the order must match NPClass. getVariant also compares against this
// address to recognise the framework's own wrappers.
NPClass gJavascriptObjectClass = {NP_CLASS_STRUCT_VERSION, jsAllocate, jsDeallocate, jsInvalidate,
                                  jsHasMethod, jsInvoke, jsInvokeDefault, jsHasProperty,
                                  jsGetProperty, jsSetProperty, jsRemoveProperty, jsEnumerate,
                                  jsConstruct};

// data is a heap-allocated weak pointer that this call owns and deletes. Since it is weak, a
// queued call does not keep the host alive, and nothing runs if the host has gone.
void asyncTrampoline(void* data) {
  auto* weak = static_cast<std::weak_ptr<BrowserHost>*>(data);
  if (auto host = weak->lock()) static_cast<NpapiBrowserHost&>(*host).runMainThreadWork();
  delete weak;
}

}  // namespace

const NPNetscapeFuncs& npn() { return gNpn; }

void setNpn(const NPNetscapeFuncs* funcs) {
  // Cleared first so that entries beyond the browser's table are null. A null funcs leaves the
  // whole table empty.
  std::memset(&gNpn, 0, sizeof gNpn);
  if (!funcs) return;
  // Copies the smaller of the two sizes, so neither a shorter nor a longer browser table is
  // overrun. A size of 0 counts as a full table.
  size_t n = funcs->size ? std::min<size_t>(funcs->size, sizeof gNpn) : sizeof gNpn;
  std::memcpy(&gNpn, funcs, n);
}

std::string npIdentifierName(NPIdentifier id) {
  // An integer identifier becomes its decimal text, so 7 gives "7".
  if (isIntIdentifier(id)) return std::to_string(npn().intfromidentifier(id));
  NPUTF8* s = npn().utf8fromidentifier ? npn().utf8fromidentifier(id) : nullptr;
  if (!s) return std::string();
  std::string out(s);
  npn().memfree(s);
  return out;
}

NpapiBrowserHost::NpapiBrowserHost(NPP npp) : m_npp(npp) {}

NpapiBrowserHost::~NpapiBrowserHost() = default;

void NpapiBrowserHost::requestMainThreadRun() {
  // Tested before the allocation below, which just the trampoline would free.
  if (!npn().pluginthreadasynccall) return;
  npn().pluginthreadasynccall(m_npp, asyncTrampoline, new std::weak_ptr<BrowserHost>(shared_from_this()));
}

void NpapiBrowserHost::runMainThreadWork() {
  // The list is swapped out under the lock and released after it. Releasing can destroy a wrapper,
  // whose scripting object may drop page objects and so enter untrack, which takes the same mutex.
  std::vector<NPObject*> deferred;
  {
    std::lock_guard<std::mutex> lock(m_trackMutex);
    deferred.swap(m_deferred);
  }
  for (NPObject* o : deferred) npn().releaseobject(o);
  runPendingCalls();
}

bool NpapiBrowserHost::requestTimer(unsigned delayMs, std::function<void()> fire) {
  if (!npn().scheduletimer) return false;
  // repeat is false, so the timer fires once and timerFired can discard its entry.
  uint32_t id = npn().scheduletimer(m_npp, delayMs, false, &NpapiBrowserHost::timerFired);
  if (id == 0) return false;
  m_timers[id] = std::move(fire);
  return true;
}

void NpapiBrowserHost::timerFired(NPP npp, uint32_t id) {
  if (!npp || !npp->pdata) return;
  auto* plugin = static_cast<std::shared_ptr<NpapiPlugin>*>(npp->pdata);
  // A shared pointer of its own keeps the host alive while fire() runs, even if the callback gives
  // up the plug-in's host.
  NpapiBrowserHostPtr host = (*plugin)->m_host;
  auto it = host->m_timers.find(id);
  if (it == host->m_timers.end()) return;
  // Moved out and erased before the call, because fire() may add or cancel timers and so change
  // m_timers.
  std::function<void()> fire = std::move(it->second);
  host->m_timers.erase(it);
  fire();
}

// After this, a timer that still fires finds no entry in m_timers and is ignored.
void NpapiBrowserHost::cancelTimers() {
  for (const auto& t : m_timers)
    if (npn().unscheduletimer) npn().unscheduletimer(m_npp, t.first);
  m_timers.clear();
}

void NpapiBrowserHost::track(NPObjectAPI* object) {
  std::lock_guard<std::mutex> lock(m_trackMutex);
  // The NPObject is stored beside the wrapper so that freeEnvironmentObjects can release it after
  // the wrapper has been detached.
  m_tracked[object] = object->getNPObject();
}

// The entry in m_tracked stands for the duty to release: whoever removes it gives up the
// reference, so it is released once. Off the main thread the object is put in m_deferred and
// released later by runMainThreadWork, since browser functions belong on the main thread.
void NpapiBrowserHost::untrack(NPObjectAPI* object, NPObject* npobject) {
  {
    std::lock_guard<std::mutex> lock(m_trackMutex);
    auto it = m_tracked.find(object);
    if (it == m_tracked.end()) return;  // already released by freeRetainedObjects
    m_tracked.erase(it);
    if (!isMainThread()) {
      m_deferred.push_back(npobject);
    }
  }
  if (isMainThread()) npn().releaseobject(npobject);
  else requestMainThreadRun();
}

void NpapiBrowserHost::freeEnvironmentObjects() {
  std::map<NPObjectAPI*, NPObject*> tracked;
  std::vector<NPObject*> deferred;
  {
    std::lock_guard<std::mutex> lock(m_trackMutex);
    tracked.swap(m_tracked);
    deferred.swap(m_deferred);
    // Detaching happens under the lock because a wrapper being destroyed on another thread waits
    // in untrack for this mutex, so its pointer is still valid here. The releases follow after
    // unlocking, as they can lead back into untrack.
    for (auto& t : tracked) t.first->detach();
  }
  for (auto& t : tracked) npn().releaseobject(t.second);
  for (NPObject* o : deferred) npn().releaseobject(o);
  if (m_window) {
    npn().releaseobject(m_window);
    m_window = nullptr;
  }
}

NPObject* NpapiBrowserHost::windowObject() {
  if (!m_window && npn().getvalue) {
    NPObject* w = nullptr;
    // A failed request is not remembered, so the next call asks again. The reference obtained is
    // held until freeEnvironmentObjects.
    if (npn().getvalue(m_npp, NPNVWindowNPObject, &w) == NPERR_NO_ERROR) m_window = w;
  }
  return m_window;
}

// Returns a reference that the caller owns, whether the wrapper is new or reused. Reuse lets the
// page see the same object each time it is handed the same api.
NPObject* NpapiBrowserHost::getScriptableObject(const JSAPIPtr& api, bool weak) {
  if (!api) return nullptr;
  // Strong and weak wrappers of one object are cached separately, because a weak one must not
  // stand in for one that keeps the object alive.
  auto key = std::make_pair(api.get(), weak);
  auto it = m_scriptables.find(key);
  if (it != m_scriptables.end()) {
    // The cached wrapper may belong to an earlier object at the same address.
    auto* js = self(it->second);
    if (js->api() == api) return npn().retainobject(it->second);
    // Drops just the cache entry. The old wrapper lives on until the page releases it.
    m_scriptables.erase(it);
  }
  NPObject* o = npn().createobject(m_npp, &gJavascriptObjectClass);
  if (!o) throw std::bad_alloc();
  auto* js = self(o);
  js->host = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
  js->isWeak = weak;
  if (weak) js->weak = api;
  else js->strong = api;
  // The cache takes no reference of its own, so it does not prolong the wrapper's life;
  // forgetScriptable removes the entry.
  m_scriptables[key] = o;
  return o;
}

void NpapiBrowserHost::forgetScriptable(NPObject* object) {
  // Searches by wrapper and not by key, since the key's slot may already hold a newer wrapper that
  // has to stay.
  for (auto it = m_scriptables.begin(); it != m_scriptables.end(); ++it) {
    if (it->second == object) {
      m_scriptables.erase(it);
      return;
    }
  }
}

// Leaves v untouched and owned by the caller. Text is copied and a page object gets a reference of
// its own, so the caller can release v straight afterwards.
variant NpapiBrowserHost::getVariant(const NPVariant* v) {
  switch (v->type) {
    case NPVariantType_Void: return FBVoid();
    case NPVariantType_Null: return FBNull();
    case NPVariantType_Bool: return v->value.boolValue;
    case NPVariantType_Int32: return static_cast<int>(v->value.intValue);
    case NPVariantType_Double: return v->value.doubleValue;
    case NPVariantType_String:
      return std::string(v->value.stringValue.UTF8Characters ? v->value.stringValue.UTF8Characters : "",
                         v->value.stringValue.UTF8Length);
    case NPVariantType_Object: {
      NPObject* o = v->value.objectValue;
      if (!o) return FBNull();
      // A framework object coming back from the page is unwrapped, so native code gets the
      // original and not a proxy that goes through the browser.
      if (o->_class == &gJavascriptObjectClass) return self(o)->api();
      return JSObjectPtr(std::make_shared<NPObjectAPI>(
          o, std::static_pointer_cast<NpapiBrowserHost>(shared_from_this())));
    }
  }
  return variant();
}

// Calls a constructor function such as Array or Object on the page's window and then sets the
// members one by one. The caller owns the returned reference. The members point into the source
// list or map, which must stay unchanged meanwhile.
NPObject* NpapiBrowserHost::newPageObject(const char* constructor,
                                          const std::vector<std::pair<NPIdentifier, const variant*>>& members) {
  // A reference of its own rather than the host's: a scripting object answers the page with
  // lists and maps after its element went too, when the host no longer holds page objects.
  NPObject* window = nullptr;
  if (!npn().getvalue || npn().getvalue(m_npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
    throw script_error("The page has no window object");
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  const bool made = npn().invoke(m_npp, window, npn().getstringidentifier(constructor), nullptr, 0, &result);
  npn().releaseobject(window);
  if (!made || !NPVARIANT_IS_OBJECT(result)) {
    npn().releasevariantvalue(&result);
    throw script_error(std::string("Could not create a page ") + constructor);
  }
  NPObject* object = result.value.objectValue;  // the reference of the result, now the caller's
  try {
    for (const auto& m : members) setMember(object, m.first, *m.second);
  } catch (...) {
    // If a member cannot be converted, the half-filled object is released before the error goes
    // on.
    npn().releaseobject(object);
    throw;
  }
  return object;
}

void NpapiBrowserHost::setMember(NPObject* object, NPIdentifier id, const variant& value) {
  NPVariant v;
  getNPVariant(&v, value);
  npn().setproperty(m_npp, object, id, &v);
  // The value was made here, so its text or object reference is given back once setproperty has
  // returned.
  npn().releasevariantvalue(&v);
}

// Writes a value that the caller must release with NPN_ReleaseVariantValue. Lists and maps recurse
// through newPageObject and setMember, so a list within a list becomes an Array within an Array. A
// type that matches no branch throws bad_variant_cast.
void NpapiBrowserHost::getNPVariant(NPVariant* out, const variant& v) {
  VOID_TO_NPVARIANT(*out);
  // Integers that fit become Int32 and others Double: 5 is stored as Int32, 3000000000 exceeds
  // 2147483647 and becomes a Double. Beyond 2^53 a Double can no longer hold each integer exactly.
  auto setNumber = [out](long double d) {
    if (d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())
      INT32_TO_NPVARIANT(static_cast<int32_t>(d), *out);
    else
      DOUBLE_TO_NPVARIANT(static_cast<double>(d), *out);
  };
  auto setText = [out](const std::string& s) {
    // Browser memory, because NPN_ReleaseVariantValue frees it. "abc" takes 4 bytes with its NUL,
    // but the stored length is 3.
    auto* chars = static_cast<NPUTF8*>(npn().memalloc(static_cast<uint32_t>(s.size() + 1)));
    if (!chars) throw std::bad_alloc();
    std::memcpy(chars, s.c_str(), s.size() + 1);
    STRINGN_TO_NPVARIANT(chars, static_cast<uint32_t>(s.size()), *out);
  };
  if (v.empty() || v.is_undefined()) return;
  if (v.is_null()) { NULL_TO_NPVARIANT(*out); return; }
  if (v.is_of_type<bool>()) { BOOLEAN_TO_NPVARIANT(v.cast<bool>(), *out); return; }
  if (v.is_of_type<int>() || v.is_of_type<long>() || v.is_of_type<long long>()) {
    setNumber(static_cast<long double>(v.convert_cast<long long>()));
    return;
  }
  if (v.is_of_type<unsigned int>() || v.is_of_type<unsigned long>() || v.is_of_type<unsigned long long>()) {
    setNumber(static_cast<long double>(v.convert_cast<unsigned long long>()));
    return;
  }
  if (v.is_of_type<double>() || v.is_of_type<float>()) {
    // Stays a Double even for whole numbers: 5.0 is not turned into Int32.
    DOUBLE_TO_NPVARIANT(v.convert_cast<double>(), *out);
    return;
  }
  if (v.is_of_type<std::string>() || v.is_of_type<std::wstring>()) { setText(v.convert_cast<std::string>()); return; }
  if (v.is_of_type<VariantList>()) {
    std::vector<std::pair<NPIdentifier, const variant*>> members;
    const VariantList& list = v.cast<VariantList>();
    // Positions become integer identifiers, so the first element is set as index 0.
    for (size_t i = 0; i < list.size(); ++i) members.emplace_back(npn().getintidentifier(static_cast<int32_t>(i)), &list[i]);
    OBJECT_TO_NPVARIANT(newPageObject("Array", members), *out);
    return;
  }
  if (v.is_of_type<VariantMap>()) {
    std::vector<std::pair<NPIdentifier, const variant*>> members;
    const VariantMap& map = v.cast<VariantMap>();
    for (const auto& kv : map) members.emplace_back(npn().getstringidentifier(kv.first.c_str()), &kv.second);  // ascending key order
    OBJECT_TO_NPVARIANT(newPageObject("Object", members), *out);
    return;
  }
  if (v.is_of_type<JSObjectPtr>()) {
    auto page = std::dynamic_pointer_cast<NPObjectAPI>(v.cast<JSObjectPtr>());
    // The variant needs a reference of its own, as releasing it drops one. A JSObject that is not
    // an NPObjectAPI, or has no NPObject, reaches the page as null.
    if (page && page->getNPObject()) OBJECT_TO_NPVARIANT(npn().retainobject(page->getNPObject()), *out);
    else NULL_TO_NPVARIANT(*out);
    return;
  }
  if (v.is_of_type<JSAPIPtr>()) {
    NPObject* o = getScriptableObject(v.cast<JSAPIPtr>());
    if (o) OBJECT_TO_NPVARIANT(o, *out);
    else NULL_TO_NPVARIANT(*out);
    return;
  }
  if (v.is_of_type<JSAPIWeakPtr>()) {
    // If the object has already gone, lock() gives null, getScriptableObject returns null and the
    // page sees null.
    NPObject* o = getScriptableObject(v.cast<JSAPIWeakPtr>().lock(), true);
    if (o) OBJECT_TO_NPVARIANT(o, *out);
    else NULL_TO_NPVARIANT(*out);
    return;
  }
  throw bad_variant_cast(v.get_type_name(), "NPVariant");
}

// ---- NPObjectAPI ----

NPObjectAPI::NPObjectAPI(NPObject* object, const NpapiBrowserHostPtr& host)
    : JSObject(host), m_object(npn().retainobject(object)) {
  // Runs after the initialisers, because track reads the NPObject from this wrapper.
  host->track(this);
}

// May run on any thread; untrack decides whether the reference can be released at once or has to
// wait.
NPObjectAPI::~NPObjectAPI() { host().untrack(this, m_object); }

template <class R>
R NPObjectAPI::onMain(const std::function<R()>& f) {
  // The check is part of the function that runs on the main thread, because the object may be
  // detached while the call waits to get there.
  auto checked = [this, &f]() -> R {
    if (m_detached) throw object_invalidated();
    return f();
  };
  return m_host->CallOnMainThread<R>(std::function<R()>(checked));
}

variant NPObjectAPI::Invoke(const std::string& method, const VariantList& args) {
  return onMain<variant>([&]() -> variant {
    NpapiBrowserHost& h = host();
    std::vector<NPVariant> npargs(args.size());
    // Counts the arguments converted so far, so that release() frees exactly those. If args[2]
    // fails to convert, entries 0 and 1 are released.
    size_t made = 0;
    auto release = [&] {
      for (size_t i = 0; i < made; ++i) npn().releasevariantvalue(&npargs[i]);
    };
    try {
      for (; made < args.size(); ++made) h.getNPVariant(&npargs[made], args[made]);
    } catch (...) {
      release();
      throw;
    }
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    bool ok = method.empty()
                  ? npn().invokeDefault(h.getNPP(), m_object, npargs.data(), static_cast<uint32_t>(made), &result)
                  : npn().invoke(h.getNPP(), m_object, npn().getstringidentifier(method.c_str()), npargs.data(),
                                 static_cast<uint32_t>(made), &result);
    // Done before the result is examined, so the arguments are freed on failure as well.
    release();
    if (!ok) throw script_error("Error calling method on NPObject");
    // Converted first and released afterwards, because getVariant copies the text or takes its own
    // reference from result.
    variant out = h.getVariant(&result);
    npn().releasevariantvalue(&result);
    return out;
  });
}

bool NPObjectAPI::HasMethod(const std::string& name) {
  return onMain<bool>([&] { return npn().hasmethod(host().getNPP(), m_object, npn().getstringidentifier(name.c_str())); });
}

bool NPObjectAPI::HasProperty(const std::string& name) {
  return onMain<bool>([&] { return npn().hasproperty(host().getNPP(), m_object, npn().getstringidentifier(name.c_str())); });
}

// A read that the browser refuses gives undefined and no exception. It touches the browser
// directly, so its callers wrap it in onMain.
variant NPObjectAPI::getNamed(NPIdentifier id) {
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  if (!npn().getproperty(host().getNPP(), m_object, id, &result)) return FBVoid();
  variant out = host().getVariant(&result);
  npn().releasevariantvalue(&result);
  return out;
}

variant NPObjectAPI::GetProperty(const std::string& name) {
  return onMain<variant>([&] { return getNamed(npn().getstringidentifier(name.c_str())); });
}

variant NPObjectAPI::GetProperty(int index) {
  return onMain<variant>([&] { return getNamed(npn().getintidentifier(index)); });
}

void NPObjectAPI::SetProperty(const std::string& name, const variant& value) {
  onMain<void>([&] { host().setMember(m_object, npn().getstringidentifier(name.c_str()), value); });
}

void NPObjectAPI::SetProperty(int index, const variant& value) {
  onMain<void>([&] { host().setMember(m_object, npn().getintidentifier(index), value); });
}

void NPObjectAPI::getMemberNames(std::vector<std::string>& names) {
  onMain<void>([&] {
    // Cleared first, so the caller gets an empty list if the browser cannot enumerate.
    names.clear();
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    if (!npn().enumerate || !npn().enumerate(host().getNPP(), m_object, &ids, &count)) return;
    for (uint32_t i = 0; i < count; ++i) names.push_back(npIdentifierName(ids[i]));
    // Frees the array alone; the identifiers in it belong to the browser.
    if (ids) npn().memfree(ids);
  });
}

void NPObjectAPI::getArrayValues(VariantList& out) {
  // The whole walk over the elements happens within one main-thread call. The qualified name picks
  // the base version; without it this override would call itself.
  onMain<void>([&] { JSObject::getArrayValues(out); });
}

void NPObjectAPI::getObjectValues(VariantMap& out) {
  onMain<void>([&] { JSObject::getObjectValues(out); });
}

}  // namespace FB

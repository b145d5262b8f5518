// vexil-host: a headless NPAPI host. It loads plug-in module files, runs a page script in
// Duktape and lets the script embed plug-ins by MIME type, like a browser page with <object>
// elements, then runs the main-thread loop (posted plug-in calls and timers) until the script
// calls finish(), an uncaught script error happens or the time limit passes.
//
// The page script sees:
//   console.log(...), console.error(...)
//   setTimeout(fn, ms, ...args) -> id, clearTimeout(id)
//   document.embed(mimeType, params) -> element {id, type, object, remove()}; throws an Error
//       when no module has the MIME type or the plug-in refuses the element. params is an object
//       of element parameters (texts); "onload": the name of a page function that the plug-in
//       calls with its scripting object once ready.
//   document.remove(element), element.remove(): the element goes away (NPP_Destroy).
//   finish(status = 0): ends the run with that exit status.
//   window: the global object.
// Exit status: finish's status; 1 for an uncaught script error (also in a timer, in a callback
// called by the plug-in or in a getter the plug-in reads); 2 when the time limit passes; 3 when
// a module cannot be loaded; 64 for bad usage. Without any element, timer or pending call the
// run ends with 0. Plug-in objects are page objects like in a browser: one per NPObject.
#include <dlfcn.h>
#include <unistd.h>

#include <duktape.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "npapi/np_types.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- State ----

duk_context* gCtx = nullptr;
// Set as the first step of main(), before plug-in code can run. requireMainThread() compares the
// calling thread with it.
std::thread::id gMainThread;
// Raised just before the heap is destroyed. Finalizers then release plug-in objects, whose
// teardown may release page wrappers, and hostDeallocate() must not touch a heap that is being
// torn down.
bool gHeapClosing = false;

bool gFinished = false;
// Atomic because the watchdog thread reads it while the main thread writes it. The flags around it
// are plain variables used on the main thread.
std::atomic<bool> gLoopEnded{false};
int gExitStatus = 0;
bool gFatal = false;

// Guards gAsync. Posting threads append under it, the main loop swaps the queue out under it, and
// gAsyncCv is waited on with it.
std::mutex gAsyncMutex;
std::condition_variable gAsyncCv;
std::deque<std::pair<void (*)(void*), void*>> gAsync;

struct Timer {
  Clock::time_point due;
  std::function<void()> fire;
};
// Page timers and plug-in timers share this table and one id sequence. Ids start at 1, so 0 can
// mean "no timer" for a plug-in. The map's id order also settles which of two timers due at the
// same moment fires first.
std::map<uint32_t, Timer> gTimers;
uint32_t gNextTimerId = 1;

// A plug-in's setexception call only records its text here. The page sees it when the trap or
// method call that entered the plug-in picks it up with takeException().
bool gHasException = false;
std::string gException;

std::string gThrowText;  // message of the next script error thrown from native code

// Elements keep raw pointers to their module, so a loaded module stays in gModules, at a fixed
// address, until the process ends.
struct Module {
  std::string path;
  void* handle = nullptr;
  NPPluginFuncs funcs;
  NP_ShutdownFunc shutdown = nullptr;
  std::vector<std::string> mimeTypes;
};
std::vector<std::unique_ptr<Module>> gModules;

// The plug-in receives &npp as its instance handle, so an Element must not move in memory, which
// is why the list holds unique_ptrs. alive is true only between a successful newp and the destroy
// call.
struct Element {
  int id = 0;
  std::string type;
  Module* module = nullptr;
  NPP_t npp{nullptr, nullptr};
  bool alive = false;
};
// Elements stay allocated until the end: a plug-in may keep a removed instance's NPP.
std::vector<std::unique_ptr<Element>> gElements;

NPNetscapeFuncs gBrowserFuncs;

void fatal(const std::string& text) {
  std::fprintf(stderr, "vexil-host: %s\n", text.c_str());
  std::fflush(stderr);
  // running() turns false from here on, so the loop starts no further timer, and main() exits with
  // status 1 whatever finish() was given. The code that is running now still returns normally.
  if (!gFatal) gFatal = true;
}

// The browser calls of NPAPI are main-thread calls (except async calls and memory).
void requireMainThread(const char* function) {
  if (std::this_thread::get_id() != gMainThread) {
    std::fprintf(stderr, "vexil-host: %s called off the main thread\n", function);
    std::fflush(stderr);
    // Ends the process at once, without destructors or atexit handlers, since the main thread may
    // be in the middle of using the very state this thread was about to touch. stderr is flushed
    // first because _Exit need not do so.
    std::_Exit(70);
  }
}

// ---- Identifiers ----

struct Identifier {
  bool isString;
  std::string text;
  int32_t number;
};
// The identifier functions have no main-thread check, so other threads may intern names too. This
// lock keeps both tables consistent.
std::mutex gIdMutex;
// Identifiers live as long as the process, as NPAPI requires.
std::map<std::string, std::unique_ptr<Identifier>> gStringIds;
std::map<int32_t, std::unique_ptr<Identifier>> gIntIds;

NPIdentifier getStringIdentifier(const NPUTF8* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(gIdMutex);
  // Interning: the first request for a name creates the entry and later ones get the same pointer,
  // so plug-ins can compare identifiers by address. The unique_ptr keeps that address fixed while
  // the map grows.
  auto& id = gStringIds[name];
  if (!id) id.reset(new Identifier{true, name, 0});
  return id.get();
}

void getStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
  for (int32_t i = 0; i < count; ++i) ids[i] = getStringIdentifier(names[i]);
}

NPIdentifier getIntIdentifier(int32_t n) {
  std::lock_guard<std::mutex> lock(gIdMutex);
  auto& id = gIntIds[n];
  if (!id) id.reset(new Identifier{false, std::string(), n});
  return id.get();
}

bool identifierIsString(NPIdentifier id) { return id && static_cast<Identifier*>(id)->isString; }

NPUTF8* utf8FromIdentifier(NPIdentifier id) {
  if (!id || !static_cast<Identifier*>(id)->isString) return nullptr;
  const std::string& s = static_cast<Identifier*>(id)->text;
  // The copy belongs to the caller, who frees it with memfree. It therefore comes from malloc, the
  // allocator that memFree() releases to, and includes the terminating zero.
  auto* out = static_cast<NPUTF8*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

int32_t intFromIdentifier(NPIdentifier id) {
  // INT32_MIN stands for "not an integer identifier", for null as well as for a string. An integer
  // identifier made from INT32_MIN itself gives the same result.
  if (!id || static_cast<Identifier*>(id)->isString) return INT32_MIN;
  return static_cast<Identifier*>(id)->number;
}

// ---- Text: Duktape keeps characters beyond U+FFFF as surrogate pairs (CESU-8); NPAPI texts
// are UTF-8. ----

std::string cesuToUtf8(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    auto b = reinterpret_cast<const unsigned char*>(s);
    // A high surrogate (ED A0..AF xx) followed by a low one (ED B0..BF xx).
    if (i + 5 < n && b[i] == 0xED && (b[i + 1] & 0xF0) == 0xA0 && b[i + 3] == 0xED && (b[i + 4] & 0xF0) == 0xB0) {
      // Rebuild both surrogates from their three-byte forms and join them. ED A0 BD ED B8 80 gives
      // hi = D83D and lo = DE00, so c = 10000 + (3D << 10) + 200 = 1F600 (hex), written below as
      // F0 9F 98 80.
      uint32_t hi = 0xD000 | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
      uint32_t lo = 0xD000 | ((b[i + 4] & 0x3F) << 6) | (b[i + 5] & 0x3F);
      uint32_t c = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
      i += 6;
    } else {
      // Up to U+FFFF the two encodings use the same bytes, so everything that is not a surrogate
      // pair is copied byte by byte. A lone surrogate also passes through unchanged.
      out += s[i++];
    }
  }
  return out;
}

std::string utf8ToCesu(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  auto put3 = [&out](uint32_t u) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  };
  for (size_t i = 0; i < n;) {
    auto b = reinterpret_cast<const unsigned char*>(s);
    // Only a four-byte sequence needs rewriting. It must be complete within n and have three
    // continuation bytes; otherwise the lead byte is copied as it is and the scan goes on with the
    // next byte.
    if ((b[i] & 0xF8) == 0xF0 && i + 3 < n && (b[i + 1] & 0xC0) == 0x80 && (b[i + 2] & 0xC0) == 0x80 &&
        (b[i + 3] & 0xC0) == 0x80) {
      uint32_t c = ((b[i] & 0x07u) << 18) | ((b[i + 1] & 0x3Fu) << 12) | ((b[i + 2] & 0x3Fu) << 6) | (b[i + 3] & 0x3Fu);
      // The bit pattern alone also admits overlong forms below U+10000 and values above U+10FFFF.
      // Neither has a surrogate pair, so they fall through to the plain copy.
      if (c >= 0x10000 && c <= 0x10FFFF) {
        // F0 9F 98 80 decodes to 1F600 (hex). Less 10000 that is F600, whose upper ten bits are 3D
        // and lower ten 200, giving D83D and DE00, each written as three bytes.
        c -= 0x10000;
        put3(0xD800 + (c >> 10));
        put3(0xDC00 + (c & 0x3FF));
        i += 4;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// ---- Objects and variants ----

void* memAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void memFree(void* p) { std::free(p); }

NPObject* createObject(NPP npp, NPClass* cls) {
  requireMainThread("NPN_CreateObject");
  if (!cls) return nullptr;
  // A class with its own allocate may return a larger object that begins with an NPObject. The
  // header is filled in here in both cases, so allocate need not set the class or the count. The
  // single reference belongs to the caller.
  NPObject* o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!o) return nullptr;
  o->_class = cls;
  o->referenceCount = 1;
  return o;
}

NPObject* retainObject(NPObject* o) {
  requireMainThread("NPN_RetainObject");
  if (o) ++o->referenceCount;
  return o;
}

void releaseObject(NPObject* o) {
  requireMainThread("NPN_ReleaseObject");
  // A count of zero means that the object is being deallocated. A release that comes back to it
  // from inside its own deallocate is ignored, so teardown does not start twice.
  if (!o || o->referenceCount == 0) return;
  if (--o->referenceCount > 0) return;
  // Mirrors createObject(): what the class allocated goes back to the class, and what came from
  // malloc goes to free. A class that has allocate but no deallocate must therefore allocate with
  // malloc.
  if (o->_class && o->_class->deallocate) o->_class->deallocate(o);
  else std::free(o);
}

void releaseVariantValue(NPVariant* v) {
  if (!v) return;
  if (v->type == NPVariantType_String) memFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  else if (v->type == NPVariantType_Object) releaseObject(v->value.objectValue);
  // Leaves the variant void, so a second release of the same variant does nothing.
  VOID_TO_NPVARIANT(*v);
}

void setException(NPObject*, const NPUTF8* message) {
  requireMainThread("NPN_SetException");
  // The object argument is ignored: there is one pending exception for the whole host, and a later
  // one replaces an earlier one. The text is copied, so the plug-in's buffer need not outlive the
  // call.
  gHasException = true;
  gException = message ? message : "";
}

// A page value handed to a plug-in: the NPObject keeps the value in the heap stash.
struct HostObject : NPObject {
  // Index of the value in the stash's "refs" object. That entry keeps the page value reachable for
  // the garbage collector as long as this NPObject exists.
  uint32_t key;
};
// Also supplies the keys for the argument arrays of setTimeout, which live in the same "refs"
// object. The shared counter keeps the two from colliding.
uint32_t gNextStashKey = 1;
NPClass gHostClass;

void pushStashed(duk_context* ctx, uint32_t key) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "refs");
  duk_get_prop_index(ctx, -1, key);
  // The stack is [stash, refs, value] here. Removing the slot below the top twice leaves just the
  // value. A key with no entry yields undefined.
  duk_remove(ctx, -2);
  duk_remove(ctx, -2);
}

void pushNpVariant(duk_context* ctx, const NPVariant& v);
void toNpVariant(duk_context* ctx, duk_idx_t idx, NPVariant* out);
void pushPluginObject(duk_context* ctx, NPObject* o);

// Reports the error on top of the stack as an uncaught script error and leaves undefined in
// its place.
void reportUncaught(duk_context* ctx) {
  fatal(std::string("uncaught error: ") + duk_safe_to_stacktrace(ctx, -1));
  duk_pop(ctx);
  duk_push_undefined(ctx);
}

// Runs a function on the stack [func, this, args...] as page code; an exception is an uncaught
// script error. Leaves the result (or undefined) on the stack.
bool callPage(duk_context* ctx, duk_idx_t nargs, bool method) {
  duk_int_t rc = method ? duk_pcall_method(ctx, nargs) : duk_pcall(ctx, nargs);
  if (rc != DUK_EXEC_SUCCESS) {
    reportUncaught(ctx);
    return false;
  }
  return true;
}

void pushKey(duk_context* ctx, NPIdentifier name) {
  // A null identifier counts as "not a string" and takes the integer branch, where it becomes
  // INT32_MIN. A caller for which null has a meaning of its own, as in accessCall(), must test for
  // it first.
  if (identifierIsString(name)) duk_push_string(ctx, static_cast<Identifier*>(name)->text.c_str());
  else duk_push_int(ctx, intFromIdentifier(name));
}

// A plug-in's access to a page value runs as page code: a getter, a proxy trap or a frozen
// object may throw, and a Duktape error must neither unwind through the plug-in's frames nor,
// from the main loop, find no catchpoint at all. Each access below runs under duk_safe_call
// (in the caller's value stack frame) with the value at index base and its arguments after it,
// and keeps no C++ object alive while Duktape may throw; its result, if any, is the one value
// it returns.
struct PageAccess {
  NPIdentifier name;   // the member; null calls the value itself
  uint32_t count;      // call arguments after the value
  bool applied;        // out: the value allowed the access (an object, a function)
  duk_idx_t base;      // set by pageAccess
};

// Runs access over o's value and args. Returns false when the page threw (reported as an
// uncaught script error); the access's result, or undefined, is left on the stack.
bool pageAccess(NPObject* o, duk_safe_call_function access, PageAccess* a, const NPVariant* args = nullptr) {
  duk_context* ctx = gCtx;
  a->applied = false;
  // The value lands at this index and its arguments right after it. Accesses address them by base
  // because duk_safe_call opens no new stack frame, so index 0 may belong to a native function
  // further out.
  a->base = duk_get_top(ctx);
  pushStashed(ctx, static_cast<HostObject*>(o)->key);
  for (uint32_t i = 0; i < a->count; ++i) pushNpVariant(ctx, args[i]);
  // The count + 1 inputs are replaced by exactly one value, whether the access returns, returns
  // nothing (then undefined) or throws (then the error). Callers can therefore pop one value in
  // every case.
  if (duk_safe_call(ctx, access, a, static_cast<duk_idx_t>(a->count) + 1, 1) != DUK_EXEC_SUCCESS) {
    reportUncaught(ctx);
    a->applied = false;
    return false;
  }
  return true;
}

duk_ret_t accessHasMethod(duk_context* ctx, void* data) {
  auto* a = static_cast<PageAccess*>(data);
  // An integer identifier is never a method here, even when the element at that index is a
  // function. The plug-in can still read such an element as a property and call that.
  if (duk_is_object(ctx, a->base) && identifierIsString(a->name)) {
    pushKey(ctx, a->name);
    duk_get_prop(ctx, a->base);
    a->applied = duk_is_callable(ctx, -1);
  }
  return 0;
}

duk_ret_t accessCall(duk_context* ctx, void* data) {
  auto* a = static_cast<PageAccess*>(data);
  if (a->name) {
    pushKey(ctx, a->name);
    duk_get_prop(ctx, a->base);
  } else {
    duk_dup(ctx, a->base);
  }
  // Returning with applied still false makes the plug-in's call return false. Unlike an exception
  // thrown by the function, this is not an uncaught script error and the run continues.
  if (!duk_is_callable(ctx, -1)) return 0;
  a->applied = true;
  // Moving the function below the value turns the value into "this". With two arguments [v, a, b,
  // f] becomes [f, v, a, b], the layout duk_call_method expects.
  duk_insert(ctx, a->base);  // [fn, value, args...]
  if (!a->name) {      // a call of the value itself has no this
    duk_push_undefined(ctx);
    duk_replace(ctx, a->base + 1);
  }
  duk_call_method(ctx, static_cast<duk_idx_t>(a->count));
  return 1;
}

duk_ret_t accessHasProperty(duk_context* ctx, void* data) {
  auto* a = static_cast<PageAccess*>(data);
  if (duk_is_object(ctx, a->base)) {
    pushKey(ctx, a->name);
    a->applied = duk_has_prop(ctx, a->base);
  }
  return 0;
}

duk_ret_t accessGetProperty(duk_context* ctx, void* data) {
  auto* a = static_cast<PageAccess*>(data);
  if (!duk_is_object(ctx, a->base)) return 0;
  a->applied = true;
  pushKey(ctx, a->name);
  duk_get_prop(ctx, a->base);
  return 1;
}

duk_ret_t accessSetProperty(duk_context* ctx, void* data) {  // [value, new value]
  auto* a = static_cast<PageAccess*>(data);
  if (!duk_is_object(ctx, a->base)) return 0;
  // Set before the property is touched, so it says only that the value could take properties. If a
  // setter or a trap throws afterwards, pageAccess() resets it and the plug-in gets false.
  a->applied = true;
  pushKey(ctx, a->name);
  duk_dup(ctx, a->base + 1);
  duk_put_prop(ctx, a->base);
  return 0;
}

duk_ret_t accessRemoveProperty(duk_context* ctx, void* data) {
  auto* a = static_cast<PageAccess*>(data);
  if (!duk_is_object(ctx, a->base)) return 0;
  a->applied = true;
  pushKey(ctx, a->name);
  duk_del_prop(ctx, a->base);
  return 0;
}

// Result: an array of the value's own enumerable keys.
duk_ret_t accessEnumerate(duk_context* ctx, void* data) {
  auto* a = static_cast<PageAccess*>(data);
  if (!duk_is_object(ctx, a->base)) return 0;
  a->applied = true;
  duk_push_array(ctx);
  duk_enum(ctx, a->base, DUK_ENUM_OWN_PROPERTIES_ONLY);
  // duk_next pushes only the key, so the stack is [..., array, enum, key] and -3 is the array.
  // Keys are made strings because hostEnumerate() reads them with duk_get_string().
  for (duk_uarridx_t n = 0; duk_next(ctx, -1, 0); ++n) {
    duk_to_string(ctx, -1);
    duk_put_prop_index(ctx, -3, n);
  }
  duk_pop(ctx);
  return 1;
}

bool hostHasMethod(NPObject* o, NPIdentifier name) {
  // The result of pageAccess() can be ignored: applied starts false and is reset when the page
  // throws. The pop removes the one value that is left on the stack either way.
  PageAccess a{name, 0, false, 0};
  pageAccess(o, accessHasMethod, &a);
  duk_pop(gCtx);
  return a.applied;
}

bool callStashed(NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  // The result is void from the start, so a caller may release it even when the call fails. A null
  // name means calling the value itself, which is how hostInvokeDefault() uses this function.
  VOID_TO_NPVARIANT(*result);
  PageAccess a{name, count, false, 0};
  bool ok = pageAccess(o, accessCall, &a, args) && a.applied;
  if (ok) toNpVariant(gCtx, -1, result);
  duk_pop(gCtx);
  return ok;
}

bool hostInvoke(NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  return callStashed(o, name, args, count, result);
}

bool hostInvokeDefault(NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  return callStashed(o, nullptr, args, count, result);
}

bool hostHasProperty(NPObject* o, NPIdentifier name) {
  PageAccess a{name, 0, false, 0};
  pageAccess(o, accessHasProperty, &a);
  duk_pop(gCtx);
  return a.applied;
}

bool hostGetProperty(NPObject* o, NPIdentifier name, NPVariant* result) {
  VOID_TO_NPVARIANT(*result);
  PageAccess a{name, 0, false, 0};
  bool ok = pageAccess(o, accessGetProperty, &a) && a.applied;
  if (ok) toNpVariant(gCtx, -1, result);
  duk_pop(gCtx);
  return ok;
}

bool hostSetProperty(NPObject* o, NPIdentifier name, const NPVariant* value) {
  PageAccess a{name, 1, false, 0};
  bool ok = pageAccess(o, accessSetProperty, &a, value) && a.applied;
  duk_pop(gCtx);
  return ok;
}

bool hostRemoveProperty(NPObject* o, NPIdentifier name) {
  PageAccess a{name, 0, false, 0};
  bool ok = pageAccess(o, accessRemoveProperty, &a) && a.applied;
  duk_pop(gCtx);
  return ok;
}

bool hostEnumerate(NPObject* o, NPIdentifier** ids, uint32_t* count) {
  duk_context* ctx = gCtx;
  *ids = nullptr;
  *count = 0;
  // The null name is just a filler, since accessEnumerate() does not look at it.
  PageAccess a{nullptr, 0, false, 0};
  bool ok = pageAccess(o, accessEnumerate, &a) && a.applied;
  if (ok) {
    auto n = static_cast<uint32_t>(duk_get_length(ctx, -1));
    if (n > 0) {
      *ids = static_cast<NPIdentifier*>(memAlloc(static_cast<uint32_t>(n * sizeof(NPIdentifier))));
      // The identifiers are interned and stay owned by the host. Only the array around them passes
      // to the caller, who frees it with memfree. For an object without keys it stays null with a
      // count of 0.
      for (uint32_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, -1, i);
        (*ids)[i] = getStringIdentifier(duk_get_string(ctx, -1));
        duk_pop(ctx);
      }
      *count = n;
    }
  }
  duk_pop(ctx);
  return ok;
}

// Runs inside createObject(), which then fills in the class and the count. The key is 0, which no
// stash entry uses, until wrapPageValue() assigns one.
NPObject* hostAllocate(NPP, NPClass*) { return new HostObject(); }

void hostDeallocate(NPObject* o) {
  auto* h = static_cast<HostObject*>(o);
  // Dropping the stash entry lets the garbage collector take the page value. While the heap is
  // being destroyed, and after it, the entry goes away with the heap, so only the C++ object is
  // freed.
  if (!gHeapClosing && gCtx) {
    duk_push_heap_stash(gCtx);
    duk_get_prop_string(gCtx, -1, "refs");
    duk_del_prop_index(gCtx, -1, h->key);
    duk_pop_2(gCtx);
  }
  delete h;
}

// An NPObject for the value at idx (a page value; not a plug-in object).
NPObject* wrapPageValue(duk_context* ctx, duk_idx_t idx) {
  // The pushes below would shift what a negative index refers to, so it is made absolute first.
  idx = duk_normalize_index(ctx, idx);
  auto* h = static_cast<HostObject*>(createObject(nullptr, &gHostClass));
  // Every call makes a new NPObject with its own key, even for a value that was wrapped before. A
  // plug-in can thus hold two different NPObjects for one page object; both lead back to the same
  // page value.
  h->key = gNextStashKey++;
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "refs");
  duk_dup(ctx, idx);
  duk_put_prop_index(ctx, -2, h->key);
  duk_pop_2(ctx);
  return h;
}

void toNpVariant(duk_context* ctx, duk_idx_t idx, NPVariant* out) {
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL: NULL_TO_NPVARIANT(*out); return;
    case DUK_TYPE_BOOLEAN: BOOLEAN_TO_NPVARIANT(duk_get_boolean(ctx, idx), *out); return;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      // Whole numbers in the int32 range travel as Int32, the rest as Double: 3 is Int32, while
      // 0.5 and 2147483648 are Double. Negative zero stays Double because an integer would lose
      // its sign, and NaN fails the first comparison.
      if (std::floor(d) == d && d >= INT32_MIN && d <= INT32_MAX && !(d == 0 && std::signbit(d)))
        INT32_TO_NPVARIANT(static_cast<int32_t>(d), *out);
      else
        DOUBLE_TO_NPVARIANT(d, *out);
      return;
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, idx, &len);
      // The length counts UTF-8 bytes after the conversion, without the terminating zero. The
      // buffer comes from memAlloc() so that releaseVariantValue() can free it, whichever side
      // does the release.
      std::string text = cesuToUtf8(s, len);
      auto* chars = static_cast<NPUTF8*>(memAlloc(static_cast<uint32_t>(text.size() + 1)));
      std::memcpy(chars, text.c_str(), text.size() + 1);
      STRINGN_TO_NPVARIANT(chars, static_cast<uint32_t>(text.size()), *out);
      return;
    }
    case DUK_TYPE_LIGHTFUNC:
      OBJECT_TO_NPVARIANT(wrapPageValue(ctx, idx), *out);
      return;
    case DUK_TYPE_OBJECT: {
      // A Duktape hidden symbol cannot be reached from page code and does not go through Proxy
      // traps, so this reads the pointer from the Proxy's target. Ordinary page objects have no
      // such property and give null.
      duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("np"));
      auto* plugin = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
      duk_pop(ctx);
      // The plug-in gets back its own NPObject, not a wrapper around the Proxy. The extra
      // reference belongs to the variant and is given up by releaseVariantValue().
      if (plugin) OBJECT_TO_NPVARIANT(retainObject(plugin), *out);
      else OBJECT_TO_NPVARIANT(wrapPageValue(ctx, idx), *out);
      return;
    }
    default: VOID_TO_NPVARIANT(*out); return;
  }
}

void pushNpVariant(duk_context* ctx, const NPVariant& v) {
  switch (v.type) {
    case NPVariantType_Null: duk_push_null(ctx); return;
    case NPVariantType_Bool: duk_push_boolean(ctx, v.value.boolValue); return;
    case NPVariantType_Int32: duk_push_int(ctx, v.value.intValue); return;
    case NPVariantType_Double: duk_push_number(ctx, v.value.doubleValue); return;
    case NPVariantType_String: {
      std::string text = v.value.stringValue.UTF8Characters
                             ? utf8ToCesu(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length)
                             : std::string();
      duk_push_lstring(ctx, text.data(), text.size());
      return;
    }
    // A wrapped page value is unwrapped, so the page gets back the very object it handed out.
    // Other NPObjects get a Proxy. The variant stays the caller's and still has to be released.
    case NPVariantType_Object:
      if (!v.value.objectValue) duk_push_null(ctx);
      else if (v.value.objectValue->_class == &gHostClass) pushStashed(ctx, static_cast<HostObject*>(v.value.objectValue)->key);
      else pushPluginObject(ctx, v.value.objectValue);
      return;
    default: duk_push_undefined(ctx); return;
  }
}

// ---- Native functions: errors thrown only after every C++ object is gone ----

template <class F>
duk_ret_t runNative(duk_context* ctx, F&& body) {
  int results = 0;
  bool failed = false;
  {
    std::string error;
    try {
      results = body(error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      failed = true;
      // The message moves to a global because duk_generic_error() leaves by longjmp, which would
      // skip the destructor of a local string. By the time of the throw, the block holding error
      // has ended.
      gThrowText = error;
    }
  }
  // The text comes from plug-ins, so it is passed as an argument to "%s" and a percent sign in it
  // is not read as a format.
  if (failed) return duk_generic_error(ctx, "%s", gThrowText.c_str());
  return results;
}

// The outcome of a call into a plug-in object: its exception text, if it set one.
std::string takeException(bool ok, const char* otherwise) {
  // A recorded exception counts even when the plug-in returned true. Its empty text becomes
  // "Error", because runNative() takes an empty string for success. Reading the exception clears
  // it.
  if (gHasException) {
    gHasException = false;
    return gException.empty() ? std::string("Error") : gException;
  }
  return ok ? std::string() : std::string(otherwise);
}

NPObject* pluginOf(duk_context* ctx, duk_idx_t idx) {
  duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("np"));
  auto* o = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return o;
}

duk_ret_t pluginObjectFinalizer(duk_context* ctx) {
  NPObject* o = pluginOf(ctx, 0);
  if (o) {
    // The pointer is cleared before the release, so if the finalizer runs again for this target,
    // or the target is read during the release, the reference is not given up twice.
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("np"));
    releaseObject(o);
  }
  return 0;
}

// A method of a plug-in object, called from the page.
duk_ret_t pluginMethodCall(duk_context* ctx) {
  return runNative(ctx, [ctx](std::string& error) -> int {
    // Counted before anything else is pushed, so that it covers only the page's arguments at 0 to
    // nargs - 1.
    duk_idx_t nargs = duk_get_top(ctx);
    duk_push_current_function(ctx);
    // The receiver comes from the function object, not from "this", so the method still works when
    // the page stores it in a variable and calls it alone.
    duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("target"));
    NPObject* o = pluginOf(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("name"));
    std::string name = duk_get_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
    duk_pop_2(ctx);
    if (!o) {
      error = "The plug-in object has been released";
      return 0;
    }
    std::vector<NPVariant> args(static_cast<size_t>(nargs));
    for (duk_idx_t i = 0; i < nargs; ++i) toNpVariant(ctx, i, &args[static_cast<size_t>(i)]);
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    // Drops an exception left by earlier plug-in code, for example from a timer, which would
    // otherwise be thrown as the outcome of this call.
    gHasException = false;
    bool ok = o->_class->invoke &&
              o->_class->invoke(o, getStringIdentifier(name.c_str()), args.data(), static_cast<uint32_t>(nargs), &result);
    // The arguments are released whatever the outcome. A plug-in that wants to keep one must have
    // retained or copied it during the call.
    for (auto& a : args) releaseVariantValue(&a);
    error = takeException(ok, "Error calling method on NPObject.");
    if (!error.empty()) {
      releaseVariantValue(&result);
      return 0;
    }
    pushNpVariant(ctx, result);
    releaseVariantValue(&result);
    return 1;
  });
}

// Proxy traps over a plug-in object: (target, key, ...).
duk_ret_t trapGet(duk_context* ctx) {
  return runNative(ctx, [ctx](std::string& error) -> int {
    NPObject* o = pluginOf(ctx, 0);
    // Duktape counts symbols as strings, so both tests are needed. Keys that are not plain strings
    // read as undefined without asking the plug-in.
    if (!o || duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
      duk_push_undefined(ctx);
      return 1;
    }
    std::string name = duk_get_string(ctx, 1);
    NPIdentifier id = getStringIdentifier(name.c_str());
    gHasException = false;
    // A name that is both a method and a property is treated as a method. Its function is created
    // afresh on each read, so two reads of the same method do not compare equal in the page.
    if (o->_class->hasMethod && o->_class->hasMethod(o, id)) {
      duk_push_c_function(ctx, pluginMethodCall, DUK_VARARGS);
      duk_dup(ctx, 0);
      duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("target"));
      duk_push_string(ctx, name.c_str());
      duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("name"));
      return 1;
    }
    if (o->_class->hasProperty && o->_class->hasProperty(o, id)) {
      NPVariant result;
      VOID_TO_NPVARIANT(result);
      bool ok = o->_class->getProperty && o->_class->getProperty(o, id, &result);
      error = takeException(ok, "Error getting property on NPObject.");
      if (!error.empty()) {
        releaseVariantValue(&result);
        return 0;
      }
      pushNpVariant(ctx, result);
      releaseVariantValue(&result);
      return 1;
    }
    // Throws away whatever the two queries recorded. A name the plug-in does not know reads as
    // undefined, as on an ordinary object.
    takeException(true, "");
    duk_push_undefined(ctx);
    return 1;
  });
}

duk_ret_t trapSet(duk_context* ctx) {
  return runNative(ctx, [ctx](std::string& error) -> int {
    NPObject* o = pluginOf(ctx, 0);
    if (!o || duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
      duk_push_true(ctx);
      return 1;
    }
    NPVariant value;
    toNpVariant(ctx, 2, &value);
    gHasException = false;
    bool ok = o->_class->setProperty &&
              o->_class->setProperty(o, getStringIdentifier(duk_get_string(ctx, 1)), &value);
    releaseVariantValue(&value);
    error = takeException(ok, "Error setting property on NPObject.");
    // Pushed even after a failure: runNative() then throws the error and ignores the result.
    // Returning false instead would make the Proxy raise its own TypeError in strict code, without
    // the plug-in's message.
    duk_push_true(ctx);
    return 1;
  });
}

duk_ret_t trapHas(duk_context* ctx) {
  NPObject* o = pluginOf(ctx, 0);
  bool has = false;
  if (o && !duk_is_symbol(ctx, 1) && duk_is_string(ctx, 1)) {
    NPIdentifier id = getStringIdentifier(duk_get_string(ctx, 1));
    has = (o->_class->hasMethod && o->_class->hasMethod(o, id)) ||
          (o->_class->hasProperty && o->_class->hasProperty(o, id));
    // The "in" operator gives only yes or no, so an exception from the queries is dropped. Left in
    // place, it could be taken for the outcome of a later call.
    gHasException = false;
  }
  duk_push_boolean(ctx, has);
  return 1;
}

duk_ret_t trapDelete(duk_context* ctx) {
  return runNative(ctx, [ctx](std::string& error) -> int {
    NPObject* o = pluginOf(ctx, 0);
    if (o && !duk_is_symbol(ctx, 1) && duk_is_string(ctx, 1) && o->_class->removeProperty) {
      gHasException = false;
      bool ok = o->_class->removeProperty(o, getStringIdentifier(duk_get_string(ctx, 1)));
      error = takeException(ok, "Error removing property on NPObject.");
    }
    duk_push_true(ctx);
    return 1;
  });
}

duk_ret_t trapOwnKeys(duk_context* ctx) {
  NPObject* o = pluginOf(ctx, 0);
  duk_push_array(ctx);
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  if (o && o->_class->enumerate && o->_class->enumerate(o, &ids, &count)) {
    for (uint32_t i = 0; i < count; ++i) {
      // ownKeys has to deliver strings or symbols, so an integer identifier is turned into text: 3
      // becomes "3".
      auto* id = static_cast<Identifier*>(ids[i]);
      if (id->isString) duk_push_string(ctx, id->text.c_str());
      else duk_push_string(ctx, std::to_string(id->number).c_str());
      duk_put_prop_index(ctx, -2, i);
    }
    // The plug-in allocated the array and ownership passed to the host with the call. The
    // identifiers in it are interned and must not be freed.
    memFree(ids);
  }
  gHasException = false;
  return 1;
}

// The page's view of a plug-in object: a Proxy whose target holds the retained NPObject. As in a
// browser, one NPObject is one page object (the same on every read); the heap stash keeps it,
// so plug-in objects handed to the page live until the page ends.
void pushPluginObject(duk_context* ctx, NPObject* o) {
  // Room for "0x", two hex digits per pointer byte and the terminating zero: 2 * 8 + 3 = 19
  // characters with 64-bit pointers.
  char key[2 * sizeof(void*) + 3];
  std::snprintf(key, sizeof key, "%p", static_cast<void*>(o));
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "plugins");
  duk_remove(ctx, -2);
  // The address is a sound key because the entry's target holds a reference: the object cannot be
  // freed, and its address not reused, while the entry exists.
  if (duk_get_prop_string(ctx, -1, key)) {
    duk_remove(ctx, -2);
    return;
  }
  duk_pop(ctx);          // [plugins]
  duk_push_object(ctx);  // target
  // The page's own reference, given back by the finalizer. The caller keeps its reference and
  // releases it separately, as elementObjectGetter() does.
  duk_push_pointer(ctx, retainObject(o));
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("np"));
  duk_push_c_function(ctx, pluginObjectFinalizer, 1);
  duk_set_finalizer(ctx, -2);
  duk_push_object(ctx);  // handler
  duk_push_c_function(ctx, trapGet, 3);
  duk_put_prop_string(ctx, -2, "get");
  duk_push_c_function(ctx, trapSet, 4);
  duk_put_prop_string(ctx, -2, "set");
  duk_push_c_function(ctx, trapHas, 2);
  duk_put_prop_string(ctx, -2, "has");
  duk_push_c_function(ctx, trapDelete, 2);
  duk_put_prop_string(ctx, -2, "deleteProperty");
  duk_push_c_function(ctx, trapOwnKeys, 1);
  duk_put_prop_string(ctx, -2, "ownKeys");
  duk_push_proxy(ctx, 0);  // [plugins, proxy]
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, key);
  duk_remove(ctx, -2);
}

// ---- Browser functions for the plug-in ----

bool npnInvoke(NPP, NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  requireMainThread("NPN_Invoke");
  // The same route serves both kinds of object. For a wrapped page value the class is gHostClass
  // and the call ends up in hostInvoke(); for a plug-in object it goes straight to the plug-in. A
  // class without the function gives false.
  if (!o || !o->_class || !o->_class->invoke) return false;
  return o->_class->invoke(o, name, args, count, result);
}

bool npnInvokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  requireMainThread("NPN_InvokeDefault");
  if (!o || !o->_class || !o->_class->invokeDefault) return false;
  return o->_class->invokeDefault(o, args, count, result);
}

bool npnGetProperty(NPP, NPObject* o, NPIdentifier name, NPVariant* result) {
  requireMainThread("NPN_GetProperty");
  VOID_TO_NPVARIANT(*result);
  if (!o || !o->_class || !o->_class->getProperty) return false;
  return o->_class->getProperty(o, name, result);
}

bool npnSetProperty(NPP, NPObject* o, NPIdentifier name, const NPVariant* value) {
  requireMainThread("NPN_SetProperty");
  if (!o || !o->_class || !o->_class->setProperty) return false;
  return o->_class->setProperty(o, name, value);
}

bool npnRemoveProperty(NPP, NPObject* o, NPIdentifier name) {
  requireMainThread("NPN_RemoveProperty");
  if (!o || !o->_class || !o->_class->removeProperty) return false;
  return o->_class->removeProperty(o, name);
}

bool npnHasProperty(NPP, NPObject* o, NPIdentifier name) {
  requireMainThread("NPN_HasProperty");
  return o && o->_class && o->_class->hasProperty && o->_class->hasProperty(o, name);
}

bool npnHasMethod(NPP, NPObject* o, NPIdentifier name) {
  requireMainThread("NPN_HasMethod");
  return o && o->_class && o->_class->hasMethod && o->_class->hasMethod(o, name);
}

bool npnEnumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count) {
  requireMainThread("NPN_Enumerate");
  if (!o || !o->_class || !o->_class->enumerate) return false;
  return o->_class->enumerate(o, ids, count);
}

NPError npnGetValue(NPP, NPNVariable variable, void* value) {
  requireMainThread("NPN_GetValue");
  if (!value) return NPERR_INVALID_PARAM;
  switch (variable) {
    // Makes a new wrapper for the global object on each request. Its one reference passes to the
    // plug-in, which has to release it.
    case NPNVWindowNPObject:
      duk_push_global_object(gCtx);
      *static_cast<NPObject**>(value) = wrapPageValue(gCtx, -1);
      duk_pop(gCtx);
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

void pluginThreadAsyncCall(NPP, void (*func)(void*), void* data) {
  if (!func) return;
  {
    // This is the one NPAPI call here meant for other threads, so it only queues the pair. The
    // main loop runs it later, and the notification cuts short a wait for the next timer.
    std::lock_guard<std::mutex> lock(gAsyncMutex);
    gAsync.emplace_back(func, data);
  }
  gAsyncCv.notify_all();
}

uint32_t addTimer(unsigned ms, std::function<void()> fire) {
  uint32_t id = gNextTimerId++;
  gTimers[id] = Timer{Clock::now() + std::chrono::milliseconds(ms), std::move(fire)};
  return id;
}

uint32_t npnScheduleTimer(NPP npp, uint32_t interval, NPBool repeat, void (*timerFunc)(NPP, uint32_t)) {
  requireMainThread("NPN_ScheduleTimer");
  if (!timerFunc) return 0;
  // The closure needs its own id, which addTimer() returns only after the closure has been handed
  // over. The shared integer is filled in afterwards, before the loop can fire the timer.
  auto id = std::make_shared<uint32_t>(0);
  // A repeating timer re-arms itself under the same id; the timer table holds the only strong
  // reference to the firing function.
  auto fire = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak = fire;
  *fire = [npp, interval, repeat, timerFunc, id, weak]() {
    auto self = weak.lock();
    // Re-arming comes before the callback, so that a plug-in unscheduling the timer from inside
    // timerFunc erases the new entry and the repetition stops. The next interval counts from this
    // firing, so missed ones are not caught up.
    if (repeat && self) gTimers[*id] = Timer{Clock::now() + std::chrono::milliseconds(interval), [self] { (*self)(); }};
    timerFunc(npp, *id);
  };
  *id = addTimer(interval, [fire] { (*fire)(); });
  return *id;
}

void npnUnscheduleTimer(NPP, uint32_t id) {
  requireMainThread("NPN_UnscheduleTimer");
  gTimers.erase(id);
}

const char* userAgent(NPP) { return "vexil-host/1.0"; }
void status(NPP, const char* message) { std::fprintf(stderr, "status: %s\n", message ? message : ""); }

void initBrowserFuncs() {
  std::memset(&gBrowserFuncs, 0, sizeof gBrowserFuncs);
  // Plug-ins use the size to see how many entries of the table exist. Entries not filled in below
  // stay null from the memset.
  gBrowserFuncs.size = sizeof gBrowserFuncs;
  gBrowserFuncs.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  gBrowserFuncs.status = status;
  gBrowserFuncs.uagent = userAgent;
  gBrowserFuncs.memalloc = memAlloc;
  gBrowserFuncs.memfree = memFree;
  gBrowserFuncs.getvalue = npnGetValue;
  gBrowserFuncs.getstringidentifier = getStringIdentifier;
  gBrowserFuncs.getstringidentifiers = getStringIdentifiers;
  gBrowserFuncs.getintidentifier = getIntIdentifier;
  gBrowserFuncs.identifierisstring = identifierIsString;
  gBrowserFuncs.utf8fromidentifier = utf8FromIdentifier;
  gBrowserFuncs.intfromidentifier = intFromIdentifier;
  gBrowserFuncs.createobject = createObject;
  gBrowserFuncs.retainobject = retainObject;
  gBrowserFuncs.releaseobject = releaseObject;
  gBrowserFuncs.invoke = npnInvoke;
  gBrowserFuncs.invokeDefault = npnInvokeDefault;
  gBrowserFuncs.getproperty = npnGetProperty;
  gBrowserFuncs.setproperty = npnSetProperty;
  gBrowserFuncs.removeproperty = npnRemoveProperty;
  gBrowserFuncs.hasproperty = npnHasProperty;
  gBrowserFuncs.hasmethod = npnHasMethod;
  gBrowserFuncs.releasevariantvalue = releaseVariantValue;
  gBrowserFuncs.setexception = setException;
  gBrowserFuncs.enumerate = npnEnumerate;
  gBrowserFuncs.pluginthreadasynccall = pluginThreadAsyncCall;
  gBrowserFuncs.scheduletimer = npnScheduleTimer;
  gBrowserFuncs.unscheduletimer = npnUnscheduleTimer;

  gHostClass.structVersion = NP_CLASS_STRUCT_VERSION;
  gHostClass.allocate = hostAllocate;
  gHostClass.deallocate = hostDeallocate;
  gHostClass.hasMethod = hostHasMethod;
  gHostClass.invoke = hostInvoke;
  gHostClass.invokeDefault = hostInvokeDefault;
  gHostClass.hasProperty = hostHasProperty;
  gHostClass.getProperty = hostGetProperty;
  gHostClass.setProperty = hostSetProperty;
  gHostClass.removeProperty = hostRemoveProperty;
  gHostClass.enumerate = hostEnumerate;
}

// ---- Modules ----

// The pieces of text between the separators (empty ones too).
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Each turn takes the text up to the next separator and the rest follows after the loop. "a::b"
  // gives "a", "" and "b", and an empty text gives one empty piece, so callers skip empty pieces
  // themselves.
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    pieces.push_back(text.substr(start, end - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

bool loadModule(const std::string& path) {
  auto m = std::make_unique<Module>();
  m->path = path;
  // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the middle
  // of a run. RTLD_LOCAL keeps the modules' equally named symbols apart.
  m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle) {
    std::fprintf(stderr, "vexil-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  auto getMime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(m->handle, "NP_GetMIMEDescription"));
  auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(m->handle, "NP_Initialize"));
  auto entryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(m->handle, "NP_GetEntryPoints"));
  m->shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(m->handle, "NP_Shutdown"));
  // NP_GetEntryPoints is left out of this test: without it, NP_Initialize fills in the function
  // table, which it receives as its second argument.
  if (!getMime || !initialize || !m->shutdown) {
    std::fprintf(stderr, "vexil-host: %s is no NPAPI plug-in module\n", path.c_str());
    return false;
  }
  const char* mime = getMime();
  for (const auto& entry : split(mime ? mime : "", ';')) {
    // An entry has the form "type:extensions:description", so "application/x-a:xa:Sample" yields
    // "application/x-a". Without a colon the whole entry is the type.
    std::string type = entry.substr(0, entry.find(':'));
    if (!type.empty()) m->mimeTypes.push_back(type);
  }
  std::memset(&m->funcs, 0, sizeof m->funcs);
  m->funcs.size = sizeof m->funcs;
  NPError err = NPERR_NO_ERROR;
  if (entryPoints) err = entryPoints(&m->funcs);
  if (err == NPERR_NO_ERROR) err = initialize(&gBrowserFuncs, &m->funcs);
  // These three are later called without a null test, so a module lacking one is rejected here.
  // setwindow is optional and is tested where it is used.
  if (err != NPERR_NO_ERROR || !m->funcs.newp || !m->funcs.destroy || !m->funcs.getvalue) {
    std::fprintf(stderr, "vexil-host: %s did not initialise (NPAPI error %d)\n", path.c_str(), err);
    return false;
  }
  gModules.push_back(std::move(m));
  return true;
}

Module* moduleFor(const std::string& type) {
  // The type must match exactly, including case. When two modules offer the same one, the module
  // loaded first wins, so --plugin modules come before those from the environment.
  for (auto& m : gModules)
    for (auto& t : m->mimeTypes)
      if (t == type) return m.get();
  return nullptr;
}

// ---- Page functions ----

void logArgs(duk_context* ctx, FILE* out) {
  duk_idx_t n = duk_get_top(ctx);
  std::string line;
  for (duk_idx_t i = 0; i < n; ++i) {
    if (i) line += ' ';
    // The safe conversion turns an exception from a page's toString into text instead of throwing
    // it. A throw would leave by longjmp and skip the destructor of line.
    line += duk_safe_to_string(ctx, i);
  }
  std::fprintf(out, "%s\n", line.c_str());
  // Flushed on every call, so that the output is not lost if the process later ends through _Exit.
  std::fflush(out);
}

duk_ret_t consoleLog(duk_context* ctx) {
  logArgs(ctx, stdout);
  return 0;
}

duk_ret_t consoleError(duk_context* ctx) {
  logArgs(ctx, stderr);
  return 0;
}

duk_ret_t jsSetTimeout(duk_context* ctx) {
  if (!duk_is_callable(ctx, 0)) return duk_type_error(ctx, "setTimeout needs a function");
  double ms = duk_is_number(ctx, 1) ? duk_get_number(ctx, 1) : 0;
  // Written as a negated comparison so that NaN, for which every comparison is false, becomes 0
  // along with negative delays.
  if (!(ms >= 0)) ms = 0;
  duk_idx_t n = duk_get_top(ctx);
  // Keep [fn, args...] in the stash until the timer fires or is cleared.
  duk_push_array(ctx);
  duk_dup(ctx, 0);
  duk_put_prop_index(ctx, -2, 0);
  // The delay at index 1 is skipped, so arguments move down by one: setTimeout(f, 10, "a", "b")
  // stores [f, "a", "b"].
  for (duk_idx_t i = 2; i < n; ++i) {
    duk_dup(ctx, i);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i - 1));
  }
  uint32_t key = gNextStashKey++;
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "refs");
  duk_dup(ctx, -3);
  duk_put_prop_index(ctx, -2, key);
  duk_pop_3(ctx);
  // The cap keeps the conversion to unsigned in range, also for Infinity. The closure holds only
  // the key, since a stack index would mean nothing by the time the timer fires.
  uint32_t id = addTimer(static_cast<unsigned>(std::min(ms, 1e9)), [key] {
    duk_context* c = gCtx;
    // The array is put on the stack first and then dropped from the stash. The stack keeps the
    // function and its arguments alive for the call, and nothing is left behind when the callback
    // throws.
    pushStashed(c, key);
    duk_push_heap_stash(c);
    duk_get_prop_string(c, -1, "refs");
    duk_del_prop_index(c, -1, key);
    duk_pop_2(c);
    duk_size_t len = duk_get_length(c, -1);
    // The array sinks by one slot with every push, so its index is -1, then -2, and so on. With
    // [f, "a"] the stack ends as array, f, "a" and f is called with len - 1 = 1 argument.
    for (duk_size_t i = 0; i < len; ++i) duk_get_prop_index(c, -1 - static_cast<duk_idx_t>(i), static_cast<duk_uarridx_t>(i));
    // stack: [arr, fn, a1, ...]; call fn with the arguments
    callPage(c, static_cast<duk_idx_t>(len) - 1, false);
    duk_pop_2(c);
  });
  // Remember the stash key so that clearTimeout can drop the references.
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "timerKeys");
  duk_push_uint(ctx, key);
  duk_put_prop_index(ctx, -2, id);
  duk_pop_2(ctx);
  duk_push_uint(ctx, id);
  return 1;
}

duk_ret_t jsClearTimeout(duk_context* ctx) {
  if (!duk_is_number(ctx, 0)) return 0;
  auto id = static_cast<uint32_t>(duk_get_uint(ctx, 0));
  // An id that is unknown, has already fired or was cleared before erases nothing, and the stash
  // is left alone.
  if (gTimers.erase(id) == 0) return 0;
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "timerKeys");
  duk_get_prop_index(ctx, -1, id);
  if (duk_is_number(ctx, -1)) {
    auto key = static_cast<uint32_t>(duk_get_uint(ctx, -1));
    duk_get_prop_string(ctx, -3, "refs");
    duk_del_prop_index(ctx, -1, key);
    duk_pop(ctx);
  }
  duk_pop_3(ctx);
  return 0;
}

duk_ret_t jsFinish(duk_context* ctx) {
  // Only records the wish to end: the page code that called it runs on until it returns, and the
  // loop then stops. A second call before that replaces the status.
  gExitStatus = duk_is_number(ctx, 0) ? duk_get_int(ctx, 0) : 0;
  gFinished = true;
  return 0;
}

Element* elementOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  // Objects without the hidden property give null, which destroyElement() ignores, so
  // document.remove() on some other object has no effect.
  duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("element"));
  Element* e = static_cast<Element*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return e;
}

void destroyElement(Element* e) {
  if (!e || !e->alive) return;
  // Cleared before the plug-in is called, so that a removal triggered from inside its destroy
  // function does not destroy the instance a second time.
  e->alive = false;
  NPSavedData* saved = nullptr;
  e->module->funcs.destroy(&e->npp, &saved);
}

duk_ret_t jsRemove(duk_context* ctx) {
  // One function serves both forms. element.remove is registered with 0 arguments, so the stack is
  // empty and "this" is the element; document.remove is registered with 1 and always finds its
  // argument at index 0.
  if (duk_get_top(ctx) == 0) duk_push_this(ctx);
  destroyElement(elementOf(ctx, 0));
  return 0;
}

// element.object: the plug-in's scripting object, asked for once and then kept.
duk_ret_t elementObjectGetter(duk_context* ctx) {
  duk_push_this(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("object"));
  if (!duk_is_undefined(ctx, -1)) return 1;
  duk_pop(ctx);
  Element* e = elementOf(ctx, -1);
  NPObject* o = nullptr;
  if (e && e->alive &&
      e->module->funcs.getvalue(&e->npp, NPPVpluginScriptableNPObject, &o) == NPERR_NO_ERROR && o) {
    pushPluginObject(ctx, o);
    releaseObject(o);  // the proxy holds its own reference
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -3, DUK_HIDDEN_SYMBOL("object"));
    return 1;
  }
  // Null is not stored on the element, so a plug-in that has no scripting object yet is asked
  // again at the next read.
  duk_push_null(ctx);
  return 1;
}

duk_ret_t jsEmbed(duk_context* ctx) {
  // The parameters are read into a plain array of texts (name, value, ...) first, while no C++
  // object is alive: a getter of the page's object may throw.
  const duk_idx_t params = duk_push_array(ctx);
  if (duk_is_object(ctx, 1)) {
    duk_enum(ctx, 1, DUK_ENUM_OWN_PROPERTIES_ONLY);
    // duk_next leaves the key below the value, so the value is stored first, at the odd index, and
    // the key after it at the even one: {src: "a"} becomes ["src", "a"].
    for (duk_uarridx_t n = 0; duk_next(ctx, -1, 1); n += 2) {
      duk_safe_to_string(ctx, -1);
      duk_put_prop_index(ctx, params, n + 1);
      duk_safe_to_string(ctx, -1);
      duk_put_prop_index(ctx, params, n);
    }
    duk_pop(ctx);
  }
  return runNative(ctx, [ctx, params](std::string& error) -> int {
    if (!duk_is_string(ctx, 0)) {
      error = "document.embed needs a MIME type";
      return 0;
    }
    std::string type = duk_get_string(ctx, 0);
    Module* module = moduleFor(type);
    if (!module) {
      error = "No plug-in handles " + type;
      return 0;
    }
    std::vector<std::string> names, values;
    for (duk_uarridx_t n = 0; n + 1 < duk_get_length(ctx, params); n += 2) {
      duk_get_prop_index(ctx, params, n);
      names.push_back(duk_get_string(ctx, -1));
      duk_get_prop_index(ctx, params, n + 1);
      values.push_back(duk_get_string(ctx, -1));
      duk_pop_2(ctx);
    }
    // These point into the strings of names and values, which must not change until newp has
    // returned. Plug-ins that need a parameter later have to copy it.
    std::vector<char*> argn, argv;
    for (size_t i = 0; i < names.size(); ++i) {
      argn.push_back(const_cast<char*>(names[i].c_str()));
      argv.push_back(const_cast<char*>(values[i].c_str()));
    }
    auto element = std::make_unique<Element>();
    // The first element gets id 1. An element the plug-in refuses stays in the list and uses up
    // its number.
    element->id = static_cast<int>(gElements.size()) + 1;
    element->type = type;
    element->module = module;
    Element* e = element.get();
    // Stored before newp runs, so that the instance handle the plug-in sees is already at its
    // final address.
    gElements.push_back(std::move(element));
    std::string mime = type;
    NPError err = module->funcs.newp(const_cast<char*>(mime.c_str()), &e->npp, NP_EMBED,
                                     static_cast<int16_t>(argn.size()), argn.data(), argv.data(), nullptr);
    if (err != NPERR_NO_ERROR) {
      error = "The plug-in refused the element (NPAPI error " + std::to_string(err) + ")";
      return 0;
    }
    // Set only after newp succeeded, so an element the plug-in refused never gets a destroy call.
    e->alive = true;
    NPBool windowed = 0;
    if (module->funcs.getvalue(&e->npp, NPPVpluginWindowBool, &windowed) == NPERR_NO_ERROR && windowed) {
      // There is no display, so a windowed plug-in gets an all-zero window: a null handle with no
      // position or size.
      NPWindow window;
      std::memset(&window, 0, sizeof window);
      if (module->funcs.setwindow) module->funcs.setwindow(&e->npp, &window);
    }
    duk_push_object(ctx);
    duk_push_pointer(ctx, e);
    duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("element"));
    duk_push_int(ctx, e->id);
    duk_put_prop_string(ctx, -2, "id");
    duk_push_string(ctx, type.c_str());
    duk_put_prop_string(ctx, -2, "type");
    duk_push_c_function(ctx, jsRemove, 0);
    duk_put_prop_string(ctx, -2, "remove");
    // An accessor instead of a plain value: the plug-in is asked for its scripting object at the
    // first read, not while the element is being created.
    duk_push_string(ctx, "object");
    duk_push_c_function(ctx, elementObjectGetter, 0);
    duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_ENUMERABLE);
    return 1;
  });
}

void installPageApi(duk_context* ctx) {
  // The heap stash is out of reach for page code. These three objects must exist before a value
  // crosses to a plug-in, a timer is set or a plug-in object is shown, because that code looks
  // them up without a test.
  duk_push_heap_stash(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "refs");
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "timerKeys");
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "plugins");
  duk_pop(ctx);

  duk_push_global_object(ctx);
  duk_push_object(ctx);
  duk_push_c_function(ctx, consoleLog, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "log");
  duk_push_c_function(ctx, consoleError, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "error");
  duk_put_prop_string(ctx, -2, "console");
  duk_push_c_function(ctx, jsSetTimeout, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "setTimeout");
  duk_push_c_function(ctx, jsClearTimeout, 1);
  duk_put_prop_string(ctx, -2, "clearTimeout");
  duk_push_c_function(ctx, jsFinish, 1);
  duk_put_prop_string(ctx, -2, "finish");
  duk_push_object(ctx);
  duk_push_c_function(ctx, jsEmbed, 2);
  duk_put_prop_string(ctx, -2, "embed");
  duk_push_c_function(ctx, jsRemove, 1);
  duk_put_prop_string(ctx, -2, "remove");
  duk_put_prop_string(ctx, -2, "document");
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -2, "window");
  duk_pop(ctx);
}

// ---- Main-thread loop ----

bool running() { return !gFinished && !gFatal; }

void runAsyncCalls() {
  std::deque<std::pair<void (*)(void*), void*>> batch;
  {
    // The lock covers only the swap. The calls run without it, so they may post further calls;
    // those go into the now empty queue and wait for the next turn.
    std::lock_guard<std::mutex> lock(gAsyncMutex);
    batch.swap(gAsync);
  }
  for (auto& call : batch) call.first(call.second);
}

void runDueTimers() {
  // Taken once for the whole pass: a timer that becomes due after this moment waits for the next
  // turn of the loop, so posted calls get their chance in between.
  const auto now = Clock::now();
  for (;;) {
    if (!running()) return;
    // The table is searched again after every callback, because the callback may have added or
    // erased timers. The earliest due time wins, and among equal ones the lowest id, since the map
    // is walked in id order and only a strictly earlier time replaces the choice.
    auto next = gTimers.end();
    for (auto it = gTimers.begin(); it != gTimers.end(); ++it)
      if (it->second.due <= now && (next == gTimers.end() || it->second.due < next->second.due)) next = it;
    if (next == gTimers.end()) return;
    // The function is moved out and its entry erased before the call. A callback can then clear
    // its own id or, as a repeating timer does, store a new entry under it without destroying the
    // code that is running.
    std::function<void()> fire = std::move(next->second.fire);
    gTimers.erase(next);
    fire();
  }
}

bool anyElementAlive() {
  for (auto& e : gElements)
    if (e->alive) return true;
  return false;
}

// Returns false when the time limit passed.
bool runLoop(Clock::time_point deadline) {
  while (running()) {
    runAsyncCalls();
    runDueTimers();
    if (!running()) break;
    std::unique_lock<std::mutex> lock(gAsyncMutex);
    // A call may have been posted since the queue was last emptied. From this check until the wait
    // the lock is held, so no notification can slip by unseen.
    if (!gAsync.empty()) continue;
    // An element that is alive keeps the loop going because its plug-in may still post a call from
    // another thread.
    if (gTimers.empty() && !anyElementAlive()) return true;  // nothing can happen any more
    auto wake = deadline;
    for (auto& t : gTimers) wake = std::min(wake, t.second.due);
    if (Clock::now() >= deadline) return false;
    // Returns early only for a posted call. Otherwise it sleeps until the next timer or the
    // deadline, whichever comes first, and the loop's next turn finds out which one it was.
    gAsyncCv.wait_until(lock, wake, [] { return !gAsync.empty(); });
  }
  return true;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

void usage() {
  std::fprintf(stderr,
               "usage: vexil-host [--plugin MODULE.so]... [--timeout SECONDS] PAGE.js\n"
               "  Modules also come from VEXIL_HOST_PLUGINS (paths separated by ':').\n");
}

}  // namespace

int main(int argc, char** argv) {
  gMainThread = std::this_thread::get_id();
  std::vector<std::string> plugins;
  std::string page;
  double timeout = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plugin" && i + 1 < argc) {
      plugins.push_back(argv[++i]);
    } else if (a == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      timeout = std::strtod(argv[++i], &end);
      // Rejects text after the number ("10s"), an empty value, zero, negative numbers and NaN,
      // which is not greater than 0 either.
      if (!end || *end || !(timeout > 0)) {
        usage();
        return 64;
      }
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (page.empty() && (a.empty() || a[0] != '-')) {
      page = a;
    } else {
      usage();
      return 64;
    }
  }
  if (page.empty()) {
    usage();
    return 64;
  }
  if (const char* env = std::getenv("VEXIL_HOST_PLUGINS"))
    for (const auto& p : split(env, ':'))
      if (!p.empty()) plugins.push_back(p);
  std::string source;
  if (!readFile(page, &source)) {
    std::fprintf(stderr, "vexil-host: cannot read %s\n", page.c_str());
    return 64;
  }

  // Must come before the modules are loaded: NP_Initialize receives this table, and the class used
  // for wrapping page values is filled in here as well.
  initBrowserFuncs();
  gCtx = duk_create_heap_default();
  if (!gCtx) return 3;
  installPageApi(gCtx);
  for (const auto& p : plugins) {
    if (!loadModule(p)) {
      duk_destroy_heap(gCtx);
      return 3;
    }
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  // A page or plug-in that blocks the main thread cannot reach the loop's time check: the
  // watchdog ends the process shortly after the limit.
  std::thread([deadline, timeout] {
    // The two extra seconds let the loop notice the limit by itself, in which case main() reports
    // it and tears everything down in order.
    std::this_thread::sleep_until(deadline + std::chrono::seconds(2));
    if (gLoopEnded) return;
    std::fprintf(stderr, "vexil-host: time limit of %g s reached while the main thread was blocked\n", timeout);
    std::fflush(stderr);
    std::_Exit(2);
  }).detach();
  bool inTime = true;
  // duk_pcompile_lstring_filename takes the file name from the stack and leaves either the
  // compiled function or the error in its place. The name shows up in stack traces.
  duk_push_string(gCtx, page.c_str());
  if (duk_pcompile_lstring_filename(gCtx, 0, source.data(), source.size()) != 0) {
    fatal(std::string("uncaught error: ") + duk_safe_to_stacktrace(gCtx, -1));
    duk_pop(gCtx);
  } else {
    callPage(gCtx, 0, false);
    duk_pop(gCtx);
    // When the script threw or called finish(), running() is already false and this returns true
    // at once.
    inTime = runLoop(deadline);
  }

  gLoopEnded = true;
  int status = gExitStatus;
  // A script error outranks everything else: a page that calls finish(0) and then throws still
  // ends with 1.
  if (gFatal) status = 1;
  else if (!inTime) {
    std::fprintf(stderr, "vexil-host: time limit of %g s reached\n", timeout);
    status = 2;
  }

  // Tear down like a browser closing the page: elements, then the page, then the modules.
  for (auto& e : gElements) destroyElement(e.get());
  runAsyncCalls();  // releases deferred by the plug-ins
  gTimers.clear();
  // This has to precede the destruction, during which finalizers call releaseObject() and through
  // it plug-in code that may release page wrappers.
  gHeapClosing = true;
  duk_destroy_heap(gCtx);
  gCtx = nullptr;
  // Runs what the plug-ins posted while the finalizers released their objects. It must come before
  // the shutdown calls, after which no plug-in code should be entered.
  runAsyncCalls();
  for (auto& m : gModules) m->shutdown();
  std::fflush(stdout);
  return status;
}

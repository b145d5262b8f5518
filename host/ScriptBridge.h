// The script engine bridge: the page's Duktape heap, and the values that cross between the page
// and plug-ins. A page value reaches a plug-in as an NPVariant: texts in UTF-8, page objects and
// functions as NPObjects of the bridge's own class, whose accesses run as protected page code. A
// plug-in object reaches the page as a Proxy, one page object per NPObject as in a browser.
//
// Page facilities are member functions of facility objects, put on the page with define():
//
//   bridge.define<&Page::log>("console.log", this, DUK_VARARGS);
//
// A native page function may let Duktape throw (duk_type_error and the like) only while no C++
// object with a destructor is alive in it: Duktape unwinds with longjmp. A body that needs such
// objects runs in guarded(), which throws its error only after they are gone.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "NpRuntime.h"
#include "npapi/np_types.h"

namespace host {

struct PageAccess;

class ScriptBridge {
  template <class M>
  struct MemberOf;
  template <class T>
  struct MemberOf<duk_ret_t (T::*)(duk_context*)> {
    using Owner = T;
  };

 public:
  // The facility object whose member function Method is.
  template <auto Method>
  using OwnerOf = typename MemberOf<decltype(Method)>::Owner;

  // uncaught gets the text of every uncaught script error ("uncaught error: " and its stack).
  ScriptBridge(NpRuntime& runtime, std::function<void(const std::string&)> uncaught);
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Creates the page's heap; false when Duktape cannot.
  bool open();
  // Destroys the heap; its finalizers release the plug-in objects the page held. Page objects
  // that plug-ins still hold stay valid NPObjects, but without a value.
  void close();
  duk_context* context() const { return ctx_; }
  NpRuntime& runtime() const { return runtime_; }

  // ---- Page code ----
  // Compiles and runs a page script; a syntax error or an exception is an uncaught script error.
  // false when it did not compile.
  bool runScript(const std::string& source, const std::string& fileName);
  // Calls [func, args...] on ctx's stack as page code; an exception is an uncaught script error.
  // Leaves the result (or undefined) in their place; false when the page threw.
  bool callPage(duk_context* ctx, duk_idx_t nargs);

  // ---- Page facilities ----
  // Puts Method, called on self, on the page under a dotted path from the global object
  // ("finish", "document.embed"); the objects on the way are made when missing.
  template <auto Method>
  void define(const char* path, OwnerOf<Method>* self, duk_idx_t nargs) {
    pushFunction<Method>(ctx_, self, nargs);
    putGlobal(path);
  }
  // Pushes a page function that calls Method on self.
  template <auto Method>
  static void pushFunction(duk_context* ctx, OwnerOf<Method>* self, duk_idx_t nargs) {
    pushNative(ctx, &callMember<Method>, self, nargs);
  }
  // Runs body(std::string& error) -> result count for a native page function; a non-empty error
  // or a std::exception becomes a script Error thrown after body's objects are gone. Use as
  // `return bridge.guarded(ctx, [...](std::string& error) { ... });`.
  template <class F>
  duk_ret_t guarded(duk_context* ctx, F&& body);

  // ---- Values (on the stack of ctx, the context a native function was called with) ----
  // The page value at idx as a variant owned by the caller (released with releaseVariantValue).
  void toNpVariant(duk_context* ctx, duk_idx_t idx, NPVariant* out);
  void pushNpVariant(duk_context* ctx, const NPVariant& v);
  // An NPObject (one reference, the caller's) for the page value at idx; not a plug-in object.
  NPObject* wrapPageValue(duk_context* ctx, duk_idx_t idx);
  // The page's global object as an NPObject (one reference, the caller's).
  NPObject* windowObject();
  // The page's view of a plug-in object; the page keeps its own reference until it ends.
  void pushPluginObject(duk_context* ctx, NPObject* o);
  // Page values held for native code: keep() holds the value at idx under a new key,
  // pushKept() pushes it, drop() lets it go.
  uint32_t keep(duk_context* ctx, duk_idx_t idx);
  static void pushKept(duk_context* ctx, uint32_t key);
  static void drop(duk_context* ctx, uint32_t key);

 private:
  struct PageObject;

  template <auto Method>
  static duk_ret_t callMember(duk_context* ctx) {
    return (static_cast<OwnerOf<Method>*>(selfOf(ctx))->*Method)(ctx);
  }
  static void pushNative(duk_context* ctx, duk_c_function f, void* self, duk_idx_t nargs);
  static void* selfOf(duk_context* ctx);
  void putGlobal(const char* path);  // puts the value on top of the stack there
  void reportUncaught(duk_context* ctx);

  // The NPClass of page values.
  static NPObject* pageAllocate(NPP, NPClass*);
  static void pageDeallocate(NPObject* o);
  static bool pageHasMethod(NPObject* o, NPIdentifier name);
  static bool pageInvoke(NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result);
  static bool pageInvokeDefault(NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result);
  static bool pageHasProperty(NPObject* o, NPIdentifier name);
  static bool pageGetProperty(NPObject* o, NPIdentifier name, NPVariant* result);
  static bool pageSetProperty(NPObject* o, NPIdentifier name, const NPVariant* value);
  static bool pageRemoveProperty(NPObject* o, NPIdentifier name);
  static bool pageEnumerate(NPObject* o, NPIdentifier** ids, uint32_t* count);
  static ScriptBridge& bridgeOf(NPObject* o);
  bool pageAccess(NPObject* o, duk_safe_call_function access, PageAccess* a, const NPVariant* args = nullptr);
  bool runAccess(NPObject* o, duk_safe_call_function access, NPIdentifier name, uint32_t count = 0,
                 const NPVariant* args = nullptr, NPVariant* result = nullptr);

  // The page's view of plug-in objects: Proxy traps and method calls.
  static NPObject* pluginOf(duk_context* ctx, duk_idx_t idx);
  static NPObject* trapTarget(duk_context* ctx);
  int pushCallResult(duk_context* ctx, NPVariant& result, bool ok, const char* otherwise, std::string& error);
  duk_ret_t pluginFinalizer(duk_context* ctx);
  duk_ret_t pluginMethodCall(duk_context* ctx);
  duk_ret_t trapGet(duk_context* ctx);
  duk_ret_t trapSet(duk_context* ctx);
  duk_ret_t trapHas(duk_context* ctx);
  duk_ret_t trapDelete(duk_context* ctx);
  duk_ret_t trapOwnKeys(duk_context* ctx);

  NpRuntime& runtime_;
  std::function<void(const std::string&)> uncaught_;
  duk_context* ctx_ = nullptr;
  bool closing_ = false;   // the heap is going away: page objects no longer reach it
  uint32_t nextKey_ = 1;   // keys of kept values
  NPClass pageClass_;
  std::string throwText_;  // message of the script error guarded() throws
};

// A UTF-8 text from outside (the plug-in, a command), for Duktape, whose texts keep characters
// beyond U+FFFF as surrogate pairs. Invalid UTF-8 is replaced as a browser's decoder replaces it:
// each maximal part of an invalid sequence becomes one U+FFFD, so the page never sees raw bytes
// that Duktape would read as some other character.
std::string utf8ToCesu(const char* s, size_t n);
std::string utf8ToCesu(const std::string& s);

template <class F>
duk_ret_t ScriptBridge::guarded(duk_context* ctx, F&& body) {
  // Duktape's throw skips the caller's frame, where the body lives.
  static_assert(std::is_trivially_destructible<std::remove_reference_t<F>>::value,
                "a guarded body may capture only trivially destructible values");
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
      throwText_ = error;
    }
  }
  if (failed) return duk_generic_error(ctx, "%s", throwText_.c_str());
  return results;
}

}  // namespace host

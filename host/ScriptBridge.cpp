#include "ScriptBridge.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace host {

namespace {

// ---- Texts: Duktape keeps characters beyond U+FFFF as surrogate pairs (CESU-8); NPAPI texts
// are UTF-8. ----

// A surrogate on its own (no pair) becomes U+FFFD, as a browser hands it over.
std::string cesuToUtf8(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  auto b = reinterpret_cast<const unsigned char*>(s);
  // Text up to the next possible surrogate (lead byte ED) goes over in one piece.
  for (size_t i = 0; i < n;) {
    const void* found = std::memchr(s + i, 0xED, n - i);
    const size_t at = found ? static_cast<size_t>(static_cast<const char*>(found) - s) : n;
    out.append(s + i, at - i);
    i = at;
    if (i == n) break;
    // A high surrogate (ED A0..AF xx) followed by a low one (ED B0..BF xx).
    if (i + 5 < n && (b[i + 1] & 0xF0) == 0xA0 && b[i + 3] == 0xED && (b[i + 4] & 0xF0) == 0xB0) {
      uint32_t hi = 0xD000 | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
      uint32_t lo = 0xD000 | ((b[i + 4] & 0x3F) << 6) | (b[i + 5] & 0x3F);
      uint32_t c = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
      i += 6;
    } else if (i + 2 < n && b[i] == 0xED && (b[i + 1] & 0xE0) == 0xA0) {
      out += "\xEF\xBF\xBD";
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

std::string utf8ToCesu(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  auto put3 = [&out](uint32_t u) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  };
  auto b = reinterpret_cast<const unsigned char*>(s);
  // Valid characters up to U+FFFF are the same in both forms: they go over in runs, from `run`.
  size_t run = 0, i = 0;
  while (i < n) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence's length and the range of its second byte (which rules out overlong forms,
    // surrogates and values beyond U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < n) {
      const unsigned char c = b[i + valid];
      if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF)) break;
      ++valid;
    }
    const bool whole = length != 0 && valid == length;
    if (whole && length < 4) {
      i += length;
      continue;
    }
    out.append(s + run, i - run);
    if (whole) {
      const uint32_t c = (((lead & 0x07u) << 18) | ((b[i + 1] & 0x3Fu) << 12) | ((b[i + 2] & 0x3Fu) << 6) |
                          (b[i + 3] & 0x3Fu)) - 0x10000;
      put3(0xD800 + (c >> 10));
      put3(0xDC00 + (c & 0x3FF));
      i += 4;
    } else {
      put3(0xFFFD);
      i += valid == 0 ? 1 : valid;
    }
    run = i;
  }
  out.append(s + run, n - run);
  return out;
}

std::string utf8ToCesu(const std::string& s) { return utf8ToCesu(s.data(), s.size()); }

namespace {

// Pushes the heap stash's table of that name.
void pushStashTable(duk_context* ctx, const char* name) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, name);
  duk_remove(ctx, -2);
}

void pushKey(duk_context* ctx, NPIdentifier name) {
  if (NpRuntime::isString(name)) duk_push_string(ctx, NpRuntime::text(name).c_str());
  else duk_push_int(ctx, NpRuntime::intFromIdentifier(name));
}

}  // namespace

// A page value handed to a plug-in: the value stays kept until the NPObject goes.
struct ScriptBridge::PageObject : NPObject {
  ScriptBridge* bridge;
  uint32_t key;
};

ScriptBridge::ScriptBridge(NpRuntime& runtime, std::function<void(const std::string&)> uncaught)
    : runtime_(runtime), uncaught_(std::move(uncaught)) {
  std::memset(&pageClass_, 0, sizeof pageClass_);
  pageClass_.structVersion = NP_CLASS_STRUCT_VERSION;
  pageClass_.allocate = pageAllocate;
  pageClass_.deallocate = pageDeallocate;
  pageClass_.hasMethod = pageHasMethod;
  pageClass_.invoke = pageInvoke;
  pageClass_.invokeDefault = pageInvokeDefault;
  pageClass_.hasProperty = pageHasProperty;
  pageClass_.getProperty = pageGetProperty;
  pageClass_.setProperty = pageSetProperty;
  pageClass_.removeProperty = pageRemoveProperty;
  pageClass_.enumerate = pageEnumerate;
}

ScriptBridge::~ScriptBridge() {
  if (ctx_) close();
}

bool ScriptBridge::open() {
  ctx_ = duk_create_heap_default();
  if (!ctx_) return false;
  duk_push_heap_stash(ctx_);
  duk_push_object(ctx_);
  duk_put_prop_string(ctx_, -2, "refs");  // kept values by key
  duk_push_object(ctx_);
  duk_put_prop_string(ctx_, -2, "plugins");  // the page objects of plug-in objects
  duk_pop(ctx_);
  return true;
}

void ScriptBridge::close() {
  closing_ = true;
  duk_destroy_heap(ctx_);
  ctx_ = nullptr;
}

// ---- Page code ----

// Reports the error on top of the stack as an uncaught script error and leaves undefined in
// its place.
void ScriptBridge::reportUncaught(duk_context* ctx) {
  uncaught_(std::string("uncaught error: ") + duk_safe_to_stacktrace(ctx, -1));
  duk_pop(ctx);
  duk_push_undefined(ctx);
}

bool ScriptBridge::runScript(const std::string& source, const std::string& fileName) {
  duk_push_string(ctx_, fileName.c_str());
  if (duk_pcompile_lstring_filename(ctx_, 0, source.data(), source.size()) != 0) {
    reportUncaught(ctx_);
    duk_pop(ctx_);
    return false;
  }
  callPage(ctx_, 0);
  duk_pop(ctx_);
  return true;
}

bool ScriptBridge::callPage(duk_context* ctx, duk_idx_t nargs) {
  if (duk_pcall(ctx, nargs) != DUK_EXEC_SUCCESS) {
    reportUncaught(ctx);
    return false;
  }
  return true;
}

// ---- Page facilities ----

void ScriptBridge::pushNative(duk_context* ctx, duk_c_function f, void* self, duk_idx_t nargs) {
  duk_push_c_function(ctx, f, nargs);
  duk_push_pointer(ctx, self);
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("self"));
}

void* ScriptBridge::selfOf(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("self"));
  void* self = duk_get_pointer(ctx, -1);
  duk_pop_2(ctx);
  return self;
}

void ScriptBridge::putGlobal(const char* path) {
  duk_push_global_object(ctx_);  // [value, object]
  const std::string text = path;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1) {
    const std::string part = text.substr(start, dot - start);
    if (!duk_get_prop_string(ctx_, -1, part.c_str()) || !duk_is_object(ctx_, -1)) {
      duk_pop(ctx_);
      duk_push_object(ctx_);
      duk_dup(ctx_, -1);
      duk_put_prop_string(ctx_, -3, part.c_str());
    }
    duk_remove(ctx_, -2);
  }
  duk_pull(ctx_, -2);  // [object, value]
  duk_put_prop_string(ctx_, -2, text.c_str() + start);
  duk_pop(ctx_);
}

// ---- Values ----

uint32_t ScriptBridge::keep(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  uint32_t key = nextKey_++;
  pushStashTable(ctx, "refs");
  duk_dup(ctx, idx);
  duk_put_prop_index(ctx, -2, key);
  duk_pop(ctx);
  return key;
}

void ScriptBridge::pushKept(duk_context* ctx, uint32_t key) {
  pushStashTable(ctx, "refs");
  duk_get_prop_index(ctx, -1, key);
  duk_remove(ctx, -2);
}

void ScriptBridge::drop(duk_context* ctx, uint32_t key) {
  pushStashTable(ctx, "refs");
  duk_del_prop_index(ctx, -1, key);
  duk_pop(ctx);
}

NPObject* ScriptBridge::wrapPageValue(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  auto* h = static_cast<PageObject*>(runtime_.createObject(nullptr, &pageClass_));
  h->bridge = this;
  h->key = keep(ctx, idx);
  return h;
}

NPObject* ScriptBridge::windowObject() {
  duk_push_global_object(ctx_);
  NPObject* o = wrapPageValue(ctx_, -1);
  duk_pop(ctx_);
  return o;
}

void ScriptBridge::toNpVariant(duk_context* ctx, duk_idx_t idx, NPVariant* out) {
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL: NULL_TO_NPVARIANT(*out); return;
    case DUK_TYPE_BOOLEAN: BOOLEAN_TO_NPVARIANT(duk_get_boolean(ctx, idx), *out); return;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      if (std::floor(d) == d && d >= INT32_MIN && d <= INT32_MAX && !(d == 0 && std::signbit(d)))
        INT32_TO_NPVARIANT(static_cast<int32_t>(d), *out);
      else
        DOUBLE_TO_NPVARIANT(d, *out);
      return;
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, idx, &len);
      std::string text = cesuToUtf8(s, len);
      auto* chars = static_cast<NPUTF8*>(NpRuntime::memAlloc(static_cast<uint32_t>(text.size() + 1)));
      std::memcpy(chars, text.c_str(), text.size() + 1);
      STRINGN_TO_NPVARIANT(chars, static_cast<uint32_t>(text.size()), *out);
      return;
    }
    case DUK_TYPE_LIGHTFUNC:
      OBJECT_TO_NPVARIANT(wrapPageValue(ctx, idx), *out);
      return;
    case DUK_TYPE_OBJECT: {
      NPObject* plugin = pluginOf(ctx, idx);
      if (plugin) OBJECT_TO_NPVARIANT(runtime_.retainObject(plugin), *out);
      else OBJECT_TO_NPVARIANT(wrapPageValue(ctx, idx), *out);
      return;
    }
    default: VOID_TO_NPVARIANT(*out); return;
  }
}

void ScriptBridge::pushNpVariant(duk_context* ctx, const NPVariant& v) {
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
    case NPVariantType_Object:
      if (!v.value.objectValue) duk_push_null(ctx);
      else if (v.value.objectValue->_class == &pageClass_) pushKept(ctx, static_cast<PageObject*>(v.value.objectValue)->key);
      else pushPluginObject(ctx, v.value.objectValue);
      return;
    default: duk_push_undefined(ctx); return;
  }
}

// ---- Page values seen by plug-ins ----

// A plug-in's access to a page value runs as page code: a getter, a proxy trap or a frozen
// object may throw, and a Duktape error must neither unwind through the plug-in's frames nor,
// from the main loop, find no catchpoint at all. Each access below runs under duk_safe_call
// (in the caller's value stack frame) with the value at index base and its arguments after it,
// and keeps no C++ object alive while Duktape may throw; its result, if any, is the one value
// it returns.
struct PageAccess {
  NPIdentifier name;  // the member; null calls the value itself
  uint32_t count;     // call arguments after the value
  bool applied;       // out: the value allowed the access (an object, a function)
  duk_idx_t base;     // set by pageAccess
};

namespace {

duk_ret_t accessHasMethod(duk_context* ctx, void* data) {
  auto* a = static_cast<PageAccess*>(data);
  if (duk_is_object(ctx, a->base) && NpRuntime::isString(a->name)) {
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
  if (!duk_is_callable(ctx, -1)) return 0;
  a->applied = true;
  duk_insert(ctx, a->base);  // [fn, value, args...]
  if (!a->name) {            // a call of the value itself has no this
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
  for (duk_uarridx_t n = 0; duk_next(ctx, -1, 0); ++n) {
    duk_to_string(ctx, -1);
    duk_put_prop_index(ctx, -3, n);
  }
  duk_pop(ctx);
  return 1;
}

}  // namespace

// Runs access over o's value and args. Returns false when the page threw (reported as an
// uncaught script error); the access's result, or undefined, is left on the stack.
bool ScriptBridge::pageAccess(NPObject* o, duk_safe_call_function access, PageAccess* a, const NPVariant* args) {
  duk_context* ctx = ctx_;
  a->applied = false;
  a->base = duk_get_top(ctx);
  pushKept(ctx, static_cast<PageObject*>(o)->key);
  for (uint32_t i = 0; i < a->count; ++i) pushNpVariant(ctx, args[i]);
  if (duk_safe_call(ctx, access, a, static_cast<duk_idx_t>(a->count) + 1, 1) != DUK_EXEC_SUCCESS) {
    reportUncaught(ctx);
    a->applied = false;
    return false;
  }
  return true;
}

NPObject* ScriptBridge::pageAllocate(NPP, NPClass*) { return new PageObject(); }

void ScriptBridge::pageDeallocate(NPObject* o) {
  auto* h = static_cast<PageObject*>(o);
  ScriptBridge* b = &bridgeOf(o);
  if (!b->closing_ && b->ctx_) drop(b->ctx_, h->key);
  delete h;
}

// Runs access over o's value, with count args, and converts its result into *result when
// given. true when the value allowed the access (false also when the page threw).
bool ScriptBridge::runAccess(NPObject* o, duk_safe_call_function access, NPIdentifier name, uint32_t count,
                             const NPVariant* args, NPVariant* result) {
  if (result) VOID_TO_NPVARIANT(*result);
  PageAccess a{name, count, false, 0};
  bool ok = pageAccess(o, access, &a, args) && a.applied;
  if (ok && result) toNpVariant(ctx_, -1, result);
  duk_pop(ctx_);
  return ok;
}

ScriptBridge& ScriptBridge::bridgeOf(NPObject* o) { return *static_cast<PageObject*>(o)->bridge; }

bool ScriptBridge::pageHasMethod(NPObject* o, NPIdentifier name) {
  return bridgeOf(o).runAccess(o, accessHasMethod, name);
}

bool ScriptBridge::pageInvoke(NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count,
                              NPVariant* result) {
  return bridgeOf(o).runAccess(o, accessCall, name, count, args, result);
}

bool ScriptBridge::pageInvokeDefault(NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  return bridgeOf(o).runAccess(o, accessCall, nullptr, count, args, result);
}

bool ScriptBridge::pageHasProperty(NPObject* o, NPIdentifier name) {
  return bridgeOf(o).runAccess(o, accessHasProperty, name);
}

bool ScriptBridge::pageGetProperty(NPObject* o, NPIdentifier name, NPVariant* result) {
  return bridgeOf(o).runAccess(o, accessGetProperty, name, 0, nullptr, result);
}

bool ScriptBridge::pageSetProperty(NPObject* o, NPIdentifier name, const NPVariant* value) {
  return bridgeOf(o).runAccess(o, accessSetProperty, name, 1, value);
}

bool ScriptBridge::pageRemoveProperty(NPObject* o, NPIdentifier name) {
  return bridgeOf(o).runAccess(o, accessRemoveProperty, name);
}

bool ScriptBridge::pageEnumerate(NPObject* o, NPIdentifier** ids, uint32_t* count) {
  ScriptBridge* b = &bridgeOf(o);
  duk_context* ctx = b->ctx_;
  *ids = nullptr;
  *count = 0;
  PageAccess a{nullptr, 0, false, 0};
  bool ok = b->pageAccess(o, accessEnumerate, &a) && a.applied;
  if (ok) {
    auto n = static_cast<uint32_t>(duk_get_length(ctx, -1));
    if (n > 0) {
      *ids = static_cast<NPIdentifier*>(NpRuntime::memAlloc(static_cast<uint32_t>(n * sizeof(NPIdentifier))));
      for (uint32_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, -1, i);
        (*ids)[i] = b->runtime_.stringIdentifier(duk_get_string(ctx, -1));
        duk_pop(ctx);
      }
      *count = n;
    }
  }
  duk_pop(ctx);
  return ok;
}

// ---- Plug-in objects seen by the page ----

NPObject* ScriptBridge::pluginOf(duk_context* ctx, duk_idx_t idx) {
  duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("np"));
  auto* o = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return o;
}

// In a trap (target, key, ...): the plug-in object, when the key is a name (not a symbol).
NPObject* ScriptBridge::trapTarget(duk_context* ctx) {
  NPObject* o = pluginOf(ctx, 0);
  return o && !duk_is_symbol(ctx, 1) && duk_is_string(ctx, 1) ? o : nullptr;
}

// The end of a call into a plug-in object that gave result: its exception (or otherwise, when
// it failed without one) in error, or the result pushed. Releases result.
int ScriptBridge::pushCallResult(duk_context* ctx, NPVariant& result, bool ok, const char* otherwise,
                                 std::string& error) {
  error = utf8ToCesu(runtime_.takeException(ok, otherwise));
  if (!error.empty()) {
    runtime_.releaseVariantValue(&result);
    return 0;
  }
  pushNpVariant(ctx, result);
  runtime_.releaseVariantValue(&result);
  return 1;
}

duk_ret_t ScriptBridge::pluginFinalizer(duk_context* ctx) {
  NPObject* o = pluginOf(ctx, 0);
  if (o) {
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("np"));
    runtime_.releaseObject(o);
  }
  return 0;
}

// A method of a plug-in object, called from the page.
duk_ret_t ScriptBridge::pluginMethodCall(duk_context* ctx) {
  return guarded(ctx, [this, ctx](std::string& error) -> int {
    duk_idx_t nargs = duk_get_top(ctx);
    duk_push_current_function(ctx);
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
    runtime_.clearException();
    bool ok = o->_class->invoke && o->_class->invoke(o, runtime_.stringIdentifier(name.c_str()), args.data(),
                                                     static_cast<uint32_t>(nargs), &result);
    for (auto& a : args) runtime_.releaseVariantValue(&a);
    return pushCallResult(ctx, result, ok, "Error calling method on NPObject.", error);
  });
}

// Proxy traps over a plug-in object: (target, key, ...).
duk_ret_t ScriptBridge::trapGet(duk_context* ctx) {
  return guarded(ctx, [this, ctx](std::string& error) -> int {
    NPObject* o = trapTarget(ctx);
    if (!o) {
      duk_push_undefined(ctx);
      return 1;
    }
    std::string name = duk_get_string(ctx, 1);
    NPIdentifier id = runtime_.stringIdentifier(name.c_str());
    runtime_.clearException();
    if (o->_class->hasMethod && o->_class->hasMethod(o, id)) {
      pushFunction<&ScriptBridge::pluginMethodCall>(ctx, this, DUK_VARARGS);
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
      return pushCallResult(ctx, result, ok, "Error getting property on NPObject.", error);
    }
    runtime_.clearException();
    duk_push_undefined(ctx);
    return 1;
  });
}

duk_ret_t ScriptBridge::trapSet(duk_context* ctx) {
  return guarded(ctx, [this, ctx](std::string& error) -> int {
    NPObject* o = trapTarget(ctx);
    if (o) {
      NPVariant value;
      toNpVariant(ctx, 2, &value);
      runtime_.clearException();
      bool ok = o->_class->setProperty &&
                o->_class->setProperty(o, runtime_.stringIdentifier(duk_get_string(ctx, 1)), &value);
      runtime_.releaseVariantValue(&value);
      error = utf8ToCesu(runtime_.takeException(ok, "Error setting property on NPObject."));
    }
    duk_push_true(ctx);
    return 1;
  });
}

duk_ret_t ScriptBridge::trapHas(duk_context* ctx) {
  NPObject* o = trapTarget(ctx);
  bool has = false;
  if (o) {
    NPIdentifier id = runtime_.stringIdentifier(duk_get_string(ctx, 1));
    has = (o->_class->hasMethod && o->_class->hasMethod(o, id)) ||
          (o->_class->hasProperty && o->_class->hasProperty(o, id));
    runtime_.clearException();
  }
  duk_push_boolean(ctx, has);
  return 1;
}

duk_ret_t ScriptBridge::trapDelete(duk_context* ctx) {
  return guarded(ctx, [this, ctx](std::string& error) -> int {
    NPObject* o = trapTarget(ctx);
    if (o && o->_class->removeProperty) {
      runtime_.clearException();
      bool ok = o->_class->removeProperty(o, runtime_.stringIdentifier(duk_get_string(ctx, 1)));
      error = runtime_.takeException(ok, "Error removing property on NPObject.");
    }
    duk_push_true(ctx);
    return 1;
  });
}

duk_ret_t ScriptBridge::trapOwnKeys(duk_context* ctx) {
  NPObject* o = pluginOf(ctx, 0);
  duk_push_array(ctx);
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  if (o && o->_class->enumerate && o->_class->enumerate(o, &ids, &count)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (NpRuntime::isString(ids[i])) duk_push_string(ctx, NpRuntime::text(ids[i]).c_str());
      else duk_push_string(ctx, std::to_string(NpRuntime::number(ids[i])).c_str());
      duk_put_prop_index(ctx, -2, i);
    }
    NpRuntime::memFree(ids);
  }
  runtime_.clearException();
  return 1;
}

// As in a browser, one NPObject is one page object (the same on every read): a Proxy whose
// target holds the retained NPObject. The heap stash keeps it, so plug-in objects handed to the
// page live until the page ends.
void ScriptBridge::pushPluginObject(duk_context* ctx, NPObject* o) {
  char key[2 * sizeof(void*) + 3];
  std::snprintf(key, sizeof key, "%p", static_cast<void*>(o));
  pushStashTable(ctx, "plugins");
  if (duk_get_prop_string(ctx, -1, key)) {
    duk_remove(ctx, -2);
    return;
  }
  duk_pop(ctx);          // [plugins]
  duk_push_object(ctx);  // target
  duk_push_pointer(ctx, runtime_.retainObject(o));
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("np"));
  pushFunction<&ScriptBridge::pluginFinalizer>(ctx, this, 1);
  duk_set_finalizer(ctx, -2);
  duk_push_object(ctx);  // handler
  pushFunction<&ScriptBridge::trapGet>(ctx, this, 3);
  duk_put_prop_string(ctx, -2, "get");
  pushFunction<&ScriptBridge::trapSet>(ctx, this, 4);
  duk_put_prop_string(ctx, -2, "set");
  pushFunction<&ScriptBridge::trapHas>(ctx, this, 2);
  duk_put_prop_string(ctx, -2, "has");
  pushFunction<&ScriptBridge::trapDelete>(ctx, this, 2);
  duk_put_prop_string(ctx, -2, "deleteProperty");
  pushFunction<&ScriptBridge::trapOwnKeys>(ctx, this, 1);
  duk_put_prop_string(ctx, -2, "ownKeys");
  duk_push_proxy(ctx, 0);  // [plugins, proxy]
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, key);
  duk_remove(ctx, -2);
}

}  // namespace host

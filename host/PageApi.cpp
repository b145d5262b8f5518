/*
 * Gives the page script its functions: install() binds member functions to page names, and Duktape
 * calls them with the arguments from stack index 0 and takes the returned number as the count of
 * results. A page timer passes through the main loop, while its function and arguments are kept in
 * the script heap under a key that timerKeys_ finds by timer id. Elements reach the script as
 * objects with a hidden Element pointer, which the remove and object functions read back before
 * they turn to the plug-in host. Work that needs C++ objects runs inside bridge_.guarded().
 */
#include "PageApi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace host {

namespace {

void logArgs(duk_context* ctx, FILE* out) {
  duk_idx_t n = duk_get_top(ctx);
  std::string line;
  for (duk_idx_t i = 0; i < n; ++i) {
    if (i) line += ' ';
    line += duk_safe_to_string(ctx, i);
  }
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

// Gives null for a value that is no object and for an object without the hidden pointer, since
// duk_get_pointer returns null for another type. Callers pass that null on to PluginHost, which
// accepts it.
Element* elementOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("element"));
  Element* e = static_cast<Element*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return e;
}

}  // namespace

PageApi::PageApi(ScriptBridge& bridge, MainLoop& loop, PluginHost& plugins)
    : bridge_(bridge), loop_(loop), plugins_(plugins) {}

void PageApi::install() {
  bridge_.define<&PageApi::log>("console.log", this, DUK_VARARGS);
  bridge_.define<&PageApi::error>("console.error", this, DUK_VARARGS);
  bridge_.define<&PageApi::setTimeout>("setTimeout", this, DUK_VARARGS);
  bridge_.define<&PageApi::clearTimeout>("clearTimeout", this, 1);
  bridge_.define<&PageApi::finish>("finish", this, 1);
  bridge_.define<&PageApi::now>("performance.now", this, 0);
  bridge_.define<&PageApi::embed>("document.embed", this, 2);
  bridge_.define<&PageApi::remove>("document.remove", this, 1);
  const char* tools = std::getenv("VEXIL_HOST_TEST_TOOLS");
  // Without the exact value "1" the names are not defined at all, so a page can test for them.
  if (tools && std::strcmp(tools, "1") == 0) {
    bridge_.define<&PageApi::run>("host.run", this, 1);
    bridge_.define<&PageApi::writeFile>("host.writeFile", this, 2);
  }
  duk_context* ctx = bridge_.context();
  duk_push_global_object(ctx);
  // The global object serves twice here, as the target and as the value of its own "window"
  // property.
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -2, "window");
  duk_pop(ctx);
}

duk_ret_t PageApi::log(duk_context* ctx) {
  logArgs(ctx, stdout);
  return 0;
}

duk_ret_t PageApi::error(duk_context* ctx) {
  logArgs(ctx, stderr);
  return 0;
}

// ---- Timers ----

duk_ret_t PageApi::setTimeout(duk_context* ctx) {
  if (!duk_is_callable(ctx, 0)) return duk_type_error(ctx, "setTimeout needs a function");
  double ms = duk_is_number(ctx, 1) ? duk_get_number(ctx, 1) : 0;
  // Written as a negation so that NaN, for which every comparison is false, becomes 0 as well as
  // negative numbers.
  if (!(ms >= 0)) ms = 0;
  duk_idx_t n = duk_get_top(ctx);
  // Keep [fn, args...] until the timer fires or is cleared.
  duk_push_array(ctx);
  duk_dup(ctx, 0);
  duk_put_prop_index(ctx, -2, 0);
  // Index 1 is the delay and is left out: setTimeout(f, 50, "a", "b") has n = 4 and keeps [f, "a",
  // "b"].
  for (duk_idx_t i = 2; i < n; ++i) {
    duk_dup(ctx, i);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i - 1));
  }
  uint32_t key = bridge_.keep(ctx, -1);
  duk_pop(ctx);
  // The cap of 1e9 ms, about 11.5 days, keeps the cast within a 32-bit unsigned; Infinity ends up
  // there too. The function captures the key, not a script value, as the stack is gone when it
  // fires.
  uint32_t id = loop_.addTimer(static_cast<unsigned>(std::min(ms, 1e9)), [this, key](uint32_t timer) {
    timerKeys_.erase(timer);
    fireTimeout(key);
  });
  timerKeys_[id] = key;
  duk_push_uint(ctx, id);
  return 1;
}

void PageApi::fireTimeout(uint32_t key) {
  duk_context* ctx = bridge_.context();
  ScriptBridge::pushKept(ctx, key);
  // The array is still on the stack, which protects it from garbage collection after its key is
  // dropped.
  ScriptBridge::drop(ctx, key);
  duk_size_t len = duk_get_length(ctx, -1);
  // The array sinks by one slot with each push, hence the index -1 - i. For [fn, a, b] it is read
  // at -1, -2 and -3, and callPage gets an argument count of 2.
  for (duk_size_t i = 0; i < len; ++i)
    duk_get_prop_index(ctx, -1 - static_cast<duk_idx_t>(i), static_cast<duk_uarridx_t>(i));
  // stack: [arr, fn, a1, ...]; call fn with the arguments
  bridge_.callPage(ctx, static_cast<duk_idx_t>(len) - 1);
  duk_pop_2(ctx);
}

// The id may also be a plug-in's timer: both share one set of ids.
duk_ret_t PageApi::clearTimeout(duk_context* ctx) {
  if (!duk_is_number(ctx, 0)) return 0;
  auto id = static_cast<uint32_t>(duk_get_uint(ctx, 0));
  // Once a page timer has fired, its function has already removed the timerKeys_ entry, so there
  // is nothing more to drop on false.
  if (!loop_.cancelTimer(id)) return 0;
  auto it = timerKeys_.find(id);
  // A plug-in's timer has no entry here, because NPN_ScheduleTimer adds it to the loop directly.
  if (it != timerKeys_.end()) {
    ScriptBridge::drop(ctx, it->second);
    timerKeys_.erase(it);
  }
  return 0;
}

// The status becomes the process's exit status, which keeps only its low 8 bits: anything but
// a whole number from 0 to 255 would read as another status (256 as success), so it fails the
// run instead.
duk_ret_t PageApi::finish(duk_context* ctx) {
  if (duk_is_undefined(ctx, 0)) {
    loop_.finish(0);
    return 0;
  }
  // A value that is no number becomes -1 and fails the range test below. NaN fails it too, and 2.5
  // fails the floor comparison.
  const double status = duk_is_number(ctx, 0) ? duk_get_number(ctx, 0) : -1;
  if (status >= 0 && status <= 255 && std::floor(status) == status) {
    loop_.finish(static_cast<int>(status));
    return 0;
  }
  loop_.fail(std::string("finish(") + duk_safe_to_string(ctx, 0) +
             "): the exit status must be a whole number from 0 to 255");
  return 0;
}

duk_ret_t PageApi::now(duk_context* ctx) {
  // Counted in whole microseconds and then divided: 1234567 microseconds become 1234.567 ms.
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
  duk_push_number(ctx, static_cast<double>(since.count()) / 1000.0);
  return 1;
}

// ---- Elements ----

duk_ret_t PageApi::embed(duk_context* ctx) {
  // The parameters are read into a plain array of texts (name, value, ...) first, while no C++
  // object is alive: a getter of the page's object may throw.
  const duk_idx_t params = duk_push_array(ctx);
  if (duk_is_object(ctx, 1)) {
    duk_enum(ctx, 1, DUK_ENUM_OWN_PROPERTIES_ONLY);
    // duk_next leaves the key below the value, so the value is stored first, at n + 1, and then
    // the key at n. {a: 1, b: 2} becomes ["a", "1", "b", "2"]. Both are turned into strings here,
    // so the code below can read them as texts without running page code.
    for (duk_uarridx_t n = 0; duk_next(ctx, -1, 1); n += 2) {
      duk_safe_to_string(ctx, -1);
      duk_put_prop_index(ctx, params, n + 1);
      duk_safe_to_string(ctx, -1);
      duk_put_prop_index(ctx, params, n);
    }
    duk_pop(ctx);
  }
  // The lambda returns the number of results; on failure it fills error and returns 0.
  return bridge_.guarded(ctx, [this, ctx, params](std::string& error) -> int {
    if (!duk_is_string(ctx, 0)) {
      error = "document.embed needs a MIME type";
      return 0;
    }
    std::string type = duk_get_string(ctx, 0);
    Module* module = plugins_.moduleFor(type);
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
      // Both strings have been copied into the vectors by now, so their stack slots can go;
      // otherwise the stack would grow with the number of parameters.
      duk_pop_2(ctx);
    }
    Element* e = plugins_.createElement(module, type, names, values, error);
    if (!e) return 0;
    pushElement(ctx, e);
    return 1;
  });
}

// The page's element object: {id, type, object, remove()}.
void PageApi::pushElement(duk_context* ctx, Element* e) {
  duk_push_object(ctx);
  // A bare pointer is enough because PluginHost::destroy() marks an element as dead but does not
  // free it. A removed element's page object can thus still be used and is recognised through
  // alive.
  duk_push_pointer(ctx, e);
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("element"));
  duk_push_int(ctx, e->id);
  duk_put_prop_string(ctx, -2, "id");
  duk_push_string(ctx, e->type.c_str());
  duk_put_prop_string(ctx, -2, "type");
  ScriptBridge::pushFunction<&PageApi::remove>(ctx, this, 0);
  duk_put_prop_string(ctx, -2, "remove");
  // duk_def_prop expects the key and then the getter on top of the object, which puts the object
  // at -3. A getter puts off the question to the plug-in until the page reads the property.
  duk_push_string(ctx, "object");
  ScriptBridge::pushFunction<&PageApi::elementObject>(ctx, this, 0);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_ENUMERABLE);
}

// document.remove(element), or element.remove() without arguments.
duk_ret_t PageApi::remove(duk_context* ctx) {
  // The element's own remove is pushed with 0 arguments, so the stack is empty and this takes
  // index 0. document.remove is defined with 1, so a missing argument arrives there as undefined
  // and nothing is destroyed.
  if (duk_get_top(ctx) == 0) duk_push_this(ctx);
  PluginHost::destroy(elementOf(ctx, 0));
  return 0;
}

// element.object: the plug-in's scripting object, asked for once and then kept.
duk_ret_t PageApi::elementObject(duk_context* ctx) {
  duk_push_this(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("object"));
  if (!duk_is_undefined(ctx, -1)) return 1;
  duk_pop(ctx);
  if (NPObject* o = plugins_.scriptableObject(elementOf(ctx, -1))) {
    bridge_.pushPluginObject(ctx, o);
    bridge_.runtime().releaseObject(o);  // the page object holds its own reference
    duk_dup(ctx, -1);
    // The stack is [this, object, object]: the upper copy is stored on the element and the lower
    // one is returned. Later reads then give the same page object without asking the plug-in.
    duk_put_prop_string(ctx, -3, DUK_HIDDEN_SYMBOL("object"));
    return 1;
  }
  // Null is not stored, so a plug-in that has no object yet is asked again at the next read.
  duk_push_null(ctx);
  return 1;
}

// ---- Test tools ----

duk_ret_t PageApi::run(duk_context* ctx) {
  // The argument is checked before any C++ object exists, since a Duktape error may leave the
  // function without running destructors. The text stays valid while the argument is on the stack.
  const char* command = duk_require_string(ctx, 0);
  return bridge_.guarded(ctx, [ctx, command](std::string& error) -> int {
    // The parentheses make the redirection cover the whole command: for "a; b" the errors of both
    // a and b are captured.
    FILE* pipe = popen((std::string("(") + command + ") 2>&1").c_str(), "r");
    if (!pipe) {
      error = "host.run: cannot start the command";
      return 0;
    }
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    duk_push_object(ctx);
    // A command killed by a signal did not exit, so it gives -1, as does a failed pclose.
    duk_push_int(ctx, status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    duk_put_prop_string(ctx, -2, "status");
    // Duktape holds characters beyond 16 bits as surrogate pairs in CESU-8, so plain UTF-8 is
    // converted before the push.
    output = utf8ToCesu(output);
    duk_push_lstring(ctx, output.data(), output.size());
    duk_put_prop_string(ctx, -2, "output");
    return 1;
  });
}

duk_ret_t PageApi::writeFile(duk_context* ctx) {
  const char* path = duk_require_string(ctx, 0);
  duk_size_t length = 0;
  const char* text = duk_require_lstring(ctx, 1, &length);
  return bridge_.guarded(ctx, [path, text, length](std::string& error) -> int {
    FILE* file = std::fopen(path, "wb");
    bool ok = file && std::fwrite(text, 1, length, file) == length;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after
    // fwrite succeeded.
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok) error = std::string("host.writeFile: cannot write ") + path;
    return 0;
  });
}

}  // namespace host

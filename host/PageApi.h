// The page's own facilities, put on the page through the script bridge. The page script sees:
//   console.log(...), console.error(...)
//   setTimeout(fn, ms, ...args) -> id, clearTimeout(id)
//   performance.now() -> milliseconds since the page started, from the steady clock, with a
//       fraction down to the microsecond (as a browser gives it): for timing inside the page.
//   document.embed(mimeType, params) -> element {id, type, object, remove()}; throws an Error
//       when no module has the MIME type or the plug-in refuses the element. params is an object
//       of element parameters (texts); "onload": the name of a page function that the plug-in
//       calls with its scripting object once ready.
//   document.remove(element), element.remove(): the element goes away (NPP_Destroy).
//   finish(status = 0): ends the run with that exit status (a whole number from 0 to 255; any
//       other value fails the run, status 1).
//   window: the global object.
// For tests only, when the environment variable VEXIL_HOST_TEST_TOOLS is 1 (never in a
// browser, where a page cannot reach the system):
//   host.run(command) -> {status, output}: runs the shell command, output holding its standard
//       output and error together; status is the exit status (-1 when it did not end normally).
//   host.writeFile(path, text): writes the text's bytes to the file; throws an Error on failure.
// Plug-in objects are page objects like in a browser: one per NPObject.
// A new facility is a member function here and one define() line in install().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "MainLoop.h"
#include "PluginHost.h"
#include "ScriptBridge.h"

namespace host {

class PageApi {
 public:
  PageApi(ScriptBridge& bridge, MainLoop& loop, PluginHost& plugins);
  PageApi(const PageApi&) = delete;
  PageApi& operator=(const PageApi&) = delete;

  // Puts the facilities on the page; the bridge's heap is open.
  void install();

 private:
  duk_ret_t log(duk_context* ctx);
  duk_ret_t error(duk_context* ctx);
  duk_ret_t setTimeout(duk_context* ctx);
  duk_ret_t clearTimeout(duk_context* ctx);
  duk_ret_t finish(duk_context* ctx);
  duk_ret_t now(duk_context* ctx);
  duk_ret_t embed(duk_context* ctx);
  duk_ret_t remove(duk_context* ctx);
  duk_ret_t elementObject(duk_context* ctx);
  duk_ret_t run(duk_context* ctx);
  duk_ret_t writeFile(duk_context* ctx);

  void fireTimeout(uint32_t key);
  void pushElement(duk_context* ctx, Element* e);

  ScriptBridge& bridge_;
  MainLoop& loop_;
  PluginHost& plugins_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Timer id -> the key of its kept [fn, args...], dropped when the timer fires or is cleared.
  std::map<uint32_t, uint32_t> timerKeys_;
};

}  // namespace host

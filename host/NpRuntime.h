// The browser's part of NPAPI's scripting runtime, shared by the script bridge and the browser
// functions given to plug-ins: identifiers, NPObject reference counts, variants and memory, the
// exception a plug-in object sets during a call, and the rule that these are main-thread calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "npapi/np_types.h"

namespace host {

class NpRuntime {
 public:
  // The thread that constructs the runtime is the main thread.
  NpRuntime();
  NpRuntime(const NpRuntime&) = delete;
  NpRuntime& operator=(const NpRuntime&) = delete;

  // Identifiers: any thread. They stay valid as long as the runtime, which lives as long as the
  // process, as NPAPI requires. A null name gives a null identifier.
  NPIdentifier stringIdentifier(const NPUTF8* name);
  NPIdentifier intIdentifier(int32_t number);
  static bool isString(NPIdentifier id);
  static const std::string& text(NPIdentifier id);  // a string identifier's text
  static int32_t number(NPIdentifier id);           // an int identifier's number
  // For the plug-in: a copy owned by the caller (freed with memFree); null for an int identifier.
  static NPUTF8* utf8FromIdentifier(NPIdentifier id);
  // For the plug-in: INT32_MIN for a string identifier.
  static int32_t intFromIdentifier(NPIdentifier id);

  // Memory: any thread.
  static void* memAlloc(uint32_t size);
  static void memFree(void* p);

  // Objects and variants: main thread.
  NPObject* createObject(NPP npp, NPClass* cls);
  NPObject* retainObject(NPObject* o);
  void releaseObject(NPObject* o);
  void releaseVariantValue(NPVariant* v);

  // The exception a plug-in object sets for the page while the page calls it: main thread.
  void setException(const NPUTF8* message);
  void clearException() { hasException_ = false; }
  // The outcome of a call into a plug-in object, clearing the exception: its text if it set one
  // ("Error" for an empty one), else "" when ok, else otherwise.
  std::string takeException(bool ok, const char* otherwise);

  // Ends the process (status 70) when called off the main thread; function names the call.
  void requireMainThread(const char* function) const;

 private:
  struct Identifier {
    bool isString;
    std::string text;
    int32_t number;
  };

  std::thread::id mainThread_;
  std::mutex idMutex_;
  std::map<std::string, std::unique_ptr<Identifier>> stringIds_;
  std::map<int32_t, std::unique_ptr<Identifier>> intIds_;
  bool hasException_ = false;
  std::string exception_;
};

}  // namespace host

/*
 * Holds the scripting state that the page side and the plug-ins both use. Identifiers are interned
 * in two maps under idMutex_, so equal names or numbers give the same pointer and can be compared
 * as pointers. Object counts and the pending exception have no lock; the methods that change
 * counts or set an exception check the thread first.
 */
#include "NpRuntime.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

NpRuntime::NpRuntime() : mainThread_(std::this_thread::get_id()) {}

NPIdentifier NpRuntime::stringIdentifier(const NPUTF8* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(idMutex_);
  // Indexing creates an empty slot for a new name, which the next line fills. The Identifier is
  // allocated on its own, so its address holds while the map grows.
  auto& id = stringIds_[name];
  if (!id) id.reset(new Identifier{true, name, 0});
  return id.get();
}

NPIdentifier NpRuntime::intIdentifier(int32_t number) {
  std::lock_guard<std::mutex> lock(idMutex_);
  auto& id = intIds_[number];
  if (!id) id.reset(new Identifier{false, std::string(), number});
  return id.get();
}

bool NpRuntime::isString(NPIdentifier id) { return id && static_cast<Identifier*>(id)->isString; }

const std::string& NpRuntime::text(NPIdentifier id) { return static_cast<Identifier*>(id)->text; }

int32_t NpRuntime::number(NPIdentifier id) { return static_cast<Identifier*>(id)->number; }

NPUTF8* NpRuntime::utf8FromIdentifier(NPIdentifier id) {
  if (!isString(id)) return nullptr;
  const std::string& s = text(id);
  auto* out = static_cast<NPUTF8*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

int32_t NpRuntime::intFromIdentifier(NPIdentifier id) {
  if (!id || isString(id)) return INT32_MIN;
  return number(id);
}

// malloc(0) may return null, so asking for at least one byte leaves null to mean that memory ran
// out.
void* NpRuntime::memAlloc(uint32_t size) { return std::malloc(size ? size : 1); }

void NpRuntime::memFree(void* p) { std::free(p); }

NPObject* NpRuntime::createObject(NPP npp, NPClass* cls) {
  requireMainThread("NPN_CreateObject");
  if (!cls) return nullptr;
  NPObject* o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!o) return nullptr;
  // Set after allocate returns, so the class and the count of 1 hold whatever the plug-in's
  // allocate wrote there.
  o->_class = cls;
  o->referenceCount = 1;
  return o;
}

NPObject* NpRuntime::retainObject(NPObject* o) {
  requireMainThread("NPN_RetainObject");
  if (o) ++o->referenceCount;
  return o;
}

void NpRuntime::releaseObject(NPObject* o) {
  requireMainThread("NPN_ReleaseObject");
  // The count is unsigned: a release at zero, such as one made from within deallocate, would wrap
  // around without this test.
  if (!o || o->referenceCount == 0) return;
  if (--o->referenceCount > 0) return;
  if (o->_class && o->_class->deallocate) o->_class->deallocate(o);
  else std::free(o);
}

void NpRuntime::releaseVariantValue(NPVariant* v) {
  if (!v) return;
  if (v->type == NPVariantType_String) memFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  else if (v->type == NPVariantType_Object) releaseObject(v->value.objectValue);
  // A void variant owns nothing, so releasing the same variant again has no effect.
  VOID_TO_NPVARIANT(*v);
}

void NpRuntime::setException(const NPUTF8* message) {
  requireMainThread("NPN_SetException");
  hasException_ = true;
  exception_ = message ? message : "";
}

std::string NpRuntime::takeException(bool ok, const char* otherwise) {
  // A set exception wins over ok: after setException("x"), even a call that reported success
  // yields "x".
  if (hasException_) {
    hasException_ = false;
    return exception_.empty() ? std::string("Error") : exception_;
  }
  return ok ? std::string() : std::string(otherwise);
}

void NpRuntime::requireMainThread(const char* function) const {
  if (std::this_thread::get_id() != mainThread_) {
    std::fprintf(stderr, "vexil-host: %s called off the main thread\n", function);
    std::fflush(stderr);
    std::_Exit(70);
  }
}

}  // namespace host

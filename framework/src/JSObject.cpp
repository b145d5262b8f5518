#include "fb/JSObject.h"

#include "fb/BrowserHost.h"

namespace FB {

void JSObject::InvokeAsync(const std::string& method, const VariantList& args) {
  if (!m_host) return;
  JSObjectPtr self = shared_from_this();
  // Nobody waits for a posted call: a failure is the host's to swallow (runPendingCalls).
  m_host->ScheduleOnMainThread(self, [self, method, args] { self->Invoke(method, args); });
}

void JSObject::getArrayValues(VariantList& out) {
  const bad_variant_cast noArray(type_name<JSObjectPtr>(), type_name<VariantList>());
  variant length = GetProperty("length");
  long n = 0;
  try {
    if (length.is_absent() || length.is_of_type<bool>()) throw noArray;
    n = length.convert_cast<long>();
  } catch (const bad_variant_cast&) {
    throw noArray;
  }
  // Refused before any element is read; and the list grows by the elements read, never by a
  // reservation of the page's length.
  if (n < 0 || static_cast<unsigned long>(n) > kMaxListLength) throw noArray;
  out.clear();
  for (long i = 0; i < n; ++i) out.push_back(GetProperty(static_cast<int>(i)));
}

void JSObject::getObjectValues(VariantMap& out) {
  std::vector<std::string> names;
  getMemberNames(names);
  out.clear();
  for (const auto& name : names) out[name] = GetProperty(name);
}

}  // namespace FB

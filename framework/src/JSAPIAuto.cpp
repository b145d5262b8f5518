/*
 * Implements a scriptable object as three name tables, for methods, properties and attributes,
 * that can change at run time. Script calls arrive by name, are refused if the object is no longer
 * valid, and are then looked up, a property hiding an attribute of the same name. One recursive
 * mutex guards the tables and stays held while a method or getter runs, so that code can call back
 * into the object on the same thread while other threads wait.
 */
#include "fb/JSAPIAuto.h"

namespace FB {

// An index is looked up as its decimal text, so index 3 reads the member named "3".
variant JSAPI::GetProperty(int index) { return GetProperty(std::to_string(index)); }
void JSAPI::SetProperty(int index, const variant& value) { SetProperty(std::to_string(index), value); }
void JSAPI::RemoveProperty(const std::string& name) { throw invalid_member(name); }

namespace detail {
std::string argumentMissing(size_t index) {
  return "Error: Argument " + std::to_string(index + 1) + "is not optional.";
}
std::string argumentConversion(const variant& value, const std::string& wanted, size_t index) {
  return argumentConversion(value.get_type_name(), wanted, index);
}
// The index counts from zero in code and from one in the message: index 0 is reported as "at index
// 1".
std::string argumentConversion(const std::string& type, const std::string& wanted, size_t index) {
  return "Invalid argument conversion from " + type + " to " + wanted + " at index " + std::to_string(index + 1);
}
std::string tooManyArguments(size_t expected) {
  return "Too many arguments, expected " + std::to_string(expected) + ".";
}
}  // namespace detail

// These built-in members are ordinary table entries, so a later registration under the same name
// replaces them.
JSAPIAuto::JSAPIAuto(const std::string& description) : m_description(description) {
  registerMethod("toString", make_method(this, &JSAPIAuto::ToString));
  registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
  registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
  registerProperty("value", make_property(this, &JSAPIAuto::ToString));
  registerProperty("valid", make_property(this, &JSAPIAuto::get_valid));
}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor method) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  m_methods[name] = std::move(method);
}

void JSAPIAuto::registerProperty(const std::string& name, PropertyFunctors property) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  m_properties[name] = std::move(property);
}

// Replaces an existing attribute together with its flag, even a read-only one.
void JSAPIAuto::registerAttribute(const std::string& name, const variant& value, bool readonly) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  m_attributes[name] = Attribute{value, readonly};
}

void JSAPIAuto::unregisterMethod(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  m_methods.erase(name);
}

void JSAPIAuto::unregisterProperty(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  m_properties.erase(name);
}

// Attributes hidden by a method or property are left out, so their names are not listed twice.
// Validity is not checked here.
void JSAPIAuto::getMemberNames(std::vector<std::string>& names) const {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  names.clear();
  for (const auto& m : m_methods) names.push_back(m.first);
  for (const auto& p : m_properties) names.push_back(p.first);
  for (const auto& a : m_attributes)
    if (!m_methods.count(a.first) && !m_properties.count(a.first)) names.push_back(a.first);
}

bool JSAPIAuto::HasMethod(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  return isValid() && m_methods.count(name) != 0;
}

// Methods do not count as properties: "toString" gives false unless an attribute has that name
// too.
bool JSAPIAuto::HasProperty(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  return isValid() && (m_properties.count(name) != 0 || m_attributes.count(name) != 0);
}

variant JSAPIAuto::GetProperty(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  if (!isValid()) throw object_invalidated();
  auto p = m_properties.find(name);
  if (p != m_properties.end()) {
    try {
      return p->second.get();
    } catch (const bad_variant_cast& e) {
      // A failed conversion in the getter reaches the caller as a script error with the same text.
      throw script_error(e.what());
    }
  }
  auto a = m_attributes.find(name);
  if (a != m_attributes.end()) return a->second.value;
  throw invalid_member(name);
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  if (!isValid()) throw object_invalidated();
  auto p = m_properties.find(name);
  if (p != m_properties.end()) {
    // Without a setter the assignment is dropped silently, and no attribute is created behind the
    // property.
    if (p->second.set) p->second.set(value);
    return;
  }
  // A plain assignment replaces or adds the attribute, whatever its read-only flag.
  auto a = m_attributes.find(name);
  if (a != m_attributes.end()) a->second.value = value;
  else m_attributes[name] = Attribute{value, false};
}

void JSAPIAuto::RemoveProperty(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  if (!isValid()) throw object_invalidated();
  auto a = m_attributes.find(name);
  // Only attributes can be removed. A read-only one is refused with the same error as a name that
  // does not exist.
  if (a == m_attributes.end() || a->second.readonly) throw invalid_member(name);
  m_attributes.erase(a);
}

variant JSAPIAuto::Invoke(const std::string& method, const VariantList& args) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  if (!isValid()) throw object_invalidated();
  auto m = m_methods.find(method);
  if (m == m_methods.end()) throw invalid_member(method);
  // Copy: the method may register or unregister members while it runs.
  CallMethodFunctor f = m->second;
  try {
    return f(args);
  } catch (const bad_variant_cast& e) {
    throw script_error(e.what());
  }
}

std::string JSAPIAuto::ToString() { return m_description; }

// Read through GetProperty, which throws for an invalidated object first, so script sees true or
// an exception, never false.
bool JSAPIAuto::get_valid() { return true; }

variant JSAPIAuto::getAttribute(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  auto a = m_attributes.find(name);
  // An unknown name gives an empty variant here, where GetProperty would throw.
  return a == m_attributes.end() ? variant() : a->second.value;
}

// Looks at attributes only: setting "value" stores an attribute that GetProperty keeps hiding
// behind the registered property.
void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
  std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
  auto a = m_attributes.find(name);
  if (a != m_attributes.end() && a->second.readonly)
    throw script_error("Cannot set read-only property " + name);
  m_attributes[name] = Attribute{value, false};
}

}  // namespace FB

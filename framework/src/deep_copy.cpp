#include "fb/deep_copy.h"

#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fb/JSObject.h"
#include "fb/exceptions.h"

namespace FB {

namespace {

// A page object's members, held in memory.
class JSObjectCopy : public JSObject {
 public:
  // The null host makes InvokeAsync on a copy return without doing anything.
  JSObjectCopy(std::vector<std::string> names, std::map<std::string, variant> values)
      : JSObject(nullptr), m_names(std::move(names)), m_values(std::move(values)) {}

  variant Invoke(const std::string&, const VariantList&) override {
    throw script_error("A copy of a page object cannot be called");
  }
  bool HasMethod(const std::string&) override { return false; }
  bool HasProperty(const std::string& name) override { return m_values.count(name) != 0; }
  variant GetProperty(const std::string& name) override {
    auto it = m_values.find(name);
    return it == m_values.end() ? variant(FBVoid()) : it->second;
  }
  // Elements are stored under their decimal names, so index 3 reads the member "3".
  variant GetProperty(int index) override { return GetProperty(std::to_string(index)); }
  void SetProperty(const std::string&, const variant&) override { refuseChange(); }
  void SetProperty(int, const variant&) override { refuseChange(); }
  void getMemberNames(std::vector<std::string>& names) override { names = m_names; }

 private:
  [[noreturn]] static void refuseChange() { throw script_error("A copy of a page object cannot be changed"); }

  const std::vector<std::string> m_names;  // as the page object enumerated them
  const std::map<std::string, variant> m_values;
};

class Copier {
 public:
  variant copy(const variant& value) {
    if (value.is_of_type<JSObjectPtr>()) return variant(copy(value.cast<JSObjectPtr>()));
    if (value.is_of_type<VariantList>()) return variant(copy(value.cast<VariantList>()));
    if (value.is_of_type<VariantMap>()) return variant(copy(value.cast<VariantMap>()));
    // Other values pass through unchanged; a JSAPI pointer still refers to the same object.
    return value;
  }

  VariantList copy(const VariantList& list) {
    Level level(*this);
    VariantList out;
    out.reserve(list.size());
    for (const variant& v : list) out.push_back(copy(v));
    return out;
  }

  VariantMap copy(const VariantMap& map) {
    Level level(*this);
    VariantMap out;
    for (const auto& kv : map) out.emplace(kv.first, copy(kv.second));
    return out;
  }

  JSObjectPtr copy(const JSObjectPtr& object) {
    if (!object) return object;
    const void* id = object->identity();
    auto done = m_done.find(id);
    // An object met twice side by side, as in [a, a], gives one copy that both places share.
    // Looking here first keeps such repeats from being taken for cycles or counted again.
    if (done != m_done.end()) return done->second.second;
    // The object is entered before its members are read, so a path leading back to it finds it
    // here. Without this, a cycle would recurse until the depth limit stopped it.
    if (!m_open.insert(id).second) throw script_error("A page value that contains itself cannot be copied");
    if (++m_copied > kMaxCopiedObjects)
      throw script_error("A page value holding more than " + std::to_string(kMaxCopiedObjects) +
                         " objects cannot be copied");
    Level level(*this);
    std::vector<std::string> names;
    object->getMemberNames(names);
    std::map<std::string, variant> values;
    // emplace keeps the first value if a name is enumerated twice.
    for (const std::string& name : names) values.emplace(name, copy(object->GetProperty(name)));
    // Not enumerated by arrays, and read by the conversion to a list.
    if (!values.count("length")) values.emplace("length", copy(object->GetProperty("length")));
    JSObjectPtr result = std::make_shared<JSObjectCopy>(std::move(names), std::move(values));
    // Reached only on success. After an exception the entry stays, which does no harm because the
    // Copier is discarded with the failed call.
    m_open.erase(id);
    m_done.emplace(id, std::make_pair(object, result));
    return result;
  }

 private:
  // One level of nesting, for the time a container is being copied.
  class Level {
   public:
    explicit Level(Copier& copier) : m_copier(copier) {
      if (++m_copier.m_depth > kMaxCopyDepth) {
        // A constructor that throws gets no destructor call, so the count is taken back here by
        // hand.
        --m_copier.m_depth;
        throw script_error("A page value nested more than " + std::to_string(kMaxCopyDepth) +
                           " levels deep cannot be copied");
      }
    }
    ~Level() { --m_copier.m_depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Copier& m_copier;
  };

  // Depth counts the containers now open and falls again on leaving each; m_copied only grows, so
  // it also bounds wide, shallow values.
  unsigned m_depth = 0;
  unsigned m_copied = 0;
  std::set<const void*> m_open;                // being copied: met again, the value contains itself
  // Copied already: met again, the copy is shared. The page object is held too, so that its
  // identity cannot pass to another object while the copy is made.
  std::map<const void*, std::pair<JSObjectPtr, JSObjectPtr>> m_done;
};

std::string typeOf(const variant& value) { return value.get_type_name(); }
template <class T>
std::string typeOf(const T&) {
  return type_name<T>();
}

// Memory that runs out while the value is copied refuses it as a conversion that cannot be
// made, from the value's type to the copy's (the same).
template <class T>
T copied(const T& value) {
  try {
    return Copier().copy(value);
  } catch (const std::bad_alloc&) {
    throw bad_variant_cast(typeOf(value), typeOf(value));
  }
}

}  // namespace

variant deep_copy(const variant& value) { return copied(value); }

VariantList deep_copy(const VariantList& list) { return copied(list); }

VariantMap deep_copy(const VariantMap& map) { return copied(map); }

JSObjectPtr deep_copy(const JSObjectPtr& object) { return copied(object); }

}  // namespace FB

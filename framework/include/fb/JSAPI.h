// FB::JSAPI: a scripting object that the plug-in gives to the page.
//
// The page reaches it through the browser boundary (NPObject calls on the main thread), which
// turns each access into HasMethod / Invoke / HasProperty / GetProperty / SetProperty here.
// Most plug-in objects derive from FB::JSAPIAuto, which implements all of this from
// registered methods, properties and attributes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fb/exceptions.h"
#include "fb/variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
 public:
  JSAPI() = default;
  virtual ~JSAPI() = default;
  JSAPI(const JSAPI&) = delete;
  JSAPI& operator=(const JSAPI&) = delete;

  // After invalidate() every access fails with FB::object_invalidated
  // ("This object is no longer valid").
  virtual void invalidate() { m_valid = false; }
  bool isValid() const { return m_valid; }

  virtual void getMemberNames(std::vector<std::string>& names) const = 0;
  virtual bool HasMethod(const std::string& name) const = 0;
  virtual bool HasProperty(const std::string& name) const = 0;
  virtual bool HasProperty(int index) const { (void)index; return false; }
  virtual variant GetProperty(const std::string& name) = 0;
  virtual variant GetProperty(int index);
  virtual void SetProperty(const std::string& name, const variant& value) = 0;
  virtual void SetProperty(int index, const variant& value);
  virtual void RemoveProperty(const std::string& name);
  // Calls a method with the page's argument list; an empty name calls the object itself.
  // Failures are thrown as FB::script_error (or another std::exception) and reach the page
  // as a script exception with the exception's text.
  virtual variant Invoke(const std::string& method, const VariantList& args) = 0;

 protected:
  // Held for the whole of each call into the object, so calls into one object never overlap.
  // Recursive: a method may call back into its own object.
  mutable std::recursive_mutex m_zoneMutex;

 private:
  std::atomic<bool> m_valid{true};
};

template <class T, class U>
std::shared_ptr<T> ptr_cast(const std::shared_ptr<U>& p) {
  return std::dynamic_pointer_cast<T>(p);
}

}  // namespace FB

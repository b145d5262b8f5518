// FB::JSObject: an object of the page (a function, an array, a plain object) held by the
// plug-in. Page callbacks arrive as FB::JSObjectPtr.
//
// Threads: the page's objects live on the browser's main thread. InvokeAsync may be called
// from any thread: it posts the call to the main thread, where it runs after every call posted
// before it through the same browser host. The other members are meant for the main thread;
// an implementation called from another thread runs the access on the main thread and waits
// for it (BrowserHost::CallOnMainThread), and fails with FB::script_error once the host is
// closing, so that a worker never waits for a browser host that is going away. A thread that
// reads page objects this way must not hold a lock that the main thread may wait for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fb/variant.h"

namespace FB {

class BrowserHost;
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

class JSObject : public std::enable_shared_from_this<JSObject> {
 public:
  explicit JSObject(const BrowserHostPtr& host) : m_host(host) {}
  virtual ~JSObject() = default;
  JSObject(const JSObject&) = delete;
  JSObject& operator=(const JSObject&) = delete;

  // Calls a method of the object; an empty name calls the object itself as a function.
  virtual variant Invoke(const std::string& method, const VariantList& args) = 0;
  // Posts Invoke(method, args) to the main thread and returns at once. The call is dropped if
  // the host shuts down before it runs; its failure is not reported to the caller.
  virtual void InvokeAsync(const std::string& method, const VariantList& args);

  virtual bool HasMethod(const std::string& name) = 0;
  virtual bool HasProperty(const std::string& name) = 0;
  virtual variant GetProperty(const std::string& name) = 0;
  virtual variant GetProperty(int index) = 0;
  virtual void SetProperty(const std::string& name, const variant& value) = 0;
  virtual void SetProperty(int index, const variant& value) = 0;
  virtual void getMemberNames(std::vector<std::string>& names) = 0;

  // The elements of an array: its "length" property and the elements below it. An object
  // without a numeric length, or with a length above kMaxListLength, is no array:
  // FB::bad_variant_cast, before any element is read. An override reads through this one, so
  // that every list conversion has the same bound.
  virtual void getArrayValues(VariantList& out);
  // The properties of the object, by name.
  virtual void getObjectValues(VariantMap& out);

  BrowserHostPtr getHost() const { return m_host; }

  // Equal for two holders of the same page object (the environment may hand out several
  // JSObjects for one page object); any thread, reads nothing of the page.
  virtual const void* identity() const { return this; }

 protected:
  BrowserHostPtr m_host;
};

}  // namespace FB

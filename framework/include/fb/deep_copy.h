// FB::deep_copy: converted script values that no longer hold any page object.
//
// A converted argument may still hold page objects: the values inside an FB::VariantMap or an
// FB::VariantList made from a page object or array (nested arrays and objects), or an
// FB::variant that is a page object itself. Reading a page object goes through the browser's
// main thread, so a worker that reads one waits for that thread, and fails once the browser
// host is closing. deep_copy, called on the main thread, reads each such page object once and
// puts in its place an FB::JSObject of its own that answers from memory, on any thread: the
// members the page object enumerates, with their values copied the same way, and its "length".
// The copy is still an FB::JSObjectPtr, so converting it gives what converting the page object
// gives, with the same messages (an array copy converts to a list, an object copy to a map). A
// copy cannot be called or changed (FB::script_error).
//
// Texts, numbers, flags and scripting objects of the plug-in are kept as they are. A page
// object met twice is copied once (an environment that hands out a new JSObject for each read
// of the same page object is known by JSObject::identity()). Refused with FB::script_error: a
// page value that contains itself, one nested more than kMaxCopyDepth levels deep, and one that
// holds more than kMaxCopiedObjects page objects (which also bounds a value that contains itself
// in an environment whose identities differ for one page object). Memory that runs out while a
// value is copied refuses it as a conversion does, never as std::bad_alloc: FB::bad_variant_cast
// "Could not convert from <type> to <type>", both the copied value's type.
#pragma once

#include "fb/variant.h"

namespace FB {

constexpr unsigned kMaxCopyDepth = 64;
constexpr unsigned kMaxCopiedObjects = 10000;

variant deep_copy(const variant& value);
VariantList deep_copy(const VariantList& list);
VariantMap deep_copy(const VariantMap& map);
JSObjectPtr deep_copy(const JSObjectPtr& object);

// Any other converted argument (a text, a number, a flag) is a copy already.
template <class T>
const T& deep_copy(const T& value) {
  return value;
}

}  // namespace FB

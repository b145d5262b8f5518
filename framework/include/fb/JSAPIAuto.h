// FB::JSAPIAuto: a scripting object built from registrations.
//
// A plug-in's scripting object derives from JSAPIAuto and, in its constructor, registers
//   registerProperty("version", make_property(this, &MyApi::version));   // getter; page writes ignored
//   registerAttribute("ANSWER", 42, true);                               // read-only constant
//   registerMethod("sign", make_method(this, &MyApi::sign));
//
// make_method wraps a member function R (C::*)(A...) so that the page's argument list is
// converted to A... one by one, first to last, with variant::convert_cast:
//  - a missing argument of a plain type fails with "Error: Argument <n>is not optional."
//    (n counted from 1, no blank before "is");
//  - a missing FB::variant argument is an empty variant;
//  - a boost::optional<T> argument that is missing, null or undefined is none; any other
//    value converts to T (so an optional<FB::JSObjectPtr> callback is present for any page
//    object and refused for a number or a text);
//  - a value that does not convert fails with
//    "Invalid argument conversion from <value's type> to <wanted type> at index <n>" (so does a
//    page value that the NPAPI boundary runs out of memory taking in, from "NPVariant" to
//    "FB::variant", for a method's argument and for an assigned value at index 1);
//  - after the last parameter, more page arguments fail with "Too many arguments, expected <m>."
//    (m = number of parameters).
// These failures are FB::invalid_arguments, raised before the method runs. The result is
// turned into an FB::variant (void gives an empty one, which the page sees as undefined;
// std::vector of texts or numbers gives a list the page sees as an array, std::map<std::string,
// T> a map the page sees as an object).
//
// Every object also has the members "toString" (ToString(), the description text),
// "getAttribute" (the attribute's value, empty if unknown), "setAttribute" (refuses a
// read-only attribute with "Cannot set read-only property <name>"), and the properties
// "value" (ToString()) and "valid" (get_valid()).
//
// A plain assignment from the page (SetProperty) calls a property's setter, or replaces or adds
// an attribute (read-only ones too: only "setAttribute" honours the flag).
//
// Invoke, GetProperty and SetProperty hold the object's recursive mutex for the whole call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fb/JSAPI.h"

namespace FB {

using CallMethodFunctor = std::function<variant(const VariantList&)>;

struct PropertyFunctors {
  std::function<variant()> get;
  std::function<void(const variant&)> set;  // may be empty: writes are ignored
};

namespace detail {

std::string argumentMissing(size_t index);
std::string argumentConversion(const variant& value, const std::string& wanted, size_t index);
// The same message for a value of the named type (index counted from 0).
std::string argumentConversion(const std::string& type, const std::string& wanted, size_t index);
std::string tooManyArguments(size_t expected);

template <class D>
D convertArgument(const VariantList& args, size_t i) {
  if constexpr (std::is_same_v<D, variant>) {
    return i < args.size() ? args[i] : variant();
  } else if constexpr (is_optional<D>::value) {
    if (i >= args.size() || args[i].is_absent()) return D();
    try {
      return D(args[i].convert_cast<typename D::value_type>());
    } catch (const bad_variant_cast&) {
      throw invalid_arguments(argumentConversion(args[i], type_name<typename D::value_type>(), i));
    }
  } else {
    if (i >= args.size()) throw invalid_arguments(argumentMissing(i));
    try {
      return args[i].convert_cast<D>();
    } catch (const bad_variant_cast&) {
      throw invalid_arguments(argumentConversion(args[i], type_name<D>(), i));
    }
  }
}

template <class R, class... A, class F, size_t... I>
variant callWithArguments(const F& f, const VariantList& args, std::index_sequence<I...>) {
  // Braced initialisation converts the arguments strictly first to last.
  std::tuple<std::decay_t<A>...> converted{convertArgument<std::decay_t<A>>(args, I)...};
  if (args.size() > sizeof...(A)) throw invalid_arguments(tooManyArguments(sizeof...(A)));
  if constexpr (std::is_void_v<R>) {
    f(std::get<I>(converted)...);
    return variant();
  } else {
    return variant(f(std::get<I>(converted)...));
  }
}

// The method wrapper over f, a callable taking A... and returning R.
template <class R, class... A, class F>
CallMethodFunctor wrapMethod(F f) {
  return [f](const VariantList& args) -> variant {
    return callWithArguments<R, A...>(f, args, std::index_sequence_for<A...>());
  };
}

}  // namespace detail

// The object may be of a class derived from the method's class.
template <class T, class C, class R, class... A>
CallMethodFunctor make_method(T* object, R (C::*method)(A...)) {
  static_assert(std::is_base_of_v<C, T>, "the method belongs to another class");
  C* target = object;
  return detail::wrapMethod<R, A...>([target, method](auto&&... a) -> R { return (target->*method)(a...); });
}

template <class T, class C, class R, class... A>
CallMethodFunctor make_method(const T* object, R (C::*method)(A...) const) {
  static_assert(std::is_base_of_v<C, T>, "the method belongs to another class");
  const C* target = object;
  return detail::wrapMethod<R, A...>([target, method](auto&&... a) -> R { return (target->*method)(a...); });
}

// The same conversions for a free callable with an explicit signature.
template <class R, class... A>
CallMethodFunctor make_method(std::function<R(A...)> f) {
  return detail::wrapMethod<R, A...>([f](auto&&... a) -> R { return f(a...); });
}

// A property with a getter only: the page's writes are silently ignored.
template <class T, class C, class R>
PropertyFunctors make_property(T* object, R (C::*getter)()) {
  C* target = object;
  return {[target, getter]() { return variant((target->*getter)()); }, nullptr};
}
template <class T, class C, class R>
PropertyFunctors make_property(const T* object, R (C::*getter)() const) {
  const C* target = object;
  return {[target, getter]() { return variant((target->*getter)()); }, nullptr};
}
// A property with a getter and a setter; the page's value is converted to the setter's type
// (failure: "Invalid argument conversion ... at index 1").
template <class T, class C, class R, class S>
PropertyFunctors make_property(T* object, R (C::*getter)(), void (C::*setter)(S)) {
  C* target = object;
  return {[target, getter]() { return variant((target->*getter)()); },
          [target, setter](const variant& v) {
            (target->*setter)(detail::convertArgument<std::decay_t<S>>(VariantList{v}, 0));
          }};
}

class JSAPIAuto : public JSAPI {
 public:
  explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
  ~JSAPIAuto() override;

  void registerMethod(const std::string& name, CallMethodFunctor method);
  void registerProperty(const std::string& name, PropertyFunctors property);
  void registerAttribute(const std::string& name, const variant& value, bool readonly = false);
  void unregisterMethod(const std::string& name);
  void unregisterProperty(const std::string& name);

  void getMemberNames(std::vector<std::string>& names) const override;
  bool HasMethod(const std::string& name) const override;
  bool HasProperty(const std::string& name) const override;
  variant GetProperty(const std::string& name) override;
  void SetProperty(const std::string& name, const variant& value) override;
  void RemoveProperty(const std::string& name) override;
  variant Invoke(const std::string& method, const VariantList& args) override;

  virtual std::string ToString();
  virtual bool get_valid();
  virtual variant getAttribute(const std::string& name);
  virtual void setAttribute(const std::string& name, const variant& value);

 protected:
  struct Attribute {
    variant value;
    bool readonly;
  };

  std::string m_description;
  std::map<std::string, CallMethodFunctor> m_methods;
  std::map<std::string, PropertyFunctors> m_properties;
  std::map<std::string, Attribute> m_attributes;
};

}  // namespace FB

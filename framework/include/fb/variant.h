// FB::variant: one script value as it crosses between the page and the plug-in.
//
// A variant is empty (a missing argument, a method without result), holds one of the page's
// values (null, undefined, a boolean, a number, a text, a page object) or one of the
// plug-in's (any integer type, double, wide text, an FB::VariantList, an FB::VariantMap, a
// scripting object). It is an immutable value: copies share their list and map contents.
//
// Two ways to read it:
//  - cast<T>() gives the stored value of exactly type T;
//  - convert_cast<T>() applies the conversion rules of script arguments:
//      to a number: any numeric value that fits (negative values do not fit an unsigned type,
//        a fraction is cut off), a boolean (0 or 1), or a text that reads as a number of the
//        wanted kind as a whole (an integer literal for integer types);
//      to std::string / std::wstring: a text, a wide text, a boolean ("true"/"false") or a
//        number (its decimal text); null, undefined, empty and objects fail;
//      to bool: a boolean, a number (non-zero is true), or a text that is true when, lower-cased,
//        it is "y", "1", "yes", "true" or "t", and false otherwise;
//      to FB::VariantMap: a map, or a page object (its properties become the entries);
//        null, undefined and empty give an empty map; anything else fails;
//      to FB::VariantList: a list, or a page array (its "length" and the elements below it);
//        null, undefined and empty give an empty list; a page array longer than
//        kMaxListLength fails before any element is read; anything else fails;
//      to std::vector<T>: the list conversion, then each element to T (FB::convert_variant_list);
//      to FB::JSObjectPtr / FB::JSAPIPtr: an object of that kind; null, undefined and empty
//        give a null pointer;
//      to boost::optional<T>: empty, null and undefined give none, anything else converts to T.
//    A refused conversion throws FB::bad_variant_cast, whose text is
//    "Could not convert from <type> to <type>" with the names of type_name(). Running out of
//    memory during a conversion refuses it the same way, never as std::bad_alloc.
//
// Converting a page object reads the page, which happens on the browser's main thread
// (see FB::JSObject).
#pragma once

#include <boost/optional.hpp>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

namespace FB {

// The longest page array any conversion takes. The plug-in's lists (a subject's name parts,
// an extension's values, the certificates, CAs and CRLs of a verification) hold tens of
// elements, a few hundred at most; a page array's "length" is only the page's word, so a
// longer one is refused before it costs a read per element or memory in proportion.
constexpr size_t kMaxListLength = 65536;

class variant;
class JSAPI;
class JSObject;

using VariantList = std::vector<variant>;
using VariantMap = std::map<std::string, variant>;
using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;
using JSObjectPtr = std::shared_ptr<JSObject>;

// The page's null and undefined.
struct FBNull {
  bool operator==(const FBNull&) const { return true; }
};
struct FBVoid {
  bool operator==(const FBVoid&) const { return true; }
};

class bad_variant_cast : public std::bad_cast {
 public:
  bad_variant_cast(const std::string& from, const std::string& to);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& from() const { return from_; }
  const std::string& to() const { return to_; }

 private:
  std::string from_, to_, message_;
};

namespace detail {
std::string demangle(const char* name);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<boost::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct is_shared_ptr : std::false_type {};
template <class T> struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct is_weak_ptr : std::false_type {};
template <class T> struct is_weak_ptr<std::weak_ptr<T>> : std::true_type {};

// Immutable shared holder: lets a variant contain lists and maps of variants.
template <class T>
class Box {
 public:
  Box() : p_(std::make_shared<T>()) {}
  explicit Box(T value) : p_(std::make_shared<T>(std::move(value))) {}
  const T& get() const { return *p_; }

 private:
  std::shared_ptr<const T> p_;
};
}  // namespace detail

// The name a conversion message uses for a type.
template <class T>
std::string type_name() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) return "bool";
  else if constexpr (std::is_same_v<D, char>) return "char";
  else if constexpr (std::is_same_v<D, signed char>) return "signed char";
  else if constexpr (std::is_same_v<D, unsigned char>) return "unsigned char";
  else if constexpr (std::is_same_v<D, short>) return "short";
  else if constexpr (std::is_same_v<D, unsigned short>) return "unsigned short";
  else if constexpr (std::is_same_v<D, int>) return "int";
  else if constexpr (std::is_same_v<D, unsigned int>) return "unsigned int";
  else if constexpr (std::is_same_v<D, long>) return "long";
  else if constexpr (std::is_same_v<D, unsigned long>) return "unsigned long";
  else if constexpr (std::is_same_v<D, long long>) return "long long";
  else if constexpr (std::is_same_v<D, unsigned long long>) return "unsigned long long";
  else if constexpr (std::is_same_v<D, float>) return "float";
  else if constexpr (std::is_same_v<D, double>) return "double";
  else if constexpr (std::is_same_v<D, std::string>) return "std::string";
  else if constexpr (std::is_same_v<D, std::wstring>) return "std::wstring";
  else if constexpr (std::is_same_v<D, FBNull>) return "FB::FBNull";
  else if constexpr (std::is_same_v<D, FBVoid>) return "FB::FBVoid";
  else if constexpr (std::is_same_v<D, VariantList>) return "FB::VariantList";
  else if constexpr (std::is_same_v<D, VariantMap>) return "FB::VariantMap";
  else if constexpr (std::is_same_v<D, JSObjectPtr>) return "FB::JSObjectPtr";
  else if constexpr (std::is_same_v<D, JSAPIPtr>) return "FB::JSAPIPtr";
  else if constexpr (std::is_same_v<D, JSAPIWeakPtr>) return "FB::JSAPIWeakPtr";
  else if constexpr (std::is_same_v<D, variant>) return "FB::variant";
  else if constexpr (detail::is_optional<D>::value)
    return "boost::optional<" + type_name<typename D::value_type>() + ">";
  else if constexpr (detail::is_vector<D>::value)
    return "std::vector<" + type_name<typename D::value_type>() + ">";
  else return detail::demangle(typeid(D).name());
}

class variant {
 public:
  variant() = default;
  variant(const variant&) = default;
  variant(variant&&) noexcept = default;
  variant& operator=(const variant&) = default;
  variant& operator=(variant&&) noexcept = default;

  variant(const char* text) : v_(std::string(text ? text : "")) {}
  variant(const wchar_t* text) : v_(std::wstring(text ? text : L"")) {}
  // Numbers (an enumeration is held as its int), texts, lists and maps (also std::vector<T> and std::map<std::string, T> of
  // convertible T), FBNull, FBVoid, shared pointers to scripting or page objects (any class
  // derived from FB::JSAPI or FB::JSObject), weak pointers to scripting objects, and
  // boost::optional<T> (none gives an empty variant).
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, variant>>>
  variant(const T& value) {
    assign(value);
  }

  bool empty() const { return v_.index() == 0; }
  bool is_null() const { return std::holds_alternative<FBNull>(v_); }
  bool is_undefined() const { return std::holds_alternative<FBVoid>(v_); }
  // Empty, null or undefined: the page passed no usable value.
  bool is_absent() const { return empty() || is_null() || is_undefined(); }
  void reset() { v_ = std::monostate(); }

  // The stored value's type name (type_name() of it; "empty" for an empty variant).
  std::string get_type_name() const;

  template <class T>
  bool is_of_type() const {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, VariantList>) return std::holds_alternative<detail::Box<VariantList>>(v_);
    else if constexpr (std::is_same_v<D, VariantMap>) return std::holds_alternative<detail::Box<VariantMap>>(v_);
    else if constexpr (is_alternative<D>()) return std::holds_alternative<D>(v_);
    else return false;
  }

  // The stored value of exactly type T.
  template <class T>
  T cast() const {
    using D = std::decay_t<T>;
    if (!is_of_type<D>()) throw bad_variant_cast(get_type_name(), type_name<D>());
    if constexpr (std::is_same_v<D, VariantList> || std::is_same_v<D, VariantMap>)
      return std::get<detail::Box<D>>(v_).get();
    else
      return std::get<D>(v_);
  }

  // The argument conversion rules above.
  template <class T>
  T convert_cast() const;

  bool operator==(const variant& other) const;
  bool operator!=(const variant& other) const { return !(*this == other); }

 private:
  using Storage = std::variant<std::monostate, FBNull, FBVoid, bool, int, unsigned int, long,
                               unsigned long, long long, unsigned long long, float, double,
                               std::string, std::wstring, detail::Box<VariantList>,
                               detail::Box<VariantMap>, JSObjectPtr, JSAPIPtr, JSAPIWeakPtr>;

  template <class D>
  static constexpr bool is_alternative() {
    return std::is_same_v<D, FBNull> || std::is_same_v<D, FBVoid> || std::is_same_v<D, bool> ||
           std::is_same_v<D, int> || std::is_same_v<D, unsigned int> || std::is_same_v<D, long> ||
           std::is_same_v<D, unsigned long> || std::is_same_v<D, long long> ||
           std::is_same_v<D, unsigned long long> || std::is_same_v<D, float> ||
           std::is_same_v<D, double> || std::is_same_v<D, std::string> ||
           std::is_same_v<D, std::wstring> || std::is_same_v<D, JSObjectPtr> ||
           std::is_same_v<D, JSAPIPtr> || std::is_same_v<D, JSAPIWeakPtr>;
  }

  template <class T>
  void assign(const T& value);

  // Non-template conversions (variant.cpp).
  bool to_bool() const;
  std::string to_string() const;
  std::wstring to_wstring() const;
  VariantList to_list() const;
  VariantMap to_map() const;
  JSObjectPtr to_jsobject() const;
  JSAPIPtr to_jsapi() const;
  // Reads the value as a number: sets exactly one of *i (signed), *u (unsigned) or *d.
  // Returns 0 for a signed integer, 1 for unsigned, 2 for a floating value; throws
  // bad_variant_cast(type, target) when the value is no number. A text must be an integer
  // literal when integral is set, else a decimal number.
  int numeric(long long* i, unsigned long long* u, long double* d, const std::string& target,
              bool integral) const;

  template <class T>
  T to_number() const;
  // convert_cast without the refusal of a failed allocation.
  template <class T>
  T convert() const;

  Storage v_;
};

template <class T>
void variant::assign(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, VariantList> || std::is_same_v<D, VariantMap>) {
    v_ = detail::Box<D>(value);
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, signed char> ||
                       std::is_same_v<D, short>) {
    v_ = static_cast<int>(value);
  } else if constexpr (std::is_same_v<D, unsigned char> || std::is_same_v<D, unsigned short>) {
    v_ = static_cast<unsigned int>(value);
  } else if constexpr (std::is_same_v<D, long double>) {
    v_ = static_cast<double>(value);
  } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    v_ = std::string(value ? value : "");
  } else if constexpr (std::is_enum_v<D>) {
    v_ = static_cast<int>(value);  // the page sees an enumeration as its integer
  } else if constexpr (is_alternative<D>()) {
    v_ = value;
  } else if constexpr (detail::is_vector<D>::value) {
    VariantList list;
    list.reserve(value.size());
    for (const auto& e : value) list.emplace_back(variant(e));
    v_ = detail::Box<VariantList>(std::move(list));
  } else if constexpr (detail::is_string_map<D>::value) {
    VariantMap map;
    for (const auto& kv : value) map.emplace(kv.first, variant(kv.second));
    v_ = detail::Box<VariantMap>(std::move(map));
  } else if constexpr (detail::is_optional<D>::value) {
    if (value) assign(*value);
  } else if constexpr (detail::is_shared_ptr<D>::value) {
    using E = typename D::element_type;
    if constexpr (std::is_base_of_v<JSObject, E>) {
      v_ = JSObjectPtr(value);
    } else {
      static_assert(std::is_base_of_v<JSAPI, E>, "FB::variant holds pointers to JSAPI or JSObject only");
      v_ = JSAPIPtr(value);
    }
  } else if constexpr (detail::is_weak_ptr<D>::value) {
    using E = typename D::element_type;
    static_assert(std::is_base_of_v<JSAPI, E>, "FB::variant holds weak pointers to JSAPI only");
    v_ = JSAPIWeakPtr(value);
  } else {
    static_assert(sizeof(D) == 0, "type cannot be held by FB::variant");
  }
}

template <class T>
T variant::to_number() const {
  long long i = 0;
  unsigned long long u = 0;
  long double d = 0;
  const std::string target = type_name<T>();
  const int kind = numeric(&i, &u, &d, target, std::is_integral_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    if (kind == 0) return static_cast<T>(i);
    if (kind == 1) return static_cast<T>(u);
    if (std::isnan(d)) return std::numeric_limits<T>::quiet_NaN();
    if (std::isfinite(d) && (d > static_cast<long double>(std::numeric_limits<T>::max()) ||
                             d < -static_cast<long double>(std::numeric_limits<T>::max())))
      throw bad_variant_cast(get_type_name(), target);
    return static_cast<T>(d);
  } else {
    if (kind == 2) {
      if (!std::isfinite(d)) throw bad_variant_cast(get_type_name(), target);
      d = std::trunc(d);
      if (d < static_cast<long double>(std::numeric_limits<T>::min()) ||
          d > static_cast<long double>(std::numeric_limits<T>::max()))
        throw bad_variant_cast(get_type_name(), target);
      return static_cast<T>(d);
    }
    if (kind == 0) {
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<long long>(std::numeric_limits<T>::min()) ||
            i > static_cast<long long>(std::numeric_limits<T>::max()))
          throw bad_variant_cast(get_type_name(), target);
      } else {
        if (i < 0 || static_cast<unsigned long long>(i) > std::numeric_limits<T>::max())
          throw bad_variant_cast(get_type_name(), target);
      }
      return static_cast<T>(i);
    }
    if (u > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
      throw bad_variant_cast(get_type_name(), target);
    return static_cast<T>(u);
  }
}

template <class T>
T variant::convert_cast() const {
  try {
    return convert<T>();
  } catch (const std::bad_alloc&) {
    // Memory ran out on the page's value: it is refused like a value that does not convert.
    throw bad_variant_cast(get_type_name(), type_name<T>());
  }
}

template <class T>
T variant::convert() const {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, variant>) return *this;
  else if constexpr (std::is_same_v<D, bool>) return to_bool();
  else if constexpr (std::is_arithmetic_v<D>) return to_number<D>();
  else if constexpr (std::is_same_v<D, std::string>) return to_string();
  else if constexpr (std::is_same_v<D, std::wstring>) return to_wstring();
  else if constexpr (std::is_same_v<D, VariantList>) return to_list();
  else if constexpr (std::is_same_v<D, VariantMap>) return to_map();
  else if constexpr (std::is_same_v<D, JSObjectPtr>) return to_jsobject();
  else if constexpr (std::is_same_v<D, JSAPIPtr>) return to_jsapi();
  else if constexpr (std::is_same_v<D, JSAPIWeakPtr>) return JSAPIWeakPtr(to_jsapi());
  else if constexpr (std::is_same_v<D, FBNull> || std::is_same_v<D, FBVoid>) return cast<D>();
  else if constexpr (detail::is_optional<D>::value) {
    if (is_absent()) return D();
    return D(convert_cast<typename D::value_type>());
  } else if constexpr (detail::is_vector<D>::value) {
    D out;
    for (const auto& e : to_list()) out.push_back(e.template convert_cast<typename D::value_type>());
    return out;
  } else if constexpr (detail::is_string_map<D>::value) {
    D out;
    for (const auto& kv : to_map())
      out.emplace(kv.first, kv.second.template convert_cast<typename D::mapped_type>());
    return out;
  } else if constexpr (detail::is_shared_ptr<D>::value) {
    using E = typename D::element_type;
    D p;
    if constexpr (std::is_base_of_v<JSObject, E>) p = std::dynamic_pointer_cast<E>(to_jsobject());
    else p = std::dynamic_pointer_cast<E>(to_jsapi());
    if (!p && !is_absent()) throw bad_variant_cast(get_type_name(), type_name<D>());
    return p;
  } else {
    static_assert(sizeof(D) == 0, "no conversion to this type");
  }
}

// Converts each element of a list to T, in order (FB::bad_variant_cast on the first failure).
template <class T>
std::vector<T> convert_variant_list(const VariantList& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(e.convert_cast<T>());
  return out;
}

template <class T>
variant make_variant(const T& value) {
  return variant(value);
}

}  // namespace FB

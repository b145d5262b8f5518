// The framework's value conversions. The input describes a value (numbers by their bits,
// texts, lists and maps of values, page objects and arrays, scripting objects), which is
// converted to every type a method argument can have. A refused conversion must throw
// FB::bad_variant_cast and nothing else. Results must agree with each other: an integer
// converts to every integer type it fits and to no other, numbers read back from their
// text, valid UTF-8 text survives the wide text, and optional and vector conversions
// follow the conversions of their elements.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "fb/JSAPI.h"
#include "fb/JSObject.h"
#include "fb/variant.h"

namespace {

using FB::variant;

// Ends the run by aborting, which libFuzzer reports as a crash together with the input. Since it
// never returns, checkAll may dereference an optional right after a check that would have failed
// on an empty one.
[[noreturn]] void fail(const char* what, const variant& v) {
  std::fprintf(stderr, "variant (%s): %s\n", v.get_type_name().c_str(), what);
  std::abort();
}

// A page object: named properties, and elements below its "length" when it is an array.
class PageObject : public FB::JSObject {
 public:
  PageObject() : FB::JSObject(nullptr) {}
  FB::VariantMap properties;
  FB::VariantList elements;

  variant Invoke(const std::string&, const FB::VariantList&) override { return variant(); }
  bool HasMethod(const std::string&) override { return false; }
  bool HasProperty(const std::string& name) override { return properties.count(name) != 0; }
  // An unknown name gives FBVoid rather than an exception, so a page array made without a "length"
  // reaches the conversions as an object whose length is undefined.
  variant GetProperty(const std::string& name) override {
    auto found = properties.find(name);
    if (found == properties.end()) return FB::FBVoid();
    if (name != "length") return found->second;
    // The page chooses any length; lengths beyond the elements held are no new path here
    // and would only make a run slow.
    try {
      // With 3 elements a length of 5 is passed on, and indexes 3 and 4 then read as FBVoid; a
      // length of 6 or more is cut to 3. The margin of two keeps the case of a length slightly too
      // large, while a huge one cannot make a conversion loop for long.
      if (found->second.convert_cast<long>() > static_cast<long>(elements.size()) + 2)
        return static_cast<long>(elements.size());
    } catch (const FB::bad_variant_cast&) {
    }
    // Also reached when the length is negative or does not convert to long: it is handed on
    // unchanged, so the conversions have to cope with it.
    return found->second;
  }
  variant GetProperty(int index) override {
    // The sign is tested first, because a negative index cast to size_t would become a huge
    // number.
    if (index < 0 || static_cast<size_t>(index) >= elements.size()) return FB::FBVoid();
    return elements[static_cast<size_t>(index)];
  }
  void SetProperty(const std::string&, const variant&) override {}
  void SetProperty(int, const variant&) override {}
  void getMemberNames(std::vector<std::string>& names) override {
    names.clear();
    for (const auto& entry : properties) names.push_back(entry.first);
  }
};

// A scripting object without members. What matters is its class: checkAll converts a scripting
// pointer back to ScriptObject to see that the real type is still found.
class ScriptObject : public FB::JSAPI {
 public:
  void getMemberNames(std::vector<std::string>& names) const override { names.clear(); }
  bool HasMethod(const std::string&) const override { return false; }
  bool HasProperty(const std::string&) const override { return false; }
  variant GetProperty(const std::string&) override { return variant(); }
  void SetProperty(const std::string&, const variant&) override {}
  variant Invoke(const std::string&, const FB::VariantList&) override { return variant(); }
};

// A type of this file's own, held in a variant so that the conversions also meet a type the
// framework does not define.
enum class Color { kRed, kGreen };

// Objects made for one input; weak pointers to them stay valid for the input's run.
struct Keep {
  // A shared_ptr<void> made from a typed one keeps that type's deleter, so objects of different
  // classes can be held here and are still destroyed properly.
  std::vector<std::shared_ptr<void>> objects;
};

// Builds one value by drawing a kind and then its contents, calling itself for the elements of
// containers. The same input gives the same value, so a failure can be replayed. Recursion is
// bounded by depth: containers at depths 0 to 2 may have elements, those at depth 3 are empty.
// When the input runs out, the draw gives 0, the empty variant.
variant makeValue(FuzzedDataProvider& in, Keep& keep, int depth) {
  // Both ends of the range are included, and 23 lands in the default branch. A new case needs the
  // upper bound raised with it, or it is never drawn.
  switch (in.ConsumeIntegralInRange<int>(0, 23)) {
    case 0: return variant();
    case 1: return FB::FBNull();
    case 2: return FB::FBVoid();
    case 3: return in.ConsumeBool();
    case 4: return in.ConsumeIntegral<int>();
    case 5: return in.ConsumeIntegral<unsigned int>();
    case 6: return in.ConsumeIntegral<long>();
    case 7: return in.ConsumeIntegral<unsigned long>();
    case 8: return in.ConsumeIntegral<long long>();
    case 9: return in.ConsumeIntegral<unsigned long long>();
    case 10: {
      // Copying raw bits reaches every float pattern, including NaNs, infinities, denormals and
      // negative zero, which a draw from a numeric range would hardly give.
      const uint32_t bits = in.ConsumeIntegral<uint32_t>();
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case 11: {
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 12: return in.ConsumeRandomLengthString(64);
    case 13: {
      std::wstring text;
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 16);
      // Any 32-bit number may become a character, so surrogates and values above 0x10FFFF occur
      // and the conversion to narrow text has to deal with them.
      for (size_t i = 0; i < n; ++i) text += static_cast<wchar_t>(in.ConsumeIntegral<int32_t>());
      return text;
    }
    case 14:
    case 15: {
      const size_t n = depth < 3 ? in.ConsumeIntegralInRange<size_t>(0, 4) : 0;
      if (depth < 3 && in.ConsumeBool()) {
        FB::VariantList list;
        for (size_t i = 0; i < n; ++i) list.push_back(makeValue(in, keep, depth + 1));
        return list;
      }
      FB::VariantMap map;
      for (size_t i = 0; i < n; ++i) {
        // The key is read in a statement of its own, so it is taken from the input before the
        // value. A repeated key overwrites the earlier value, and the map may end up with fewer
        // than n entries.
        std::string key = in.ConsumeRandomLengthString(8);
        map[key] = makeValue(in, keep, depth + 1);
      }
      return map;
    }
    case 16: {
      auto page = std::make_shared<PageObject>();
      const size_t n = depth < 3 ? in.ConsumeIntegralInRange<size_t>(0, 4) : 0;
      for (size_t i = 0; i < n; ++i) page->elements.push_back(makeValue(in, keep, depth + 1));
      // At depth 3 no further value may be made, so the length is n, which is 0 there. Above that
      // it can be any kind of value, even a text or another object, and need not match the number
      // of elements.
      if (in.ConsumeBool()) page->properties["length"] = depth < 3 ? makeValue(in, keep, depth + 1) : variant(n);
      const size_t m = depth < 3 ? in.ConsumeIntegralInRange<size_t>(0, 3) : 0;
      for (size_t i = 0; i < m; ++i) {
        std::string key = in.ConsumeRandomLengthString(8);
        page->properties[key] = makeValue(in, keep, depth + 1);
      }
      return FB::JSObjectPtr(page);
    }
    case 17: {
      auto object = std::make_shared<ScriptObject>();
      keep.objects.push_back(object);
      return FB::JSAPIPtr(object);
    }
    case 18: {
      auto object = std::make_shared<ScriptObject>();
      // Without the entry in keep, the local pointer is the last owner and the object dies on
      // return.
      if (in.ConsumeBool()) keep.objects.push_back(object);  // else the weak pointer expires
      return FB::JSAPIWeakPtr(object);
    }
    case 19: return FB::JSObjectPtr();
    case 20: return in.ConsumeIntegral<char>();
    case 21: return in.ConsumeIntegral<unsigned short>();
    case 22: return in.ConsumeBool() ? Color::kGreen : Color::kRed;
    default: {
      std::vector<std::string> texts;
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 3);
      for (size_t i = 0; i < n; ++i) texts.push_back(in.ConsumeRandomLengthString(16));
      if (in.ConsumeBool()) return texts;
      // Equal texts fall together: "ab" drawn twice gives the single entry "ab" with the value 2.
      std::map<std::string, int> numbers;
      for (const auto& t : texts) numbers[t] = static_cast<int>(t.size());
      return numbers;
    }
  }
}

template <typename T>
boost::optional<T> convert(const variant& v) {
  // Only the permitted refusal is caught. Another exception escapes to libFuzzer and ends the run
  // as a crash, which is how checkAll tests the rule even where it ignores the result.
  try {
    return v.convert_cast<T>();
  } catch (const FB::bad_variant_cast&) {
    return boost::none;
  }
}

// An integer that converts to long long must convert to T exactly when it fits.
template <typename T>
void checkInteger(const variant& v, long long value) {
  const boost::optional<T> got = convert<T>(v);
  // The signed limits are compared as long long. For unsigned types the sign is tested before the
  // cast, as -1 would otherwise turn into the largest unsigned number and seem to fit unsigned
  // long. For example, 200 fits unsigned char (up to 255) but not signed char (up to 127).
  bool fits;
  if constexpr (std::is_signed_v<T>)
    fits = value >= static_cast<long long>(std::numeric_limits<T>::min()) &&
           value <= static_cast<long long>(std::numeric_limits<T>::max());
  else
    fits = value >= 0 && static_cast<unsigned long long>(value) <= std::numeric_limits<T>::max();
  if (fits != static_cast<bool>(got)) fail(fits ? "an integer that fits is refused" : "an integer that does not fit converts", v);
  if (got && static_cast<long long>(*got) != value) fail("an integer converts to another value", v);
}

// Strict check, used to decide which texts must survive the wide text unchanged. An empty text is
// valid.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t c;
    if (b < 0x80) { ++i; continue; }
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. For the
    // bytes C3 A9, c starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    if (b >= 0xC2 && b <= 0xDF) { n = 2; c = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 3; c = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 4; c = b & 0x07; }
    else return false;
    // Must come before the loop, which reads s[i + k] without a bounds check of its own.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Refuses what the lead byte alone does not rule out: overlong forms (E0 80 80 gives 0),
    // surrogates (ED A0 80 gives 0xD800) and numbers past the last code point (F4 90 80 80 gives
    // 0x110000).
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

void checkAll(const variant& v) {
  // Every target type once; only FB::bad_variant_cast may refuse.
  convert<char>(v);
  convert<signed char>(v);
  convert<float>(v);
  convert<long double>(v);
  convert<FB::VariantMap>(v);
  convert<FB::JSObjectPtr>(v);
  convert<FB::JSAPIWeakPtr>(v);
  convert<FB::FBNull>(v);
  convert<FB::FBVoid>(v);
  convert<std::map<std::string, std::string>>(v);
  convert<std::shared_ptr<PageObject>>(v);
  convert<std::shared_ptr<ScriptObject>>(v);
  convert<variant>(v);
  const boost::optional<bool> flag = convert<bool>(v);
  const boost::optional<double> number = convert<double>(v);
  const boost::optional<std::string> text = convert<std::string>(v);
  const boost::optional<std::wstring> wide = convert<std::wstring>(v);
  const boost::optional<FB::VariantList> list = convert<FB::VariantList>(v);
  const boost::optional<FB::JSAPIPtr> api = convert<FB::JSAPIPtr>(v);

  // Goes by what converts to long long, not by the type held. A value refused here skips the
  // integer checks.
  if (const boost::optional<long long> integer = convert<long long>(v)) {
    checkInteger<signed char>(v, *integer);
    checkInteger<unsigned char>(v, *integer);
    checkInteger<short>(v, *integer);
    checkInteger<unsigned short>(v, *integer);
    checkInteger<int>(v, *integer);
    checkInteger<unsigned int>(v, *integer);
    checkInteger<long>(v, *integer);
    checkInteger<unsigned long>(v, *integer);
    checkInteger<unsigned long long>(v, *integer);
    if (!number) fail("an integer does not convert to double", v);
  }

  // A number reads back from its own text.
  if (number && text && std::isfinite(*number) && !v.is_of_type<std::string>() && !v.is_of_type<std::wstring>() &&
      !v.is_of_type<bool>()) {
    // The comparison is exact, so the text must carry enough digits to restore the same double.
    const boost::optional<double> back = convert<double>(variant(*text));
    if (!back || *back != *number) fail("a number does not read back from its text", v);
  }

  // Besides comparing the two, this makes the use of *wide below valid: past this line, text being
  // set means wide is set.
  if (static_cast<bool>(text) != static_cast<bool>(wide)) fail("text and wide text conversions disagree", v);
  if (text && validUtf8(*text)) {
    const boost::optional<std::string> back = convert<std::string>(variant(*wide));
    if (!back || *back != *text) fail("valid UTF-8 text changes through the wide text", v);
  }

  // The outer optional tells whether the conversion was accepted, the inner one whether there is a
  // value. An absent value must give a filled outer and an empty inner one.
  const boost::optional<boost::optional<double>> maybe = convert<boost::optional<double>>(v);
  if (v.is_absent()) {
    if (!maybe || *maybe) fail("an absent value is no empty optional", v);
  } else if (static_cast<bool>(maybe) != static_cast<bool>(number) || (maybe && number && !(**maybe == *number) &&
                                                                      !std::isnan(*number))) {
    fail("the optional conversion differs from its element's", v);
  }
  // Holds in one direction only: a value that converts to bool need not convert to double.
  if (!flag && !v.is_absent() && number) fail("a number does not convert to bool", v);

  if (list) {
    const boost::optional<std::vector<int>> ints = convert<std::vector<int>>(v);
    bool all = true;
    // For an empty list all stays true, so the conversion to std::vector<int> must succeed and
    // give no elements.
    for (const variant& e : *list) all = all && convert<int>(e);
    if (all != static_cast<bool>(ints)) fail("a vector conversion differs from its elements'", v);
    if (ints && ints->size() != list->size()) fail("a vector conversion changes the length", v);
    convert<std::vector<std::string>>(v);
    convert<std::vector<boost::optional<double>>>(v);
  }
  // Null pointers are passed over. The scripting pointers makeValue creates point to a
  // ScriptObject, so the cast to that class has to succeed.
  if (api && *api && !convert<std::shared_ptr<ScriptObject>>(v)) fail("a scripting object does not convert to its class", v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Declared before v, so it is destroyed after it, and the kept objects outlive all the checks.
  Keep keep;
  const variant v = makeValue(in, keep, 0);
  checkAll(v);
  // Each element of a list or map on its own too.
  if (const boost::optional<FB::VariantList> list = convert<FB::VariantList>(v))
    for (const variant& e : *list) checkAll(e);
  return 0;
}

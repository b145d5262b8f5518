/*
 * Implements the conversions and comparison of variant, each by visiting the type it holds.
 * Numbers go through numeric, which reads text with parseNumber and reports in which form it found
 * the value, so the caller can narrow it. Wide text passes through narrow and widen, and page
 * objects become lists or maps by reading their members. A conversion that does not fit throws
 * bad_variant_cast naming both types.
 */
#include "fb/variant.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cwchar>

#include "fb/JSAPI.h"
#include "fb/JSObject.h"

namespace FB {

bad_variant_cast::bad_variant_cast(const std::string& from, const std::string& to)
    : from_(from), to_(to), message_("Could not convert from " + from + " to " + to) {}

namespace detail {
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  // The demangler allocates its result with malloc, so it is released with free; on failure the
  // pointer is null, which free accepts, and the raw name is returned.
  std::free(out);
  return result;
}
}  // namespace detail

namespace {

// UTF-8 <-> UTF-32 (wchar_t is 32 bits here); invalid input bytes become U+FFFD.
std::string narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t wc : w) {
    auto c = static_cast<uint32_t>(wc);
    // Surrogates and values above U+10FFFF have no valid UTF-8 form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte takes the high bits and each following byte six more: U+00E9 gives 0xC0 | 3
      // = C3, then 0x80 | 0x29 = A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring widen(const std::string& s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    size_t n;
    // The high bits of the lead byte tell the length of the sequence; a stray continuation byte
    // matches no case and is replaced on its own.
    if (b < 0x80) { c = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; }
    else { out += L'\xFFFD'; ++i; continue; }
    // Checked before the continuation bytes are read, which would otherwise run past the end. The
    // cut-off sequence becomes a single U+FFFD.
    if (i + n > s.size()) { out += L'\xFFFD'; break; }
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (cb & 0x3F);
    }
    // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: C3 41
    // gives U+FFFD and then "A".
    if (!ok) { out += L'\xFFFD'; ++i; continue; }
    out += static_cast<wchar_t>(c);
    i += n;
  }
  return out;
}

// Decimal text of a double: the shortest form that reads back as the same value ("3", "0.1").
std::string doubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out.
  // to_chars writes no terminator, hence the end pointer below.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string lower(std::string s) {
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads a whole text as a number: an integer (sign allowed) or a floating literal. No blanks.
// Returns -1 if the text is no number, else the kind as variant::numeric does.
int parseNumber(const std::string& s, long long* i, unsigned long long* u, long double* d, bool integral) {
  // strtod would skip leading blanks, so they are refused here; trailing ones fail the end-of-text
  // checks.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return -1;
  const char* b = s.c_str();
  const char* e = b + s.size();
  // Negative text is read as signed and the rest as unsigned, so that both ranges fit in full:
  // "18446744073709551615" is kind 1. An integer too large for either falls through to the
  // floating reading, unless integral is set.
  if (s[0] == '-') {
    auto r = std::from_chars(b, e, *i);
    if (r.ec == std::errc() && r.ptr == e) return 0;
  } else {
    // from_chars accepts no plus sign, so it is stepped over: "+7" reads as 7.
    const char* p = (s[0] == '+') ? b + 1 : b;
    auto r = std::from_chars(p, e, *u);
    if (p != e && std::isdigit(static_cast<unsigned char>(*p)) && r.ec == std::errc() && r.ptr == e) return 1;
  }
  // With integral set, "3.0" and "1e3" are refused although their values are whole.
  if (integral) return -1;
  char* end = nullptr;
  errno = 0;
  // Read as a double, as the page's numbers are: reading a wider type first and narrowing it
  // would round twice and miss the nearest double for some texts. A text beyond the double's
  // range stays no number, so that no conversion makes infinity of it.
  const double v = std::strtod(b, &end);
  // ERANGE is also set on underflow, which is accepted: "1e-400" reads as zero or nearly so, while
  // "1e999" is refused.
  if (end != e || (errno == ERANGE && std::isinf(v))) return -1;
  // strtod also reads "inf", "nan" and hexadecimal floats; only decimal numbers count here.
  for (const char* p = b; p != e; ++p) {
    if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == 'e' || *p == 'E' ||
          *p == '+' || *p == '-'))
      return -1;
  }
  *d = v;
  return 2;
}

}  // namespace

std::string variant::get_type_name() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        // The boxed containers below are reported by the name of the container, so that error
        // texts do not show the wrapper.
        if constexpr (std::is_same_v<X, std::monostate>) return "empty";
        else if constexpr (std::is_same_v<X, detail::Box<VariantList>>) return type_name<VariantList>();
        else if constexpr (std::is_same_v<X, detail::Box<VariantMap>>) return type_name<VariantMap>();
        else return type_name<X>();
      },
      v_);
}

// The result tells which output holds the value: 0 for i, 1 for u, 2 for d. The others must not be
// read, since a failed attempt at parsing may have written to them. The integral flag affects text
// only; a held floating value is still returned as kind 2.
int variant::numeric(long long* i, unsigned long long* u, long double* d, const std::string& target,
                     bool integral) const {
  int kind = std::visit(
      [&](const auto& x) -> int {
        using X = std::decay_t<decltype(x)>;
        // Tested before the integer cases because bool is itself an unsigned integral type and
        // would come out as kind 1.
        if constexpr (std::is_same_v<X, bool>) {
          *i = x ? 1 : 0;
          return 0;
        } else if constexpr (std::is_integral_v<X> && std::is_signed_v<X>) {
          *i = x;
          return 0;
        } else if constexpr (std::is_integral_v<X>) {
          *u = x;
          return 1;
        } else if constexpr (std::is_floating_point_v<X>) {
          *d = x;
          return 2;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return parseNumber(x, i, u, d, integral);
        } else if constexpr (std::is_same_v<X, std::wstring>) {
          return parseNumber(narrow(x), i, u, d, integral);
        } else {
          return -1;
        }
      },
      v_);
  if (kind < 0) throw bad_variant_cast(get_type_name(), target);
  return kind;
}

bool variant::to_bool() const {
  return std::visit(
      [this](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) return x;
        else if constexpr (std::is_arithmetic_v<X>) return x != 0;
        else if constexpr (std::is_same_v<X, std::string> || std::is_same_v<X, std::wstring>) {
          std::string s;
          if constexpr (std::is_same_v<X, std::string>) s = lower(x);
          else s = lower(narrow(x));
          // Case does not matter, and other text is false rather than an error: "TRUE" is true,
          // while "on" and "2" are false.
          return s == "y" || s == "1" || s == "yes" || s == "true" || s == "t";
        } else {
          throw bad_variant_cast(get_type_name(), type_name<bool>());
        }
      },
      v_);
}

std::string variant::to_string() const {
  return std::visit(
      [this](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return x;
        else if constexpr (std::is_same_v<X, std::wstring>) return narrow(x);
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else if constexpr (std::is_floating_point_v<X>) return doubleText(static_cast<double>(x));
        else if constexpr (std::is_arithmetic_v<X>) return std::to_string(x);
        else throw bad_variant_cast(get_type_name(), type_name<std::string>());
      },
      v_);
}

std::wstring variant::to_wstring() const {
  if (auto w = std::get_if<std::wstring>(&v_)) return *w;
  try {
    return widen(to_string());
  } catch (const bad_variant_cast&) {
    // Thrown anew so that the error names the wide string as its target, not the narrow one used
    // on the way.
    throw bad_variant_cast(get_type_name(), type_name<std::wstring>());
  }
}

VariantList variant::to_list() const {
  // An absent value counts as an empty list, as it does for maps below; the two pointer
  // conversions return null for it.
  if (is_absent()) return VariantList();
  if (auto l = std::get_if<detail::Box<VariantList>>(&v_)) return l->get();
  if (auto o = std::get_if<JSObjectPtr>(&v_)) {
    // A null object has no members to read and falls through to the exception.
    if (*o) {
      VariantList out;
      (*o)->getArrayValues(out);
      return out;
    }
  }
  throw bad_variant_cast(get_type_name(), type_name<VariantList>());
}

VariantMap variant::to_map() const {
  if (is_absent()) return VariantMap();
  if (auto m = std::get_if<detail::Box<VariantMap>>(&v_)) return m->get();
  if (auto o = std::get_if<JSObjectPtr>(&v_)) {
    if (*o) {
      VariantMap out;
      (*o)->getObjectValues(out);
      return out;
    }
  }
  throw bad_variant_cast(get_type_name(), type_name<VariantMap>());
}

JSObjectPtr variant::to_jsobject() const {
  if (is_absent()) return nullptr;
  if (auto o = std::get_if<JSObjectPtr>(&v_)) return *o;
  throw bad_variant_cast(get_type_name(), type_name<JSObjectPtr>());
}

JSAPIPtr variant::to_jsapi() const {
  if (is_absent()) return nullptr;
  if (auto a = std::get_if<JSAPIPtr>(&v_)) return *a;
  // If the object is already gone, lock gives null, so the caller must check the result even
  // though no exception was thrown.
  if (auto w = std::get_if<JSAPIWeakPtr>(&v_)) return w->lock();
  throw bad_variant_cast(get_type_name(), type_name<JSAPIPtr>());
}

bool variant::operator==(const variant& other) const {
  // Values of different held types are unequal without any conversion: an integer 1 does not equal
  // a floating 1.0. The check also ensures that std::get below finds the type it asks for.
  if (v_.index() != other.v_.index()) return false;
  return std::visit(
      [&other](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        const X& y = std::get<X>(other.v_);
        if constexpr (std::is_same_v<X, std::monostate>) return true;
        else if constexpr (std::is_same_v<X, detail::Box<VariantList>> ||
                           std::is_same_v<X, detail::Box<VariantMap>>)
          return x.get() == y.get();
        else if constexpr (std::is_same_v<X, JSAPIWeakPtr>)
          return !x.owner_before(y) && !y.owner_before(x);
        else return x == y;
      },
      v_);
}

}  // namespace FB

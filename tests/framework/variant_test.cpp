// Script value conversions: every rule of the argument conversion, success and failure text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "fb_test_support.h"
#include "fb/variant.h"

namespace {

using FB::variant;

// The conversion's result as text, or "!" and the failure's message.
template <class T>
std::string show(const T& v) {
  // Only the branch for T is compiled, so each may use operations the other types lack. The quotes
  // keep the text 'true' apart from the boolean true, and the L marks wide text.
  if constexpr (std::is_same_v<T, std::string>) return "'" + v + "'";
  else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else if constexpr (std::is_same_v<T, FB::VariantMap>) {
    // Every entry ends in a comma, the last one too: {a:1,b:x,}. Values are shown by converting
    // them to text, so an entry that has no text form, such as null, throws from here.
    std::string s = "{";
    for (const auto& kv : v) s += kv.first + ":" + kv.second.template convert_cast<std::string>() + ",";
    return s + "}";
  } else if constexpr (std::is_same_v<T, FB::VariantList>) {
    // Item types are lost in this form: the number 2 and the text "2" both show as 2.
    std::string s = "[";
    for (const auto& e : v) s += e.template convert_cast<std::string>() + ",";
    return s + "]";
  } else if constexpr (std::is_same_v<T, std::wstring>) return "L'" + variant(v).convert_cast<std::string>() + "'";
  else return variant(v).convert_cast<std::string>();
}

template <class T>
std::string convert(const variant& v) {
  try {
    // Both the conversion and show run inside the try block, so a failure while showing an item is
    // reported in the same way as a failed conversion.
    return show(v.convert_cast<T>());
  } catch (const FB::bad_variant_cast& e) {
    return std::string("!") + e.what();
  }
}

// A table row cannot hold a type, so it names its target and this function picks the matching
// template argument. The names are the table's own: "map", "list" and "strings" stand for
// VariantMap, VariantList and a vector of std::string.
std::string convertTo(const std::string& target, const variant& v) {
  if (target == "unsigned long") return convert<unsigned long>(v);
  if (target == "int") return convert<int>(v);
  if (target == "long") return convert<long>(v);
  if (target == "double") return convert<double>(v);
  if (target == "string") return convert<std::string>(v);
  if (target == "wstring") return convert<std::wstring>(v);
  if (target == "bool") return convert<bool>(v);
  if (target == "map") return convert<FB::VariantMap>(v);
  if (target == "list") return convert<FB::VariantList>(v);
  if (target == "strings") {
    try {
      // Handled here because show has no branch for a vector of strings. Each item ends in a bar,
      // so p and 2 give p|2|, and one item that fails makes the whole conversion fail.
      auto l = v.convert_cast<std::vector<std::string>>();
      std::string s;
      for (auto& e : l) s += e + "|";
      return s;
    } catch (const FB::bad_variant_cast& e) {
      return std::string("!") + e.what();
    }
  }
  // Marks the test as failed but lets it go on, so a misspelt target in one row does not hide the
  // results of the others.
  ADD_FAILURE() << "unknown target " << target;
  return "";
}

class VariantTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in the order of declaration, and the page
  // objects below are built with this host.
  std::shared_ptr<fbtest::LoopHost> host = std::make_shared<fbtest::LoopHost>();
  FB::JSObjectPtr object = std::make_shared<fbtest::PageObject>(
      host, std::map<std::string, FB::variant>{{"a", 1}, {"b", "x"}});
  // Items "p" and the number 2, with a length of 2. The mixed types show whether a conversion to
  // texts works item by item.
  FB::JSObjectPtr array = fbtest::PageObject::array(host, {variant("p"), variant(2)});
  // Has no properties, so reading its length gives undefined and it cannot pass as an array.
  FB::JSObjectPtr noLength = std::make_shared<fbtest::PageObject>(host);
};

TEST_F(VariantTest, ConversionRules) {
  struct Case {
    // Shown by SCOPED_TRACE when a row fails, as the rows share one EXPECT_EQ.
    const char* name;
    // The constructor used here fixes the source type that a failure names: 12.0 is a double, "42"
    // a std::string and L"9" a wide text.
    variant value;
    const char* target;
    // A leading "!" means the conversion must fail with exactly this message, which names the
    // source type first and then the target type.
    std::string expected;
  };
  // Numbers are never wrapped: -1 to unsigned long is refused, and so is 4294967296 (2 to the
  // power 32) to int. Fractions are cut, so 3.75 gives 3, but the text "2.5" is refused for an
  // integer target. A text must be a number from end to end, so " 12" and "12abc" fail. For
  // booleans, y, t, 1, yes and true in the cases listed give true, while other texts, such as "2",
  // give false without an error. Null, undefined and empty become an empty map, yet fail as
  // numbers.
  const Case cases[] = {
      // to a number
      {"int to unsigned", variant(7), "unsigned long", "7"},
      {"double to unsigned", variant(12.0), "unsigned long", "12"},
      {"fraction cut off", variant(3.75), "unsigned long", "3"},
      {"negative to unsigned", variant(-1), "unsigned long", "!Could not convert from int to unsigned long"},
      {"negative double to unsigned", variant(-0.5 - 1), "unsigned long", "!Could not convert from double to unsigned long"},
      {"too big for int", variant(4294967296.0), "int", "!Could not convert from double to int"},
      {"unsigned long long too big for long", variant(std::numeric_limits<unsigned long long>::max()), "long",
       "!Could not convert from unsigned long long to long"},
      {"negative to long", variant(-5), "long", "-5"},
      {"true to number", variant(true), "unsigned long", "1"},
      {"false to number", variant(false), "double", "0"},
      {"numeric text", variant("42"), "unsigned long", "42"},
      {"negative text to unsigned", variant("-1"), "unsigned long", "!Could not convert from std::string to unsigned long"},
      {"negative text to long", variant("-17"), "long", "-17"},
      {"decimal text to double", variant("2.5"), "double", "2.5"},
      {"decimal text to unsigned", variant("2.5"), "unsigned long", "!Could not convert from std::string to unsigned long"},
      {"exponent text to int", variant("1e3"), "int", "!Could not convert from std::string to int"},
      {"exponent text to double", variant("1e3"), "double", "1000"},
      {"integer text too big for int", variant("4294967296"), "int", "!Could not convert from std::string to int"},
      {"plus sign", variant("+7"), "int", "7"},
      {"text not a number", variant("abc"), "unsigned long", "!Could not convert from std::string to unsigned long"},
      {"text with trailing junk", variant("12abc"), "unsigned long", "!Could not convert from std::string to unsigned long"},
      {"text with blank", variant(" 12"), "unsigned long", "!Could not convert from std::string to unsigned long"},
      {"empty text", variant(""), "int", "!Could not convert from std::string to int"},
      {"hex text", variant("0x10"), "int", "!Could not convert from std::string to int"},
      {"wide numeric text", variant(L"9"), "int", "9"},
      {"null to number", variant(FB::FBNull()), "unsigned long", "!Could not convert from FB::FBNull to unsigned long"},
      {"undefined to number", variant(FB::FBVoid()), "int", "!Could not convert from FB::FBVoid to int"},
      {"empty to number", variant(), "int", "!Could not convert from empty to int"},
      {"object to number", variant(object), "unsigned long", "!Could not convert from FB::JSObjectPtr to unsigned long"},
      {"list to number", variant(FB::VariantList{}), "int", "!Could not convert from FB::VariantList to int"},
      // to text
      {"text", variant("hello"), "string", "'hello'"},
      {"wide text", variant(L"gr\u00fc\u00df"), "string", "'gr\xc3\xbc\xc3\x9f'"},
      {"true to text", variant(true), "string", "'true'"},
      {"false to text", variant(false), "string", "'false'"},
      {"integer to text", variant(-12), "string", "'-12'"},
      {"unsigned to text", variant(18446744073709551615ull), "string", "'18446744073709551615'"},
      {"whole double to text", variant(3.0), "string", "'3'"},
      {"double to text", variant(0.1), "string", "'0.1'"},
      {"null to text", variant(FB::FBNull()), "string", "!Could not convert from FB::FBNull to std::string"},
      {"undefined to text", variant(FB::FBVoid()), "string", "!Could not convert from FB::FBVoid to std::string"},
      {"object to text", variant(object), "string", "!Could not convert from FB::JSObjectPtr to std::string"},
      {"map to text", variant(FB::VariantMap{}), "string", "!Could not convert from FB::VariantMap to std::string"},
      {"text to wide text", variant("\xc3\xbc"), "wstring", "L'\xc3\xbc'"},
      {"null to wide text", variant(FB::FBNull()), "wstring", "!Could not convert from FB::FBNull to std::wstring"},
      // to a boolean
      {"true", variant(true), "bool", "true"},
      {"number non-zero", variant(-3), "bool", "true"},
      {"number zero", variant(0.0), "bool", "false"},
      {"text y", variant("y"), "bool", "true"},
      {"text 1", variant("1"), "bool", "true"},
      {"text YES", variant("YES"), "bool", "true"},
      {"text True", variant("True"), "bool", "true"},
      {"text t", variant("t"), "bool", "true"},
      {"text no", variant("no"), "bool", "false"},
      {"text 2", variant("2"), "bool", "false"},
      {"text empty", variant(""), "bool", "false"},
      {"wide text true", variant(L"TRUE"), "bool", "true"},
      {"null to bool", variant(FB::FBNull()), "bool", "!Could not convert from FB::FBNull to bool"},
      {"undefined to bool", variant(FB::FBVoid()), "bool", "!Could not convert from FB::FBVoid to bool"},
      {"object to bool", variant(object), "bool", "!Could not convert from FB::JSObjectPtr to bool"},
      {"list to bool", variant(FB::VariantList{}), "bool", "!Could not convert from FB::VariantList to bool"},
      // to options
      {"page object to map", variant(object), "map", "{a:1,b:x,}"},
      {"map to map", variant(FB::VariantMap{{"k", variant(true)}}), "map", "{k:true,}"},
      {"null to map", variant(FB::FBNull()), "map", "{}"},
      {"undefined to map", variant(FB::FBVoid()), "map", "{}"},
      {"empty to map", variant(), "map", "{}"},
      {"text to map", variant("x"), "map", "!Could not convert from std::string to FB::VariantMap"},
      {"number to map", variant(5), "map", "!Could not convert from int to FB::VariantMap"},
      {"bool to map", variant(true), "map", "!Could not convert from bool to FB::VariantMap"},
      // to a list
      {"page array to list", variant(array), "list", "[p,2,]"},
      {"list to list", variant(FB::VariantList{variant(1), variant("z")}), "list", "[1,z,]"},
      {"null to list", variant(FB::FBNull()), "list", "[]"},
      {"undefined to list", variant(FB::FBVoid()), "list", "[]"},
      {"object without length", variant(noLength), "list", "!Could not convert from FB::JSObjectPtr to FB::VariantList"},
      {"text to list", variant("abc"), "list", "!Could not convert from std::string to FB::VariantList"},
      {"number to list", variant(1), "list", "!Could not convert from int to FB::VariantList"},
      // element-wise list conversion
      {"array to texts", variant(array), "strings", "p|2|"},
      {"list with null to texts", variant(FB::VariantList{variant("a"), variant(FB::FBNull())}), "strings",
       "!Could not convert from FB::FBNull to std::string"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Both sides are text, so one comparison covers results of different types as well as
    // failures.
    EXPECT_EQ(convertTo(row.target, row.value), row.expected);
  }
}

// A text reads as the nearest double, as the page's own numbers are read; texts beyond the
// double's range are no number. The three rows are texts that rounding through a wider type
// first would miss by one unit in the last place.
TEST_F(VariantTest, TextReadsAsTheNearestDouble) {
  // Compared for exact equality with strtod, without a tolerance, because a difference of one unit
  // in the last place is the very error looked for.
  for (const char* text : {"2.939365434100894e+24", "1.57579429902422e-308", "1.362952833643134e-08"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(variant(text).convert_cast<double>(), std::strtod(text, nullptr));
  }
  // The largest double is about 1.8e308. A text beyond it throws and does not turn into infinity.
  EXPECT_THROW(variant("1e400").convert_cast<double>(), FB::bad_variant_cast);
  // The same holds for the negative side and for a float target.
  EXPECT_THROW(variant("-1e400").convert_cast<float>(), FB::bad_variant_cast);
  // Too small is treated differently from too large: 1e-400 lies below the smallest double above
  // zero, so the nearest double is 0, and that is a valid result.
  EXPECT_EQ(variant("1e-400").convert_cast<double>(), 0.0);
}

// A page array of the given length whose element reads are counted; every element is "x". A
// read past the bound throws, so that a conversion without the bound stops there.
class CountedArray : public fbtest::PageObject {
 public:
  CountedArray(const FB::BrowserHostPtr& host, const variant& length)
      : fbtest::PageObject(host, {{"length", length}}) {}
  using fbtest::PageObject::GetProperty;
  variant GetProperty(int index) override {
    if (static_cast<size_t>(index) >= FB::kMaxListLength) throw std::out_of_range("an element read past the bound");
    ++reads;
    return variant("x");
  }
  size_t reads = 0;
};

// A page list up to the bound is read, one read per element; a longer one, whatever length it
// claims, is refused before its first element is read.
TEST_F(VariantTest, ListsAboveTheBoundAreRefusedUnread) {
  struct Case {
    const char* name;
    variant length;
    bool refused;
  };
  const Case cases[] = {
      {"at the bound", variant(static_cast<int>(FB::kMaxListLength)), false},
      {"one above the bound", variant(static_cast<double>(FB::kMaxListLength + 1)), true},
      {"2^32 - 1", variant(4294967295.0), true},
      {"the largest long", variant(std::numeric_limits<long>::max()), true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto array = std::make_shared<CountedArray>(host, row.length);
    const std::string result = convert<FB::VariantList>(variant(FB::JSObjectPtr(array)));
    if (row.refused) {
      EXPECT_EQ(result, "!Could not convert from FB::JSObjectPtr to FB::VariantList");
      EXPECT_EQ(array->reads, 0u);
    } else {
      EXPECT_EQ(result.size(), 2 + 2 * FB::kMaxListLength);  // "[x,x,...,]"
      EXPECT_EQ(array->reads, FB::kMaxListLength);
    }
  }
}

// Memory that runs out while a page value converts refuses the value like any other conversion.
TEST_F(VariantTest, FailedAllocationRefusesTheConversion) {
  const variant value(FB::JSObjectPtr(std::make_shared<fbtest::ExhaustingObject>(host)));
  EXPECT_EQ(convertTo("list", value), "!Could not convert from FB::JSObjectPtr to FB::VariantList");
  EXPECT_EQ(convertTo("strings", value), "!Could not convert from FB::JSObjectPtr to std::vector<std::string>");
  EXPECT_EQ(convertTo("map", value), "!Could not convert from FB::JSObjectPtr to FB::VariantMap");
}

TEST_F(VariantTest, ResultsBecomeListsAndMaps) {
  variant texts(std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(texts.is_of_type<FB::VariantList>());
  // The outer parentheses are needed: without them the macro would take the comma between the
  // braces as the end of an argument.
  EXPECT_EQ(texts.cast<FB::VariantList>(), (FB::VariantList{variant("a"), variant("b")}));

  variant numbers(std::vector<unsigned long>{3, 1});
  ASSERT_TRUE(numbers.is_of_type<FB::VariantList>());
  // Items keep their own type and are not changed to int, though 3 would fit.
  EXPECT_TRUE(numbers.cast<FB::VariantList>()[0].is_of_type<unsigned long>());

  // The change to script types reaches inner levels: the map becomes a VariantMap, and the vector
  // stored under "k" becomes a VariantList.
  variant map(std::map<std::string, std::vector<std::string>>{{"k", {"v"}}});
  ASSERT_TRUE(map.is_of_type<FB::VariantMap>());
  EXPECT_TRUE(map.cast<FB::VariantMap>().at("k").is_of_type<FB::VariantList>());

  char buffer[] = "mutable";
  // A pointer to non-const characters has to be stored as text like a literal, not as a pointer or
  // a boolean. The exact cast below would throw otherwise.
  char* text = buffer;
  EXPECT_EQ(variant(text).cast<std::string>(), "mutable");

  enum class Kind { A = 0, B = 5 };
  // An enum value is stored as int, even for a scoped enum, which has no implicit conversion to a
  // number.
  EXPECT_EQ(variant(Kind::B).cast<int>(), 5);

  // An optional is not stored as such: without a value it gives an empty variant, with one it
  // gives the value itself, so cast<int> finds 4.
  EXPECT_TRUE(variant(boost::optional<int>()).empty());
  EXPECT_EQ(variant(boost::optional<int>(4)).cast<int>(), 4);
}

TEST_F(VariantTest, ExactCastAndOptional) {
  // cast asks for the stored type exactly and does not convert.
  EXPECT_EQ(variant(5).cast<int>(), 5);
  try {
    // The value 5 would fit into a long, but cast still refuses it. convert_cast is the one that
    // changes the type, as the "negative to long" row shows.
    variant(5).cast<long>();
    FAIL() << "cast to another integer type succeeded";
  } catch (const FB::bad_variant_cast& e) {
    EXPECT_STREQ(e.what(), "Could not convert from int to long");
  }
  // Null and empty give an optional without a value, whereas converting null to a plain
  // std::string fails.
  EXPECT_FALSE(variant(FB::FBNull()).convert_cast<boost::optional<std::string>>());
  EXPECT_FALSE(variant().convert_cast<boost::optional<std::string>>());
  // A value that is present is converted to the inner type by the usual rules, so the number 3
  // becomes the text "3".
  EXPECT_EQ(*variant(3).convert_cast<boost::optional<std::string>>(), "3");
  // The very same object comes back, since conversion to an object pointer makes no copy.
  EXPECT_EQ(variant(object).convert_cast<FB::JSObjectPtr>(), object);
  // Null is a valid object argument and becomes a null pointer, so code that receives it has to
  // test for that.
  EXPECT_EQ(variant(FB::FBNull()).convert_cast<FB::JSObjectPtr>(), nullptr);
}

}  // namespace

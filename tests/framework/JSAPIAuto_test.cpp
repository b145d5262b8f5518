// Scripting objects: registration, the argument rules of method wrappers, the framework's own
// members, properties and attributes.
#include <gtest/gtest.h>

#include "fb_test_support.h"
#include "fb/JSAPIAuto.h"

namespace {

using FB::variant;
using FB::VariantList;
using Callback = boost::optional<FB::JSObjectPtr>;

// Calls a scripting object the way a page would, by member name with loosely typed values, and
// checks how the wrappers convert arguments, fill in missing ones and report failures. Many of the
// test object's methods echo what they were given as text, with a callback shown as "object",
// "null-object" or "absent". The fixture folds a result or a script exception into one string,
// which lets a table of cases drive the argument rules. Separate tests cover result types,
// properties and attributes, and an object that has been invalidated.
std::string describe(const Callback& cb) { return cb ? (*cb ? "object" : "null-object") : "absent"; }

// A scripting object shaped like the plug-in's: arguments, then two optional callbacks.
class TestApi : public FB::JSAPIAuto {
 public:
  TestApi() {
    // Registered with a getter alone, which makes it read-only for the page: a write is ignored
    // without an error.
    registerProperty("version", make_property(this, &TestApi::version));
    registerProperty("counter", make_property(this, &TestApi::counter, &TestApi::setCounter));
    // The last argument marks the attribute read-only. That binds setAttribute, while SetProperty
    // still replaces the value.
    registerAttribute("ANSWER", 42, true);
    registerAttribute("MUTABLE", 1, false);
    registerMethod("label", make_method(this, &TestApi::label));
    registerMethod("add", make_method(this, &TestApi::add));
    registerMethod("none", make_method(this, &TestApi::none));
    registerMethod("keygen", make_method(this, &TestApi::keygen));
    registerMethod("options", make_method(this, &TestApi::options));
    registerMethod("subject", make_method(this, &TestApi::subject));
    registerMethod("flag", make_method(this, &TestApi::flag));
    registerMethod("texts", make_method(this, &TestApi::texts));
    registerMethod("ids", make_method(this, &TestApi::ids));
    registerMethod("fields", make_method(this, &TestApi::fields));
    registerMethod("nothing", make_method(this, &TestApi::nothing));
    registerMethod("fail", make_method(this, &TestApi::fail));
    registerMethod("badCast", make_method(this, &TestApi::badCast));
    registerMethod("describe", make_method(this, &JSAPIAuto::ToString));  // a base class's method
  }

  std::string version() { return "2.4.0.0"; }
  int counter() { return counter_; }
  void setCounter(int v) { counter_ = v; }

  // The callbacks are optional by type, so a short call reaches the method with them unset. A null
  // or undefined in their place counts as unset too: (3, null, g) gives "label 3 absent object".
  std::string label(unsigned long id, Callback ok, Callback err) {
    return "label " + std::to_string(id) + " " + describe(ok) + " " + describe(err);
  }
  std::string add(unsigned long a, unsigned long b, Callback, Callback) { return std::to_string(a + b); }
  std::string none(Callback ok, Callback err) { return describe(ok) + " " + describe(err); }
  // options is a plain variant ahead of the callbacks, so it takes whatever stands fourth. A
  // function passed there lands in options and is not moved on to ok: (1, "A", "m", f) gives "1Am
  // FB::JSObjectPtr absent absent". If left out it arrives empty, without the error that a missing
  // marker causes.
  std::string keygen(unsigned long id, const std::string& set, const std::string& marker,
                     const variant& options, Callback ok, Callback err) {
    return std::to_string(id) + set + marker + " " + options.get_type_name() + " " + describe(ok) + " " + describe(err);
  }
  // A map argument accepts null and undefined as an empty map, giving "0", but leaving it out
  // altogether is an error.
  std::string options(const FB::VariantMap& m, Callback, Callback) { return std::to_string(m.size()); }
  std::string subject(const FB::VariantList& l, Callback, Callback) { return std::to_string(l.size()); }
  bool flag(bool b) { return b; }
  std::vector<std::string> texts() { return {"a", "b"}; }
  std::vector<unsigned long> ids() { return {1, 5}; }
  std::map<std::string, std::string> fields() { return {{"k", "v"}}; }
  void nothing() {}
  void fail(const std::string& text) { throw FB::script_error(text); }
  // Lets a failed conversion leave the method, to check that Invoke hands it on as a script error
  // with a readable text.
  void badCast() { variant("x").convert_cast<int>(); }

 private:
  int counter_ = 0;
};

class JSAPITest : public ::testing::Test {
 protected:
  // Declared ahead of f and g because their initializers use it, and members are initialized in
  // declaration order.
  std::shared_ptr<fbtest::LoopHost> host = std::make_shared<fbtest::LoopHost>();
  std::shared_ptr<TestApi> api = std::make_shared<TestApi>();
  FB::JSObjectPtr f = std::make_shared<fbtest::PageObject>(host);
  FB::JSObjectPtr g = std::make_shared<fbtest::PageObject>(host);

  // The call's result converted to text, or "!" and the script exception's text.
  std::string call(const std::string& method, const VariantList& args) {
    try {
      variant r = api->Invoke(method, args);
      // Tested before the conversion to text, so that a method without a result shows as
      // "(empty)".
      if (r.empty()) return "(empty)";
      return r.convert_cast<std::string>();
    } catch (const FB::script_error& e) {
      // The leading "!" keeps an error apart from a method that returns the same text. Exceptions
      // of unrelated types are not caught here and fail the test.
      return std::string("!") + e.what();
    }
  }
};

TEST_F(JSAPITest, ArgumentCountsAndConversions) {
  const variant null = FB::FBNull(), undef = FB::FBVoid();
  struct Case {
    const char* name;
    const char* method;
    VariantList args;
    std::string expected;
  };
  // Arguments are converted from left to right and the surplus is checked afterwards: label("abc",
  // f, g, 1) reports the bad first argument, not the fourth one too many. Positions in the
  // messages count from 1. The texts are compared whole, so changing the wording in the framework
  // breaks these rows.
  const Case cases[] = {
      {"required only", "label", {variant(3)}, "label 3 absent absent"},
      {"missing required", "label", {}, "!Error: Argument 1is not optional."},
      {"second of two missing", "add", {variant(1)}, "!Error: Argument 2is not optional."},
      {"both callbacks", "label", {variant(3), variant(f), variant(g)}, "label 3 object object"},
      {"success callback only", "label", {variant(3), variant(f)}, "label 3 object absent"},
      {"null success callback", "label", {variant(3), null, variant(g)}, "label 3 absent object"},
      {"undefined error callback", "label", {variant(3), variant(f), undef}, "label 3 object absent"},
      {"number as callback", "label", {variant(3), variant(5), variant(g)},
       "!Invalid argument conversion from int to FB::JSObjectPtr at index 2"},
      {"text as error callback", "label", {variant(3), variant(f), variant("g")},
       "!Invalid argument conversion from std::string to FB::JSObjectPtr at index 3"},
      {"too many", "label", {variant(3), variant(f), variant(g), variant(1)}, "!Too many arguments, expected 3."},
      {"conversion before too many", "label", {variant("abc"), variant(f), variant(g), variant(1)},
       "!Invalid argument conversion from std::string to unsigned long at index 1"},
      {"text id", "label", {variant("abc")}, "!Invalid argument conversion from std::string to unsigned long at index 1"},
      {"numeric text id", "label", {variant("12")}, "label 12 absent absent"},
      {"negative id", "label", {variant(-2)}, "!Invalid argument conversion from int to unsigned long at index 1"},
      {"first failure wins", "add", {variant("x"), variant("y")},
       "!Invalid argument conversion from std::string to unsigned long at index 1"},
      {"no arguments", "none", {}, "absent absent"},
      {"no arguments, too many", "none", {variant(f), variant(g), variant(g)}, "!Too many arguments, expected 2."},
      {"variant argument missing", "keygen", {variant(1), variant("A"), variant("m")}, "1Am empty absent absent"},
      {"variant argument present", "keygen", {variant(1), variant("A"), variant("m"), variant(f)},
       "1Am FB::JSObjectPtr absent absent"},
      {"variant argument then callbacks", "keygen", {variant(1), variant("A"), variant("m"), null, variant(f), variant(g)},
       "1Am FB::FBNull object object"},
      {"variant before it still required", "keygen", {variant(1), variant("A")}, "!Error: Argument 3is not optional."},
      {"keygen too many", "keygen",
       {variant(1), variant("A"), variant("m"), null, variant(f), variant(g), null}, "!Too many arguments, expected 6."},
      {"options from null", "options", {null}, "0"},
      {"options from undefined", "options", {undef}, "0"},
      {"options from text", "options", {variant("x")},
       "!Invalid argument conversion from std::string to FB::VariantMap at index 1"},
      {"options missing", "options", {}, "!Error: Argument 1is not optional."},
      {"list from array", "subject", {variant(fbtest::PageObject::array(host, {variant(1), variant(2)}))}, "2"},
      {"list from number", "subject", {variant(4)},
       "!Invalid argument conversion from int to FB::VariantList at index 1"},
      {"bool from text", "flag", {variant("yes")}, "true"},
      {"bool from null", "flag", {null}, "!Invalid argument conversion from FB::FBNull to bool at index 1"},
      {"void result", "nothing", {}, "(empty)"},
      {"script error text", "fail", {variant("108")}, "!108"},
      {"bad cast escaping the method", "badCast", {}, "!Could not convert from std::string to int"},
      {"unknown member", "nope", {}, "!The specified member does not exist: nope"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call(row.method, row.args), row.expected);
  }
}

TEST_F(JSAPITest, ResultsConvertToPageValues) {
  variant texts = api->Invoke("texts", {});
  // cast needs the exact stored type, so the type is asserted first and a wrong one ends the test
  // here with a clear failure.
  ASSERT_TRUE(texts.is_of_type<FB::VariantList>());
  EXPECT_EQ(texts.cast<FB::VariantList>(), (VariantList{variant("a"), variant("b")}));
  variant ids = api->Invoke("ids", {});
  ASSERT_TRUE(ids.is_of_type<FB::VariantList>());
  // convert_cast reads the number as an int without depending on the integer type the list stores.
  EXPECT_EQ(ids.cast<FB::VariantList>().at(1).convert_cast<int>(), 5);
  variant fields = api->Invoke("fields", {});
  ASSERT_TRUE(fields.is_of_type<FB::VariantMap>());
  EXPECT_EQ(fields.cast<FB::VariantMap>().at("k").cast<std::string>(), "v");
  EXPECT_TRUE(api->Invoke("flag", {variant(0)}).is_of_type<bool>());
}

TEST_F(JSAPITest, OwnMembersPropertiesAndAttributes) {
  EXPECT_EQ(call("toString", {}), "<JSAPI-Auto Javascript Object>");
  EXPECT_EQ(call("describe", {}), "<JSAPI-Auto Javascript Object>");
  EXPECT_EQ(api->GetProperty("value").cast<std::string>(), "<JSAPI-Auto Javascript Object>");
  EXPECT_TRUE(api->GetProperty("valid").cast<bool>());
  for (const char* name : {"toString", "getAttribute", "setAttribute", "label"}) EXPECT_TRUE(api->HasMethod(name)) << name;
  for (const char* name : {"value", "valid", "version", "ANSWER"}) EXPECT_TRUE(api->HasProperty(name)) << name;
  // A name registered as a property is not reported as a method, nor the other way round.
  EXPECT_FALSE(api->HasMethod("version"));
  EXPECT_FALSE(api->HasProperty("label"));

  // A getter-only property ignores writes; one with a setter takes them.
  api->SetProperty("version", variant("9"));
  EXPECT_EQ(api->GetProperty("version").cast<std::string>(), "2.4.0.0");
  // Written as text and read back as a number: the setter's int parameter makes the wrapper
  // convert "7" to 7.
  api->SetProperty("counter", variant("7"));
  EXPECT_EQ(api->GetProperty("counter").cast<int>(), 7);

  // Read-only attributes: setAttribute refuses, a plain assignment replaces.
  EXPECT_EQ(call("getAttribute", {variant("ANSWER")}), "42");
  EXPECT_EQ(call("setAttribute", {variant("ANSWER"), variant(1)}), "!Cannot set read-only property ANSWER");
  // The refusal must also leave the old value in place.
  EXPECT_EQ(api->GetProperty("ANSWER").cast<int>(), 42);
  EXPECT_EQ(call("setAttribute", {variant("MUTABLE"), variant(2)}), "(empty)");
  EXPECT_EQ(api->GetProperty("MUTABLE").cast<int>(), 2);
  api->SetProperty("ANSWER", variant(43));
  EXPECT_EQ(api->GetProperty("ANSWER").cast<int>(), 43);
  // Assigning to an unknown name creates a property on the object.
  api->SetProperty("added", variant("new"));
  EXPECT_TRUE(api->HasProperty("added"));
  // An unknown name is answered with an empty value here, whereas GetProperty throws for one.
  EXPECT_EQ(call("getAttribute", {variant("unknown")}), "(empty)");

  try {
    api->GetProperty("missing");
    FAIL();
  } catch (const FB::script_error& e) {
    EXPECT_STREQ(e.what(), "The specified member does not exist: missing");
  }

  std::vector<std::string> names;
  api->getMemberNames(names);
  // The listing covers registered attributes and the framework's own methods alike.
  EXPECT_NE(std::find(names.begin(), names.end(), "ANSWER"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "toString"), names.end());
}

TEST_F(JSAPITest, InvalidatedObjectRefusesEveryAccess) {
  api->invalidate();
  EXPECT_EQ(call("label", {variant(1)}), "!This object is no longer valid");
  EXPECT_THROW(api->GetProperty("version"), FB::object_invalidated);
  EXPECT_THROW(api->SetProperty("x", variant(1)), FB::object_invalidated);
  // This query answers false where Invoke, GetProperty and SetProperty throw, so probing an
  // invalidated object for a method raises no exception.
  EXPECT_FALSE(api->HasMethod("label"));
}

}  // namespace

// Deep copies of converted arguments: no page object is left in them, and they convert as the
// page values did.
#include <gtest/gtest.h>

#include <functional>

#include "fb_test_support.h"
#include "fb/JSAPIAuto.h"
#include "fb/deep_copy.h"

namespace {

using FB::variant;
using FB::VariantList;
using FB::VariantMap;
using fbtest::PageObject;

// gtest builds a new fixture for each test, so the page objects made within one test share one
// host and nothing carries over to the next test.
class DeepCopyTest : public ::testing::Test {
 protected:
  std::shared_ptr<PageObject> object(std::map<std::string, variant> props) {
    return std::make_shared<PageObject>(host, std::move(props));
  }
  std::shared_ptr<PageObject> array(const VariantList& items) { return PageObject::array(host, items); }

  // The conversion's result as text, or "!" and the failure's text.
  template <class T>
  static std::string converted(const variant& v) {
    // A success yields only the name of the resulting type, so equal texts mean that both
    // conversions succeeded or both failed with the same message; contents are compared in the
    // first test. Any exception other than bad_variant_cast escapes and fails the test.
    try {
      return variant(v.convert_cast<T>()).get_type_name();
    } catch (const FB::bad_variant_cast& e) {
      return std::string("!") + e.what();
    }
  }

  std::shared_ptr<fbtest::LoopHost> host = std::make_shared<fbtest::LoopHost>();
};

TEST_F(DeepCopyTest, NestedPageValuesAreReadOnceAndConvertAsBefore) {
  auto name = object({{"rdn", "CN"}, {"value", "Ivan"}});
  auto subject = array({variant(name), variant(7)});
  auto options = object({{"flag", true}});
  const VariantMap map{{"subject", variant(subject)}, {"options", variant(options)}, {"text", "t"}};

  const VariantMap copy = FB::deep_copy(map);

  // The page changes its values after the call: the copy keeps what was passed.
  name->SetProperty("value", variant("Pyotr"));
  // The array's length drops to 0 on the page side, yet the copy must still convert to two items
  // below.
  subject->SetProperty("length", variant(0));
  options->SetProperty("flag", variant(false));

  ASSERT_EQ(3u, copy.size());
  EXPECT_EQ("t", copy.at("text").cast<std::string>());
  const variant copiedSubject = copy.at("subject");
  EXPECT_EQ("FB::JSObjectPtr", copiedSubject.get_type_name());
  // The copy stays an object rather than becoming a list at once, but it must be a different
  // object from the page's own.
  EXPECT_NE(FB::JSObjectPtr(subject), copiedSubject.cast<FB::JSObjectPtr>());
  const VariantList items = copiedSubject.convert_cast<VariantList>();
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(7, items[1].cast<int>());
  // This entry lies two levels below the map. "Ivan" instead of "Pyotr" shows that nested objects
  // too were read during the copy, not at conversion.
  const VariantMap entry = items[0].convert_cast<VariantMap>();
  EXPECT_EQ("CN", entry.at("rdn").cast<std::string>());
  EXPECT_EQ("Ivan", entry.at("value").cast<std::string>());
  EXPECT_TRUE(copy.at("options").convert_cast<VariantMap>().at("flag").cast<bool>());
  using Flags = std::map<std::string, bool>;
  EXPECT_TRUE(copy.at("options").convert_cast<Flags>().at("flag"));
}

TEST_F(DeepCopyTest, ConversionsOfACopyGiveTheSameResultsAndMessages) {
  // An array, an object without a length, an object whose length is not a number, and an empty
  // array: both successful and refused conversions have to match.
  const variant values[] = {variant(array({variant("a"), variant("b")})), variant(object({{"k", 1}})),
                            variant(object({{"length", "x"}})), variant(array({}))};
  for (const variant& original : values) {
    SCOPED_TRACE(converted<VariantMap>(original));
    const variant copy = FB::deep_copy(original);
    EXPECT_EQ(converted<VariantList>(original), converted<VariantList>(copy));
    EXPECT_EQ(converted<VariantMap>(original), converted<VariantMap>(copy));
    EXPECT_EQ(converted<std::vector<std::string>>(original), converted<std::vector<std::string>>(copy));
    EXPECT_EQ(converted<std::string>(original), converted<std::string>(copy));
    EXPECT_EQ(converted<bool>(original), converted<bool>(copy));
  }
}

TEST_F(DeepCopyTest, OtherValuesAreKept) {
  auto api = std::make_shared<FB::JSAPIAuto>();
  const VariantList list{variant(1), variant("x"), variant(true), variant(FB::FBNull()), variant(FB::FBVoid()),
                         variant(FB::JSAPIPtr(api)), variant()};
  EXPECT_EQ(list, FB::deep_copy(list));
  EXPECT_EQ(variant(FB::JSAPIPtr(api)), FB::deep_copy(variant(FB::JSAPIPtr(api))));
  // A null object pointer is a valid input and comes back as null.
  EXPECT_EQ(nullptr, FB::deep_copy(FB::JSObjectPtr()));
}

TEST_F(DeepCopyTest, AnObjectMetTwiceIsCopiedOnceAndACopyCannotBeCalledOrChanged) {
  auto shared = object({{"k", 1}});
  const VariantList copy = FB::deep_copy(VariantList{variant(shared), variant(array({variant(shared)}))});
  const FB::JSObjectPtr first = copy[0].cast<FB::JSObjectPtr>();
  // The object is reached directly and again inside a nested array; both places must hold the same
  // copy, so the record of copied objects has to span the whole call.
  EXPECT_EQ(first, copy[1].convert_cast<VariantList>().at(0).cast<FB::JSObjectPtr>());
  EXPECT_THROW(first->Invoke("", {}), FB::script_error);
  EXPECT_THROW(first->SetProperty("k", variant(2)), FB::script_error);
}

TEST_F(DeepCopyTest, ValuesThatContainThemselvesOrNestTooDeeplyAreRefused) {
  auto loop = object({});
  // The cycle runs through an array, so finding it takes more than comparing an object with its
  // direct parent.
  loop->SetProperty("self", variant(array({variant(loop)})));
  EXPECT_THROW(FB::deep_copy(VariantMap{{"options", variant(loop)}}), FB::script_error);
  // Overwriting the property breaks the cycle of shared pointers, which would otherwise keep both
  // objects alive after the test.
  loop->SetProperty("self", variant());

  // Each level is one object; the map passed is the first.
  auto chain = [this](unsigned levels) {
    variant inner(1);
    // Counting starts at 1 because the map is the first level: chain(3) wraps the number in two
    // objects, and chain(1) puts it straight into the map.
    for (unsigned i = 1; i < levels; ++i) inner = variant(object({{"next", inner}}));
    return VariantMap{{"next", inner}};
  };
  EXPECT_NO_THROW(FB::deep_copy(chain(FB::kMaxCopyDepth)));
  EXPECT_THROW(FB::deep_copy(chain(FB::kMaxCopyDepth + 1)), FB::script_error);

  VariantList many;
  // The objects are distinct and lie side by side, so only their number can reach a limit. The
  // list itself does not count: exactly kMaxCopiedObjects pass and one more is refused.
  for (unsigned i = 0; i < FB::kMaxCopiedObjects; ++i) many.push_back(variant(object({})));
  EXPECT_NO_THROW(FB::deep_copy(many));
  many.push_back(variant(object({})));
  EXPECT_THROW(FB::deep_copy(many), FB::script_error);
}

// An environment may hand out a new JSObject for every read of one page object, so that
// identities differ: a value that contains itself twice over must still end soon.
TEST_F(DeepCopyTest, AValueThatContainsItselfEndsWithoutKnownIdentities) {
  class Fresh : public PageObject {
   public:
    explicit Fresh(const FB::BrowserHostPtr& host) : PageObject(host) {}
    FB::variant GetProperty(const std::string&) override { return variant(FB::JSObjectPtr(std::make_shared<Fresh>(getHost()))); }
    // Two names double the objects at each level, 1024 at the tenth, so a depth limit alone could
    // leave a great deal of work.
    void getMemberNames(std::vector<std::string>& names) override { names = {"a", "b"}; }
  };
  EXPECT_THROW(FB::deep_copy(variant(FB::JSObjectPtr(std::make_shared<Fresh>(host)))), FB::script_error);
}

// Memory that runs out while a page object is read for the copy refuses the value as a
// conversion does, whichever form holds it.
TEST_F(DeepCopyTest, FailedAllocationRefusesTheCopy) {
  const FB::JSObjectPtr page = std::make_shared<fbtest::ExhaustingObject>(host);
  struct Case {
    const char* type;
    std::function<void()> copy;
  } cases[] = {
      {"FB::JSObjectPtr", [&] { FB::deep_copy(variant(page)); }},
      {"FB::JSObjectPtr", [&] { FB::deep_copy(page); }},
      {"FB::VariantList", [&] { FB::deep_copy(VariantList{variant(page)}); }},
      {"FB::VariantMap", [&] { FB::deep_copy(VariantMap{{"options", variant(page)}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    try {
      c.copy();
      // Without this, a copy that throws nothing would pass unnoticed.
      ADD_FAILURE() << "copied";
    } catch (const FB::bad_variant_cast& e) {
      // The message names the outermost value given to deep_copy, on both sides: a page object
      // inside a list is reported as FB::VariantList, not as FB::JSObjectPtr.
      EXPECT_EQ(std::string("Could not convert from ") + c.type + " to " + c.type, e.what());
    }
  }
}

}  // namespace

// getOption on the plug-in framework's script-value map.
#include <string>

#include <gtest/gtest.h>

#include "Options.h"
#include "fb/variant.h"

namespace {

TEST(Options, ScriptValueMap) {
  FB::VariantMap options;
  options["hash"] = false;
  options["text"] = std::string("yes");

  const FB::variant absent = getOption(options, "absent", true);
  ASSERT_TRUE(absent.is_of_type<bool>());
  EXPECT_TRUE(absent.cast<bool>());
  EXPECT_FALSE(getOption(options, "absent", false).cast<bool>());

  const FB::variant stored = getOption(options, "hash", true);
  ASSERT_TRUE(stored.is_of_type<bool>());
  EXPECT_FALSE(stored.cast<bool>());

  // A value of another type comes back as it is; converting it is the caller's business.
  const FB::variant text = getOption(options, "text", false);
  ASSERT_TRUE(text.is_of_type<std::string>());
  EXPECT_EQ("yes", text.cast<std::string>());
}

}  // namespace

// Option maps: the core's own and the plug-in framework's script-value map.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/container/vector.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Base64.h"
#include "Hex.h"
#include "Options.h"
#include "test_util.h"
#include "fb/variant.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Options, GetOption) {
  OptionMap options;
  options["detached"] = false;
  options["base64"] = true;
  EXPECT_TRUE(getOption(options, "absent", true));
  EXPECT_FALSE(getOption(options, "absent", false));
  EXPECT_FALSE(getOption(options, "detached", true));
  EXPECT_TRUE(getOption(options, "base64", false));
}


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

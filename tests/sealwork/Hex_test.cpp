// Colon-hex.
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

namespace {

using Bytes = std::vector<unsigned char>;

// The same bytes must give the same text whichever iterator brings them: lower case, two digits a
// byte, colons only between bytes.
TEST(Hex, ToHexOfEveryIteratorKind) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"one byte", {0x05}, "05"},
      {"three bytes", {0x0a, 0x1b, 0xff}, "0a:1b:ff"},
      {"zero and high", {0x00, 0x80, 0x7f}, "00:80:7f"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // In the empty row first and last are equal, and the answer has to be an empty string.
    const unsigned char* first = row.bytes.data();
    // The cast serves only to call toHex with the type unsigned char* as well.
    unsigned char* mutableFirst = const_cast<unsigned char*>(first);
    boost::container::vector<unsigned char> other(row.bytes.begin(), row.bytes.end());
    const boost::container::vector<unsigned char>& constOther = other;
    EXPECT_EQ(row.text, toHex(first, first + row.bytes.size()));
    EXPECT_EQ(row.text, toHex(mutableFirst, mutableFirst + row.bytes.size()));
    EXPECT_EQ(row.text, toHex(row.bytes.begin(), row.bytes.end()));
    EXPECT_EQ(row.text, toHex(other.begin(), other.end()));
    EXPECT_EQ(row.text, toHex(constOther.begin(), constOther.end()));
  }
}

TEST(Hex, FromHex) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Bytes bytes;
  };
  // Accepted texts have a length of 0, 2 or 5 here: two characters a byte and one separator
  // between. Within a pair the reading is looser. In "a:" the digit ends at the colon and gives
  // 0x0a; "-1" is read as minus one, whose low byte is 0xff.
  const Case cases[] = {
      {"empty", "", true, {}},
      {"mixed case", "0A:ff", true, {0x0a, 0xff}},
      {"single digit as last pair", "a:", true, {0x0a}},
      {"one pair", "7f", true, {0x7f}},
      // What "%2x" takes besides two digits.
      {"leading blank", " a:ff", true, {0x0a, 0xff}},
      {"leading tab in last pair", "00:\tb", true, {0x00, 0x0b}},
      {"minus sign", "-1:00", true, {0xff, 0x00}},
      {"plus sign", "+f:00", true, {0x0f, 0x00}},
      {"bare prefix", "0x:01", true, {0x00, 0x01}},
      {"blank pair", "  :01", false, {}},
      {"sign without digit", "00:- ", false, {}},
      {"length 3", "0a:", false, {}},
      {"length 4", "0a:f", false, {}},
      {"length 6", "0a:fff", false, {}},
      {"length 1", "a", false, {}},
      {"separator", "0a-ff", false, {}},
      {"separator before last pair", "0a:1bff", false, {}},
      {"not hex", "zz", false, {}},
      {"not hex in second pair", "0a:zz", false, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.ok) {
      // Both sides are turned into text so that a mismatch prints readable digits.
      EXPECT_EQ(vexiltest::hex(row.bytes), vexiltest::hex(fromHex<Bytes>(row.text)));
      continue;
    }
    try {
      // The result is dropped because only the exception matters; it must carry code 2 and the
      // fixed comment, whichever part of the text was wrong.
      fromHex<Bytes>(row.text);
      ADD_FAILURE() << "accepted " << row.text;
    } catch (const BadParamsException& e) {
      EXPECT_EQ(2, e.errorCode());
      ASSERT_NE(nullptr, boost::get_error_info<tag_comment>(e));
      EXPECT_EQ("Cant decode hex string", *boost::get_error_info<tag_comment>(e));
    }
  }
}

TEST(Hex, CertificateHandleRoundTrip) {
  // Twenty bytes make 40 digits and 19 colons, 59 characters. Upper case is accepted but comes
  // back as lower case, so the round trip keeps the bytes and not the spelling.
  const std::string handle = "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09";
  const Bytes digest = fromHex<Bytes>(handle);
  ASSERT_EQ(20u, digest.size());
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", vexiltest::hex(digest));
  std::string lower = handle;
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower, toHex(digest.begin(), digest.end()));
}

}  // namespace

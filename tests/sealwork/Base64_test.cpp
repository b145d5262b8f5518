// Base64 input.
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
#include "OpensslWrapper.h"
#include "Options.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Checks line-based decoding, the verdict on whether a decode covered its whole text, and decoding
// as one stream without line breaks. Tables of short literals fix the edge cases, and random bytes
// encoded by OpenSSL's own filter give a round trip that doesn't depend on the decoder. Results
// are compared as hex text, so a failure prints readable bytes.
const OpensslWrapper& openssl() { return *OpensslWrapper::instance(); }

// Base64 as the system writes CMS: OpenSSL's base64 filter, lines of 64 characters.
std::string encodeInLines(const Bytes& bytes) {
  // The base64 filter sits in front of the memory sink, so whatever is written to the chain
  // reaches the sink encoded.
  BIO* chain = BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem()));
  EXPECT_EQ(static_cast<int>(bytes.size()), BIO_write(chain, bytes.data(), static_cast<int>(bytes.size())));
  // The filter holds back an incomplete group and line until the flush; without it the end of the
  // text would be missing.
  EXPECT_EQ(1, BIO_flush(chain));
  BUF_MEM* buffer = nullptr;
  // The buffer still belongs to the memory BIO, so its content is copied into the string before
  // the chain is freed.
  BIO_get_mem_ptr(BIO_next(chain), &buffer);
  std::string text(buffer->data, buffer->length);
  BIO_free_all(chain);
  return text;
}

TEST(Base64, Decode) {
  struct Case {
    const char* name;
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"one line", "QUJD\n", {0x41, 0x42, 0x43}},
      {"no line feed decodes nothing", "QUJD", {}},
      {"empty", "", {}},
      {"two lines", "QUJD\nREVG\n", {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vexiltest::hex(row.bytes), vexiltest::hex(Base64::decode<Bytes>(openssl(), row.text)));
  }

  // Text that stops being base64 ends the output at or before that point, without an
  // exception.
  const Bytes abc = {0x41, 0x42, 0x43};
  const Bytes cut = Base64::decode<Bytes>(openssl(), "QUJD\n*&^%\nREVG\n");
  // This must stop the test on failure, because the comparison below reads as many bytes of abc as
  // cut holds.
  ASSERT_LE(cut.size(), abc.size());
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), abc.begin())) << vexiltest::hex(cut);
}

TEST(Base64, DecodesLinesOf64) {
  Bytes der(1500);
  ASSERT_EQ(1, RAND_bytes(der.data(), static_cast<int>(der.size())));
  const std::string text = encodeInLines(der);
  // A line of 64 characters carries 48 bytes, so 1500 bytes span many lines.
  ASSERT_EQ(64u, text.find('\n'));
  EXPECT_EQ(vexiltest::hex(der), vexiltest::hex(Base64::decode<Bytes>(openssl(), text)));
}

TEST(Base64, DecodedWhole) {
  // Each text with the verdict on what the filter gives for it.
  struct Case {
    const char* name;
    std::string text;
    bool whole;
  };
  // The verdict weighs the text against the decoded size. "QUJD\nREVG" still yields all 6 bytes,
  // while a lone "QUJD" yields 0 of its 3 and isn't whole.
  const Case cases[] = {
      {"one line", "QUJD\n", true},
      {"padding", "QUJDRA==\n", true},
      {"the last line without a line feed", "QUJD\nREVG", true},
      {"CR LF, blanks and tabs", "QU JD\r\n\tREVG\r\n", true},
      {"nothing but a line feed", "\n", true},
      {"the only line without a line feed", "QUJD", false},
      {"a line that stops being base64", "QUJD\nRE*G\n", false},
      {"a first line that is no base64", "QU*D\nREVG\n", false},
      {"padding in the middle", "QUJDRA==\nREVG\n", false},
      {"three padding characters", "QQ===\n", false},
      {"a group cut short", "QUJDR\n", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.whole, Base64::decodedWhole(row.text, Base64::decode<Bytes>(openssl(), row.text).size()));
  }
  Bytes der(1500);
  ASSERT_EQ(1, RAND_bytes(der.data(), static_cast<int>(der.size())));
  // The known size stands for the decoded one, which the round trip above shows to be equal.
  EXPECT_TRUE(Base64::decodedWhole(encodeInLines(der), der.size()));
}

TEST(Base64, DecodeStream) {
  // White space that the line mode skips stops the one stream, and would leave part.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Bytes bytes;
  };
  const Case cases[] = {
      {"groups of four", "QUJDREVG", true, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}},
      {"padded", "QUI=", true, {0x41, 0x42}},
      {"last group padded to four", "QQ==", true, {0x41}},
      {"last group not padded", "QQ", false, {}},
      {"empty", "", true, {}},
      {"a line feed", "QUJD\nREVG", false, {}},
      {"a carriage return", "QUJD\rREVG", false, {}},
      {"a blank", "QUJD REVG", false, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.ok) {
      EXPECT_EQ(vexiltest::hex(row.bytes), vexiltest::hex(Base64::decodeStream<Bytes>(openssl(), row.text)));
    } else {
      EXPECT_THROW(Base64::decodeStream<Bytes>(openssl(), row.text), Base64DecodeException);
    }
  }
  Bytes der(100000);
  ASSERT_EQ(1, RAND_bytes(der.data(), static_cast<int>(der.size())));
  std::string text = encodeInLines(der);
  // The stream refuses line feeds, so they go first. 100000 bytes leave one over after groups of
  // three, so the text ends in "==".
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  EXPECT_EQ(vexiltest::hex(der), vexiltest::hex(Base64::decodeStream<Bytes>(openssl(), text)));
}

}  // namespace

// Memory BIOs and BIO chains: what a memory BIO reads, and what the helpers answer when
// OpenSSL makes or chains no BIO (the leak checker of the sanitizer build watches that
// whatever they were given is freed).
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Base64.h"
#include "Exception.h"
#include "MemoryBio.h"
#include "refusing_bios.h"

namespace {

using biofaults::failure;
using biofaults::Refuse;
using biofaults::RefusingBios;

TEST(MemoryBio, ReadsTheBytesItIsGiven) {
  OpensslImplementation openssl;
  const std::string text("a\0b", 3);
  EXPECT_EQ(text, memoryText(openssl, readOnlyMemoryBio(openssl, text.data(), text.size()).get()));
  // No bytes at no address, as an empty vector may have them: an empty BIO.
  const std::vector<unsigned char> none;
  ASSERT_EQ(nullptr, none.data());
  EXPECT_EQ("", memoryText(openssl, readOnlyMemoryBio(openssl, none.data(), none.size()).get()));
  // A length an int cannot hold is refused, not read short.
  EXPECT_THROW(readOnlyMemoryBio(openssl, text.data(), static_cast<std::size_t>(INT_MAX) + 1), BadParamsException);
}

TEST(MemoryBio, FailuresNameTheStep) {
  RefusingBios openssl;
  auto filter = [&] { return wrapped(openssl, openssl.BIO_new(openssl.BIO_f_base64())); };
  auto memory = [&] { return newMemoryBio(&openssl); };
  struct Case {
    const char* name;
    Refuse refuse;
    std::function<void()> call;
    const char* step;
  };
  const Case cases[] = {
      {"no memory BIO", Refuse::kMemoryBio, [&] { newMemoryBio(&openssl); }, kMemoryBioStep},
      {"no read-only memory BIO", Refuse::kMemoryBio, [&] { readOnlyMemoryBio(openssl, "x", 1); }, kMemoryBioStep},
      {"no filter", Refuse::kNothing, [&] { bioChain(openssl, WrappedPtr<BIO>(), memory()); }, kBioChainStep},
      {"nothing behind the filter", Refuse::kNothing, [&] { bioChain(openssl, filter(), WrappedPtr<BIO>()); },
       kBioChainStep},
      {"BIO_push refused", Refuse::kPush, [&] { bioChain(openssl, filter(), memory()); }, kBioPushStep},
      {"base64 filter not made", Refuse::kFilter, [&] { Base64::decode<std::string>(openssl, "QUJD\n"); },
       kBioChainStep},
      {"base64 chain refused", Refuse::kPush, [&] { Base64::decode<std::string>(openssl, "QUJD\n"); },
       kBioPushStep},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    openssl.refuse = row.refuse;
    EXPECT_EQ(row.step, failure(row.call));
  }
}

}  // namespace

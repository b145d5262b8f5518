// The wrappers: operations whose OpenSSL function changed, and the two singletons.
#include <cstring>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Exception.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "TokenLibWrapper.h"
#include "openssl_errors_fixture.h"
#include "tokenlib.h"

namespace {

// The operations whose OpenSSL 1.0.1 function is gone or changed in OpenSSL 3.
TEST_F(OpensslErrors, ReplacedFunctionsStillDoTheirJob) {
  OPENSSL_STACK* stack = openssl->sk_new_null();
  ASSERT_NE(nullptr, stack);
  // Static, because a lambda that becomes a plain function pointer cannot capture a local counter.
  static int freed = 0;
  EXPECT_EQ(1, openssl->sk_push(stack, OPENSSL_strdup("a")));
  EXPECT_EQ(2, openssl->sk_push(stack, OPENSSL_strdup("b")));
  EXPECT_EQ(2, openssl->sk_num(stack));
  EXPECT_STREQ("b", static_cast<const char*>(openssl->sk_value(stack, 1)));
  // The pop hands the element over, so the test frees it. Only "a" stays in the stack, which is
  // why sk_pop_free counts one call and not two.
  char* popped = static_cast<char*>(openssl->sk_pop(stack));
  EXPECT_STREQ("b", popped);
  openssl->CRYPTO_free(popped);
  openssl->sk_pop_free(stack, [](void* p) {
    ++freed;
    OPENSSL_free(p);
  });
  EXPECT_EQ(1, freed);
  OPENSSL_STACK* empty = openssl->sk_new_null();
  openssl->sk_free(empty);

  raise(128, 0xA0, "PKCS11_login");
  ERR_add_error_data(1, "detail");
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  const unsigned long error = openssl->ERR_get_error_line_data(&file, &line, &data, &flags);
  // The function part of the packed code is 0: the name given to raise() does not enter the
  // number, only library 128 and reason 0xA0 do.
  EXPECT_EQ(ERR_PACK(128, 0, 0xA0), error);
  EXPECT_STREQ("test.cpp", file);
  EXPECT_EQ(1, line);
  EXPECT_STREQ("detail", data);
  EXPECT_TRUE(flags & ERR_TXT_STRING);

  // Both keys are on one curve, so the 0 below means different keys and not different types, for
  // which OpenSSL answers with a negative number.
  EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(1, openssl->EVP_PKEY_cmp(a, a));
  EXPECT_EQ(0, openssl->EVP_PKEY_cmp(a, b));
  openssl->EVP_PKEY_free(a);
  openssl->EVP_PKEY_free(b);

  // The clean-up calls must leave the library usable, since the digest lookup after them has to
  // succeed as it did before.
  openssl->OPENSSL_add_all_algorithms_noconf();
  EXPECT_NE(nullptr, openssl->EVP_get_digestbyname("SHA256"));
  openssl->EVP_cleanup();
  openssl->ENGINE_cleanup();
  openssl->OBJ_cleanup();
  openssl->ERR_free_strings();
  EXPECT_NE(nullptr, openssl->EVP_get_digestbyname("SHA256"));
}

// instance() twice gives one object, release() without one does nothing, and after
// release() instance() makes a new object that works.
template <typename Wrapper>
void expectSingleton(void (*use)(const Wrapper*)) {
  // Starts without an instance, whatever earlier tests in this process have left.
  Wrapper::release();
  Wrapper::release();  // without an instance: nothing happens
  const Wrapper* first = Wrapper::instance();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, Wrapper::instance());
  Wrapper::release();
  Wrapper::release();
  // The address is not compared with the first one: the allocator may hand out the same memory
  // again.
  const Wrapper* second = Wrapper::instance();
  ASSERT_NE(nullptr, second);
  // A stale object would be caught here by the sanitizer build.
  use(second);
  EXPECT_EQ(second, Wrapper::instance());
  Wrapper::release();
}

TEST(Singletons, SameObjectNewAfterRelease) {
  {
    SCOPED_TRACE("OpensslWrapper");
    // The wrapper type is spelled out because a lambda's conversion to a function pointer takes no
    // part in template deduction.
    expectSingleton<OpensslWrapper>([](const OpensslWrapper* openssl) { EXPECT_EQ(0UL, openssl->ERR_get_error()); });
  }
  {
    SCOPED_TRACE("TokenLibWrapper");
    expectSingleton<TokenLibWrapper>([](const TokenLibWrapper* lib) {
      PKCS11_ctx_st* ctx = lib->CTX_new();
      ASSERT_NE(nullptr, ctx);
      lib->CTX_free(ctx);
    });
  }
}

}  // namespace

// The owning stack: what OpenSSL sees, and who frees an element on every path (the leak
// checker of the sanitizer build watches the failure paths).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "OpensslImplementation.h"
#include "OpensslStack.h"

namespace {

X509* newCertificate(long serial) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  return x;
}

// OpenSSL refusing to make a stack or to grow one.
class RefusingStacks : public OpensslImplementation {
 public:
  bool refuseNew = false;
  OPENSSL_STACK* sk_new_null() const override {
    if (!refuseNew) return OpensslImplementation::sk_new_null();
    ERR_raise(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  int sk_push(OPENSSL_STACK*, const void*) const override {
    ERR_raise(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE);
    return 0;
  }
};

TEST(OpensslStack, HoldsItsElementsInOrderForOpenssl) {
  OpensslImplementation openssl;
  OpensslStack<X509> stack(&openssl);
  EXPECT_EQ(0, stack.size());
  EXPECT_EQ(0, sk_X509_num(stack.typed<STACK_OF(X509)>()));
  for (long serial = 1; serial <= 3; ++serial) stack.push(newCertificate(serial));
  ASSERT_EQ(3, sk_X509_num(stack.typed<STACK_OF(X509)>()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stack.at(i), sk_X509_value(stack.typed<STACK_OF(X509)>(), i));
    EXPECT_EQ(i + 1, ASN1_INTEGER_get(X509_get0_serialNumber(stack.at(i))));
  }
  // The elements go with the stack.
}

TEST(OpensslStack, FailuresRaiseAndFreeTheElement) {
  RefusingStacks openssl;
  {
    OpensslStack<X509> stack(&openssl);
    EXPECT_THROW(stack.push(newCertificate(1)), OpensslException);  // freed by push
    EXPECT_EQ(0, stack.size());
  }
  EXPECT_EQ(0u, ERR_peek_error()) << "the exception takes the error off the queue";

  openssl.refuseNew = true;
  try {
    OpensslStack<X509_EXTENSION> stack(&openssl);
    ADD_FAILURE() << "made a stack that OpenSSL refused";
  } catch (const OpensslException& e) {
    EXPECT_EQ(1, e.errorCode());
  }
}

}  // namespace

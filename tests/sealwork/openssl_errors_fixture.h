// A fixture for tests that queue OpenSSL errors: the token library's error texts
// loaded, the queue empty before and after each test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "OpensslWrapper.h"
#include "tokenlib.h"

// Records an error the way the token library does: library, reason and function name.
inline void raise(int library, int reason, const char* function = "test_function") {
  ERR_new();
  ERR_set_debug("test.cpp", 1, function);
  ERR_set_error(library, reason, nullptr);
}

class OpensslErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_PKCS11_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  const OpensslWrapper* openssl = OpensslWrapper::instance();
};

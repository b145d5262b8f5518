// Random numbers of the process come from the current token.
#include "engine_token_fixture.h"

#include <openssl/rand.h>

#include "pkcs11_gost_internal.h"

using namespace enginetest;

namespace {

// Checks that OpenSSL's random calls in this process are served by the current token, by counting
// the token calls behind them and by taking the token away or making it fail. The status call
// answers ready in either state.
class TokenRandom : public EngineTokenTest {};

TEST_F(TokenRandom, BytesComeFromTheToken) {
  EXPECT_EQ(&pkcs11_rand, RAND_get_rand_method());
  unsigned char a[48] = {0}, b[48] = {0};
  EXPECT_EQ(1, RAND_bytes(a, sizeof(a)));
  EXPECT_EQ(1, RAND_priv_bytes(b, sizeof(b)));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  // One call for each request: the public and the private generator both end at the token.
  EXPECT_EQ(2u, callCount("C_GenerateRandom"));
  EXPECT_EQ(1, RAND_status());
  ctl_->journal_clear();
  RAND_seed(a, sizeof(a));
  EXPECT_EQ(1u, callCount("C_SeedRandom"));
  ctl_->journal_clear();
  RAND_add(a, sizeof(a), 8.0);
  EXPECT_TRUE(module_->journal().empty()) << "add does nothing";
}

TEST_F(TokenRandom, NoCurrentTokenFailsButStatusStaysReady) {
  setToken(nullptr);
  unsigned char buf[16];
  EXPECT_EQ(-1, RAND_bytes(buf, sizeof(buf)));
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_NO_CURRENT_TOKEN, "pkcs11_rand_bytes"));
  // RAND_seed returns nothing, so its failure can be seen only in the error queue.
  RAND_seed(buf, sizeof(buf));
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_NO_CURRENT_TOKEN, "pkcs11_rand_seed"));
  EXPECT_EQ(1, RAND_status());
  EXPECT_TRUE(module_->journal().empty());
}

TEST_F(TokenRandom, TokenFailureFailsTheRequest) {
  fault("C_GenerateRandom", CKR_DEVICE_ERROR);
  unsigned char buf[16];
  EXPECT_EQ(-1, RAND_bytes(buf, sizeof(buf)));
  EXPECT_TRUE(hasError(drainErrors(), ERR_LIB_PKCS11, CKR_DEVICE_ERROR));
  // The fault strikes once, and the next request succeeds, so a failed one leaves no lasting
  // state.
  EXPECT_EQ(1, RAND_bytes(buf, sizeof(buf)));
}

}  // namespace

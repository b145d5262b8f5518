// Random numbers on the token.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

using Calls = std::vector<std::string>;

// Each test starts with the slots enumerated but no session open, so the first call that needs a
// session has to open one itself.
class RandomTest : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    enumerate();
  }
};

TEST_F(RandomTest, GenerateOpensAndKeepsASession) {
  unsigned char a[32] = {0}, b[32] = {0};
  ASSERT_EQ(0, PKCS11_generate_random(slot(), a, sizeof(a)));
  EXPECT_EQ((Calls{"C_OpenSession", "C_GenerateRandom"}), calls());
  // The session stays with the slot, which is why the second call below shows C_GenerateRandom
  // alone.
  EXPECT_EQ(1, spriv()->haveSession);
  loadCaches();
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_generate_random(slot(), b, sizeof(b)));
  EXPECT_EQ(Calls{"C_GenerateRandom"}, calls());
  EXPECT_NE(hex(a, 32), hex(b, 32));
  EXPECT_TRUE(cachesLoaded());  // generation leaves the caches alone
}

TEST_F(RandomTest, SeedReReadsTheToken) {
  // Opened beforehand so that C_OpenSession stays out of the calls compared below.
  ASSERT_EQ(0, PKCS11_open_session(slot()));
  loadCaches();
  ctl_->journal_clear();
  const unsigned char seed[16] = {1, 2, 3};
  ASSERT_EQ(0, PKCS11_seed_random(slot(), seed, sizeof(seed))) << testing::PrintToString(drainErrors());
  EXPECT_EQ((Calls{"C_SeedRandom", "C_GetTokenInfo"}), calls());
  // Unlike generation, seeding drops the loaded caches along with re-reading the token
  // information.
  EXPECT_TRUE(cachesDropped());
}

TEST_F(RandomTest, Failures) {
  struct Case {
    const char* name;
    bool seed;
    const char* function;
    CK_RV rv;
    // When no session can be opened there are two records, in order: the one from opening, then
    // PKCS11_R_NO_SESSION from the function that needed it.
    Records errors;
  } cases[] = {
      {"generate, no session", false, "C_OpenSession", CKR_DEVICE_ERROR,
       {rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_DEVICE_ERROR),
        rec(PKCS11_F_PKCS11_GENERATE_RANDOM, PKCS11_R_NO_SESSION)}},
      {"generate fails", false, "C_GenerateRandom", CKR_RANDOM_NO_RNG,
       {rec(PKCS11_F_PKCS11_GENERATE_RANDOM, CKR_RANDOM_NO_RNG)}},
      {"seed, no session", true, "C_OpenSession", CKR_SESSION_COUNT,
       {rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_SESSION_COUNT), rec(PKCS11_F_PKCS11_SEED_RANDOM, PKCS11_R_NO_SESSION)}},
      {"seed fails", true, "C_SeedRandom", CKR_RANDOM_SEED_NOT_SUPPORTED,
       {rec(PKCS11_F_PKCS11_SEED_RANDOM, CKR_RANDOM_SEED_NOT_SUPPORTED)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A session kept from an earlier row would bypass C_OpenSession, and the fault set on it would
    // not be met.
    releaseSlots();
    enumerate();  // no session open
    unsigned char buf[8] = {0};
    fault(row.function, row.rv);
    int r = row.seed ? PKCS11_seed_random(slot(), buf, sizeof(buf)) : PKCS11_generate_random(slot(), buf, sizeof(buf));
    EXPECT_EQ(-1, r);
    EXPECT_EQ(row.errors, drainErrors());
    // A failed call leaves the slot's token record in place.
    EXPECT_NE(nullptr, token());
    ctl_->clear_faults();
  }
}

}  // namespace
}  // namespace vexiltest

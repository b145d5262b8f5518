// The GOST R 34.11-94 digest on the token, checked against the GOST engine.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

// Hashes random data on the token and in the engine and compares the results. The sizes cover
// empty input, a single byte, one full 32-byte block, one byte more, and many blocks.
TEST_F(OpsTest, DigestEqualsTheEngine) {
  const EVP_MD* md = ENGINE_get_digest(gostEngine(), NID_id_GostR3411_94);
  ASSERT_NE(nullptr, md);
  for (size_t n : {0, 1, 32, 33, 5000}) {
    SCOPED_TRACE(n);
    const Bytes data = randomBytes(n);
    ASSERT_EQ(0, PKCS11_digest_init(token(), 1));
    // In two parts, to run the staged calls.
    ASSERT_EQ(0, PKCS11_digest_update(token(), data.data(), static_cast<unsigned>(n / 2)));
    // The halves may be unequal or empty: 33 bytes split into 16 and 17, 1 byte into 0 and 1.
    // Updates of length 0 must therefore succeed.
    ASSERT_EQ(0, PKCS11_digest_update(token(), data.data() + n / 2, static_cast<unsigned>(n - n / 2)));
    unsigned char out[32];
    unsigned long outLength = 0;
    // outLength goes in as 0 and comes back as 32, so it is a pure result and not the size of the
    // buffer.
    ASSERT_EQ(0, PKCS11_digest_final(token(), out, &outLength));
    EXPECT_EQ(32ul, outLength);
    unsigned char theirs[32];
    unsigned int theirLength = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), n, theirs, &theirLength, md, gostEngine()));
    EXPECT_EQ(hex(theirs, 32), hex(out, 32));
  }
}

TEST_F(OpsTest, DigestParameterAndSessionRules) {
  struct Case {
    int flag;
    // The mechanism parameter in hex. Flags 1 and 7 send the same nine bytes and 0 sends none, so
    // the flag counts as zero or nonzero.
    std::string param;
  } cases[] = {{1, "06072a850302021e01"}, {0, ""}, {7, "06072a850302021e01"}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.flag);
    ctl_->journal_clear();
    ASSERT_EQ(0, PKCS11_digest_init(token(), row.flag));
    auto init = module_->journal("C_DigestInit");
    ASSERT_EQ(1u, init.size());
    EXPECT_EQ(CKM_GOSTR3411, init[0].mechanism);
    EXPECT_EQ(row.param, hex(init[0].mechanismParam));
    unsigned char out[32];
    unsigned long outLength = 0;
    // Ends the operation, so that the next row's init does not meet one still active.
    ASSERT_EQ(0, PKCS11_digest_final(token(), out, &outLength));
  }

  // Without a session, update and final fail and open none; init opens one.
  releaseSlots();
  enumerate();
  unsigned char out[32];
  unsigned long outLength = 0;
  EXPECT_EQ(-1, PKCS11_digest_update(token(), out, 1));
  EXPECT_EQ(-1, PKCS11_digest_final(token(), out, &outLength));
  EXPECT_EQ((Records{rec(PKCS11_F_PKCS11_DIGEST_UPDATE, PKCS11_R_NO_SESSION),
                     rec(PKCS11_F_PKCS11_DIGEST_FINAL, PKCS11_R_NO_SESSION)}),
            drainErrors());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(0, spriv()->haveSession);

  fault("C_OpenSession", CKR_DEVICE_ERROR);
  EXPECT_EQ(-1, PKCS11_digest_init(token(), 1));
  // One failed init leaves two records, the cause from opening the session first and the missing
  // session after it.
  EXPECT_EQ((Records{rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_DEVICE_ERROR),
                     rec(PKCS11_F_PKCS11_DIGEST_INIT, PKCS11_R_NO_SESSION)}),
            drainErrors());
  // The fault was used up by the failed attempt, so the same call now opens the session.
  ASSERT_EQ(0, PKCS11_digest_init(token(), 1));
  EXPECT_EQ(1, spriv()->haveSession);

  // Module failures, and a null token.
  fault("C_DigestUpdate", CKR_DEVICE_ERROR);
  EXPECT_EQ(-1, PKCS11_digest_update(token(), out, 1));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DIGEST_UPDATE, CKR_DEVICE_ERROR)}, drainErrors());
  fault("C_DigestFinal", CKR_DEVICE_ERROR);
  EXPECT_EQ(-1, PKCS11_digest_final(token(), out, &outLength));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DIGEST_FINAL, CKR_DEVICE_ERROR)}, drainErrors());
  fault("C_DigestInit", CKR_MECHANISM_INVALID);
  EXPECT_EQ(-1, PKCS11_digest_init(token(), 0));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DIGEST_INIT, CKR_MECHANISM_INVALID)}, drainErrors());
  // A null token gives -1 and, unlike the failures above, no error record.
  EXPECT_EQ(-1, PKCS11_digest_init(nullptr, 1));
  EXPECT_EQ(-1, PKCS11_digest_update(nullptr, out, 1));
  EXPECT_EQ(-1, PKCS11_digest_final(nullptr, out, &outLength));
  EXPECT_TRUE(drainErrors().empty());
}

}  // namespace
}  // namespace vexiltest

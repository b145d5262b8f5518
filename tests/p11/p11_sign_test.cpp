// Signatures on the token: GOST R 34.10-2001 checked by the GOST engine, and the RSA functions.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

// ---- Signature ----

TEST_F(OpsTest, SignatureVerifiesWithTheEngine) {
  // GOST signatures contain a random value, so two over the same hash differ. The test therefore
  // verifies the signature with the engine instead of comparing it with fixed bytes.
  PKCS11_KEY* key = generateKey(token(), kParamsA, {1});
  ASSERT_NE(nullptr, key);
  PkeyPtr pub = publicKeyFromCertificate(PKCS11_get_private_key(key));
  ASSERT_NE(nullptr, pub);
  const Bytes hash = randomBytes(32);

  ctl_->journal_clear();
  unsigned char sig[80];
  // On entry the length is the room in the buffer, on return the size of the signature: 80 becomes
  // 64.
  unsigned long sigLength = sizeof(sig);
  ASSERT_EQ(0, PKCS11_sign_GOST3410(hash.data(), hash.size(), sig, &sigLength, key))
      << testing::PrintToString(drainErrors());
  EXPECT_EQ(64ul, sigLength);
  auto init = module_->journal("C_SignInit");
  ASSERT_EQ(1u, init.size());
  EXPECT_EQ(CKM_GOSTR3410, init[0].mechanism);
  EXPECT_TRUE(init[0].mechanismParam.empty());

  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(pub.get(), gostEngine());
  ASSERT_EQ(1, EVP_PKEY_verify_init(v));
  EXPECT_EQ(1, EVP_PKEY_verify(v, sig, 64, hash.data(), hash.size()));
  sig[5] ^= 1;
  // EVP_PKEY_verify answers 0 for a mismatch and a negative value for other errors, so anything
  // but 1 counts as a rejection.
  EXPECT_NE(1, EVP_PKEY_verify(v, sig, 64, hash.data(), hash.size()));
  EVP_PKEY_CTX_free(v);
  // Errors left by the rejected verification would otherwise mix with the records compared below.
  ERR_clear_error();

  // One byte less than the 64 needed.
  sigLength = 63;
  EXPECT_EQ(-1, PKCS11_sign_GOST3410(hash.data(), hash.size(), sig, &sigLength, key));
  EXPECT_EQ(Records{rec(PKCS11_F_PKEY_GOST01_CP_SIGN, CKR_BUFFER_TOO_SMALL)}, drainErrors());

  fault("C_SignInit", CKR_KEY_FUNCTION_NOT_PERMITTED);
  // Back to enough room, so that the refusal can only come from C_SignInit.
  sigLength = 64;
  EXPECT_EQ(-1, PKCS11_sign_GOST3410(hash.data(), hash.size(), sig, &sigLength, key));
  EXPECT_EQ(Records{rec(PKCS11_F_PKEY_GOST01_CP_SIGN, CKR_KEY_FUNCTION_NOT_PERMITTED)}, drainErrors());
}

// Changes the manufacturer of the first token before it is created; returning true keeps that
// token.
class OtherMakerOpsTest : public OpsTest {
  bool firstToken(TokenOptions* o) override {
    o->manufacturer = "Other Co.";
    return true;
  }
};

TEST_F(OtherMakerOpsTest, SignatureRefusedWithoutModuleCall) {
  reopen();
  createKey(CKO_PRIVATE_KEY, {1});
  PKCS11_KEY* key = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char*>("\1"), 1);
  ASSERT_NE(nullptr, key);
  // The lookup above makes module calls of its own. Clearing here leaves only what signing does.
  ctl_->journal_clear();
  unsigned char hash[32] = {0}, sig[64];
  unsigned long sigLength = sizeof(sig);
  EXPECT_EQ(-1, PKCS11_sign_GOST3410(hash, 32, sig, &sigLength, key));
  EXPECT_TRUE(calls().empty());
  // The refusal leaves no error record either, so a caller has just the -1 to go by.
  EXPECT_TRUE(drainErrors().empty());
}

// ---- RSA functions ----

TEST_F(OpsTest, RsaFunctions) {
  createKey(CKO_PRIVATE_KEY, {1});
  PKCS11_KEY* key = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char*>("\1"), 1);
  ASSERT_NE(nullptr, key);
  unsigned char from[16] = {0}, to[128];
  // The padding refusal is printed to standard output and not recorded as an error, so the output
  // is captured. Padding 3 is not RSA_PKCS1_PADDING, which is 1.
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, PKCS11_private_encrypt(16, from, to, key, 3));
  EXPECT_EQ(-1, PKCS11_private_decrypt(16, from, to, key, 3));
  EXPECT_EQ(
      "pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n"
      "pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n",
      testing::internal::GetCapturedStdout());

  EXPECT_EQ(-1, PKCS11_verify(NID_sha1, from, 16, to, 64, key));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_RSA_VERIFY, PKCS11_R_NOT_SUPPORTED)}, drainErrors());
  unsigned int sigLength = 0;
  // PKCS11_sign reports failure as 0, where the encrypt and decrypt functions answer -1.
  EXPECT_EQ(0, PKCS11_sign(NID_sha1, from, 16, to, &sigLength, nullptr));
  EXPECT_EQ(-1, PKCS11_private_decrypt(16, from, to, nullptr, 1));
  // A GOST key is too small for PKCS#1 (32 bytes): refused before any module call.
  ctl_->journal_clear();
  // PKCS#1 padding takes at least 11 bytes, so 32 bytes of data would need a key of 43.
  EXPECT_EQ(-1, PKCS11_private_encrypt(32, from, to, key, 1));
  // An MD5 and SHA-1 pair is 36 bytes, which is also more than the key can take.
  EXPECT_EQ(0, PKCS11_sign(NID_md5_sha1, to, 36, to, &sigLength, key));
  EXPECT_TRUE(module_->journal("C_SignInit").empty());
}

}  // namespace
}  // namespace vexiltest

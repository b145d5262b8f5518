// The token digest md_gost94 (NID 809): computed on the current token, equal
// to the "gost" engine's own, with the hashing flag choosing the mechanism
// parameter.
#include "engine_token_fixture.h"

#include "pkcs11_gost_internal.h"

using namespace enginetest;
using vexiltest::Bytes;
using vexiltest::hex;

namespace {

// A null impl means the default engine. An empty result stands for failure of any step, which
// cannot be confused with a digest, as that has 32 bytes. The steps are chained, so a failed init
// or update skips the rest, and the context is freed either way.
Bytes digestWith(ENGINE* impl, const Bytes& msg) {
  const EVP_MD* md = EVP_get_digestbyname("md_gost94");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(32);
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, md, impl) == 1 && EVP_DigestUpdate(ctx, msg.data(), msg.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  out.resize(len);
  return out;
}

Bytes message(size_t n) {
  Bytes m(n);
  for (size_t i = 0; i < n; i++) m[i] = static_cast<unsigned char>(i * 7 + 3);
  return m;
}

class TokenDigest : public EngineTokenTest {};

TEST_F(TokenDigest, EqualsGostEngineDigestAndRunsOnToken) {
  struct Case {
    // The lengths 31, 32 and 33 lie around the 32-byte block, and 5000 spans many blocks.
    const char* name;
    size_t length;
  } cases[] = {{"empty", 0}, {"one", 1}, {"31", 31}, {"32", 32}, {"33", 33}, {"5000", 5000}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Bytes msg = message(row.length);
    Bytes expected = digestWith(gostEngine(), msg);
    ASSERT_EQ(32u, expected.size());
    // Comes after the software digest, so the counts below belong to the token's digest alone.
    ctl_->journal_clear();
    Bytes got = digestWith(nullptr, msg);  // the default engine: ours
    EXPECT_EQ(hex(expected), hex(got));
    EXPECT_EQ(1u, callCount("C_DigestInit"));
    // An empty message never reaches the module as an update, yet the operation is still started
    // and finished.
    EXPECT_EQ(row.length > 0 ? 1u : 0u, callCount("C_DigestUpdate"));
    EXPECT_EQ(1u, callCount("C_DigestFinal"));
  }
  // One-shot through EVP_Digest as well.
  Bytes msg = message(100);
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), md, &len, EVP_get_digestbyname("md_gost94"), nullptr));
  EXPECT_EQ(hex(digestWith(gostEngine(), msg)), hex(md, len));
}

TEST_F(TokenDigest, HashingFlagChoosesMechanismParameter) {
  const Bytes cryptoPro = vexiltest::unhex("06072A850302021E01");
  struct Case {
    const char* name;
    long flag;
    // Flag 5 gives the same parameter as flag 1, so a value other than 1 also selects the set.
    Bytes param;
  } cases[] = {{"flag 0: no parameter", 0, {}}, {"flag 1: CryptoPro set", 1, cryptoPro}, {"flag 5", 5, cryptoPro}};
  Bytes msg = message(64);
  Bytes expected = digestWith(gostEngine(), msg);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    setSoftHash(row.flag);
    ctl_->journal_clear();
    // The digest is the same for each flag, so the choice of parameter shows only in the journal
    // read below.
    EXPECT_EQ(hex(expected), hex(digestWith(nullptr, msg)));
    auto inits = module_->journal("C_DigestInit");
    ASSERT_EQ(1u, inits.size());
    EXPECT_TRUE(inits[0].hasMechanism);
    EXPECT_EQ(0x1210u, inits[0].mechanism);
    EXPECT_EQ(hex(row.param), hex(inits[0].mechanismParam));
  }
}

TEST_F(TokenDigest, CopyDrivesTheSameTokenOperation) {
  Bytes msg = message(40);
  EVP_MD_CTX* a = EVP_MD_CTX_new();
  EVP_MD_CTX* b = EVP_MD_CTX_new();
  ASSERT_EQ(1, EVP_DigestInit_ex(a, EVP_get_digestbyname("md_gost94"), nullptr));
  ASSERT_EQ(1, EVP_DigestUpdate(a, msg.data(), 20));
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(b, a));
  // The first 20 bytes went in through a and the rest go in through b. The result equals the
  // digest of all 40 only if the copy carries on the operation that a began.
  ASSERT_EQ(1, EVP_DigestUpdate(b, msg.data() + 20, 20));
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(1, EVP_DigestFinal_ex(b, md, &len));
  EXPECT_EQ(hex(digestWith(gostEngine(), msg)), hex(md, len));
  EVP_MD_CTX_free(a);
  EVP_MD_CTX_free(b);
}

TEST_F(TokenDigest, NoCurrentTokenFailsInit) {
  PKCS11_SLOT empty{};
  for (PKCS11_SLOT* slot : {static_cast<PKCS11_SLOT*>(nullptr), &empty}) {
    SCOPED_TRACE(slot == nullptr ? "no current slot" : "slot without a token");
    setToken(slot);
    ctl_->journal_clear();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(0, EVP_DigestInit_ex(ctx, EVP_get_digestbyname("md_gost94"), nullptr));
    EVP_MD_CTX_free(ctx);
    // The init has to fail before the module is asked to start a digest.
    EXPECT_EQ(0u, callCount("C_DigestInit"));
    ERR_clear_error();
  }
  // Drops the pointer to the local variable empty before it goes out of scope.
  setToken(nullptr);
}

TEST_F(TokenDigest, TokenFailuresAreRecorded) {
  struct Case {
    const char* name;
    const char* function;
    int reason;
    const char* engineFunction;
    int tokenLibFunction;
  } cases[] = {
      {"init", "C_DigestInit", GOST_R_DIGEST_INIT_FAILED, "gost_digest_init", PKCS11_F_PKCS11_DIGEST_INIT},
      {"update", "C_DigestUpdate", GOST_R_DIGEST_UPDATE_FAILED, "gost_digest_update", PKCS11_F_PKCS11_DIGEST_UPDATE},
      {"final", "C_DigestFinal", GOST_R_DIGEST_FINAL_FAILED, "gost_digest_final", PKCS11_F_PKCS11_DIGEST_FINAL}};
  // Must not be empty: an empty message makes no C_DigestUpdate call, so the fault of the update
  // row would never strike.
  Bytes msg = message(10);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The fault strikes once, on the first call of that function.
    fault(row.function, CKR_DEVICE_ERROR);
    EXPECT_TRUE(digestWith(nullptr, msg).empty());
    // One failure leaves two records: the token library's, with the module's return value as
    // reason, and the engine's, with its own reason and function name.
    auto errors = drainErrors();
    EXPECT_TRUE(hasError(errors, gostErrorLib(), row.reason, row.engineFunction));
    EXPECT_TRUE(hasError(errors, ERR_LIB_PKCS11, CKR_DEVICE_ERROR, PKCS11_function_text(row.tokenLibFunction)));
    // The token library's error comes first: it decides the page's code.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(ERR_LIB_PKCS11, errors.front().lib);
    ctl_->clear_faults();
    // The next digest starts afresh on the token.
    EXPECT_EQ(hex(digestWith(gostEngine(), msg)), hex(digestWith(nullptr, msg)));
  }
}

}  // namespace

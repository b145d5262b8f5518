// Cryptographic operations on the token, checked against the GOST engine.
#include "p11_test_helpers.h"

#include <openssl/rand.h>

namespace vexiltest {
namespace {

using Calls = std::vector<std::string>;

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

class OpsTest : public P11ObjectTest {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, gostEngine());
    P11ObjectTest::SetUp();
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  }
  Bytes publicValue(PKCS11_KEY* key) {
    Bytes v(64);
    EXPECT_EQ(1, PKCS11_get_GOST_public_key_value(key, v.data(), v.size()));
    return v;
  }
};

// ---- Signature ----

TEST_F(OpsTest, SignatureVerifiesWithTheEngine) {
  PKCS11_KEY* key = generateKey(token(), kParamsA, {1});
  ASSERT_NE(nullptr, key);
  PkeyPtr pub = publicKeyFromCertificate(PKCS11_get_private_key(key));
  ASSERT_NE(nullptr, pub);
  const Bytes hash = randomBytes(32);

  ctl_->journal_clear();
  unsigned char sig[80];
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
  EXPECT_NE(1, EVP_PKEY_verify(v, sig, 64, hash.data(), hash.size()));
  EVP_PKEY_CTX_free(v);
  ERR_clear_error();

  sigLength = 63;
  EXPECT_EQ(-1, PKCS11_sign_GOST3410(hash.data(), hash.size(), sig, &sigLength, key));
  EXPECT_EQ(Records{rec(PKCS11_F_PKEY_GOST01_CP_SIGN, CKR_BUFFER_TOO_SMALL)}, drainErrors());

  fault("C_SignInit", CKR_KEY_FUNCTION_NOT_PERMITTED);
  sigLength = 64;
  EXPECT_EQ(-1, PKCS11_sign_GOST3410(hash.data(), hash.size(), sig, &sigLength, key));
  EXPECT_EQ(Records{rec(PKCS11_F_PKEY_GOST01_CP_SIGN, CKR_KEY_FUNCTION_NOT_PERMITTED)}, drainErrors());
}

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
  ctl_->journal_clear();
  unsigned char hash[32] = {0}, sig[64];
  unsigned long sigLength = sizeof(sig);
  EXPECT_EQ(-1, PKCS11_sign_GOST3410(hash, 32, sig, &sigLength, key));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(drainErrors().empty());
}

// ---- Digest ----

TEST_F(OpsTest, DigestEqualsTheEngine) {
  const EVP_MD* md = ENGINE_get_digest(gostEngine(), NID_id_GostR3411_94);
  ASSERT_NE(nullptr, md);
  for (size_t n : {0, 1, 32, 33, 5000}) {
    SCOPED_TRACE(n);
    const Bytes data = randomBytes(n);
    ASSERT_EQ(0, PKCS11_digest_init(token(), 1));
    // In two parts, to run the staged calls.
    ASSERT_EQ(0, PKCS11_digest_update(token(), data.data(), static_cast<unsigned>(n / 2)));
    ASSERT_EQ(0, PKCS11_digest_update(token(), data.data() + n / 2, static_cast<unsigned>(n - n / 2)));
    unsigned char out[32];
    unsigned long outLength = 0;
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
  EXPECT_EQ((Records{rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_DEVICE_ERROR),
                     rec(PKCS11_F_PKCS11_DIGEST_INIT, PKCS11_R_NO_SESSION)}),
            drainErrors());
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
  EXPECT_EQ(-1, PKCS11_digest_init(nullptr, 1));
  EXPECT_EQ(-1, PKCS11_digest_update(nullptr, out, 1));
  EXPECT_EQ(-1, PKCS11_digest_final(nullptr, out, &outLength));
  EXPECT_TRUE(drainErrors().empty());
}

// ---- Key wrap and unwrap ----

class WrapTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    recipient_ = generateKey(token(), kParamsXchA, {0xAA});
    ASSERT_NE(nullptr, recipient_);
    sender_ = generateKey(token(), kParamsXchA, {0xBB});
    ASSERT_NE(nullptr, sender_);
    // Records move as the cache grows: look both up again.
    recipient_ = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char*>("\xAA"), 1);
    recipientPub_ = publicValue(recipient_);
    senderPub_ = publicValue(sender_);
  }
  PKCS11_KEY* recipient_ = nullptr;
  PKCS11_KEY* sender_ = nullptr;
  Bytes recipientPub_, senderPub_;
  const Bytes ukm_ = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(WrapTest, WrapThenUnwrapGivesTheContentKey) {
  const Bytes cek = randomBytes(32);
  unsigned char wrapped[36];
  unsigned long wrappedLength = sizeof(wrapped);
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_wrap_key(sender_, recipientPub_.data(), 64, ukm_.data(), ukm_.size(), cek.data(), cek.size(),
                               wrapped, &wrappedLength))
      << testing::PrintToString(drainErrors());
  EXPECT_EQ(36ul, wrappedLength);
  auto create = module_->journal("C_CreateObject");
  ASSERT_EQ(1u, create.size());
  const Template sessionSecretKey = {ulongAttr(CKA_CLASS, CKO_SECRET_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOST28147),
                                     boolAttr(CKA_TOKEN, false)};
  EXPECT_EQ((sessionSecretKey + Template{{CKA_VALUE, cek}}), attrs(create[0].templ));
  auto wrap = module_->journal("C_WrapKey");
  ASSERT_EQ(1u, wrap.size());
  EXPECT_EQ(CKM_GOST28147_KEY_WRAP, wrap[0].mechanism);
  EXPECT_EQ(hex(ukm_), hex(wrap[0].mechanismParam));
  EXPECT_EQ((Calls{"C_DeriveKey", "C_CreateObject", "C_WrapKey", "C_DestroyObject", "C_DestroyObject"}), calls());

  unsigned char out[32] = {0};
  unsigned long outLength = sizeof(out);
  ASSERT_EQ(0, PKCS11_unwrap_key(recipient_, senderPub_.data(), 64, ukm_.data(), ukm_.size(), wrapped, 36, out,
                                 &outLength))
      << testing::PrintToString(drainErrors());
  EXPECT_EQ(32ul, outLength);
  EXPECT_EQ(hex(cek), hex(out, 32));  // in the clear

  auto journal = module_->journal();
  ASSERT_EQ(5u, journal.size());
  EXPECT_EQ("C_DeriveKey", journal[0].function);
  EXPECT_EQ(CKM_GOSTR3410_DERIVE, journal[0].mechanism);
  EXPECT_EQ(5 * sizeof(CK_ULONG), journal[0].mechanismParam.size());
  CK_ULONG kdf;
  memcpy(&kdf, journal[0].mechanismParam.data(), sizeof(kdf));
  EXPECT_EQ(CKD_CPDIVERSIFY_KDF, kdf);
  EXPECT_EQ(sessionSecretKey, attrs(journal[0].templ));
  EXPECT_EQ("C_UnwrapKey", journal[1].function);
  EXPECT_EQ(hex(ukm_), hex(journal[1].mechanismParam));
  EXPECT_EQ((sessionSecretKey + Template{boolAttr(CKA_SENSITIVE, false), boolAttr(CKA_EXTRACTABLE, true)}),
            attrs(journal[1].templ));
  EXPECT_EQ("C_GetAttributeValue", journal[2].function);
  EXPECT_EQ("C_DestroyObject", journal[3].function);
  EXPECT_EQ("C_DestroyObject", journal[4].function);

  // Failures: every object made is destroyed again.
  Bytes flipped(wrapped, wrapped + 36);
  flipped[35] ^= 1;
  struct Case {
    const char* name;
    const char* function;  // fails with CKR_DEVICE_ERROR
    Bytes wrapped;
    Recorded error;
    Calls calls;
  } cases[] = {
      {"MAC does not match", nullptr, flipped, rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_WRAPPED_KEY_INVALID),
       {"C_DeriveKey", "C_UnwrapKey", "C_DestroyObject"}},
      {"derivation fails", "C_DeriveKey", Bytes(wrapped, wrapped + 36),
       rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_DEVICE_ERROR), {"C_DeriveKey"}},
      {"value read fails", "C_GetAttributeValue", Bytes(wrapped, wrapped + 36),
       rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR),
       {"C_DeriveKey", "C_UnwrapKey", "C_GetAttributeValue", "C_DestroyObject", "C_DestroyObject"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.function) fault(row.function, CKR_DEVICE_ERROR);
    ctl_->journal_clear();
    outLength = sizeof(out);
    EXPECT_EQ(-1, PKCS11_unwrap_key(recipient_, senderPub_.data(), 64, ukm_.data(), ukm_.size(), row.wrapped.data(),
                                    row.wrapped.size(), out, &outLength));
    EXPECT_EQ(Records{row.error}, drainErrors());
    EXPECT_EQ(row.calls, calls());
    ctl_->clear_faults();
  }
}

TEST_F(WrapTest, WrapFailureStillCleansUpAndWritesTheLength) {
  const Bytes cek = randomBytes(32);
  unsigned char small[10];
  unsigned long length = sizeof(small);
  ctl_->journal_clear();
  EXPECT_EQ(-1, PKCS11_wrap_key(sender_, recipientPub_.data(), 64, ukm_.data(), ukm_.size(), cek.data(), cek.size(),
                                small, &length));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_BUFFER_TOO_SMALL)}, drainErrors());
  EXPECT_EQ(36ul, length);  // the module's length
  auto destroys = module_->journal("C_DestroyObject");
  auto derive = module_->journal("C_DeriveKey");
  auto create = module_->journal("C_CreateObject");
  ASSERT_EQ(2u, destroys.size());
  ASSERT_EQ(1u, derive.size());
  ASSERT_EQ(1u, create.size());
  ctl_->journal_clear();

  struct Case {
    const char* name;
    const char* function;
    Calls calls;
  } cases[] = {
      {"derivation fails", "C_DeriveKey", {"C_DeriveKey"}},
      {"content key not created", "C_CreateObject", {"C_DeriveKey", "C_CreateObject", "C_DestroyObject"}},
      {"wrap fails", "C_WrapKey", {"C_DeriveKey", "C_CreateObject", "C_WrapKey", "C_DestroyObject", "C_DestroyObject"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fault(row.function, CKR_DEVICE_ERROR);
    unsigned char out[36];
    length = sizeof(out);
    EXPECT_EQ(-1, PKCS11_wrap_key(sender_, recipientPub_.data(), 64, ukm_.data(), ukm_.size(), cek.data(),
                                  cek.size(), out, &length));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_DEVICE_ERROR)}, drainErrors());
    EXPECT_EQ(row.calls, calls());
  }
}

// ---- Secret keys and GOST 28147-89 ----

TEST_F(OpsTest, SecretKeyGenerationAndSearch) {
  unsigned long handle = 0;
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_generate_gost_symmetric_key(token(), "cipher key", 6, &handle))
      << testing::PrintToString(drainErrors());
  auto gen = module_->journal("C_GenerateKey");
  ASSERT_EQ(1u, gen.size());
  EXPECT_EQ(CKM_GOST28147_KEY_GEN, gen[0].mechanism);
  EXPECT_EQ((Template{ulongAttr(CKA_CLASS, CKO_SECRET_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOST28147),
                      boolAttr(CKA_TOKEN, true), boolAttr(CKA_ENCRYPT, true), boolAttr(CKA_PRIVATE, true),
                      boolAttr(CKA_DECRYPT, true), {CKA_GOST28147_PARAMS, kCipherParamsA},
                      textAttr(CKA_LABEL, "cipher key"), textAttr(CKA_ID, "cipher")}),
            attrs(gen[0].templ));
  // An id length past the label's end takes the label only.
  unsigned long other = 0;
  ASSERT_EQ(0, PKCS11_generate_gost_symmetric_key(token(), "cipher key", 100, &other));
  unsigned long unnamed = 0;
  ASSERT_EQ(0, PKCS11_generate_gost_symmetric_key(token(), nullptr, 0, &unnamed));

  unsigned long handles[4] = {0};
  unsigned long found = 0;
  ASSERT_EQ(0, PKCS11_find_secret_key_by_label(token(), "cipher key", 10, handles, &found, 4));
  EXPECT_EQ(2ul, found);
  EXPECT_EQ(0, PKCS11_find_secret_key_by_label(token(), "cipher", 6, handles, &found, 4));
  EXPECT_EQ(0ul, found);

  fault("C_GenerateKey", CKR_DEVICE_MEMORY);
  EXPECT_EQ(-1, PKCS11_generate_gost_symmetric_key(token(), "x", 1, &handle));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GENERATE_KEY, CKR_DEVICE_MEMORY)}, drainErrors());
  // A failing step ends the search there: a failed C_FindObjects leaves it open,
  // with no C_FindObjectsFinal after it.
  struct Case {
    const char* function;
    std::vector<std::string> calls;
  } cases[] = {
      {"C_FindObjectsInit", {"C_FindObjectsInit"}},
      {"C_FindObjects", {"C_FindObjectsInit", "C_FindObjects"}},
      {"C_FindObjectsFinal", {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.function);
    ctl_->journal_clear();
    fault(row.function, CKR_DEVICE_ERROR);
    EXPECT_EQ(-1, PKCS11_find_secret_key_by_label(token(), "x", 1, handles, &found, 4));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GOST_KEY, CKR_DEVICE_ERROR)}, drainErrors());
    EXPECT_EQ(row.calls, calls());
    if (std::string(row.function) == "C_FindObjects") {
      EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(spriv()->session));  // the search was still open
    }
  }
}

class CipherTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    key_ = randomBytes(32);
    iv_ = randomBytes(8);
    ASSERT_EQ(0, PKCS11_import_symmetric_key(token(), key_.data(), key_.size(), &handle_));
  }
  Bytes engineCrypt(const Bytes& in, int enc) {
    const EVP_CIPHER* c = ENGINE_get_cipher(gostEngine(), NID_id_Gost28147_89);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, gostEngine(), key_.data(), iv_.data(), enc));
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
  }
  Bytes key_, iv_;
  unsigned long handle_ = 0;
};

TEST_F(CipherTest, StagedEncryptionEqualsTheEngine) {
  const Bytes plain = randomBytes(3000);  // past 1 KiB: key meshing at work
  ASSERT_EQ(0, PKCS11_symmetric_encrypt_init(token(), handle_, iv_.data(), iv_.size()))
      << testing::PrintToString(drainErrors());
  Bytes out(plain.size());
  size_t done = 0;
  for (size_t chunk : {1000, 1, 999, 1000}) {
    unsigned long n = out.size() - done;
    ASSERT_EQ(0, PKCS11_symmetric_encrypt_update(token(), plain.data() + done, chunk, out.data() + done, &n));
    EXPECT_EQ(chunk, n);
    done += n;
  }
  unsigned long n = 0;
  unsigned char tail[8];
  n = sizeof(tail);
  ASSERT_EQ(0, PKCS11_symmetric_encrypt_final(token(), tail, &n));
  EXPECT_EQ(0ul, n);
  EXPECT_EQ(hex(engineCrypt(plain, 1)), hex(out));
  auto init = module_->journal("C_EncryptInit");
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(CKM_GOST28147, init.back().mechanism);
  EXPECT_EQ(hex(iv_), hex(init.back().mechanismParam));

  // Staged decryption inverts it.
  ASSERT_EQ(0, PKCS11_symmetric_decrypt_init(token(), handle_, iv_.data(), iv_.size()));
  Bytes back(out.size());
  n = back.size();
  ASSERT_EQ(0, PKCS11_symmetric_decrypt_update(token(), out.data(), out.size(), back.data(), &n));
  unsigned long last = sizeof(tail);
  ASSERT_EQ(0, PKCS11_symmetric_decrypt_final(token(), tail, &last));
  EXPECT_EQ(hex(plain), hex(back));
}

TEST_F(CipherTest, OneShotOpensASession) {
  const Bytes plain = randomBytes(100);
  // The library without a session; the token stays logged in through ours.
  releaseSlots();
  enumerate();
  reopen();
  ctl_->journal_clear();
  Bytes out(plain.size());
  unsigned long n = out.size();
  ASSERT_EQ(0, PKCS11_symmetric_encrypt(token(), handle_, plain.data(), plain.size(), out.data(), &n, iv_.data(),
                                        iv_.size()))
      << testing::PrintToString(drainErrors());
  auto journal = module_->journal();
  ASSERT_EQ(3u, journal.size());
  EXPECT_EQ("C_OpenSession", journal[0].function);
  EXPECT_EQ("C_EncryptInit", journal[1].function);
  EXPECT_EQ("C_Encrypt", journal[2].function);
  EXPECT_EQ(spriv()->session, journal[1].session);
  EXPECT_EQ(spriv()->session, journal[2].session);
  EXPECT_EQ(hex(engineCrypt(plain, 1)), hex(out));

  Bytes back(out.size());
  n = back.size();
  ASSERT_EQ(0, PKCS11_symmetric_decrypt(token(), handle_, out.data(), out.size(), back.data(), &n, iv_.data(),
                                        iv_.size()));
  EXPECT_EQ(hex(plain), hex(back));
}

TEST_F(CipherTest, FailuresRecordTheirFunction) {
  unsigned char buf[16] = {0}, out[16];
  struct Case {
    const char* name;
    const char* function;
    int (*call)(PKCS11_TOKEN*, unsigned long, const Bytes&, unsigned char*, unsigned char*);
    int code;
  } cases[] = {
      {"encrypt init", "C_EncryptInit",
       [](PKCS11_TOKEN* t, unsigned long k, const Bytes& iv, unsigned char*, unsigned char*) {
         return PKCS11_symmetric_encrypt_init(t, k, iv.data(), iv.size());
       },
       35},
      {"encrypt update", "C_EncryptUpdate",
       [](PKCS11_TOKEN* t, unsigned long, const Bytes&, unsigned char* in, unsigned char* o) {
         unsigned long n = 16;
         return PKCS11_symmetric_encrypt_update(t, in, 16, o, &n);
       },
       35},
      {"encrypt final", "C_EncryptFinal",
       [](PKCS11_TOKEN* t, unsigned long, const Bytes&, unsigned char*, unsigned char* o) {
         unsigned long n = 16;
         return PKCS11_symmetric_encrypt_final(t, o, &n);
       },
       35},
      {"one-shot encrypt", "C_Encrypt",
       [](PKCS11_TOKEN* t, unsigned long k, const Bytes& iv, unsigned char* in, unsigned char* o) {
         unsigned long n = 16;
         return PKCS11_symmetric_encrypt(t, k, in, 16, o, &n, iv.data(), iv.size());
       },
       35},
      {"decrypt init", "C_DecryptInit",
       [](PKCS11_TOKEN* t, unsigned long k, const Bytes& iv, unsigned char*, unsigned char*) {
         return PKCS11_symmetric_decrypt_init(t, k, iv.data(), iv.size());
       },
       39},
      {"decrypt update", "C_DecryptUpdate",
       [](PKCS11_TOKEN* t, unsigned long, const Bytes&, unsigned char* in, unsigned char* o) {
         unsigned long n = 16;
         return PKCS11_symmetric_decrypt_update(t, in, 16, o, &n);
       },
       39},
      {"decrypt final", "C_DecryptFinal",
       [](PKCS11_TOKEN* t, unsigned long, const Bytes&, unsigned char*, unsigned char* o) {
         unsigned long n = 16;
         return PKCS11_symmetric_decrypt_final(t, o, &n);
       },
       39},
      {"one-shot decrypt init", "C_DecryptInit",
       [](PKCS11_TOKEN* t, unsigned long k, const Bytes& iv, unsigned char* in, unsigned char* o) {
         unsigned long n = 16;
         return PKCS11_symmetric_decrypt(t, k, in, 16, o, &n, iv.data(), iv.size());
       },
       39},
      {"one-shot decrypt", "C_Decrypt",
       [](PKCS11_TOKEN* t, unsigned long k, const Bytes& iv, unsigned char* in, unsigned char* o) {
         unsigned long n = 16;
         return PKCS11_symmetric_decrypt(t, k, in, 16, o, &n, iv.data(), iv.size());
       },
       35},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fault(row.function, CKR_DEVICE_ERROR);
    EXPECT_EQ(-1, row.call(token(), handle_, iv_, buf, out));
    EXPECT_EQ(Records{rec(row.code, CKR_DEVICE_ERROR)}, drainErrors());
    ctl_->clear_faults();
  }
}

// ---- RSA functions ----

TEST_F(OpsTest, RsaFunctions) {
  createKey(CKO_PRIVATE_KEY, {1});
  PKCS11_KEY* key = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char*>("\1"), 1);
  ASSERT_NE(nullptr, key);
  unsigned char from[16] = {0}, to[128];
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
  EXPECT_EQ(0, PKCS11_sign(NID_sha1, from, 16, to, &sigLength, nullptr));
  EXPECT_EQ(-1, PKCS11_private_decrypt(16, from, to, nullptr, 1));
  // A GOST key is too small for PKCS#1 (32 bytes): refused before any module call.
  ctl_->journal_clear();
  EXPECT_EQ(-1, PKCS11_private_encrypt(32, from, to, key, 1));
  EXPECT_EQ(0, PKCS11_sign(NID_md5_sha1, to, 36, to, &sigLength, key));
  EXPECT_TRUE(module_->journal("C_SignInit").empty());
}

}  // namespace
}  // namespace vexiltest

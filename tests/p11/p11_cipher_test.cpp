// GOST 28147-89 secret keys and encryption on the token, checked against the GOST engine.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

// The key's id is cut from the front of its label: length 6 of "cipher key" gives "cipher". The
// journal shows the exact template, and the searches then show which of the three generated keys a
// label finds.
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
  // A null label is accepted. This third key also serves the search below, which must not count
  // it.
  ASSERT_EQ(0, PKCS11_generate_gost_symmetric_key(token(), nullptr, 0, &unnamed));

  unsigned long handles[4] = {0};
  unsigned long found = 0;
  // The last argument is the room in handles, and found receives the number of hits.
  ASSERT_EQ(0, PKCS11_find_secret_key_by_label(token(), "cipher key", 10, handles, &found, 4));
  // Two keys carry the label, the first and the one made with id length 100. The key without a
  // label is not among them.
  EXPECT_EQ(2ul, found);
  // The label must match as a whole. "cipher" is only the start of it, and being the first key's
  // id does not help. found has to drop from 2 to 0.
  EXPECT_EQ(0, PKCS11_find_secret_key_by_label(token(), "cipher", 6, handles, &found, 4));
  EXPECT_EQ(0ul, found);

  fault("C_GenerateKey", CKR_DEVICE_MEMORY);
  EXPECT_EQ(-1, PKCS11_generate_gost_symmetric_key(token(), "x", 1, &handle));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GENERATE_KEY, CKR_DEVICE_MEMORY)}, drainErrors());
  // A failing step ends the search there: a failed C_FindObjects leaves it open,
  // with no C_FindObjectsFinal after it.
  struct Case {
    const char* function;
    // The complete list of module calls expected up to and including the failing one.
    std::vector<std::string> calls;
  } cases[] = {
      {"C_FindObjectsInit", {"C_FindObjectsInit"}},
      {"C_FindObjects", {"C_FindObjectsInit", "C_FindObjects"}},
      {"C_FindObjectsFinal", {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.function);
    ctl_->journal_clear();
    // Nothing clears the faults between the rows, so each must be used up by the one call it
    // breaks: the second row needs a C_FindObjectsInit that works again.
    fault(row.function, CKR_DEVICE_ERROR);
    EXPECT_EQ(-1, PKCS11_find_secret_key_by_label(token(), "x", 1, handles, &found, 4));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GOST_KEY, CKR_DEVICE_ERROR)}, drainErrors());
    EXPECT_EQ(row.calls, calls());
    if (std::string(row.function) == "C_FindObjects") {
      // Besides proving the point, this call ends the search. PKCS#11 allows one active search per
      // session, so without it the next row's C_FindObjectsInit would be refused.
      EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(spriv()->session));  // the search was still open
    }
  }
}

// Gives each test a random 256-bit key and 8-byte IV and imports the key to the token. engineCrypt
// runs the same key and IV through the GOST engine in software, which makes it the reference for
// what the token returns through handle_.
class CipherTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    key_ = randomBytes(32);
    iv_ = randomBytes(8);
    // A fatal failure in SetUp keeps the test body from running, so no test works with a handle
    // that was never set.
    ASSERT_EQ(0, PKCS11_import_symmetric_key(token(), key_.data(), key_.size(), &handle_));
  }
  // Runs the whole input through the engine in one go; enc is 1 to encrypt and 0 to decrypt.
  Bytes engineCrypt(const Bytes& in, int enc) {
    const EVP_CIPHER* c = ENGINE_get_cipher(gostEngine(), NID_id_Gost28147_89);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An EVP update may write up to a block more than it was given, so there is spare room, cut
    // off below to the n + m bytes really written.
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
  // The chunks add up to 3000. After 1000 + 1 bytes the position is 1001, no multiple of the
  // 8-byte block, so the next call must go on inside a block; 999 more lead back to a boundary at
  // 2000.
  for (size_t chunk : {1000, 1, 999, 1000}) {
    // n goes in as the room left in the buffer and comes back as the bytes written, which must
    // equal the chunk because nothing is held back.
    unsigned long n = out.size() - done;
    ASSERT_EQ(0, PKCS11_symmetric_encrypt_update(token(), plain.data() + done, chunk, out.data() + done, &n));
    EXPECT_EQ(chunk, n);
    done += n;
  }
  unsigned long n = 0;
  unsigned char tail[8];
  n = sizeof(tail);
  ASSERT_EQ(0, PKCS11_symmetric_encrypt_final(token(), tail, &n));
  // The updates have already delivered every byte, so the final step has none left to add.
  EXPECT_EQ(0ul, n);
  EXPECT_EQ(hex(engineCrypt(plain, 1)), hex(out));
  auto init = module_->journal("C_EncryptInit");
  ASSERT_FALSE(init.empty());
  // The journal was not cleared, so the last entry is the one made by this test. The IV travels as
  // the parameter of the mechanism.
  EXPECT_EQ(CKM_GOST28147, init.back().mechanism);
  EXPECT_EQ(hex(iv_), hex(init.back().mechanismParam));

  // Staged decryption inverts it.
  ASSERT_EQ(0, PKCS11_symmetric_decrypt_init(token(), handle_, iv_.data(), iv_.size()));
  Bytes back(out.size());
  n = back.size();
  // The ciphertext goes in as one piece although it was made in four, so the result must not
  // depend on how the data was cut.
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
  // Exactly three calls: the session is opened on demand, is not closed afterwards, and no login
  // is made.
  ASSERT_EQ(3u, journal.size());
  EXPECT_EQ("C_OpenSession", journal[0].function);
  EXPECT_EQ("C_EncryptInit", journal[1].function);
  EXPECT_EQ("C_Encrypt", journal[2].function);
  // The operation must run in the session the library opened and remembered, not in the one the
  // test holds.
  EXPECT_EQ(spriv()->session, journal[1].session);
  EXPECT_EQ(spriv()->session, journal[2].session);
  EXPECT_EQ(hex(engineCrypt(plain, 1)), hex(out));

  Bytes back(out.size());
  // n was overwritten by the encryption, so it is set to the buffer's room again.
  n = back.size();
  ASSERT_EQ(0, PKCS11_symmetric_decrypt(token(), handle_, out.data(), out.size(), back.data(), &n, iv_.data(),
                                        iv_.size()));
  EXPECT_EQ(hex(plain), hex(back));
}

// Breaks one module function per row and checks which function code the library puts in its error
// record.
TEST_F(CipherTest, FailuresRecordTheirFunction) {
  unsigned char buf[16] = {0}, out[16];
  struct Case {
    const char* name;
    const char* function;
    // One signature serves all rows; lambdas without captures convert to it, and each leaves the
    // parameters it does not need unnamed.
    int (*call)(PKCS11_TOKEN*, unsigned long, const Bytes&, unsigned char*, unsigned char*);
    // The function code expected in the record. 35 is PKCS11_F_PKCS11_GOST_KEY and 39 is
    // PKCS11_F_PKCS11_SYMMETRIC_DECRYPT. One-shot decryption uses both: 39 when its init fails, 35
    // when C_Decrypt does.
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
    // The update and final rows start no operation first. The record must still carry the injected
    // CKR_DEVICE_ERROR, so the fault answers before the module can object to the missing init.
    fault(row.function, CKR_DEVICE_ERROR);
    EXPECT_EQ(-1, row.call(token(), handle_, iv_, buf, out));
    EXPECT_EQ(Records{rec(row.code, CKR_DEVICE_ERROR)}, drainErrors());
    ctl_->clear_faults();
  }
}

}  // namespace
}  // namespace vexiltest

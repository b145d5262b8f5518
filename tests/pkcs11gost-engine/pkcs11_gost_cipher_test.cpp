// The token cipher gost89 (NID 813): encryption on the current token equal
// to the "gost" engine's, decryption refused, and no key object left behind.
#include "engine_token_fixture.h"

#include "pkcs11_gost_internal.h"

using namespace enginetest;
using vexiltest::Bytes;
using vexiltest::hex;

namespace {

// Gives the cipher by name; the engine argument of each init picks the implementation. Null takes
// the default engine for the NID, which is the token's, and gostEngine() takes the software one.
const EVP_CIPHER* gost89() { return EVP_get_cipherbyname("gost89"); }

// The same bytes for the same n, repeating after 256: index 0 gives 5, and index 20 gives 265,
// stored as 9.
Bytes message(size_t n) {
  Bytes m(n);
  for (size_t i = 0; i < n; i++) m[i] = static_cast<unsigned char>(i * 13 + 5);
  return m;
}

// Gost28147-89-Parameters naming a parameter set, as an AlgorithmIdentifier parameter.
ASN1_TYPE* cipherParams(const Bytes& iv, int nid) {
  // The IV is copied in at whatever length it has, which lets a test encode an IV of 7 bytes.
  GOST_CIPHER_PARAMS* p = GOST_CIPHER_PARAMS_new();
  ASN1_OCTET_STRING_set(p->iv, iv.data(), static_cast<int>(iv.size()));
  // GOST_CIPHER_PARAMS_new put a placeholder object here, so it is released before the pointer is
  // replaced. The object from OBJ_nid2obj is a built-in one, which the later free of p leaves
  // alone.
  ASN1_OBJECT_free(p->enc_param_set);
  p->enc_param_set = OBJ_nid2obj(nid);
  unsigned char* der = nullptr;
  // With der null, the encoder allocates the buffer itself. ASN1_STRING_set then copies it, so it
  // is freed here with OPENSSL_free.
  int len = i2d_GOST_CIPHER_PARAMS(p, &der);
  GOST_CIPHER_PARAMS_free(p);
  ASN1_STRING* s = ASN1_STRING_new();
  ASN1_STRING_set(s, der, len);
  OPENSSL_free(der);
  ASN1_TYPE* t = ASN1_TYPE_new();
  // The type takes over s, so the caller frees only the returned ASN1_TYPE.
  ASN1_TYPE_set(t, V_ASN1_SEQUENCE, s);
  return t;
}

// The "gost" engine's gost89 with the token's parameter set, CryptoPro A
// (the engine's own default set is another one).
Bytes gostEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in) {
  // EXPECT is used in here because the ASSERT macros return without a value, which a function
  // returning Bytes does not allow.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int len = 0;
  ASN1_TYPE* params = cipherParams(iv, 824);
  // The first init only picks cipher and engine, so that the parameter set is in place before the
  // key arrives with the second init.
  EXPECT_EQ(1, EVP_EncryptInit_ex(c, gost89(), gostEngine(), nullptr, nullptr));
  EXPECT_EQ(1, EVP_CIPHER_asn1_to_param(c, params));
  EXPECT_EQ(1, EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data()));
  EXPECT_EQ(1, EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())));
  ASN1_TYPE_free(params);
  EVP_CIPHER_CTX_free(c);
  return out;
}

class TokenCipher : public EngineTokenTest {};

// The order in which CMS uses a cipher: init without key and IV, a random
// key from the cipher, init with key and IV, updates, parameters, cleanup.
TEST_F(TokenCipher, EncryptionEqualsGostEngineAndLeavesNoKey) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The null engine argument leaves the choice to OpenSSL's default engine for this NID.
  ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, gost89(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(module_->journal().empty()) << "first init does no token work";

  Bytes key(32);
  ASSERT_EQ(1, EVP_CIPHER_CTX_rand_key(ctx, key.data()));
  // One call shows that the whole 32-byte key was drawn on the token. The clear after it lets the
  // checks below see just the work of the second init.
  auto rnd = module_->journal("C_GenerateRandom");
  ASSERT_EQ(1u, rnd.size());
  ctl_->journal_clear();

  const Bytes iv = vexiltest::unhex("0102030405060708");
  ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()));
  auto created = module_->journal("C_CreateObject");
  ASSERT_EQ(1u, created.size());
  // The parameter set travels with the key object, in attribute 0x252, while the mechanism
  // parameter holds the bare IV. Both places are checked because the ciphertext depends on both.
  const vexiltest::JournalAttr* params = created[0].attr(0x252);
  ASSERT_NE(nullptr, params);
  EXPECT_EQ("06072a850302021f01", hex(params->data));
  auto inits = module_->journal("C_EncryptInit");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ(0x1222u, inits[0].mechanism);
  EXPECT_EQ(hex(iv), hex(inits[0].mechanismParam));
  // Comes after the journal checks because countObjects clears the journal.
  EXPECT_EQ(1u, countObjects(CKO_SECRET_KEY));

  // Longer than 1 KiB, in uneven pieces: key meshing and chunk joins.
  Bytes msg = message(3000);
  Bytes out(msg.size());
  size_t done = 0;
  // The pieces add up to 3000. The single byte moves the position to 1001, off the 8-byte grid,
  // and the next piece ends at 2024, back on it. The 1024 mark falls inside the third piece and
  // 2048 inside the fourth, so no piece ends on a 1 KiB boundary.
  for (size_t piece : {1000u, 1u, 1023u, 976u}) {
    int len = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, out.data() + done, &len, msg.data() + done, static_cast<int>(piece)));
    EXPECT_EQ(static_cast<int>(piece), len);
    done += piece;
  }
  int len = 0;
  // A stream cipher holds nothing back, so the final call yields no bytes. The token's own
  // operation is still open here; it is ended when the context is freed, as counted below.
  ASSERT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + done, &len));
  EXPECT_EQ(0, len);
  EXPECT_TRUE(gostEncrypt(key, iv, msg) == out) << "token ciphertext differs from the gost engine's";

  // The parameters name CryptoPro A with our IV, and the "gost" engine reads them.
  ASN1_TYPE* type = ASN1_TYPE_new();
  ASSERT_EQ(1, EVP_CIPHER_param_to_asn1(ctx, type));
  ASSERT_EQ(V_ASN1_SEQUENCE, ASN1_TYPE_get(type));
  // The decoder moves the pointer it is given forward, so it gets a copy and the data pointer
  // inside type stays as it was.
  const unsigned char* p = type->value.sequence->data;
  GOST_CIPHER_PARAMS* gcp = d2i_GOST_CIPHER_PARAMS(nullptr, &p, type->value.sequence->length);
  ASSERT_NE(nullptr, gcp);
  EXPECT_EQ(hex(iv), hex(gcp->iv->data, gcp->iv->length));
  EXPECT_EQ(824, OBJ_obj2nid(gcp->enc_param_set));
  GOST_CIPHER_PARAMS_free(gcp);
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ASSERT_EQ(1, EVP_DecryptInit_ex(dec, gost89(), gostEngine(), nullptr, nullptr));
  ASSERT_EQ(1, EVP_CIPHER_asn1_to_param(dec, type));
  // The IV is null on purpose: it has to come from the parameters read just before.
  ASSERT_EQ(1, EVP_DecryptInit_ex(dec, nullptr, nullptr, key.data(), nullptr));
  Bytes back(out.size());
  ASSERT_EQ(1, EVP_DecryptUpdate(dec, back.data(), &len, out.data(), static_cast<int>(out.size())));
  EXPECT_TRUE(msg == back) << "the gost engine does not decrypt it";
  EVP_CIPHER_CTX_free(dec);
  ASN1_TYPE_free(type);

  // Cleared so that the counts below cover only what freeing the context does: one end of the
  // operation and one deletion of the key object.
  ctl_->journal_clear();
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(1u, callCount("C_EncryptFinal"));
  EXPECT_EQ(1u, callCount("C_DestroyObject"));
  EXPECT_EQ(0u, countObjects(CKO_SECRET_KEY));
}

TEST_F(TokenCipher, DecryptionInitFailsAtOnce) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes key(32, 1), iv(8, 2);
  EXPECT_EQ(0, EVP_DecryptInit_ex(ctx, gost89(), nullptr, key.data(), iv.data()));
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_UNSUPPORTED_OPERATION, "pkcs11_gost_cipher_init"));
  EVP_CIPHER_CTX_free(ctx);
  // Looked at after the free, so neither the refused init nor the cleanup may have called the
  // module. The object count comes last because it makes module calls itself.
  EXPECT_TRUE(module_->journal().empty());
  EXPECT_EQ(0u, countObjects(CKO_SECRET_KEY));
}

TEST_F(TokenCipher, NoCurrentTokenFailsInit) {
  // Value-initialised, so its token pointer is null: a slot that exists but holds no token.
  PKCS11_SLOT empty{};
  for (PKCS11_SLOT* slot : {static_cast<PKCS11_SLOT*>(nullptr), &empty}) {
    SCOPED_TRACE(slot == nullptr ? "no current slot" : "slot without a token");
    setToken(slot);
    ctl_->journal_clear();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // No key is given, so the missing token is noticed at the first init already and not only at
    // the key import.
    EXPECT_EQ(0, EVP_EncryptInit_ex(ctx, gost89(), nullptr, nullptr, nullptr));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(module_->journal().empty());
    ERR_clear_error();
  }
  // The engine still points at the local variable empty, which goes away when the test returns.
  setToken(nullptr);
}

TEST_F(TokenCipher, KeyObjectIsGoneAfterEveryFailure) {
  struct Case {
    const char* name;
    const char* function;  // the failing module call
    bool initFails, updateFails;
    int reason;       // the engine's reason recorded
    size_t leftOver;  // key objects left on the token
  } cases[] = {{"key import", "C_CreateObject", true, false, GOST_R_CANNOT_IMPORT_KEY, 0},
               {"encryption start", "C_EncryptInit", true, false, GOST_R_CANNOT_START_ENCRYPTION, 0},
               {"update", "C_EncryptUpdate", false, true, GOST_R_ENCRYPTION_FAILED, 0},
               // The token refused the deletion: nothing more the cipher can do.
               {"key deletion", "C_DestroyObject", false, false, GOST_R_CANNOT_RELEASE_KEY, 1},
               // Last: the injected fault leaves the token's operation open.
               {"final inside cleanup", "C_EncryptFinal", false, false, GOST_R_CANNOT_RELEASE_KEY, 0}};
  // Every buffer is shared by the rows; only the failing module call differs.
  Bytes key(32, 7), iv(8, 9), msg = message(100), out(100);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Taken anew for each row because the deletion row leaves an object behind: the last row
    // starts at 1 and must end at 1. It also comes before the fault is set, so its own module
    // calls cannot use the fault up.
    size_t before = countObjects(CKO_SECRET_KEY);
    fault(row.function, CKR_DEVICE_ERROR);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(row.initFails ? 0 : 1, EVP_EncryptInit_ex(ctx, gost89(), nullptr, key.data(), iv.data()));
    if (!row.initFails) {
      EXPECT_EQ(row.updateFails ? 0 : 1, EVP_EncryptUpdate(ctx, out.data(), &len, msg.data(), 100));
    }
    // In the last two rows init and update succeed and the fault strikes in here. This call
    // returns nothing, so the error queue, read after it, is the only sign of the failure.
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), row.reason));
    ctl_->clear_faults();
    EXPECT_EQ(before + row.leftOver, countObjects(CKO_SECRET_KEY));
  }
}

TEST_F(TokenCipher, NewKeyReplacesTheHeldKeyObject) {
  Bytes key1(32, 1), key2(32, 2), iv(8, 3), msg = message(64), out(64);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, gost89(), nullptr, key1.data(), iv.data()));
  // The null cipher keeps the context's cipher, so the key object of key1 has to be deleted during
  // this init, not at the free.
  ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, nullptr, nullptr, key2.data(), iv.data()));
  EXPECT_EQ(1u, countObjects(CKO_SECRET_KEY));
  ASSERT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, msg.data(), 64));
  EXPECT_TRUE(gostEncrypt(key2, iv, msg) == out);
  // A new IV alone keeps the key and restarts the stream.
  ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()));
  // Without the restart these bytes would be encrypted as positions 64 to 127 of the stream and
  // would differ from the fresh encryption they are compared with.
  ASSERT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, msg.data(), 64));
  EXPECT_TRUE(gostEncrypt(key2, iv, msg) == out);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(0u, countObjects(CKO_SECRET_KEY));
}

TEST_F(TokenCipher, ReadsOnlyCryptoProAParameters) {
  // Each refused row breaks one rule only: the short IV comes with the right set and the wrong set
  // with a full IV, so the recorded reason tells which check refused it.
  struct Case {
    const char* name;
    Bytes iv;
    int nid;
    int expected;
    int reason;
  } cases[] = {
      {"CryptoPro A", Bytes(8, 0x5A), NID_id_Gost28147_89_CryptoPro_A_ParamSet, 1, 0},
      {"IV of 7 bytes", Bytes(7, 0x5A), NID_id_Gost28147_89_CryptoPro_A_ParamSet, -1, GOST_R_INVALID_IV_LENGTH},
      {"CryptoPro B", Bytes(8, 0x5A), NID_id_Gost28147_89_CryptoPro_B_ParamSet, -1, GOST_R_UNSUPPORTED_PARAMETER_SET}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, gost89(), nullptr, nullptr, nullptr));
    ASN1_TYPE* t = cipherParams(row.iv, row.nid);
    // Folds the answer into two values: anything above 0 counts as accepted, 0 and negative values
    // as refused.
    EXPECT_EQ(row.expected, EVP_CIPHER_asn1_to_param(ctx, t) > 0 ? 1 : -1);
    if (row.expected == 1) {
      EXPECT_EQ(hex(row.iv), hex(EVP_CIPHER_CTX_original_iv(ctx), 8));
    } else {
      EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), row.reason, "gost89_get_asn1_parameters_pkcs11"));
    }
    ASN1_TYPE_free(t);
    EVP_CIPHER_CTX_free(ctx);
  }
  ERR_clear_error();
}

}  // namespace

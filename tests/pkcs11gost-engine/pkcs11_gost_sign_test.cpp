// Token signatures through the engine: raw signatures verified by the
// "gost" engine, CMS signatures verified by the command-line tool, and the
// failures of a key without token link.
#include "engine_token_fixture.h"

#include <openssl/cms.h>
#include <openssl/pem.h>

#include "pkcs11_gost_internal.h"

using namespace enginetest;
using vexiltest::Bytes;
using vexiltest::hex;

namespace {

// Signs with keys on the token and has the results checked by other code: raw signatures by the
// "gost" engine through verifyWith, CMS messages in process and by the tool. The call journal
// shows which steps ran on the token. The last test walks through the ways a signature can fail
// and matches the text on standard error with the recorded error.
class TokenSignature : public EngineTokenTest {};

// Returns what EVP_PKEY_verify returns, 1 for a match and 0 for a mismatch, or -99 when the
// context could not be set up, so a set-up failure is not taken for a bad signature. A null impl
// leaves the choice of the method to OpenSSL.
int verifyWith(ENGINE* impl, EVP_PKEY* key, const Bytes& sig, const Bytes& hash) {
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, impl);
  int rc = v != nullptr && EVP_PKEY_verify_init(v) == 1 ? EVP_PKEY_verify(v, sig.data(), sig.size(), hash.data(), hash.size())
                                                       : -99;
  EVP_PKEY_CTX_free(v);
  // A mismatch can leave errors on the queue, which later checks of recorded errors would find.
  ERR_clear_error();
  return rc;
}

TEST_F(TokenSignature, SignsOnTheTokenOnEveryCurve) {
  const Bytes hash = vexiltest::unhex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677");
  for (int nid : {839, 840, 841, 842, 843, 844}) {
    SCOPED_TRACE(nid);
    EVP_PKEY* key = tokenKey(nid);
    ASSERT_NE(nullptr, key);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_sign(ctx, nullptr, &len, hash.data(), hash.size()));
    EXPECT_EQ(64u, len);
    EXPECT_TRUE(module_->journal().empty()) << "the length query touches no token";
    Bytes sig(len);
    ASSERT_EQ(1, EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()));
    EXPECT_EQ(64u, len);
    EXPECT_EQ(1u, callCount("C_Sign"));
    EVP_PKEY_CTX_free(ctx);
    // The "gost" engine's verification, directly and through our method.
    EXPECT_EQ(1, verifyWith(gostEngine(), key, sig, hash));
    EXPECT_EQ(1, verifyWith(nullptr, key, sig, hash));
    // One changed bit has to give 0, a mismatch, and not a negative error code.
    sig[10] ^= 0x01;
    EXPECT_EQ(0, verifyWith(gostEngine(), key, sig, hash));
    // The next curve expects an empty journal up to its length query and one C_Sign after it, so
    // the calls of this one have to go.
    ctl_->journal_clear();
  }
}

TEST_F(TokenSignature, CmsSignatureVerifiedByTheTool) {
  EVP_PKEY* key = tokenKey(840);
  ASSERT_NE(nullptr, key);
  X509* cert = selfSign(key, "Token signer");
  ASSERT_NE(nullptr, cert);
  writeCert(path("signer.pem"), cert);
  const std::string data = "Data signed on the token\n";
  writeFile(path("data.txt"), data);

  struct Case {
    const char* name;
    unsigned flags;
    const char* toolArgs;
  } cases[] = {{"attached", CMS_BINARY, ""}, {"detached", CMS_BINARY | CMS_DETACHED, " -content "}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ctl_->journal_clear();
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, row.flags);
    ASSERT_NE(nullptr, cms) << testing::PrintToString(drainErrors().size());
    EXPECT_GE(callCount("C_Sign"), 1u);
    EXPECT_GE(callCount("C_DigestFinal"), 1u);
    BIO* out = BIO_new_file(path("msg.pem").c_str(), "w");
    ASSERT_EQ(1, PEM_write_bio_CMS(out, cms));
    BIO_free(out);
    BIO_free(in);

    // In-process verification as well: the token hashes, the "gost"
    // engine's verification checks the signature.
    X509_STORE* store = X509_STORE_new();
    // The certificate is self-signed, so it is its own trust anchor and the store needs nothing
    // else.
    X509_STORE_add_cert(store, cert);
    BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    BIO* verified = BIO_new(BIO_s_mem());
    ctl_->journal_clear();
    // A detached message does not carry the data, so the content has to be handed in; an attached
    // one gets null and uses its own.
    EXPECT_EQ(1, CMS_verify(cms, nullptr, store, (row.flags & CMS_DETACHED) ? content : nullptr, verified,
                            CMS_BINARY));
    EXPECT_GE(callCount("C_DigestFinal"), 1u);
    EXPECT_EQ(0u, callCount("C_Sign"));
    BIO_free(verified);
    BIO_free(content);
    X509_STORE_free(store);
    CMS_ContentInfo_free(cms);
    std::string args = "cms -verify -engine gost -binary -inform PEM -in " + path("msg.pem") + " -CAfile " +
                       path("signer.pem") + " -out " + path("out.txt");
    // toolArgs ends in a space and the file's path completes it, giving " -content " plus the
    // path. For the attached message it is empty and nothing is added.
    if (*row.toolArgs) args += row.toolArgs + path("data.txt");
    std::string said = openssl(args);
    EXPECT_NE(std::string::npos, said.find("Verification successful")) << said;
    EXPECT_EQ(data, readFile(path("out.txt")));
  }
  X509_free(cert);
}

TEST_F(TokenSignature, FailuresWriteTheirTextAndRecordTheError) {
  EVP_PKEY* key = tokenKey(840);
  ASSERT_NE(nullptr, key);
  X509* cert = selfSign(key, "Token signer");
  ASSERT_NE(nullptr, cert);
  const Bytes hash(32, 0x42);
  // Each call makes a new context, so a failed signature cannot influence the next. Here the
  // buffer is given at once, without a length query.
  auto sign = [&](EVP_PKEY* k) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_NE(nullptr, ctx);
    EXPECT_EQ(1, EVP_PKEY_sign_init(ctx));
    Bytes sig(64);
    size_t len = sig.size();
    int rc = EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size());
    EVP_PKEY_CTX_free(ctx);
    return rc;
  };
  int rc = 1;

  // The certificate's public key has no token link.
  X509* plain = reparse(cert);
  ASSERT_NE(nullptr, plain);
  std::string text = captureStderr([&] { rc = sign(X509_get0_pubkey(plain)); });
  X509_free(plain);
  // A failed signature returns 0, whereas failed key decryption returns -1.
  EXPECT_EQ(0, rc);
  EXPECT_EQ("token error", text);
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_TOKEN_SIGN_FAILED, "pkey_gost01_cp_sign_pkcs11"));

  // The token refuses the signature.
  fault("C_Sign", CKR_DEVICE_ERROR);
  text = captureStderr([&] { rc = sign(key); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ("PKCS11_sign_GOST3410 error", text);
  // Taken from the queue once, because two entries must be found in the same list: the token's own
  // code and the engine's reason.
  auto errors = drainErrors();
  EXPECT_TRUE(hasError(errors, ERR_LIB_PKCS11, CKR_DEVICE_ERROR));
  EXPECT_TRUE(hasError(errors, gostErrorLib(), GOST_R_TOKEN_SIGN_FAILED));

  // A key whose record left the cache (a new login drops it): the token
  // cannot list its keys, or lists them without this one.
  EVP_PKEY_up_ref(key);
  // The reference taken just before keeps the key alive when this login drops its record.
  ASSERT_EQ(0, PKCS11_login(slot_, 0, "12345678"));
  fault("C_FindObjectsInit", CKR_DEVICE_ERROR);
  text = captureStderr([&] { rc = sign(key); });
  ctl_->clear_faults();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("enumerate keys error", text);
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_TOKEN_SIGN_FAILED));
  // With the fault cleared the listing succeeds, so now it is the search for the key that fails.
  text = captureStderr([&] { rc = sign(key); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ("search key error", text);
  // Gives back the extra reference taken before the login.
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
}

}  // namespace

// GOST R 34.10-2001 key transport through the engine, checked from the
// other side with the command-line tool: CMS encryption to a software
// recipient of the "gost" engine, decryption on the token of what the tool
// encrypted, and the transport's failure cases.
#include "engine_token_fixture.h"

#include <functional>

#include <openssl/cms.h>
#include <openssl/pem.h>

#include "pkcs11_gost_internal.h"

using namespace enginetest;
using vexiltest::Bytes;
using vexiltest::hex;

namespace {

// Runs GOST key transport between the engine under test and software keys in both directions, and
// makes it fail on purpose. encryptTo and decryptWith drive the EVP_PKEY methods directly, while
// the CMS tests reach the same transport through CMS_encrypt and CMS_decrypt. Encryption makes a
// temporary key pair on the token, and the tests that encrypt to a software key check that none of
// it stays. What happened on the token is read from the module's call journal, so a test clears
// the journal just before the calls it counts. Faults, the current token and the default cipher
// engine are shared state that a test has to put back.
class KeyTransport : public EngineTokenTest {
 protected:
  void TearDown() override {
    // Leave the default cipher engine as the start-up made it.
    ENGINE_set_default_ciphers(engine_);
    // The base class goes last, so the default ciphers are restored while the fixture is still
    // whole.
    EngineTokenTest::TearDown();
  }

  // No key with the 40-byte ephemeral id is on the token.
  bool noEphemeralKeys() {
    // The length of the id alone decides, so a lasting key with a 40-byte id would count as a
    // leftover too.
    for (const auto& id : keyIds())
      if (id.size() == 40) return false;
    return true;
  }

  // A transport made by our encryption to the public key of `cert`.
  Bytes encryptTo(EVP_PKEY* recipient, const Bytes& cek) {
    // No engine is named, so OpenSSL picks the method that belongs to the key. The checks in this
    // helper are EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failed check the code runs on, and callers see an odd or empty result.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(recipient, nullptr);
    EXPECT_NE(nullptr, ctx);
    EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    size_t len = 0;
    // With a null output the call only reports the length. The second call takes len as the
    // buffer's size and sets it to the bytes written, hence the resize after it.
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &len, cek.data(), cek.size()));
    Bytes out(len);
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, out.data(), &len, cek.data(), cek.size()));
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
  }

  // Returns the raw result of the real decryption, so a caller can tell 1 from -1. On failure cek
  // comes back empty.
  int decryptWith(EVP_PKEY* key, const Bytes& transport, Bytes* cek) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_NE(nullptr, ctx);
    EXPECT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    size_t len = 0;
    // The length query has to succeed with 32 for any transport, even for one that is not DER. A
    // bad transport therefore shows only in the second call.
    EXPECT_EQ(1, EVP_PKEY_decrypt(ctx, nullptr, &len, transport.data(), transport.size()));
    EXPECT_EQ(32u, len);
    cek->assign(len, 0);
    int rc = EVP_PKEY_decrypt(ctx, cek->data(), &len, transport.data(), transport.size());
    // Without this a failed call would leave a 32-byte buffer that looks like a key.
    cek->resize(rc == 1 ? len : 0);
    EVP_PKEY_CTX_free(ctx);
    return rc;
  }
};

// CMS encryption needs CMS_KEY_PARAM: the "gost" engine's CMS control of
// the recipient info (taken over with its key method) works only once the
// recipient's key context exists, as the openssl tool makes it.
constexpr unsigned kEncryptFlags = CMS_BINARY | CMS_KEY_PARAM;

// The paramset picks the recipient's curve and tokenCipher picks who encrypts the content. The key
// transport itself runs on the token in every row.
TEST_F(KeyTransport, CmsEncryptionIsDecryptedByTheTool) {
  struct Case {
    const char* name;
    const char* paramset;
    bool tokenCipher;  // content on the token ("pkcs11_gost") or in software ("gost")
    bool stream;       // streamed BER, as the PKI core writes it
  } cases[] = {{"CryptoPro A, token cipher", "A", true, false},
               {"CryptoPro A, software cipher, streamed", "A", false, true},
               {"XchA, token cipher, streamed", "XA", true, true},
               {"CryptoPro B, software cipher", "B", false, false}};
  const std::string data(5000, 'x');
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    SoftKey soft = makeSoftKey(dir(), std::string("r") + row.paramset, row.paramset);
    X509* cert = readCert(soft.certPem);
    ASSERT_NE(nullptr, cert);
    // CMS_encrypt is given no engine, so the default cipher engine decides where the content is
    // encrypted.
    ASSERT_EQ(1, ENGINE_set_default_ciphers(row.tokenCipher ? engine_ : gostEngine()));
    ctl_->journal_clear();

    STACK_OF(X509)* recips = sk_X509_new_null();
    // The stack borrows the certificate without taking a reference. That is why sk_X509_free frees
    // only the stack and cert needs its own X509_free.
    sk_X509_push(recips, cert);
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    unsigned flags = kEncryptFlags | (row.stream ? CMS_STREAM : 0);
    CMS_ContentInfo* cms = CMS_encrypt(recips, in, EVP_get_cipherbyname("gost89"), flags);
    ASSERT_NE(nullptr, cms);
    BIO* out = BIO_new_file(path("msg.der").c_str(), "wb");
    if (row.stream) {
      // With CMS_STREAM, CMS_encrypt only prepares the message, and the content is read from in
      // and encrypted here. So in must stay open until this call is done, and the token calls can
      // be counted only after it.
      ASSERT_EQ(1, i2d_ASN1_bio_stream(out, reinterpret_cast<ASN1_VALUE*>(cms), in, static_cast<int>(flags),
                                       ASN1_ITEM_rptr(CMS_ContentInfo)));
    } else {
      ASSERT_EQ(1, i2d_CMS_bio(out, cms));
    }
    // Freeing the BIO flushes and closes msg.der, which the tool opens below.
    BIO_free(out);
    // One recipient means one ephemeral pair and one wrap, whichever engine encrypts the content.
    // Only the C_EncryptInit count follows the row: 1 for the first, 0 for the second.
    EXPECT_EQ(1u, callCount("C_GenerateKeyPair"));
    EXPECT_EQ(1u, callCount("C_WrapKey"));
    EXPECT_EQ(row.tokenCipher ? 1u : 0u, callCount("C_EncryptInit"));
    BIO_free(in);
    CMS_ContentInfo_free(cms);
    sk_X509_free(recips);

    openssl("cms -decrypt -engine gost -binary -inform DER -in " + path("msg.der") + " -inkey " + soft.keyPem +
            " -recip " + soft.certPem + " -out " + path("out.bin"));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 5000 characters.
    EXPECT_TRUE(data == readFile(path("out.bin")));
    EXPECT_TRUE(noEphemeralKeys());
    EXPECT_EQ(0u, countObjects(CKO_SECRET_KEY));
    X509_free(cert);
  }
}

TEST_F(KeyTransport, ToolEncryptionIsDecryptedOnTheToken) {
  EVP_PKEY* key = tokenKey(840);
  ASSERT_NE(nullptr, key);
  X509* cert = selfSign(key, "Token recipient");
  ASSERT_NE(nullptr, cert);
  // The tool gets only the certificate; the private key is used through the token in CMS_decrypt
  // below.
  writeCert(path("recipient.pem"), cert);
  const std::string data = "Secret for the token key holder\n";
  writeFile(path("data.txt"), data);
  openssl("cms -encrypt -engine gost -gost89 -binary -in " + path("data.txt") + " -outform PEM -out " +
          path("msg.pem") + " " + path("recipient.pem"));

  // Content is decrypted in software, as the PKI core sets it for decryption.
  ASSERT_EQ(1, ENGINE_set_default_ciphers(gostEngine()));
  BIO* in = BIO_new_file(path("msg.pem").c_str(), "r");
  CMS_ContentInfo* cms = PEM_read_bio_CMS(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(nullptr, cms);
  ctl_->journal_clear();
  BIO* out = BIO_new(BIO_s_mem());
  // Without CMS_DEBUG_DECRYPT, OpenSSL hides a failed key decryption and goes on with a random
  // content key. With the flag the failure is reported by this call.
  ASSERT_EQ(1, CMS_decrypt(cms, key, cert, nullptr, out, CMS_DEBUG_DECRYPT | CMS_BINARY));
  char* got = nullptr;
  long n = BIO_get_mem_data(out, &got);
  // got points into memory owned by out, so the text is copied before BIO_free.
  EXPECT_EQ(data, std::string(got, n));
  EXPECT_EQ(1u, callCount("C_UnwrapKey"));
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  X509_free(cert);
}

// A caller sizes its buffer by the query, so the query has to be exact for each of these curves
// and must not need the token to find the answer.
TEST_F(KeyTransport, SizeQueryEqualsRealLengthAndTouchesNoToken) {
  for (const char* paramset : {"A", "B", "C", "XA", "XB"}) {
    SCOPED_TRACE(paramset);
    SoftKey soft = makeSoftKey(dir(), std::string("s") + paramset, paramset);
    X509* cert = readCert(soft.certPem);
    ASSERT_NE(nullptr, cert);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    Bytes cek(32, 0x11);
    // Cleared after the init call, so the empty journal speaks for the length query alone.
    ctl_->journal_clear();
    size_t query = 0;
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &query, cek.data(), cek.size()));
    EXPECT_TRUE(module_->journal().empty());
    Bytes out(query);
    size_t real = out.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, out.data(), &real, cek.data(), cek.size()));
    EXPECT_EQ(query, real);
    EVP_PKEY_CTX_free(ctx);
    X509_free(cert);
  }
  // Checked once after the loop, which covers the pairs of all five encryptions.
  EXPECT_TRUE(noEphemeralKeys());
}

TEST_F(KeyTransport, SharedUkmIsTheTransportsUkm) {
  SoftKey soft = makeSoftKey(dir(), "u", "A");
  X509* cert = readCert(soft.certPem);
  ASSERT_NE(nullptr, cert);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
  const Bytes ukm = vexiltest::unhex("A1A2A3A4A5A6A7A8");
  auto* data = static_cast<gost_pmeth_data_pkcs11*>(EVP_PKEY_CTX_get_data(ctx));
  // The context takes ownership and frees this memory, so it must come from OpenSSL's allocator
  // and not from the Bytes object.
  data->shared_ukm = static_cast<unsigned char*>(OPENSSL_memdup(ukm.data(), ukm.size()));
  Bytes cek(32, 0x33), out(512);
  size_t len = out.size();
  ctl_->journal_clear();
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, out.data(), &len, cek.data(), cek.size()));
  EXPECT_EQ(1u, callCount("C_GenerateRandom")) << "only the ephemeral id is drawn";
  const unsigned char* p = out.data();
  // d2i moves the pointer it is given past what it read, hence the separate p.
  GOST_KEY_TRANSPORT* gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(len));
  ASSERT_NE(nullptr, gkt);
  EXPECT_EQ(hex(ukm), hex(gkt->key_agreement_info->eph_iv->data, gkt->key_agreement_info->eph_iv->length));
  // 824 is also the first entry of the engine's cipher list.
  EXPECT_EQ(824, OBJ_obj2nid(gkt->key_agreement_info->cipher));
  GOST_KEY_TRANSPORT_free(gkt);
  EVP_PKEY_CTX_free(ctx);  // frees the UKM
  X509_free(cert);
  EXPECT_TRUE(noEphemeralKeys());
}

TEST_F(KeyTransport, EncryptionFailures) {
  SoftKey soft = makeSoftKey(dir(), "r", "A");
  X509* cert = readCert(soft.certPem);
  ASSERT_NE(nullptr, cert);
  EVP_PKEY* recipient = X509_get0_pubkey(cert);
  Bytes cek(32, 0x22);
  // The tweak runs between init and encryption, because it changes the context data that must
  // exist by then. A null tweak leaves the context as made.
  auto encrypt = [&](std::function<void(EVP_PKEY_CTX*)> tweak) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(recipient, nullptr);
    EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    if (tweak) tweak(ctx);
    Bytes out(512);
    size_t len = out.size();
    int rc = EVP_PKEY_encrypt(ctx, out.data(), &len, cek.data(), cek.size());
    EVP_PKEY_CTX_free(ctx);
    return rc;
  };
  // Starts as success, so a captured lambda that never ran would fail the checks on rc.
  int rc = 1;

  // No current token: nothing is generated.
  setToken(nullptr);
  EXPECT_LE(encrypt(nullptr), 0);
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_NO_CURRENT_TOKEN, "pkey_GOST01cp_encrypt_pkcs11"));
  // The journal has not been cleared in this test yet, so the zero covers everything so far,
  // including the set-up of the recipient.
  EXPECT_EQ(0u, callCount("C_GenerateKeyPair"));
  // Put back at once; otherwise the next case would fail for the missing token and not for its
  // curve.
  setToken(slot_);

  // A curve outside the GOST R 34.10-2001 sets: nothing is generated.
  std::string text = captureStderr([&] {
    rc = encrypt([](EVP_PKEY_CTX* ctx) {
      static_cast<gost_pmeth_data_pkcs11*>(EVP_PKEY_CTX_get_data(ctx))->sign_param_nid = 415;
    });
  });
  EXPECT_LE(rc, 0);
  EXPECT_EQ("bad NID\n", text);
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_BAD_NID));
  EXPECT_EQ(0u, callCount("C_GenerateKeyPair"));

  // A failure on the token leaves no ephemeral key pair behind, also after
  // the wrap. The public value is the last attribute an encryption reads before
  // the ephemeral pair's deletion, which reads the class and id of each half
  // first: count the reads of a good run to fail that one.
  ctl_->journal_clear();
  ASSERT_EQ(1, encrypt(nullptr));
  // The deletion reads two attributes of two key halves, which makes the 4. If a good run made 10
  // reads, the 6th would be the public value. A change in what is read after that value, or in the
  // deletion, has to change this number too.
  const CK_ULONG lastRead = callCount("C_GetAttributeValue") - 4;
  struct TokenFault {
    const char* name;
    const char* function;
    CK_ULONG nth;
    const char* text;  // on standard error
  } faults[] = {{"key pair generation", "C_GenerateKeyPair", 1, "unable generate efem gost key\n"},
                {"key derivation", "C_DeriveKey", 1, ""},
                {"key wrap", "C_WrapKey", 1, ""},
                {"public value", "C_GetAttributeValue", lastRead, "unable get pubkey value\n"}};
  for (const TokenFault& row : faults) {
    SCOPED_TRACE(row.name);
    ctl_->journal_clear();
    fault(row.function, CKR_DEVICE_ERROR, row.nth);
    text = captureStderr([&] { rc = encrypt(nullptr); });
    // Cleared before the token is searched for leftovers, and so that an unused fault cannot
    // strike in a later row.
    ctl_->clear_faults();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(row.text, text);
    // The journal counts refused calls as well, so the row where the generation itself fails also
    // gives one.
    EXPECT_EQ(1u, callCount("C_GenerateKeyPair"));
    EXPECT_TRUE(hasError(drainErrors(), ERR_LIB_PKCS11, CKR_DEVICE_ERROR));
    EXPECT_TRUE(noEphemeralKeys());
  }

  // So does a failed CMS encryption.
  fault("C_WrapKey", CKR_DEVICE_ERROR);
  STACK_OF(X509)* recips = sk_X509_new_null();
  sk_X509_push(recips, cert);
  BIO* in = BIO_new_mem_buf("abc", 3);
  ctl_->journal_clear();
  // CMS_STREAM is not set, so the encryption is finished inside this call and the failed wrap
  // shows here as a null message.
  EXPECT_EQ(nullptr, CMS_encrypt(recips, in, EVP_get_cipherbyname("gost89"), kEncryptFlags));
  EXPECT_EQ(1u, callCount("C_WrapKey"));
  BIO_free(in);
  sk_X509_free(recips);
  EXPECT_TRUE(noEphemeralKeys());
  EXPECT_EQ(0u, countObjects(CKO_SECRET_KEY));
  X509_free(cert);
  // The error queue belongs to the thread and would outlive the test.
  ERR_clear_error();
}

TEST_F(KeyTransport, DecryptionChecksTheTransport) {
  EVP_PKEY* key = tokenKey(840);
  ASSERT_NE(nullptr, key);
  X509* cert = selfSign(key, "Token recipient");
  ASSERT_NE(nullptr, cert);
  // 32 different bytes, so a swapped or shifted part of the key cannot go unnoticed.
  const Bytes cek = vexiltest::unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  // Parsing the certificate again gives a public key without a token link. It serves as the
  // recipient here and as the key that cannot decrypt at the end.
  X509* plain = reparse(cert);
  ASSERT_NE(nullptr, plain);
  const Bytes good = encryptTo(X509_get0_pubkey(plain), cek);
  ASSERT_FALSE(good.empty());

  // Decodes a fresh copy of the good transport, changes it and encodes it again, so a row never
  // sees the change of another.
  auto tweaked = [&](std::function<void(GOST_KEY_TRANSPORT*)> tweak) {
    const unsigned char* p = good.data();
    GOST_KEY_TRANSPORT* gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(good.size()));
    EXPECT_NE(nullptr, gkt);
    tweak(gkt);
    unsigned char* der = nullptr;
    int len = i2d_GOST_KEY_TRANSPORT(gkt, &der);
    // A failed encoding gives a negative length, which becomes an empty range.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    GOST_KEY_TRANSPORT_free(gkt);
    return out;
  };
  // Copies the bytes first, because setting the string replaces the buffer they come from. A
  // shorter length drops bytes at the end; a longer one fills up with 0x5A.
  auto cut = [](ASN1_OCTET_STRING* s, int length) {
    Bytes b(s->data, s->data + s->length);
    b.resize(length, 0x5A);
    ASN1_OCTET_STRING_set(s, b.data(), length);
  };
  struct Case {
    const char* name;
    std::function<void(GOST_KEY_TRANSPORT*)> tweak;
    int expected;
    // A reason can stand beside a success: the row with the unknown parameter set records its
    // error, yet the key still decrypts to the same 32 bytes.
    int reason;  // recorded by the engine, 0: none
  } cases[] = {
      {"as made", [](GOST_KEY_TRANSPORT*) {}, 1, 0},
      {"parameter set D", [](GOST_KEY_TRANSPORT* g) { g->key_agreement_info->cipher = OBJ_nid2obj(827); }, 1, 0},
      {"unknown parameter set", [](GOST_KEY_TRANSPORT* g) { g->key_agreement_info->cipher = OBJ_nid2obj(NID_sha256); },
       1, GOST_R_UNKNOWN_CIPHER_PARAMETER_SET},
      {"UKM of 7 bytes", [&](GOST_KEY_TRANSPORT* g) { cut(g->key_agreement_info->eph_iv, 7); }, -1,
       GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
      {"MAC of 5 bytes", [&](GOST_KEY_TRANSPORT* g) { cut(g->key_info->imit, 5); }, -1,
       GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
      {"encrypted key of 33 bytes", [&](GOST_KEY_TRANSPORT* g) { cut(g->key_info->encrypted_key, 33); }, -1,
       GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
      {"no ephemeral key",
       [](GOST_KEY_TRANSPORT* g) {
         X509_PUBKEY_free(g->key_agreement_info->ephem_key);
         // Both the encoding and the final free walk this field, so it must not keep the freed
         // pointer.
         g->key_agreement_info->ephem_key = nullptr;
       },
       -1, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
      {"flipped MAC", [](GOST_KEY_TRANSPORT* g) { g->key_info->imit->data[0] ^= 1; }, -1,
       GOST_R_TOKEN_KEY_TRANSPORT_FAILED},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ERR_clear_error();
    Bytes got;
    EXPECT_EQ(row.expected, decryptWith(key, tweaked(row.tweak), &got));
    auto errors = drainErrors();
    if (row.expected == 1) {
      EXPECT_EQ(hex(cek), hex(got));
    }
    // 0 means that the recorded errors are not looked at, not that there are none.
    if (row.reason != 0) {
      EXPECT_TRUE(hasError(errors, gostErrorLib(), row.reason));
    }
  }
  // Not DER at all.
  Bytes got;
  // 0x30 is the SEQUENCE tag and, as the second byte, a length of 48, but only 8 bytes follow, so
  // the decoding fails.
  EXPECT_EQ(-1, decryptWith(key, Bytes(10, 0x30), &got));
  EXPECT_TRUE(
      hasError(drainErrors(), gostErrorLib(), GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO, "pkey_GOST01cp_decrypt_pkcs11"));

  // A key without token link cannot decrypt.
  std::string text = captureStderr([&] { EXPECT_EQ(-1, decryptWith(X509_get0_pubkey(plain), good, &got)); });
  EXPECT_EQ("token error", text);
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_TOKEN_KEY_TRANSPORT_FAILED));
  X509_free(plain);
  X509_free(cert);
}

}  // namespace

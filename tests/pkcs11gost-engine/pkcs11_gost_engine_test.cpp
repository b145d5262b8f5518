// Binding, control commands, selectors and the NID 811 methods of the engine
// "pkcs11_gost", checked against the "gost" engine and the command-line tool.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "engine_support.h"
#include "pkcs11_gost.h"
#include "pkcs11_gost_internal.h"
#include "test_util.h"

using namespace enginetest;

namespace {

// Frees an engine object bound here and not in OpenSSL's list. Binding
// registered it in OpenSSL's method tables, so it is taken out of them first.
// Its method selectors hand out the method objects it shares with the loaded
// engine, which ENGINE_free would free, and its destroy function forgets
// them: both are cleared so that the loaded engine keeps its methods.
void freeBoundEngine(ENGINE* e) {
  // OpenSSL's method tables keep a bare pointer without a reference, so an entry left behind would
  // dangle once the engine is freed.
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_RAND(e);
  ENGINE_set_pkey_meths(e, nullptr);
  ENGINE_set_pkey_asn1_meths(e, nullptr);
  ENGINE_set_destroy_function(e, nullptr);
  // Drops the one reference that ENGINE_new gave.
  ENGINE_free(e);
}

// A freshly bound engine object with its own (empty) state.
struct FreshEngine {
  // Set before the constructor body runs, so bind_fn gets a live object.
  ENGINE* e = ENGINE_new();
  FreshEngine() { EXPECT_EQ(1, bind_fn(e, nullptr)); }
  ~FreshEngine() { freeBoundEngine(e); }
  // Two copies would free the same engine twice.
  FreshEngine(const FreshEngine&) = delete;
  FreshEngine& operator=(const FreshEngine&) = delete;
};

TEST(EngineBinding, LoadedEngineIsFoundInitialisedAndDefault) {
  ENGINE* e = pkcs11Engine();
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("pkcs11_gost", ENGINE_get_id(e));
  EXPECT_STREQ("pkcs11 gost engine", ENGINE_get_name(e));
  // Asks OpenSSL's default tables by NID, the same lookup that a digest init with a null engine
  // makes. Cipher and random generator are checked the same way below.
  ENGINE* md = ENGINE_get_digest_engine(NID_id_GostR3411_94);
  EXPECT_EQ(e, md);
  ENGINE_free(md);
  ENGINE* ciph = ENGINE_get_cipher_engine(NID_id_Gost28147_89);
  EXPECT_EQ(e, ciph);
  ENGINE_free(ciph);
  ENGINE* rnd = ENGINE_get_default_RAND();
  EXPECT_EQ(e, rnd);
  ENGINE_free(rnd);
  // The "gost" algorithms are known by name.
  EXPECT_NE(nullptr, EVP_get_cipherbyname("gost89"));
  EXPECT_NE(nullptr, EVP_get_cipherbyname("gost89-cnt"));
  EXPECT_NE(nullptr, EVP_get_digestbyname("md_gost94"));
  EXPECT_NE(nullptr, EVP_get_digestbyname("gost-mac"));
}

TEST(EngineBinding, WrongIdIsRefusedNullIdAccepted) {
  ENGINE* e = ENGINE_new();
  // Starts at -1 so that the 0 below can only come from the call inside the lambda.
  int rc = -1;
  std::string err = captureStderr([&] { rc = bind_fn(e, "gost"); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ("bad engine id\n", err);
  // The id is checked before anything is written into the object, which is why the same object can
  // be bound afterwards.
  EXPECT_EQ(nullptr, ENGINE_get_id(e));
  EXPECT_EQ(1, bind_fn(e, nullptr));
  EXPECT_STREQ("pkcs11_gost", ENGINE_get_id(e));
  freeBoundEngine(e);
}

// A later start-up in the same process loads the engines again; OpenSSL 3
// still lists the first "pkcs11_gost", whose methods must stay intact.
TEST(EngineBinding, LoadingAgainKeepsTheLoadedEngine) {
  ENGINE* e = pkcs11Engine();
  // The pointers are kept, not just tested, so that the checks after the second load can tell the
  // same method objects from new ones.
  const EVP_PKEY_METHOD* pmeth = ENGINE_get_pkey_meth(e, 811);
  const EVP_PKEY_ASN1_METHOD* ameth = ENGINE_get_pkey_asn1_meth(e, 811);
  ASSERT_NE(nullptr, pmeth);
  ASSERT_NE(nullptr, ameth);
  ENGINE_load_pkcs11_gost();
  // The second load must leave no error in the queue although the id is already taken.
  EXPECT_EQ(0ul, ERR_peek_error());
  ENGINE* found = ENGINE_by_id(PKCS11_GOST_ENGINE_ID);
  // The list still hands out the first object. ENGINE_by_id adds a reference, which is given back
  // right after.
  EXPECT_EQ(e, found);
  ENGINE_free(found);
  EXPECT_EQ(pmeth, ENGINE_get_pkey_meth(e, 811));
  EXPECT_EQ(ameth, ENGINE_get_pkey_asn1_meth(e, 811));
  EXPECT_NE(nullptr, ENGINE_get_pkey_meth(e, 815));
  EXPECT_NE(nullptr, ENGINE_get_pkey_asn1_meth(e, 815));
  ERR_clear_error();
}

TEST(EngineCommands, TableListsFourCommandsInOrder) {
  // The table is walked row by row with d up to its end mark, a row with number 0 and a null name.
  // The token getter and the two hash flag commands are not in it: they work through ENGINE_ctrl
  // by number, but cannot be found by name.
  const ENGINE_CMD_DEFN* d = ENGINE_get_cmd_defns(pkcs11Engine());
  ASSERT_NE(nullptr, d);
  struct Row {
    unsigned int num;
    const char* name;
    unsigned int flags;
  } rows[] = {{200, "SO_PATH", ENGINE_CMD_FLAG_STRING},
              {203, "VERBOSE", ENGINE_CMD_FLAG_NO_INPUT},
              {204, "QUIET", ENGINE_CMD_FLAG_NO_INPUT},
              {205, "SET_TOKEN", ENGINE_CMD_FLAG_INTERNAL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.num, d->cmd_num);
    EXPECT_STREQ(row.name, d->cmd_name);
    EXPECT_EQ(row.flags, d->cmd_flags);
    ++d;
  }
  EXPECT_EQ(0u, d->cmd_num);
  EXPECT_EQ(nullptr, d->cmd_name);
}

TEST(EngineCommands, UnhandledCommandsAnswerZero) {
  ENGINE* e = pkcs11Engine();
  // SO_PATH and QUIET are listed in the table and still answer 0, the same as number 209, which
  // the table does not have.
  EXPECT_EQ(0, ENGINE_ctrl(e, PKCS11_GOST_CMD_SO_PATH, 0, (void*)"/x", nullptr));
  EXPECT_EQ(0, ENGINE_ctrl(e, PKCS11_GOST_CMD_QUIET, 0, nullptr, nullptr));
  EXPECT_EQ(0, ENGINE_ctrl_cmd_string(e, "QUIET", nullptr, 0));
  EXPECT_EQ(0, ENGINE_ctrl(e, 209, 0, nullptr, nullptr));
  ERR_clear_error();
}

TEST(EngineCommands, TokenAndHashFlagRoundTrip) {
  FreshEngine fresh;
  // A value that is neither null nor a real slot, so reading null afterwards proves that the
  // command wrote to it. The flag starts at -1 for the same reason.
  PKCS11_SLOT* got = reinterpret_cast<PKCS11_SLOT*>(0x1);
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_TOKEN, 0, &got, nullptr));
  EXPECT_EQ(nullptr, got) << "no token before SET_TOKEN";
  long flag = -1;
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_SOFT_HASH, 0, &flag, nullptr));
  EXPECT_EQ(0, flag);

  // Only its address matters here; the engine hands back the same pointer.
  PKCS11_SLOT slot{};
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_SET_TOKEN, 0, &slot, nullptr));
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_TOKEN, 0, &got, nullptr));
  EXPECT_EQ(&slot, got);
  // The flag travels in the integer argument, not through a pointer. The 5 comes back as 5, not
  // reduced to 1.
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_SET_SOFT_HASH, 5, nullptr, nullptr));
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_SOFT_HASH, 0, &flag, nullptr));
  EXPECT_EQ(5, flag);

  // Null pointers answer 1 and change nothing.
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_TOKEN, 0, nullptr, nullptr));
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_SOFT_HASH, 0, nullptr, nullptr));
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_TOKEN, 0, &got, nullptr));
  EXPECT_EQ(&slot, got);
  EXPECT_EQ(1, ENGINE_ctrl(fresh.e, PKCS11_GOST_CMD_GET_SOFT_HASH, 0, &flag, nullptr));
  EXPECT_EQ(5, flag);

  // The state is the engine object's own: the loaded engine did not change.
  PKCS11_SLOT* loaded = nullptr;
  ENGINE_ctrl(pkcs11Engine(), PKCS11_GOST_CMD_GET_TOKEN, 0, &loaded, nullptr);
  EXPECT_NE(&slot, loaded);
}

TEST(EngineSelectors, DigestCipherAndKeyMethods) {
  ENGINE* e = pkcs11Engine();
  const int* nids = nullptr;
  ENGINE_DIGESTS_PTR digests = ENGINE_get_digests(e);
  // With a null output pointer a selector answers the number of its NIDs and points nids at its
  // own list, which is not to be freed.
  EXPECT_EQ(2, digests(e, nullptr, &nids, 0));
  EXPECT_EQ(809, nids[0]);
  EXPECT_EQ(815, nids[1]);
  ENGINE_CIPHERS_PTR ciphers = ENGINE_get_ciphers(e);
  EXPECT_EQ(1, ciphers(e, nullptr, &nids, 0));
  EXPECT_EQ(813, nids[0]);
  ENGINE_PKEY_METHS_PTR pmeths = ENGINE_get_pkey_meths(e);
  EXPECT_EQ(2, pmeths(e, nullptr, &nids, 0));
  EXPECT_EQ(811, nids[0]);
  EXPECT_EQ(815, nids[1]);
  ENGINE_PKEY_ASN1_METHS_PTR ameths = ENGINE_get_pkey_asn1_meths(e);
  EXPECT_EQ(2, ameths(e, nullptr, &nids, 0));

  // 815 hands out the "gost" engine's MAC digest object itself.
  EXPECT_EQ(ENGINE_get_digest(gostEngine(), 815), ENGINE_get_digest(e, 815));
  const EVP_MD* md = ENGINE_get_digest(e, 809);
  ASSERT_NE(nullptr, md);
  // The digest 809 is the engine's own object, unlike 815, since it has to run on the token.
  EXPECT_NE(ENGINE_get_digest(gostEngine(), 809), md);
  EXPECT_EQ(32, EVP_MD_get_size(md));
  EXPECT_EQ(32, EVP_MD_get_block_size(md));
  const EVP_CIPHER* c = ENGINE_get_cipher(e, 813);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0x333ul, EVP_CIPHER_get_flags(c));
  EXPECT_EQ(32, EVP_CIPHER_get_key_length(c));
  EXPECT_EQ(8, EVP_CIPHER_get_iv_length(c));
  // Block size 1 makes OpenSSL treat it as a stream cipher: no padding, and an update returns as
  // many bytes as it is given.
  EXPECT_EQ(1, EVP_CIPHER_get_block_size(c));
  EXPECT_EQ(nullptr, ENGINE_get_cipher(e, 814));
  EXPECT_NE(nullptr, ENGINE_get_pkey_meth(e, 811));
  EXPECT_NE(nullptr, ENGINE_get_pkey_meth(e, 815));
  EXPECT_EQ(nullptr, ENGINE_get_pkey_meth(e, 812));
  // The lookups of 814 and 812 fail as intended and leave errors in the queue.
  ERR_clear_error();

  // 811: the "gost" verification unchanged and no generation or derivation
  // in software; 815: the "gost" MAC functions, key generation without init.
  const EVP_PKEY_METHOD* ours = ENGINE_get_pkey_meth(e, 811);
  const EVP_PKEY_METHOD* theirs = ENGINE_get_pkey_meth(gostEngine(), 811);
  ASSERT_NE(nullptr, ours);
  ASSERT_NE(nullptr, theirs);
  // The getters write both functions, so each pointer below holds what the method object has, null
  // where nothing is set.
  int (*vinit)(EVP_PKEY_CTX*) = nullptr, (*tinit)(EVP_PKEY_CTX*) = nullptr;
  int (*vours)(EVP_PKEY_CTX*, const unsigned char*, size_t, const unsigned char*, size_t) = nullptr;
  int (*vtheirs)(EVP_PKEY_CTX*, const unsigned char*, size_t, const unsigned char*, size_t) = nullptr;
  EVP_PKEY_meth_get_verify(ours, &vinit, &vours);
  EVP_PKEY_meth_get_verify(theirs, &tinit, &vtheirs);
  EXPECT_EQ(nullptr, vinit);
  // Compares the function pointers: a verification runs the very code of the "gost" engine.
  EXPECT_EQ(vtheirs, vours);
  int (*ginit)(EVP_PKEY_CTX*) = nullptr;
  int (*gen)(EVP_PKEY_CTX*, EVP_PKEY*) = nullptr;
  EVP_PKEY_meth_get_keygen(ours, &ginit, &gen);
  EXPECT_EQ(nullptr, ginit);
  EXPECT_EQ(nullptr, gen);
  EVP_PKEY_meth_get_paramgen(ours, &ginit, &gen);
  EXPECT_EQ(nullptr, ginit);
  EXPECT_EQ(nullptr, gen);
  int (*dinit)(EVP_PKEY_CTX*) = nullptr;
  int (*derive)(EVP_PKEY_CTX*, unsigned char*, size_t*) = nullptr;
  EVP_PKEY_meth_get_derive(ours, &dinit, &derive);
  EXPECT_EQ(nullptr, derive);
  int (*scinit)(EVP_PKEY_CTX*, EVP_MD_CTX*) = nullptr;
  int (*signctx)(EVP_PKEY_CTX*, unsigned char*, size_t*, EVP_MD_CTX*) = nullptr;
  EVP_PKEY_meth_get_signctx(ours, &scinit, &signctx);
  EXPECT_EQ(nullptr, signctx);
  int (*mscinit)(EVP_PKEY_CTX*, EVP_MD_CTX*) = nullptr, (*tscinit)(EVP_PKEY_CTX*, EVP_MD_CTX*) = nullptr;
  int (*mgen)(EVP_PKEY_CTX*, EVP_PKEY*) = nullptr, (*tgen)(EVP_PKEY_CTX*, EVP_PKEY*) = nullptr;
  // Here signctx only takes the second output of the getter; the init functions are what is
  // compared.
  EVP_PKEY_meth_get_signctx(ENGINE_get_pkey_meth(e, 815), &mscinit, &signctx);
  EVP_PKEY_meth_get_signctx(ENGINE_get_pkey_meth(gostEngine(), 815), &tscinit, &signctx);
  EXPECT_EQ(tscinit, mscinit);
  EVP_PKEY_meth_get_keygen(ENGINE_get_pkey_meth(e, 815), &ginit, &mgen);
  // Generation works without an init function, so a null here is expected while the generator
  // itself must be the "gost" one.
  EXPECT_EQ(nullptr, ginit);
  EVP_PKEY_meth_get_keygen(ENGINE_get_pkey_meth(gostEngine(), 815), &ginit, &tgen);
  EXPECT_EQ(tgen, mgen);
  ERR_clear_error();

  // The MAC key method is the "gost" one's: a MAC through our default engine
  // equals the one the "gost" engine computes itself.
  const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const char msg[] = "imitovstavka of a short message";
  // Takes the engine to use; null means the default one. It returns only the bytes that were
  // written, so a different MAC length shows up as well as a different value.
  auto mac = [&](ENGINE* with) {
    EVP_PKEY* k = EVP_PKEY_new_mac_key(815, with, key, sizeof(key));
    EXPECT_NE(nullptr, k);
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EXPECT_EQ(1, EVP_DigestSignInit(m, nullptr, EVP_get_digestbynid(815), with, k));
    // Here sizeof counts the closing zero byte too, the same for both engines.
    EXPECT_EQ(1, EVP_DigestSignUpdate(m, msg, sizeof(msg)));
    unsigned char out[16];
    // Goes in as the room in out and comes back as the length written.
    size_t len = sizeof(out);
    EXPECT_EQ(1, EVP_DigestSignFinal(m, out, &len));
    EVP_MD_CTX_free(m);
    EVP_PKEY_free(k);
    return vexiltest::hex(out, len);
  };
  EXPECT_EQ(mac(gostEngine()), mac(nullptr));
}

// Tests that share one software key with its certificate, made once for the suite because the
// tests only read the files. What a test changes belongs to contexts it creates itself.
class GostKeyMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Called for its effect: the engines have to be loaded before the tests parse GOST keys.
    pkcs11Engine();
    dir_ = new vexiltest::TempDir("engine");
    key_ = makeSoftKey(dir_->path(), "soft", "A");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static vexiltest::TempDir* dir_;
  static SoftKey key_;
};
vexiltest::TempDir* GostKeyMethods::dir_ = nullptr;
SoftKey GostKeyMethods::key_;

TEST_F(GostKeyMethods, CertificateKeyParsesAsWithTheGostEngine) {
  X509* cert = readCert(key_.certPem);
  ASSERT_NE(nullptr, cert);
  EVP_PKEY* pub = X509_get_pubkey(cert);
  ASSERT_NE(nullptr, pub);
  EXPECT_EQ(811, EVP_PKEY_get_base_id(pub));
  // Borrowed from pub, so it is not freed here and is valid only as long as pub.
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pub));
  ASSERT_NE(nullptr, ec);
  EXPECT_EQ(840, EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)));
  // Our re-encoding equals what the tool prints with the "gost" engine.
  BIO* b = BIO_new(BIO_s_mem());
  ASSERT_EQ(1, PEM_write_bio_PUBKEY(b, pub));
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data pointer leads into the BIO's memory and has no closing zero, so the text is copied by
  // length before the BIO is freed.
  std::string ours(data, n);
  BIO_free(b);
  std::string tool = openssl("x509 -engine gost -in " + key_.certPem + " -noout -pubkey");
  // Searches instead of comparing, so other text around the key in the tool's output does no harm.
  // The key block itself has to match in full.
  EXPECT_NE(std::string::npos, tool.find(ours)) << tool << "\nours:\n" << ours;
  EVP_PKEY_free(pub);
  X509_free(cert);
}

TEST_F(GostKeyMethods, PrivateKeyIsNotReadable) {
  // The key is sound: the tool reads it with the "gost" engine.
  EXPECT_NE(std::string::npos, openssl("pkey -engine gost -in " + key_.keyPem + " -noout -text").find("Private key"));
  BIO* b = BIO_new_file(key_.keyPem.c_str(), "r");
  ASSERT_NE(nullptr, b);
  // Null is the expected result: read through the default engine, the private key is refused.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  EXPECT_EQ(nullptr, k);
  // Does nothing for the expected null and releases the key if one was read after all.
  EVP_PKEY_free(k);
  BIO_free(b);
  ERR_clear_error();
}

TEST_F(GostKeyMethods, ContextAcceptsOnlyGost94Digest) {
  X509* cert = readCert(key_.certPem);
  ASSERT_NE(nullptr, cert);
  EVP_PKEY* pub = X509_get_pubkey(cert);
  ASSERT_NE(nullptr, pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  ASSERT_NE(nullptr, ctx);
  // The engine's own record for this context. The test reads it directly because the curve and
  // digest in it are what a copy has to carry over.
  auto* data = static_cast<gost_pmeth_data_pkcs11*>(EVP_PKEY_CTX_get_data(ctx));
  ASSERT_NE(nullptr, data);
  // Already filled in when the context is made, from the curve of the key, before any operation is
  // started.
  EXPECT_EQ(840, data->sign_param_nid);
  // OpenSSL takes a signature digest only on a context that is set up for signing or verifying, so
  // this comes before the digest calls.
  ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
  ERR_clear_error();
  EXPECT_EQ(0, EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()));
  auto errors = drainErrors();
  EXPECT_TRUE(hasError(errors, gostErrorLib(), GOST_R_INVALID_DIGEST_TYPE, "pkey_gost_ctrl_pkcs11"));
  EXPECT_STREQ("invalid digest type", ERR_reason_error_string(ERR_PACK(gostErrorLib(), 0, GOST_R_INVALID_DIGEST_TYPE)));
  const EVP_MD* gost94 = EVP_get_digestbyname("md_gost94");
  EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(ctx, gost94));
  // The accepted digest is kept as the pointer itself, and the copy further down is compared with
  // the same pointer.
  EXPECT_EQ(gost94, data->md);

  // An answer of 1 means accepted and -2 is OpenSSL's value for a command that is not supported.
  struct Case {
    const char* name;
    int type;
    int expected;
  } cases[] = {{"PKCS7_SIGN", EVP_PKEY_CTRL_PKCS7_SIGN, 1}, {"DIGESTINIT", EVP_PKEY_CTRL_DIGESTINIT, 1},
               {"CMS_ENCRYPT", EVP_PKEY_CTRL_CMS_ENCRYPT, 1}, {"CMS_DECRYPT", EVP_PKEY_CTRL_CMS_DECRYPT, 1},
               {"CMS_SIGN", EVP_PKEY_CTRL_CMS_SIGN, 1},     {"PEER_KEY", EVP_PKEY_CTRL_PEER_KEY, -2},
               {"PKCS7_ENCRYPT", EVP_PKEY_CTRL_PKCS7_ENCRYPT, -2}, {"SET_MAC_KEY", EVP_PKEY_CTRL_SET_MAC_KEY, -2},
               {"SET_IV", EVP_PKEY_CTRL_SET_IV, -2},       {"GOST_PARAMSET", EVP_PKEY_ALG_CTRL + 1, -2}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Calls the control function directly, because EVP_PKEY_CTX_ctrl would first apply OpenSSL's
    // own checks on the operation under way.
    EXPECT_EQ(row.expected, pkey_gost_ctrl_pkcs11(ctx, row.type, 0, nullptr));
  }
  // Answered with 1 although the value names no parameter set; the curve number stays 840, as the
  // copy below shows.
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "whatever"));

  // A copy starts with the same fields and without a shared UKM of its own.
  data->shared_ukm = static_cast<unsigned char*>(OPENSSL_zalloc(8));
  EVP_PKEY_CTX* dup = EVP_PKEY_CTX_dup(ctx);
  ASSERT_NE(nullptr, dup);
  auto* copied = static_cast<gost_pmeth_data_pkcs11*>(EVP_PKEY_CTX_get_data(dup));
  ASSERT_NE(nullptr, copied);
  EXPECT_NE(data, copied);
  EXPECT_EQ(840, copied->sign_param_nid);
  EXPECT_EQ(gost94, copied->md);
  EXPECT_EQ(nullptr, copied->shared_ukm);
  EVP_PKEY_CTX_free(dup);
  EVP_PKEY_CTX_free(ctx);  // frees the UKM
  EVP_PKEY_free(pub);
  X509_free(cert);
  ERR_clear_error();
}

TEST_F(GostKeyMethods, ErrorLibraryIsApartFromTokenLibraryAndGostEngine) {
  // The module's return values are recorded under the token library's number and the engine's
  // reasons under this one, so the number tells whose reason code it is.
  int lib = gostErrorLib();
  EXPECT_NE(ERR_LIB_PKCS11, lib);
  EXPECT_STREQ("GOST engine", ERR_lib_error_string(ERR_PACK(lib, 0, 0)));
  // The "gost" engine's own errors carry another library number.
  X509* cert = readCert(key_.certPem);
  ASSERT_NE(nullptr, cert);
  // Names the "gost" engine, so its own verification runs and records the error.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), gostEngine());
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
  // ERR_peek_error gives the oldest entry, so the queue is emptied to make that entry come from
  // the verification.
  ERR_clear_error();
  // A signature of a 1 followed by zeros, which cannot fit the hash.
  unsigned char sig[64] = {1}, hash[32] = {2};
  // A refusal may be 0 or negative, so the check is only that it is not 1.
  EXPECT_NE(1, EVP_PKEY_verify(ctx, sig, sizeof(sig), hash, sizeof(hash)));
  unsigned long e = ERR_peek_error();
  ASSERT_NE(0ul, e);
  EXPECT_NE(lib, ERR_GET_LIB(e));
  EXPECT_NE(ERR_LIB_PKCS11, ERR_GET_LIB(e));
  ERR_clear_error();
  EVP_PKEY_CTX_free(ctx);
  X509_free(cert);
}

// Runs last in this program: VERBOSE cannot be undone.
TEST(EngineVerbose, TextsOnStandardError) {
  // The tokens and flags set below stay in this object; the loaded engine keeps its current token.
  FreshEngine fresh;
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(fresh.e, "VERBOSE", nullptr, 0));
  char label[] = "Label One";
  char model[] = "Vexil SIGNA";
  PKCS11_TOKEN token{};
  token.model = model;
  PKCS11_SLOT slot{};
  slot.token = &token;
  long flag = 0;
  // The rows run in order and build on each other. The first sets the label, the second removes it
  // so that the model is printed, and the third takes the token out of the slot. Each row that
  // gets the hash flag reads what the row before it set.
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* text;
  } cases[] = {
      {"set token, label", [&] { token.label = label; ENGINE_ctrl(fresh.e, 205, 0, &slot, nullptr); },
       "Engine use token: Label One\n"},
      {"set token, model", [&] { token.label = nullptr; ENGINE_ctrl(fresh.e, 205, 0, &slot, nullptr); },
       "Engine use token: Vexil SIGNA\n"},
      {"set token, empty slot", [&] { slot.token = nullptr; ENGINE_ctrl(fresh.e, 205, 0, &slot, nullptr); },
       "Engine use token: (no token)\n"},
      {"set hash 0", [&] { ENGINE_ctrl(fresh.e, 207, 0, nullptr, nullptr); }, "Engine use soft hash(set): flase\n"},
      {"get hash 0", [&] { ENGINE_ctrl(fresh.e, 208, 0, &flag, nullptr); }, "Engine use soft hash(get): false\n"},
      {"set hash 1", [&] { ENGINE_ctrl(fresh.e, 207, 1, nullptr, nullptr); }, "Engine use soft hash(set): true\n"},
      {"get hash 1", [&] { ENGINE_ctrl(fresh.e, 208, 0, &flag, nullptr); }, "Engine use soft hash(get): true\n"},
      {"init", [&] { ENGINE_init(fresh.e); ENGINE_finish(fresh.e); }, "initializing engine\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The whole captured text has to match, so a step may print its one line and nothing else.
    EXPECT_EQ(row.text, captureStderr(row.fn));
  }
}

}  // namespace

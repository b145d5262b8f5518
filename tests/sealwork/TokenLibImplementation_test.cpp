// The token library wrapper against the soft token, and the codes its failures give.
#include "softtoken_fixture.h"

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "OpensslException.h"
#include "OpensslPointer.h"
#include "OpensslWrapper.h"
#include "TokenLibWrapper.h"

namespace {

// Reads the failure that the last library call left in the OpenSSL error queue. Building the
// exception is expected to take the error and leave the queue empty. The check on the next line
// holds it to that, because a leftover entry would be reported as the cause of a later failure.
std::string failure(const OpensslWrapper* openssl, int* code) {
  OpensslException e(openssl);
  *code = e.errorCode();
  EXPECT_EQ(0UL, ERR_peek_error());
  return e.what();
}

// Each test gets a fresh fixture object, so `lib` is fetched again through instance() after the
// previous TearDown has called release(). The tests drive the library through the wrapper only,
// and the soft token behind it takes its content from `store`.
class TokenLibWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexiltest::TokenOptions token;
    // Two tries let one wrong PIN be followed by a good login in ForwardsResultsAndErrors, while
    // two wrong ones lock the PIN in LockedPin. The loop there runs exactly this many times, so
    // both numbers must change together.
    token.maxTries = 2;
    store.addToken(token);
    ERR_clear_error();
    ctx = lib->CTX_new();
    ASSERT_NE(nullptr, ctx);
  }
  // Undoes the setup in reverse: the slot list first, while the context it came from still has its
  // module, then the module, then the context. GoogleTest runs this after a fatal failure too, so
  // `slots` and `loaded` tell how far the test got. The wrapper is released last because every
  // call above goes through it.
  void TearDown() override {
    if (slots) lib->release_all_slots(ctx, slots, count);
    if (loaded) {
      EXPECT_EQ(0, lib->CTX_unload(ctx));
    }
    lib->CTX_free(ctx);
    TokenLibWrapper::release();
    ERR_clear_error();
  }

  // Loads the soft token module and lists its one slot into `slot`.
  void loadSlot() {
    // A fatal assertion in a helper returns from the helper only. Callers therefore wrap
    // loadSlot() in ASSERT_NO_FATAL_FAILURE, as otherwise the test would go on with a null `slot`.
    ASSERT_EQ(0, lib->CTX_load(ctx, vexiltest::softTokenModulePath()));
    loaded = true;
    ASSERT_EQ(0, lib->enumerate_slots(ctx, &slots, &count));
    ASSERT_EQ(1u, count);
    // Points into the array that `slots` owns, so it is good only until release_all_slots.
    slot = &slots[0];
    ASSERT_NE(nullptr, slot->token);
  }

  vexiltest::SoftTokenStore store;
  const TokenLibWrapper* lib = TokenLibWrapper::instance();
  const OpensslWrapper* openssl = OpensslWrapper::instance();
  PKCS11_ctx_st* ctx = nullptr;
  PKCS11_slot_st* slots = nullptr;
  unsigned int count = 0;
  PKCS11_slot_st* slot = nullptr;
  bool loaded = false;
};

TEST_F(TokenLibWrapperTest, ForwardsResultsAndErrors) {
  int code = 0;
  // A failed load must leave the context usable, since loadSlot() loads the real module into the
  // same one below. `loaded` stays false here, so TearDown does not unload a module that never
  // came in.
  EXPECT_EQ(-1, lib->CTX_load(ctx, "/nonexistent/libnothing.so"));
  EXPECT_EQ("error:40000401:PKCS11 library:PKCS11_CTX_load:Unable to load PKCS#11 module", failure(openssl, &code));
  EXPECT_EQ(101, code);

  ASSERT_NO_FATAL_FAILURE(loadSlot());
  EXPECT_EQ(0UL, lib->get_slotid_from_slot(slot));

  // The second argument picks the role: 0 is the user, 1 the security officer. The low bits of the
  // packed error carry the module's own return value, so 0x400000A0 ends in 0xA0,
  // CKR_PIN_INCORRECT, and errorCode() turns that into 105.
  EXPECT_EQ(-1, lib->login(slot, 0, "00000000"));
  EXPECT_EQ("error:400000A0:PKCS11 library:PKCS11_login:PIN incorrect", failure(openssl, &code));
  EXPECT_EQ(105, code);
  ASSERT_EQ(0, lib->login(slot, 0, "12345678"));

  unsigned char random[16] = {0};
  EXPECT_EQ(0, lib->generate_random(slot, random, sizeof random));

  // The id is 0xee followed by 19 zero bytes and no key has it. Finding nothing is not a failure:
  // the answer is null and the error queue stays empty, so a caller cannot use the queue to tell
  // that a key is absent.
  const unsigned char unknown[20] = {0xee};
  EXPECT_EQ(nullptr, lib->find_key_by_id(slot->token, unknown, sizeof unknown));
  EXPECT_EQ(0UL, ERR_peek_error());

  EXPECT_EQ(0, lib->logout(slot));
}

TEST_F(TokenLibWrapperTest, KeyOperations) {
  // Token keys are OpenSSL keys of the GOST engine's type.
  ENGINE* gost = ENGINE_by_id("gost");
  // Without the engine this test fails at once, while the table test further down leaves out just
  // the rows that need it.
  ASSERT_NE(nullptr, gost);
  ASSERT_EQ(1, ENGINE_init(gost));
  // Registration puts the engine's key methods into OpenSSL's global tables, where they are looked
  // up when a key of that type is made. It has to come before the token's keys are turned into
  // OpenSSL keys. Afterwards ENGINE_finish gives back the reference from ENGINE_init, and
  // ENGINE_free the one from ENGINE_by_id.
  ASSERT_EQ(1, ENGINE_register_pkey_asn1_meths(gost));
  ASSERT_EQ(1, ENGINE_register_pkey_meths(gost));
  ENGINE_finish(gost);
  ENGINE_free(gost);

  ASSERT_NO_FATAL_FAILURE(loadSlot());
  ASSERT_EQ(0, lib->login(slot, 0, "12345678"));
  int code = 0;

  // GOST R 34.10-2001 key pair on the CryptoPro A parameter set.
  const unsigned char paramSet[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
  const unsigned char id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // The text after << is evaluated only when the assertion fails, so on success no exception is
  // built and the error queue is not touched.
  ASSERT_EQ(0, lib->generate_GOST_key(slot->token, paramSet, sizeof paramSet, id, sizeof id, nullptr, 0))
      << OpensslException(openssl).what();
  PKCS11_key_st* key = lib->find_key_by_id(slot->token, id, sizeof id);
  ASSERT_NE(nullptr, key);
  EXPECT_NE(nullptr, lib->get_private_key(key)) << OpensslException(openssl).what();
  // Both getters hand out the same object, so a caller must not treat them as two separately owned
  // keys.
  EXPECT_EQ(lib->get_private_key(key), lib->get_public_key(key));

  // Success is 1 here, unlike every other int operation.
  unsigned char value[64];
  // A 256-bit GOST public key is two 32-byte coordinates, which makes 64 bytes. The 10-byte buffer
  // in the next call is too short: it gives 0 and leaves an error, which failure() takes from the
  // queue and reports as code 1.
  EXPECT_EQ(1, lib->get_GOST_public_key_value(key, value, sizeof value));
  EXPECT_EQ(0, lib->get_GOST_public_key_value(key, value, 10));
  failure(openssl, &code);
  EXPECT_EQ(1, code);
}

TEST_F(TokenLibWrapperTest, LockedPin) {
  ASSERT_NO_FATAL_FAILURE(loadSlot());
  int code = 0;
  // Uses up both tries. Each pass drains its own error through failure(), so that the text checked
  // after the loop belongs to the last login and not to an earlier one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(-1, lib->login(slot, 0, "00000000"));
    failure(openssl, &code);
  }
  // The PIN is the right one, yet it is refused because the tries are gone. The reason is now
  // 0xA4, CKR_PIN_LOCKED, and the code 106 instead of 105, which lets a caller tell a locked PIN
  // from a mistyped one.
  EXPECT_EQ(-1, lib->login(slot, 0, "12345678"));
  EXPECT_EQ("error:400000A4:PKCS11 library:PKCS11_login:PIN locked", failure(openssl, &code));
  EXPECT_EQ(106, code);
}

// ---- The forwards, one row each ----

// A module call with its mechanism, as Forwarding::calls() writes it.
std::string mechanism(const char* function, CK_MECHANISM_TYPE type, std::size_t parameter = 0) {
  std::ostringstream text;
  // For C_EncryptInit, CKM_GOST28147 and 8 this gives "C_EncryptInit mechanism 0x1222 with 8-byte
  // parameter". std::dec matters for the length that follows: a 16-byte parameter would otherwise
  // be written as 10.
  text << function << " mechanism 0x" << std::hex << type << std::dec;
  if (parameter) text << " with " << parameter << "-byte parameter";
  return text.str();
}


// The token for the forwards: in slot 3, so that its slot id cannot be taken for a
// default, loaded through the library and logged in as the user, with a GOST key pair,
// a certificate and a secret key.
struct Forwarding {
  static const char* const kUserPin;
  static const unsigned char kParamsA[9];

  // Builds everything with the library's own functions, so that a broken forward shows in the row
  // that tests it and not here. Any failed step returns early with `ready` still false, and the
  // fields set so far tell the destructor what to clean up. The login comes before the key and
  // certificate are made.
  Forwarding() : module(vexiltest::softTokenModulePath()) {
    vexiltest::TokenOptions options;
    options.slot = 3;
    store.addToken(options);
    ctx = PKCS11_CTX_new();
    if (!ctx || PKCS11_CTX_load(ctx, vexiltest::softTokenModulePath()) != 0) return;
    loaded = true;
    if (PKCS11_enumerate_slots(ctx, &slots, &count) != 0) return;
    // Looks for the slot by its token, not by its index: a slot's place in the list need not equal
    // its id, which is 3 here. If several slots held a token, the last would win.
    for (unsigned i = 0; i < count; ++i)
      if (slots[i].token) slot = &slots[i];
    if (!slot) return;
    token = slot->token;
    if (PKCS11_login(slot, 0, kUserPin) != 0) return;
    // The id runs from 0xa0 to 0xb3. The ids that rows make up for themselves start with 7 or 9,
    // so a lookup cannot confuse them with this key pair.
    for (unsigned i = 0; i < sizeof id; ++i) id[i] = static_cast<unsigned char>(0xa0 + i);
    if (PKCS11_generate_GOST_key(token, kParamsA, sizeof kParamsA, id, sizeof id, nullptr, 0) != 0) return;
    key = PKCS11_find_key_by_id(token, id, sizeof id);
    x509 = selfSigned("stored");
    other = selfSigned("other");
    if (!key || !x509 || !other ||
        PKCS11_store_certificate(token, x509.get(), "label", id, sizeof id, 1, &cert) != 0 ||
        PKCS11_generate_gost_symmetric_key(token, "secret", 6, &secret) != 0)
      return;
    ready = true;
  }
  // Rows that release the slots or free the second context themselves set the pointer to null, and
  // those that load or unload its module update `otherLoaded`. Keep that up in new rows, or the
  // same thing is released twice here. The slot list goes before its module is unloaded.
  ~Forwarding() {
    if (slots) PKCS11_release_all_slots(ctx, slots, count);
    if (otherCtx) {
      if (otherLoaded) PKCS11_CTX_unload(otherCtx);
      PKCS11_CTX_free(otherCtx);
    }
    if (ctx) {
      if (loaded) PKCS11_CTX_unload(ctx);
      PKCS11_CTX_free(ctx);
    }
    ERR_clear_error();
  }

  // Makes a certificate that is valid for one hour. P-256 and SHA-256 come with OpenSSL itself, so
  // this works without the GOST engine. The subject must be set before it is copied as the issuer,
  // and signing comes last because the signature covers all the other fields. The certificate
  // keeps its own reference to the public key, so `signer` may go at return.
  static OpensslPtr<X509> selfSigned(const char* name) {
    OpensslPtr<EVP_PKEY> signer(EVP_EC_gen("P-256"));
    OpensslPtr<X509> x(X509_new());
    if (!signer || !x) return nullptr;
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509_set_pubkey(x.get(), signer.get());
    if (X509_sign(x.get(), signer.get(), EVP_sha256()) <= 0) return nullptr;
    return x;
  }

  // The module calls since the journal was cleared: the function, then the mechanism,
  // its parameter's length, the user type and the PIN length where the call has them.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const vexiltest::JournalCall& call : module.journal()) {
      std::ostringstream text;
      text << (call.hasMechanism ? mechanism(call.function.c_str(), call.mechanism, call.mechanismParam.size())
                                 : call.function);
      // A login as user with an 8-character PIN becomes "C_Login user PIN of 8", and a change to a
      // 10-character PIN becomes "C_SetPIN PIN of 10". The length is enough to show which PIN
      // argument was passed on.
      if (call.function == "C_Login") text << (call.userType == CKU_SO ? " SO" : " user");
      if (call.function == "C_Login" || call.function == "C_SetPIN") text << " PIN of " << call.pinLen;
      out.push_back(text.str());
    }
    return out;
  }

  vexiltest::SoftTokenStore store;
  vexiltest::SoftTokenModule module;
  const TokenLibWrapper* lib = TokenLibWrapper::instance();
  PKCS11_ctx_st* ctx = nullptr;
  bool loaded = false;
  PKCS11_slot_st* slots = nullptr;
  unsigned int count = 0;
  PKCS11_slot_st* slot = nullptr;
  PKCS11_token_st* token = nullptr;
  unsigned char id[20];
  PKCS11_key_st* key = nullptr;
  OpensslPtr<X509> x509, other;
  PKCS11_cert_st* cert = nullptr;
  unsigned long secret = 0;
  bool ready = false;
  // A second context, for the context rows.
  PKCS11_ctx_st* otherCtx = nullptr;
  bool otherLoaded = false;
  // What a row's preparation found out with the library itself.
  std::vector<unsigned char> expected;
};
const char* const Forwarding::kUserPin = "12345678";
const unsigned char Forwarding::kParamsA[9] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};

// true when `wanted` occurs in `calls` in this order (other calls may come between).
bool inOrder(const std::vector<std::string>& calls, const std::vector<std::string>& wanted) {
  // `next` counts the wanted calls met so far, and one call can satisfy only one of them: wanting
  // C_DestroyObject twice needs two such calls. An empty `wanted` is always true, so a row that
  // allows no calls is checked separately in the test.
  std::size_t next = 0;
  for (const std::string& call : calls)
    if (next < wanted.size() && call == wanted[next]) ++next;
  return next == wanted.size();
}

std::string number(long value) { return std::to_string(value); }

// Encrypts (or decrypts) 16 bytes with the secret key through the wrapper, then runs the
// library's reverse operation on the result: "reversed" when the input comes back.
std::string cipherRoundTrip(Forwarding& f, bool encrypt) {
  // Two 8-byte cipher blocks. The decrypting direction takes the same bytes as if they were
  // ciphertext, and encrypting the result must bring them back.
  const unsigned char input[16] = {'s', 'i', 'x', 't', 'e', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '.', '.', '.'};
  const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char out[16], back[16];
  unsigned long outLength = sizeof out, backLength = sizeof back;
  const int rv = encrypt ? f.lib->symmetric_encrypt(f.token, f.secret, input, sizeof input, out, &outLength, iv, sizeof iv)
                         : f.lib->symmetric_decrypt(f.token, f.secret, input, sizeof input, out, &outLength, iv, sizeof iv);
  const auto reverse = encrypt ? PKCS11_symmetric_decrypt : PKCS11_symmetric_encrypt;
  // `back` is compared only after the reverse operation succeeded and gave 16 bytes. That
  // operation also appears in the journal, which does no harm because inOrder() passes over extra
  // calls.
  const bool reversed = reverse(f.token, f.secret, out, outLength, back, &backLength, iv, sizeof iv) == 0 &&
                        backLength == sizeof input && std::memcmp(back, input, sizeof input) == 0;
  return number(rv) + (reversed ? " reversed" : " other");
}

// Every operation of the wrapper against what the library function of its name does:
// its answer and the module calls that only that function makes (a forward to another
// function, or with its arguments changed, shows in one or the other).
TEST(TokenLibImplementationTest, EveryOperationForwardsToItsFunction) {
  ENGINE* gost = ENGINE_by_id("gost");
  if (gost) {
    // Token keys become OpenSSL keys of the GOST engine's type.
    ENGINE_init(gost);
    ENGINE_register_pkey_asn1_meths(gost);
    ENGINE_register_pkey_meths(gost);
    ENGINE_finish(gost);
    ENGINE_free(gost);
  }
  ERR_clear_error();

  using Prepare = std::function<void(Forwarding&)>;
  using Call = std::function<std::string(Forwarding&)>;
  const Prepare nothing = [](Forwarding&) {};
  const Prepare newContext = [](Forwarding& f) { f.otherCtx = PKCS11_CTX_new(); };
  // One row for each operation. `prepare` runs before the journal is cleared, `call` after it, so
  // only module calls made in `call` count. Library functions that `call` uses to check the
  // outcome are counted too, so in a row that expects no calls they must not reach the module.
  struct Case {
    const char* name;
    Prepare prepare;
    Call call;              // through the wrapper; what the operation gave back
    std::string answer;
    bool anyCalls;          // the answer shows it; calls not compared
    std::vector<std::string> calls;  // in this order; none at all when empty and !anyCalls
    bool needsEngine;
  };
  const Case cases[] = {
      {"CTX_new", nothing,
       [](Forwarding& f) {
         PKCS11_ctx_st* made = f.lib->CTX_new();
         // `manufacturer` stays null until a module is loaded, which marks the context as new.
         const std::string answer = made && !made->manufacturer ? "a context without module" : "other";
         PKCS11_CTX_free(made);
         return answer;
       },
       "a context without module", false, {}, false},
      {"CTX_init_args", newContext,
       [](Forwarding& f) {
         f.lib->CTX_init_args(f.otherCtx, "arguments");
         return "done";
       },
       "done", false, {}, false},
      {"CTX_load", newContext,
       [](Forwarding& f) {
         const int rv = f.lib->CTX_load(f.otherCtx, vexiltest::softTokenModulePath());
         f.otherLoaded = rv == 0;
         return number(rv) + " " + (f.otherCtx->manufacturer ? f.otherCtx->manufacturer : "");
       },
       "0 Norda Co.", false, {"C_Initialize", "C_GetInfo"}, false},
      {"CTX_unload",
       [](Forwarding& f) {
         f.otherCtx = PKCS11_CTX_new();
         f.otherLoaded = PKCS11_CTX_load(f.otherCtx, vexiltest::softTokenModulePath()) == 0;
       },
       [](Forwarding& f) {
         const int rv = f.lib->CTX_unload(f.otherCtx);
         // Only a failed unload leaves the module for the destructor to unload.
         f.otherLoaded = rv != 0;
         return number(rv);
       },
       "0", false, {"C_Finalize"}, false},
      {"CTX_free", newContext,
       [](Forwarding& f) {
         f.lib->CTX_free(f.otherCtx);  // a forward that frees nothing leaks (sanitizer build)
         f.otherCtx = nullptr;
         return "done";
       },
       "done", false, {}, false},
      {"enumerate_slots", nothing,
       [](Forwarding& f) {
         PKCS11_slot_st* listed = nullptr;
         unsigned int n = 0;
         const int rv = f.lib->enumerate_slots(f.ctx, &listed, &n);
         std::string serials;
         for (unsigned i = 0; i < n; ++i)
           if (listed[i].token) serials += listed[i].token->serialNumber;
         if (rv == 0) PKCS11_release_all_slots(f.ctx, listed, n);
         return number(rv) + " " + serials;
       },
       "0 0001020304050607", false, {"C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo"}, false},
      {"get_slotid_from_slot", nothing, [](Forwarding& f) { return number(static_cast<long>(f.lib->get_slotid_from_slot(f.slot))); },
       "3", false, {}, false},
      {"release_all_slots", nothing,
       [](Forwarding& f) {
         f.lib->release_all_slots(f.ctx, f.slots, f.count);
         // The destructor must not release the list again. `slot` points into it and is dangling
         // from here on.
         f.slots = nullptr;
         return "done";
       },
       "done", false, {"C_CloseAllSessions"}, false},
      {"enumerate_keys", nothing,
       [](Forwarding& f) {
         PKCS11_key_st* keys = nullptr;
         unsigned int privateCount = 0;
         const int rv = f.lib->enumerate_keys(f.token, &keys, &privateCount);
         // The list must start with the very record that the constructor's lookup returned, so
         // pointers are compared. It may come from the cache, which is why this row does not
         // compare module calls.
         return number(rv) + ", " + number(privateCount) + " private, first " + (keys == f.key ? "the key" : "other");
       },
       "0, 1 private, first the key", true, {}, false},
      // The caches are loaded: the token is searched again, keys, then certificates.
      {"refresh_caches", nothing, [](Forwarding& f) { return number(f.lib->refresh_caches(f.token)); }, "0", false,
       {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_FindObjectsInit", "C_FindObjects",
        "C_FindObjectsFinal"},
       false},
      {"change_pin", nothing,
       [](Forwarding& f) { return number(f.lib->change_pin(f.slot, Forwarding::kUserPin, "1122334455")); },
       "0", false, {"C_SetPIN PIN of 10"}, false},
      {"login", nothing, [](Forwarding& f) { return number(f.lib->login(f.slot, 1, "87654321")); },
       "0", false, {"C_Logout", "C_Login SO PIN of 8"}, false},
      {"logout", nothing, [](Forwarding& f) { return number(f.lib->logout(f.slot)); }, "0", false, {"C_Logout"}, false},
      {"generate_GOST_key", nothing,
       [](Forwarding& f) {
         const unsigned char newId[20] = {7};
         const int rv = f.lib->generate_GOST_key(f.token, Forwarding::kParamsA, sizeof Forwarding::kParamsA, newId,
                                                 sizeof newId, "made", 0);
         PKCS11_key_st* made = PKCS11_find_key_by_id(f.token, newId, sizeof newId);
         return number(rv) + " " + (made && made->label ? made->label : "none");
       },
       "0 made", false, {mechanism("C_GenerateKeyPair", CKM_GOSTR3410_KEY_PAIR_GEN)}, false},
      {"generate_random", nothing,
       [](Forwarding& f) {
         unsigned char buffer[16] = {0};
         return number(f.lib->generate_random(f.slot, buffer, sizeof buffer));
       },
       "0", false, {"C_GenerateRandom"}, false},
      {"set_key_attr_value", nothing,
       [](Forwarding& f) {
         const int rv = f.lib->set_key_attr_value(f.key, CKA_LABEL, "renamed", 7);
         // The record's copy is the 7 bytes, without a NUL.
         return number(rv) + " " + (f.key->label ? std::string(f.key->label, 7) : "none");
       },
       "0 renamed", false, {"C_SetAttributeValue"}, false},
      {"find_key_by_id", nothing,
       [](Forwarding& f) { return f.lib->find_key_by_id(f.token, f.id, sizeof f.id) == f.key ? "the key" : "other"; },
       "the key", true, {}, false},
      {"get_private_key", nothing,
       [](Forwarding& f) {
         EVP_PKEY* pkey = f.lib->get_private_key(f.key);
         return pkey && pkey == f.key->evpKey ? number(EVP_PKEY_base_id(pkey)) : "none";
       },
       number(NID_id_GostR3410_2001), true, {}, true},
      // The library documents it as the same object as the private key's.
      {"get_public_key", nothing,
       [](Forwarding& f) {
         EVP_PKEY* pkey = f.lib->get_public_key(f.key);
         return pkey && pkey == f.key->evpKey ? number(EVP_PKEY_base_id(pkey)) : "none";
       },
       number(NID_id_GostR3410_2001), true, {}, true},
      {"open_session", nothing, [](Forwarding& f) { return number(f.lib->open_session(f.slot)); }, "0", false,
       {"C_CloseSession", "C_OpenSession"}, false},
      {"check_session", nothing, [](Forwarding& f) { return number(f.lib->check_session(f.slot)); }, "0", false,
       {"C_GetSessionInfo"}, false},
      {"delete_key", nothing,
       [](Forwarding& f) {
         const int rv = f.lib->delete_key(f.key);
         // Looks the key up by id again, since the record behind `key` may not be used after the
         // deletion. The row wants two C_DestroyObject calls because a key pair is two objects on
         // the token, the private and the public key.
         return number(rv) + (PKCS11_find_key_by_id(f.token, f.id, sizeof f.id) ? " still there" : " gone");
       },
       "0 gone", false, {"C_DestroyObject", "C_DestroyObject"}, false},
      {"store_certificate", nothing,
       [](Forwarding& f) {
         PKCS11_cert_st* stored = nullptr;
         // An id of 3 bytes and category 2 differ from the 20 bytes and category 1 of the
         // certificate already stored, so an argument that is dropped or replaced shows in the
         // answer.
         const unsigned char otherId[3] = {9, 9, 9};
         const int rv = f.lib->store_certificate(f.token, f.other.get(), "stored", otherId, sizeof otherId, 2, &stored);
         return number(rv) + (stored ? std::string(" ") + stored->label + " category " + number(stored->category) +
                                           " id of " + number(static_cast<long>(stored->idLength))
                                     : " none");
       },
       "0 stored category 2 id of 3", false, {"C_CreateObject"}, false},
      {"enumerate_certs", nothing,
       [](Forwarding& f) {
         PKCS11_cert_st* certs = nullptr;
         unsigned int n = 0;
         const int rv = f.lib->enumerate_certs(f.token, &certs, &n);
         return number(rv) + ", " + number(n) + ", first " + (certs == f.cert ? "the certificate" : "other");
       },
       "0, 1, first the certificate", true, {}, false},
      {"find_cert_by_id_and_subject", nothing,
       [](Forwarding& f) {
         // With a null pointer i2d_X509_NAME allocates the buffer itself, so it has to be given
         // back with OPENSSL_free after the lookup.
         unsigned char* subject = nullptr;
         const int length = i2d_X509_NAME(X509_get_subject_name(f.x509.get()), &subject);
         PKCS11_cert_st* found =
             f.lib->find_cert_by_id_and_subject(f.token, f.id, sizeof f.id, subject, length);
         OPENSSL_free(subject);
         return found == f.cert ? "the certificate" : "other";
       },
       "the certificate", true, {}, false},
      // The certificate after the first one: a shorter digest would find the first.
      {"find_cert_by_digest",
       [](Forwarding& f) {
         PKCS11_cert_st* second = nullptr;
         PKCS11_store_certificate(f.token, f.other.get(), "second", f.id, 1, 1, &second);
         if (second) f.expected.assign(second->digest, second->digest + second->digestLength);
       },
       [](Forwarding& f) {
         PKCS11_cert_st* found = f.lib->find_cert_by_digest(f.token, f.expected.data(), f.expected.size());
         return found && found->label ? found->label : "none";
       },
       "second", true, {}, false},
      {"delete_cert", nothing,
       [](Forwarding& f) {
         const unsigned char* digest = f.cert->digest;
         // The digest lives in the certificate's record, so it is copied before delete_cert and
         // the copy serves for the search afterwards.
         std::vector<unsigned char> copy(digest, digest + f.cert->digestLength);
         const int rv = f.lib->delete_cert(f.cert);
         return number(rv) + (PKCS11_find_cert_by_digest(f.token, copy.data(), 20) ? " still there" : " gone");
       },
       "0 gone", false, {"C_DestroyObject"}, false},
      {"symmetric_encrypt", nothing, [](Forwarding& f) { return cipherRoundTrip(f, true); }, "0 reversed", false,
       {mechanism("C_EncryptInit", CKM_GOST28147, 8)}, false},
      {"symmetric_decrypt", nothing, [](Forwarding& f) { return cipherRoundTrip(f, false); }, "0 reversed", false,
       {mechanism("C_DecryptInit", CKM_GOST28147, 8)}, false},
      {"find_secret_key_by_label", nothing,
       [](Forwarding& f) {
         unsigned long handles[4] = {0};
         unsigned long n = 0;
         const int rv = f.lib->find_secret_key_by_label(f.token, "secret", 6, handles, &n, 4);
         return number(rv) + ", " + number(static_cast<long>(n)) + (handles[0] == f.secret ? ", the key" : ", other");
       },
       "0, 1, the key", true, {}, false},
      {"generate_gost_symmetric_key", nothing,
       [](Forwarding& f) {
         unsigned long handle = 0;
         const int rv = f.lib->generate_gost_symmetric_key(f.token, "new", 3, &handle);
         unsigned long found[4] = {0};
         unsigned long n = 0;
         PKCS11_find_secret_key_by_label(f.token, "new", 3, found, &n, 4);
         return number(rv) + (n == 1 && found[0] == handle ? " labelled new" : " other");
       },
       "0 labelled new", false, {mechanism("C_GenerateKey", CKM_GOST28147_KEY_GEN)}, false},
      {"sign_GOST3410", nothing,
       [](Forwarding& f) {
         unsigned char hash[32] = {1, 2, 3};
         unsigned char sig[64];
         // Goes in as the room in `sig` and comes back as the length written, which must be 64.
         unsigned long sigLength = sizeof sig;
         return number(f.lib->sign_GOST3410(hash, sizeof hash, sig, &sigLength, f.key)) + " " +
                number(static_cast<long>(sigLength));
       },
       "0 64", false, {mechanism("C_SignInit", CKM_GOSTR3410), "C_Sign"}, false},
      {"digest_init", nothing, [](Forwarding& f) { return number(f.lib->digest_init(f.token, 1)); }, "0", false,
       {mechanism("C_DigestInit", CKM_GOSTR3411, 9)}, false},
      // GOST R 34.11-94 of "abc" with the CryptoPro parameter set, as the GOST engine's
      // md_gost94 gives it.
      {"digest_update", [](Forwarding& f) { PKCS11_digest_init(f.token, 1); },
       [](Forwarding& f) {
         const int rv = f.lib->digest_update(f.token, reinterpret_cast<const unsigned char*>("abc"), 3);
         unsigned char out[32];
         unsigned long outLength = sizeof out;
         PKCS11_digest_final(f.token, out, &outLength);
         return number(rv) + " " + vexiltest::hex(out, outLength);
       },
       "0 b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c", false, {"C_DigestUpdate"}, false},
      {"digest_final",
       [](Forwarding& f) {
         PKCS11_digest_init(f.token, 1);
         PKCS11_digest_update(f.token, reinterpret_cast<const unsigned char*>("abc"), 3);
       },
       [](Forwarding& f) {
         unsigned char out[32];
         unsigned long outLength = sizeof out;
         const int rv = f.lib->digest_final(f.token, out, &outLength);
         return number(rv) + " " + vexiltest::hex(out, outLength);
       },
       "0 b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c", false, {"C_DigestFinal"}, false},
      {"get_GOST_public_key_value",
       [](Forwarding& f) {
         // The expected value comes from the library itself. The buffer in `call` starts as zeros,
         // so a forward that answers 1 without writing anything would still give "other".
         f.expected.resize(64);
         PKCS11_get_GOST_public_key_value(f.key, f.expected.data(), f.expected.size());
       },
       [](Forwarding& f) {
         std::vector<unsigned char> value(64);
         const int rv = f.lib->get_GOST_public_key_value(f.key, value.data(), value.size());
         return number(rv) + (value == f.expected ? " the key's value" : " other");
       },
       "1 the key's value", true, {}, false},
  };

  std::vector<std::string> notRun;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.needsEngine && !gost) {
      notRun.push_back(row.name);
      continue;
    }
    // A new token for each row, because rows delete keys, change the PIN or log in as another
    // role, and none of that may reach the next one.
    Forwarding f;
    ASSERT_TRUE(f.ready) << OpensslException(OpensslWrapper::instance()).what();
    row.prepare(f);
    // Setup and preparation leave module calls in the journal and may leave errors in the queue.
    // Both are emptied here, so that what is found afterwards comes from the row's call.
    ERR_clear_error();
    f.module.control()->journal_clear();

    EXPECT_EQ(row.answer, row.call(f));
    EXPECT_EQ(0UL, ERR_peek_error()) << OpensslException(OpensslWrapper::instance()).what();
    // Read while `f` still lives, as its destructor makes module calls of its own.
    const std::vector<std::string> calls = f.calls();
    // An empty list means that no module call at all is allowed, unless `anyCalls` is set. With
    // `anyCalls` and an empty list the other branch passes whatever was called, and the answer
    // alone decides.
    if (row.calls.empty() && !row.anyCalls) {
      EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
    } else {
      EXPECT_TRUE(inOrder(calls, row.calls)) << "wanted " << testing::PrintToString(row.calls) << "\n   made "
                                             << testing::PrintToString(calls);
    }
  }
  TokenLibWrapper::release();
  // Comes last, so that the rows that need no engine have run and been checked before the test
  // reports which ones were left out.
  if (!notRun.empty()) SKIP_OR_FAIL("no GOST engine; not run: " + testing::PrintToString(notRun));
}

}  // namespace

// The token library wrapper against the soft token, and the codes its failures give.
#include "softtoken_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/err.h>

#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "TokenLibWrapper.h"

namespace {

// Turns the failure just queued into its message and code. Building the exception empties the
// queue, so call it once, straight after the failing operation.
std::string failure(const OpensslWrapper* openssl, int* code) {
  OpensslException e(openssl);
  *code = e.errorCode();
  EXPECT_EQ(0UL, ERR_peek_error());
  return e.what();
}

// Gives each test a store with one token and a fresh library context. Tests call loadSlot
// themselves, so one can first try a module that does not exist.
class TokenLibWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexiltest::TokenOptions token;
    // Two tries let a test lock the PIN with two wrong logins, while a single wrong one still
    // leaves room for a correct login.
    token.maxTries = 2;
    store.addToken(token);
    ERR_clear_error();
    ctx = lib->CTX_new();
    ASSERT_NE(nullptr, ctx);
  }
  void TearDown() override {
    // Undoes the set-up in reverse: slots, then module, then context. The checks on slots and
    // loaded matter when a test stopped before or halfway through loadSlot.
    if (slots) lib->release_all_slots(ctx, slots, count);
    if (loaded) {
      EXPECT_EQ(0, lib->CTX_unload(ctx));
    }
    lib->CTX_free(ctx);
    // Comes last because the calls above still go through lib. The next test's fixture is a new
    // object and asks for a new instance.
    TokenLibWrapper::release();
    ERR_clear_error();
  }

  // Loads the soft token module and lists its one slot into `slot`.
  void loadSlot() {
    ASSERT_EQ(0, lib->CTX_load(ctx, vexiltest::softTokenModulePath()));
    loaded = true;
    ASSERT_EQ(0, lib->enumerate_slots(ctx, &slots, &count));
    ASSERT_EQ(1u, count);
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
  EXPECT_EQ(-1, lib->CTX_load(ctx, "/nonexistent/libnothing.so"));
  // 0x401 is 1025, the reason for a module that cannot be loaded, added to library 128 in the
  // upper bits.
  EXPECT_EQ("error:40000401:PKCS11 library:PKCS11_CTX_load:Unable to load PKCS#11 module", failure(openssl, &code));
  EXPECT_EQ(101, code);

  // A fatal assertion in a helper ends just the helper; this wrapper ends the test too, before
  // slot is used as null.
  ASSERT_NO_FATAL_FAILURE(loadSlot());
  EXPECT_EQ(0UL, lib->get_slotid_from_slot(slot));

  EXPECT_EQ(-1, lib->login(slot, 0, "00000000"));
  EXPECT_EQ("error:400000A0:PKCS11 library:PKCS11_login:PIN incorrect", failure(openssl, &code));
  EXPECT_EQ(105, code);
  ASSERT_EQ(0, lib->login(slot, 0, "12345678"));

  unsigned char random[16] = {0};
  EXPECT_EQ(0, lib->generate_random(slot, random, sizeof random));

  const unsigned char unknown[20] = {0xee};
  // An unknown identifier is an answer and not an error: null comes back and the queue stays
  // empty.
  EXPECT_EQ(nullptr, lib->find_key_by_id(slot->token, unknown, sizeof unknown));
  EXPECT_EQ(0UL, ERR_peek_error());

  EXPECT_EQ(0, lib->logout(slot));
}

TEST_F(TokenLibWrapperTest, KeyOperations) {
  // Token keys are OpenSSL keys of the GOST engine's type.
  ENGINE* gost = ENGINE_by_id("gost");
  ASSERT_NE(nullptr, gost);
  ASSERT_EQ(1, ENGINE_init(gost));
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
  ASSERT_EQ(0, lib->generate_GOST_key(slot->token, paramSet, sizeof paramSet, id, sizeof id, nullptr, 0))
      << OpensslException(openssl).what();
  PKCS11_key_st* key = lib->find_key_by_id(slot->token, id, sizeof id);
  ASSERT_NE(nullptr, key);
  EXPECT_NE(nullptr, lib->get_private_key(key)) << OpensslException(openssl).what();
  // Both getters return the same OpenSSL key object, so the two pointers are equal.
  EXPECT_EQ(lib->get_private_key(key), lib->get_public_key(key));

  // Success is 1 here, unlike every other int operation.
  unsigned char value[64];
  EXPECT_EQ(1, lib->get_GOST_public_key_value(key, value, sizeof value));
  // Ten bytes cannot hold the value, so the call fails with 0, and its error has no code of its
  // own.
  EXPECT_EQ(0, lib->get_GOST_public_key_value(key, value, 10));
  failure(openssl, &code);
  EXPECT_EQ(1, code);
}

TEST_F(TokenLibWrapperTest, LockedPin) {
  ASSERT_NO_FATAL_FAILURE(loadSlot());
  int code = 0;
  // Uses up both tries allowed by SetUp. After that even the correct PIN is refused, with the
  // reason for a locked PIN, 0xA4, in place of 0xA0.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(-1, lib->login(slot, 0, "00000000"));
    failure(openssl, &code);
  }
  EXPECT_EQ(-1, lib->login(slot, 0, "12345678"));
  EXPECT_EQ("error:400000A4:PKCS11 library:PKCS11_login:PIN locked", failure(openssl, &code));
  EXPECT_EQ(106, code);
}

}  // namespace

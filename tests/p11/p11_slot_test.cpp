// Slot enumeration, token records, release and the best-token choice.
#include "p11_test_helpers.h"

#include <fstream>
#include <functional>

namespace vexiltest {
namespace {

// Adds nothing to P11Test: these tests start with its one token in slot 0 and add or replace
// tokens as they need.
class SlotTest : public P11Test {};

// The order matters: expected values below are written in it, and `fresh | n` sets the byte at
// index n. Index 2 is the protected path, 4 write protection, 9 the user PIN to be changed, and 10
// to 13 the SO PIN flags.
std::vector<unsigned char> flagBytes(const PKCS11_TOKEN* t) {
  return {t->tokenInitialized, t->loginRequired, t->protectedAuthenticationPath, t->userPinInitialized,
          t->writeProtected,   t->rng,           t->userPinCountLow,             t->userPinFinalTry,
          t->userPinLocked,    t->userPinToBeChanged, t->soPinCountLow,       t->soPinFinalTry,
          t->soPinLocked,      t->soPinToBeChanged};
}

TEST_F(SlotTest, ReadsSlotAndTokenTexts) {
  // Texts are cut at the end only; inner and leading blanks stay.
  store_.reset();
  // The separate reset() above destroys the old store first. This line alone would build the new
  // one while the old still existed.
  store_.reset(new SoftTokenStore);
  TokenOptions o;
  o.label = " Two  words";
  o.manufacturer = "Norda  Co.";
  o.serial = "SN 42";
  store_->addToken(o);
  // The module has to start again to pick up the replaced store.
  module_->finalize();
  module_->initialize();
  enumerate();
  ASSERT_EQ(1u, nslots_);
  EXPECT_EQ(0ul, PKCS11_get_slotid_from_slot(slot()));
  EXPECT_EQ(1, slot()->removable);
  ASSERT_NE(nullptr, slot()->description);
  ASSERT_NE(nullptr, token());
  EXPECT_STREQ(" Two  words", token()->label);
  EXPECT_STREQ("Norda  Co.", token()->manufacturer);
  EXPECT_STREQ("Vexil SIGNA", token()->model);
  EXPECT_STREQ("SN 42", token()->serialNumber);
  EXPECT_EQ(slot(), tpriv()->slot);
  // Enumeration reads the token but not its objects: -1 marks a cache that is not loaded, while 0
  // would be a list without entries.
  EXPECT_EQ(-1, tpriv()->keyCount);
  EXPECT_EQ(-1, tpriv()->certCount);
  EXPECT_EQ(0, spriv()->haveSession);
  EXPECT_EQ(0, spriv()->loggedIn);
}

// PKCS#11 text fields have a fixed width, are padded with blanks and have no terminating NUL, so
// the function is given the length. The rows are 32 wide, for example 10 characters and 22 blanks.
// The full-width row has no blank to stop at, and its copy needs a 33rd byte for the NUL.
TEST(StrdupTest, CutsTrailingBlanksOnly) {
  struct Case {
    const char* name;
    std::string field;
    std::string text;
  } cases[] = {
      {"two words, inner blanks kept", "Two  words" + std::string(22, ' '), "Two  words"},
      {"all blanks", std::string(32, ' '), ""},
      {"full width", std::string(32, 'x'), std::string(32, 'x')},
      {"leading blanks kept", "  a" + std::string(29, ' '), "  a"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    char* s = pkcs11_strdup(row.field.data(), row.field.size());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(row.text, s);
    // The copy belongs to the caller and is released with OPENSSL_free.
    OPENSSL_free(s);
  }
}

// A slot whose record a failed re-read dropped has a NULL token: the functions a caller
// may still hand it to answer -1 with a record instead of reading through it.
TEST(NullTokenTest, RefusedWithARecord) {
  // This test has no fixture, so errors left from earlier would show up in the first row's
  // records.
  ERR_clear_error();
  PKCS11_KEY* keys = nullptr;
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  X509* x509 = X509_new();
  const struct {
    const char* name;
    std::function<int()> call;
    // The function code expected in the record. Refresh reports under the code of the token check,
    // the others under codes of their own.
    int function;
  } cases[] = {
      {"refresh", [] { return PKCS11_refresh_caches(nullptr); }, PKCS11_F_PKCS11_CHECK_TOKEN},
      {"keys", [&] { return PKCS11_enumerate_keys(nullptr, &keys, &count); }, PKCS11_F_PKCS11_ENUM_KEYS},
      {"certificates", [&] { return PKCS11_enumerate_certs(nullptr, &certs, &count); }, PKCS11_F_PKCS11_ENUM_CERTS},
      {"key generation", [] { return PKCS11_generate_GOST_key(nullptr, nullptr, 0, nullptr, 0, nullptr, 0); },
       PKCS11_F_PKCS11_GENERATE_KEY},
      {"certificate store",
       [&] { return PKCS11_store_certificate(nullptr, x509, "label", nullptr, 0, 0, nullptr); },
       PKCS11_F_PKCS11_STORE_CERTIFICATE},
      {"token initialisation", [] { return PKCS11_init_token(nullptr, "87654321", nullptr); },
       PKCS11_F_PKCS11_INIT_TOKEN},
      {"PIN initialisation", [] { return PKCS11_init_pin(nullptr, "12345678"); }, PKCS11_F_PKCS11_INIT_PIN},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(-1, row.call());
    EXPECT_EQ(Records{rec(row.function, CKR_TOKEN_NOT_PRESENT)}, drainErrors());
  }
  X509_free(x509);
}

class NoTokenTest : public P11Test {
  // Returning false leaves the store without its first token, so the module has no slots.
  bool firstToken(TokenOptions*) override { return false; }
};

TEST_F(NoTokenTest, ModuleWithoutSlots) {
  load();
  // Deliberately wrong starting values: the test would pass by accident with null and 0 if
  // enumeration left its outputs untouched.
  PKCS11_SLOT* slots = reinterpret_cast<PKCS11_SLOT*>(1);
  unsigned n = 7;
  EXPECT_EQ(0, PKCS11_enumerate_slots(ctx_, &slots, &n));
  EXPECT_EQ(nullptr, slots);
  EXPECT_EQ(0u, n);
  EXPECT_EQ(nullptr, PKCS11_find_token(ctx_, slots, n));
}

TEST_F(SlotTest, EmptyAndUnrecognisedSlotsHaveNoToken) {
  TokenOptions o;
  o.removed = true;
  store_->addToken(o);  // slot 1, pulled out
  CK_SLOT_ID damaged = store_->addToken();
  // The temporary stream is closed at the end of this statement, so the damaged file is complete
  // before the module starts again.
  std::ofstream(store_->tokenFile(damaged), std::ios::trunc) << "not a token";
  module_->finalize();
  module_->initialize();
  enumerate();
  ASSERT_EQ(3u, nslots_);
  // All three slots are listed. A missing or unreadable token gives a null token pointer and no
  // error, and the search below passes over such slots.
  EXPECT_NE(nullptr, token(0));
  EXPECT_EQ(nullptr, token(1));
  EXPECT_EQ(nullptr, token(2));
  EXPECT_TRUE(drainErrors().empty());
  EXPECT_EQ(slot(0), PKCS11_find_token(ctx_, slots_, nslots_));
}

TEST_F(SlotTest, FailingReadsEndTheEnumeration) {
  store_->addToken();  // a second token, in slot 1
  module_->finalize();
  module_->initialize();
  load();
  struct Case {
    const char* name;
    const char* function;
    // Which call of the function fails. C_GetSlotList is called twice, first for the count and
    // then for the list, so 1 and 2 fail different steps.
    CK_ULONG nth;
    CK_RV rv;
    Recorded error;
  } cases[] = {
      {"slot count", "C_GetSlotList", 1, CKR_DEVICE_ERROR, rec(PKCS11_F_PKCS11_ENUM_SLOTS, CKR_DEVICE_ERROR)},
      {"slot list", "C_GetSlotList", 2, CKR_GENERAL_ERROR, rec(PKCS11_F_PKCS11_ENUM_SLOTS, CKR_GENERAL_ERROR)},
      {"second slot info", "C_GetSlotInfo", 2, CKR_SLOT_ID_INVALID,
       rec(PKCS11_F_PKCS11_ENUM_SLOTS, CKR_SLOT_ID_INVALID)},
      {"second token read", "C_GetTokenInfo", 2, CKR_DEVICE_ERROR, rec(PKCS11_F_PKCS11_CHECK_TOKEN, CKR_DEVICE_ERROR)},
      {"token removed while read", "C_GetTokenInfo", 1, CKR_DEVICE_REMOVED,
       rec(PKCS11_F_PKCS11_CHECK_TOKEN, CKR_DEVICE_REMOVED)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fault(row.function, row.rv, row.nth);
    PKCS11_SLOT* slots = nullptr;
    unsigned n = 0;
    EXPECT_EQ(-1, PKCS11_enumerate_slots(ctx_, &slots, &n));
    // Enumeration is all or nothing: even when slot 0 was read and slot 1 fails, the caller gets
    // no array and a count of 0.
    EXPECT_EQ(nullptr, slots);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(Records{row.error}, drainErrors());
    // Keeps a fault that was not met from reaching the next row.
    ctl_->clear_faults();
  }
  // A token that answers "not present" or "not recognised" is no failure.
  for (CK_RV rv : {CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED}) {
    SCOPED_TRACE(rv);
    fault("C_GetTokenInfo", rv);
    enumerate();
    ASSERT_EQ(2u, nslots_);
    // The fault hits only the first token read. Slot 0 stays without a token and enumeration goes
    // on to slot 1.
    EXPECT_EQ(nullptr, token(0));
    EXPECT_NE(nullptr, token(1));
    EXPECT_TRUE(drainErrors().empty());
  }
}

// A token reporting more flags.
TokenOptions withFlags(CK_FLAGS flags) {
  TokenOptions o;
  o.extraFlags = flags;
  return o;
}

// The flag bytes with one more byte set.
std::vector<unsigned char> operator|(std::vector<unsigned char> bytes, size_t index) {
  // The vector is passed by value, so `fresh` itself does not change. at() throws on an index past
  // the end instead of writing there.
  bytes.at(index) = 1;
  return bytes;
}

TEST_F(SlotTest, FlagBytesFollowTheToken) {
  // Set are indexes 0, 1, 3 and 5: token initialised, login required, user PIN initialised and
  // random generator present.
  const std::vector<unsigned char> fresh = {1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    TokenOptions options;
    // Wrong logins made before the enumeration. With three tries allowed, two wrong ones leave
    // one, which sets both the count-low byte (6) and the final-try byte (7).
    int wrongUserLogins;
    // Locks the user PIN through the control interface without wrong logins, so byte 8 is set
    // while 6 and 7 stay 0.
    bool lockUser;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"fresh", {}, 0, false, fresh},
      {"no user PIN", [] { TokenOptions o; o.userPin = ""; return o; }(), 0, false,
       {1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"not initialised", [] { TokenOptions o; o.soPin = ""; o.userPin = ""; return o; }(), 0, false,
       {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one wrong PIN", {}, 1, false, {1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"final try", [] { TokenOptions o; o.maxTries = 3; return o; }(), 2, false,
       {1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
      {"user PIN locked", {}, 0, true, {1, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
      // Flags the token reports as they stand: each to its own byte.
      {"protected path", withFlags(CKF_PROTECTED_AUTHENTICATION_PATH), 0, false, fresh | 2},
      {"write protected", withFlags(CKF_WRITE_PROTECTED), 0, false, fresh | 4},
      {"user PIN to be changed", withFlags(CKF_USER_PIN_TO_BE_CHANGED), 0, false, fresh | 9},
      {"SO PIN count low", withFlags(CKF_SO_PIN_COUNT_LOW), 0, false, fresh | 10},
      {"SO PIN final try", withFlags(CKF_SO_PIN_FINAL_TRY), 0, false, fresh | 11},
      {"SO PIN locked", withFlags(CKF_SO_PIN_LOCKED), 0, false, fresh | 12},
      {"SO PIN to be changed", withFlags(CKF_SO_PIN_TO_BE_CHANGED), 0, false, fresh | 13},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Taken down from the user to the used: slots, library context, module, store. The new store
    // and its token must exist before the new module is initialised.
    releaseSlots();
    PKCS11_CTX_unload(ctx_);
    module_.reset();
    store_.reset();
    store_.reset(new SoftTokenStore);
    store_->addToken(row.options);
    module_.reset(new SoftTokenModule);
    // Both pointers came from the module just destroyed, so they are fetched again from the new
    // one.
    p11_ = module_->p11();
    ctl_ = module_->control();
    ASSERT_EQ(CKR_OK, module_->initialize());
    // These logins go straight to the module and must come before enumerate(), which copies the
    // flags into the token record.
    if (row.wrongUserLogins > 0) {
      CK_SESSION_HANDLE s = openSession();
      for (int i = 0; i < row.wrongUserLogins; i++) EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "00000000"));
      p11_->C_CloseSession(s);
    }
    if (row.lockUser) {
      ASSERT_EQ(CKR_OK, ctl_->lock_pin(0, CKU_USER));
    }
    enumerate();
    ASSERT_NE(nullptr, token());
    EXPECT_EQ(row.bytes, flagBytes(token()));
  }
}

TEST_F(SlotTest, ReleaseClosesSessionsOnlyOfPresentTokens) {
  store_->addToken();
  module_->finalize();
  module_->initialize();
  enumerate();
  ASSERT_EQ(2u, nslots_);
  ASSERT_EQ(0, PKCS11_open_session(slot(0)));
  ASSERT_EQ(0, PKCS11_open_session(slot(1)));
  // Pulled out after its session was opened, so the library still counts slot 1 as having one when
  // it releases the slots.
  ASSERT_EQ(CKR_OK, ctl_->remove_token(1));
  ctl_->journal_clear();
  releaseSlots();
  auto journal = module_->journal("C_CloseAllSessions");
  ASSERT_EQ(1u, journal.size());
  EXPECT_EQ(0ul, journal[0].slot);
  // Release asks for the state of both slots, then closes sessions only where a token is still
  // present.
  EXPECT_EQ(2u, module_->journal("C_GetSlotInfo").size());
}

// The search works on the slot array alone, so hand-made records and a null context are enough. A
// later token replaces the best so far only when it is higher in all three flags: {1, 1, 1} beats
// {0, 0, 0}, but {1, 1, 0} does not.
TEST(FindTokenTest, PrefersTheBetterToken) {
  struct Flags {
    unsigned char initialized, userPin, loginRequired;
  };
  struct Case {
    const char* name;
    std::vector<Flags> tokens;  // initialized 2 = no token in the slot
    int best;
  } cases[] = {
      {"first of three", {{1, 1, 1}, {1, 0, 1}, {0, 0, 0}}, 0},
      {"later better token", {{0, 0, 0}, {1, 1, 1}}, 1},
      {"better in two of three only", {{0, 0, 0}, {1, 1, 0}}, 0},
      {"empty slot skipped", {{2, 0, 0}, {0, 0, 0}}, 1},
      {"no tokens", {{2, 0, 0}}, -1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<PKCS11_SLOT> slots(row.tokens.size());
    // Sized in full before the loop, because the slots keep pointers into this vector and growing
    // it would move the tokens.
    std::vector<PKCS11_TOKEN> tokens(row.tokens.size());
    for (size_t i = 0; i < slots.size(); i++) {
      slots[i] = PKCS11_SLOT();
      tokens[i] = PKCS11_TOKEN();
      // Leaves the token pointer null, as in an empty slot.
      if (row.tokens[i].initialized == 2) continue;
      tokens[i].tokenInitialized = row.tokens[i].initialized;
      tokens[i].userPinInitialized = row.tokens[i].userPin;
      tokens[i].loginRequired = row.tokens[i].loginRequired;
      slots[i].token = &tokens[i];
    }
    PKCS11_SLOT* best = PKCS11_find_token(nullptr, slots.data(), static_cast<unsigned>(slots.size()));
    EXPECT_EQ(row.best < 0 ? nullptr : &slots[row.best], best);
  }
  // A null array gives null even with a count of 3; the count is not relied on.
  EXPECT_EQ(nullptr, PKCS11_find_token(nullptr, nullptr, 3));
}

}  // namespace
}  // namespace vexiltest

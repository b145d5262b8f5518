// Sessions, login and logout, token and PIN initialisation, PIN change.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

using Calls = std::vector<std::string>;

// Runs the library's session, login, PIN and token initialisation calls against the soft token and
// compares their results with three sources: the module's journal of calls, the library's slot and
// token records, and its error queue. Enumeration in SetUp clears the journal, so a test begins
// with slot records but no session. Injected faults make a named module call fail, and control
// calls change the token without the library knowing. The tests keep clearing the journal and
// draining errors between steps, since both pile up and exact comparisons would otherwise see
// earlier entries.
class SessionTest : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    enumerate();
  }
  // Asks the module directly, past the library, so the answer is the token's own view of the login
  // and not the loggedIn record.
  CK_ULONG sessionState() {
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_OK, p11_->C_GetSessionInfo(spriv()->session, &info));
    return info.state;
  }
};

TEST_F(SessionTest, OpenSessionReopensAndDropsCaches) {
  ASSERT_EQ(0, PKCS11_open_session(slot()));
  EXPECT_EQ(1, spriv()->haveSession);
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, sessionState());
  auto opened = module_->journal("C_OpenSession");
  ASSERT_EQ(1u, opened.size());
  ctl_->journal_clear();

  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  loadCaches();
  // Reopening puts a new handle in the slot record, so the old one is kept to prove which session
  // was closed.
  CK_SESSION_HANDLE old = spriv()->session;
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_open_session(slot()));
  auto journal = module_->journal();
  ASSERT_EQ(2u, journal.size());
  EXPECT_EQ("C_CloseSession", journal[0].function);
  EXPECT_EQ(old, journal[0].session);
  EXPECT_EQ("C_OpenSession", journal[1].function);
  EXPECT_TRUE(cachesDropped());
  EXPECT_EQ(1, spriv()->loggedIn);  // our record is left as it was

  // The fault hits the next C_OpenSession only. By then the old session is closed, so a failed
  // reopening leaves the slot with none.
  fault("C_OpenSession", CKR_SESSION_COUNT);
  EXPECT_EQ(-1, PKCS11_open_session(slot()));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_SESSION_COUNT)}, drainErrors());
  EXPECT_EQ(0, spriv()->haveSession);
}

TEST_F(SessionTest, LoginAsUserAndSecurityOfficer) {
  struct Case {
    const char* name;
    // Both 1 and 2 must select CKU_SO: the argument works as a flag, not as a user type. Passed on
    // unchanged, 1 would mean CKU_USER.
    int so;
    const char* pin;
    CK_USER_TYPE userType;
    CK_ULONG state;
  } cases[] = {
      {"user", 0, "12345678", CKU_USER, CKS_RW_USER_FUNCTIONS},
      {"so = 2", 2, "87654321", CKU_SO, CKS_RW_SO_FUNCTIONS},
      {"so = 1", 1, "87654321", CKU_SO, CKS_RW_SO_FUNCTIONS},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Without loaded caches the counts would already be below 0 and cachesDropped() would hold
    // whatever the login did.
    loadCaches();
    ctl_->journal_clear();
    ASSERT_EQ(0, PKCS11_login(slot(), row.so, row.pin)) << testing::PrintToString(drainErrors());
    auto logins = module_->journal("C_Login");
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(row.userType, logins[0].userType);
    EXPECT_EQ(strlen(row.pin), logins[0].pinLen);
    EXPECT_EQ(1, spriv()->loggedIn);
    EXPECT_EQ(1, spriv()->haveSession);
    EXPECT_TRUE(cachesDropped());
    EXPECT_EQ(row.state, sessionState());
    ASSERT_EQ(0, PKCS11_logout(slot()));
  }
}

TEST_F(SessionTest, LoginWhileLoggedInLogsOutFirst) {
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  EXPECT_EQ((Calls{"C_Logout", "C_Login"}), calls());
  EXPECT_EQ(1, spriv()->loggedIn);

  // The module's "already logged in" counts as success.
  ASSERT_EQ(0, PKCS11_logout(slot()));
  fault("C_Login", CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  EXPECT_EQ(1, spriv()->loggedIn);
  EXPECT_TRUE(drainErrors().empty());

  // A failing logout ends the login attempt; we stay logged in.
  fault("C_Logout", CKR_DEVICE_ERROR);
  ctl_->journal_clear();
  EXPECT_EQ(-1, PKCS11_login(slot(), 0, "12345678"));
  // The record names the logout, not the login, because the nested logout is what failed; C_Login
  // is not reached.
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_LOGOUT, CKR_DEVICE_ERROR)}, drainErrors());
  EXPECT_EQ(Calls{"C_Logout"}, calls());
  EXPECT_EQ(1, spriv()->loggedIn);
}

TEST_F(SessionTest, LoginFailures) {
  struct Case {
    const char* name;
    const char* pin;
    bool lockFirst;
    const char* function;
    CK_RV rv;
    Records errors;
    bool sessionOpen;
  } cases[] = {
      {"wrong PIN", "00000000", false, nullptr, 0, {rec(PKCS11_F_PKCS11_LOGIN, CKR_PIN_INCORRECT)}, true},
      {"PIN too short", "1", false, nullptr, 0, {rec(PKCS11_F_PKCS11_LOGIN, CKR_PIN_LEN_RANGE)}, true},
      {"locked PIN", "12345678", true, nullptr, 0, {rec(PKCS11_F_PKCS11_LOGIN, CKR_PIN_LOCKED)}, true},
      {"session cannot be opened", "12345678", false, "C_OpenSession", CKR_DEVICE_ERROR,
       {rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_DEVICE_ERROR)}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // New slot records for the row start with no session, so the haveSession check below tells
    // whether this login opened one.
    releaseSlots();
    enumerate();
    if (row.lockFirst) {
      // The row uses the right PIN, so only the lock can make the login fail.
      ASSERT_EQ(CKR_OK, ctl_->lock_pin(0, CKU_USER));
    }
    if (row.function) fault(row.function, row.rv);
    EXPECT_EQ(-1, PKCS11_login(slot(), 0, row.pin));
    EXPECT_EQ(row.errors, drainErrors());
    EXPECT_EQ(0, spriv()->loggedIn);
    // Login opens a session by itself, and a refused PIN leaves it open; there is none when
    // C_OpenSession was what failed.
    EXPECT_EQ(row.sessionOpen ? 1 : 0, spriv()->haveSession);
    ctl_->clear_faults();
    if (row.lockFirst) {
      ASSERT_EQ(CKR_OK, ctl_->set_pin(0, CKU_USER, (CK_UTF8CHAR*)"12345678", 8));
    }
  }
}

TEST_F(SessionTest, Logout) {
  // Not logged in: nothing happens, caches kept.
  loadCaches();
  ctl_->journal_clear();
  EXPECT_EQ(0, PKCS11_logout(slot()));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(cachesLoaded());

  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  loadCaches();
  fault("C_Logout", CKR_DEVICE_ERROR);
  EXPECT_EQ(-1, PKCS11_logout(slot()));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_LOGOUT, CKR_DEVICE_ERROR)}, drainErrors());
  // A failed logout drops the caches but keeps loggedIn at 1, so the next PKCS11_logout still goes
  // to the module.
  EXPECT_EQ(1, spriv()->loggedIn);
  EXPECT_TRUE(cachesDropped());

  // The module's "not logged in" counts as success.
  ASSERT_EQ(CKR_OK, ctl_->end_login(spriv()->session));
  EXPECT_EQ(0, PKCS11_logout(slot()));
  EXPECT_EQ(0, spriv()->loggedIn);
  EXPECT_TRUE(drainErrors().empty());

  // Logged in without a session (its reopening failed): (PKCS11_F_PKCS11_LOGOUT,
  // PKCS11_R_NO_SESSION), still logged in.
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  fault("C_OpenSession", CKR_DEVICE_ERROR);
  // Closing succeeds and opening fails, which leaves haveSession at 0 while loggedIn stays 1.
  EXPECT_EQ(-1, PKCS11_open_session(slot()));
  drainErrors();
  ctl_->journal_clear();
  EXPECT_EQ(-1, PKCS11_logout(slot()));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_LOGOUT, PKCS11_R_NO_SESSION)}, drainErrors());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(1, spriv()->loggedIn);
}

TEST_F(SessionTest, CheckSession) {
  // No session: no module call.
  EXPECT_EQ(0, PKCS11_check_session(slot()));
  EXPECT_TRUE(calls().empty());

  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  ctl_->journal_clear();
  EXPECT_EQ(0, PKCS11_check_session(slot()));
  auto journal = module_->journal();
  // Two calls in a fixed order: a C_DestroyObject on the all-ones handle, then the query for the
  // session state.
  ASSERT_EQ(2u, journal.size());
  EXPECT_EQ("C_DestroyObject", journal[0].function);
  EXPECT_EQ(~0UL, journal[0].object);
  EXPECT_EQ("C_GetSessionInfo", journal[1].function);
  ctl_->journal_clear();

  // Logged out behind our back: the library logs out and answers -1.
  ASSERT_EQ(CKR_OK, ctl_->end_login(spriv()->session));
  // The session is still open, but its state is public while loggedIn is 1. That mismatch gives
  // the -1, so no error is recorded and a caller cannot count on finding one. Afterwards loggedIn
  // is 0, and the same public state passes the next check.
  EXPECT_EQ(-1, PKCS11_check_session(slot()));
  EXPECT_EQ((Calls{"C_DestroyObject", "C_GetSessionInfo", "C_Logout"}), calls());
  EXPECT_EQ(0, spriv()->loggedIn);
  EXPECT_TRUE(drainErrors().empty());
  // Not logged in and a public session: fine.
  EXPECT_EQ(0, PKCS11_check_session(slot()));

  // Token pulled out: the session is gone.
  ASSERT_EQ(CKR_OK, ctl_->remove_token(0));
  EXPECT_EQ(-1, PKCS11_check_session(slot()));
  // Only the count and the function are compared: which reason the module gives for a pulled token
  // is left open.
  Records errors = drainErrors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(fn(PKCS11_F_PKCS11_GETSESSIONINFO), errors[0].function);
}

TEST_F(SessionTest, CheckSessionFailure) {
  ASSERT_EQ(0, PKCS11_open_session(slot()));
  fault("C_GetSessionInfo", CKR_DEVICE_ERROR);
  EXPECT_EQ(-1, PKCS11_check_session(slot()));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GETSESSIONINFO, CKR_DEVICE_ERROR)}, drainErrors());
}

TEST_F(SessionTest, ChangePin) {
  // Without a session: (PKCS11_F_PKCS11_CHANGE_PIN, PKCS11_R_NO_SESSION) and no module call.
  EXPECT_EQ(-1, PKCS11_change_pin(slot(), "12345678", "11112222"));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_CHANGE_PIN, PKCS11_R_NO_SESSION)}, drainErrors());
  EXPECT_TRUE(calls().empty());

  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  EXPECT_EQ(-1, PKCS11_change_pin(slot(), "00000000", "11112222"));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_CHANGE_PIN, CKR_PIN_INCORRECT)}, drainErrors());

  loadCaches();
  PKCS11_TOKEN* before = token();
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_change_pin(slot(), "12345678", "11112222"));
  // C_GetTokenInfo follows because a PIN change can alter the PIN flags held in the token record.
  EXPECT_EQ((Calls{"C_SetPIN", "C_GetTokenInfo"}), calls());
  // Re-read in place: same record, caches dropped.
  EXPECT_EQ(before, token());
  EXPECT_TRUE(cachesDropped());
  EXPECT_STREQ("Test token", token()->label);
  ASSERT_EQ(0, PKCS11_logout(slot()));
  EXPECT_EQ(-1, PKCS11_login(slot(), 0, "12345678"));
  drainErrors();
  EXPECT_EQ(0, PKCS11_login(slot(), 0, "11112222"));

  // A re-read that fails drops the token record.
  fault("C_GetTokenInfo", CKR_DEVICE_ERROR);
  // C_SetPIN comes before the re-read, so -1 here does not mean that the old PIN still holds: it
  // reports the failure of the second step, under the CHECK_TOKEN function code.
  EXPECT_EQ(-1, PKCS11_change_pin(slot(), "11112222", "12345678"));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_CHECK_TOKEN, CKR_DEVICE_ERROR)}, drainErrors());
  EXPECT_EQ(nullptr, token());
}

TEST_F(SessionTest, InitPin) {
  EXPECT_EQ(-1, PKCS11_init_pin(token(), "22223333"));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_INIT_PIN, PKCS11_R_NO_SESSION)}, drainErrors());
  EXPECT_TRUE(calls().empty());

  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));  // a user may not set the user PIN
  EXPECT_EQ(-1, PKCS11_init_pin(token(), "22223333"));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_INIT_PIN, CKR_USER_NOT_LOGGED_IN)}, drainErrors());

  ASSERT_EQ(0, PKCS11_login(slot(), 1, "87654321"));
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_init_pin(token(), "22223333"));
  EXPECT_EQ((Calls{"C_InitPIN", "C_GetTokenInfo"}), calls());
  ASSERT_EQ(0, PKCS11_logout(slot()));
  EXPECT_EQ(0, PKCS11_login(slot(), 0, "22223333"));
}

// A null label takes a default, a short one is padded with blanks and a long one is cut: 40 digits
// keep the first 32, ending in 01.
TEST_F(SessionTest, InitTokenLabel) {
  struct Case {
    const char* name;
    const char* label;
    std::string expected;
  } cases[] = {
      {"null label", nullptr, "PKCS#11 Token"},
      {"short label", "New", "New"},
      {"cut at 32", "0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(0, PKCS11_init_token(token(), "87654321", row.label)) << testing::PrintToString(drainErrors());
    auto journal = module_->journal("C_InitToken");
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(0ul, journal[0].slot);
    // The record is not re-read; the module has the padded label.
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &info));
    // "New" gets 29 blanks, "PKCS#11 Token" 19 and the cut label none. The label field is a fixed
    // 32 bytes without a terminator, so the comparison gives the length.
    std::string padded = row.expected + std::string(32 - row.expected.size(), ' ');
    EXPECT_EQ(padded, std::string(reinterpret_cast<char*>(info.label), 32));
    EXPECT_STREQ("Test token", token()->label);
    ctl_->journal_clear();
  }
  // A null SO PIN is refused before any module call.
  EXPECT_EQ(-1, PKCS11_init_token(token(), nullptr, "x"));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_INIT_TOKEN, CKR_ARGUMENTS_BAD)}, drainErrors());
  EXPECT_TRUE(calls().empty());
  fault("C_InitToken", CKR_PIN_INCORRECT);
  EXPECT_EQ(-1, PKCS11_init_token(token(), "87654321", nullptr));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_INIT_TOKEN, CKR_PIN_INCORRECT)}, drainErrors());
}

}  // namespace
}  // namespace vexiltest

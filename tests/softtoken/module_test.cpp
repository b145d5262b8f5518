// The soft token module through its own function table: general, slot, token,
// session, login, PIN and random functions, and what a C++ exception inside it answers.
#include "softtoken_fixture.h"

#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <string>

namespace vexiltest {
namespace {

// PKCS #11 text fields have a fixed width, are padded with spaces and carry no terminating zero,
// hence the width argument. For the 32-byte label "Test token", n falls from 32 to 10. Testing n >
// 0 first keeps an all-space field from reading before its start; it gives an empty string.
std::string field(const unsigned char* f, size_t n) {
  while (n > 0 && f[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(f), n);
}

class ModuleTest : public SoftTokenTest {
 protected:
  // Checks with EXPECT because gtest's ASSERT macros return without a value and so do not compile
  // in a function that returns one.
  CK_STATE state(CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_OK, p11_->C_GetSessionInfo(s, &info));
    return info.state;
  }
  // Hands back the module's answer unchecked, so that tests can compare refusals as well as
  // successes. Lengths go separately, without a terminator.
  CK_RV setPin(CK_SESSION_HANDLE s, std::string oldPin, std::string newPin) {
    return p11_->C_SetPIN(s, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size());
  }
};

TEST_F(ModuleTest, InfoSlotsAndToken) {
  CK_INFO info;
  ASSERT_EQ(CKR_OK, p11_->C_GetInfo(&info));
  EXPECT_EQ("Norda Co.", field(info.manufacturerID, 32));
  // The minor version is left open; the tests rely on the 2.x interface alone.
  EXPECT_EQ(2, info.cryptokiVersion.major);

  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ("Test token", field(ti.label, 32));
  EXPECT_EQ("Norda Co.", field(ti.manufacturerID, 32));
  EXPECT_EQ("Vexil SIGNA", field(ti.model, 16));
  EXPECT_EQ("0001020304050607", field(ti.serialNumber, 16));
  // Compares the whole flag word, not single bits, so a stray flag on a fresh token, such as a low
  // PIN count, fails here too.
  EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED,
            ti.flags);
  // LoginAnswers tries both sides of these limits: 3 characters and 33 characters are each refused
  // with CKR_PIN_LEN_RANGE.
  EXPECT_EQ(4u, ti.ulMinPinLen);
  EXPECT_EQ(32u, ti.ulMaxPinLen);
}

TEST_F(ModuleTest, SlotListLengthQueryAndPresence) {
  TokenOptions two;
  two.label = "Removed";
  two.removed = true;
  // Slot numbers follow the order of adding; the fixture's own token already holds slot 0.
  store_->addToken(two);  // slot 1, pulled out
  TokenOptions three;
  three.label = "Other maker";
  three.manufacturer = "Someone Else";
  three.model = "Other";
  store_->addToken(three);  // slot 2, appears without a new C_Initialize

  CK_ULONG n = 0;
  // A null list asks for the count alone. PKCS #11 lets a library take in new slots at this call,
  // so it comes before the added slots are used.
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
  ASSERT_EQ(3u, n);
  CK_SLOT_ID ids[3] = {};
  // Room for two where three are needed: the call must fail and still write the needed count, 3,
  // into small. The separate variable leaves n at 3 for the proper call below.
  CK_ULONG small = 2;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11_->C_GetSlotList(CK_FALSE, ids, &small));
  EXPECT_EQ(3u, small);
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, ids, &n));
  EXPECT_EQ(0u, ids[0]);
  EXPECT_EQ(1u, ids[1]);
  EXPECT_EQ(2u, ids[2]);
  // CK_TRUE counts slots with a token in them: slots 0 and 2, as slot 1 is pulled out, so 3 - 1 =
  // 2.
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(2u, n);

  CK_SLOT_INFO si;
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotInfo(1, &si));
  // The slot itself still answers without its token. Exact equality also shows that
  // CKF_TOKEN_PRESENT is off.
  EXPECT_EQ(CKF_REMOVABLE_DEVICE, si.flags);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11_->C_GetTokenInfo(1, &ti));
  CK_SESSION_HANDLE s;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(2, &ti));
  EXPECT_EQ("Someone Else", field(ti.manufacturerID, 32));
  // An unknown slot must be told apart from a known but empty one: slot 7 gives
  // CKR_SLOT_ID_INVALID, whereas slot 1 above gave CKR_TOKEN_NOT_PRESENT.
  EXPECT_EQ(CKR_SLOT_ID_INVALID, p11_->C_GetSlotInfo(7, &si));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, p11_->C_GetTokenInfo(7, &ti));

  // Putting the token back needs no new slot list or C_Initialize, and it returns with its old
  // label.
  store_->setRemoved(1, false);
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(1, &ti));
  EXPECT_EQ("Removed", field(ti.label, 32));
}

TEST_F(ModuleTest, InitializeAndFinalizeRules) {
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  // The fixture has already initialised the module, so even well-formed arguments are refused.
  EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, p11_->C_Initialize(&args));
  // The argument of C_Finalize is reserved and must be null. The refusal leaves the module
  // running, as the session opened next shows.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_Finalize(&args));
  // Kept across the restart, to be tried again at the end of the test.
  CK_SESSION_HANDLE before = openSession();
  ASSERT_EQ(CKR_OK, module_->finalize());

  CK_INFO info;
  CK_ULONG n;
  CK_SESSION_HANDLE s;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11_->C_GetInfo(&info));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11_->C_Finalize(nullptr));

  // Mutex callbacks: all or none, and only with CKF_OS_LOCKING_OK.
  auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  // One callback serves for destroy, lock and unlock, which share a signature; create takes a
  // pointer to a pointer and needs its own. Neither captures anything, so both convert to plain
  // function pointers.
  auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  CK_C_INITIALIZE_ARGS partial = {};
  partial.CreateMutex = create;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_Initialize(&partial));
  CK_C_INITIALIZE_ARGS all = {};
  all.CreateMutex = create;
  all.DestroyMutex = other;
  all.LockMutex = other;
  all.UnlockMutex = other;
  // All four callbacks without CKF_OS_LOCKING_OK would oblige the module to lock through them,
  // which it declines. The same structure passes below once the flag allows the system's own
  // locks.
  EXPECT_EQ(CKR_CANT_LOCK, p11_->C_Initialize(&all));
  CK_C_INITIALIZE_ARGS reserved = {};
  // The reserved field must be null; the address of n is merely a handy non-null pointer.
  reserved.pReserved = &n;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_Initialize(&reserved));
  all.flags = CKF_OS_LOCKING_OK;
  // Success here also shows that the three refused calls left nothing half initialised; otherwise
  // the answer would be CKR_CRYPTOKI_ALREADY_INITIALIZED.
  EXPECT_EQ(CKR_OK, p11_->C_Initialize(&all));
  EXPECT_EQ(CKR_OK, p11_->C_GetInfo(&info));
  EXPECT_EQ(CKR_OK, p11_->C_Finalize(nullptr));
  // Null arguments are valid too, and this call leaves the module initialised for the session
  // checks that follow.
  EXPECT_EQ(CKR_OK, p11_->C_Initialize(nullptr));
  // Sessions end with C_Finalize; their handles are not given out again.
  CK_SESSION_INFO si;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(before, &si));
  EXPECT_NE(before, openSession());
}

TEST_F(ModuleTest, SessionStates) {
  // The second argument chooses read-write. With no arguments openSession() gives a read-write
  // session on slot 0, as the state check after reopening confirms.
  CK_SESSION_HANDLE ro = openSession(0, false);
  CK_SESSION_HANDLE rw = openSession(0, true);
  EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
  ASSERT_EQ(CKR_OK, login(ro));
  // The login belongs to the token: every session of it changes state.
  EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(ro));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(rw));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  // The total counts both sessions, the second figure the read-write one alone: 2 and 1.
  EXPECT_EQ(2u, ti.ulSessionCount);
  EXPECT_EQ(1u, ti.ulRwSessionCount);

  // Closing the last session ends the login.
  ASSERT_EQ(CKR_OK, p11_->C_CloseSession(ro));
  // One session of the token is still open, so the login made through the closed one lives on.
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(rw));
  ASSERT_EQ(CKR_OK, p11_->C_CloseSession(rw));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11_->C_CloseSession(rw));
  rw = openSession();
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));

  // The security officer works in read-write sessions only.
  ro = openSession(0, false);
  // The PIN is right; the open read-only session is what stops the login. The same call succeeds
  // once ro is closed.
  EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, login(rw, "87654321", CKU_SO));
  ASSERT_EQ(CKR_OK, p11_->C_CloseSession(ro));
  ASSERT_EQ(CKR_OK, login(rw, "87654321", CKU_SO));
  EXPECT_EQ(CKS_RW_SO_FUNCTIONS, state(rw));
  CK_SESSION_HANDLE s;
  // The rule holds the other way round as well: while the security officer is logged in, no
  // read-only session can be opened.
  EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS,
            p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  // CKF_SERIAL_SESSION is missing here. Asking for read-write keeps the security officer rule out
  // of the way, so the missing flag decides the answer.
  EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED,
            p11_->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &s));

  ASSERT_EQ(CKR_OK, p11_->C_CloseAllSessions(0));
  // The handle is checked before the pointer: a closed session with a null pointer answers
  // CKR_SESSION_HANDLE_INVALID, not CKR_ARGUMENTS_BAD.
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(rw, nullptr));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, p11_->C_CloseAllSessions(5));
}

TEST_F(ModuleTest, LoginAnswers) {
  CK_SESSION_HANDLE s = openSession();
  // The rows share one session and depend on their order: the last two need the login made by
  // "right PIN". The two incorrect PINs before it stay far below the ten tries that lock a PIN,
  // and the success restores the count.
  struct Case {
    const char* name;
    CK_USER_TYPE user;
    std::string pin;
    CK_RV want;
  } cases[] = {
      {"too short", CKU_USER, "123", CKR_PIN_LEN_RANGE},
      {"too long", CKU_USER, std::string(33, '1'), CKR_PIN_LEN_RANGE},
      {"bad user type", 7, "12345678", CKR_USER_TYPE_INVALID},
      {"wrong PIN", CKU_USER, "12345679", CKR_PIN_INCORRECT},
      {"SO PIN as user", CKU_USER, "87654321", CKR_PIN_INCORRECT},
      {"right PIN", CKU_USER, "12345678", CKR_OK},
      {"again", CKU_USER, "12345678", CKR_USER_ALREADY_LOGGED_IN},
      {"SO while user", CKU_SO, "87654321", CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, p11_->C_Login(s, c.user, utf8(c.pin), c.pin.size()));
  }
  // The user is still logged in at this point, so the null PIN is noticed before the login state
  // is looked at.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_Login(s, CKU_USER, nullptr, 8));
  EXPECT_EQ(CKR_OK, p11_->C_Logout(s));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11_->C_Logout(s));
  // The number is a session handle, not a PIN.
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, login(12345));
}

// Each PIN has its own counter and flags: ten tries, one failure lowers the count, a
// success restores it, the last failure locks the PIN.
TEST_F(ModuleTest, RetryCounterFlagsAndLock) {
  // The masks are crossed over in the table: each row checks that its own failures leave the other
  // PIN's flags alone.
  const CK_FLAGS userBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  const CK_FLAGS soBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
  struct Case {
    const char* name;
    CK_USER_TYPE user;
    std::string pin;
    // The three flags of the PIN under test, then the mask of those belonging to the other PIN.
    CK_FLAGS low, final, locked, others;
  } cases[] = {
      {"user", CKU_USER, "12345678", CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
       CKF_USER_PIN_LOCKED, soBits},
      {"SO", CKU_SO, "87654321", CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
       userBits},
  };
  CK_SESSION_HANDLE s = openSession();
  // The user row has to come first, since its unlocking needs a working SO PIN and the SO row ends
  // with that PIN locked.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Masking leaves out flags that are set on this token anyway, such as CKF_RNG and
    // CKF_LOGIN_REQUIRED.
    const CK_FLAGS bits = c.low | c.final | c.locked;
    EXPECT_EQ(0u, tokenFlags() & bits);
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999", c.user));
    EXPECT_EQ(c.low, tokenFlags() & bits);
    ASSERT_EQ(CKR_OK, login(s, c.pin, c.user));
    EXPECT_EQ(0u, tokenFlags() & bits);
    ASSERT_EQ(CKR_OK, p11_->C_Logout(s));

    // The successful login restored the count to ten, so nine failures leave 10 - 9 = 1 try: the
    // low and final-try flags are then both set.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(CKR_PIN_INCORRECT, login(s, "99999999", c.user)) << i;
    EXPECT_EQ(c.low | c.final, tokenFlags() & bits);
    // The tenth failure still answers CKR_PIN_INCORRECT; CKR_PIN_LOCKED comes from the next
    // attempt on. The locked flag replaces the low and final-try flags instead of joining them.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999", c.user));
    EXPECT_EQ(c.locked, tokenFlags() & bits);
    // In the SO row this also relies on the user row having unlocked the user PIN again before it
    // ended.
    EXPECT_EQ(0u, tokenFlags() & c.others);
    // Once locked, the right PIN is refused too.
    EXPECT_EQ(CKR_PIN_LOCKED, login(s, c.pin, c.user));
    std::string next = "11112222";
    if (c.user == CKU_SO) continue;  // no one above the SO can unlock its PIN
    // Knowing the old PIN is no way round the lock: C_SetPIN refuses as well.
    EXPECT_EQ(CKR_PIN_LOCKED, setPin(s, c.pin, next));
    // The security officer unlocks it with a new PIN.
    ASSERT_EQ(CKR_OK, login(s, "87654321", CKU_SO));
    ASSERT_EQ(CKR_OK, p11_->C_InitPIN(s, utf8(next), next.size()));
    ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
    EXPECT_EQ(0u, tokenFlags() & bits);
    EXPECT_EQ(CKR_OK, login(s, next));
    // Leaves the session public; the SO row's login would otherwise meet
    // CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
    ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
  }
  // Re-initialising the token needs the locked SO PIN.
  ASSERT_EQ(CKR_OK, p11_->C_CloseSession(s));
  unsigned char label[32];
  memset(label, ' ', sizeof label);
  std::string so = "87654321";
  EXPECT_EQ(CKR_PIN_LOCKED, p11_->C_InitToken(0, utf8(so), so.size(), label));
}

TEST_F(ModuleTest, SetPinAndInitPin) {
  CK_SESSION_HANDLE ro = openSession(0, false);
  CK_SESSION_HANDLE s = openSession();
  // The old PIN is right, so the refusal comes from the session being read-only.
  EXPECT_EQ(CKR_SESSION_READ_ONLY, setPin(ro, "12345678", "11112222"));
  EXPECT_EQ(CKR_PIN_INCORRECT, setPin(s, "00000000", "11112222"));
  // The new PIN is held to the length limits as well: three characters are below the minimum of
  // four.
  EXPECT_EQ(CKR_PIN_LEN_RANGE, setPin(s, "12345678", "111"));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_SetPIN(s, nullptr, 8, nullptr, 0));
  // Public session: the user PIN changes.
  ASSERT_EQ(CKR_OK, setPin(s, "12345678", "11112222"));
  // The old PIN stops working at once. This failure uses up one try, which the login on the next
  // line restores.
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "12345678"));
  ASSERT_EQ(CKR_OK, login(s, "11112222"));
  // User session: still the user PIN.
  ASSERT_EQ(CKR_OK, setPin(s, "11112222", "33334444"));
  std::string pin = "55556666";
  // C_InitPIN belongs to the security officer; a logged-in user gets the same answer as if nobody
  // were logged in.
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11_->C_InitPIN(s, utf8(pin), pin.size()));
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
  // Needed before the SO login below, which an open read-only session would block.
  ASSERT_EQ(CKR_OK, p11_->C_CloseSession(ro));
  // SO session: the SO PIN changes.
  ASSERT_EQ(CKR_OK, login(s, "87654321", CKU_SO));
  ASSERT_EQ(CKR_OK, setPin(s, "87654321", "77778888"));
  // The length argument counts, not the string behind the pointer: 2 is below the minimum although
  // the string has eight characters.
  EXPECT_EQ(CKR_PIN_LEN_RANGE, p11_->C_InitPIN(s, utf8(pin), 2));
  ASSERT_EQ(CKR_OK, p11_->C_InitPIN(s, utf8(pin), pin.size()));
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "87654321", CKU_SO));
  EXPECT_EQ(CKR_OK, login(s, "77778888", CKU_SO));
  // The security officer must leave before the user can log in, as the two logins exclude each
  // other.
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
  EXPECT_EQ(CKR_OK, login(s, pin));
}

TEST_F(ModuleTest, InitToken) {
  // A token object that initialisation wipes, and one it cannot destroy.
  CK_SESSION_HANDLE s = openSession();
  createData(s, "wiped");
  // The final false makes the object one that cannot be destroyed. Its handle is kept to recognise
  // it after the initialisation.
  CK_OBJECT_HANDLE kept = createData(s, "kept", true, false);

  unsigned char label[32];
  // A token label is 32 bytes padded with spaces, without a terminator, so the text is copied over
  // a blank field.
  memset(label, ' ', sizeof label);
  memcpy(label, "Fresh", 5);
  std::string so = "87654321", wrong = "00000000";
  // The SO PIN is right, but initialising a token is refused while a session on it is open.
  EXPECT_EQ(CKR_SESSION_EXISTS, p11_->C_InitToken(0, utf8(so), so.size(), label));
  ASSERT_EQ(CKR_OK, p11_->C_CloseSession(s));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_InitToken(0, utf8(so), so.size(), nullptr));
  EXPECT_EQ(CKR_PIN_INCORRECT, p11_->C_InitToken(0, utf8(wrong), wrong.size(), label));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, p11_->C_InitToken(9, utf8(so), so.size(), label));
  ASSERT_EQ(CKR_OK, p11_->C_InitToken(0, utf8(so), so.size(), label));

  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ("Fresh", field(ti.label, 32));
  // CKF_USER_PIN_INITIALIZED has gone: initialising the token drops the user PIN, and a login is
  // refused until the security officer sets a new one.
  EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED, ti.flags);
  s = openSession();
  EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, login(s));
  // An empty template matches all objects the session may see, so the search would also turn up
  // "wiped" had it survived.
  ASSERT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, nullptr, 0));
  CK_OBJECT_HANDLE found[4];
  // The starting value 9 cannot be a valid result for a buffer of four, so a call that leaves the
  // count unwritten is caught.
  CK_ULONG n = 9;
  ASSERT_EQ(CKR_OK, p11_->C_FindObjects(s, found, 4, &n));
  ASSERT_EQ(1u, n);
  // The surviving object even keeps its handle across the initialisation.
  EXPECT_EQ(kept, found[0]);
}

// Gives the fixture's first token no PINs at all, which makes it an uninitialised token. The
// override may be private, as the base class reaches it by virtual call.
class UninitialisedTokenTest : public ModuleTest {
  bool firstToken(TokenOptions* o) override {
    o->userPin.clear();
    o->soPin.clear();
    return true;
  }
};

TEST_F(UninitialisedTokenTest, InitTokenSetsTheSoPin) {
  EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED, tokenFlags());
  unsigned char label[32];
  memset(label, ' ', sizeof label);
  std::string so = "24682468", user = "13571357";
  // There is no SO PIN to check against, so the one given here becomes the SO PIN; the login below
  // proves it.
  ASSERT_EQ(CKR_OK, p11_->C_InitToken(0, utf8(so), so.size(), label));
  EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED, tokenFlags());
  CK_SESSION_HANDLE s = openSession();
  ASSERT_EQ(CKR_OK, login(s, so, CKU_SO));
  ASSERT_EQ(CKR_OK, p11_->C_InitPIN(s, utf8(user), user.size()));
  EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_INITIALIZED);
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
  EXPECT_EQ(CKR_OK, login(s, user));
}

TEST_F(ModuleTest, ExtraTokenFlags) {
  TokenOptions o;
  o.extraFlags = CKF_USER_PIN_TO_BE_CHANGED;
  CK_SLOT_ID toChange = store_->addToken(o);
  // The options object is reused, and assigning replaces the earlier extra flag, so the second
  // token is write-protected but not marked for a PIN change.
  o.extraFlags = CKF_WRITE_PROTECTED;
  CK_SLOT_ID readOnly = store_->addToken(o);
  CK_ULONG n;
  // Lets the module take in the two new slots before they are used; the count itself is not
  // needed.
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
  EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                CKF_USER_PIN_TO_BE_CHANGED,
            tokenFlags(toChange));
  EXPECT_TRUE(tokenFlags(readOnly) & CKF_WRITE_PROTECTED);
  CK_SESSION_HANDLE s;
  // Write protection refuses read-write sessions only: a read-only one opens, and the user can log
  // in through it.
  EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED,
            p11_->C_OpenSession(readOnly, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
  s = openSession(readOnly, false);
  EXPECT_EQ(CKR_OK, login(s));
}

TEST_F(ModuleTest, Random) {
  CK_SESSION_HANDLE s = openSession(0, false);
  unsigned char a[64] = {0}, b[64] = {0}, zero[64] = {0};
  ASSERT_EQ(CKR_OK, p11_->C_GenerateRandom(s, a, sizeof a));
  ASSERT_EQ(CKR_OK, p11_->C_GenerateRandom(s, b, sizeof b));
  // Two honest draws of 64 bytes agree with a chance of 1 in 2^512, so equality means that the
  // generator repeats itself.
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  // The buffers start as zeros; this catches a call that answers CKR_OK without writing.
  EXPECT_NE(0, memcmp(a, zero, sizeof a));
  // A null buffer is accepted as long as the length is zero; with length 4 it is an error.
  EXPECT_EQ(CKR_OK, p11_->C_GenerateRandom(s, nullptr, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_GenerateRandom(s, nullptr, 4));
  EXPECT_EQ(CKR_OK, p11_->C_SeedRandom(s, a, sizeof a));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_SeedRandom(s, nullptr, 4));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11_->C_GenerateRandom(s + 100, a, 4));
}

TEST_F(ModuleTest, NullArgumentsAndUnknownHandles) {
  CK_SESSION_HANDLE s = openSession();
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE h;
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  CK_MECHANISM_INFO mi;
  // The calls run while the table is being filled, from top to bottom, and the loop afterwards
  // merely compares the stored answers. A crash in one of them would therefore come before its
  // name is traced.
  struct Case {
    const char* name;
    CK_RV got;
    CK_RV want;
  } cases[] = {
      {"GetInfo", p11_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD},
      {"GetFunctionList", p11_->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD},
      {"GetSlotList", p11_->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD},
      {"GetSlotInfo", p11_->C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD},
      {"GetTokenInfo", p11_->C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD},
      {"OpenSession", p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
       CKR_ARGUMENTS_BAD},
      {"GetSessionInfo", p11_->C_GetSessionInfo(s, nullptr), CKR_ARGUMENTS_BAD},
      {"CreateObject null handle", p11_->C_CreateObject(s, &a, 1, nullptr), CKR_ARGUMENTS_BAD},
      {"CreateObject null template", p11_->C_CreateObject(s, nullptr, 1, &h), CKR_ARGUMENTS_BAD},
      {"FindObjectsInit", p11_->C_FindObjectsInit(s, nullptr, 2), CKR_ARGUMENTS_BAD},
      {"GetAttributeValue", p11_->C_GetAttributeValue(s, 1, nullptr, 1), CKR_ARGUMENTS_BAD},
      {"SetAttributeValue", p11_->C_SetAttributeValue(s, 1, nullptr, 1), CKR_ARGUMENTS_BAD},
      {"GetMechanismList", p11_->C_GetMechanismList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD},
      {"SignInit", p11_->C_SignInit(s, nullptr, 1), CKR_ARGUMENTS_BAD},
      {"unknown session", p11_->C_GetSessionInfo(s + 77, nullptr), CKR_SESSION_HANDLE_INVALID},
      {"unknown session objects", p11_->C_FindObjectsInit(s + 77, nullptr, 0),
       CKR_SESSION_HANDLE_INVALID},
      {"unknown slot", p11_->C_GetMechanismInfo(42, CKM_GOSTR3410, &mi), CKR_SLOT_ID_INVALID},
      {"unknown object", p11_->C_GetAttributeValue(s, 4242, &a, 1), CKR_OBJECT_HANDLE_INVALID},
      {"all-ones object", p11_->C_DestroyObject(s, ~0UL), CKR_OBJECT_HANDLE_INVALID},
      {"handle zero", p11_->C_DestroyObject(s, CK_INVALID_HANDLE), CKR_OBJECT_HANDLE_INVALID},
      {"not offered", p11_->C_CopyObject(s, 1, nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED},
      {"no event wait", p11_->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
  (void)n;
}

// Every entry point of the module, called with arguments that would do nothing: the
// call must end at the exception injected into it.
struct EntryPoint {
  // Passed to inject_exception as it stands, so it must be a name the module knows; an unknown one
  // answers CKR_ARGUMENTS_BAD.
  const char* name;
  // std::function gives the lambdas, each a type of its own, one common type for the list.
  std::function<CK_RV()> call;
};

// The lambdas capture the three pointers by value, so they stay usable after this function
// returns. The test compares the number of rows with the size of the tables, so a function added
// to a table needs a row here.
std::vector<EntryPoint> everyEntryPoint(CK_FUNCTION_LIST* p, VEXIL_SOFTTOKEN_CONTROL* c,
                                        VEXIL_C_VendorGetFunctionList vendor) {
  return {
      {"C_Initialize", [=] { return p->C_Initialize(nullptr); }},
      {"C_Finalize", [=] { return p->C_Finalize(nullptr); }},
      {"C_GetInfo", [=] { return p->C_GetInfo(nullptr); }},
      {"C_GetFunctionList", [=] { return p->C_GetFunctionList(nullptr); }},
      {"C_GetSlotList", [=] { return p->C_GetSlotList(CK_FALSE, nullptr, nullptr); }},
      {"C_GetSlotInfo", [=] { return p->C_GetSlotInfo(0, nullptr); }},
      {"C_GetTokenInfo", [=] { return p->C_GetTokenInfo(0, nullptr); }},
      {"C_GetMechanismList", [=] { return p->C_GetMechanismList(0, nullptr, nullptr); }},
      {"C_GetMechanismInfo", [=] { return p->C_GetMechanismInfo(0, 0, nullptr); }},
      {"C_InitToken", [=] { return p->C_InitToken(0, nullptr, 0, nullptr); }},
      {"C_InitPIN", [=] { return p->C_InitPIN(0, nullptr, 0); }},
      {"C_SetPIN", [=] { return p->C_SetPIN(0, nullptr, 0, nullptr, 0); }},
      {"C_OpenSession", [=] { return p->C_OpenSession(0, 0, nullptr, nullptr, nullptr); }},
      {"C_CloseSession", [=] { return p->C_CloseSession(0); }},
      {"C_CloseAllSessions", [=] { return p->C_CloseAllSessions(7); }},
      {"C_GetSessionInfo", [=] { return p->C_GetSessionInfo(0, nullptr); }},
      {"C_GetOperationState", [=] { return p->C_GetOperationState(0, nullptr, nullptr); }},
      {"C_SetOperationState", [=] { return p->C_SetOperationState(0, nullptr, 0, 0, 0); }},
      {"C_Login", [=] { return p->C_Login(0, CKU_USER, nullptr, 0); }},
      {"C_Logout", [=] { return p->C_Logout(0); }},
      {"C_CreateObject", [=] { return p->C_CreateObject(0, nullptr, 0, nullptr); }},
      {"C_CopyObject", [=] { return p->C_CopyObject(0, 0, nullptr, 0, nullptr); }},
      {"C_DestroyObject", [=] { return p->C_DestroyObject(0, 0); }},
      {"C_GetObjectSize", [=] { return p->C_GetObjectSize(0, 0, nullptr); }},
      {"C_GetAttributeValue", [=] { return p->C_GetAttributeValue(0, 0, nullptr, 0); }},
      {"C_SetAttributeValue", [=] { return p->C_SetAttributeValue(0, 0, nullptr, 0); }},
      {"C_FindObjectsInit", [=] { return p->C_FindObjectsInit(0, nullptr, 0); }},
      {"C_FindObjects", [=] { return p->C_FindObjects(0, nullptr, 0, nullptr); }},
      {"C_FindObjectsFinal", [=] { return p->C_FindObjectsFinal(0); }},
      {"C_EncryptInit", [=] { return p->C_EncryptInit(0, nullptr, 0); }},
      {"C_Encrypt", [=] { return p->C_Encrypt(0, nullptr, 0, nullptr, nullptr); }},
      {"C_EncryptUpdate", [=] { return p->C_EncryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
      {"C_EncryptFinal", [=] { return p->C_EncryptFinal(0, nullptr, nullptr); }},
      {"C_DecryptInit", [=] { return p->C_DecryptInit(0, nullptr, 0); }},
      {"C_Decrypt", [=] { return p->C_Decrypt(0, nullptr, 0, nullptr, nullptr); }},
      {"C_DecryptUpdate", [=] { return p->C_DecryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
      {"C_DecryptFinal", [=] { return p->C_DecryptFinal(0, nullptr, nullptr); }},
      {"C_DigestInit", [=] { return p->C_DigestInit(0, nullptr); }},
      {"C_Digest", [=] { return p->C_Digest(0, nullptr, 0, nullptr, nullptr); }},
      {"C_DigestUpdate", [=] { return p->C_DigestUpdate(0, nullptr, 0); }},
      {"C_DigestKey", [=] { return p->C_DigestKey(0, 0); }},
      {"C_DigestFinal", [=] { return p->C_DigestFinal(0, nullptr, nullptr); }},
      {"C_SignInit", [=] { return p->C_SignInit(0, nullptr, 0); }},
      {"C_Sign", [=] { return p->C_Sign(0, nullptr, 0, nullptr, nullptr); }},
      {"C_SignUpdate", [=] { return p->C_SignUpdate(0, nullptr, 0); }},
      {"C_SignFinal", [=] { return p->C_SignFinal(0, nullptr, nullptr); }},
      {"C_SignRecoverInit", [=] { return p->C_SignRecoverInit(0, nullptr, 0); }},
      {"C_SignRecover", [=] { return p->C_SignRecover(0, nullptr, 0, nullptr, nullptr); }},
      {"C_VerifyInit", [=] { return p->C_VerifyInit(0, nullptr, 0); }},
      {"C_Verify", [=] { return p->C_Verify(0, nullptr, 0, nullptr, 0); }},
      {"C_VerifyUpdate", [=] { return p->C_VerifyUpdate(0, nullptr, 0); }},
      {"C_VerifyFinal", [=] { return p->C_VerifyFinal(0, nullptr, 0); }},
      {"C_VerifyRecoverInit", [=] { return p->C_VerifyRecoverInit(0, nullptr, 0); }},
      {"C_VerifyRecover", [=] { return p->C_VerifyRecover(0, nullptr, 0, nullptr, nullptr); }},
      {"C_DigestEncryptUpdate", [=] { return p->C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
      {"C_DecryptDigestUpdate", [=] { return p->C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr); }},
      {"C_SignEncryptUpdate", [=] { return p->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
      {"C_DecryptVerifyUpdate", [=] { return p->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr); }},
      {"C_GenerateKey", [=] { return p->C_GenerateKey(0, nullptr, nullptr, 0, nullptr); }},
      {"C_GenerateKeyPair",
       [=] { return p->C_GenerateKeyPair(0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
      {"C_WrapKey", [=] { return p->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr); }},
      {"C_UnwrapKey", [=] { return p->C_UnwrapKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }},
      {"C_DeriveKey", [=] { return p->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr); }},
      {"C_SeedRandom", [=] { return p->C_SeedRandom(0, nullptr, 0); }},
      {"C_GenerateRandom", [=] { return p->C_GenerateRandom(0, nullptr, 0); }},
      {"C_GetFunctionStatus", [=] { return p->C_GetFunctionStatus(0); }},
      {"C_CancelFunction", [=] { return p->C_CancelFunction(0); }},
      {"C_WaitForSlotEvent", [=] { return p->C_WaitForSlotEvent(0, nullptr, nullptr); }},
      {"C_VendorGetFunctionList",
       [=] {
         // A real place for the result, as in the two journal rows below, in case the call were to
         // run on past the exception.
         VEXIL_SOFTTOKEN_CONTROL_PTR t;
         return vendor(&t);
       }},
      {"inject_fault", [=] { return c->inject_fault("C_Login", 1, 1, CKR_PIN_INCORRECT); }},
      {"clear_faults", [=] { return c->clear_faults(); }},
      {"journal_count",
       [=] {
         CK_ULONG n;
         return c->journal_count(&n);
       }},
      {"journal_entry",
       [=] {
         VEXIL_SOFTTOKEN_CALL e;
         return c->journal_entry(0, &e);
       }},
      {"journal_clear", [=] { return c->journal_clear(); }},
      {"remove_token", [=] { return c->remove_token(7); }},
      {"insert_token", [=] { return c->insert_token(7); }},
      {"set_pin", [=] { return c->set_pin(7, CKU_USER, nullptr, 0); }},
      {"lock_pin", [=] { return c->lock_pin(7, CKU_USER); }},
      {"end_login", [=] { return c->end_login(0); }},
      {"journal_enable", [=] { return c->journal_enable(CK_TRUE); }},
      {"inject_exception", [=] { return c->inject_exception("C_Login", CK_TRUE); }},
  };
}

TEST_F(ModuleTest, AnExceptionInsideBecomesTheAnswer) {
  // RTLD_NOLOAD finds the copy that the fixture has loaded and never loads another. The dlclose
  // below gives back this extra reference alone, so the function pointer stays valid while the
  // fixture holds the module.
  void* lib = dlopen(softTokenModulePath(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(lib);
  auto vendor = reinterpret_cast<VEXIL_C_VendorGetFunctionList>(dlsym(lib, "C_VendorGetFunctionList"));
  dlclose(lib);
  ASSERT_TRUE(vendor);
  std::vector<EntryPoint> entries = everyEntryPoint(p11_, ctl_, vendor);
  // The standard table, C_VendorGetFunctionList and the control table, whole.
  const size_t standard = (sizeof(CK_FUNCTION_LIST) - sizeof(CK_VERSION)) / sizeof(void*);
  const size_t control = (sizeof(VEXIL_SOFTTOKEN_CONTROL) - sizeof(CK_ULONG)) / sizeof(void*);
  // With the 12 control functions that is 68 + 1 + 12 = 81 rows.
  ASSERT_EQ(standard + 1 + control, entries.size());

  // Opened before the loop and used after it: had the C_Finalize row done its work, this handle
  // would be dead.
  CK_SESSION_HANDLE s = openSession();
  for (CK_BBOOL badAlloc : {CK_TRUE, CK_FALSE}) {
    for (const EntryPoint& e : entries) {
      SCOPED_TRACE(e.name);
      // Arms one exception for the very next call of that function. This holds for
      // "inject_exception" too: the arming call passes and the call in the row is the one that
      // fails.
      ASSERT_EQ(CKR_OK, ctl_->inject_exception(e.name, badAlloc));
      // An allocation failure has its own answer, CKR_HOST_MEMORY; the other kind of exception
      // becomes CKR_GENERAL_ERROR.
      EXPECT_EQ(badAlloc ? CKR_HOST_MEMORY : CKR_GENERAL_ERROR, e.call());
    }
  }
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ctl_->inject_exception("C_NoSuchThing", CK_TRUE));

  // The calls did nothing, the module lock is free and the journal has their answers.
  ASSERT_EQ(CKR_OK, login(s));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(s));
  EXPECT_NE(CK_INVALID_HANDLE, createData(s, "after"));
  std::vector<JournalCall> j = module_->journal("C_Login");
  // One entry from each pass of the loop and one from the login above. The journal_clear row comes
  // after C_Login in each pass, so fewer entries would mean that it had really cleared the
  // journal.
  ASSERT_EQ(3u, j.size());
  EXPECT_EQ(CKR_HOST_MEMORY, j[0].rv);
  EXPECT_EQ(CKR_GENERAL_ERROR, j[1].rv);
  EXPECT_EQ(CKR_OK, j[2].rv);
}

TEST_F(ModuleTest, AnExceptionInAStepEndsTheOperation) {
  CK_SESSION_HANDLE s = openSession();
  CK_MECHANISM m = {CKM_GOSTR3411, nullptr, 0};
  unsigned char data[3] = {1, 2, 3}, digest[32];
  CK_ULONG n = sizeof digest;
  ASSERT_EQ(CKR_OK, p11_->C_DigestInit(s, &m));
  ASSERT_EQ(CKR_OK, ctl_->inject_exception("C_DigestUpdate", CK_TRUE));
  EXPECT_EQ(CKR_HOST_MEMORY, p11_->C_DigestUpdate(s, data, sizeof data));
  // The failed step throws the whole operation away, so no digest of partly processed data can be
  // fetched.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11_->C_DigestFinal(s, digest, &n));
  // A new start is accepted at once, which shows that the failed operation no longer occupies the
  // session.
  ASSERT_EQ(CKR_OK, p11_->C_DigestInit(s, &m));
  EXPECT_EQ(CKR_OK, p11_->C_Digest(s, data, sizeof data, digest, &n));
}

}  // namespace
}  // namespace vexiltest

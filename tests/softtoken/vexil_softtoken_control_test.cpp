// The test-control table behind C_VendorGetFunctionList.
#include "softtoken_fixture.h"

#include <cstring>
#include <dlfcn.h>
#include <string>

namespace vexiltest {
namespace {

// The tests in this fixture reach one module by three routes: p11_ makes the standard calls, ctl_
// changes the token from outside, and module_ initializes, finalizes and reads the journal back.
class ControlTest : public SoftTokenTest {};

TEST_F(ControlTest, FaultOnTheNthCall) {
  CK_TOKEN_INFO ti;
  // The numbers are the first call to fail and how many fail from there. With 2 and 2, call 1
  // passes, calls 2 and 3 fail, and call 4 passes again.
  ASSERT_EQ(CKR_OK, ctl_->inject_fault("C_GetTokenInfo", 2, 2, CKR_DEVICE_ERROR));
  EXPECT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(CKR_DEVICE_ERROR, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(CKR_DEVICE_ERROR, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));

  // times 0: every call from the nth on, until cleared.
  ASSERT_EQ(CKR_OK, ctl_->inject_fault("C_OpenSession", 1, 0, CKR_SESSION_COUNT));
  CK_SESSION_HANDLE s;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CKR_SESSION_COUNT, p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  // A fault with times 0 never runs out by itself, so without this the openSession below would
  // fail too.
  ASSERT_EQ(CKR_OK, ctl_->clear_faults());
  s = openSession();

  // A faulted call does nothing: the login did not happen.
  ASSERT_EQ(CKR_OK, ctl_->inject_fault("C_Login", 1, 1, CKR_PIN_INCORRECT));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s));
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
  // The fault covered one call, which the first login used up, so the same login now goes through.
  EXPECT_EQ(CKR_OK, login(s));

  // An unknown function name, a call number of 0 (counting starts at 1) and a null name are each
  // refused.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ctl_->inject_fault("C_NoSuchThing", 1, 1, CKR_OK));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ctl_->inject_fault("C_Login", 0, 1, CKR_OK));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ctl_->inject_fault(nullptr, 1, 1, CKR_OK));

  // Faults work before C_Initialize too.
  ASSERT_EQ(CKR_OK, module_->finalize());
  ASSERT_EQ(CKR_OK, ctl_->inject_fault("C_Initialize", 1, 1, CKR_HOST_MEMORY));
  // This call uses up the single fault, which is why the initialize after it succeeds.
  EXPECT_EQ(CKR_HOST_MEMORY, p11_->C_Initialize(nullptr));
  EXPECT_EQ(CKR_OK, module_->initialize());
}

TEST_F(ControlTest, JournalOfCallsWithTemplatesAndMechanisms) {
  CK_SESSION_HANDLE s = openSession();
  ASSERT_EQ(CKR_OK, login(s));
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_LABEL, (void*)"abc", 3}};
  CK_OBJECT_HANDLE h;
  ASSERT_EQ(CKR_OK, p11_->C_CreateObject(s, t, 3, &h));
  // A null value pointer asks for the length only. The journal must then show the attribute type
  // without a value, which is checked through hasValue further down.
  CK_ATTRIBUTE q = {CKA_LABEL, nullptr, 0};
  ASSERT_EQ(CKR_OK, p11_->C_GetAttributeValue(s, h, &q, 1));
  unsigned char param[9] = {6, 7, 0x2a, 0x85, 3, 2, 2, 0x1e, 1};
  CK_MECHANISM m = {CKM_GOSTR3411, param, sizeof param};
  // The result is kept rather than asserted, because the test only needs the journal to report the
  // same code the caller got.
  CK_RV digestRv = p11_->C_DigestInit(s, &m);

  std::vector<JournalCall> j = module_->journal();
  // The count is exact and includes the calls made by openSession and login. An extra recorded
  // call in either helper would shift the indexes used below.
  ASSERT_EQ(5u, j.size());
  EXPECT_EQ("C_OpenSession", j[0].function);
  EXPECT_EQ(0u, j[0].slot);
  EXPECT_EQ("C_Login", j[1].function);
  EXPECT_EQ(CKU_USER, j[1].userType);
  EXPECT_EQ(8u, j[1].pinLen);
  EXPECT_EQ(s, j[1].session);

  const JournalCall& c = j[2];
  EXPECT_EQ("C_CreateObject", c.function);
  EXPECT_EQ(CKR_OK, c.rv);
  EXPECT_EQ(h, c.object);
  ASSERT_EQ(3u, c.templ.size());
  EXPECT_EQ(CKA_CLASS, c.templ[0].type);
  ASSERT_TRUE(c.attr(CKA_LABEL));
  EXPECT_EQ("616263", hex(c.attr(CKA_LABEL)->data));

  EXPECT_EQ("C_GetAttributeValue", j[3].function);
  ASSERT_EQ(1u, j[3].templ.size());
  EXPECT_EQ(CKA_LABEL, j[3].templ[0].type);
  EXPECT_FALSE(j[3].templ[0].hasValue);

  EXPECT_EQ("C_DigestInit", j[4].function);
  EXPECT_TRUE(j[4].hasMechanism);
  EXPECT_EQ(CKM_GOSTR3411, j[4].mechanism);
  EXPECT_EQ("06072a850302021e01", hex(j[4].mechanismParam));
  EXPECT_EQ(digestRv, j[4].rv);

  ASSERT_EQ(CKR_OK, ctl_->journal_clear());
  EXPECT_TRUE(module_->journal().empty());
  VEXIL_SOFTTOKEN_CALL e;
  // With the journal empty, even index 0 is out of range.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ctl_->journal_entry(0, &e));
  // Faulted calls are journalled with the injected answer.
  ctl_->inject_fault("C_GetInfo", 1, 1, CKR_GENERAL_ERROR);
  CK_INFO info;
  p11_->C_GetInfo(&info);
  ASSERT_EQ(1u, module_->journal("C_GetInfo").size());
  EXPECT_EQ(CKR_GENERAL_ERROR, module_->journal("C_GetInfo")[0].rv);
}

// The journal records only while switched on, and stays within its bounds: values above
// the value bound by their length only, the oldest calls dropped beyond the byte bound.
TEST_F(ControlTest, JournalSwitchedOnAndBounded) {
  CK_SESSION_HANDLE s = openSession();
  ASSERT_EQ(CKR_OK, login(s));
  // The session and login above have already been recorded, so this shows that switching off drops
  // old entries as well as stopping new ones.
  ASSERT_EQ(CKR_OK, ctl_->journal_enable(CK_FALSE));
  EXPECT_TRUE(module_->journal().empty()) << "switching off empties it";
  CK_BYTE key[32] = {0x11, 0x22, 0x33};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GOST28147;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_VALUE, key, sizeof key}};
  CK_OBJECT_HANDLE h;
  // Creating and destroying the key must both succeed. Otherwise the empty journal below could be
  // the result of failed calls and not of the switch.
  ASSERT_EQ(CKR_OK, p11_->C_CreateObject(s, t, 3, &h));
  ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(s, h));
  EXPECT_TRUE(module_->journal().empty()) << "nothing recorded while off";

  ASSERT_EQ(CKR_OK, ctl_->journal_enable(CK_TRUE));
  // One byte longer than the bound, so the same buffer serves both cases; each case passes its own
  // length.
  std::vector<unsigned char> big(VEXIL_SOFTTOKEN_JOURNAL_VALUE_MAX + 1, 0xab);
  const CK_ULONG largest = VEXIL_SOFTTOKEN_JOURNAL_VALUE_MAX;
  struct Case {
    const char* name;
    CK_ULONG len;
    bool kept;
  } cases[] = {{"at the bound", largest, true}, {"above it", largest + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CK_ATTRIBUTE q = {CKA_LABEL, big.data(), c.len};
    // The search is only a way to put a template with a value of chosen length into the journal;
    // what it finds doesn't matter. It has to be finished before the next round, since a session
    // can't start a second search while one is active.
    ASSERT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, &q, 1));
    ASSERT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s));
    std::vector<JournalCall> j = module_->journal("C_FindObjectsInit");
    // Entries from the earlier case are still in the journal, so the newest one is taken.
    ASSERT_FALSE(j.empty());
    const JournalAttr* a = j.back().attr(CKA_LABEL);
    ASSERT_TRUE(a);
    // The true length is recorded in both cases; only the bytes are left out above the bound.
    EXPECT_EQ(c.len, a->len);
    EXPECT_EQ(c.kept, a->hasValue);
    if (c.kept) {
      EXPECT_EQ(Bytes(big.begin(), big.begin() + c.len), a->data);
    }
  }

  // Far more bytes than the journal may hold: the newest calls are kept, within the bound.
  ASSERT_EQ(CKR_OK, ctl_->journal_clear());
  // Twice as many rounds as there are largest values in the byte bound. If 10 such values fitted,
  // 20 rounds would make 40 calls.
  const int kCalls = 2 * static_cast<int>(VEXIL_SOFTTOKEN_JOURNAL_BYTES_MAX / largest);
  for (int i = 0; i < kCalls; ++i) {
    // The first byte marks the round, so the last entry can be told from older ones. It wraps past
    // 255, and the final check casts in the same way.
    big[0] = static_cast<unsigned char>(i);
    CK_ATTRIBUTE q = {CKA_LABEL, big.data(), largest};
    ASSERT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, &q, 1));
    ASSERT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s));
  }
  std::vector<JournalCall> j = module_->journal();
  const size_t most = VEXIL_SOFTTOKEN_JOURNAL_BYTES_MAX / largest * 2;  // two calls per round
  // If 10 values fitted, most would be 20. The journal must hold fewer than 20 calls, as entries
  // take room beyond their values, but more than 10, so it may not throw away far more than it
  // needs to.
  EXPECT_LT(j.size(), most);
  EXPECT_GT(j.size(), most / 2);
  ASSERT_EQ("C_FindObjectsFinal", j.back().function);
  // Each round ends with C_FindObjectsFinal, so the search with the value is the entry before the
  // last.
  const JournalCall& last = j[j.size() - 2];
  ASSERT_EQ("C_FindObjectsInit", last.function);
  EXPECT_EQ(static_cast<unsigned char>(kCalls - 1), last.attr(CKA_LABEL)->data.at(0));
}

// A module just loaded journals nothing: production processes keep no templates.
TEST(ControlJournal, OffWhenTheModuleIsLoaded) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process. Null proves that the
  // dlopen below is a fresh load, whose journal no earlier test can have switched on.
  ASSERT_EQ(nullptr, dlopen(softTokenModulePath(), RTLD_NOW | RTLD_NOLOAD)) << "loaded already";
  SoftTokenStore store;
  store.addToken();
  void* lib = dlopen(softTokenModulePath(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  auto vendor = reinterpret_cast<VEXIL_C_VendorGetFunctionList>(dlsym(lib, "C_VendorGetFunctionList"));
  CK_FUNCTION_LIST* p11 = nullptr;
  VEXIL_SOFTTOKEN_CONTROL* ctl = nullptr;
  ASSERT_EQ(CKR_OK, getList(&p11));
  ASSERT_EQ(CKR_OK, vendor(&ctl));
  ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(0, &ti));
  // Starts at a value other than 0, so the check below passes only if journal_count writes the
  // result.
  CK_ULONG n = 99;
  EXPECT_EQ(CKR_OK, ctl->journal_count(&n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(CKR_OK, p11->C_Finalize(nullptr));
  dlclose(lib);
}

TEST_F(ControlTest, PullOutAndPutBack) {
  CK_SESSION_HANDLE s = openSession();
  ASSERT_EQ(CKR_OK, login(s));
  ASSERT_NE(CK_INVALID_HANDLE, createData(s, "kept"));

  ASSERT_EQ(CKR_OK, ctl_->remove_token(0));
  CK_SESSION_INFO info;
  // Removing the token ends its sessions, so the old handle is dead and a new session is opened
  // after the token is put back.
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(s, &info));
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11_->C_GetTokenInfo(0, &ti));
  CK_SLOT_INFO si;
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotInfo(0, &si));
  EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
  CK_ULONG n = 9;
  // CK_TRUE counts only slots that hold a token. The slot itself still exists, as C_GetSlotInfo
  // has just shown.
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(0u, n);

  ASSERT_EQ(CKR_OK, ctl_->insert_token(0));
  s = openSession();
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);  // the login did not survive
  // An empty template matches every object the session can see. Nobody is logged in here, so the
  // object must be visible without a login for the count to be 1.
  ASSERT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, nullptr, 0));
  CK_OBJECT_HANDLE found[4];
  ASSERT_EQ(CKR_OK, p11_->C_FindObjects(s, found, 4, &n));
  EXPECT_EQ(1u, n);  // the token object is still there
  p11_->C_FindObjectsFinal(s);
  EXPECT_EQ(CKR_SLOT_ID_INVALID, ctl_->remove_token(3));
}

TEST_F(ControlTest, PinChangedOrLockedBehindTheApplicationsBack) {
  CK_SESSION_HANDLE s = openSession();
  ASSERT_EQ(CKR_OK, login(s));
  std::string pin = "99998888";
  ASSERT_EQ(CKR_OK, ctl_->set_pin(0, CKU_USER, utf8(pin), pin.size()));
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);  // a login stays
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
  // Called without a PIN, login uses the fixture's default, which the change has made wrong.
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s));
  ASSERT_EQ(CKR_OK, login(s, pin));
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s));

  ASSERT_EQ(CKR_OK, ctl_->lock_pin(0, CKU_USER));
  // Even the right PIN is refused once it is locked.
  EXPECT_EQ(CKR_PIN_LOCKED, login(s, pin));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_LOCKED);
  EXPECT_EQ(CKR_USER_TYPE_INVALID, ctl_->lock_pin(0, 5));

  ASSERT_EQ(CKR_OK, ctl_->lock_pin(0, CKU_SO));
  EXPECT_EQ(CKR_PIN_LOCKED, login(s, "87654321", CKU_SO));
}

TEST_F(ControlTest, EndALogin) {
  CK_SESSION_HANDLE s = openSession();
  CK_SESSION_HANDLE other = openSession(0, false);
  ASSERT_EQ(CKR_OK, login(s));
  ASSERT_EQ(CKR_OK, ctl_->end_login(s));
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
  // Login state belongs to the application and the token, not to one session, so ending it through
  // s must also move the read-only session back to public.
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(other, &info));
  EXPECT_EQ(CKS_RO_PUBLIC_SESSION, info.state);
  // Both sessions stay open, but there is no login left to end.
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11_->C_Logout(s));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, ctl_->end_login(s + 50));
}

TEST(ControlEntryPoint, ExportedNextToTheStandardOne) {
  // p11-kit's library, loaded globally first, exports a C_GetFunctionList of its own.
  void* p11kit = dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_GLOBAL);
  void* lib = dlopen(softTokenModulePath(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib);
  auto vendor = reinterpret_cast<VEXIL_C_VendorGetFunctionList>(dlsym(lib, "C_VendorGetFunctionList"));
  ASSERT_TRUE(vendor);
  VEXIL_SOFTTOKEN_CONTROL* ctl = nullptr;
  EXPECT_EQ(CKR_OK, vendor(&ctl));
  ASSERT_TRUE(ctl);
  EXPECT_EQ(VEXIL_SOFTTOKEN_CONTROL_VERSION, ctl->version);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, vendor(nullptr));
  // The table can be fetched before C_Initialize, but removing a token needs an initialized
  // module, unlike inject_fault.
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, ctl->remove_token(0));
  // The table points at the module's own functions all the same.
  auto own = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* list = nullptr;
  ASSERT_EQ(CKR_OK, own(&list));
  // If the module looked up its own functions by name, the global library loaded first could
  // supply them instead. Comparing addresses with dlsym on this handle catches that.
  EXPECT_EQ(reinterpret_cast<void*>(own), reinterpret_cast<void*>(list->C_GetFunctionList));
  EXPECT_EQ(dlsym(lib, "C_Initialize"), reinterpret_cast<void*>(list->C_Initialize));
  dlclose(lib);
  // The handle is null where that library isn't installed; the test then still runs, just without
  // the competing symbols.
  if (p11kit) dlclose(p11kit);
  // Only the PKCS#11 entry points are exported.
  std::string out;
  ASSERT_EQ(0, runCommand(std::string("nm -D --defined-only '") + softTokenModulePath() + "'", &out));
  size_t pos = 0, exported = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    // When the last line has no newline, find returns npos; substr then stops at the end of the
    // text and pos moves there to end the loop.
    pos = nl == std::string::npos ? out.size() : nl + 1;
    // The symbol name follows the last space, so a line ending in "T C_Login" gives "C_Login".
    std::string name = line.substr(line.rfind(' ') + 1);
    if (name.empty()) continue;
    // Searching backwards from position 0 can match only at the start, so 0 means the name begins
    // with "C_".
    EXPECT_EQ(0u, name.rfind("C_", 0)) << name;
    ++exported;
  }
  EXPECT_EQ(69u, exported);  // the 68 standard functions and C_VendorGetFunctionList
}

}  // namespace
}  // namespace vexiltest

// The test-control table of the soft token (vexil_softtoken_control.h) and
// C_VendorGetFunctionList, which hands it out.
#include <cstring>

#include "state.h"

using namespace vexil::softtoken;

namespace {

// Every function of the standard table, for fault injection by name.
const char* const kFunctionNames[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo",
    "C_InitToken", "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession",
    "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState",
    "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",
    "C_FindObjects", "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate",
    "C_EncryptFinal", "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal",
    "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey", "C_DigestFinal", "C_SignInit",
    "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit",
    "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey",
    "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
    "C_CancelFunction", "C_WaitForSlotEvent",
};

// The functions of the test-control table and C_VendorGetFunctionList, for
// inject_exception by name.
const char* const kControlNames[] = {
    "C_VendorGetFunctionList", "inject_fault", "clear_faults", "journal_count",
    "journal_entry", "journal_clear", "remove_token", "insert_token", "set_pin", "lock_pin",
    "end_login", "journal_enable", "inject_exception",
};

// Takes the table by reference, so N is deduced from the array and a name can be added without
// keeping a count. The comparison is exact and case-sensitive, and strcmp reads name at once, so
// callers must rule out null first.
template <size_t N>
bool nameIn(const char* const (&names)[N], const char* name) {
  for (const char* n : names)
    if (strcmp(n, name) == 0) return true;
  return false;
}

// Accepts names of the standard table only. The names in kControlNames are refused here, which is
// why inject_fault cannot aim at a control function while inject_exception can.
bool fnKnown(const char* name) { return nameIn(kFunctionNames, name); }

// Empties the journal and its byte counter together; clearing one alone would leave journalBytes
// out of step with the entries. The caller must already hold the module lock.
void journalClear_unlocked() {
  ModuleState& m = moduleState();
  m.journal.clear();
  m.journalBytes = 0;
}

// The module lock for a function of the test-control table (or C_VendorGetFunctionList):
// throws, with the lock held, an exception injected into that function.
class ControlLock {
 public:
  // The member lock_ is constructed before the body runs, so the fault list is read under the
  // mutex. If throwInjected throws, the constructor never finishes, but lock_ is already complete
  // and is destroyed, so the mutex is released before the caller's catch block runs. A return
  // value delivered by a fault lands in unused and is dropped: only exceptions take effect on
  // control functions.
  explicit ControlLock(const char* function) : lock_(moduleState().mu) {
    CK_RV unused = CKR_OK;
    int exception = kNoException;
    faultsMeet_unlocked(function, &unused, &exception);
    throwInjected(exception);
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

// The arguments are checked before the lock is taken, so a refused call returns without meeting a
// fault injected into inject_fault itself. nth counts from 1, hence 0 is refused. The queued fault
// carries a return value and no exception.
CK_RV ctlInjectFault(const char* function, CK_ULONG nth, CK_ULONG times, CK_RV rv) try {
  if (!function || !fnKnown(function) || nth == 0) return CKR_ARGUMENTS_BAD;
  ControlLock lock("inject_fault");
  moduleState().faults.push_back(Fault{function, nth, times, 0, rv, kNoException});
  return CKR_OK;
} catch (...) { return entryFailure(); }

// Queues a fault with nth 1, times 1 and CKR_OK, so its only effect is the exception; any nonzero
// badAlloc picks kThrowBadAlloc. ControlLock looks for faults before the new one is pushed, so
// arming inject_exception against itself cannot hit the call that arms it.
CK_RV ctlInjectException(const char* function, CK_BBOOL badAlloc) try {
  if (!function || !(fnKnown(function) || nameIn(kControlNames, function))) return CKR_ARGUMENTS_BAD;
  ControlLock lock("inject_exception");
  moduleState().faults.push_back(Fault{function, 1, 1, 0, CKR_OK, badAlloc ? kThrowBadAlloc : kThrowRuntimeError});
  return CKR_OK;
} catch (...) { return entryFailure(); }

// ControlLock meets the faults first. An exception armed for clear_faults is therefore thrown
// before the list is emptied, and the faults still queued stay there.
CK_RV ctlClearFaults() try {
  ControlLock lock("clear_faults");
  moduleState().faults.clear();
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlJournalCount(CK_ULONG* n) try {
  if (!n) return CKR_ARGUMENTS_BAD;
  ControlLock lock("journal_count");
  *n = moduleState().journal.size();
  return CKR_OK;
} catch (...) { return entryFailure(); }

// Builds the C view of a recorded template. The view borrows the buffers of t and so must not
// outlive them. An attribute recorded without a value gets a null pointer but keeps its length: a
// recorded length of 32 with no value shows as null and 32. Clearing first keeps repeated reads of
// one entry from piling up attributes.
void fillView(const std::vector<Entry::Attr>& t, std::vector<VEXIL_SOFTTOKEN_ATTR>* view) {
  view->clear();
  for (const Entry::Attr& a : t)
    view->push_back(VEXIL_SOFTTOKEN_ATTR{a.type, a.hasValue ? a.data.data() : nullptr, a.len});
}

// Fills out with pointers into the journal entry instead of copies: the name, the mechanism
// parameter and both templates belong to the entry. They stay valid only while the entry exists,
// so a caller must copy what it needs before calling journal_clear or switching the journal off.
CK_RV ctlJournalEntry(CK_ULONG index, VEXIL_SOFTTOKEN_CALL* out) try {
  if (!out) return CKR_ARGUMENTS_BAD;
  ControlLock lock("journal_entry");
  // The index starts at 0: with three entries, 0 to 2 are valid and 3 is refused. The test has to
  // run under the lock, since the journal can change up to then.
  if (index >= moduleState().journal.size()) return CKR_ARGUMENTS_BAD;
  Entry& e = *moduleState().journal[index];
  // The views are stored in the entry itself, because out keeps pointing at them after this
  // function returns. They must be rebuilt before their sizes and data pointers are read below.
  fillView(e.templ, &e.templView);
  fillView(e.privateTemplate, &e.privateTemplateView);
  out->function = e.function.c_str();
  out->rv = e.rv;
  out->slot = e.slot;
  out->session = e.session;
  out->object = e.object;
  out->user_type = e.userType;
  out->pin_len = e.pinLen;
  out->has_mechanism = e.hasMechanism ? CK_TRUE : CK_FALSE;
  out->mechanism = e.mechanism;
  // An empty vector may return any pointer from data(), so emptiness is reported as an explicit
  // null. The two templates below follow the same rule.
  out->mechanism_param = e.mechParam.empty() ? nullptr : e.mechParam.data();
  out->mechanism_param_len = e.mechParam.size();
  out->template_len = e.templView.size();
  out->template_attrs = e.templView.empty() ? nullptr : e.templView.data();
  out->template2_len = e.privateTemplateView.size();
  out->template2_attrs = e.privateTemplateView.empty() ? nullptr : e.privateTemplateView.data();
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlJournalClear() try {
  ControlLock lock("journal_clear");
  journalClear_unlocked();
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlJournalEnable(CK_BBOOL on) try {
  ControlLock lock("journal_enable");
  moduleState().journalOn = on != CK_FALSE;
  // Switching off also discards what was recorded so far. Switching on keeps any entries already
  // there.
  if (!moduleState().journalOn) journalClear_unlocked();
  return CKR_OK;
} catch (...) { return entryFailure(); }

// Shared body of remove_token and insert_token. It has no handler of its own, so exceptions pass
// to the two wrappers, which turn them into a return code. The function name is handed in so that
// ControlLock meets the faults of the table function that was really called.
CK_RV ctlSetRemoved(const char* function, CK_SLOT_ID id, bool removed) {
  ControlLock lock(function);
  if (!moduleState().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot* sl = slotFind_unlocked(id);
  if (!sl) return CKR_SLOT_ID_INVALID;
  // The flag must be set before slotSync_unlocked runs, so that the sync works with the new value.
  sl->controlRemoved = removed;
  slotSync_unlocked(*sl);
  return CKR_OK;
}

CK_RV ctlRemoveToken(CK_SLOT_ID id) try {
  return ctlSetRemoved("remove_token", id, true);
} catch (...) { return entryFailure(); }
CK_RV ctlInsertToken(CK_SLOT_ID id) try {
  return ctlSetRemoved("insert_token", id, false);
} catch (...) { return entryFailure(); }

// Shared body of set_pin and lock_pin. It needs no session, login or old PIN, but the module must
// be initialized. Unlike C_SetPIN it makes no pinLenCheck on the new PIN.
CK_RV ctlPinChange(const char* function, CK_SLOT_ID id, CK_USER_TYPE user, const CK_UTF8CHAR* pin,
                   CK_ULONG len, bool lockIt) {
  ControlLock lock(function);
  if (!moduleState().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
  // A null pin is accepted with length 0 and refused with, say, length 4. Locking skips the test
  // because it never reads the PIN.
  if (!lockIt && !pin && len) return CKR_ARGUMENTS_BAD;
  Slot* sl;
  if (CK_RV rv = slotGet_unlocked(id, &sl)) return rv;
  return tokenModify_unlocked(*sl, [&](TokenData& d, bool* write) {
    PinRecord& rec = user == CKU_SO ? d.so : d.user;
    if (lockIt) {
      // A PIN that was never set has nothing to lock. The same code is returned for the SO record.
      if (!rec.set) return CKR_USER_PIN_NOT_INITIALIZED;
      // Only the counter of remaining tries changes; the stored PIN stays as it was.
      rec.triesLeft = 0;
    } else if (!pinSet(&rec, pin, len, d.pinIterations)) {
      return CKR_DEVICE_ERROR;
    }
    *write = true;
    return CKR_OK;
  });
}

CK_RV ctlSetPin(CK_SLOT_ID id, CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG len) try {
  return ctlPinChange("set_pin", id, user, pin, len, false);
} catch (...) { return entryFailure(); }
CK_RV ctlLockPin(CK_SLOT_ID id, CK_USER_TYPE user) try {
  return ctlPinChange("lock_pin", id, user, nullptr, 0, true);
} catch (...) { return entryFailure(); }

// Ends the login of the whole slot the session belongs to, through the same helper as C_Logout,
// but the session stays open. There is no test for an existing login, so the result is CKR_OK
// either way.
CK_RV ctlEndLogin(CK_SESSION_HANDLE h) try {
  ControlLock lock("end_login");
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(h, &s)) return rv;
  endLogin_unlocked(slotOf_unlocked(*s));
  return CKR_OK;
} catch (...) { return entryFailure(); }

// The initializers are matched to the fields by position. A new function must be added at the same
// place here and in the struct, and its name in kControlNames if inject_exception is to reach it.
VEXIL_SOFTTOKEN_CONTROL gControl = {
    VEXIL_SOFTTOKEN_CONTROL_VERSION,
    ctlInjectFault,
    ctlClearFaults,
    ctlJournalCount,
    ctlJournalEntry,
    ctlJournalClear,
    ctlRemoveToken,
    ctlInsertToken,
    ctlSetPin,
    ctlLockPin,
    ctlEndLogin,
    ctlJournalEnable,
    ctlInjectException,
};

}  // namespace

// Hands out a pointer to a static table, which the caller must not free. No initialized check is
// made here, so faults can be set up before C_Initialize.
EXPORT CK_RV C_VendorGetFunctionList(VEXIL_SOFTTOKEN_CONTROL_PTR* list_out) try {
  if (!list_out) return CKR_ARGUMENTS_BAD;
  ControlLock lock("C_VendorGetFunctionList");
  *list_out = &gControl;
  return CKR_OK;
} catch (...) { return entryFailure(); }

// The session, login and PIN entry points of the soft token.
#include "state.h"

using namespace vexil::softtoken;

namespace {

// Callback for C_Login, which calls tokenModify_unlocked only for its PIN check. It leaves the
// write flag alone, so it asks for no write itself.
CK_RV noChange(TokenData&, bool*) { return CKR_OK; }

}  // namespace

// ---- Sessions -----------------------------------------------------------------------

EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                           CK_SESSION_HANDLE_PTR phSession) try {
  Call call("C_OpenSession");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!phSession) return call.ret(CKR_ARGUMENTS_BAD);
  Slot* sl;
  if (CK_RV rv = slotWithToken_unlocked(slotID, &sl)) return call.ret(rv);
  // The standard requires this flag on each open; leaving it out means the old parallel sessions,
  // which are refused.
  if (!(flags & CKF_SERIAL_SESSION)) return call.ret(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  // A write-protected token still allows read-only sessions; only a request for a read/write one
  // fails.
  if ((flags & CKF_RW_SESSION) && (sl->data.extraFlags & CKF_WRITE_PROTECTED))
    return call.ret(CKR_TOKEN_WRITE_PROTECTED);
  // While the SO is logged in, no read-only session may exist on the slot. C_Login keeps the other
  // half of this rule by refusing an SO login if one is already open.
  if (!(flags & CKF_RW_SESSION) && sl->loggedIn && sl->user == CKU_SO)
    return call.ret(CKR_SESSION_READ_WRITE_SO_EXISTS);
  ModuleState& m = moduleState();
  CK_SESSION_HANDLE h;
  // The counter may wrap round, so the invalid handle, the all-ones value and handles still in use
  // are skipped. If the counter stands at 0 and session 1 is open, 0 and 1 are passed over and the
  // new session gets 2.
  do {
    h = m.nextSession++;
  } while (h == CK_INVALID_HANDLE || h == ~0UL || m.sessions.count(h));
  // Indexing creates the session, so all refusals have to come before this line; otherwise a
  // failed open would leave an entry behind.
  Session& s = m.sessions[h];
  s.handle = h;
  s.slot = slotID;
  // Keeps only the two flags with a meaning here. C_GetSessionInfo returns this value, so unknown
  // bits from the caller do not come back.
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  *phSession = h;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) try {
  Call call("C_CloseSession");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  // The lookup only validates the handle, so that closing an unknown or already closed session
  // reports an error.
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  closeSession_unlocked(hSession);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) try {
  Call call("C_CloseAllSessions");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Slot* sl;
  // Uses slotGet_unlocked, not slotWithToken_unlocked as in C_OpenSession, so no token is asked
  // for here.
  if (CK_RV rv = slotGet_unlocked(slotID, &sl)) return call.ret(rv);
  closeSlotSessions_unlocked(*sl);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) try {
  Call call("C_GetSessionInfo");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  pInfo->slotID = s->slot;
  // The state is worked out on each call, not stored in the session, because a login or logout
  // through another session of the slot changes it.
  pInfo->state = sessionState_unlocked(*s);
  pInfo->flags = s->flags;
  pInfo->ulDeviceError = 0;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// ---- Login and PINs -----------------------------------------------------------------

EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                     CK_ULONG ulPinLen) try {
  Call call("C_Login");
  // Only the length of the PIN is put on the call, never its bytes.
  call.session(hSession).userType(userType).pinLength(ulPinLen);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // This user type confirms a single pending operation, and no such operation is tracked here, so
  // the answer is fixed.
  if (userType == CKU_CONTEXT_SPECIFIC) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  if (userType != CKU_USER && userType != CKU_SO) return call.ret(CKR_USER_TYPE_INVALID);
  if (!pPin && ulPinLen) return call.ret(CKR_ARGUMENTS_BAD);
  Slot& sl = slotOf_unlocked(*s);
  // The login belongs to the slot, not to the session: once one session has logged in, the others
  // on that slot share it and a further C_Login is refused.
  if (sl.loggedIn)
    return call.ret(sl.user == userType ? CKR_USER_ALREADY_LOGGED_IN
                                        : CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  if (userType == CKU_SO) {
    SessionCount c = sessionCount_unlocked(sl.id);
    // The counts differ as soon as one session is read-only: with three open and two of them
    // read/write, the SO login is refused.
    if (c.all != c.rw) return call.ret(CKR_SESSION_READ_ONLY_EXISTS);
  }
  // A PIN of unacceptable length is turned away here and is never compared with the stored record.
  if (CK_RV rv = pinLenCheck(pPin, ulPinLen)) return call.ret(rv);
  // The record is chosen by a function, not a pointer, so that the check uses the TokenData which
  // tokenModify_unlocked supplies.
  PinCheck check{[&](TokenData& d) { return userType == CKU_SO ? &d.so : &d.user; }, pPin, ulPinLen};
  CK_RV rv = tokenModify_unlocked(sl, noChange, &check);
  // The slot counts as logged in only after the check succeeded; any error leaves the login state
  // as it was.
  if (rv == CKR_OK) {
    sl.loggedIn = true;
    sl.user = userType;
  }
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) try {
  Call call("C_Logout");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!sl.loggedIn) return call.ret(CKR_USER_NOT_LOGGED_IN);
  // Works on the slot, so the other sessions lose the login too. The sessions themselves stay
  // open.
  endLogin_unlocked(sl);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) try {
  Call call("C_InitPIN");
  call.session(hSession).pinLength(ulPinLen);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!s->rw()) return call.ret(CKR_SESSION_READ_ONLY);
  // Only the SO may set the user PIN this way. That login stands in for the old PIN, which is not
  // asked for.
  if (!sl.loggedIn || sl.user != CKU_SO) return call.ret(CKR_USER_NOT_LOGGED_IN);
  if (CK_RV rv = pinLenCheck(pPin, ulPinLen)) return call.ret(rv);
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    // If pinSet fails, the callback returns before setting *write, so the failed change is not
    // marked for saving.
    if (!pinSet(&d.user, pPin, ulPinLen, d.pinIterations)) return CKR_DEVICE_ERROR;
    *write = true;
    return CKR_OK;
  });
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) try {
  Call call("C_SetPIN");
  // The length recorded is that of the new PIN; the old one's is not noted.
  call.session(hSession).pinLength(ulNewLen);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!s->rw()) return call.ret(CKR_SESSION_READ_ONLY);
  if (!pOldPin && ulOldLen) return call.ret(CKR_ARGUMENTS_BAD);
  // Only the new PIN is held to the length rule. The old one goes to the PIN check as given, and
  // may be null if its length is 0.
  if (CK_RV rv = pinLenCheck(pNewPin, ulNewLen)) return call.ret(rv);
  // With the SO logged in, the SO PIN is changed. In every other case, including no login at all,
  // it is the user PIN.
  bool so = sl.loggedIn && sl.user == CKU_SO;
  PinCheck check{[&](TokenData& d) { return so ? &d.so : &d.user; }, pOldPin, ulOldLen};
  // The old PIN's check travels with the change in a single tokenModify_unlocked call. Both
  // lambdas choose the record by so, which keeps the PIN that is checked and the PIN that is
  // replaced the same one.
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    if (!pinSet(so ? &d.so : &d.user, pNewPin, ulNewLen, d.pinIterations)) return CKR_DEVICE_ERROR;
    *write = true;
    return CKR_OK;
  }, &check);
  return call.ret(rv);
} catch (...) { return entryFailure(); }

// The general entry points of the soft token (C_Initialize, C_Finalize, C_GetInfo,
// C_GetFunctionList), random numbers, the functions it does not offer and the standard
// function table.
#include <cstring>

#include "state.h"

using namespace vexil::softtoken;

namespace {

// padCopy places this in the fixed-width field of CK_INFO. The text has 16 characters and the
// field holds 32.
const char kLibraryDescription[] = "Vexil soft token";

}  // namespace

// Declared here because C_GetFunctionList needs its address, while the definition has to wait
// until the end, after the functions generated by the macro.
extern CK_FUNCTION_LIST gFunctionList;

// ---- General ------------------------------------------------------------------------

EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) try {
  Call call("C_Initialize");
  // C_Initialize and C_GetFunctionList, which an application may call before the module is
  // initialized, ask injected(); the other entry points here ask fault().
  if (CK_RV rv = call.injected()) return call.ret(rv);
  ModuleState& m = moduleState();
  // A second C_Initialize without C_Finalize in between is refused before its arguments are looked
  // at, so the running state stays untouched.
  if (m.initialized) return call.ret(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // Null arguments are valid and skip all the checks below.
  if (pInitArgs) {
    const CK_C_INITIALIZE_ARGS* a = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (a->pReserved) return call.ret(CKR_ARGUMENTS_BAD);
    // Each !! turns a pointer into 0 or 1, so the sum counts the callbacks supplied. They must
    // come all together or not at all: CreateMutex and LockMutex alone give 2 and are refused. All
    // four give 4, which passes only if the caller also allows operating system locking; the
    // callbacks themselves are never called here.
    int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    if (given != 0 && given != 4) return call.ret(CKR_ARGUMENTS_BAD);
    // Only the operating system's locking is used.
    if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return call.ret(CKR_CANT_LOCK);
  }
  // The directory is asked for again at each C_Initialize and must be stored before the scan.
  // Stale temporary files are removed ahead of rescan_unlocked, so the scan starts after the
  // cleanup.
  m.dir = storeDir();
  m.initialized = true;
  removeStaleTemps(m.dir);
  rescan_unlocked();
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) try {
  Call call("C_Finalize");
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (pReserved) return call.ret(CKR_ARGUMENTS_BAD);
  ModuleState& m = moduleState();
  // Drops sessions, slots and object handles. The journal, the queued faults and nextSession are
  // left alone, so a test can still read the journal after C_Finalize, and session numbering does
  // not restart with the next C_Initialize.
  m.sessions.clear();
  m.slots.clear();
  m.handles.clear();
  m.initialized = false;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) try {
  Call call("C_GetInfo");
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  // Zeroing the whole struct first means that no byte of the caller's old memory is left in it,
  // padding included.
  memset(pInfo, 0, sizeof *pInfo);
  // The version must agree with the {2, 40} at the head of gFunctionList, since an application can
  // read either.
  pInfo->cryptokiVersion.major = 2;
  pInfo->cryptokiVersion.minor = 40;
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kDefaultManufacturer);
  pInfo->flags = 0;
  padCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kLibraryDescription);
  pInfo->libraryVersion.major = 1;
  pInfo->libraryVersion.minor = 0;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// Returns the address of the static standard table, so the caller owns nothing. Repeated calls
// give the same pointer.
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) try {
  Call call("C_GetFunctionList");
  if (CK_RV rv = call.injected()) return call.ret(rv);
  if (!ppFunctionList) return call.ret(CKR_ARGUMENTS_BAD);
  *ppFunctionList = &gFunctionList;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// ---- Random numbers -----------------------------------------------------------------

EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) try {
  Call call("C_SeedRandom");
  // The handle is noted before fault() is asked, so that even an early return has it on the call.
  // The other session functions keep this order.
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // A null seed is fine when its length is 0. The session is checked before the arguments, so a
  // bad handle wins over a bad pointer.
  if (!pSeed && ulSeedLen) return call.ret(CKR_ARGUMENTS_BAD);
  // The operating system's generator needs no seed; the bytes are accepted and unused.
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// Fills the buffer straight from the operating system's generator; no state is kept between calls,
// and nothing given to C_SeedRandom affects the output.
EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                              CK_ULONG ulRandomLen) try {
  Call call("C_GenerateRandom");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pRandomData && ulRandomLen) return call.ret(CKR_ARGUMENTS_BAD);
  // A length of 0 succeeds without calling osRandom, so a null buffer, allowed only with length 0,
  // never reaches it. If the generator fails, the contents of the buffer must not be used.
  if (ulRandomLen && !osRandom(pRandomData, ulRandomLen)) return call.ret(CKR_DEVICE_ERROR);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// ---- Parallel functions -------------------------------------------------------------

EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) try {
  // This function and C_CancelFunction are leftovers of the standard's parallel mode. Apart from
  // fault(), the answer is fixed: the handle is recorded but not looked up, so an unknown one also
  // gets CKR_FUNCTION_NOT_PARALLEL.
  Call call("C_GetFunctionStatus");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_PARALLEL);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) try {
  Call call("C_CancelFunction");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_PARALLEL);
} catch (...) { return entryFailure(); }

// ---- Functions this token does not offer --------------------------------------------

#define NOT_SUPPORTED_SESSION(name, ...)                      \
  EXPORT CK_RV name(CK_SESSION_HANDLE hSession, __VA_ARGS__) try { \
    Call call(#name);                                         \
    call.session(hSession);                                   \
    if (CK_RV rv = call.fault()) return call.ret(rv);         \
    return call.ret(CKR_FUNCTION_NOT_SUPPORTED);              \
  } catch (...) { return entryFailure(); }

// Each line below defines one complete entry point. The macro turns the name into the string given
// to Call, so it must be spelled as in kFunctionNames for faults to find it. The parameters after
// the session are bare types and cannot be used, so output buffers and lengths stay untouched, and
// the session handle is recorded without being looked up.
NOT_SUPPORTED_SESSION(C_GetOperationState, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_SetOperationState, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
NOT_SUPPORTED_SESSION(C_SignRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED_SESSION(C_SignRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_VerifyRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED_SESSION(C_VerifyRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_DigestEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_DecryptDigestUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_SignEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_DecryptVerifyUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)

// ---- The standard table -------------------------------------------------------------

CK_FUNCTION_LIST gFunctionList = {
    {2, 40},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo,
    C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN,
    C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState,
    C_SetOperationState, C_Login, C_Logout, C_CreateObject, C_CopyObject, C_DestroyObject,
    C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects,
    C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal, C_DecryptInit,
    C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest, C_DigestUpdate,
    C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
    C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit,
    C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
    C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};

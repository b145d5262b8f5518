// Cryptographic entry points of the soft token. No mechanism is offered yet: every
// entry point does the standard argument and session checks and answers
// CKR_MECHANISM_INVALID where a mechanism would be chosen. See internal.h for the
// interface the GOST mechanisms build on.
#include "internal.h"

using namespace vexil::softtoken;

// extern "C" keeps the plain PKCS#11 names, so a caller can find the functions by symbol name. The
// visibility attribute exports them even when the library is built with hidden symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Start of an operation of `kind`: the session, the mechanism, no operation active.
CK_RV opInit_unlocked(CK_SESSION_HANDLE h, const CK_MECHANISM* m, OpKind kind, Session** out) {
  Session* s;
  // The order of the checks decides which error the caller sees. A bad session handle wins over a
  // null mechanism, and a null mechanism wins over an active operation.
  if (CK_RV rv = sessionGet_unlocked(h, &s)) return rv;
  if (!m) return CKR_ARGUMENTS_BAD;
  // Each kind has its own slot in the session, so an active digest does not block an encryption. A
  // second start of the same kind is refused and leaves the running operation as it was.
  if (s->op[kind]) return CKR_OPERATION_ACTIVE;
  *out = s;
  // *out is already set here although the answer is an error. opInitStub passes the code straight
  // on and does not read the session.
  return CKR_MECHANISM_INVALID;
}

// A later step of an operation of `kind`: the session and an active operation.
CK_RV opStep_unlocked(CK_SESSION_HANDLE h, OpKind kind, Session** out) {
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(h, &s)) return rv;
  // An empty slot means that no start of this kind succeeded or that the operation has ended. *out
  // stays unset in that case, so callers must not touch the session after an error.
  if (!s->op[kind]) return CKR_OPERATION_NOT_INITIALIZED;
  *out = s;
  return CKR_OK;
}

// Steps of operations that can never be active yet.
CK_RV opStepStub(Call& call, CK_SESSION_HANDLE h, OpKind kind) {
  // The handle goes to the call record before the fault check, so it is noted even when the call
  // is answered by a fault and the session is never looked up.
  call.session(h);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = opStep_unlocked(h, kind, &s)) return call.ret(rv);
  // The slot is emptied before the failure is reported, so a failed step leaves no operation
  // behind and the next start of this kind does not meet CKR_OPERATION_ACTIVE. opInitStub stores
  // nothing, so with these two helpers alone a call ends at the check above.
  s->op[kind].reset();
  return call.ret(CKR_FUNCTION_FAILED);
}

// Shared body of the C_*Init functions. The key handle is only recorded and never looked up, so a
// call with a valid session, a mechanism and a wrong key handle is answered with
// CKR_MECHANISM_INVALID, not with a key error.
CK_RV opInitStub(Call& call, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key,
                 OpKind kind) {
  call.session(h).mechanism(m).object(key);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  // The session pointer exists only because opInit_unlocked needs somewhere to write it. The
  // returned code alone is the result.
  return call.ret(opInit_unlocked(h, m, kind, &s));
}

}  // namespace

EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                CK_ULONG_PTR pulCount) {
  Call call("C_GetMechanismList");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  // The count pointer is checked before the slot, so a call with both a null pointer and a bad
  // slot gets CKR_ARGUMENTS_BAD.
  if (!pulCount) return call.ret(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = slotTokenCheck_unlocked(slotID)) return call.ret(rv);
  (void)pMechanismList;
  *pulCount = 0;
  // The length query and the real call end alike. The count is 0, nothing is written to the list,
  // and so no buffer can be too small.
  return call.ret(CKR_OK);
}

EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO_PTR pInfo) {
  Call call("C_GetMechanismInfo");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = slotTokenCheck_unlocked(slotID)) return call.ret(rv);
  (void)type;
  // With an empty mechanism list each type is unknown, so the type is not examined and *pInfo
  // stays untouched.
  return call.ret(CKR_MECHANISM_INVALID);
}

// ---- Key management -----------------------------------------------------------------

EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  Call call("C_GenerateKey");
  call.session(hSession).mechanism(pMechanism).templ(pTemplate, ulCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // A null template is accepted when its count is 0, which means no attributes, and refused with
  // any other count. For example (null, 0) goes on to the mechanism answer, while (null, 3) gives
  // CKR_ARGUMENTS_BAD.
  if (!pMechanism || !phKey || (!pTemplate && ulCount)) return call.ret(CKR_ARGUMENTS_BAD);
  return call.ret(CKR_MECHANISM_INVALID);
}

EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                               CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                               CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  Call call("C_GenerateKeyPair");
  call.session(hSession)
      .mechanism(pMechanism)
      .templ(pPublicKeyTemplate, ulPublicKeyAttributeCount)
      .templ2(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // Both handle pointers are required and each template is checked with its own count, so one of
  // them may be empty while the other has attributes. No handle is written, as the call ends in an
  // error either way.
  if (!pMechanism || !phPublicKey || !phPrivateKey ||
      (!pPublicKeyTemplate && ulPublicKeyAttributeCount) ||
      (!pPrivateKeyTemplate && ulPrivateKeyAttributeCount))
    return call.ret(CKR_ARGUMENTS_BAD);
  return call.ret(CKR_MECHANISM_INVALID);
}

EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                         CK_OBJECT_HANDLE_PTR phKey) {
  Call call("C_DeriveKey");
  call.session(hSession).mechanism(pMechanism).object(hBaseKey).templ(pTemplate, ulAttributeCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // The base key handle is not looked up, so a wrong one does not change the answer.
  if (!pMechanism || !phKey || (!pTemplate && ulAttributeCount)) return call.ret(CKR_ARGUMENTS_BAD);
  return call.ret(CKR_MECHANISM_INVALID);
}

EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                       CK_ULONG_PTR pulWrappedKeyLen) {
  Call call("C_WrapKey");
  // Only the wrapping key is recorded. The handle of the key to be wrapped takes no part in the
  // call.
  call.session(hSession).mechanism(pMechanism).object(hWrappingKey);
  (void)hKey;
  (void)pWrappedKey;
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // A null output buffer is not an argument error, because in PKCS#11 it asks for the needed
  // length. Only the length pointer is mandatory.
  if (!pMechanism || !pulWrappedKeyLen) return call.ret(CKR_ARGUMENTS_BAD);
  return call.ret(CKR_MECHANISM_INVALID);
}

EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  Call call("C_UnwrapKey");
  call.session(hSession).mechanism(pMechanism).object(hUnwrappingKey).templ(pTemplate, ulAttributeCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // The wrapped key follows the same rule as the template: a null pointer passes only with length
  // 0.
  if (!pMechanism || !phKey || (!pWrappedKey && ulWrappedKeyLen) || (!pTemplate && ulAttributeCount))
    return call.ret(CKR_ARGUMENTS_BAD);
  return call.ret(CKR_MECHANISM_INVALID);
}

// ---- Encryption and decryption ------------------------------------------------------

EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  Call call("C_EncryptInit");
  // The operation kind is what tells the C_*Init functions apart. The steps of one family must
  // pass the same kind as its start, or they would look into another slot.
  return opInitStub(call, hSession, pMechanism, hKey, kOpEncrypt);
}
EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_Encrypt");
  // The buffers and lengths are unnamed because they are not examined. Even a null length pointer
  // gets the session or operation error first.
  return opStepStub(call, hSession, kOpEncrypt);
}
EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_EncryptUpdate");
  return opStepStub(call, hSession, kOpEncrypt);
}
EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_EncryptFinal");
  return opStepStub(call, hSession, kOpEncrypt);
}

EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  Call call("C_DecryptInit");
  return opInitStub(call, hSession, pMechanism, hKey, kOpDecrypt);
}
EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_Decrypt");
  return opStepStub(call, hSession, kOpDecrypt);
}
EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_DecryptUpdate");
  return opStepStub(call, hSession, kOpDecrypt);
}
EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_DecryptFinal");
  return opStepStub(call, hSession, kOpDecrypt);
}

// ---- Digests ------------------------------------------------------------------------

EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  Call call("C_DigestInit");
  // A digest has no key, so CK_INVALID_HANDLE fills the key argument that opInitStub records.
  return opInitStub(call, hSession, pMechanism, CK_INVALID_HANDLE, kOpDigest);
}
EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_Digest");
  return opStepStub(call, hSession, kOpDigest);
}
EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  Call call("C_DigestUpdate");
  return opStepStub(call, hSession, kOpDigest);
}
EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
  Call call("C_DigestKey");
  // The key handle is neither recorded nor looked up. The answer depends on the session and the
  // digest slot alone.
  return opStepStub(call, hSession, kOpDigest);
}
EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_DigestFinal");
  return opStepStub(call, hSession, kOpDigest);
}

// ---- Signatures ---------------------------------------------------------------------

EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  Call call("C_SignInit");
  return opInitStub(call, hSession, pMechanism, hKey, kOpSign);
}
EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_Sign");
  return opStepStub(call, hSession, kOpSign);
}
EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  Call call("C_SignUpdate");
  return opStepStub(call, hSession, kOpSign);
}
EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  Call call("C_SignFinal");
  return opStepStub(call, hSession, kOpSign);
}

EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  Call call("C_VerifyInit");
  return opInitStub(call, hSession, pMechanism, hKey, kOpVerify);
}
EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  Call call("C_Verify");
  return opStepStub(call, hSession, kOpVerify);
}
EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  Call call("C_VerifyUpdate");
  return opStepStub(call, hSession, kOpVerify);
}
EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  Call call("C_VerifyFinal");
  // Verification has a slot separate from signing, so a session could hold one operation of each
  // at the same time.
  return opStepStub(call, hSession, kOpVerify);
}

// Internals of the soft token module shared by its source files.
//
// Everything here runs with the module lock held: every exported function starts
// with a `Call` object, which takes the lock, journals the call (while a test has the
// journal switched on) and tells whether a fault was injected into it. Functions
// named *_unlocked expect that lock and never take it. Pointers into the module
// state (sessions, attribute maps) stay valid only while the lock is held and the
// state is not changed.
//
// No C++ exception may leave the module: its callers are C programs. Every exported
// function (and every function of the test-control table) is a function-try-block whose
// handler answers entryFailure(); the lock and whatever else the body holds go with its
// locals before the handler runs.
//
// Writing a cryptographic entry point (mechanisms.cpp) goes like this:
//
//   CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
//                    CK_OBJECT_HANDLE hKey) try {
//     Call call("C_SignInit");
//     call.session(hSession).mechanism(pMechanism).object(hKey);
//     if (CK_RV rv = call.fault()) return call.ret(rv);   // also CKR_CRYPTOKI_NOT_INITIALIZED
//     Session* s;
//     if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
//     if (!pMechanism) return call.ret(CKR_ARGUMENTS_BAD);
//     if (s->op[kOpSign]) return call.ret(CKR_OPERATION_ACTIVE);
//     const AttrMap* key;
//     if (CK_RV rv = keyForUse_unlocked(*s, hKey, CKA_SIGN, CKO_PRIVATE_KEY, &key))
//       return call.ret(rv);
//     ... check CKA_KEY_TYPE (attrUlong), copy the key value (attrFind(*key, CKA_VALUE))
//     s->op[kOpSign].reset(new MySignOp(...));   // a subclass of Operation
//     return call.ret(CKR_OK);
//   } catch (...) { return entryFailure(); }
//
// Operations copy what they need (key bytes, parameters) when they start: the key
// object may be destroyed or reloaded while the operation is active. A session's
// operation slot is cleared by the final call of the operation (or its failure, as
// the standard says), by C_CloseSession and when the token goes away.
//
// New key objects (C_GenerateKey, C_GenerateKeyPair, C_DeriveKey, C_UnwrapKey):
//   AttrMap pub, priv;
//   rv = objectFromTemplate_unlocked(*s, pPublicTemplate, n, ObjectOrigin::kGenerate,
//                                    CKO_PUBLIC_KEY, CKK_GOSTR3410, &pub);
//   ... compute the key, then attrSetBytes(&pub, CKA_VALUE, ...),
//   attrSetUlong(&pub, CKA_KEY_GEN_MECHANISM, CKM_GOSTR3410_KEY_PAIR_GEN), copy
//   CKA_GOSTR3410_PARAMS into priv when its template lacked it, ...
//   CK_OBJECT_HANDLE h[2];
//   rv = objectsAdd_unlocked(*s, {pub, priv}, h);   // one atomic write for token objects
// The template checks (unknown and read-only attributes, sizes, class and key type,
// CKA_TOKEN in a read-only session, CKA_PRIVATE without a user login) are done by
// objectFromTemplate_unlocked; it refuses a CKA_VALUE in the template unless the
// origin is kCreate. Default attributes: usage flags (CKA_ENCRYPT, CKA_SIGN, CKA_WRAP,
// CKA_DERIVE, ...) true, CKA_SENSITIVE true and CKA_EXTRACTABLE false for private
// keys, false and true for secret keys, CKA_LOCAL true only for kGenerate.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

#include <p11-kit/pkcs11.h>

#include "vexil_softtoken_control.h"

// Marks a PKCS#11 entry point of the module: exported with C linkage (the module
// builds with hidden visibility; exports.map keeps only the C_* names).
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace vexil {
namespace softtoken {

// The maker's private-key attributes (boolean).
constexpr CK_ATTRIBUTE_TYPE kAttrNeedPin = 0x80002000UL;
constexpr CK_ATTRIBUTE_TYPE kAttrNeedConfirm = 0x80002001UL;

// ---- Entry, journal and faults ----------------------------------------------------

enum OpKind : int;

// The answer of an entry point that an exception left, for its catch (...) handler:
// CKR_HOST_MEMORY for std::bad_alloc, CKR_GENERAL_ERROR for anything else. The call's
// journal entry gets the same answer.
CK_RV entryFailure() noexcept;

// Takes the module lock for its lifetime and opens a journal entry for the named
// standard function. The setters add the call's arguments to the entry; they accept
// null pointers (nothing is recorded then). ret() records the answer and returns it.
class Call {
 public:
  explicit Call(const char* function);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Call& slot(CK_SLOT_ID id);
  Call& session(CK_SESSION_HANDLE h);
  Call& object(CK_OBJECT_HANDLE h);
  Call& userType(CK_USER_TYPE u);
  Call& pinLength(CK_ULONG len);
  Call& mechanism(const CK_MECHANISM* m);
  // Input templates: types and values. templ is the call's template (the public-key
  // template of C_GenerateKeyPair), privateTemplate the private-key template of
  // C_GenerateKeyPair. outputTemplate: types only.
  Call& templ(const CK_ATTRIBUTE* t, CK_ULONG n);
  Call& privateTemplate(const CK_ATTRIBUTE* t, CK_ULONG n);
  Call& outputTemplate(const CK_ATTRIBUTE* t, CK_ULONG n);
  // The call is a step of the session's operation of `kind`: an exception that leaves
  // the call ends that operation, as any failure of a step does.
  Call& step(CK_SESSION_HANDLE h, OpKind kind);

  // An injected fault for this call; else CKR_CRYPTOKI_NOT_INITIALIZED when the
  // module is not initialised (unless the function works without it); else CKR_OK.
  // Throws the exception injected into this call, if any.
  CK_RV fault();
  // As fault(), without the initialisation check (C_Initialize, C_GetFunctionList).
  CK_RV injected();
  CK_RV ret(CK_RV rv);

 private:
  std::unique_lock<std::mutex> lock_;
  struct Entry* entry_;
  CK_RV injected_;
  int exception_;  // an injected exception (state.h), 0 for none
  int uncaught_;   // std::uncaught_exceptions() when the call began
  CK_SESSION_HANDLE stepSession_ = CK_INVALID_HANDLE;
  int stepKind_ = -1;
};

// ---- Sessions and operations ------------------------------------------------------

enum OpKind : int { kOpDigest, kOpSign, kOpVerify, kOpEncrypt, kOpDecrypt, kOpCount };

// An active cryptographic operation of a session; subclasses live in mechanisms.cpp.
struct Operation {
  virtual ~Operation() = default;
  CK_MECHANISM_TYPE mechanism = 0;
};

struct Session {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;  // CKF_SERIAL_SESSION, CKF_RW_SESSION
  bool rw() const { return (flags & CKF_RW_SESSION) != 0; }

  bool findActive = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundNext = 0;

  std::unique_ptr<Operation> op[kOpCount];
};

// The session for a handle, after bringing its token in line with the store.
// CKR_SESSION_HANDLE_INVALID for an unknown or closed session (also when its token
// was pulled out). The pointer is valid until the next session change.
CK_RV sessionGet_unlocked(CK_SESSION_HANDLE h, Session** out);
// CKR_OK when the slot exists and holds a recognised token (C_GetMechanismList...).
CK_RV slotTokenCheck_unlocked(CK_SLOT_ID id);
// The token of a session: label, manufacturer ("Norda Co."), model, serial, objects.
const TokenData& tokenData_unlocked(const Session& s);
// True when the session's token is logged in as CKU_USER.
bool userLoggedIn_unlocked(const Session& s);
CK_STATE sessionState_unlocked(const Session& s);

// ---- Objects ----------------------------------------------------------------------

enum class ObjectOrigin { kCreate, kGenerate, kDerive, kUnwrap };

// Attribute helpers. Unsigned longs are stored as sizeof(CK_ULONG) bytes, booleans
// as one byte.
const Bytes* attrFind(const AttrMap& a, CK_ATTRIBUTE_TYPE type);  // null when absent
bool attrBool(const AttrMap& a, CK_ATTRIBUTE_TYPE type, bool dflt);
CK_ULONG attrUlong(const AttrMap& a, CK_ATTRIBUTE_TYPE type, CK_ULONG dflt);
void attrSetBool(AttrMap* a, CK_ATTRIBUTE_TYPE type, bool v);
void attrSetUlong(AttrMap* a, CK_ATTRIBUTE_TYPE type, CK_ULONG v);
void attrSetBytes(AttrMap* a, CK_ATTRIBUTE_TYPE type, const void* p, size_t n);

// A visible object of the session's token (private objects need a user login).
// CKR_OBJECT_HANDLE_INVALID otherwise; the all-ones handle is never an object.
CK_RV objectGet_unlocked(const Session& s, CK_OBJECT_HANDLE h, const AttrMap** out);
// A key for an operation: the object must be visible (else CKR_KEY_HANDLE_INVALID),
// of class `cls` (else CKR_KEY_TYPE_INCONSISTENT) and allow `usage` (CKA_SIGN,
// CKA_ENCRYPT, ...; else CKR_KEY_FUNCTION_NOT_PERMITTED).
CK_RV keyForUse_unlocked(const Session& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage,
                         CK_OBJECT_CLASS cls, const AttrMap** out);
// True when reading the attribute of this object would reveal a secret
// (CKA_VALUE of a private or secret key, or a private RSA value, when the key is
// sensitive or not extractable).
bool attrSensitive(const AttrMap& obj, CK_ATTRIBUTE_TYPE type);

// Checks a template and makes the attributes of a new object with its defaults
// (see the top of this file). defaultClass/defaultKeyType apply when the template
// has no CKA_CLASS/CKA_KEY_TYPE (pass CK_UNAVAILABLE_INFORMATION for none); a
// template value that differs from a given default is CKR_TEMPLATE_INCONSISTENT.
CK_RV objectFromTemplate_unlocked(const Session& s, const CK_ATTRIBUTE* t, CK_ULONG n,
                                  ObjectOrigin origin, CK_OBJECT_CLASS defaultClass,
                                  CK_KEY_TYPE defaultKeyType, AttrMap* out);
// Checks the finished attributes (required ones, value sizes) and stores the
// objects; token objects go to the token file in one atomic write
// (CKR_DEVICE_ERROR when it fails; nothing is stored then). handles[i] gets the
// handle of objs[i].
CK_RV objectsAdd_unlocked(Session& s, std::vector<AttrMap> objs, CK_OBJECT_HANDLE* handles);

// Validation used by C_CreateObject, C_SetAttributeValue and objectsAdd_unlocked.
CK_RV checkComplete(const AttrMap& a, ObjectOrigin origin);
CK_RV checkSet(const AttrMap& obj, const CK_ATTRIBUTE* t, CK_ULONG n, AttrMap* changed);
// Template-matching rule of C_FindObjectsInit.
bool objectMatches(const AttrMap& obj, const CK_ATTRIBUTE* t, CK_ULONG n);
// One attribute for C_GetAttributeValue: fills the entry and answers its CK_RV.
CK_RV attributeRead(const AttrMap& obj, CK_ATTRIBUTE* a);

// ---- Randomness -------------------------------------------------------------------
// osRandom() of store.h: getrandom(2). Never OpenSSL's RAND (it may be served by an
// engine that calls back into this module).

}  // namespace softtoken
}  // namespace vexil

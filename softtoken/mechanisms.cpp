// Cryptographic entry points of the soft token: the GOST mechanisms, computed by
// vexilgost (never by OpenSSL's GOST engine, which in the caller's process may be served
// by this very token).
//
// Mechanisms:
//   CKM_GOSTR3410_KEY_PAIR_GEN  C_GenerateKeyPair; curve from CKA_GOSTR3410_PARAMS
//   CKM_GOSTR3410               C_Sign / C_Verify of a 32-byte hash; 64-byte signature s|r
//   CKM_GOSTR3410_DERIVE        C_DeriveKey: VKO GOST R 34.10-2001, CKD_NULL or
//                               CKD_CPDIVERSIFY_KDF; gives a GOST 28147-89 secret key
//   CKM_GOSTR3411               C_Digest*; parameter none or a hash parameter set OID
//   CKM_GOST28147_KEY_GEN       C_GenerateKey
//   CKM_GOST28147               C_Encrypt* / C_Decrypt*: CFB with CryptoPro key meshing,
//                               the 8-byte IV as parameter, S-box from CKA_GOST28147_PARAMS
//   CKM_GOST28147_KEY_WRAP      C_WrapKey / C_UnwrapKey: the GOST 28147-89 key wrap with an
//                               8-byte UKM: 32-byte encrypted key and 4-byte MAC
// Key values: a GOST R 34.10-2001 private key is 32 bytes little-endian, a public key 64
// bytes (X then Y, little-endian each), a GOST 28147-89 key 32 bytes.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "gost.h"
#include "internal.h"

using namespace vexil::softtoken;
namespace gost = vexilgost;

namespace {

// The derivation parameter record of CKM_GOSTR3410_DERIVE (absent from p11-kit's header).
struct GostR3410DeriveParams {
  // C_DeriveKey accepts only CKD_NULL and CKD_CPDIVERSIFY_KDF here; any other value gives
  // CKR_MECHANISM_PARAM_INVALID.
  CK_ULONG kdf;
  // Points into the caller's memory. Copying the record copies the pointer and not the bytes
  // behind it, so the 64-byte key is read in place during the call.
  CK_BYTE_PTR pPublicData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  // Must be 8 with a non-null pUKM, or 0 together with CKD_NULL. No other length gets through.
  CK_ULONG ulUKMLen;
};

// One row feeds both C_GetMechanismList and C_GetMechanismInfo. The entry points that do the work
// compare mechanism types themselves and never consult this table, so adding a mechanism means
// changing both places.
struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKeySize, maxKeySize;  // in the unit the standard gives per mechanism
  CK_FLAGS flags;
};
// The row order is the order in which C_GetMechanismList reports the types.
const MechanismRow kMechanisms[] = {
    {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 256, 256, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_DERIVE, 256, 256, CKF_DERIVE},
    {CKM_GOSTR3411, 0, 0, CKF_DIGEST},
    // GOST 28147-89 key sizes are counted in bytes, GOST R 34.10-2001 ones in bits.
    {CKM_GOST28147_KEY_GEN, 32, 32, CKF_GENERATE},
    {CKM_GOST28147, 32, 32, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_GOST28147_KEY_WRAP, 32, 32, CKF_WRAP | CKF_UNWRAP},
};
// Taken from the array itself, so a new row changes the reported count with no second edit: seven
// rows now give 7.
constexpr CK_ULONG kMechanismCount = sizeof(kMechanisms) / sizeof(kMechanisms[0]);

// kWrappedLen is the 32 encrypted key bytes plus the 4-byte MAC. These constants are also the
// sizes that lengthOnly reports to callers, so they must match what the gost functions write.
constexpr CK_ULONG kHashLen = 32, kSignatureLen = 64, kWrappedLen = 36;

// ---- Operations ---------------------------------------------------------------------

struct DigestOp : Operation {
  // The hash state lives in the operation, so data given over several calls runs through one
  // computation until the operation is reset.
  explicit DigestOp(gost::SboxId set) : hash(set) {}
  gost::Gost94 hash;
  // Set by C_DigestUpdate and C_DigestKey once data has gone in. C_Digest refuses an operation
  // that has it set, because its result would cover more than the message passed to it.
  bool multiPart = false;
};

// CKM_GOSTR3410 with a copy of the key: the private value (32 bytes) for signing, the
// public one (64 bytes) for verifying.
struct SignOp : Operation {
  // Wipes the private key copy however the operation goes away: opEnd, an injected failure in
  // opStep_unlocked, or an early return from gostKeyInit. It relies on the base destructor being
  // virtual, as deletion runs through the base type.
  ~SignOp() override { gost::cleanse(key, sizeof key); }
  gost::CurveId curve = gost::CurveId::kCryptoProA;
  unsigned char key[32] = {0};
};

// Holds a public value, so unlike SignOp it has no wiping destructor.
struct VerifyOp : Operation {
  gost::CurveId curve = gost::CurveId::kCryptoProA;
  // gostKeyInit fills `curve` and `key` of either operation type by name and takes the expected
  // value length from sizeof key. Renaming a member or resizing the array in one type changes
  // which stored keys are accepted.
  unsigned char key[64] = {0};
};

// Carries the cipher stream from one step to the next, so the parts of a message must arrive in
// order and each byte must pass through cfb exactly once.
struct CipherOp : Operation {
  // Direction, IV and S-box set are fixed for the life of the operation. Whether key meshing is
  // applied follows from the set, not from the mechanism or the caller.
  CipherOp(gost::SboxId set, const unsigned char* key, const unsigned char* iv, bool encrypt)
      : cfb(set, key, iv, encrypt, gost::sbox_uses_key_meshing(set)) {}
  gost::Gost89Cfb cfb;
  bool multiPart = false;
};

// ---- Helpers ------------------------------------------------------------------------

// Start of an operation of `kind`: the session, the mechanism, no operation active.
CK_RV opInit_unlocked(CK_SESSION_HANDLE h, const CK_MECHANISM* m, OpKind kind, Session** out) {
  // `*out` is written only on success, so callers must return on a nonzero answer before touching
  // their session pointer.
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(h, &s)) return rv;
  // Callers read m->mechanism straight after this function succeeds, without a null check of their
  // own.
  if (!m) return CKR_ARGUMENTS_BAD;
  // Only the slot of this kind is examined: a session may hold an encryption and a digest side by
  // side, but not two encryptions. The operation already running is left as it was.
  if (s->op[kind]) return CKR_OPERATION_ACTIVE;
  *out = s;
  return CKR_OK;
}

// A later step of an operation of `kind`: journals the session (an exception that leaves
// the step ends the operation), then an injected fault, the session and an active
// operation.
CK_RV opStep_unlocked(Call& call, CK_SESSION_HANDLE h, OpKind kind, Session** out) {
  // Comes before the fault check and the session lookup, so it also covers steps that fail in
  // either of them.
  call.session(h).step(h, kind);
  Session* s;
  // The fault is asked for before the session is looked up, so the branch below has to fetch the
  // session itself and may find that the handle is not valid.
  if (CK_RV rv = call.fault()) {
    // An injected failure is the step's answer: like any other failure it ends the
    // operation (the standard keeps it only for CKR_BUFFER_TOO_SMALL).
    if (call.injected() && rv != CKR_BUFFER_TOO_SMALL && sessionGet_unlocked(h, &s) == CKR_OK) s->op[kind].reset();
    // A fault that was not injected is returned as it is, with the operation left in place.
    return rv;
  }
  if (CK_RV rv = sessionGet_unlocked(h, &s)) return rv;
  // Past this point the slot is filled, which is what lets the callers cast and dereference it
  // without a check.
  if (!s->op[kind]) return CKR_OPERATION_NOT_INITIALIZED;
  *out = s;
  return CKR_OK;
}

// Ends the session's operation of `kind` and answers rv (the standard ends an operation on
// every answer but a length query and CKR_BUFFER_TOO_SMALL).
CK_RV opEnd(Session* s, OpKind kind, CK_RV rv) {
  // Destroys the operation, so any `op` pointer the caller took from this slot dangles afterwards.
  // Results must be computed before this call, as C_Sign does with `ok`.
  s->op[kind].reset();
  return rv;
}

// Only the length decides: a non-null pParameter with length 0 still counts as no parameter.
bool hasNoParameter(const CK_MECHANISM* m) { return m->ulParameterLen == 0; }

// The mechanism parameter when it has exactly `len` bytes, else null.
const unsigned char* parameterOf(const CK_MECHANISM* m, size_t len) {
  // The length must match exactly; a longer parameter is refused, not cut. The result points into
  // the caller's buffer, so it is good only for the duration of the call.
  if (!m->pParameter || m->ulParameterLen != len) return nullptr;
  return static_cast<const unsigned char*>(m->pParameter);
}

// Output buffer rule of the standard for a result of `need` bytes, which *len reports in
// every case. True when the call ends without output and keeps its operation: *rv is
// CKR_OK for a null buffer (the length query), CKR_BUFFER_TOO_SMALL for a short one.
bool lengthOnly(const void* buf, CK_ULONG_PTR len, CK_ULONG need, CK_RV* rv) {
  // The same variable brings in the buffer size and takes out the result size, so the room must be
  // saved before it is overwritten.
  CK_ULONG room = *len;
  *len = need;
  // With need = 64, a null buffer gives CKR_OK and *len = 64, a buffer of 40 gives
  // CKR_BUFFER_TOO_SMALL and *len = 64, and a buffer of 64 or more returns false. On false *rv is
  // not set, so callers must not read it.
  if (buf && room >= need) return false;
  *rv = buf ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  // Callers return at once on true, before any data is processed, which is why the same call can
  // be repeated with a proper buffer.
  return true;
}

// Hands new objects to the store. The maps are moved, never copied: a braced list of maps
// would copy them and leave key values behind in freed memory.
CK_RV addObjects_unlocked(Session& s, std::initializer_list<AttrMap*> objs, CK_OBJECT_HANDLE* handles) {
  std::vector<AttrMap> v;
  // Room for all objects is taken up front, so the vector does not reallocate and shift key values
  // around while it is filled.
  v.reserve(objs.size());
  // The callers' maps are moved from here and must not be read afterwards. The order is kept:
  // C_GenerateKeyPair counts on the handle of the first map coming first.
  for (AttrMap* a : objs) v.push_back(std::move(*a));
  return objectsAdd_unlocked(s, std::move(v), handles);
}

CK_RV requireKeyType(const AttrMap& key, CK_KEY_TYPE type) {
  // A key without CKA_KEY_TYPE falls back to CK_UNAVAILABLE_INFORMATION, which matches none of the
  // types asked for, so it is treated as the wrong type.
  return attrUlong(key, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) == type
             ? CKR_OK
             : CKR_KEY_TYPE_INCONSISTENT;
}

// The curve of a GOST R 34.10-2001 key.
CK_RV curveOf(const AttrMap& key, gost::CurveId* out) {
  const Bytes* p = attrFind(key, CKA_GOSTR3410_PARAMS);
  // A missing parameter set and an unknown OID give the same answer. Unlike the S-box set, the
  // curve has no default.
  if (!p || !gost::curve_by_oid(p->data(), p->size(), out)) return CKR_DOMAIN_PARAMS_INVALID;
  return CKR_OK;
}

// The S-box set of a GOST 28147-89 key: its CKA_GOST28147_PARAMS, CryptoPro A without one.
bool sboxOf(const AttrMap& key, gost::SboxId* out) {
  const Bytes* p = attrFind(key, CKA_GOST28147_PARAMS);
  // Only an absent attribute leads to the default. One that is present but unknown makes the
  // function return false, so a key is never used with a set other than the one it names.
  if (!p) {
    *out = gost::SboxId::kCipherCryptoProA;
    return true;
  }
  // Callers choose the code for false by where the attribute came from:
  // CKR_ATTRIBUTE_VALUE_INVALID when it is a new key's template, CKR_DOMAIN_PARAMS_INVALID when it
  // is a stored key.
  return gost::cipher_params_by_oid(p->data(), p->size(), out);
}

// A key value of exactly `len` bytes, else null.
const unsigned char* valueOf(const AttrMap& key, size_t len) {
  const Bytes* v = attrFind(key, CKA_VALUE);
  // The pointer leads into the map's own storage and holds only while that attribute stays
  // unchanged. A missing value and one of the wrong length both give null.
  return v && v->size() == len ? v->data() : nullptr;
}

// Completes the attributes of a new GOST 28147-89 secret key: its parameter set (CryptoPro A
// unless the template named a known one), its value and how it came to be.
CK_RV finishSecretKey(AttrMap* a, const unsigned char value[32], CK_MECHANISM_TYPE genMechanism) {
  gost::SboxId set;
  // Checked before anything is written, so a template naming an unknown set leaves the map without
  // a key value.
  if (!sboxOf(*a, &set)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Writes the default out explicitly, so the finished object states its set and later uses do not
  // depend on the fallback in sboxOf.
  if (!attrFind(*a, CKA_GOST28147_PARAMS))
    attrSetBytes(a, CKA_GOST28147_PARAMS, gost::sbox_oid(set), gost::kOidDerLength);
  // Stores the value in the map; the caller's buffer stays the caller's to wipe, on success and on
  // failure.
  attrSetBytes(a, CKA_VALUE, value, 32);
  // CK_UNAVAILABLE_INFORMATION stands for "not generated here". C_DeriveKey and C_UnwrapKey pass
  // it, and this function then sets no generation mechanism.
  if (genMechanism != CK_UNAVAILABLE_INFORMATION) attrSetUlong(a, CKA_KEY_GEN_MECHANISM, genMechanism);
  return CKR_OK;
}

// keyForUse_unlocked for the key of C_WrapKey / C_UnwrapKey, with the standard's codes
// for a wrapping or unwrapping key.
CK_RV wrappingKey_unlocked(const Session& s, CK_OBJECT_HANDLE h, bool wrap, const AttrMap** out) {
  CK_RV rv = keyForUse_unlocked(s, h, wrap ? CKA_WRAP : CKA_UNWRAP, CKO_SECRET_KEY, out);
  // The type is examined only after the lookup succeeded, because *out is not to be relied on
  // otherwise.
  if (rv == CKR_OK) rv = requireKeyType(**out, CKK_GOST28147);
  // Only the handle and type codes have a wrapping or unwrapping counterpart here; every other
  // code from keyForUse_unlocked passes through unchanged.
  if (rv == CKR_KEY_HANDLE_INVALID)
    return wrap ? CKR_WRAPPING_KEY_HANDLE_INVALID : CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  if (rv == CKR_KEY_TYPE_INCONSISTENT)
    return wrap ? CKR_WRAPPING_KEY_TYPE_INCONSISTENT : CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  return rv;
}

}  // namespace

// ---- Mechanism list -----------------------------------------------------------------

EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                CK_ULONG_PTR pulCount) try {
  // The whole body is a function try block: local objects, `call` among them, are already
  // destroyed when the catch handler runs entryFailure, so the handler cannot use them.
  Call call("C_GetMechanismList");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pulCount) return call.ret(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = slotTokenCheck_unlocked(slotID)) return call.ret(rv);
  CK_RV rv;
  // The length here counts mechanism types, not bytes. A null list answers 7, and a list with room
  // for 5 gives CKR_BUFFER_TOO_SMALL with the count set to 7 and nothing written.
  if (lengthOnly(pMechanismList, pulCount, kMechanismCount, &rv)) return call.ret(rv);
  for (CK_ULONG i = 0; i < kMechanismCount; ++i) pMechanismList[i] = kMechanisms[i].type;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO_PTR pInfo) try {
  Call call("C_GetMechanismInfo");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = slotTokenCheck_unlocked(slotID)) return call.ret(rv);
  // pInfo is filled only when a row matches; for an unknown type the caller's structure stays
  // untouched.
  for (const MechanismRow& row : kMechanisms) {
    if (row.type == type) {
      pInfo->ulMinKeySize = row.minKeySize;
      pInfo->ulMaxKeySize = row.maxKeySize;
      pInfo->flags = row.flags;
      return call.ret(CKR_OK);
    }
  }
  return call.ret(CKR_MECHANISM_INVALID);
} catch (...) { return entryFailure(); }

// ---- Key management -----------------------------------------------------------------

EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) try {
  Call call("C_GenerateKey");
  call.session(hSession).mechanism(pMechanism).templ(pTemplate, ulCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // A null template is acceptable only with a count of 0; the same rule holds for the templates of
  // the other key functions.
  if (!pMechanism || !phKey || (!pTemplate && ulCount)) return call.ret(CKR_ARGUMENTS_BAD);
  if (pMechanism->mechanism != CKM_GOST28147_KEY_GEN) return call.ret(CKR_MECHANISM_INVALID);
  if (!hasNoParameter(pMechanism)) return call.ret(CKR_MECHANISM_PARAM_INVALID);
  AttrMap key;
  // The template is judged before random bytes are drawn, so a rejected template never produces
  // key material.
  if (CK_RV rv = objectFromTemplate_unlocked(*s, pTemplate, ulCount, ObjectOrigin::kGenerate,
                                             CKO_SECRET_KEY, CKK_GOST28147, &key))
    return call.ret(rv);
  unsigned char value[32];
  // A failing random source ends the call before an object exists; there is no fallback value.
  if (!gost::random_bytes(value, sizeof value)) return call.ret(CKR_DEVICE_ERROR);
  CK_RV rv = finishSecretKey(&key, value, CKM_GOST28147_KEY_GEN);
  // Wiped before rv is examined, so the stack copy is cleared when finishSecretKey refuses the
  // parameter set too.
  gost::cleanse(value, sizeof value);
  if (rv) return call.ret(rv);
  // The key becomes an object of the token only here; every earlier return drops the local map and
  // leaves the store as it was.
  return call.ret(addObjects_unlocked(*s, {&key}, phKey));
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                               CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                               CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) try {
  Call call("C_GenerateKeyPair");
  call.session(hSession)
      .mechanism(pMechanism)
      .templ(pPublicKeyTemplate, ulPublicKeyAttributeCount)
      .privateTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // Both handle pointers are required even if the caller wants only one half of the pair.
  if (!pMechanism || !phPublicKey || !phPrivateKey ||
      (!pPublicKeyTemplate && ulPublicKeyAttributeCount) ||
      (!pPrivateKeyTemplate && ulPrivateKeyAttributeCount))
    return call.ret(CKR_ARGUMENTS_BAD);
  if (pMechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN) return call.ret(CKR_MECHANISM_INVALID);
  if (!hasNoParameter(pMechanism)) return call.ret(CKR_MECHANISM_PARAM_INVALID);

  AttrMap pub, priv;
  // Both templates are resolved before any key is computed, so an error in the private one cannot
  // leave a lone public key behind.
  if (CK_RV rv = objectFromTemplate_unlocked(*s, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                             ObjectOrigin::kGenerate, CKO_PUBLIC_KEY,
                                             CKK_GOSTR3410, &pub))
    return call.ret(rv);
  if (CK_RV rv = objectFromTemplate_unlocked(*s, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                             ObjectOrigin::kGenerate, CKO_PRIVATE_KEY,
                                             CKK_GOSTR3410, &priv))
    return call.ret(rv);

  // The curve: from either template; both must agree when both name one.
  const Bytes* pp = attrFind(pub, CKA_GOSTR3410_PARAMS);
  const Bytes* kp = attrFind(priv, CKA_GOSTR3410_PARAMS);
  // There is no default curve: at least one template has to name it.
  if (!pp && !kp) return call.ret(CKR_TEMPLATE_INCOMPLETE);
  // The comparison is on the raw attribute bytes, so the two OIDs must be encoded identically.
  if (pp && kp && *pp != *kp) return call.ret(CKR_TEMPLATE_INCONSISTENT);
  // A copy, not a reference: pp and kp point into the very maps that the loop below writes this
  // attribute to.
  Bytes params = pp ? *pp : *kp;
  gost::CurveId curve;
  if (!gost::curve_by_oid(params.data(), params.size(), &curve)) return call.ret(CKR_DOMAIN_PARAMS_INVALID);
  // The hash parameter set that goes with the key: CryptoPro unless a template names one.
  const Bytes* hp = attrFind(pub, CKA_GOSTR3411_PARAMS);
  // The public template is asked first, and the private one only when the public one is silent.
  // The chosen value is copied for the same reason as the curve's.
  if (!hp) hp = attrFind(priv, CKA_GOSTR3411_PARAMS);
  Bytes hashParams = hp ? *hp
                        : Bytes(gost::sbox_oid(gost::SboxId::kHashCryptoPro),
                                gost::sbox_oid(gost::SboxId::kHashCryptoPro) + gost::kOidDerLength);
  gost::SboxId hashSet;
  // The lookup serves as a check that the OID names a known hash set; the set itself takes no part
  // in generating the pair.
  if (!gost::hash_params_by_oid(hashParams.data(), hashParams.size(), &hashSet))
    return call.ret(CKR_ATTRIBUTE_VALUE_INVALID);

  // d receives the private value and q the public one, X then Y.
  unsigned char d[32], q[64];
  if (!gost::generate_key_pair(curve, d, q)) return call.ret(CKR_DEVICE_ERROR);
  // Both halves get the same parameters even if only one template named them, so each key can be
  // used later without its partner.
  for (AttrMap* a : {&pub, &priv}) {
    attrSetBytes(a, CKA_GOSTR3410_PARAMS, params.data(), params.size());
    attrSetBytes(a, CKA_GOSTR3411_PARAMS, hashParams.data(), hashParams.size());
    attrSetUlong(a, CKA_KEY_GEN_MECHANISM, CKM_GOSTR3410_KEY_PAIR_GEN);
  }
  attrSetBytes(&pub, CKA_VALUE, q, sizeof q);
  attrSetBytes(&priv, CKA_VALUE, d, sizeof d);
  // Follows directly after the copy into the map, before the store is called, so the stack copy is
  // gone whatever the store answers.
  gost::cleanse(d, sizeof d);
  // A local array keeps the caller's two variables untouched unless adding the objects succeeded.
  // The order matches the list below: public first, private second.
  CK_OBJECT_HANDLE h[2];
  CK_RV rv = addObjects_unlocked(*s, {&pub, &priv}, h);
  if (rv == CKR_OK) {
    *phPublicKey = h[0];
    *phPrivateKey = h[1];
  }
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                         CK_OBJECT_HANDLE_PTR phKey) try {
  Call call("C_DeriveKey");
  call.session(hSession).mechanism(pMechanism).object(hBaseKey).templ(pTemplate, ulAttributeCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pMechanism || !phKey || (!pTemplate && ulAttributeCount)) return call.ret(CKR_ARGUMENTS_BAD);
  if (pMechanism->mechanism != CKM_GOSTR3410_DERIVE) return call.ret(CKR_MECHANISM_INVALID);

  // kdf, the peer's 64-byte public key and the UKM (8 bytes; CKD_NULL also takes none,
  // which means UKM 1).
  const unsigned char* raw = parameterOf(pMechanism, sizeof(GostR3410DeriveParams));
  if (!raw) return call.ret(CKR_MECHANISM_PARAM_INVALID);
  GostR3410DeriveParams dp;
  // Copied with memcpy because the caller's buffer need not be aligned for the structure.
  std::memcpy(&dp, raw, sizeof dp);
  // Little-endian 1, which stays in place when CKD_NULL comes without a UKM.
  unsigned char ukm[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  if (dp.kdf != CKD_NULL && dp.kdf != CKD_CPDIVERSIFY_KDF) return call.ret(CKR_MECHANISM_PARAM_INVALID);
  if (!dp.pPublicData || dp.ulPublicDataLen != 64) return call.ret(CKR_MECHANISM_PARAM_INVALID);
  // Length 8 with a pointer is taken for both kdf values. Length 0 passes only with CKD_NULL and
  // keeps the preset. Length 4, length 8 with a null pointer, or length 0 with CKD_CPDIVERSIFY_KDF
  // are all refused.
  if (dp.ulUKMLen == 8 && dp.pUKM)
    std::memcpy(ukm, dp.pUKM, 8);
  else if (!(dp.kdf == CKD_NULL && dp.ulUKMLen == 0))
    return call.ret(CKR_MECHANISM_PARAM_INVALID);

  const AttrMap* base;
  // The key must be a private key that permits derivation; its type, curve and value length are
  // then checked one by one before the value is used.
  if (CK_RV rv = keyForUse_unlocked(*s, hBaseKey, CKA_DERIVE, CKO_PRIVATE_KEY, &base))
    return call.ret(rv);
  if (CK_RV rv = requireKeyType(*base, CKK_GOSTR3410)) return call.ret(rv);
  gost::CurveId curve;
  if (CK_RV rv = curveOf(*base, &curve)) return call.ret(rv);
  const unsigned char* d = valueOf(*base, 32);
  if (!d) return call.ret(CKR_KEY_HANDLE_INVALID);
  // Tests the peer's point against the curve of the base key before the private value is combined
  // with it. The 64-byte length check above must come first, since the pointer alone carries no
  // size.
  if (!gost::public_key_valid(curve, dp.pPublicData)) return call.ret(CKR_MECHANISM_PARAM_INVALID);

  AttrMap key;
  if (CK_RV rv = objectFromTemplate_unlocked(*s, pTemplate, ulAttributeCount, ObjectOrigin::kDerive,
                                             CKO_SECRET_KEY, CKK_GOST28147, &key))
    return call.ret(rv);
  gost::SboxId set;
  // Needed already at this point because diversification works with the S-box set of the new key,
  // which finishSecretKey would otherwise be the first to resolve.
  if (!sboxOf(key, &set)) return call.ret(CKR_ATTRIBUTE_VALUE_INVALID);
  unsigned char kek[32];
  if (!gost::vko(curve, d, dp.pPublicData, ukm, kek)) return call.ret(CKR_MECHANISM_PARAM_INVALID);
  // Works in place: kek is both input and output, and the UKM used for the agreement is used
  // again. With CKD_NULL the step is skipped and the VKO result itself becomes the key.
  if (dp.kdf == CKD_CPDIVERSIFY_KDF) gost::kek_diversify(set, kek, ukm, kek);
  // Stores the final 32 bytes. The template supplies the attributes but never this value.
  CK_RV rv = finishSecretKey(&key, kek, CK_UNAVAILABLE_INFORMATION);
  // Cleared before the result is examined, so a refusal also leaves no copy in the buffer.
  gost::cleanse(kek, sizeof kek);
  if (rv) return call.ret(rv);
  return call.ret(addObjects_unlocked(*s, {&key}, phKey));
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                       CK_ULONG_PTR pulWrappedKeyLen) try {
  Call call("C_WrapKey");
  call.session(hSession).mechanism(pMechanism).object(hWrappingKey);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pMechanism || !pulWrappedKeyLen) return call.ret(CKR_ARGUMENTS_BAD);
  if (pMechanism->mechanism != CKM_GOST28147_KEY_WRAP) return call.ret(CKR_MECHANISM_INVALID);
  // The 8-byte parameter is the UKM; C_UnwrapKey has to be given the same one to recover the key.
  const unsigned char* ukm = parameterOf(pMechanism, 8);
  if (!ukm) return call.ret(CKR_MECHANISM_PARAM_INVALID);

  const AttrMap* kekObj;
  if (CK_RV rv = wrappingKey_unlocked(*s, hWrappingKey, true, &kekObj)) return call.ret(rv);
  gost::SboxId set;
  // The S-box set comes from the wrapping key, not from the key being wrapped, and the unwrapping
  // side reads it from its own key in the same way.
  if (!sboxOf(*kekObj, &set)) return call.ret(CKR_DOMAIN_PARAMS_INVALID);
  const unsigned char* kek = valueOf(*kekObj, 32);
  if (!kek) return call.ret(CKR_WRAPPING_KEY_SIZE_RANGE);

  const AttrMap* target;
  // Whatever the lookup's failure code, the caller sees CKR_KEY_HANDLE_INVALID, which tells a bad
  // target apart from a bad wrapping key.
  if (objectGet_unlocked(*s, hKey, &target)) return call.ret(CKR_KEY_HANDLE_INVALID);
  // Only GOST 28147-89 secret keys can be wrapped; a private key or a secret key of another type
  // ends here.
  if (attrUlong(*target, CKA_CLASS, CK_UNAVAILABLE_INFORMATION) != CKO_SECRET_KEY ||
      requireKeyType(*target, CKK_GOST28147) != CKR_OK)
    return call.ret(CKR_KEY_NOT_WRAPPABLE);
  // A key without the attribute counts as not extractable.
  if (!attrBool(*target, CKA_EXTRACTABLE, false)) return call.ret(CKR_KEY_UNEXTRACTABLE);
  const unsigned char* cek = valueOf(*target, 32);
  if (!cek) return call.ret(CKR_KEY_NOT_WRAPPABLE);

  CK_RV rv;
  // Placed after all key checks, so a length query already reports an unusable key. It also
  // guarantees 36 bytes of room for the call below.
  if (lengthOnly(pWrappedKey, pulWrappedKeyLen, kWrappedLen, &rv)) return call.ret(rv);
  gost::key_wrap_gost(set, kek, ukm, cek, pWrappedKey);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) try {
  Call call("C_UnwrapKey");
  call.session(hSession).mechanism(pMechanism).object(hUnwrappingKey).templ(pTemplate, ulAttributeCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  // A null pointer with length 0 gets past this test and is then refused by the length check
  // further down.
  if (!pMechanism || !phKey || (!pWrappedKey && ulWrappedKeyLen) || (!pTemplate && ulAttributeCount))
    return call.ret(CKR_ARGUMENTS_BAD);
  if (pMechanism->mechanism != CKM_GOST28147_KEY_WRAP) return call.ret(CKR_MECHANISM_INVALID);
  const unsigned char* ukm = parameterOf(pMechanism, 8);
  if (!ukm) return call.ret(CKR_MECHANISM_PARAM_INVALID);

  const AttrMap* kekObj;
  if (CK_RV rv = wrappingKey_unlocked(*s, hUnwrappingKey, false, &kekObj)) return call.ret(rv);
  gost::SboxId set;
  if (!sboxOf(*kekObj, &set)) return call.ret(CKR_DOMAIN_PARAMS_INVALID);
  const unsigned char* kek = valueOf(*kekObj, 32);
  if (!kek) return call.ret(CKR_UNWRAPPING_KEY_SIZE_RANGE);
  // The unwrap function is given no length, so this check is what guarantees it 36 bytes to read.
  if (ulWrappedKeyLen != kWrappedLen) return call.ret(CKR_WRAPPED_KEY_LEN_RANGE);

  AttrMap key;
  // The template describes the new key only; class and type are asked for as a GOST 28147-89
  // secret key.
  if (CK_RV rv = objectFromTemplate_unlocked(*s, pTemplate, ulAttributeCount, ObjectOrigin::kUnwrap,
                                             CKO_SECRET_KEY, CKK_GOST28147, &key))
    return call.ret(rv);
  unsigned char cek[32];
  // A false answer, as for a MAC that does not match, ends the call before any object is added.
  if (!gost::key_unwrap_gost(set, kek, ukm, pWrappedKey, cek)) return call.ret(CKR_WRAPPED_KEY_INVALID);
  // The new key's parameter set comes from its own template or the default. It may differ from
  // `set`, which belongs to the unwrapping key.
  CK_RV rv = finishSecretKey(&key, cek, CK_UNAVAILABLE_INFORMATION);
  gost::cleanse(cek, sizeof cek);
  if (rv) return call.ret(rv);
  return call.ret(addObjects_unlocked(*s, {&key}, phKey));
} catch (...) { return entryFailure(); }

// ---- Encryption and decryption ------------------------------------------------------

namespace {

// Shared by C_EncryptInit and C_DecryptInit. Nothing is stored in the session until every check
// has passed, so a failed start leaves no operation behind and can simply be tried again.
CK_RV cipherInit(Call& call, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey,
                 bool encrypt) {
  OpKind kind = encrypt ? kOpEncrypt : kOpDecrypt;
  call.session(h).mechanism(m).object(hKey);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = opInit_unlocked(h, m, kind, &s)) return call.ret(rv);
  if (m->mechanism != CKM_GOST28147) return call.ret(CKR_MECHANISM_INVALID);
  const unsigned char* iv = parameterOf(m, 8);
  if (!iv) return call.ret(CKR_MECHANISM_PARAM_INVALID);
  const AttrMap* key;
  // The usage attribute follows the direction: a key that allows only encryption cannot start a
  // decryption.
  if (CK_RV rv = keyForUse_unlocked(*s, hKey, encrypt ? CKA_ENCRYPT : CKA_DECRYPT, CKO_SECRET_KEY, &key))
    return call.ret(rv);
  if (CK_RV rv = requireKeyType(*key, CKK_GOST28147)) return call.ret(rv);
  gost::SboxId set;
  // The set comes from a stored key here, hence the domain parameter code and not the one for a
  // bad template.
  if (!sboxOf(*key, &set)) return call.ret(CKR_DOMAIN_PARAMS_INVALID);
  const unsigned char* value = valueOf(*key, 32);
  if (!value) return call.ret(CKR_KEY_SIZE_RANGE);
  // Built complete before it is moved into the session, and owned by the unique_ptr until then.
  std::unique_ptr<CipherOp> op(new CipherOp(set, value, iv, encrypt));
  op->mechanism = CKM_GOST28147;
  s->op[kind] = std::move(op);
  return call.ret(CKR_OK);
}

// C_Encrypt / C_Decrypt (whole: the message in one call, which ends the operation) and
// C_EncryptUpdate / C_DecryptUpdate. The output is as long as the input.
CK_RV cipherStep(Call& call, CK_SESSION_HANDLE h, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLen, bool encrypt, bool whole) {
  OpKind kind = encrypt ? kOpEncrypt : kOpDecrypt;
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, h, kind, &s)) return call.ret(rv);
  // The cast rests on cipherInit being what fills these two slots, with a CipherOp each time.
  auto* op = static_cast<CipherOp*>(s->op[kind].get());
  // Null input is fine for an empty message. A bad argument ends the operation, so the caller has
  // to start over with an Init call.
  if ((!in && inLen) || !outLen) return call.ret(opEnd(s, kind, CKR_ARGUMENTS_BAD));
  // A one-call function cannot finish a message begun with updates; the attempt also ends the
  // operation.
  if (whole && op->multiPart) return call.ret(opEnd(s, kind, CKR_OPERATION_ACTIVE));
  CK_RV rv;
  // Must come before update: the stream has not moved, so the caller can send the same data again.
  // For 100 input bytes a null `out` answers 100, and the second call does the work. A query does
  // not set multiPart either, so a one-call function stays allowed.
  if (lengthOnly(out, outLen, inLen, &rv)) return call.ret(rv);
  // Skipped for an empty input, where `in` may be null.
  if (inLen) op->cfb.update(in, out, inLen);
  if (whole) return call.ret(opEnd(s, kind, CKR_OK));
  // Set even for an empty part, so any completed update rules out C_Encrypt or C_Decrypt for this
  // operation.
  op->multiPart = true;
  return call.ret(CKR_OK);
}

// The stream leaves nothing for the final step: it gives 0 bytes and ends the operation.
CK_RV cipherFinal(Call& call, CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool encrypt) {
  OpKind kind = encrypt ? kOpEncrypt : kOpDecrypt;
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, h, kind, &s)) return call.ret(rv);
  if (!outLen) return call.ret(opEnd(s, kind, CKR_ARGUMENTS_BAD));
  CK_RV rv;
  // Although the result is empty, a null `out` is still a length query: it reports 0 and keeps the
  // operation active. Only a call with a non-null buffer, of any size, ends it.
  if (lengthOnly(out, outLen, 0, &rv)) return call.ret(rv);
  return call.ret(opEnd(s, kind, CKR_OK));
}

}  // namespace

EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) try {
  Call call("C_EncryptInit");
  // The last argument selects the direction, and with it the operation slot and the usage
  // attribute that is checked.
  return cipherInit(call, hSession, pMechanism, hKey, true);
} catch (...) { return entryFailure(); }
EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) try {
  Call call("C_Encrypt");
  // The two flags are direction and whole message: this call encrypts and ends the operation when
  // it succeeds.
  return cipherStep(call, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, true, true);
} catch (...) { return entryFailure(); }
EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                             CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) try {
  Call call("C_EncryptUpdate");
  // With the whole flag false the operation stays active, and the next part continues the same
  // stream.
  return cipherStep(call, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, true, false);
} catch (...) { return entryFailure(); }
EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                            CK_ULONG_PTR pulLastEncryptedPartLen) try {
  Call call("C_EncryptFinal");
  return cipherFinal(call, hSession, pLastEncryptedPart, pulLastEncryptedPartLen, true);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) try {
  Call call("C_DecryptInit");
  return cipherInit(call, hSession, pMechanism, hKey, false);
} catch (...) { return entryFailure(); }
EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) try {
  Call call("C_Decrypt");
  // The same path as C_Encrypt in the other direction. CFB carries no integrity check, so a wrong
  // key or altered data yields CKR_OK with different plaintext.
  return cipherStep(call, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen, false, true);
} catch (...) { return entryFailure(); }
EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                             CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) try {
  Call call("C_DecryptUpdate");
  return cipherStep(call, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, false, false);
} catch (...) { return entryFailure(); }
EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) try {
  Call call("C_DecryptFinal");
  return cipherFinal(call, hSession, pLastPart, pulLastPartLen, false);
} catch (...) { return entryFailure(); }

// ---- Digests ------------------------------------------------------------------------

EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) try {
  Call call("C_DigestInit");
  call.session(hSession).mechanism(pMechanism);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = opInit_unlocked(hSession, pMechanism, kOpDigest, &s)) return call.ret(rv);
  if (pMechanism->mechanism != CKM_GOSTR3411) return call.ret(CKR_MECHANISM_INVALID);
  // No parameter means the CryptoPro parameter set, as does its OID; the test set by OID.
  gost::SboxId set = gost::SboxId::kHashCryptoPro;
  // A nonzero length needs a non-null pointer and a known OID; length 0 is accepted whatever the
  // pointer is.
  if (!hasNoParameter(pMechanism) &&
      (!pMechanism->pParameter ||
       !gost::hash_params_by_oid(static_cast<const uint8_t*>(pMechanism->pParameter),
                                 pMechanism->ulParameterLen, &set)))
    return call.ret(CKR_MECHANISM_PARAM_INVALID);
  std::unique_ptr<DigestOp> op(new DigestOp(set));
  op->mechanism = CKM_GOSTR3411;
  // The digest has a slot of its own, so it can run alongside a cipher or signature operation of
  // the same session.
  s->op[kOpDigest] = std::move(op);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) try {
  Call call("C_Digest");
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, hSession, kOpDigest, &s)) return call.ret(rv);
  auto* op = static_cast<DigestOp*>(s->op[kOpDigest].get());
  if ((!pData && ulDataLen) || !pulDigestLen) return call.ret(opEnd(s, kOpDigest, CKR_ARGUMENTS_BAD));
  // Reached after C_DigestUpdate or C_DigestKey; those sequences must be closed with
  // C_DigestFinal.
  if (op->multiPart) return call.ret(opEnd(s, kOpDigest, CKR_OPERATION_ACTIVE));
  CK_RV rv;
  // Comes before any data is hashed, so asking for the length first does not feed the message in
  // twice.
  if (lengthOnly(pDigest, pulDigestLen, kHashLen, &rv)) return call.ret(rv);
  op->hash.update(pData, ulDataLen);
  op->hash.final(pDigest);
  return call.ret(opEnd(s, kOpDigest, CKR_OK));
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) try {
  Call call("C_DigestUpdate");
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, hSession, kOpDigest, &s)) return call.ret(rv);
  auto* op = static_cast<DigestOp*>(s->op[kOpDigest].get());
  // An empty part may have a null pointer; a null pointer with a length ends the operation.
  if (!pPart && ulPartLen) return call.ret(opEnd(s, kOpDigest, CKR_ARGUMENTS_BAD));
  op->hash.update(pPart, ulPartLen);
  // Set for an empty part as well, after which C_Digest is no longer possible.
  op->multiPart = true;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// Digests the value of a secret key, as C_DigestUpdate would.
EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) try {
  Call call("C_DigestKey");
  // Only the key is noted here, as opStep_unlocked takes care of the session.
  call.object(hKey);
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, hSession, kOpDigest, &s)) return call.ret(rv);
  auto* op = static_cast<DigestOp*>(s->op[kOpDigest].get());
  const AttrMap* key;
  if (objectGet_unlocked(*s, hKey, &key)) return call.ret(opEnd(s, kOpDigest, CKR_KEY_HANDLE_INVALID));
  const Bytes* v = attrFind(*key, CKA_VALUE);
  // Any secret key with a value will do: neither its type nor its length is checked, and the bytes
  // go in exactly as stored.
  if (attrUlong(*key, CKA_CLASS, CK_UNAVAILABLE_INFORMATION) != CKO_SECRET_KEY || !v)
    return call.ret(opEnd(s, kOpDigest, CKR_KEY_INDIGESTIBLE));
  op->hash.update(v->data(), v->size());
  // The key counts as message data, so the digest must be finished with C_DigestFinal.
  op->multiPart = true;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) try {
  Call call("C_DigestFinal");
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, hSession, kOpDigest, &s)) return call.ret(rv);
  auto* op = static_cast<DigestOp*>(s->op[kOpDigest].get());
  if (!pulDigestLen) return call.ret(opEnd(s, kOpDigest, CKR_ARGUMENTS_BAD));
  CK_RV rv;
  // A length query leaves the hash state alone, because final is reached only with at least 32
  // bytes of room.
  if (lengthOnly(pDigest, pulDigestLen, kHashLen, &rv)) return call.ret(rv);
  // multiPart is not consulted: calling this right after C_DigestInit gives the digest of an empty
  // message.
  op->hash.final(pDigest);
  return call.ret(opEnd(s, kOpDigest, CKR_OK));
} catch (...) { return entryFailure(); }

// ---- Signatures ---------------------------------------------------------------------
// CKM_GOSTR3410 signs a hash computed elsewhere: single-part only.

namespace {

// C_SignInit / C_VerifyInit: CKM_GOSTR3410 without parameter and a GOST R 34.10-2001 key
// of class `cls` that allows `usage`; the operation copies the key's curve and value.
template <class Op>
CK_RV gostKeyInit(Call& call, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, OpKind kind,
                  CK_ATTRIBUTE_TYPE usage, CK_OBJECT_CLASS cls) {
  call.session(h).mechanism(m).object(hKey);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = opInit_unlocked(h, m, kind, &s)) return call.ret(rv);
  if (m->mechanism != CKM_GOSTR3410) return call.ret(CKR_MECHANISM_INVALID);
  if (!hasNoParameter(m)) return call.ret(CKR_MECHANISM_PARAM_INVALID);
  const AttrMap* key;
  if (CK_RV rv = keyForUse_unlocked(*s, hKey, usage, cls, &key)) return call.ret(rv);
  if (CK_RV rv = requireKeyType(*key, CKK_GOSTR3410)) return call.ret(rv);
  // From here an early return destroys the operation along with whatever key bytes it holds, which
  // for SignOp means the wiping destructor runs.
  std::unique_ptr<Op> op(new Op);
  if (CK_RV rv = curveOf(*key, &op->curve)) return call.ret(rv);
  // sizeof op->key is 32 for SignOp and 64 for VerifyOp, so one template enforces the right value
  // length for both.
  const unsigned char* value = valueOf(*key, sizeof op->key);
  if (!value) return call.ret(CKR_KEY_SIZE_RANGE);
  // With its own copy the operation no longer needs the key object, and later changes to that
  // object do not reach it.
  std::memcpy(op->key, value, sizeof op->key);
  op->mechanism = CKM_GOSTR3410;
  s->op[kind] = std::move(op);
  return call.ret(CKR_OK);
}

// C_SignUpdate, C_SignFinal, C_VerifyUpdate, C_VerifyFinal: not offered; they end the operation.
CK_RV multiPartRefused(Call& call, CK_SESSION_HANDLE h, OpKind kind) {
  Session* s;
  // Without an active operation the answer is CKR_OPERATION_NOT_INITIALIZED; the refusal below is
  // given only when there is one to end.
  if (CK_RV rv = opStep_unlocked(call, h, kind, &s)) return call.ret(rv);
  return call.ret(opEnd(s, kind, CKR_FUNCTION_NOT_SUPPORTED));
}

}  // namespace

EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) try {
  Call call("C_SignInit");
  return gostKeyInit<SignOp>(call, hSession, pMechanism, hKey, kOpSign, CKA_SIGN, CKO_PRIVATE_KEY);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) try {
  Call call("C_Sign");
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, hSession, kOpSign, &s)) return call.ret(rv);
  auto* op = static_cast<SignOp*>(s->op[kOpSign].get());
  // The hash is required even for a length query, which is otherwise recognised only after the
  // input has been checked.
  if (!pData || !pulSignatureLen) return call.ret(opEnd(s, kOpSign, CKR_ARGUMENTS_BAD));
  // The mechanism takes a finished hash, so a message of any other length is refused and must be
  // digested first.
  if (ulDataLen != kHashLen) return call.ret(opEnd(s, kOpSign, CKR_DATA_LEN_RANGE));
  CK_RV rv;
  // A query or a short buffer keeps the operation and its key copy, so the caller can repeat the
  // call with 64 bytes of room.
  if (lengthOnly(pSignature, pulSignatureLen, kSignatureLen, &rv)) return call.ret(rv);
  // Evaluated before opEnd, which destroys the curve and key that `op` points to.
  bool ok = gost::sign_hash(op->curve, op->key, pData, pSignature);
  return call.ret(opEnd(s, kOpSign, ok ? CKR_OK : CKR_FUNCTION_FAILED));
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) try {
  Call call("C_SignUpdate");
  // The data is never looked at. A caller that tries an update loses the operation and must call
  // C_SignInit again before C_Sign.
  return multiPartRefused(call, hSession, kOpSign);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) try {
  Call call("C_SignFinal");
  return multiPartRefused(call, hSession, kOpSign);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) try {
  Call call("C_VerifyInit");
  return gostKeyInit<VerifyOp>(call, hSession, pMechanism, hKey, kOpVerify, CKA_VERIFY, CKO_PUBLIC_KEY);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) try {
  Call call("C_Verify");
  Session* s;
  if (CK_RV rv = opStep_unlocked(call, hSession, kOpVerify, &s)) return call.ret(rv);
  auto* op = static_cast<VerifyOp*>(s->op[kOpVerify].get());
  // There is no output and so no length query: once opStep_unlocked has succeeded, every path ends
  // the operation, and each signature needs its own C_VerifyInit.
  if (!pData || !pSignature) return call.ret(opEnd(s, kOpVerify, CKR_ARGUMENTS_BAD));
  if (ulDataLen != kHashLen) return call.ret(opEnd(s, kOpVerify, CKR_DATA_LEN_RANGE));
  // verify_hash receives bare pointers, so both length checks must come before it.
  if (ulSignatureLen != kSignatureLen) return call.ret(opEnd(s, kOpVerify, CKR_SIGNATURE_LEN_RANGE));
  // A mismatch is reported as CKR_SIGNATURE_INVALID, separate from the length and argument errors
  // above.
  bool ok = gost::verify_hash(op->curve, op->key, pData, pSignature);
  return call.ret(opEnd(s, kOpVerify, ok ? CKR_OK : CKR_SIGNATURE_INVALID));
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) try {
  Call call("C_VerifyUpdate");
  // Ends the verification just as the signing counterparts do, on the verify slot.
  return multiPartRefused(call, hSession, kOpVerify);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) try {
  Call call("C_VerifyFinal");
  return multiPartRefused(call, hSession, kOpVerify);
} catch (...) { return entryFailure(); }

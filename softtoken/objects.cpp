// Object attributes: which attributes each class has, defaults, template checks.
#include <cstring>

#include "internal.h"

namespace vexil {
namespace softtoken {

namespace {

// Single bits, so one AttrRule can cover several object classes: kKeys is 4 + 8 + 16 = 28 and kAll
// is 31. An object has exactly one of them, found by classBit.
enum ClassBit : unsigned {
  kData = 1,
  kCert = 2,
  kPub = 4,
  kPriv = 8,
  kSecret = 16,
  kKeys = kPub | kPriv | kSecret,
  kAll = kData | kCert | kKeys,
};

// Decides how checkValue tests a value's size: one CK_BBOOL, one CK_ULONG, or a byte string of up
// to 16 MiB.
enum Kind { kBool, kUlong, kBytes };

enum Flag : unsigned {
  kOnCreate = 1,  // may be given when the object is made
  kModify = 2,    // may be changed by C_SetAttributeValue
};

// One row of the table below. With flags 0 the attribute is known to the class but a caller can
// neither give it nor change it; objectFromTemplate_unlocked fills such attributes in itself, for
// example CKA_LOCAL.
struct AttrRule {
  CK_ATTRIBUTE_TYPE type;
  unsigned classes;
  Kind kind;
  unsigned flags;
};

const unsigned kCM = kOnCreate | kModify;

// The first rule whose classes contain the object's class applies.
const AttrRule kRules[] = {
    {CKA_CLASS, kAll, kUlong, kOnCreate},
    {CKA_TOKEN, kAll, kBool, kOnCreate},
    // Fixed once made: a private key turned public would be usable without a login.
    {CKA_PRIVATE, kAll, kBool, kOnCreate},
    {CKA_MODIFIABLE, kAll, kBool, kOnCreate},
    {CKA_COPYABLE, kAll, kBool, kOnCreate},
    {CKA_DESTROYABLE, kAll, kBool, kOnCreate},
    {CKA_LABEL, kAll, kBytes, kCM},
    // data objects
    {CKA_APPLICATION, kData, kBytes, kCM},
    {CKA_OBJECT_ID, kData, kBytes, kCM},
    {CKA_VALUE, kData, kBytes, kCM},
    // certificates
    {CKA_CERTIFICATE_TYPE, kCert, kUlong, kOnCreate},
    {CKA_TRUSTED, kCert | kPub | kSecret, kBool, kOnCreate},
    {CKA_CERTIFICATE_CATEGORY, kCert, kUlong, kCM},
    {CKA_CHECK_VALUE, kCert | kSecret, kBytes, kOnCreate},
    {CKA_START_DATE, kCert | kKeys, kBytes, kCM},
    {CKA_END_DATE, kCert | kKeys, kBytes, kCM},
    {CKA_PUBLIC_KEY_INFO, kCert | kPub | kPriv, kBytes, kOnCreate},
    {CKA_SUBJECT, kCert, kBytes, kOnCreate},
    {CKA_SUBJECT, kPub | kPriv, kBytes, kCM},
    {CKA_ID, kCert | kKeys, kBytes, kCM},
    {CKA_ISSUER, kCert, kBytes, kCM},
    {CKA_SERIAL_NUMBER, kCert, kBytes, kCM},
    {CKA_VALUE, kCert, kBytes, kOnCreate},
    {CKA_URL, kCert, kBytes, kOnCreate},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, kCert, kBytes, kOnCreate},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, kCert, kBytes, kOnCreate},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, kCert, kUlong, kOnCreate},
    {CKA_NAME_HASH_ALGORITHM, kCert, kUlong, kOnCreate},
    // keys
    {CKA_KEY_TYPE, kKeys, kUlong, kOnCreate},
    {CKA_DERIVE, kKeys, kBool, kCM},
    {CKA_LOCAL, kKeys, kBool, 0},
    {CKA_KEY_GEN_MECHANISM, kKeys, kUlong, 0},
    {CKA_ALLOWED_MECHANISMS, kKeys, kBytes, kOnCreate},
    {CKA_ENCRYPT, kPub | kSecret, kBool, kCM},
    {CKA_VERIFY, kPub | kSecret, kBool, kCM},
    {CKA_VERIFY_RECOVER, kPub, kBool, kCM},
    {CKA_WRAP, kPub | kSecret, kBool, kCM},
    {CKA_WRAP_TEMPLATE, kPub | kSecret, kBytes, kOnCreate},
    {CKA_SENSITIVE, kPriv | kSecret, kBool, kCM},
    {CKA_DECRYPT, kPriv | kSecret, kBool, kCM},
    {CKA_SIGN, kPriv | kSecret, kBool, kCM},
    {CKA_SIGN_RECOVER, kPriv, kBool, kCM},
    {CKA_UNWRAP, kPriv | kSecret, kBool, kCM},
    {CKA_EXTRACTABLE, kPriv | kSecret, kBool, kCM},
    {CKA_ALWAYS_SENSITIVE, kPriv | kSecret, kBool, 0},
    {CKA_NEVER_EXTRACTABLE, kPriv | kSecret, kBool, 0},
    {CKA_WRAP_WITH_TRUSTED, kPriv | kSecret, kBool, kCM},
    {CKA_UNWRAP_TEMPLATE, kPriv | kSecret, kBytes, kOnCreate},
    {CKA_ALWAYS_AUTHENTICATE, kPriv, kBool, kOnCreate},
    {kAttrNeedPin, kPriv, kBool, kCM},
    {kAttrNeedConfirm, kPriv, kBool, kCM},
    {CKA_VALUE_LEN, kSecret, kUlong, kOnCreate},
    // GOST keys
    {CKA_VALUE, kPub | kPriv | kSecret, kBytes, kOnCreate},
    {CKA_GOSTR3410_PARAMS, kPub | kPriv, kBytes, kOnCreate},
    {CKA_GOSTR3411_PARAMS, kPub | kPriv, kBytes, kOnCreate},
    {CKA_GOST28147_PARAMS, kPub | kPriv | kSecret, kBytes, kOnCreate},
    // RSA keys: held as data, no mechanism uses them
    {CKA_MODULUS, kPub | kPriv, kBytes, kOnCreate},
    {CKA_PUBLIC_EXPONENT, kPub | kPriv, kBytes, kOnCreate},
    {CKA_PRIVATE_EXPONENT, kPriv, kBytes, kOnCreate},
    {CKA_PRIME_1, kPriv, kBytes, kOnCreate},
    {CKA_PRIME_2, kPriv, kBytes, kOnCreate},
    {CKA_EXPONENT_1, kPriv, kBytes, kOnCreate},
    {CKA_EXPONENT_2, kPriv, kBytes, kOnCreate},
    {CKA_COEFFICIENT, kPriv, kBytes, kOnCreate},
};

// Used to keep RSA parts out of GOST keys. Public parts count too, so a GOST public key with a
// CKA_MODULUS is turned away.
bool isRsaAttr(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

// CKA_VALUE is in this list because RSA keys are held in their own attributes. Ask only about
// public and private keys: data objects, certificates and secret keys have a CKA_VALUE as well.
bool isGostKeyAttr(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_VALUE || type == CKA_GOSTR3410_PARAMS || type == CKA_GOSTR3411_PARAMS ||
         type == CKA_GOST28147_PARAMS;
}

// The secret parts of an RSA private key.
bool isRsaPrivateAttr(CK_ATTRIBUTE_TYPE type) {
  return isRsaAttr(type) && type != CKA_MODULUS && type != CKA_PUBLIC_EXPONENT;
}

// False both for a missing attribute and for one of zero length; checkComplete tells the two apart
// by calling attrFind first.
bool nonEmpty(const AttrMap& a, CK_ATTRIBUTE_TYPE type) {
  const Bytes* b = attrFind(a, type);
  return b && !b->empty();
}

// Gives 0 for an unknown class. ruleFor then finds no rule, since no class set has a bit in common
// with 0.
unsigned classBit(CK_OBJECT_CLASS c) {
  switch (c) {
    case CKO_DATA: return kData;
    case CKO_CERTIFICATE: return kCert;
    case CKO_PUBLIC_KEY: return kPub;
    case CKO_PRIVATE_KEY: return kPriv;
    case CKO_SECRET_KEY: return kSecret;
    default: return 0;
  }
}

// The same attribute type may have several rows with different rights: CKA_SUBJECT can be modified
// on a key but not on a certificate. cls must therefore be the bit of the object's real class.
// Null means that the class does not have the attribute.
const AttrRule* ruleFor(CK_ATTRIBUTE_TYPE type, unsigned cls) {
  for (const AttrRule& r : kRules)
    if (r.type == type && (r.classes & cls)) return &r;
  return nullptr;
}

// Checks the size of one value against its kind; booleans come back as 0/1.
CK_RV checkValue(const AttrRule& r, const CK_ATTRIBUTE& a, Bytes* out) {
  // A null pointer is accepted only with length 0. The kBool and kUlong cases then refuse it by
  // size, so p is never read when null, and kBytes stores an empty value.
  if (!a.pValue && a.ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_VALUE_INVALID;
  const unsigned char* p = static_cast<const unsigned char*>(a.pValue);
  switch (r.kind) {
    case kBool:
      if (a.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
      // Any nonzero byte becomes 1, so objectMatches can later compare stored booleans byte by
      // byte: a caller's 0xFF is kept as 1.
      out->assign(1, p[0] ? 1 : 0);
      return CKR_OK;
    case kUlong:
      if (a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
      out->assign(p, p + sizeof(CK_ULONG));
      return CKR_OK;
    case kBytes:
      if (a.ulValueLen > (16u << 20)) return CKR_ATTRIBUTE_VALUE_INVALID;
      out->assign(p, p + a.ulValueLen);
      return CKR_OK;
  }
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

// Has three results: true with *v set; false with *rv untouched when the type is absent; false
// with *rv set when the value is malformed. The caller must set *rv to CKR_OK first to tell the
// last two apart. The first entry of the type is used, and a second one is caught later by the
// duplicate check in objectFromTemplate_unlocked.
bool getUlongFromTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, CK_ATTRIBUTE_TYPE type,
                          CK_ULONG* v, CK_RV* rv) {
  for (CK_ULONG i = 0; i < n; ++i) {
    if (t[i].type != type) continue;
    if (!t[i].pValue || t[i].ulValueLen != sizeof(CK_ULONG)) {
      *rv = CKR_ATTRIBUTE_VALUE_INVALID;
      return false;
    }
    // Copied rather than read through a cast pointer, as the caller's buffer need not be aligned
    // for a CK_ULONG.
    memcpy(v, t[i].pValue, sizeof(CK_ULONG));
    return true;
  }
  return false;
}

}  // namespace

// The pointer leads into the map and is valid only until that entry is erased or the map is
// destroyed.
const Bytes* attrFind(const AttrMap& a, CK_ATTRIBUTE_TYPE type) {
  auto it = a.find(type);
  return it == a.end() ? nullptr : &it->second;
}

// A value that is not exactly one byte long is treated like a missing one and gives dflt, so the
// default chosen by each caller also decides what happens with odd data.
bool attrBool(const AttrMap& a, CK_ATTRIBUTE_TYPE type, bool dflt) {
  const Bytes* b = attrFind(a, type);
  return b && b->size() == 1 ? (*b)[0] != 0 : dflt;
}

// Gives dflt for a missing value and for one of the wrong size, so CK_UNAVAILABLE_INFORMATION as
// default serves callers as "no usable value".
CK_ULONG attrUlong(const AttrMap& a, CK_ATTRIBUTE_TYPE type, CK_ULONG dflt) {
  const Bytes* b = attrFind(a, type);
  if (!b || b->size() != sizeof(CK_ULONG)) return dflt;
  CK_ULONG v;
  memcpy(&v, b->data(), sizeof v);
  return v;
}

void attrSetBool(AttrMap* a, CK_ATTRIBUTE_TYPE type, bool v) { (*a)[type] = Bytes(1, v ? 1 : 0); }

// Stores the number in the machine's own size and byte order, the form that attrUlong and a
// caller's CK_ULONG buffer both use.
void attrSetUlong(AttrMap* a, CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
  (*a)[type] = Bytes(p, p + sizeof v);
}

// p may be null when n is 0; the attribute then exists with an empty value, which is not the same
// as being absent.
void attrSetBytes(AttrMap* a, CK_ATTRIBUTE_TYPE type, const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  (*a)[type] = n ? Bytes(b, b + n) : Bytes();
}

// Tells whether a value must be withheld from the caller; attributeRead and objectMatches both ask
// here. Only CKA_VALUE of private and secret keys and the secret RSA parts can qualify. They are
// withheld if the key is sensitive or not extractable: a secret key with CKA_SENSITIVE 0 and
// CKA_EXTRACTABLE 0 still hides its value.
bool attrSensitive(const AttrMap& obj, CK_ATTRIBUTE_TYPE type) {
  CK_OBJECT_CLASS c = attrUlong(obj, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
  if (c != CKO_PRIVATE_KEY && c != CKO_SECRET_KEY) return false;
  if (type != CKA_VALUE && !(c == CKO_PRIVATE_KEY && isRsaPrivateAttr(type))) return false;
  // The defaults lean towards hiding: a key that lacks either attribute is treated as sensitive.
  return attrBool(obj, CKA_SENSITIVE, true) || !attrBool(obj, CKA_EXTRACTABLE, false);
}

// Builds a new object's attributes from a template in four steps: find the class, check each entry
// against that class's rules, check the key or certificate type, then fill in defaults. Session
// rights are tested last, and *out is written only on success. Missing key material is not
// reported here but by checkComplete. As the suffix says, the function takes no lock itself.
CK_RV objectFromTemplate_unlocked(const Session& s, const CK_ATTRIBUTE* t, CK_ULONG n,
                                  ObjectOrigin origin, CK_OBJECT_CLASS defaultClass,
                                  CK_KEY_TYPE defaultKeyType, AttrMap* out) {
  if (!t && n) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  CK_OBJECT_CLASS cls = defaultClass;
  CK_ULONG v;
  // The class has to be known before the main loop, because ruleFor needs it and CKA_CLASS may
  // stand anywhere in the template.
  if (getUlongFromTemplate(t, n, CKA_CLASS, &v, &rv)) {
    if (defaultClass != CK_UNAVAILABLE_INFORMATION && v != defaultClass)
      return CKR_TEMPLATE_INCONSISTENT;
    cls = v;
  } else if (rv) {
    return rv;
  }
  if (cls == CK_UNAVAILABLE_INFORMATION) return CKR_TEMPLATE_INCOMPLETE;
  unsigned bit = classBit(cls);
  if (!bit) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Data objects and certificates can only be made directly from a template; the other origins
  // yield keys.
  if (origin != ObjectOrigin::kCreate && !(bit & kKeys)) return CKR_TEMPLATE_INCONSISTENT;

  AttrMap a;
  for (CK_ULONG i = 0; i < n; ++i) {
    const AttrRule* r = ruleFor(t[i].type, bit);
    if (!r) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!(r->flags & kOnCreate)) return CKR_ATTRIBUTE_READ_ONLY;
    // Refuses a type given twice, even with equal values, so the result never depends on the order
    // of the entries.
    if (a.count(t[i].type)) return CKR_TEMPLATE_INCONSISTENT;
    Bytes b;
    if ((rv = checkValue(*r, t[i], &b))) return rv;
    // Outside kCreate the template may only describe the key, not supply its value.
    if (t[i].type == CKA_VALUE && (bit & kKeys) && origin != ObjectOrigin::kCreate)
      return CKR_TEMPLATE_INCONSISTENT;
    a[t[i].type] = std::move(b);
  }
  // Stored even if the template left the class out, since attrSensitive, checkComplete and
  // checkSet all read it from the object.
  attrSetUlong(&a, CKA_CLASS, cls);

  if (bit & kKeys) {
    CK_KEY_TYPE kt = attrUlong(a, CKA_KEY_TYPE, defaultKeyType);
    // A key type in the template may confirm the one the caller of this function expects, but not
    // replace it.
    if (a.count(CKA_KEY_TYPE) && defaultKeyType != CK_UNAVAILABLE_INFORMATION &&
        kt != defaultKeyType)
      return CKR_TEMPLATE_INCONSISTENT;
    if (kt == CK_UNAVAILABLE_INFORMATION) return CKR_TEMPLATE_INCOMPLETE;
    if ((bit & (kPub | kPriv)) && kt != CKK_GOSTR3410 && kt != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
    // An RSA key has no GOST values, a GOST key no RSA ones.
    if (bit & (kPub | kPriv))
      for (const auto& e : a)
        if (kt == CKK_RSA ? isGostKeyAttr(e.first) : isRsaAttr(e.first)) return CKR_TEMPLATE_INCONSISTENT;
    if ((bit & kSecret) && kt != CKK_GOST28147) return CKR_ATTRIBUTE_VALUE_INVALID;
    attrSetUlong(&a, CKA_KEY_TYPE, kt);
  }
  if (bit & kCert) {
    // The presence test must come first: CKC_X_509 is 0, the same as the default in the next test,
    // so a missing type would pass as X.509 there.
    if (!a.count(CKA_CERTIFICATE_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
    if (attrUlong(a, CKA_CERTIFICATE_TYPE, 0) != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  }

  // Defaults.
  bool isKey = (bit & kKeys) != 0;
  // Fills in only what the template left out. The direct attrSetBool and attrSetUlong calls below
  // are for attributes the template could not give.
  auto dflt = [&](CK_ATTRIBUTE_TYPE type, bool val) {
    if (!a.count(type)) attrSetBool(&a, type, val);
  };
  dflt(CKA_TOKEN, false);
  // Private and secret keys are private unless the template says otherwise, so making one with no
  // CKA_PRIVATE needs a logged-in user.
  dflt(CKA_PRIVATE, (bit & (kPriv | kSecret)) != 0);
  dflt(CKA_MODIFIABLE, true);
  dflt(CKA_COPYABLE, true);
  dflt(CKA_DESTROYABLE, true);
  if (bit & kCert) dflt(CKA_TRUSTED, false);
  if (isKey) {
    dflt(CKA_DERIVE, true);
    attrSetBool(&a, CKA_LOCAL, origin == ObjectOrigin::kGenerate);
    attrSetUlong(&a, CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
  }
  if (bit & (kPub | kSecret)) {
    dflt(CKA_ENCRYPT, true);
    dflt(CKA_VERIFY, true);
    dflt(CKA_WRAP, true);
    dflt(CKA_TRUSTED, false);
  }
  if (bit & kPub) dflt(CKA_VERIFY_RECOVER, false);
  if (bit & (kPriv | kSecret)) {
    dflt(CKA_SENSITIVE, (bit & kPriv) != 0);
    dflt(CKA_EXTRACTABLE, (bit & kSecret) != 0);
    dflt(CKA_DECRYPT, true);
    dflt(CKA_SIGN, true);
    dflt(CKA_UNWRAP, true);
    dflt(CKA_WRAP_WITH_TRUSTED, false);
    bool gen = origin == ObjectOrigin::kGenerate;
    // These two record the key's whole history, so only a key generated here can have them true.
    // Read after the defaults above: a generated private key with an empty template is sensitive
    // and not extractable, so both become true; a generated secret key defaults to the opposite,
    // so both become false.
    attrSetBool(&a, CKA_ALWAYS_SENSITIVE, gen && attrBool(a, CKA_SENSITIVE, false));
    attrSetBool(&a, CKA_NEVER_EXTRACTABLE, gen && !attrBool(a, CKA_EXTRACTABLE, true));
  }
  if (bit & kPriv) {
    dflt(CKA_SIGN_RECOVER, false);
    dflt(CKA_ALWAYS_AUTHENTICATE, false);
  }

  // Must follow the defaults, so that an omitted CKA_TOKEN or CKA_PRIVATE is judged by the value
  // it really gets.
  if (attrBool(a, CKA_TOKEN, false) && !s.rw()) return CKR_SESSION_READ_ONLY;
  if (attrBool(a, CKA_PRIVATE, false) && !userLoggedIn_unlocked(s)) return CKR_USER_NOT_LOGGED_IN;
  *out = std::move(a);
  return CKR_OK;
}

// Tests that an attribute map holds the material its class needs. It is separate from
// objectFromTemplate_unlocked because a key made with another origin than kCreate cannot bring its
// CKA_VALUE in the template. A missing part gives CKR_TEMPLATE_INCOMPLETE, an empty or wrongly
// sized one CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV checkComplete(const AttrMap& a, ObjectOrigin origin) {
  (void)origin;
  CK_OBJECT_CLASS cls = attrUlong(a, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
  const Bytes* value = attrFind(a, CKA_VALUE);
  switch (cls) {
    case CKO_DATA:
      return CKR_OK;
    case CKO_CERTIFICATE:
      if (!value || !attrFind(a, CKA_SUBJECT)) return CKR_TEMPLATE_INCOMPLETE;
      if (value->empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
      return CKR_OK;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      if (attrUlong(a, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) == CKK_RSA) {
        CK_ATTRIBUTE_TYPE exponent = cls == CKO_PUBLIC_KEY ? CKA_PUBLIC_EXPONENT : CKA_PRIVATE_EXPONENT;
        if (!attrFind(a, CKA_MODULUS) || !attrFind(a, exponent)) return CKR_TEMPLATE_INCOMPLETE;
        if (!nonEmpty(a, CKA_MODULUS) || !nonEmpty(a, exponent)) return CKR_ATTRIBUTE_VALUE_INVALID;
        return CKR_OK;
      }
      if (!value || !attrFind(a, CKA_GOSTR3410_PARAMS)) return CKR_TEMPLATE_INCOMPLETE;
      // A 256-bit GOST public key is a point with two 32-byte coordinates, 64 bytes in all; the
      // private key is one 32-byte number.
      if (value->size() != (cls == CKO_PUBLIC_KEY ? 64u : 32u)) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (attrFind(a, CKA_GOSTR3410_PARAMS)->empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
      return CKR_OK;
    case CKO_SECRET_KEY:
      if (!value) return CKR_TEMPLATE_INCOMPLETE;
      if (value->size() != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
      // CKA_VALUE_LEN is optional, but when given it must agree with the real length.
      if (a.count(CKA_VALUE_LEN) && attrUlong(a, CKA_VALUE_LEN, 0) != 32)
        return CKR_ATTRIBUTE_VALUE_INVALID;
      return CKR_OK;
    default:
      return CKR_TEMPLATE_INCOMPLETE;
  }
}

// Checks a change request and builds the complete new attribute map, not just the differences.
// Work goes on in a copy and *changed is written only after the last entry passes, so a bad third
// entry leaves the first two without effect. Saving the result is up to the caller.
CK_RV checkSet(const AttrMap& obj, const CK_ATTRIBUTE* t, CK_ULONG n, AttrMap* changed) {
  if (!t && n) return CKR_ARGUMENTS_BAD;
  unsigned bit = classBit(attrUlong(obj, CKA_CLASS, CK_UNAVAILABLE_INFORMATION));
  if (!attrBool(obj, CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
  AttrMap a = obj;
  for (CK_ULONG i = 0; i < n; ++i) {
    const AttrRule* r = ruleFor(t[i].type, bit);
    if (!r) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!(r->flags & kModify)) return CKR_ATTRIBUTE_READ_ONLY;
    Bytes b;
    if (CK_RV rv = checkValue(*r, t[i], &b)) return rv;
    // The emptiness test is needed because byte-string attributes may have length 0. The flag
    // matters only for the two booleans tested next.
    bool v = !b.empty() && b[0];
    // Secrets only ever become better kept.
    if (t[i].type == CKA_SENSITIVE && !v && attrBool(obj, CKA_SENSITIVE, false))
      return CKR_ATTRIBUTE_READ_ONLY;
    // Compared with obj, the state before the call. As neither attribute can be loosened,
    // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE stay right without being updated here.
    if (t[i].type == CKA_EXTRACTABLE && v && !attrBool(obj, CKA_EXTRACTABLE, true))
      return CKR_ATTRIBUTE_READ_ONLY;
    a[t[i].type] = std::move(b);
  }
  *changed = std::move(a);
  return CKR_OK;
}

// All entries must match exactly, so an empty template matches every object.
bool objectMatches(const AttrMap& obj, const CK_ATTRIBUTE* t, CK_ULONG n) {
  for (CK_ULONG i = 0; i < n; ++i) {
    const Bytes* b = attrFind(obj, t[i].type);
    // A withheld attribute counts as no match, even if the value is right; otherwise a search
    // could confirm a guess at it.
    if (!b || attrSensitive(obj, t[i].type)) return false;
    if (t[i].ulValueLen != b->size()) return false;
    if (b->size() && (!t[i].pValue || memcmp(t[i].pValue, b->data(), b->size()) != 0))
      return false;
  }
  return true;
}

// Answers one attribute query and always leaves a result in ulValueLen: the real length on
// success, CK_UNAVAILABLE_INFORMATION on failure. The sensitivity test comes before the length
// query, so not even the length of a withheld value is told.
CK_RV attributeRead(const AttrMap& obj, CK_ATTRIBUTE* a) {
  const Bytes* b = attrFind(obj, a->type);
  if (!b) {
    a->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (attrSensitive(obj, a->type)) {
    a->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  // A null buffer asks only for the length, so the caller can allocate and call again.
  if (!a->pValue) {
    a->ulValueLen = b->size();
    return CKR_OK;
  }
  if (a->ulValueLen < b->size()) {
    a->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!b->empty()) memcpy(a->pValue, b->data(), b->size());
  a->ulValueLen = b->size();
  return CKR_OK;
}

}  // namespace softtoken
}  // namespace vexil

// Objects of the soft token: creation checks, search, attribute reads and writes,
// destruction, token and session objects, private objects and sensitive values.
#include "softtoken_fixture.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vexiltest {
namespace {

// A template that owns its values.
class Tmpl {
 public:
  // The address of v is only good during this call, which is enough because raw copies the bytes
  // before it returns.
  Tmpl& ul(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    return raw(t, reinterpret_cast<const unsigned char*>(&v), sizeof v);
  }
  // The value is stored as one byte, 1 or 0, because a CK_BBOOL is a single byte and the module
  // refuses booleans of another length.
  Tmpl& b(CK_ATTRIBUTE_TYPE t, bool v) {
    unsigned char c = v ? 1 : 0;
    return raw(t, &c, 1);
  }
  Tmpl& bytes(CK_ATTRIBUTE_TYPE t, const Bytes& v) { return raw(t, v.data(), v.size()); }
  Tmpl& str(CK_ATTRIBUTE_TYPE t, const std::string& s) {
    return raw(t, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  // Appends without looking for an earlier entry of the same type, so a repeated call gives the
  // template that attribute twice. The "attribute twice" case in TemplateChecks needs this.
  Tmpl& raw(CK_ATTRIBUTE_TYPE t, const unsigned char* p, size_t n) {
    types_.push_back(t);
    vals_.push_back(Bytes(p, p + n));
    return *this;
  }
  // Rebuilds the array on each call because its entries point into vals_. In a copied Tmpl, attrs_
  // still points at the bytes of the source until get() runs on the copy. The result holds until
  // the next get(), or until the template is changed or destroyed. An empty value becomes a null
  // pointer with length 0.
  CK_ATTRIBUTE* get() {
    attrs_.clear();
    for (size_t i = 0; i < types_.size(); ++i)
      attrs_.push_back({types_[i], vals_[i].empty() ? nullptr : vals_[i].data(), vals_[i].size()});
    return attrs_.data();
  }
  // Counts types_, not attrs_, so the result is right even when a call such as f(t.get(),
  // t.size()) evaluates size() first.
  CK_ULONG size() const { return types_.size(); }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<Bytes> vals_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

const Bytes kParamsA = unhex("06072a850302022301");      // 1.2.643.2.2.35.1
const Bytes kCipherParams = unhex("06072a850302021f01");  // 1.2.643.2.2.31.1

// A public token object: CKA_PRIVATE is left out, and the tests create and read it without login.
// The value is 300 equal bytes, not a real certificate, so these tests rely on the module storing
// it without parsing it.
Tmpl certTemplate(const std::string& label, const Bytes& id) {
  Tmpl t;
  t.ul(CKA_CLASS, CKO_CERTIFICATE).b(CKA_TOKEN, true).b(CKA_TRUSTED, false)
      .ul(CKA_CERTIFICATE_TYPE, CKC_X_509).ul(CKA_CERTIFICATE_CATEGORY, 1)
      .bytes(CKA_SUBJECT, unhex("3010310e300c06035504030c0574657374"))
      .bytes(CKA_VALUE, Bytes(300, 0x30)).str(CKA_LABEL, label).bytes(CKA_ID, id);
  return t;
}

// The token library's templates for a GOST key pair given by value.
Tmpl publicKeyTemplate(const Bytes& id) {
  // CKA_PRIVATE is false, so this key stays visible after logout while its private partner
  // disappears. The two share a label and, when given the same id, a CKA_ID, so a search by id
  // finds both.
  Tmpl t;
  t.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_GOSTR3410).b(CKA_TOKEN, true)
      .b(CKA_VERIFY, true).b(CKA_PRIVATE, false).b(CKA_ENCRYPT, true)
      .bytes(CKA_GOSTR3410_PARAMS, kParamsA).str(CKA_LABEL, "key").bytes(CKA_ID, id)
      .bytes(CKA_VALUE, Bytes(64, 7));
  return t;
}
Tmpl privateKeyTemplate(const Bytes& id) {
  // CKA_SENSITIVE is left to the module's default. The tests expect the value of such a key to be
  // unreadable, so a change of that default would show up in them.
  Tmpl t;
  t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_GOSTR3410).b(CKA_TOKEN, true)
      .b(CKA_SIGN, true).b(CKA_PRIVATE, true).b(CKA_DECRYPT, true).b(CKA_DERIVE, true)
      .bytes(CKA_GOSTR3410_PARAMS, kParamsA).str(CKA_LABEL, "key").bytes(CKA_ID, id)
      .b(0x80002000UL, true).b(0x80002001UL, true).bytes(CKA_VALUE, Bytes(32, 9));
  return t;
}
// CKA_PRIVATE is left out and the module then treats the key as private: creating it before login
// gives CKR_USER_NOT_LOGGED_IN. The token argument decides whether it outlives the session, and
// sensitive whether its value can be read.
Tmpl secretKeyTemplate(bool token, bool sensitive) {
  Tmpl t;
  t.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_GOST28147).b(CKA_TOKEN, token)
      .b(CKA_SENSITIVE, sensitive).bytes(CKA_GOST28147_PARAMS, kCipherParams)
      .bytes(CKA_VALUE, Bytes(32, 5));
  return t;
}

class ObjectsTest : public SoftTokenTest {
 protected:
  // The session is read-write and not logged in. Tests that need private objects call login
  // themselves, and TemplateChecks depends on there being no login.
  void SetUp() override {
    SoftTokenTest::SetUp();
    s_ = openSession();
  }
  // Takes the template by value, so get() works on a copy whose bytes live until the call returns,
  // and the caller can use its own template again. Session 0 stands for s_.
  CK_RV create(Tmpl t, CK_OBJECT_HANDLE* h, CK_SESSION_HANDLE s = 0) {
    return p11_->C_CreateObject(s ? s : s_, t.get(), t.size(), h);
  }
  // Returns the handles of the objects that match the template and are visible; an empty template
  // matches everything in view. Objects are fetched two at a time so that longer results span
  // several calls: three matches arrive as 2, 1 and then 0, which ends the loop.
  // C_FindObjectsFinal then frees the session for the next search.
  std::vector<CK_OBJECT_HANDLE> find(Tmpl t, CK_SESSION_HANDLE s = 0) {
    if (!s) s = s_;
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, t.get(), t.size()));
    CK_OBJECT_HANDLE h[2];
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(CKR_OK, p11_->C_FindObjects(s, h, 2, &n));
      out.insert(out.end(), h, h + n);
    } while (n > 0);
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s));
    return out;
  }
  // Asks for the length with a null pointer first, then fills a buffer of that size. It works on
  // s_ only.
  CK_RV read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = p11_->C_GetAttributeValue(s_, h, &a, 1);
    // Leaves before the resize: for a refused attribute the length is CK_UNAVAILABLE_INFORMATION,
    // all bits set, which is no usable size. *out keeps its old content.
    if (rv) return rv;
    out->resize(a.ulValueLen);
    a.pValue = out->data();
    return p11_->C_GetAttributeValue(s_, h, &a, 1);
  }
  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(ObjectsTest, CertificateLifecycle) {
  CK_OBJECT_HANDLE h;
  ASSERT_EQ(CKR_OK, create(certTemplate("label", Bytes(20, 1)), &h));
  EXPECT_NE(CK_INVALID_HANDLE, h);
  // All ones is also the bit pattern of CK_UNAVAILABLE_INFORMATION, so it is ruled out as a handle
  // along with zero.
  EXPECT_NE(~0UL, h);

  Tmpl byId;
  byId.ul(CKA_CLASS, CKO_CERTIFICATE).ul(CKA_CERTIFICATE_TYPE, CKC_X_509).bytes(CKA_ID, Bytes(20, 1));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{h}, find(byId));
  Tmpl other;
  other.bytes(CKA_ID, Bytes(20, 2));
  EXPECT_TRUE(find(other).empty());

  Bytes v;
  ASSERT_EQ(CKR_OK, read(h, CKA_VALUE, &v));
  EXPECT_EQ(Bytes(300, 0x30), v);
  ASSERT_EQ(CKR_OK, read(h, CKA_CERTIFICATE_CATEGORY, &v));
  CK_ULONG cat;
  // Attribute values come back as plain bytes, so the number is copied out rather than read
  // through a cast pointer.
  memcpy(&cat, v.data(), sizeof cat);
  EXPECT_EQ(1u, cat);

  // Length query, a short buffer, an attribute the object lacks: each entry gets its
  // own answer, the others are still filled.
  unsigned char small[4], label[16];
  // The last two entries can share the label buffer because the object has no modulus: the third
  // entry is refused, and only the fourth writes its five characters there.
  CK_ATTRIBUTE a[] = {{CKA_VALUE, nullptr, 0},
                      {CKA_VALUE, small, sizeof small},
                      {CKA_MODULUS, label, sizeof label},
                      {CKA_LABEL, label, sizeof label}};
  // Two entries fail for different reasons and either code may be reported, so only failure is
  // checked here. The single-entry calls below pin down the exact codes.
  EXPECT_NE(CKR_OK, p11_->C_GetAttributeValue(s_, h, a, 4));
  EXPECT_EQ(300u, a[0].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a[1].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a[2].ulValueLen);
  EXPECT_EQ(5u, a[3].ulValueLen);
  EXPECT_EQ(0, memcmp(label, "label", 5));
  CK_ATTRIBUTE tooSmall = {CKA_VALUE, small, sizeof small};
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11_->C_GetAttributeValue(s_, h, &tooSmall, 1));
  CK_ATTRIBUTE missing = {CKA_MODULUS, nullptr, 0};
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, p11_->C_GetAttributeValue(s_, h, &missing, 1));

  ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(s_, h));
  // The handle is dead after the first call, so destroying it again is reported as an error and
  // not silently accepted.
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11_->C_DestroyObject(s_, h));
  EXPECT_TRUE(find(byId).empty());
}

TEST_F(ObjectsTest, TemplateChecks) {
  Tmpl noClass;
  noClass.str(CKA_LABEL, "x");
  Tmpl unknownAttr = certTemplate("x", {});
  unknownAttr.ul(0x7777, 1);
  // This key is private by default and nobody is logged in, yet the expected answer is the
  // read-only error. The attribute check therefore has to come before the login check.
  Tmpl readOnly = secretKeyTemplate(false, false);
  readOnly.b(CKA_LOCAL, true);
  Tmpl wrongAttrForClass;
  wrongAttrForClass.ul(CKA_CLASS, CKO_DATA).b(CKA_SIGN, true);
  Tmpl badBool;
  // Stores three bytes where a boolean takes one.
  badBool.ul(CKA_CLASS, CKO_DATA).str(CKA_TOKEN, "yes");
  Tmpl badClass;
  badClass.ul(CKA_CLASS, CKO_HW_FEATURE);
  Tmpl ec;
  ec.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_EC);
  Tmpl rsaNoModulus;
  rsaNoModulus.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  // A missing modulus and an empty one are told apart: the first leaves the template incomplete,
  // the second is an invalid value.
  Tmpl rsaEmptyModulus = rsaNoModulus;
  rsaEmptyModulus.bytes(CKA_MODULUS, {});
  Tmpl rsaNoPrivateExponent;
  rsaNoPrivateExponent.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_RSA).b(CKA_PRIVATE, false)
      .bytes(CKA_MODULUS, Bytes(128, 0xC5)).bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  // Adding the modulus makes the copied RSA template complete, so the GOST parameters are the only
  // thing left to object to.
  Tmpl rsaWithGostParams = rsaNoModulus;
  rsaWithGostParams.bytes(CKA_MODULUS, Bytes(128, 0xC5)).bytes(CKA_GOSTR3410_PARAMS, kParamsA);
  Tmpl gostWithModulus = publicKeyTemplate({});
  gostWithModulus.bytes(CKA_MODULUS, Bytes(128, 0xC5));
  Tmpl noKeyType;
  noKeyType.ul(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, Bytes(32, 1));
  Tmpl noValue;
  // CKA_PRIVATE is false so that the missing value is the only fault. Otherwise the key would also
  // be private by default and need a login.
  noValue.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_GOST28147).b(CKA_PRIVATE, false);
  Tmpl shortKey;
  // 16 bytes is half the 32 that the accepted GOST 28147 templates carry.
  shortKey.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_GOST28147).b(CKA_PRIVATE, false)
      .bytes(CKA_VALUE, Bytes(16, 1));
  Tmpl noParams;
  noParams.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_GOSTR3410).bytes(CKA_VALUE, Bytes(64, 1));
  Tmpl certNoValue;
  certNoValue.ul(CKA_CLASS, CKO_CERTIFICATE).ul(CKA_CERTIFICATE_TYPE, CKC_X_509).str(CKA_SUBJECT, "s");
  Tmpl certNoType;
  certNoType.ul(CKA_CLASS, CKO_CERTIFICATE).str(CKA_SUBJECT, "s").str(CKA_VALUE, "v");
  Tmpl twice;
  twice.ul(CKA_CLASS, CKO_DATA).str(CKA_LABEL, "a").str(CKA_LABEL, "b");
  // Nothing is wrong with this template itself; it is refused only because the session has not
  // logged in.
  Tmpl privateNoLogin = secretKeyTemplate(false, false);

  // The rows point at the templates above, which must outlive the loop. create copies the template
  // on each call.
  struct Case {
    const char* name;
    Tmpl* t;
    CK_RV want;
  } cases[] = {
      {"no class", &noClass, CKR_TEMPLATE_INCOMPLETE},
      {"unknown attribute", &unknownAttr, CKR_ATTRIBUTE_TYPE_INVALID},
      {"read-only attribute", &readOnly, CKR_ATTRIBUTE_READ_ONLY},
      {"attribute of another class", &wrongAttrForClass, CKR_ATTRIBUTE_TYPE_INVALID},
      {"boolean of three bytes", &badBool, CKR_ATTRIBUTE_VALUE_INVALID},
      {"unsupported class", &badClass, CKR_ATTRIBUTE_VALUE_INVALID},
      {"unsupported key type", &ec, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA public key without modulus", &rsaNoModulus, CKR_TEMPLATE_INCOMPLETE},
      {"RSA public key with an empty modulus", &rsaEmptyModulus, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA private key without private exponent", &rsaNoPrivateExponent, CKR_TEMPLATE_INCOMPLETE},
      {"RSA key with GOST parameters", &rsaWithGostParams, CKR_TEMPLATE_INCONSISTENT},
      {"GOST key with a modulus", &gostWithModulus, CKR_TEMPLATE_INCONSISTENT},
      {"no key type", &noKeyType, CKR_TEMPLATE_INCOMPLETE},
      {"key without value", &noValue, CKR_TEMPLATE_INCOMPLETE},
      {"16-byte GOST 28147 key", &shortKey, CKR_ATTRIBUTE_VALUE_INVALID},
      {"public key without parameters", &noParams, CKR_TEMPLATE_INCOMPLETE},
      {"certificate without value", &certNoValue, CKR_TEMPLATE_INCOMPLETE},
      {"certificate without type", &certNoType, CKR_TEMPLATE_INCOMPLETE},
      {"attribute twice", &twice, CKR_TEMPLATE_INCONSISTENT},
      {"private key before login", &privateNoLogin, CKR_USER_NOT_LOGGED_IN},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the trace says which row failed.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(c.want, create(*c.t, &h));
  }
  CK_OBJECT_CLASS data = CKO_DATA;
  // Built by hand because Tmpl pairs a null pointer only with length 0. Here the entry claims 4
  // bytes behind a null pointer.
  CK_ATTRIBUTE nullValue[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, nullptr, 4}};
  CK_OBJECT_HANDLE h;
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p11_->C_CreateObject(s_, nullValue, 2, &h));

  CK_SESSION_HANDLE ro = openSession(0, false);
  // The certificate template sets CKA_TOKEN, and writing a token object needs a read-write
  // session.
  EXPECT_EQ(CKR_SESSION_READ_ONLY, create(certTemplate("x", {}), &h, ro));
  // Session objects are fine in a read-only session.
  Tmpl dataObject;
  // Without CKA_TOKEN the object belongs to the session, so the read-only session may create it.
  dataObject.ul(CKA_CLASS, CKO_DATA).str(CKA_VALUE, "v");
  EXPECT_EQ(CKR_OK, create(dataObject, &h, ro));
  // Nothing of the refused ones was stored.
  EXPECT_EQ(1u, find(Tmpl()).size());
}

TEST_F(ObjectsTest, PrivateObjectsAndSensitiveValues) {
  ASSERT_EQ(CKR_OK, login(s_));
  CK_OBJECT_HANDLE pub, priv, secret, openSecret;
  ASSERT_EQ(CKR_OK, create(publicKeyTemplate(Bytes(20, 3)), &pub));
  ASSERT_EQ(CKR_OK, create(privateKeyTemplate(Bytes(20, 3)), &priv));
  ASSERT_EQ(CKR_OK, create(secretKeyTemplate(true, true), &secret));
  // Holds the same 32 bytes as secret but is readable and lives only in the session. The search by
  // value and the logout checks below rely on both differences.
  ASSERT_EQ(CKR_OK, create(secretKeyTemplate(false, false), &openSecret));

  Bytes v;
  EXPECT_EQ(CKR_OK, read(pub, CKA_VALUE, &v));
  EXPECT_EQ(Bytes(64, 7), v);
  EXPECT_EQ(CKR_OK, read(openSecret, CKA_VALUE, &v));
  EXPECT_EQ(Bytes(32, 5), v);
  for (CK_OBJECT_HANDLE h : {priv, secret}) {
    CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, p11_->C_GetAttributeValue(s_, h, &a, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
    // A search by the secret value finds nothing.
    Tmpl byValue;
    // A match would confirm the value of a key that may not be read, so a sensitive value must not
    // take part in a search.
    byValue.bytes(CKA_VALUE, h == priv ? Bytes(32, 9) : Bytes(32, 5));
    std::vector<CK_OBJECT_HANDLE> want;
    if (h == secret) want.push_back(openSecret);  // same bytes, not sensitive
    EXPECT_EQ(want, find(byValue));
  }
  EXPECT_EQ(CKR_OK, read(priv, 0x80002001UL, &v));
  EXPECT_EQ(Bytes(1, 1), v);
  EXPECT_EQ(CKR_OK, read(priv, CKA_ALWAYS_SENSITIVE, &v));
  EXPECT_EQ(Bytes(1, 0), v);  // made from a known value

  Tmpl keys;
  keys.bytes(CKA_ID, Bytes(20, 3));
  // The key pair shares this id. The two secret keys were created without a CKA_ID and do not
  // match.
  EXPECT_EQ(2u, find(keys).size());
  // Logged out: private objects are gone from view, their handles do not work.
  CK_SESSION_HANDLE other = openSession(0, false);
  // Login state is shared by all sessions of the application on the token, so logging out through
  // s_ also hides private objects from other.
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s_));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{pub}, find(keys, other));
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  // The error is the one an unknown handle gives, so the answer does not reveal that the object
  // exists.
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11_->C_GetAttributeValue(other, priv, &a, 1));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11_->C_DestroyObject(s_, priv));
  // The private session object went with the login; the token objects stay.
  ASSERT_EQ(CKR_OK, login(s_));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11_->C_GetAttributeValue(s_, openSecret, &a, 1));
  // The private token key answers to its old handle again after the new login, so handles of token
  // objects survive a logout.
  EXPECT_EQ(CKR_OK, p11_->C_GetAttributeValue(s_, priv, &a, 1));
}

// RSA keys are kept as data: the public parts can be read, the private ones are
// sensitive, and no mechanism takes them.
TEST_F(ObjectsTest, RsaKeysByValue) {
  ASSERT_EQ(CKR_OK, login(s_));
  // The key material is filler, so the module must accept it without checking the arithmetic. The
  // exponent is big-endian: 1, 0, 1 is 65536 + 0 + 1 = 65537.
  const Bytes modulus(128, 0xC5), publicExponent = {1, 0, 1};
  Tmpl pubT;
  pubT.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_RSA).b(CKA_TOKEN, true).bytes(CKA_ID, {4})
      .bytes(CKA_MODULUS, modulus).bytes(CKA_PUBLIC_EXPONENT, publicExponent);
  Tmpl privT;
  privT.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_RSA).b(CKA_TOKEN, true).bytes(CKA_ID, {4})
      .bytes(CKA_MODULUS, modulus).bytes(CKA_PUBLIC_EXPONENT, publicExponent)
      .bytes(CKA_PRIVATE_EXPONENT, Bytes(128, 0xD1)).bytes(CKA_PRIME_1, Bytes(64, 0xE1))
      .bytes(CKA_PRIME_2, Bytes(64, 0xE2)).bytes(CKA_EXPONENT_1, Bytes(64, 0xE3))
      .bytes(CKA_EXPONENT_2, Bytes(64, 0xE4)).bytes(CKA_COEFFICIENT, Bytes(64, 0xE5));
  CK_OBJECT_HANDLE pub, priv;
  ASSERT_EQ(CKR_OK, create(pubT, &pub));
  ASSERT_EQ(CKR_OK, create(privT, &priv));

  Bytes v;
  for (CK_OBJECT_HANDLE h : {pub, priv}) {
    EXPECT_EQ(CKR_OK, read(h, CKA_MODULUS, &v));
    EXPECT_EQ(modulus, v);
    EXPECT_EQ(CKR_OK, read(h, CKA_PUBLIC_EXPONENT, &v));
    EXPECT_EQ(publicExponent, v);
  }
  // Each private part is queried in a call of its own, so one that became readable cannot hide
  // behind the error of another. Even the length is withheld.
  for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                              CKA_COEFFICIENT}) {
    SCOPED_TRACE(t);
    CK_ATTRIBUTE a = {t, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, p11_->C_GetAttributeValue(s_, priv, &a, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
  }
  Tmpl byExponent;
  byExponent.bytes(CKA_PRIVATE_EXPONENT, Bytes(128, 0xD1));
  EXPECT_TRUE(find(byExponent).empty());
  Tmpl byModulus;
  byModulus.bytes(CKA_MODULUS, modulus);
  // The modulus is public in both keys, so it matches the pair, while the private exponent above
  // matches nothing.
  EXPECT_EQ(2u, find(byModulus).size());

  CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
  // The refusal comes at init, before any data is passed, and blames the key and not the
  // mechanism.
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, p11_->C_SignInit(s_, &m, priv));
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, p11_->C_VerifyInit(s_, &m, pub));
}

TEST_F(ObjectsTest, SetAttributeValue) {
  ASSERT_EQ(CKR_OK, login(s_));
  CK_OBJECT_HANDLE priv;
  ASSERT_EQ(CKR_OK, create(privateKeyTemplate(Bytes(20, 4)), &priv));
  Tmpl label;
  // The length 6 takes in the terminating zero of the literal, which str() would drop. The module
  // must keep all six bytes as given.
  label.raw(CKA_LABEL, reinterpret_cast<const unsigned char*>("hello"), 6);
  ASSERT_EQ(CKR_OK, p11_->C_SetAttributeValue(s_, priv, label.get(), label.size()));
  Bytes v;
  ASSERT_EQ(CKR_OK, read(priv, CKA_LABEL, &v));
  EXPECT_EQ(6u, v.size());

  Tmpl token, makePublic, keyType, unsensitive, unknown, value;
  token.b(CKA_TOKEN, false);
  makePublic.b(CKA_PRIVATE, false);
  keyType.ul(CKA_KEY_TYPE, CKK_GOST28147);
  // The template of this key never set CKA_SENSITIVE; the key is sensitive by default, and that
  // cannot be lowered later.
  unsensitive.b(CKA_SENSITIVE, false);
  unknown.ul(0x7777, 0);
  value.bytes(CKA_VALUE, Bytes(32, 0));
  struct Case {
    const char* name;
    Tmpl* t;
    CK_RV want;
  } cases[] = {
      {"CKA_TOKEN", &token, CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_PRIVATE", &makePublic, CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_KEY_TYPE", &keyType, CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_SENSITIVE back to false", &unsensitive, CKR_ATTRIBUTE_READ_ONLY},
      {"unknown attribute", &unknown, CKR_ATTRIBUTE_TYPE_INVALID},
      {"key value", &value, CKR_ATTRIBUTE_READ_ONLY},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, p11_->C_SetAttributeValue(s_, priv, c.t->get(), c.t->size()));
  }
  // Nor does a public certificate become private; read-only sessions change nothing.
  CK_OBJECT_HANDLE cert;
  ASSERT_EQ(CKR_OK, create(certTemplate("c", {}), &cert));
  CK_SESSION_HANDLE ro = openSession(0, false);
  // The same label change was accepted for the key through s_, so the read-only session is the
  // only reason for this refusal.
  EXPECT_EQ(CKR_SESSION_READ_ONLY, p11_->C_SetAttributeValue(ro, cert, label.get(), label.size()));
  Tmpl makePrivate;
  makePrivate.b(CKA_PRIVATE, true);
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY,
            p11_->C_SetAttributeValue(s_, cert, makePrivate.get(), makePrivate.size()));
  // Logged out, the key stays out of sight and out of use.
  ASSERT_EQ(CKR_OK, p11_->C_Logout(s_));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{cert}, find(Tmpl()));
  CK_MECHANISM sign = {CKM_GOSTR3410, nullptr, 0};
  // Key operations report a hidden key as CKR_KEY_HANDLE_INVALID, where object calls answer
  // CKR_OBJECT_HANDLE_INVALID.
  EXPECT_EQ(CKR_KEY_HANDLE_INVALID, p11_->C_SignInit(s_, &sign, priv));
}

TEST_F(ObjectsTest, SessionObjectsEndWithTheirSession) {
  CK_SESSION_HANDLE other = openSession();
  Tmpl data;
  // Neither CKA_TOKEN nor CKA_PRIVATE is set, so these are public session objects and no login is
  // needed.
  data.ul(CKA_CLASS, CKO_DATA).str(CKA_APPLICATION, "app").str(CKA_VALUE, "v");
  CK_OBJECT_HANDLE mine, theirs;
  ASSERT_EQ(CKR_OK, create(data, &mine));
  ASSERT_EQ(CKR_OK, create(data, &theirs, other));
  // Both sessions see both objects.
  EXPECT_EQ(2u, find(Tmpl(), other).size());
  ASSERT_EQ(CKR_OK, p11_->C_CloseSession(other));
  // Closing other removes only the object created through it, although both sessions could see
  // both.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{mine}, find(Tmpl()));
  // Undestroyable objects stay.
  Tmpl keep = data;
  keep.b(CKA_DESTROYABLE, false);
  CK_OBJECT_HANDLE kept;
  ASSERT_EQ(CKR_OK, create(keep, &kept));
  EXPECT_EQ(CKR_ACTION_PROHIBITED, p11_->C_DestroyObject(s_, kept));
}

TEST_F(ObjectsTest, FindOperationState) {
  CK_OBJECT_HANDLE h[4];
  CK_ULONG n;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11_->C_FindObjects(s_, h, 4, &n));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11_->C_FindObjectsFinal(s_));
  // A null template with count 0 is valid and matches every visible object.
  ASSERT_EQ(CKR_OK, p11_->C_FindObjectsInit(s_, nullptr, 0));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, p11_->C_FindObjectsInit(s_, nullptr, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_FindObjects(s_, nullptr, 4, &n));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11_->C_FindObjects(s_, h, 4, nullptr));
  // Success here shows that the refused calls above, a second init and two with bad arguments,
  // left the search active.
  ASSERT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s_));

  // An object destroyed during a search is not handed out.
  CK_OBJECT_HANDLE a, b;
  ASSERT_EQ(CKR_OK, create(certTemplate("a", {}), &a));
  ASSERT_EQ(CKR_OK, create(certTemplate("b", {}), &b));
  // The search starts while both certificates exist. The buffer has room for four, so a is absent
  // from the result because it was destroyed, not for lack of space.
  ASSERT_EQ(CKR_OK, p11_->C_FindObjectsInit(s_, nullptr, 0));
  ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(s_, a));
  ASSERT_EQ(CKR_OK, p11_->C_FindObjects(s_, h, 4, &n));
  ASSERT_EQ(1u, n);
  EXPECT_EQ(b, h[0]);
  ASSERT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s_));
}

// CKF_OS_LOCKING_OK: threads share the module, each with sessions of its own.
TEST_F(ObjectsTest, ThreadsAtOnce) {
  const int kThreads = 4, kRounds = 40;
  // Each thread writes only its own element and the vector is never resized, so the counters need
  // no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        CK_SESSION_HANDLE s;
        if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s)) {
          ++failures[t];
          continue;
        }
        Tmpl data;
        // Rounds 0, 4, 8 and so on make token objects, 10 of the 40, and the others session
        // objects. The label is unique to the thread, because objects of other threads are visible
        // too and would spoil the count of one.
        data.ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, i % 4 == 0).str(CKA_LABEL, "t" + std::to_string(t));
        CK_OBJECT_HANDLE h, found[8];
        CK_ULONG n = 0;
        CK_ATTRIBUTE* a = data.get();
        // The calls run left to right and stop at the first failure, so n and found are read only
        // after they were filled. a + 2 is the third entry, the label, used alone as the search
        // template.
        if (p11_->C_CreateObject(s, a, data.size(), &h) || p11_->C_FindObjectsInit(s, a + 2, 1) ||
            p11_->C_FindObjects(s, found, 8, &n) || p11_->C_FindObjectsFinal(s) || n != 1 ||
            found[0] != h || p11_->C_DestroyObject(s, h) || p11_->C_CloseSession(s))
          ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
  // Each round destroys what it created, token objects included, so anything still found was left
  // behind by a thread.
  EXPECT_TRUE(find(Tmpl()).empty());
}

}  // namespace
}  // namespace vexiltest

// Shared pieces of the token library tests: a fixture that loads the soft token
// through the library, reads the library's error records and the module's journal.
#pragma once

#include "softtoken_fixture.h"

#include <openssl/err.h>

#include <string>
#include <vector>

#include "tokenlib.h"
#include "tokenlib_private.h"

namespace vexiltest {

// One error of library 128 as the library recorded it: function text and reason.
struct Recorded {
  std::string function;
  int reason;
  bool operator==(const Recorded& o) const { return function == o.function && reason == o.reason; }
};

inline std::ostream& operator<<(std::ostream& os, const Recorded& r) {
  return os << "(" << r.function << ", 0x" << std::hex << r.reason << std::dec << ")";
}

// The text the library records for a function code.
inline std::string fn(int code) {
  const char* t = PKCS11_function_text(code);
  return t ? t : "func(" + std::to_string(code) + ")";
}

inline Recorded rec(int function, unsigned long reason) { return {fn(function), static_cast<int>(reason & 0xFFF)}; }

// Drains the calling thread's error queue; errors of other libraries show as "lib(N)".
inline std::vector<Recorded> drainErrors() {
  std::vector<Recorded> out;
  const char* func = nullptr;
  unsigned long e;
  while ((e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
    if (ERR_GET_LIB(e) == ERR_LIB_PKCS11)
      out.push_back({func ? func : "", ERR_GET_REASON(e)});
    else
      out.push_back({"lib(" + std::to_string(ERR_GET_LIB(e)) + ")", ERR_GET_REASON(e)});
  }
  return out;
}

using Records = std::vector<Recorded>;

// Only the records of library 128 (OpenSSL's own errors are dropped).
inline Records ownErrors() {
  Records out;
  for (const auto& r : drainErrors())
    if (r.function.compare(0, 4, "lib(") != 0) out.push_back(r);
  return out;
}

// The soft token with the library's context loaded on it (the module is already
// initialised by the fixture, so the library's C_Initialize meets
// CKR_CRYPTOKI_ALREADY_INITIALIZED, which it accepts).
class P11Test : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    ERR_clear_error();
    ctx_ = PKCS11_CTX_new();
    ASSERT_NE(nullptr, ctx_);
  }

  void TearDown() override {
    releaseSlots();
    if (ctx_) {
      PKCS11_CTX_unload(ctx_);
      PKCS11_CTX_free(ctx_);
    }
    ERR_clear_error();
    SoftTokenTest::TearDown();
  }

  void load() { ASSERT_EQ(0, PKCS11_CTX_load(ctx_, softTokenModulePath())) << testing::PrintToString(drainErrors()); }

  // Loads when needed and enumerates the slots, then clears the journal.
  void enumerate() {
    if (!PRIVCTX(ctx_)->moduleHandle) load();
    releaseSlots();
    ASSERT_EQ(0, PKCS11_enumerate_slots(ctx_, &slots_, &nslots_)) << testing::PrintToString(drainErrors());
    ctl_->journal_clear();
  }

  void releaseSlots() {
    if (slots_) PKCS11_release_all_slots(ctx_, slots_, nslots_);
    slots_ = nullptr;
    nslots_ = 0;
  }

  PKCS11_SLOT* slot(unsigned i = 0) { return &slots_[i]; }
  PKCS11_TOKEN* token(unsigned i = 0) { return slots_[i].token; }
  SlotPrivate* spriv(unsigned i = 0) { return slots_[i].privatePart; }
  TokenPrivate* tpriv(unsigned i = 0) { return slots_[i].token->privatePart; }

  // Names of the journalled module calls since the last clear; clears the journal.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : module_->journal()) out.push_back(c.function);
    ctl_->journal_clear();
    return out;
  }

  void fault(const char* function, CK_RV rv, CK_ULONG nth = 1, CK_ULONG times = 1) {
    ASSERT_EQ(CKR_OK, ctl_->inject_fault(function, nth, times, rv));
  }

  // Loads both caches so that a test can see whether they are dropped.
  void loadCaches(unsigned i = 0) {
    PKCS11_KEY* keys;
    PKCS11_CERT* certs;
    unsigned n;
    ASSERT_EQ(0, PKCS11_enumerate_keys(token(i), &keys, &n));
    ASSERT_EQ(0, PKCS11_enumerate_certs(token(i), &certs, &n));
  }
  bool cachesLoaded(unsigned i = 0) { return tpriv(i)->keyCount >= 0 && tpriv(i)->certCount >= 0; }
  bool cachesDropped(unsigned i = 0) { return tpriv(i)->keyCount < 0 && tpriv(i)->certCount < 0; }

  PKCS11_CTX* ctx_ = nullptr;
  PKCS11_SLOT* slots_ = nullptr;
  unsigned nslots_ = 0;
};

}  // namespace vexiltest

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace vexiltest {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A P-256 key, for certificates whose key does not matter.
inline PkeyPtr makeEcKey() {
  return PkeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// A certificate for `subjectKey` (a new P-256 key when null), named cn and signed
// with a P-256 key.
inline X509Ptr makeCert(const std::string& cn, EVP_PKEY* subjectKey = nullptr, long serial = 1) {
  PkeyPtr signer = makeEcKey();
  X509Ptr x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), subjectKey ? subjectKey : signer.get());
  if (X509_sign(x.get(), signer.get(), EVP_sha256()) <= 0) return X509Ptr(nullptr, X509_free);
  return x;
}

inline Bytes der(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

inline Bytes sha1(X509* x) {
  unsigned char md[20];
  unsigned int n = 0;
  X509_digest(x, EVP_sha1(), md, &n);
  return Bytes(md, md + n);
}

// One attribute of a template made in a test.
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  Bytes data;
};
inline Attr ulongAttr(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
  return {t, Bytes(p, p + sizeof(v))};
}
inline Attr boolAttr(CK_ATTRIBUTE_TYPE t, bool v) { return {t, Bytes{static_cast<unsigned char>(v ? 1 : 0)}}; }
inline Attr textAttr(CK_ATTRIBUTE_TYPE t, const std::string& s) { return {t, Bytes(s.begin(), s.end())}; }

inline const Bytes kParamsA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
inline const Bytes kParamsXchA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
// id-Gost28147-89-CryptoPro-A-ParamSet, 1.2.643.2.2.31.1.
inline const Bytes kCipherParamsA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};

// The base point of the CryptoPro-A (and XchA) curve as a token public value
// (X then Y, little-endian each): a valid point for keys that need one.
inline Bytes basePointValueA() {
  Bytes x = unhex("0000000000000000000000000000000000000000000000000000000000000001");
  Bytes y = unhex("8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14");
  Bytes v(x.rbegin(), x.rend());
  v.insert(v.end(), y.rbegin(), y.rend());
  return v;
}

// The soft token with a session of the test's own, logged in as the user, for
// making objects behind the library.
class P11ObjectTest : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    s_ = openSession();
    ASSERT_EQ(CKR_OK, login(s_));
  }

  // Releasing the library's slots closes every session of the token: open ours again.
  void reopen() {
    s_ = openSession();
    CK_RV rv = login(s_);
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
  }

  CK_OBJECT_HANDLE create(const std::vector<Attr>& attrs) {
    std::vector<CK_ATTRIBUTE> t;
    for (const auto& a : attrs)
      t.push_back({a.type, const_cast<unsigned char*>(a.data.data()), static_cast<CK_ULONG>(a.data.size())});
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, p11_->C_CreateObject(s_, t.data(), static_cast<CK_ULONG>(t.size()), &h));
    return h;
  }

  // A token certificate object; category < 0 and an empty id leave them out.
  CK_OBJECT_HANDLE createCert(X509* x, long category = -1, const Bytes& id = {}, bool withId = true) {
    unsigned char* subj = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(x), &subj);
    std::vector<Attr> a = {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), boolAttr(CKA_TOKEN, true),
                           ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509), {CKA_SUBJECT, Bytes(subj, subj + n)},
                           {CKA_VALUE, der(x)}, textAttr(CKA_LABEL, "cert")};
    OPENSSL_free(subj);
    if (category >= 0) a.push_back(ulongAttr(CKA_CERTIFICATE_CATEGORY, static_cast<CK_ULONG>(category)));
    if (withId) a.push_back({CKA_ID, id});
    return create(a);
  }

  // A GOST key object given by value.
  CK_OBJECT_HANDLE createKey(CK_OBJECT_CLASS cls, const Bytes& id, const std::string& label = "key",
                             const Bytes& params = kParamsA, bool withId = true) {
    std::vector<Attr> a = {ulongAttr(CKA_CLASS, cls), ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410), boolAttr(CKA_TOKEN, true),
                           {CKA_GOSTR3410_PARAMS, params}, textAttr(CKA_LABEL, label)};
    if (cls == CKO_PUBLIC_KEY)
      a.push_back({CKA_VALUE, basePointValueA()});
    else
      a.push_back({CKA_VALUE, Bytes(32, 0x11)});
    if (withId) a.push_back({CKA_ID, id});
    return create(a);
  }

  CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

}  // namespace vexiltest

#include <openssl/engine.h>

namespace vexiltest {

// OpenSSL's GOST engine, loaded once per test program: it gives NID 811 its key
// methods, and serves as the oracle of the token's GOST results.
inline ENGINE* gostEngine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g && ENGINE_init(g) != 1) g = nullptr;
    if (g) ENGINE_set_default(g, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS);
    // The token's secret keys carry CryptoPro-A; the engine's cipher must use the same set.
    if (g) ENGINE_ctrl_cmd_string(g, "CRYPT_PARAMS", OBJ_nid2sn(NID_id_Gost28147_89_CryptoPro_A_ParamSet), 0);
    ERR_clear_error();
    return g;
  }();
  return e;
}

// The engine's own key pair on a parameter set ("0", "A", "B", "C", "XA", "XB").
inline PkeyPtr engineKey(const char* paramset) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gostEngine());
  EVP_PKEY* k = nullptr;
  if (c && EVP_PKEY_keygen_init(c) > 0 && EVP_PKEY_CTX_ctrl_str(c, "paramset", paramset) > 0) EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  return PkeyPtr(k, EVP_PKEY_free);
}

}  // namespace vexiltest

namespace vexiltest {

// Templates compare whole, as (type, value) pairs in their order: a flag with
// the wrong value (CKA_PRIVATE false on a private key) fails like a missing one.
inline bool operator==(const Attr& a, const Attr& b) { return a.type == b.type && a.data == b.data; }
inline std::ostream& operator<<(std::ostream& os, const Attr& a) {
  return os << "{0x" << std::hex << a.type << std::dec << ": " << hex(a.data) << "}";
}
using Template = std::vector<Attr>;
// A template as the module received it.
inline Template attrs(const std::vector<JournalAttr>& t) {
  Template out;
  for (const auto& a : t) out.push_back({a.type, a.data});
  return out;
}
inline Template operator+(Template a, const Template& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Generates a GOST key pair through the library; answers its private key record.
inline PKCS11_KEY* generateKey(PKCS11_TOKEN* token, const Bytes& params, const Bytes& id, const char* label = nullptr,
                               int flags = 0) {
  if (PKCS11_generate_GOST_key(token, params.data(), params.size(), id.data(), id.size(), label, flags) != 0)
    return nullptr;
  return PKCS11_find_key_by_id(token, id.data(), static_cast<int>(id.size()));
}

// The public key that the GOST engine reads from a certificate made for `key`.
inline PkeyPtr publicKeyFromCertificate(EVP_PKEY* key) {
  X509Ptr cert = makeCert("token key", key);
  if (!cert) return PkeyPtr(nullptr, EVP_PKEY_free);
  Bytes d = der(cert.get());
  const unsigned char* p = d.data();
  X509Ptr back(d2i_X509(nullptr, &p, static_cast<long>(d.size())), X509_free);
  return PkeyPtr(back ? X509_get_pubkey(back.get()) : nullptr, EVP_PKEY_free);
}

// The fixture of the operation tests: the GOST engine loaded, the token enumerated and
// logged in with the user PIN.
using Calls = std::vector<std::string>;

inline Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

class OpsTest : public P11ObjectTest {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, gostEngine());
    P11ObjectTest::SetUp();
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  }
  Bytes publicValue(PKCS11_KEY* key) {
    Bytes v(64);
    EXPECT_EQ(1, PKCS11_get_GOST_public_key_value(key, v.data(), v.size()));
    return v;
  }
};

}  // namespace vexiltest

// The soft token's GOST mechanisms through the module's function table, checked against
// the OpenSSL GOST engine.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "engine_oracle.h"
#include "gost.h"
#include "softtoken_fixture.h"

using vexilgost::CurveId;
using vexilgost::SboxId;
using vexiltest::Bytes;
using vexiltest::hex;

namespace {

// The derivation parameter record of CKM_GOSTR3410_DERIVE.
struct DeriveParams {
  // The token gets this record as a raw pointer and a length, so the order and types of the fields
  // are a binary interface. A public value is 64 bytes, X then Y little-endian, and a UKM is 8
  // bytes. The kdf constant picks between the plain VKO result and a diversified key.
  CK_ULONG kdf;
  CK_BYTE_PTR pPublicData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
};

Bytes oid(const uint8_t* der) { return Bytes(der, der + vexilgost::kOidDerLength); }
// Uses the library's generator rather than OpenSSL's. That matters in the last test, which calls
// this while OpenSSL's random method is replaced by one that yields nothing.
Bytes rnd(size_t n) {
  Bytes b(n);
  vexilgost::random_bytes(b.data(), n);
  return b;
}

// A template whose values live as long as it does.
class Template {
 public:
  // The attribute points into the copy kept in store_, not at the caller's bytes. A deque does not
  // move its elements on push_back, so earlier pointers stay valid. A copied Template would still
  // point into the store of the original, so it should be passed by reference.
  Template& add(CK_ATTRIBUTE_TYPE type, const Bytes& v) {
    store_.push_back(v);
    attrs_.push_back({type, store_.back().data(), static_cast<CK_ULONG>(store_.back().size())});
    return *this;
  }
  Template& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    return add(type, Bytes(p, p + sizeof v));
  }
  Template& boolean(CK_ATTRIBUTE_TYPE type, bool v) { return add(type, Bytes{CK_BBOOL(v ? 1 : 0)}); }
  CK_ATTRIBUTE* data() { return attrs_.empty() ? nullptr : attrs_.data(); }
  CK_ULONG size() const { return static_cast<CK_ULONG>(attrs_.size()); }

 private:
  std::deque<Bytes> store_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

struct CurveRow {
  const char* name;
  CurveId id;
};
const CurveRow kCurves[] = {
    {"test", CurveId::kTest},   {"CryptoPro-A", CurveId::kCryptoProA},
    {"CryptoPro-B", CurveId::kCryptoProB}, {"CryptoPro-C", CurveId::kCryptoProC},
    {"XchA", CurveId::kXchA},   {"XchB", CurveId::kXchB},
};

// Adds a logged-in session and helpers over the function table. The helpers work on s_, where a
// second init of a running operation is refused, so a test that starts an operation has to finish
// it before it calls a helper of the same kind.
class GostMechanisms : public vexiltest::SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    s_ = openSession();
    ASSERT_EQ(CKR_OK, login(s_));
  }

  // Attribute value of an object (empty on failure, with rv set).
  Bytes attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // A call without a buffer returns the length in ulValueLen, and the second call fetches the
    // value. If either is refused the result is empty, so a caller that must tell a refusal from
    // an empty value passes rv.
    CK_RV r = p11_->C_GetAttributeValue(s_, h, &a, 1);
    Bytes out;
    if (r == CKR_OK) {
      out.resize(a.ulValueLen);
      a.pValue = out.data();
      r = p11_->C_GetAttributeValue(s_, h, &a, 1);
    }
    if (rv) *rv = r;
    return r == CKR_OK ? out : Bytes();
  }

  CK_OBJECT_HANDLE createKey(CK_OBJECT_CLASS cls, CK_KEY_TYPE kt, const Bytes& value,
                             CK_ATTRIBUTE_TYPE paramsType, const Bytes& params) {
    // CKA_TOKEN is false, so the imported keys are session objects and are not stored on the
    // token. GOST R 34.10 and GOST 28147 keys name their parameter set by different attributes, so
    // callers pass paramsType along with the key type.
    Template t;
    t.ulong(CKA_CLASS, cls).ulong(CKA_KEY_TYPE, kt).boolean(CKA_TOKEN, false).add(CKA_VALUE, value);
    t.add(paramsType, params);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, p11_->C_CreateObject(s_, t.data(), t.size(), &h));
    return h;
  }
  CK_OBJECT_HANDLE importPrivate(CurveId c, EVP_PKEY* k) {
    return createKey(CKO_PRIVATE_KEY, CKK_GOSTR3410, oracle::private_value(k), CKA_GOSTR3410_PARAMS,
                     oid(vexilgost::curve_oid(c)));
  }
  CK_OBJECT_HANDLE importSecret(const Bytes& value, SboxId set = SboxId::kCipherCryptoProA) {
    return createKey(CKO_SECRET_KEY, CKK_GOST28147, value, CKA_GOST28147_PARAMS,
                     oid(vexilgost::sbox_oid(set)));
  }

  CK_RV generatePair(CurveId c, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv, const Bytes& id = {}) {
    Template pt, kt;
    pt.boolean(CKA_TOKEN, false).add(CKA_GOSTR3410_PARAMS, oid(vexilgost::curve_oid(c)));
    kt.boolean(CKA_TOKEN, false).add(CKA_GOSTR3410_PARAMS, oid(vexilgost::curve_oid(c)));
    if (!id.empty()) {
      pt.add(CKA_ID, id);
      kt.add(CKA_ID, id);
    }
    CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    return p11_->C_GenerateKeyPair(s_, &m, pt.data(), pt.size(), kt.data(), kt.size(), pub, priv);
  }

  Bytes sign(CK_OBJECT_HANDLE key, const Bytes& hash) {
    CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
    Bytes sig(64);
    CK_ULONG len = 64;
    EXPECT_EQ(CKR_OK, p11_->C_SignInit(s_, &m, key));
    EXPECT_EQ(CKR_OK, p11_->C_Sign(s_, const_cast<CK_BYTE*>(hash.data()), 32, sig.data(), &len));
    EXPECT_EQ(len, 64u);
    return sig;
  }

  CK_RV verify(CK_OBJECT_HANDLE pub, const Bytes& hash, const Bytes& sig) {
    CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
    // An error of C_VerifyInit is returned as it is and C_Verify is not called. The signature's
    // own size is passed on, so that a test can offer one of the wrong length.
    CK_RV rv = p11_->C_VerifyInit(s_, &m, pub);
    if (rv) return rv;
    return p11_->C_Verify(s_, const_cast<CK_BYTE*>(hash.data()), 32, const_cast<CK_BYTE*>(sig.data()),
                          static_cast<CK_ULONG>(sig.size()));
  }

  CK_RV derive(CK_OBJECT_HANDLE base, const Bytes& peer, const Bytes& ukm, CK_ULONG kdf,
               CK_OBJECT_HANDLE* out) {
    // dp and the byte strings it points to have to stay alive during C_DeriveKey. The template
    // names no parameter set; the token then gives the derived key CryptoPro A, which
    // DeriveMatchesEngine checks.
    DeriveParams dp = {kdf, const_cast<CK_BYTE*>(peer.data()), static_cast<CK_ULONG>(peer.size()),
                       const_cast<CK_BYTE*>(ukm.data()), static_cast<CK_ULONG>(ukm.size())};
    CK_MECHANISM m = {CKM_GOSTR3410_DERIVE, &dp, sizeof dp};
    Template t;
    t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).boolean(CKA_TOKEN, false);
    return p11_->C_DeriveKey(s_, &m, base, t.data(), t.size(), out);
  }

  Bytes digest(const Bytes& data, CK_VOID_PTR param, CK_ULONG paramLen, size_t chunk) {
    CK_MECHANISM m = {CKM_GOSTR3411, param, paramLen};
    EXPECT_EQ(CKR_OK, p11_->C_DigestInit(s_, &m));
    Bytes out(32);
    CK_ULONG len = 32;
    // Chunk 0 means a single C_Digest call. With parts and empty data the loop makes no update at
    // all, so C_DigestFinal follows C_DigestInit directly and must still give the digest of the
    // empty message.
    if (chunk == 0) {
      EXPECT_EQ(CKR_OK, p11_->C_Digest(s_, const_cast<CK_BYTE*>(data.data()),
                                       static_cast<CK_ULONG>(data.size()), out.data(), &len));
    } else {
      for (size_t off = 0; off < data.size(); off += chunk)
        EXPECT_EQ(CKR_OK, p11_->C_DigestUpdate(s_, const_cast<CK_BYTE*>(data.data()) + off,
                                               static_cast<CK_ULONG>(std::min(chunk, data.size() - off))));
      EXPECT_EQ(CKR_OK, p11_->C_DigestFinal(s_, out.data(), &len));
    }
    EXPECT_EQ(len, 32u);
    return out;
  }

  // GOST 28147-89 on the token, whole (chunk 0) or in parts.
  Bytes crypt(CK_OBJECT_HANDLE key, const Bytes& iv, const Bytes& in, bool encrypt, size_t chunk) {
    CK_MECHANISM m = {CKM_GOST28147, const_cast<CK_BYTE*>(iv.data()), static_cast<CK_ULONG>(iv.size())};
    auto init = encrypt ? p11_->C_EncryptInit : p11_->C_DecryptInit;
    auto once = encrypt ? p11_->C_Encrypt : p11_->C_Decrypt;
    auto update = encrypt ? p11_->C_EncryptUpdate : p11_->C_DecryptUpdate;
    auto final = encrypt ? p11_->C_EncryptFinal : p11_->C_DecryptFinal;
    EXPECT_EQ(CKR_OK, init(s_, &m, key));
    Bytes out(in.size());
    CK_BYTE* src = const_cast<CK_BYTE*>(in.data());
    if (chunk == 0) {
      CK_ULONG len = static_cast<CK_ULONG>(out.size());
      EXPECT_EQ(CKR_OK, once(s_, src, static_cast<CK_ULONG>(in.size()), out.data(), &len));
      EXPECT_EQ(len, in.size());
      return out;
    }
    for (size_t off = 0; off < in.size(); off += chunk) {
      // CFB returns as many bytes as it takes, so each part goes to the same offset in out. len
      // enters as the room for this part and must come back as n.
      CK_ULONG n = static_cast<CK_ULONG>(std::min(chunk, in.size() - off)), len = n;
      EXPECT_EQ(CKR_OK, update(s_, src + off, n, out.data() + off, &len));
      EXPECT_EQ(len, n);
    }
    // Nothing may be held back for the end: the updates have already returned every byte, so the
    // final call has to report 0 whatever the chunk size was.
    CK_BYTE tail[8];
    CK_ULONG len = sizeof tail;
    EXPECT_EQ(CKR_OK, final(s_, tail, &len));
    EXPECT_EQ(len, 0u);
    return out;
  }

  CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

// The tests that check the token against the GOST engine: without the engine they skip;
// the others run all the same.
class GostMechanismsVsEngine : public GostMechanisms {
 protected:
  void SetUp() override {
    // The engine is looked for first, so that a missing one ends the test before a session is
    // opened.
    if (oracle::engine() == nullptr) SKIP_OR_FAIL("the GOST engine is not installed");
    GostMechanisms::SetUp();
  }
};

}  // namespace

// While g_watched is not empty, every block freed through operator delete is searched for
// it: a key value must leave no copy behind in freed memory.
namespace {
Bytes g_watched;
bool g_watchedFreed = false;
// Not inlined into operator delete: the compiler would pair operator new with free().
__attribute__((noinline)) void searchAndFree(void* p) {
  // The search covers the usable size of the block, which can be more than was asked for.
  // std::search returns the end when there is no match, and only the complete watched sequence
  // counts as a copy.
  if (p && !g_watched.empty()) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    const unsigned char* e = b + malloc_usable_size(p);
    if (std::search(b, e, g_watched.begin(), g_watched.end()) != e) g_watchedFreed = true;
  }
  std::free(p);
}
}  // namespace

// Memory has to come from malloc because searchAndFree uses malloc_usable_size and free on it.
// malloc(0) may return null, which would look like a failure, so a zero size asks for one byte.
// The default array forms call these functions, so arrays are covered too.
__attribute__((noinline)) void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { searchAndFree(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { searchAndFree(p); }

TEST_F(GostMechanisms, MechanismListAndInfo) {
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, p11_->C_GetMechanismList(0, nullptr, &n));
  // The table below has seven different types and each is looked up in the list, so together with
  // this count an added or dropped mechanism fails the test until the table is changed.
  ASSERT_EQ(n, 7u);
  std::vector<CK_MECHANISM_TYPE> list(n);
  CK_ULONG small = 3;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11_->C_GetMechanismList(0, list.data(), &small));
  EXPECT_EQ(small, 7u);
  ASSERT_EQ(CKR_OK, p11_->C_GetMechanismList(0, list.data(), &n));
  // Key sizes: GOST R 34.10-2001 in bits, GOST 28147-89 in bytes; none for the digest.
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
    CK_ULONG keySize;
  } cases[] = {
      {CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 256},
      {CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY, 256},
      {CKM_GOSTR3410_DERIVE, CKF_DERIVE, 256},
      {CKM_GOSTR3411, CKF_DIGEST, 0},
      {CKM_GOST28147_KEY_GEN, CKF_GENERATE, 32},
      {CKM_GOST28147, CKF_ENCRYPT | CKF_DECRYPT, 32},
      {CKM_GOST28147_KEY_WRAP, CKF_WRAP | CKF_UNWRAP, 32},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.type);
    EXPECT_NE(std::find(list.begin(), list.end(), row.type), list.end());
    CK_MECHANISM_INFO info;
    ASSERT_EQ(CKR_OK, p11_->C_GetMechanismInfo(0, row.type, &info));
    EXPECT_EQ(info.flags, row.flags);
    EXPECT_EQ(info.ulMinKeySize, row.keySize);
    EXPECT_EQ(info.ulMaxKeySize, row.keySize);
  }
  CK_MECHANISM_INFO info;
  EXPECT_EQ(CKR_MECHANISM_INVALID, p11_->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info));
}

TEST_F(GostMechanismsVsEngine, DigestMatchesEngine) {
  Bytes cp = oid(vexilgost::sbox_oid(SboxId::kHashCryptoPro));
  // Without a parameter the token has to use the CryptoPro set, so the calls with and without its
  // identifier share one expected digest. In parts of 7 the 1 MiB input ends with a part of 4
  // bytes, and the parts drift against the 32-byte blocks.
  for (size_t len : {0, 1, 31, 32, 33, 1 << 20}) {
    SCOPED_TRACE(len);
    Bytes data = rnd(len);
    std::string expected = hex(oracle::digest(data));
    EXPECT_EQ(hex(digest(data, nullptr, 0, 0)), expected);
    EXPECT_EQ(hex(digest(data, cp.data(), 9, 0)), expected);
    EXPECT_EQ(hex(digest(data, nullptr, 0, 7)), expected);
    EXPECT_EQ(hex(digest(data, cp.data(), 9, 4096)), expected);
  }
}

TEST_F(GostMechanismsVsEngine, DigestParametersAndLengths) {
  // The test parameter set by its OID.
  Bytes test = oid(vexilgost::sbox_oid(SboxId::kHashTest));
  std::string msg = "This is message, length=32 bytes";
  EXPECT_EQ(hex(digest(Bytes(msg.begin(), msg.end()), test.data(), 9, 0)),
            "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa");

  // Unknown or cut parameters.
  Bytes cipherOid = oid(vexilgost::sbox_oid(SboxId::kCipherCryptoProA));
  // There are two kinds of bad parameter: with 8 bytes the hash identifier is cut short, with 9
  // bytes it is a complete identifier, but one that names a cipher set.
  for (CK_ULONG len : {8ul, 9ul}) {
    CK_MECHANISM m = {CKM_GOSTR3411, len == 9 ? cipherOid.data() : test.data(), len};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11_->C_DigestInit(s_, &m));
  }

  // The two-call length query and a short buffer keep the operation; the real call ends it.
  CK_MECHANISM m = {CKM_GOSTR3411, nullptr, 0};
  ASSERT_EQ(CKR_OK, p11_->C_DigestInit(s_, &m));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, p11_->C_DigestInit(s_, &m));
  CK_BYTE data[5] = {1, 2, 3, 4, 5}, out[32];
  CK_ULONG len = 0;
  EXPECT_EQ(CKR_OK, p11_->C_Digest(s_, data, 5, nullptr, &len));
  EXPECT_EQ(len, 32u);
  len = 31;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11_->C_Digest(s_, data, 5, out, &len));
  EXPECT_EQ(len, 32u);
  // The same five bytes were passed in the length query and in the short-buffer call. They must
  // not have been hashed there, or this digest would cover them more than once.
  ASSERT_EQ(CKR_OK, p11_->C_Digest(s_, data, 5, out, &len));
  EXPECT_EQ(hex(Bytes(out, out + 32)), hex(oracle::digest(Bytes(data, data + 5))));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11_->C_DigestUpdate(s_, data, 5));

  // An empty part without a buffer, also in the middle of a block, changes nothing.
  ASSERT_EQ(CKR_OK, p11_->C_DigestInit(s_, &m));
  EXPECT_EQ(CKR_OK, p11_->C_DigestUpdate(s_, nullptr, 0));
  EXPECT_EQ(CKR_OK, p11_->C_DigestUpdate(s_, data, 5));
  EXPECT_EQ(CKR_OK, p11_->C_DigestUpdate(s_, nullptr, 0));
  len = 32;
  ASSERT_EQ(CKR_OK, p11_->C_DigestFinal(s_, out, &len));
  EXPECT_EQ(hex(Bytes(out, out + 32)), hex(oracle::digest(Bytes(data, data + 5))));
}

TEST_F(GostMechanismsVsEngine, KeyPairsSignAndVerifyOnEveryCurve) {
  for (const auto& row : kCurves) {
    SCOPED_TRACE(row.name);
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(CKR_OK, generatePair(row.id, &pub, &priv));
    Bytes q = attr(pub, CKA_VALUE);
    ASSERT_EQ(q.size(), 64u);
    CK_RV rv;
    attr(priv, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(hex(attr(priv, CKA_GOSTR3410_PARAMS)), hex(oid(vexilgost::curve_oid(row.id))));

    Bytes hash = rnd(32);
    Bytes sig = sign(priv, hash);
    oracle::Pkey holder = oracle::from_public(row.id, q);
    EXPECT_TRUE(oracle::verify(holder.get(), hash, sig));
    EXPECT_EQ(CKR_OK, verify(pub, hash, sig));
    Bytes bad = sig;
    bad[5] ^= 0x10;
    EXPECT_FALSE(oracle::verify(holder.get(), hash, bad));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(pub, hash, bad));

    // A key pair of the engine, imported by value, signs on the token.
    oracle::Pkey ek = oracle::generate(row.id);
    CK_OBJECT_HANDLE imported = importPrivate(row.id, ek.get());
    EXPECT_TRUE(oracle::verify(ek.get(), hash, sign(imported, hash)));
    // And the token verifies the engine's signature.
    CK_OBJECT_HANDLE epub = createKey(CKO_PUBLIC_KEY, CKK_GOSTR3410, oracle::public_value(ek.get()),
                                      CKA_GOSTR3410_PARAMS, oid(vexilgost::curve_oid(row.id)));
    EXPECT_EQ(CKR_OK, verify(epub, hash, oracle::sign(ek.get(), hash)));
  }
}

TEST_F(GostMechanismsVsEngine, KeyPairGenerationKeepsTheTemplates) {
  Bytes id = rnd(20), label = {'k', 'e', 'y'};
  Bytes params = oid(vexilgost::curve_oid(CurveId::kXchA));
  Template pt, kt;
  pt.boolean(CKA_TOKEN, true).add(CKA_GOSTR3410_PARAMS, params).add(CKA_ID, id).add(CKA_LABEL, label);
  kt.boolean(CKA_TOKEN, true).boolean(CKA_PRIVATE, true).add(CKA_GOSTR3410_PARAMS, params);
  // The two numeric types lie in the vendor-defined range of PKCS #11, where the high bit is set.
  // The token must keep such attributes with the key and return them unchanged.
  kt.add(CKA_ID, id).add(CKA_LABEL, label).boolean(0x80002000UL, true).boolean(0x80002001UL, true);
  CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub, priv;
  ASSERT_EQ(CKR_OK, p11_->C_GenerateKeyPair(s_, &m, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv));
  for (CK_OBJECT_HANDLE h : {pub, priv}) {
    EXPECT_EQ(hex(attr(h, CKA_ID)), hex(id));
    EXPECT_EQ(hex(attr(h, CKA_LABEL)), hex(label));
    EXPECT_EQ(hex(attr(h, CKA_GOSTR3410_PARAMS)), hex(params));
    // CKA_LOCAL is in neither template; the token sets it itself on both keys because it generated
    // them.
    EXPECT_EQ(hex(attr(h, CKA_LOCAL)), "01");
  }
  EXPECT_EQ(hex(attr(priv, 0x80002000UL)), "01");
  EXPECT_EQ(hex(attr(priv, 0x80002001UL)), "01");

  // The private key is also found by its id after the module is loaded again.
  module_.reset();
  // The old module is destroyed before the new one is made; a single reset with the new object
  // would build the second while the first still exists. p11_ and s_ belong to the old module and
  // must be replaced before a helper is used again.
  module_.reset(new vexiltest::SoftTokenModule());
  ASSERT_EQ(CKR_OK, module_->initialize());
  p11_ = module_->p11();
  s_ = openSession();
  ASSERT_EQ(CKR_OK, login(s_));
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The class is part of the search because the public key carries the same id. found has two
  // slots, so a duplicate would be seen as a count of 2 instead of being cut off.
  CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  CK_OBJECT_HANDLE found[2];
  CK_ULONG count = 0;
  ASSERT_EQ(CKR_OK, p11_->C_FindObjectsInit(s_, find, 2));
  ASSERT_EQ(CKR_OK, p11_->C_FindObjects(s_, found, 2, &count));
  p11_->C_FindObjectsFinal(s_);
  ASSERT_EQ(count, 1u);
  Bytes hash = rnd(32);
  oracle::Pkey holder = oracle::from_public(CurveId::kXchA, attr(pub, CKA_VALUE));
  EXPECT_TRUE(oracle::verify(holder.get(), hash, sign(found[0], hash)));
}

TEST_F(GostMechanisms, KeyPairGenerationErrors) {
  // A curve must be named by at least one template, must be one the token knows and must agree
  // where both name it. An empty entry in a row leaves the attribute out. The unknown curve is a
  // well-formed identifier that belongs to a cipher set.
  struct Case {
    const char* name;
    Bytes pubParams, privParams;
    CK_RV rv;
  } cases[] = {
      {"no parameter set", {}, {}, CKR_TEMPLATE_INCOMPLETE},
      {"unknown curve", oid(vexilgost::sbox_oid(SboxId::kCipherCryptoProA)), {}, CKR_DOMAIN_PARAMS_INVALID},
      {"templates disagree", oid(vexilgost::curve_oid(CurveId::kCryptoProA)),
       oid(vexilgost::curve_oid(CurveId::kCryptoProB)), CKR_TEMPLATE_INCONSISTENT},
      {"private template only", {}, oid(vexilgost::curve_oid(CurveId::kCryptoProC)), CKR_OK},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Template pt, kt;
    pt.boolean(CKA_TOKEN, false);
    kt.boolean(CKA_TOKEN, false);
    if (!row.pubParams.empty()) pt.add(CKA_GOSTR3410_PARAMS, row.pubParams);
    if (!row.privParams.empty()) kt.add(CKA_GOSTR3410_PARAMS, row.privParams);
    CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub, priv;
    EXPECT_EQ(row.rv, p11_->C_GenerateKeyPair(s_, &m, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv));
  }
}

TEST_F(GostMechanisms, SignLengthsAndErrors) {
  CK_OBJECT_HANDLE pub, priv;
  ASSERT_EQ(CKR_OK, generatePair(CurveId::kCryptoProA, &pub, &priv));
  CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
  Bytes hash = rnd(32), sig(64);
  ASSERT_EQ(CKR_OK, p11_->C_SignInit(s_, &m, priv));
  CK_ULONG len = 0;
  EXPECT_EQ(CKR_OK, p11_->C_Sign(s_, hash.data(), 32, nullptr, &len));
  EXPECT_EQ(len, 64u);
  // The length query and the short buffer both return 64 in len without using up the operation, so
  // the next call can still sign. The successful call then ends it.
  len = 63;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11_->C_Sign(s_, hash.data(), 32, sig.data(), &len));
  EXPECT_EQ(len, 64u);
  ASSERT_EQ(CKR_OK, p11_->C_Sign(s_, hash.data(), 32, sig.data(), &len));
  EXPECT_EQ(CKR_OK, verify(pub, hash, sig));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11_->C_Sign(s_, hash.data(), 32, sig.data(), &len));

  // A hash of another length ends the operation.
  ASSERT_EQ(CKR_OK, p11_->C_SignInit(s_, &m, priv));
  EXPECT_EQ(CKR_DATA_LEN_RANGE, p11_->C_Sign(s_, hash.data(), 31, sig.data(), &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11_->C_Sign(s_, hash.data(), 32, sig.data(), &len));

  // Wrong keys and parameters.
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, p11_->C_SignInit(s_, &m, pub));
  CK_BYTE junk[4] = {0};
  CK_MECHANISM withParam = {CKM_GOSTR3410, junk, sizeof junk};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11_->C_SignInit(s_, &withParam, priv));
  CK_MECHANISM other = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_INVALID, p11_->C_SignInit(s_, &other, priv));
  EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, verify(pub, hash, Bytes(63, 1)));
}

TEST_F(GostMechanismsVsEngine, DeriveMatchesEngine) {
  for (CurveId c : {CurveId::kCryptoProA, CurveId::kCryptoProB, CurveId::kXchB}) {
    SCOPED_TRACE(oracle::curve_oid_text(c));
    oracle::Pkey own = oracle::generate(c), peer = oracle::generate(c);
    CK_OBJECT_HANDLE base = importPrivate(c, own.get());
    Bytes peerPub = oracle::public_value(peer.get()), ukm = rnd(8);
    Bytes vko = oracle::derive(own.get(), peer.get(), ukm);

    CK_OBJECT_HANDLE plain, diversified;
    ASSERT_EQ(CKR_OK, derive(base, peerPub, ukm, CKD_NULL, &plain));
    EXPECT_EQ(hex(attr(plain, CKA_VALUE)), hex(vko));
    EXPECT_EQ(hex(attr(plain, CKA_GOST28147_PARAMS)), hex(oid(vexilgost::sbox_oid(SboxId::kCipherCryptoProA))));
    ASSERT_EQ(CKR_OK, derive(base, peerPub, ukm, CKD_CPDIVERSIFY_KDF, &diversified));
    // The oracle has no call for the diversified key alone, so the expected value is the library's
    // kek_diversify applied to the engine's VKO result. Agreement of the diversified key with the
    // engine itself is shown by the key transport test.
    Bytes expected(32);
    vexilgost::kek_diversify(SboxId::kCipherCryptoProA, vko.data(), ukm.data(), expected.data());
    EXPECT_EQ(hex(attr(diversified, CKA_VALUE)), hex(expected));
  }
}

TEST_F(GostMechanismsVsEngine, DeriveErrors) {
  oracle::Pkey own = oracle::generate(CurveId::kCryptoProA), peer = oracle::generate(CurveId::kCryptoProA);
  CK_OBJECT_HANDLE base = importPrivate(CurveId::kCryptoProA, own.get());
  Bytes good = oracle::public_value(peer.get()), offCurve = good, ukm = rnd(8);
  offCurve[3] ^= 1;
  Bytes otherCurve = oracle::public_value(oracle::generate(CurveId::kCryptoProB).get());
  struct Case {
    const char* name;
    Bytes peer, ukm;
    CK_ULONG kdf;
  } cases[] = {
      {"point off the curve", offCurve, ukm, CKD_NULL},
      {"point of another curve", otherCurve, ukm, CKD_CPDIVERSIFY_KDF},
      {"short point", Bytes(good.begin(), good.begin() + 63), ukm, CKD_NULL},
      {"7-byte UKM", good, Bytes(7, 1), CKD_CPDIVERSIFY_KDF},
      {"no UKM with diversification", good, {}, CKD_CPDIVERSIFY_KDF},
      {"zero UKM", good, Bytes(8, 0), CKD_NULL},
      {"unknown kdf", good, ukm, 0x12345},
  };
  // What is wrong in each row travels in the mechanism parameter, so all rows share one return
  // code. The base key and the template stay valid throughout, which leaves the parameter as the
  // cause.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CK_OBJECT_HANDLE out;
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, derive(base, row.peer, row.ukm, row.kdf, &out));
  }
  CK_OBJECT_HANDLE out;
  CK_MECHANISM noParam = {CKM_GOSTR3410_DERIVE, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11_->C_DeriveKey(s_, &noParam, base, nullptr, 0, &out));
}

TEST_F(GostMechanismsVsEngine, CipherMatchesEngine) {
  // These 4173 bytes cross the 1024-byte meshing points four times and end 5 bytes into a cipher
  // block, so both the meshing and a partial last block are covered.
  Bytes plain = rnd(4 * 1024 + 77);
  for (const auto& row : oracle::cipher_param_sets()) {
    SCOPED_TRACE(row.name);
    Bytes key = rnd(32), iv = rnd(8);
    // The key gets its set through the identifier written out in the oracle's table, so a wrong
    // entry in the library's own table cannot cancel itself out.
    CK_OBJECT_HANDLE h = createKey(CKO_SECRET_KEY, CKK_GOST28147, key, CKA_GOST28147_PARAMS, row.der);
    Bytes expected = oracle::cfb(row.engine_set, key, iv, plain, true, plain.size());
    EXPECT_EQ(hex(crypt(h, iv, plain, true, 0)), hex(expected));
    // Parts of 1000 start on a cipher block edge but straddle the meshing points, parts of 13 stop
    // at changing offsets inside the 8-byte blocks, and the 4096 used for decryption ends right on
    // a meshing point.
    EXPECT_EQ(hex(crypt(h, iv, plain, true, 1000)), hex(expected));
    EXPECT_EQ(hex(crypt(h, iv, plain, true, 13)), hex(expected));
    EXPECT_EQ(hex(crypt(h, iv, expected, false, 0)), hex(plain));
    EXPECT_EQ(hex(crypt(h, iv, expected, false, 4096)), hex(plain));
  }
}

TEST_F(GostMechanisms, CipherKeysLengthsAndErrors) {
  // A generated key carries the CryptoPro A set and round-trips.
  CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  Template t;
  t.boolean(CKA_TOKEN, false);
  CK_OBJECT_HANDLE key;
  ASSERT_EQ(CKR_OK, p11_->C_GenerateKey(s_, &gen, t.data(), t.size(), &key));
  EXPECT_EQ(hex(attr(key, CKA_GOST28147_PARAMS)), hex(oid(vexilgost::sbox_oid(SboxId::kCipherCryptoProA))));
  Bytes iv = rnd(8), data = rnd(100);
  Bytes enc = crypt(key, iv, data, true, 0);
  EXPECT_NE(hex(enc), hex(data));
  EXPECT_EQ(hex(crypt(key, iv, enc, false, 30)), hex(data));

  // The length query and a short buffer keep the operation.
  CK_MECHANISM m = {CKM_GOST28147, iv.data(), 8};
  ASSERT_EQ(CKR_OK, p11_->C_EncryptInit(s_, &m, key));
  CK_ULONG len = 0;
  EXPECT_EQ(CKR_OK, p11_->C_Encrypt(s_, data.data(), 100, nullptr, &len));
  EXPECT_EQ(len, 100u);
  len = 99;
  Bytes out(100);
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11_->C_Encrypt(s_, data.data(), 100, out.data(), &len));
  len = 100;
  ASSERT_EQ(CKR_OK, p11_->C_Encrypt(s_, data.data(), 100, out.data(), &len));
  // This equals the earlier one-call result only if the length query and the refused call left the
  // cipher at its start. Had either used up keystream, the output would differ.
  EXPECT_EQ(hex(out), hex(enc));

  // IV of the wrong size; a key of another type; a key with an unknown parameter set.
  CK_MECHANISM shortIv = {CKM_GOST28147, iv.data(), 7};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11_->C_EncryptInit(s_, &shortIv, key));
  CK_OBJECT_HANDLE pub, priv;
  ASSERT_EQ(CKR_OK, generatePair(CurveId::kCryptoProA, &pub, &priv));
  EXPECT_NE(CKR_OK, p11_->C_EncryptInit(s_, &m, pub));
  // The token lets a key with a foreign parameter set be created and refuses it when a cipher
  // operation starts. When it generates a key it checks the set at once, as the last case shows
  // with a hash set.
  CK_OBJECT_HANDLE odd = createKey(CKO_SECRET_KEY, CKK_GOST28147, rnd(32), CKA_GOST28147_PARAMS,
                                   oid(vexilgost::curve_oid(CurveId::kCryptoProA)));
  EXPECT_EQ(CKR_DOMAIN_PARAMS_INVALID, p11_->C_EncryptInit(s_, &m, odd));
  Template badGen;
  badGen.boolean(CKA_TOKEN, false).add(CKA_GOST28147_PARAMS, oid(vexilgost::sbox_oid(SboxId::kHashTest)));
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p11_->C_GenerateKey(s_, &gen, badGen.data(), badGen.size(), &key));
}

// Key transport as the engine "pkcs11_gost" drives it: an ephemeral key pair on the token, a
// diversified KEK derived from it and the recipient's key, the content key wrapped with the
// UKM; the GOST engine decrypts the result. And the reverse, from the engine to the token.
TEST_F(GostMechanismsVsEngine, KeyTransportInteroperatesWithEngine) {
  for (CurveId c : {CurveId::kCryptoProA, CurveId::kXchA}) {
    SCOPED_TRACE(oracle::curve_oid_text(c));
    oracle::Pkey recipient = oracle::generate(c);
    Bytes cek = rnd(32), ukm = rnd(8);

    CK_OBJECT_HANDLE ephPub, ephPriv, kek;
    ASSERT_EQ(CKR_OK, generatePair(c, &ephPub, &ephPriv, rnd(40)));
    ASSERT_EQ(CKR_OK, derive(ephPriv, oracle::public_value(recipient.get()), ukm, CKD_CPDIVERSIFY_KDF, &kek));
    Template ct;
    ct.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).boolean(CKA_TOKEN, false);
    ct.add(CKA_VALUE, cek);
    CK_OBJECT_HANDLE content;
    ASSERT_EQ(CKR_OK, p11_->C_CreateObject(s_, ct.data(), ct.size(), &content));
    CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), 8};
    Bytes wrapped(36);
    CK_ULONG len = 0;
    // C_WrapKey has no init step, so each call names the keys and the mechanism again. The 36
    // bytes are 32 of encrypted key and 4 of MAC, and 35 is the largest size that must be refused.
    ASSERT_EQ(CKR_OK, p11_->C_WrapKey(s_, &wrap, kek, content, nullptr, &len));
    EXPECT_EQ(len, 36u);
    len = 35;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11_->C_WrapKey(s_, &wrap, kek, content, wrapped.data(), &len));
    len = 36;
    ASSERT_EQ(CKR_OK, p11_->C_WrapKey(s_, &wrap, kek, content, wrapped.data(), &len));

    oracle::Transport t;
    t.encrypted_key.assign(wrapped.begin(), wrapped.begin() + 32);
    t.mac.assign(wrapped.begin() + 32, wrapped.end());
    t.ukm = ukm;
    t.cipher_oid = Bytes(vexilgost::sbox_oid(SboxId::kCipherCryptoProA) + 2,
                         vexilgost::sbox_oid(SboxId::kCipherCryptoProA) + 9);
    // The engine's key object is needed only to encode the ephemeral public value as a
    // SubjectPublicKeyInfo; the private half stays on the token.
    oracle::Pkey ephHolder = oracle::from_public(c, attr(ephPub, CKA_VALUE));
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(ephHolder.get(), &der);
    ASSERT_GT(n, 0);
    t.ephemeral_spki.assign(der, der + n);
    OPENSSL_free(der);
    EXPECT_EQ(hex(oracle::transport_decrypt(recipient.get(), oracle::build_transport(t))), hex(cek));

    // From the engine to a recipient key on the token.
    CK_OBJECT_HANDLE mine = importPrivate(c, recipient.get());
    oracle::Transport in;
    ASSERT_TRUE(oracle::parse_transport(oracle::transport_encrypt(recipient.get(), cek), &in));
    const unsigned char* p = in.ephemeral_spki.data();
    oracle::Pkey eph(d2i_PUBKEY(nullptr, &p, static_cast<long>(in.ephemeral_spki.size())));
    ASSERT_TRUE(eph);
    CK_OBJECT_HANDLE kek2;
    ASSERT_EQ(CKR_OK, derive(mine, oracle::public_value(eph.get()), in.ukm, CKD_CPDIVERSIFY_KDF, &kek2));
    Bytes blob = in.encrypted_key;
    blob.insert(blob.end(), in.mac.begin(), in.mac.end());
    CK_MECHANISM unwrap = {CKM_GOST28147_KEY_WRAP, in.ukm.data(), 8};
    Template ut;
    ut.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).boolean(CKA_TOKEN, false);
    ut.boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true);
    CK_OBJECT_HANDLE got;
    ASSERT_EQ(CKR_OK, p11_->C_UnwrapKey(s_, &unwrap, kek2, blob.data(), 36, ut.data(), ut.size(), &got));
    EXPECT_EQ(hex(attr(got, CKA_VALUE)), hex(cek));

    // A flipped MAC byte or encrypted-key byte is refused; so is a short blob.
    for (size_t pos : {0, 35}) {
      Bytes bad = blob;
      bad[pos] ^= 1;
      EXPECT_EQ(CKR_WRAPPED_KEY_INVALID,
                p11_->C_UnwrapKey(s_, &unwrap, kek2, bad.data(), 36, ut.data(), ut.size(), &got));
    }
    EXPECT_EQ(CKR_WRAPPED_KEY_LEN_RANGE,
              p11_->C_UnwrapKey(s_, &unwrap, kek2, blob.data(), 35, ut.data(), ut.size(), &got));
  }
}

TEST_F(GostMechanisms, WrapErrors) {
  CK_OBJECT_HANDLE kek = importSecret(rnd(32)), content = importSecret(rnd(32));
  Bytes ukm = rnd(8), out(36);
  CK_ULONG len = 36;
  CK_MECHANISM noUkm = {CKM_GOST28147_KEY_WRAP, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11_->C_WrapKey(s_, &noUkm, kek, content, out.data(), &len));
  CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), 8};
  CK_OBJECT_HANDLE pub, priv;
  // The pair supplies a key of the wrong type for both roles: the public key can neither be
  // wrapped nor wrap another key, and each role has its own error code.
  ASSERT_EQ(CKR_OK, generatePair(CurveId::kCryptoProA, &pub, &priv));
  EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, p11_->C_WrapKey(s_, &wrap, kek, pub, out.data(), &len));
  EXPECT_EQ(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, p11_->C_WrapKey(s_, &wrap, pub, content, out.data(), &len));
  Template t;
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).boolean(CKA_TOKEN, false);
  // Wrapping would carry the value out of the token in encrypted form, so a key marked as not
  // extractable must be refused even though its type fits.
  t.add(CKA_VALUE, rnd(32)).boolean(CKA_EXTRACTABLE, false);
  CK_OBJECT_HANDLE locked;
  ASSERT_EQ(CKR_OK, p11_->C_CreateObject(s_, t.data(), t.size(), &locked));
  EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, p11_->C_WrapKey(s_, &wrap, kek, locked, out.data(), &len));
}

// Derived and unwrapped key values reach the new session object without copies that are
// freed unwiped.
TEST_F(GostMechanismsVsEngine, NewKeyValuesLeaveNoCopies) {
  oracle::Pkey own = oracle::generate(CurveId::kCryptoProA), peer = oracle::generate(CurveId::kCryptoProA);
  CK_OBJECT_HANDLE base = importPrivate(CurveId::kCryptoProA, own.get());
  Bytes peerPub = oracle::public_value(peer.get()), ukm = rnd(8);
  Bytes vko = oracle::derive(own.get(), peer.get(), ukm);
  CK_OBJECT_HANDLE kek = importSecret(rnd(32)), content = importSecret(rnd(32));
  // The content value is read back from the token because importSecret was given a temporary. The
  // wrapping is done before watching starts, so only the derivation and the unwrap are searched.
  Bytes cek = attr(content, CKA_VALUE), wrapped(36);
  CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), 8};
  CK_ULONG len = 36;
  ASSERT_EQ(CKR_OK, p11_->C_WrapKey(s_, &wrap, kek, content, wrapped.data(), &len));
  Template ut;
  ut.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).boolean(CKA_TOKEN, false);

  CK_OBJECT_HANDLE derived, unwrapped;
  g_watchedFreed = false;
  // Watching is on only around the two token calls. Their results go into plain variables and are
  // checked after g_watched is cleared, since hex and attr build buffers of the key value and free
  // them, which would count as hits.
  g_watched = vko;
  CK_RV deriveRv = derive(base, peerPub, ukm, CKD_NULL, &derived);
  bool vkoFreed = g_watchedFreed;
  // Both values are 32 bytes, so this assignment reuses the buffer of g_watched and frees nothing.
  // The flag is not reset in between, so a hit during the derivation also shows in cekFreed; read
  // the two results in order.
  g_watched = cek;
  CK_RV unwrapRv = p11_->C_UnwrapKey(s_, &wrap, kek, wrapped.data(), 36, ut.data(), ut.size(), &unwrapped);
  bool cekFreed = g_watchedFreed;
  g_watched.clear();
  ASSERT_EQ(CKR_OK, deriveRv);
  ASSERT_EQ(CKR_OK, unwrapRv);
  EXPECT_FALSE(vkoFreed);
  EXPECT_FALSE(cekFreed);
  // The search alone would also pass if a call had stored something else, so the values are
  // compared as well.
  EXPECT_EQ(hex(attr(derived, CKA_VALUE)), hex(vko));
  EXPECT_EQ(hex(attr(unwrapped, CKA_VALUE)), hex(cek));
}


// In the system's process OpenSSL's random numbers come from the engine that calls this
// token: the mechanisms must never draw them, and must leave the caller's error queue alone,
// also when they fail.
TEST_F(GostMechanismsVsEngine, NoOpenSslRandomAndErrorQueueKept) {
  // The engine key is made before CountingRand is installed, because generating it needs random
  // numbers from OpenSSL. Afterwards the peer is used only as raw bytes.
  oracle::Pkey peer = oracle::generate(CurveId::kCryptoProB);
  Bytes peerPub = oracle::public_value(peer.get()), badPub = peerPub, ukm = rnd(8), hash = rnd(32);
  badPub[0] ^= 1;
  oracle::CountingRand rand;
  ASSERT_TRUE(rand.installed());
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, 42, "marker");

  CK_OBJECT_HANDLE pub, priv, kek, secret;
  EXPECT_EQ(CKR_OK, generatePair(CurveId::kCryptoProB, &pub, &priv));
  Bytes sig = sign(priv, hash);
  EXPECT_EQ(CKR_OK, verify(pub, hash, sig));
  EXPECT_EQ(CKR_OK, derive(priv, peerPub, ukm, CKD_CPDIVERSIFY_KDF, &kek));
  // The refused derivation is given the same kek variable. C_WrapKey below uses that handle and
  // expects success, so a failing C_DeriveKey must leave the output handle as it was.
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, derive(priv, badPub, ukm, CKD_NULL, &kek));
  CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  Template t;
  t.boolean(CKA_TOKEN, false);
  EXPECT_EQ(CKR_OK, p11_->C_GenerateKey(s_, &gen, t.data(), t.size(), &secret));
  crypt(secret, rnd(8), rnd(2000), true, 0);
  CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), 8};
  Bytes wrapped(36);
  CK_ULONG len = 36;
  EXPECT_EQ(CKR_OK, p11_->C_WrapKey(s_, &wrap, kek, secret, wrapped.data(), &len));
  digest(rnd(100), nullptr, 0, 0);

  EXPECT_EQ(rand.calls(), 0);
  // The marker must still be the oldest entry and the queue must be empty after it. An error left
  // behind by the refused derivation would turn up in the last read, and a cleared queue would
  // have lost the marker.
  unsigned long e = ERR_get_error();
  EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_USER);
  EXPECT_EQ(ERR_GET_REASON(e), 42);
  EXPECT_EQ(ERR_get_error(), 0u);
}

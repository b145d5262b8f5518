/*
 * Gives each engine test a logged-in soft token that the engine under test works on, and takes it
 * away again afterwards. SetUp loads the module through the library, logs in to the first slot and
 * hands that slot to the engine by control command; TearDown undoes this in reverse. The helpers
 * make keys and certificates on the token or look at its objects through sessions of their own.
 * Those that touch the module clear its journal when done, so a test must read the calls it cares
 * about before using them.
 */
#include "engine_token_fixture.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "pkcs11_gost_internal.h"

namespace enginetest {

void EngineTokenTest::SetUp() {
  engine_ = pkcs11Engine();
  SoftTokenTest::SetUp();
  ERR_clear_error();
  ctx_ = PKCS11_CTX_new();
  ASSERT_NE(nullptr, ctx_);
  ASSERT_EQ(0, PKCS11_CTX_load(ctx_, vexiltest::softTokenModulePath()));
  ASSERT_EQ(0, PKCS11_enumerate_slots(ctx_, &slots_, &nslots_));
  ASSERT_GE(nslots_, 1u);
  slot_ = &slots_[0];
  ASSERT_NE(nullptr, slot_->token);
  ASSERT_EQ(0, PKCS11_login(slot_, 0, "12345678"));
  setToken(slot_);
  setSoftHash(1);
  // Set-up made module calls of its own; from here the journal holds only what the test causes.
  ctl_->journal_clear();
  ERR_clear_error();
}

// Runs even when an ASSERT ended SetUp early, hence the null checks. The engine was given a
// pointer into slots_, so it has to let go before the slots are released, and the slots go before
// the context they came from.
void EngineTokenTest::TearDown() {
  setToken(nullptr);
  setSoftHash(0);
  if (slots_ != nullptr) PKCS11_release_all_slots(ctx_, slots_, nslots_);
  slots_ = nullptr;
  if (ctx_ != nullptr) {
    PKCS11_CTX_unload(ctx_);
    PKCS11_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  ERR_clear_error();
  dir_.reset();
  SoftTokenTest::TearDown();
}

// The directory is made on first use, so tests that need no files create none; TearDown drops it.
const std::string& EngineTokenTest::dir() {
  if (!dir_) dir_ = std::make_unique<vexiltest::TempDir>("engine");
  return dir_->path();
}

std::string EngineTokenTest::path(const std::string& name) { return dir() + "/" + name; }

void EngineTokenTest::setToken(PKCS11_SLOT* slot) {
  EXPECT_EQ(1, ENGINE_ctrl(engine_, PKCS11_GOST_CMD_SET_TOKEN, 0, slot, nullptr));
}

void EngineTokenTest::setSoftHash(long flag) {
  EXPECT_EQ(1, ENGINE_ctrl(engine_, PKCS11_GOST_CMD_SET_SOFT_HASH, flag, nullptr, nullptr));
}

std::vector<std::string> EngineTokenTest::calls() {
  std::vector<std::string> out;
  for (const auto& c : module_->journal()) out.push_back(c.function);
  ctl_->journal_clear();
  return out;
}

// Unlike calls(), this leaves the journal as it is, so a repeated count includes the earlier
// calls.
size_t EngineTokenTest::callCount(const std::string& function) { return module_->journal(function).size(); }

// inject_fault takes the return value last, while here it comes second so that nth and times can
// be left out. The ASSERT leaves only this helper, not the test that called it.
void EngineTokenTest::fault(const char* function, CK_RV rv, CK_ULONG nth, CK_ULONG times) {
  ASSERT_EQ(CKR_OK, ctl_->inject_fault(function, nth, times, rv));
}

namespace {

std::vector<CK_OBJECT_HANDLE> findAll(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
  std::vector<CK_OBJECT_HANDLE> out;
  EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(s, t, 1));
  // Handles come in batches of up to 16 until one is empty: 20 objects give 16, then 4, then 0. An
  // error also ends the loop, with the handles found so far.
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  while (p11->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0) out.insert(out.end(), h, h + n);
  // A session can hold one active search, and keyIds runs two in a row on the same session.
  p11->C_FindObjectsFinal(s);
  return out;
}

}  // namespace

size_t EngineTokenTest::countObjects(CK_OBJECT_CLASS cls) {
  CK_SESSION_HANDLE s = openSession();
  size_t n = findAll(p11_, s, cls).size();
  p11_->C_CloseSession(s);
  ctl_->journal_clear();
  return n;
}

// Private key ids come first, then public ones, so a pair sharing an id is listed twice. Objects
// whose CKA_ID cannot be read are left out.
std::vector<vexiltest::Bytes> EngineTokenTest::keyIds() {
  CK_SESSION_HANDLE s = openSession();
  std::vector<vexiltest::Bytes> ids;
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    for (CK_OBJECT_HANDLE h : findAll(p11_, s, cls)) {
      // With a null pValue the first call only reports the length; the second fills the buffer
      // sized from it.
      CK_ATTRIBUTE a = {CKA_ID, nullptr, 0};
      if (p11_->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) continue;
      vexiltest::Bytes id(a.ulValueLen);
      a.pValue = id.data();
      if (p11_->C_GetAttributeValue(s, h, &a, 1) == CKR_OK) ids.push_back(id);
    }
  }
  p11_->C_CloseSession(s);
  ctl_->journal_clear();
  return ids;
}

// The checks here do not stop the function, so the result is null when generation or lookup fails.
// The record is handed out through the second argument only if the caller passes one.
EVP_PKEY* EngineTokenTest::tokenKey(int curveNid, PKCS11_KEY** record) {
  const unsigned char* oid = nullptr;
  size_t oidLength = 0;
  EXPECT_EQ(1, GetOIDByNID_pkcs11(curveNid, &oid, &oidLength));
  unsigned char id[20];
  // The id follows from the curve, so different curves normally get different ids. It wraps at a
  // byte: for 840 the first is 160 + 840 = 1000, which is 0xE8 modulo 256. A second key on the
  // same curve would share its id with the first.
  for (unsigned i = 0; i < sizeof(id); i++) id[i] = static_cast<unsigned char>(0xA0 + i + curveNid);
  PKCS11_KEY* keys = nullptr;
  unsigned n = 0;
  EXPECT_EQ(0, PKCS11_enumerate_keys(slot_->token, &keys, &n));
  EXPECT_EQ(0, PKCS11_generate_GOST_key(slot_->token, oid, oidLength, id, sizeof(id), "engine test", 0));
  PKCS11_KEY* key = PKCS11_find_key_by_id(slot_->token, id, sizeof(id));
  EXPECT_NE(nullptr, key);
  if (record != nullptr) *record = key;
  EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
  EXPECT_NE(nullptr, pkey);
  ctl_->journal_clear();
  return pkey;
}

X509* EngineTokenTest::selfSign(EVP_PKEY* key, const std::string& cn) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  struct Ext {
    const char* name;
    const char* value;
  } exts[] = {{"basicConstraints", "critical,CA:TRUE"},
              {"keyUsage", "digitalSignature,keyEncipherment,keyCertSign"}};
  for (const Ext& ext : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &v3, ext.name, ext.value);
    EXPECT_NE(nullptr, e);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers the name, key, dates and extensions set above.
  EXPECT_GT(X509_sign(x, key, EVP_get_digestbyname("md_gost94")), 0);
  return x;
}

// The copy is built from the DER bytes alone, so its public key is decoded afresh instead of being
// the key object set on the original. The caller owns it; null means encoding or parsing failed.
X509* EngineTokenTest::reparse(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  // d2i_X509 moves the pointer it is given, so der keeps the start of the buffer for the free.
  const unsigned char* p = der;
  X509* copy = len > 0 ? d2i_X509(nullptr, &p, len) : nullptr;
  OPENSSL_free(der);
  return copy;
}

}  // namespace enginetest

// The certificate cache: loading, lookups, store and delete.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

// Each test puts objects on the token with createCert, createKey or create, then asks the library
// and compares its records with the DER of a_, b_ and c_, with the error queue and with the
// journal of module calls. The cache hangs on the enumerated token, so a test that needs a fresh
// load calls releaseSlots and enumerate again.
class CertTest : public P11ObjectTest {
 protected:
  void SetUp() override {
    P11ObjectTest::SetUp();
    a_ = makeCert("A");
    b_ = makeCert("B");
    c_ = makeCert("C");
  }
  // Loads the library's view of the token's certificates.
  std::vector<PKCS11_CERT*> certs() {
    PKCS11_CERT* list = nullptr;
    unsigned n = 0;
    // EXPECT is used because an ASSERT can only stand in a function returning void. A failed load
    // therefore shows up as a test failure together with whatever list was returned.
    EXPECT_EQ(0, PKCS11_enumerate_certs(token(), &list, &n)) << testing::PrintToString(drainErrors());
    std::vector<PKCS11_CERT*> out;
    // These are pointers into the library's own array, not copies, so the tests fetch the list
    // again after a store or delete instead of keeping the old one.
    for (unsigned i = 0; i < n; i++) out.push_back(&list[i]);
    return out;
  }
  X509Ptr a_{nullptr, X509_free}, b_{nullptr, X509_free}, c_{nullptr, X509_free};
};

TEST_F(CertTest, LoadsCertificatesInModuleOrder) {
  const Bytes idA = {1, 2, 3};
  createCert(a_.get(), 2, idA);
  // The data object sits between two certificates. A search that did not filter by class would put
  // it in second place and shift the rest.
  create({ulongAttr(CKA_CLASS, CKO_DATA), boolAttr(CKA_TOKEN, true), textAttr(CKA_VALUE, "data")});
  createCert(b_.get(), -1, {}, /*withId=*/true);  // empty CKA_ID
  // 65537 is 0x10001. The record keeps the category in a short, so only the low 16 bits are left
  // and 1 is expected below.
  createCert(c_.get(), 65537, {}, /*withId=*/false);
  enumerate();

  auto list = certs();
  EXPECT_TRUE(drainErrors().empty());
  ASSERT_EQ(3u, list.size());
  // The rows follow the order of creation with the data object left out. An empty CKA_ID and an
  // absent one are both expected as length 0.
  struct Expect {
    X509* x;
    short category;
    Bytes id;
  } expect[] = {{a_.get(), 2, idA}, {b_.get(), -1, {}}, {c_.get(), 1, {}}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    PKCS11_CERT* c = list[i];
    EXPECT_EQ(hex(der(expect[i].x)), hex(der(c->x509)));
    EXPECT_EQ(expect[i].category, c->category);
    EXPECT_EQ(20u, c->digestLength);
    EXPECT_EQ(hex(sha1(expect[i].x)), hex(c->digest, c->digestLength));
    EXPECT_EQ(hex(expect[i].id), hex(c->id, c->idLength));
    EXPECT_STREQ("cert", c->label);
    EXPECT_EQ(token(), c->privatePart->token);
  }
  EXPECT_EQ(3, tpriv()->certCount);
  // A second call answers the cache without asking the module.
  ctl_->journal_clear();
  EXPECT_EQ(3u, certs().size());
  EXPECT_TRUE(calls().empty());
}

// certCount tells two states apart: -1 means not loaded, 0 or more means loaded with that many
// records. A load that breaks off at any of these steps must stay at -1.
TEST_F(CertTest, LoadFailuresLeaveTheCacheUnloaded) {
  createCert(a_.get(), 1, {1});
  enumerate();
  struct Case {
    const char* name;
    const char* function;
    // The call that is to fail, counted from 1. The value read row uses 2, so one attribute read
    // succeeds before the load breaks.
    CK_ULONG nth;
    CK_RV rv;
    Records errors;
  } cases[] = {
      {"search start", "C_FindObjectsInit", 1, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_ENUM_CERTS, CKR_DEVICE_ERROR)}},
      {"search step", "C_FindObjects", 1, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_ENUM_CERTS, CKR_DEVICE_ERROR)}},
      {"value read", "C_GetAttributeValue", 2, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR)}},
      {"session", "C_OpenSession", 1, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_DEVICE_ERROR)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    releaseSlots();
    enumerate();
    // The fault is set after enumerate, so that it meets the certificate load and not the listing
    // of the slots.
    fault(row.function, row.rv, row.nth);
    PKCS11_CERT* list = nullptr;
    unsigned n = 0;
    EXPECT_EQ(-1, PKCS11_enumerate_certs(token(), &list, &n));
    EXPECT_EQ(row.errors, drainErrors());
    EXPECT_EQ(-1, tpriv()->certCount);
    ctl_->clear_faults();
  }
  // The end of the search is not looked at.
  releaseSlots();
  enumerate();
  fault("C_FindObjectsFinal", CKR_DEVICE_ERROR);
  PKCS11_CERT* loaded = nullptr;
  unsigned count = 0;
  EXPECT_EQ(0, PKCS11_enumerate_certs(token(), &loaded, &count));
  EXPECT_EQ(1u, count);
  EXPECT_TRUE(drainErrors().empty());
  releaseSlots();
  enumerate();

  // A value that is no certificate makes every load fail, without a record.
  reopen();
  create({ulongAttr(CKA_CLASS, CKO_CERTIFICATE), boolAttr(CKA_TOKEN, true), ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
          textAttr(CKA_SUBJECT, "x"), textAttr(CKA_VALUE, "not DER")});
  PKCS11_CERT* list = nullptr;
  unsigned n = 0;
  EXPECT_EQ(-1, PKCS11_enumerate_certs(token(), &list, &n));
  // OpenSSL's decoder can queue errors of its own for such bytes, so this check asks ownErrors
  // instead of drainErrors.
  EXPECT_TRUE(ownErrors().empty());
  EXPECT_EQ(-1, tpriv()->certCount);
}

// The lookup compares as many bytes as the caller gives, at most 20, and answers the first record
// that matches. With length 0 nothing is compared, so the first certificate matches.
TEST_F(CertTest, FindByDigest) {
  createCert(a_.get());
  createCert(b_.get());
  enumerate();
  Bytes da = sha1(a_.get()), db = sha1(b_.get());
  Bytes longer = db;
  // This makes 25 bytes of which the first 20 are the digest of b_, so the extra five must not
  // spoil the match.
  longer.insert(longer.end(), 5, 0xEE);
  Bytes other = db;
  // Only the lowest bit of the last byte changes: 19 bytes still agree, and the 20th has to
  // decide.
  other[19] ^= 1;
  struct Case {
    const char* name;
    Bytes digest;
    X509* expect;
  } cases[] = {
      {"full digest", db, b_.get()},
      {"first 4 bytes", Bytes(db.begin(), db.begin() + 4), b_.get()},
      {"empty digest: the first certificate", {}, a_.get()},
      {"longer than 20: 20 compared", longer, b_.get()},
      {"last byte differs", other, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    PKCS11_CERT* c = PKCS11_find_cert_by_digest(token(), row.digest.data(), static_cast<unsigned>(row.digest.size()));
    if (!row.expect) {
      EXPECT_EQ(nullptr, c);
      continue;
    }
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(hex(der(row.expect)), hex(der(c->x509)));
  }
  EXPECT_EQ(hex(da), hex(certs()[0]->digest, 20));
}

TEST_F(CertTest, FindByIdAndSubjectAndByKey) {
  const Bytes id = {9, 8, 7};
  // The two certificates have different ids and the key shares that of the second, so neither the
  // lookup nor the pairing with the key can succeed by taking the first record.
  createCert(a_.get(), 1, {1});
  createCert(b_.get(), 1, id);
  createKey(CKO_PRIVATE_KEY, id);
  enumerate();
  unsigned char* subj = nullptr;
  // Given a null pointer, i2d_X509_NAME allocates the buffer itself, which is why OPENSSL_free has
  // to follow.
  int n = i2d_X509_NAME(X509_get_subject_name(b_.get()), &subj);
  PKCS11_CERT* c = PKCS11_find_cert_by_id_and_subject(token(), id.data(), 3, subj, n);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(hex(der(b_.get())), hex(der(c->x509)));
  // Unlike the digest, id and subject must match in full length: two of the three id bytes, or a
  // subject one byte short, find nothing.
  EXPECT_EQ(nullptr, PKCS11_find_cert_by_id_and_subject(token(), id.data(), 2, subj, n));
  EXPECT_EQ(nullptr, PKCS11_find_cert_by_id_and_subject(token(), id.data(), 3, subj, n - 1));
  OPENSSL_free(subj);

  PKCS11_KEY* key = PKCS11_find_key_by_id(token(), id.data(), 3);
  ASSERT_NE(nullptr, key);
  // Pointers are compared, not contents: both directions must lead to the very records the earlier
  // lookups returned.
  EXPECT_EQ(c, PKCS11_find_certificate(key));
  EXPECT_EQ(key, PKCS11_find_key(c));
}

TEST_F(CertTest, StoreSendsTheTemplateAndAppends) {
  createCert(a_.get(), 0, {1});
  enumerate();
  // This loads the cache before the first store, so the loop below tests appending to a loaded
  // list.
  ASSERT_EQ(1u, certs().size());
  const Bytes id(20, 0x42);
  auto subject = [](X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(x), &p);
    // A negative length from a failed encoding becomes an empty value, not an invalid range.
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
  };
  // Builds the attributes sent for every certificate. Label and id come after them, and the row
  // without either shows that they are left out rather than sent empty.
  auto stored = [&](X509* x, CK_ULONG category) {
    return Template{ulongAttr(CKA_CLASS, CKO_CERTIFICATE), boolAttr(CKA_TOKEN, true), boolAttr(CKA_TRUSTED, false),
                    ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509), ulongAttr(CKA_CERTIFICATE_CATEGORY, category),
                    {CKA_SUBJECT, subject(x)}, {CKA_VALUE, der(x)}};
  };
  struct Case {
    const char* name;
    X509* x;
    const char* label;
    Bytes id;
    short category;
    Template sent;
  } cases[] = {
      {"label and id", b_.get(), "label", id, 1,
       stored(b_.get(), 1) + Template{textAttr(CKA_LABEL, "label"), {CKA_ID, id}}},
      {"no label, no id", c_.get(), nullptr, {}, 3, stored(c_.get(), 3)},
  };
  size_t expected = 1;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ctl_->journal_clear();
    PKCS11_CERT* out = nullptr;
    ASSERT_EQ(0, PKCS11_store_certificate(token(), row.x, row.label, row.id.empty() ? nullptr : row.id.data(),
                                          row.id.size(), row.category, &out));
    auto creates = module_->journal("C_CreateObject");
    ASSERT_EQ(1u, creates.size());
    EXPECT_EQ(row.sent, attrs(creates[0].templ));

    auto list = certs();
    // The count goes from 1 to 2 to 3, one more for each stored certificate.
    ASSERT_EQ(++expected, list.size());
    // The out pointer must be the new last record of the cache itself, not a separate copy.
    EXPECT_EQ(list.back(), out);
    EXPECT_EQ(row.category, out->category);
    EXPECT_EQ(hex(row.id), hex(out->id, out->idLength));
  }
  // The token holds them too.
  releaseSlots();
  enumerate();
  EXPECT_EQ(3u, certs().size());
}

TEST_F(CertTest, StoreLoadsTheCacheFirstAndFailuresLeaveItAlone) {
  createCert(a_.get());
  enumerate();
  // No certs() call comes before this one, so the store starts with an unloaded cache. The null
  // out pointer shows that the caller need not take the new record.
  ASSERT_EQ(0, PKCS11_store_certificate(token(), b_.get(), "label", nullptr, 0, 0, nullptr));
  EXPECT_EQ(2u, certs().size());  // the old certificate is in the cache too

  fault("C_CreateObject", CKR_DEVICE_MEMORY);
  EXPECT_EQ(-1, PKCS11_store_certificate(token(), c_.get(), "label", nullptr, 0, 0, nullptr));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_STORE_CERTIFICATE, CKR_DEVICE_MEMORY)}, drainErrors());
  // The refused certificate must not be appended, so the count stays at 2.
  EXPECT_EQ(2u, certs().size());
}

TEST_F(CertTest, Delete) {
  createCert(a_.get());
  createCert(b_.get());
  createCert(c_.get());
  enumerate();
  auto list = certs();
  ASSERT_EQ(3u, list.size());

  fault("C_DestroyObject", CKR_DEVICE_ERROR);
  EXPECT_EQ(-1, PKCS11_delete_cert(list[1]));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DELETE_CERT, CKR_DEVICE_ERROR)}, drainErrors());
  EXPECT_EQ(3u, certs().size());

  // Removing the middle record shows that the later one moves up and the order is kept: A, B, C
  // becomes A, C.
  ASSERT_EQ(0, PKCS11_delete_cert(certs()[1]));
  list = certs();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(hex(der(a_.get())), hex(der(list[0]->x509)));
  EXPECT_EQ(hex(der(c_.get())), hex(der(list[1]->x509)));
  ASSERT_EQ(0, PKCS11_delete_cert(list[0]));
  ASSERT_EQ(0, PKCS11_delete_cert(certs()[0]));
  EXPECT_TRUE(certs().empty());
  EXPECT_EQ(0, tpriv()->certCount);  // loaded, empty

  // A fresh load shows that the objects have left the token and not just the cache.
  releaseSlots();
  enumerate();
  EXPECT_TRUE(certs().empty());
}

// A record whose handle a module gave to another object (a certificate of another value
// and the same id, or a key with the id) has lost its object: the deletion leaves the
// other one alone.
TEST_F(CertTest, DeleteLeavesAnObjectThatTookTheRecordsHandle) {
  createCert(a_.get(), -1, {1});
  const CK_OBJECT_HANDLE otherValue = createCert(b_.get(), -1, {1});
  const CK_OBJECT_HANDLE key = createKey(CKO_PRIVATE_KEY, {1});
  for (const CK_OBJECT_HANDLE handle : {otherValue, key}) {
    SCOPED_TRACE(handle == otherValue ? "another certificate" : "a key");
    releaseSlots();
    enumerate();
    auto list = certs();
    ASSERT_EQ(2u, list.size());
    // Writing the handle into the record plays the part of a module that reused it. The record
    // still describes a_, while the handle now leads to b_ or to the key.
    list[0]->privatePart->object = handle;
    ctl_->journal_clear();
    EXPECT_EQ(-1, PKCS11_delete_cert(list[0]));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_NOT_FOUND)}, drainErrors());
    EXPECT_TRUE(module_->journal("C_DestroyObject").empty());
    // The call returns -1 and still drops the record, leaving 1 of 2. The token lost nothing, so
    // the fresh load below finds 2 again.
    EXPECT_EQ(1u, certs().size());  // the record went
    releaseSlots();
    enumerate();
    EXPECT_EQ(2u, certs().size());
  }
}

// The same certificate stored twice gives two objects with one SHA-1 digest. The deletion must
// stop before C_DestroyObject, and both records stay.
TEST_F(CertTest, DeleteRefusesADuplicatedDigest) {
  createCert(a_.get());
  createCert(a_.get());
  enumerate();
  auto list = certs();
  ASSERT_EQ(2u, list.size());
  ctl_->journal_clear();
  EXPECT_EQ(-1, PKCS11_delete_cert(list[0]));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_DIGEST_NOT_UNIQUE)}, drainErrors());
  EXPECT_TRUE(module_->journal("C_DestroyObject").empty());
  EXPECT_EQ(2u, certs().size());
}

}  // namespace
}  // namespace vexiltest

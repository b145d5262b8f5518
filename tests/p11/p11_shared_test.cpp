// The token library on a token that another process changes meanwhile: objects destroyed
// between their search and their read, records of objects destroyed since they were
// read, and caches brought in line with the token again.
#include "p11_test_helpers.h"
#include "tokenlib_read_hook.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace vexiltest {
namespace {

using Work = std::function<bool(CK_FUNCTION_LIST*, CK_SESSION_HANDLE)>;

// Runs `work` in another process: a child with the module started afresh, a read-write
// session and a user login of its own. The test fails when the child does not get
// there or `work` answers false.
void inAnotherProcess(CK_FUNCTION_LIST* p11, const Work& work) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    p11->C_Finalize(nullptr);
    std::string pin = "12345678";
    CK_SESSION_HANDLE s;
    bool ok = p11->C_Initialize(nullptr) == CKR_OK &&
              p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK &&
              p11->C_Login(s, CKU_USER, utf8(pin), pin.size()) == CKR_OK && work(p11, s);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process failed: " << status;
}

// Destroys the objects of the class with that CKA_ID; true when there was one.
bool destroy(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes& id) {
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_ID, const_cast<unsigned char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  if (p11->C_FindObjectsInit(s, t, 2) != CKR_OK || p11->C_FindObjects(s, found, 8, &n) != CKR_OK ||
      p11->C_FindObjectsFinal(s) != CKR_OK)
    return false;
  for (CK_ULONG i = 0; i < n; i++)
    if (p11->C_DestroyObject(s, found[i]) != CKR_OK) return false;
  return n > 0;
}

class SharedTokenTest : public P11ObjectTest {
 protected:
  void SetUp() override {
    P11ObjectTest::SetUp();
    a_ = makeCert("A");
    b_ = makeCert("B");
    c_ = makeCert("C");
    for (unsigned char id : {1, 2}) {
      createKey(CKO_PRIVATE_KEY, {id});
      createKey(CKO_PUBLIC_KEY, {id});
    }
    createCert(a_.get(), 1, {1});
    createCert(b_.get(), 1, {2});
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  }
  void TearDown() override {
    hook_.reset();
    P11ObjectTest::TearDown();
  }

  // From now on, the n-th read of the library finds its object destroyed by another
  // process just before (the objects of that class with that object's CKA_ID).
  void destroyBeforeRead(unsigned n) {
    hook_.reset(new ReadHook(ctx_, n, [this](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object) {
      CK_OBJECT_CLASS cls = 0;
      unsigned char id[64];
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, sizeof id}};
      ASSERT_EQ(CKR_OK, ReadHook::module()->C_GetAttributeValue(s, object, t, 2));
      const Bytes which(id, id + t[1].ulValueLen);
      inAnotherProcess(p11_, [&](CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE cs) { return destroy(p11, cs, cls, which); });
    }));
  }
  // Whether the read met the destroyed object; the library reads unhooked again.
  bool hookRan() {
    const bool ran = hook_ && hook_->ran();
    hook_.reset();
    return ran;
  }

  // The library's records as class:id texts, sorted; the keys' after their count of
  // private keys, the certificates' with their category.
  std::string keyRecords() {
    PKCS11_KEY* list = nullptr;
    unsigned privateCount = 0;
    if (PKCS11_enumerate_keys(token(), &list, &privateCount) != 0) return "load failed";
    std::vector<std::string> out;
    for (int i = 0; i < tpriv()->keyCount; i++)
      out.push_back((list[i].isPrivate ? "priv:" : "pub:") + hex(list[i].id, list[i].idLength));
    return joinedSorted(std::to_string(privateCount) + " private", out);
  }
  std::string certRecords() {
    PKCS11_CERT* list = nullptr;
    unsigned n = 0;
    if (PKCS11_enumerate_certs(token(), &list, &n) != 0) return "load failed";
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; i++)
      out.push_back("cert:" + hex(list[i].id, list[i].idLength) + "/" + std::to_string(list[i].category));
    return joinedSorted("", out);
  }
  // `head`, then the texts sorted, with a blank between two.
  static std::string joinedSorted(std::string head, std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    for (const auto& t : texts) head += (head.empty() ? "" : " ") + t;
    return head;
  }
  // What a fresh load in a new session of this process lists.
  std::string freshRecords() {
    releaseSlots();
    reopen();
    enumerate();
    EXPECT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
    return keyRecords() + " | " + certRecords();
  }

  // Another process adds a key pair (CKA_ID {id}) and a certificate of category 2 with
  // the same id.
  Work addPairAndCert(unsigned char id) {
    return [this, id](CK_FUNCTION_LIST*, CK_SESSION_HANDLE cs) {
      s_ = cs;  // the helpers below make their objects in the child's session
      return createKey(CKO_PRIVATE_KEY, {id}) != CK_INVALID_HANDLE && createKey(CKO_PUBLIC_KEY, {id}) != CK_INVALID_HANDLE &&
             createCert(c_.get(), 2, {id}) != CK_INVALID_HANDLE;
    };
  }

  X509Ptr a_{nullptr, X509_free}, b_{nullptr, X509_free}, c_{nullptr, X509_free};
  std::unique_ptr<ReadHook> hook_;
};

// An object destroyed after its search found it is not there: the load lists the others,
// records nothing and answers 0, whichever read meets the gap.
TEST_F(SharedTokenTest, ObjectsGoneBetweenSearchAndRead) {
  enum Load { kKeys, kCerts, kRefresh };
  struct Case {
    const char* name;
    Load load;
    unsigned read;  // the read that meets the destroyed object
    std::string keys, certs;
  } cases[] = {
      // Keys load private first, five reads each: type, label, marker, id, lookup id.
      {"private key, before its type", kKeys, 1, "1 private priv:02 pub:01 pub:02", ""},
      {"private key, before its id", kKeys, 4, "1 private priv:02 pub:01 pub:02", ""},
      {"public key, before its label", kKeys, 12, "2 private priv:01 priv:02 pub:02", ""},
      // Certificates, six reads each: label, value length, value, id, category, lookup id.
      {"certificate, before its value", kCerts, 2, "", "cert:02/1"},
      {"certificate, before its category", kCerts, 5, "", "cert:02/1"},
      // A refresh reads the objects that another process added since the load: the class
      // of a new key first, then as a load.
      {"new private key, before its class", kRefresh, 1, "2 private priv:01 priv:02 pub:01 pub:02 pub:03",
       "cert:01/1 cert:02/1 cert:03/2"},
      {"new private key, before its id", kRefresh, 5, "2 private priv:01 priv:02 pub:01 pub:02 pub:03",
       "cert:01/1 cert:02/1 cert:03/2"},
      {"new certificate, before its label", kRefresh, 13, "3 private priv:01 priv:02 priv:03 pub:01 pub:02 pub:03",
       "cert:01/1 cert:02/1"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    releaseSlots();
    reopen();
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
    if (row.load == kRefresh) {
      loadCaches();
      inAnotherProcess(p11_, addPairAndCert(3));
    }
    destroyBeforeRead(row.read);
    switch (row.load) {
      case kKeys:
        EXPECT_EQ(row.keys, keyRecords());
        break;
      case kCerts:
        EXPECT_EQ(row.certs, certRecords());
        break;
      case kRefresh:
        EXPECT_EQ(0, PKCS11_refresh_caches(token()));
        EXPECT_EQ(row.keys, keyRecords());
        EXPECT_EQ(row.certs, certRecords());
        break;
    }
    EXPECT_TRUE(hookRan()) << "no read met the destroyed object";
    EXPECT_EQ(Records{}, drainErrors());
    // Put the token back as it was for the next case.
    inAnotherProcess(p11_, [this](CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE cs) {
      for (unsigned char id : {1, 2, 3})
        for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) destroy(p11, cs, cls, {id});
      s_ = cs;
      for (unsigned char id : {1, 2})
        if (createKey(CKO_PRIVATE_KEY, {id}) == CK_INVALID_HANDLE || createKey(CKO_PUBLIC_KEY, {id}) == CK_INVALID_HANDLE)
          return false;
      return createCert(a_.get(), 1, {1}) != CK_INVALID_HANDLE && createCert(b_.get(), 1, {2}) != CK_INVALID_HANDLE;
    });
  }
}

// Records whose objects another process destroyed after the load: each use answers as
// for an object the cache does not hold (a twin gone already counts as deleted), and a
// refresh lists what the token holds, as a fresh load does.
TEST_F(SharedTokenTest, RecordsOfObjectsDestroyedSince) {
  for (unsigned char id : {3, 4, 5, 7}) {
    createKey(CKO_PRIVATE_KEY, {id});
    createKey(CKO_PUBLIC_KEY, {id});
  }
  loadCaches();
  ASSERT_EQ("6 private priv:01 priv:02 priv:03 priv:04 priv:05 priv:07 pub:01 pub:02 pub:03 pub:04 pub:05 pub:07",
            keyRecords());
  inAnotherProcess(p11_, [](CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE cs) {
    return destroy(p11, cs, CKO_PRIVATE_KEY, {1}) && destroy(p11, cs, CKO_PUBLIC_KEY, {1}) &&
           destroy(p11, cs, CKO_PUBLIC_KEY, {2}) && destroy(p11, cs, CKO_PRIVATE_KEY, {3}) &&
           destroy(p11, cs, CKO_PRIVATE_KEY, {4}) && destroy(p11, cs, CKO_PUBLIC_KEY, {7}) &&
           destroy(p11, cs, CKO_CERTIFICATE, {1});
  });
  inAnotherProcess(p11_, addPairAndCert(6));
  auto record = [this](unsigned char id) { return PKCS11_find_key_by_id(token(), &id, 1); };

  struct Case {
    const char* name;
    std::function<int()> use;
    int answer;
    Records errors;
  } cases[] = {
      {"delete a pair that is gone", [&] { return PKCS11_delete_key(record(1)); }, -1,
       {rec(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NOT_FOUND)}},
      {"delete a pair whose public key is gone", [&] { return PKCS11_delete_key(record(2)); }, 0, {}},
      {"label a key that is gone",
       [&] { return PKCS11_set_key_attr_value(record(3), CKA_LABEL, "new", 3); }, -1,
       {rec(PKCS11_F_PKCS11_SETATTR, PKCS11_R_KEY_NOT_FOUND)}},
      {"the OpenSSL key of a key that is gone", [&] { return PKCS11_get_private_key(record(4)) ? 0 : -1; }, -1,
       {rec(PKCS11_F_PKCS11_GET_KEY, PKCS11_R_KEY_NOT_FOUND)}},
      {"the public value of a key whose twin is gone",
       [&] {
         unsigned char value[64];
         return PKCS11_get_GOST_public_key_value(record(7), value, sizeof value) == 1 ? 0 : -1;
       },
       -1, {rec(PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_KEY_NOT_FOUND)}},
      {"delete a certificate that is gone",
       [&] {
         PKCS11_CERT* certs = nullptr;
         unsigned n = 0;
         PKCS11_enumerate_certs(token(), &certs, &n);
         for (unsigned i = 0; i < n; i++)
           if (certs[i].idLength == 1 && certs[i].id[0] == 1) return PKCS11_delete_cert(&certs[i]);
         return 1;
       },
       -1, {rec(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_NOT_FOUND)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.answer, row.use());
    EXPECT_EQ(row.errors, drainErrors());
  }
  // The deletions took the records of what was gone out.
  EXPECT_EQ(nullptr, record(1));
  EXPECT_EQ(nullptr, record(2));
  EXPECT_EQ("4 private priv:03 priv:04 priv:05 priv:07 pub:01 pub:03 pub:04 pub:05 pub:07", keyRecords());
  EXPECT_EQ("cert:02/1", certRecords());

  const std::string held = "3 private priv:05 priv:06 priv:07 pub:03 pub:04 pub:05 pub:06";
  const std::string heldCerts = "cert:02/1 cert:06/2";
  ASSERT_EQ(0, PKCS11_refresh_caches(token()));
  EXPECT_EQ(held, keyRecords());
  EXPECT_EQ(heldCerts, certRecords());
  EXPECT_EQ(Records{}, drainErrors());
  EXPECT_EQ(held + " | " + heldCerts, freshRecords());
}

// A pair that another process deletes, public key first, while the library builds its
// OpenSSL key: the key is gone, as when the private key goes first.
TEST_F(SharedTokenTest, OpensslKeyOfAPairDeletedPublicKeyFirst) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});
  loadCaches();
  const unsigned char id = 1;
  PKCS11_KEY* key = PKCS11_find_key_by_id(token(), &id, 1);
  ASSERT_NE(nullptr, key);
  inAnotherProcess(p11_, [](CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE cs) {
    return destroy(p11, cs, CKO_PUBLIC_KEY, {1});
  });
  destroyBeforeRead(2);  // the first read after the search for the twin
  EXPECT_EQ(nullptr, PKCS11_get_private_key(key));
  EXPECT_TRUE(hookRan());
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GET_KEY, PKCS11_R_KEY_NOT_FOUND)}, drainErrors());
}

// A new object that another process destroys before the library has read it back fails
// the generation or the store: what was asked for is not there, and nothing of it stays.
TEST_F(SharedTokenTest, ReadBackOfWhatAnotherProcessDestroyed) {
  struct Case {
    const char* name;
    bool store;
    unsigned read;  // of the read-back: five per key, private first; six for a certificate
  } cases[] = {
      {"the new private key, before its label", false, 2},
      {"the new public key, before its id", false, 9},
      {"the new public key, before its type", false, 6},
      {"the new certificate, before its id", true, 4},
  };
  const unsigned char id[] = {9};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    loadCaches();
    const std::string before = keyRecords() + " | " + certRecords();
    destroyBeforeRead(row.read);
    if (row.store)
      EXPECT_EQ(-1, PKCS11_store_certificate(token(), c_.get(), "new", id, 1, 2, nullptr));
    else
      EXPECT_EQ(-1, PKCS11_generate_GOST_key(token(), kParamsA.data(), kParamsA.size(), id, 1, "new", 0));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GETATTR, CKR_OBJECT_HANDLE_INVALID)}, drainErrors());
    EXPECT_TRUE(hookRan()) << "no read met the destroyed object";
    EXPECT_EQ(before, keyRecords() + " | " + certRecords());
    EXPECT_EQ(before, freshRecords()) << "nothing of it stays on the token";
  }
}

}  // namespace
}  // namespace vexiltest

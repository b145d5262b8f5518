// The key cache, lookups, deletion, public values and secret keys.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

class KeyTest : public P11ObjectTest {
 protected:
  // The enumeration reports the number of private keys, while keyCount covers the public ones
  // behind them too. The pointers lead into the library's own array, so tests fetch the list again
  // after a deletion or generation. A failed load leaves keyCount at -1, and the result is then
  // empty.
  std::vector<PKCS11_KEY*> keys(unsigned* privateCount = nullptr) {
    PKCS11_KEY* list = nullptr;
    unsigned n = 0;
    EXPECT_EQ(0, PKCS11_enumerate_keys(token(), &list, &n)) << testing::PrintToString(drainErrors());
    if (privateCount) *privateCount = n;
    std::vector<PKCS11_KEY*> out;
    for (int i = 0; i < tpriv()->keyCount; i++) out.push_back(&list[i]);
    return out;
  }
  // An RSA key given by value: the library caches GOST keys only.
  CK_OBJECT_HANDLE createRsaKey(CK_OBJECT_CLASS cls, const Bytes& id) {
    // Given no GOST parameters and marked CKK_RSA, such a key shares class and id with GOST keys
    // and differs by key type, which is what the cache has to filter on.
    std::vector<Attr> a = {ulongAttr(CKA_CLASS, cls), ulongAttr(CKA_KEY_TYPE, CKK_RSA), boolAttr(CKA_TOKEN, true),
                           textAttr(CKA_LABEL, "rsa"), {CKA_ID, id}, {CKA_MODULUS, Bytes(128, 0xC5)},
                           {CKA_PUBLIC_EXPONENT, {1, 0, 1}}};
    // The private exponent belongs to the private object alone; the public one is complete with
    // modulus and exponent.
    if (cls == CKO_PRIVATE_KEY) a.push_back({CKA_PRIVATE_EXPONENT, Bytes(128, 0xD1)});
    return create(a);
  }
  // Writes the cache order as text, such as "priv:0b pub:0a " with a space after each entry. A
  // record with an empty id and one with none both print nothing after the colon, so tests that
  // care look at the id pointer.
  std::string ids(const std::vector<PKCS11_KEY*>& list) {
    std::string s;
    for (auto* k : list) s += (k->isPrivate ? "priv:" : "pub:") + hex(k->id, k->idLength) + " ";
    return s;
  }
};

// Seven objects give four records, as the RSA pair and the secret key are left out. Private keys
// go in at the front, so creation order 0a, 0b turns into 0b, 0a; public keys are appended and
// keep their order.
TEST_F(KeyTest, CacheHoldsPrivateKeysFirstInReverse) {
  createKey(CKO_PRIVATE_KEY, {0xA});
  createKey(CKO_PRIVATE_KEY, {0xB}, "second");
  createKey(CKO_PUBLIC_KEY, {0xA});
  createKey(CKO_PUBLIC_KEY, {0xB});
  createRsaKey(CKO_PRIVATE_KEY, {0xC});
  createRsaKey(CKO_PUBLIC_KEY, {0xC});
  create({ulongAttr(CKA_CLASS, CKO_SECRET_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOST28147), boolAttr(CKA_TOKEN, true),
          {CKA_VALUE, Bytes(32, 7)}});
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  unsigned privateCount = 0;
  auto list = keys(&privateCount);
  EXPECT_TRUE(drainErrors().empty());
  EXPECT_EQ(2u, privateCount);
  EXPECT_EQ("priv:0b priv:0a pub:0a pub:0b ", ids(list));
  EXPECT_STREQ("second", list[0]->label);
  // The id is read twice, once for the record and once for the private part used in lookups, and
  // the two must agree.
  EXPECT_EQ(list[0]->idLength, list[0]->privatePart->lookupIdLength);
  EXPECT_EQ(PKCS11_KEY_TYPE_GOST, PKCS11_get_key_type(list[0]));
  // A private key is one 32-byte number; a public key is two 32-byte coordinates, hence 64 for
  // list[2], the first public record.
  EXPECT_EQ(32, PKCS11_get_key_size(list[0]));
  EXPECT_EQ(64, PKCS11_get_key_size(list[2]));

  // Logged out, private objects are out of sight: a new login reloads.
  ASSERT_EQ(0, PKCS11_logout(slot()));
  EXPECT_EQ("pub:0a pub:0b ", ids(keys(&privateCount)));
  EXPECT_EQ(0u, privateCount);
}

TEST_F(KeyTest, FindByIdReturnsPrivateKeysOnly) {
  createKey(CKO_PRIVATE_KEY, {1, 2});
  createKey(CKO_PUBLIC_KEY, {1, 2});
  createKey(CKO_PUBLIC_KEY, {3});         // no private twin
  createKey(CKO_PRIVATE_KEY, {}, "no id", kParamsA, false);
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  // One array serves three lookups: length 2 gives {1, 2}, length 1 gives {1}, which is just the
  // start of a stored id and must not match, and id + 2 gives {3}, which belongs to a public key
  // alone.
  const unsigned char id[] = {1, 2, 3};
  PKCS11_KEY* k = PKCS11_find_key_by_id(token(), id, 2);
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(1, k->isPrivate);
  EXPECT_EQ(nullptr, PKCS11_find_key_by_id(token(), id, 1));
  EXPECT_EQ(nullptr, PKCS11_find_key_by_id(token(), id + 2, 1));
  // A key without CKA_ID has no id and is never found by one.
  PKCS11_KEY* noId = nullptr;
  for (auto* key : keys())
    if (key->label && std::string(key->label) == "no id") noId = key;
  ASSERT_NE(nullptr, noId);
  EXPECT_EQ(nullptr, noId->id);
  EXPECT_EQ(0u, noId->idLength);
  // Length 0 equals the idLength of the key without an id, so a plain comparison of lengths and
  // bytes would find it; the lookup has to turn an empty id away.
  EXPECT_EQ(nullptr, PKCS11_find_key_by_id(token(), id, 0));
  EXPECT_TRUE(drainErrors().empty());
}

// A load either completes or leaves nothing behind. Each row breaks one module call, and the cache
// must then still count as not loaded, so that a later call can try again.
TEST_F(KeyTest, LoadFailuresLeaveTheCacheUnloaded) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});
  struct Case {
    const char* name;
    const char* function;
    // Counted from 1 within the load. The private search is the first C_FindObjectsInit and the
    // public one the second; for a key the attribute reads run type, label, marker, id, lookup id,
    // numbered 1 to 5.
    CK_ULONG nth;
    CK_RV rv;
    Records errors;
  } cases[] = {
      {"private search", "C_FindObjectsInit", 1, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_ENUM_KEYS, CKR_DEVICE_ERROR)}},
      {"public search", "C_FindObjectsInit", 2, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_ENUM_KEYS, CKR_DEVICE_ERROR)}},
      {"search step", "C_FindObjects", 2, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_ENUM_KEYS, CKR_DEVICE_ERROR)}},
      {"key type read", "C_GetAttributeValue", 1, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR)}},
      // Optional attributes: a token that cannot answer is not taken to hold none.
      {"label read", "C_GetAttributeValue", 2, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR)}},
      {"marker read", "C_GetAttributeValue", 3, CKR_DEVICE_MEMORY, {rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_MEMORY)}},
      {"id read", "C_GetAttributeValue", 4, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR)}},
      {"lookup id read", "C_GetAttributeValue", 5, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR)}},
      {"session", "C_OpenSession", 1, CKR_DEVICE_ERROR, {rec(PKCS11_F_PKCS11_OPEN_SESSION, CKR_DEVICE_ERROR)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Starts every row with a cache that has not been loaded; a loaded one would answer without
    // the module call that is meant to fail.
    releaseSlots();
    enumerate();
    ASSERT_EQ(CKR_OK, ctl_->inject_fault(row.function, row.nth, 1, row.rv));
    PKCS11_KEY* list = nullptr;
    unsigned n = 0;
    EXPECT_EQ(-1, PKCS11_enumerate_keys(token(), &list, &n));
    EXPECT_EQ(row.errors, drainErrors());
    // -1 means not loaded, which differs from 0, a loaded cache without keys. Leaving 0 here would
    // make a failed load look like an empty token.
    EXPECT_EQ(-1, tpriv()->keyCount);
    ctl_->clear_faults();
  }
  // Any other answer says the object has no such attribute (tokens answer more than the
  // standard's code for it): the record loads without it.
  for (CK_RV none : {CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR,
                     CKR_ARGUMENTS_BAD}) {
    releaseSlots();
    enumerate();
    // Read 4 is the id. Codes that report a device fault stop the load, as the rows above show,
    // while the codes in this list just leave the attribute out.
    ASSERT_EQ(CKR_OK, ctl_->inject_fault("C_GetAttributeValue", 4, 1, none));
    PKCS11_KEY* list = nullptr;
    unsigned n = 0;
    EXPECT_EQ(0, PKCS11_enumerate_keys(token(), &list, &n));
    ASSERT_EQ(1, tpriv()->keyCount);  // the public key: the private one needs a login
    EXPECT_EQ(nullptr, tpriv()->keys[0].id);
    EXPECT_EQ(0u, tpriv()->keys[0].idLength);
    // A missing optional attribute is a normal result, so it must not leave a record on the
    // caller's queue.
    EXPECT_TRUE(drainErrors().empty());
    ctl_->clear_faults();
  }

  // The end of a search is not looked at (the public one: a module whose end
  // failed keeps its search open, and the next search ends it before it starts).
  releaseSlots();
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  // The first C_FindObjectsFinal ends the private search and the second the public one, so the
  // fault falls on the last search of the load.
  fault("C_FindObjectsFinal", CKR_DEVICE_ERROR, 2);
  PKCS11_KEY* list = nullptr;
  unsigned n = 0;
  EXPECT_EQ(0, PKCS11_enumerate_keys(token(), &list, &n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(2, tpriv()->keyCount);
  EXPECT_TRUE(drainErrors().empty());
}

// Deleting a private key takes its public twin along, both on the token and in the cache, and
// leaves the other pair in its order.
TEST_F(KeyTest, DeletePair) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PRIVATE_KEY, {2});
  createKey(CKO_PUBLIC_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {2});
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  ASSERT_EQ("priv:02 priv:01 pub:01 pub:02 ", ids(keys()));

  // A failing destroy keeps the record.
  fault("C_DestroyObject", CKR_DEVICE_ERROR);
  // Index 1 is priv:01. Its destroy fails, so both records of the pair have to stay and the same
  // deletion can be repeated below.
  EXPECT_EQ(-1, PKCS11_delete_key(keys()[1]));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DELETE_KEY, CKR_DEVICE_ERROR)}, drainErrors());
  EXPECT_EQ("priv:02 priv:01 pub:01 pub:02 ", ids(keys()));

  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_delete_key(keys()[1]));
  // One destroy for the private object and one for its public twin.
  EXPECT_EQ(2u, module_->journal("C_DestroyObject").size());
  unsigned privateCount = 0;
  EXPECT_EQ("priv:02 pub:02 ", ids(keys(&privateCount)));
  EXPECT_EQ(1u, privateCount);

  // The token agrees.
  releaseSlots();
  // Loading again from the token shows that the objects are really gone, where the check above saw
  // just the cache.
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  EXPECT_EQ("priv:02 pub:02 ", ids(keys()));
  ASSERT_EQ(0, PKCS11_delete_key(keys()[0]));
  EXPECT_TRUE(keys().empty());
  // Removing the last pair gives a loaded, empty cache: 0 and not -1.
  EXPECT_EQ(0, tpriv()->keyCount);
}

// A module may give a destroyed object's handle to a new one: a record whose handle now
// names another object (of another id or class) has lost its object, and the deletion
// leaves the object the handle names alone.
TEST_F(KeyTest, DeleteLeavesAnObjectThatTookTheRecordsHandle) {
  createKey(CKO_PRIVATE_KEY, {1});
  // These handles are used in each row after the slots have been released and enumerated again, so
  // the test counts on the module keeping an object's handle over that.
  const CK_OBJECT_HANDLE private2 = createKey(CKO_PRIVATE_KEY, {2});
  const CK_OBJECT_HANDLE public1 = createKey(CKO_PUBLIC_KEY, {1});
  const CK_OBJECT_HANDLE public2 = createKey(CKO_PUBLIC_KEY, {2});
  // In the first two rows the changed record is the one being deleted, so the deletion is refused
  // and nothing goes. In the third it is the public twin: the private key is still deleted with
  // result 0, and pub:01 stays because its record no longer leads to it.
  struct Case {
    const char* name;
    int record;               // in "priv:02 priv:01 pub:01 pub:02"
    CK_OBJECT_HANDLE handle;  // the object that record's handle names now
    int deleting;             // the record handed to the deletion
    int result;
    Records errors;
    const char* left;  // on the token afterwards
  } cases[] = {
      {"private key of another id", 1, private2, 1, -1, {rec(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NOT_FOUND)},
       "priv:02 priv:01 pub:01 pub:02 "},
      {"public key of the same id", 1, public1, 1, -1, {rec(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NOT_FOUND)},
       "priv:02 priv:01 pub:01 pub:02 "},
      {"twin: public key of another id", 2, public2, 1, 0, {}, "priv:02 pub:01 pub:02 "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    releaseSlots();
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
    auto list = keys();
    ASSERT_EQ("priv:02 priv:01 pub:01 pub:02 ", ids(list));
    // Stands in for a module that reuses handles: the record keeps its id and class but now points
    // to another object.
    list[row.record]->privatePart->object = row.handle;
    ctl_->journal_clear();
    EXPECT_EQ(row.result, PKCS11_delete_key(list[row.deleting]));
    EXPECT_EQ(row.errors, drainErrors());
    // Whatever the deletion destroyed, it must not be the object that the changed handle names.
    for (const JournalCall& call : module_->journal("C_DestroyObject")) EXPECT_NE(row.handle, call.object);
    releaseSlots();
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
    EXPECT_EQ(row.left, ids(keys()));  // the last row deletes; the others leave all
  }
}

// Three reasons to refuse a deletion, each found before anything is destroyed. The five records
// are one private key and four public ones.
TEST_F(KeyTest, DeleteRefusals) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});  // two public keys share the id
  createKey(CKO_PUBLIC_KEY, {}, "no id", kParamsA, false);
  createKey(CKO_PUBLIC_KEY, {5});  // no private twin
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  auto list = keys();
  ASSERT_EQ(5u, list.size());
  struct Case {
    const char* name;
    // The first row can name list[0] because private keys lead the list and there is one here. The
    // other two start as null and are filled in by the search below.
    PKCS11_KEY* key;
    unsigned long reason;
  } cases[] = {
      {"shared public id", list[0], PKCS11_R_KEY_ID_NOT_UNIQUE},
      {"no id", nullptr, PKCS11_R_KEY_NO_ID},
      {"no private key with the id", nullptr, PKCS11_R_KEY_NOT_FOUND},
  };
  for (auto* k : list) {
    if (!k->id) cases[1].key = k;
    // The length is compared first, so id[0] is not read for the record that has no id.
    if (k->idLength == 1 && k->id[0] == 5) cases[2].key = k;
  }
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Catches a row whose key was not found in the list, before a null pointer reaches the
    // deletion.
    ASSERT_NE(nullptr, row.key);
    ctl_->journal_clear();
    EXPECT_EQ(-1, PKCS11_delete_key(row.key));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DELETE_KEY, row.reason)}, drainErrors());
    // No destroy call may come before the refusal; otherwise the private key could be gone while
    // its public keys remain.
    EXPECT_TRUE(module_->journal("C_DestroyObject").empty());
    EXPECT_EQ(5u, keys().size());
  }
}

// For a private key the value comes from the public object with the same id; a public key supplies
// its own.
TEST_F(KeyTest, PublicValue) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});
  createKey(CKO_PRIVATE_KEY, {2});  // no GOST twin: the RSA key with its id is not one
  CK_OBJECT_HANDLE rsaPublic = createRsaKey(CKO_PUBLIC_KEY, {2});
  createKey(CKO_PRIVATE_KEY, {});   // an empty CKA_ID, and its twin
  createKey(CKO_PUBLIC_KEY, {});
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  auto list = keys();
  // Private keys stand in reverse order of creation, public ones in order. The RSA key is absent,
  // so the indexes used in the table below depend on this exact list.
  ASSERT_EQ("priv: priv:02 priv:01 pub:01 pub: ", ids(list));
  // An empty id is an id (unlike none), but no lookup by id finds it.
  EXPECT_NE(nullptr, list[0]->id);
  EXPECT_EQ(0u, list[0]->idLength);
  EXPECT_EQ(nullptr, PKCS11_find_key_by_id(token(), list[0]->id, 0));
  // A public record whose object turned out not to be a GOST key (the cache never
  // holds one; the read checks the object all the same).
  KeyPrivate rsaPart = *list[3]->privatePart;
  rsaPart.object = rsaPublic;
  PKCS11_KEY rsaRecord = *list[3];
  rsaRecord.privatePart = &rsaPart;
  struct Case {
    const char* name;
    PKCS11_KEY* key;
    // Bytes offered to the call. The value takes 64, so 63 is the largest size that must fail, and
    // 80 shows that extra room is accepted.
    size_t room;
    // 1 is success and 0 is failure here, unlike deletion and import, which answer 0 and -1.
    int result;
    Records errors;
  } cases[] = {
      {"private key: its twin", list[2], 64, 1, {}},
      {"public key itself", list[3], 80, 1, {}},
      {"empty id: its twin", list[0], 64, 1, {}},
      {"63 bytes", list[2], 63, 0, {rec(PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_BUFFER_TOO_SMALL)}},
      {"no twin", list[1], 64, 0, {rec(PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_KEY_NOT_FOUND)}},
      {"not a GOST key", &rsaRecord, 64, 0, {rec(PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_NOT_GOST_KEY)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The buffer has exactly the size that is announced, so there is no hidden slack behind it.
    Bytes buf(row.room, 0);
    EXPECT_EQ(row.result, PKCS11_get_GOST_public_key_value(row.key, buf.data(), buf.size()));
    EXPECT_EQ(row.errors, drainErrors());
    if (row.result == 1) {
      // Compares the 64 bytes of the value; with 80 offered, the 16 bytes behind it are not looked
      // at.
      EXPECT_EQ(hex(basePointValueA()), hex(buf.data(), 64));
    }
  }
}

// The symmetric key is handled by its object handle alone: import hands it out and deletion takes
// it back, with no record in the key cache involved in the calls.
TEST_F(KeyTest, SymmetricKeyImportAndDelete) {
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  const Bytes value(32, 0x5A);
  unsigned long handle = 0;
  ASSERT_EQ(0, PKCS11_import_symmetric_key(token(), value.data(), value.size(), &handle))
      << testing::PrintToString(drainErrors());
  auto creates = module_->journal("C_CreateObject");
  ASSERT_EQ(1u, creates.size());
  // The whole template is compared, including the order of its attributes, so adding or moving one
  // in the library means changing it here as well.
  EXPECT_EQ((Template{ulongAttr(CKA_CLASS, CKO_SECRET_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOST28147),
                      boolAttr(CKA_TOKEN, true), boolAttr(CKA_ENCRYPT, true), boolAttr(CKA_PRIVATE, true),
                      boolAttr(CKA_DECRYPT, true), {CKA_GOST28147_PARAMS, kCipherParamsA}, {CKA_VALUE, value}}),
            attrs(creates[0].templ));
  ASSERT_EQ(0, PKCS11_delete_symmetric_key(token(), handle));

  // The handle is used up after the first deletion. The module's refusal has to come back as -1,
  // with its own code as the reason.
  EXPECT_EQ(-1, PKCS11_delete_symmetric_key(token(), handle));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY, CKR_OBJECT_HANDLE_INVALID)}, drainErrors());
  // The import reports a failed create in the same way: -1 and the module's code on the queue.
  fault("C_CreateObject", CKR_DEVICE_MEMORY);
  EXPECT_EQ(-1, PKCS11_import_symmetric_key(token(), value.data(), value.size(), &handle));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY, CKR_DEVICE_MEMORY)}, drainErrors());
}

// Changes nothing but the manufacturer that the first token reports, so a different result comes
// from that alone.
class OtherMakerTest : public P11ObjectTest {
  bool firstToken(TokenOptions* o) override {
    o->manufacturer = "Other Co.";
    return true;
  }
};

TEST_F(OtherMakerTest, NoGenerationNoOpenSslKey) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});
  enumerate();
  ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  // The literal "\1" is the one-byte id {1}, matching the pair created above.
  PKCS11_KEY* key = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char*>("\1"), 1);
  ASSERT_NE(nullptr, key);
  // A marker error shows that the queue is left as it was.
  ERR_raise(ERR_LIB_X509, 1);
  // Cleared after login and lookup, so calls() below shows just what the two refused functions
  // did.
  ctl_->journal_clear();
  const unsigned char id[] = {7};
  EXPECT_EQ(-1, PKCS11_generate_GOST_key(token(), kParamsA.data(), kParamsA.size(), id, 1, "x",
                                         PKCS11_KEYGEN_NEED_PIN | PKCS11_KEYGEN_NEED_CONFIRM));
  // A complete GOST pair exists and the user is logged in, yet no OpenSSL key is built for a token
  // of this maker.
  EXPECT_EQ(nullptr, PKCS11_get_private_key(key));
  // Both functions have to decide before they reach the module, since not a single call may be
  // logged.
  EXPECT_TRUE(calls().empty());
  Records marker = {{"lib(" + std::to_string(ERR_LIB_X509) + ")", 1}};
  EXPECT_EQ(marker, drainErrors());
}

}  // namespace
}  // namespace vexiltest

namespace vexiltest {
namespace {

// Begins with one key pair on the token and a logged-in user. The cache is left unloaded on
// purpose of the tests below: one asserts that, so setup must not call keys().
class KeyGenerationTest : public KeyTest {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, gostEngine());
    KeyTest::SetUp();
    createKey(CKO_PRIVATE_KEY, {1});
    createKey(CKO_PUBLIC_KEY, {1});
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
  }
};

// Checks the exact attribute lists sent for generation and the place of the new pair in the cache.
TEST_F(KeyGenerationTest, TemplatesInOrder) {
  const Template pub = {ulongAttr(CKA_CLASS, CKO_PUBLIC_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410),
                        boolAttr(CKA_TOKEN, true),           boolAttr(CKA_VERIFY, true),
                        boolAttr(CKA_PRIVATE, false),        boolAttr(CKA_ENCRYPT, true),
                        {CKA_GOSTR3410_PARAMS, kParamsA}};
  const Template priv = {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410),
                         boolAttr(CKA_TOKEN, true),            boolAttr(CKA_SIGN, true),
                         boolAttr(CKA_PRIVATE, true),          boolAttr(CKA_DECRYPT, true),
                         boolAttr(CKA_DERIVE, true),           {CKA_GOSTR3410_PARAMS, kParamsA}};
  // Label and id follow the fixed attributes in both templates, label first; the vendor markers
  // come after them and go to the private key alone.
  const Template labelAndId = {textAttr(CKA_LABEL, "label"), {CKA_ID, Bytes(20, 0x21)}};
  struct Case {
    const char* name;
    Bytes id;
    const char* label;
    // A bit set: 1 asks for the PIN marker and 2 for the confirmation marker, so 3 sends both and
    // 2 just the second. A bit that is not set leaves its attribute out and does not send it as
    // false.
    int flags;
    Template pub, priv;
  } cases[] = {
      {"id, label, flags 3", Bytes(20, 0x21), "label", 3, pub + labelAndId,
       priv + labelAndId +
           Template{boolAttr(PKCS11_CKA_VENDOR_NEED_PIN, true), boolAttr(PKCS11_CKA_VENDOR_NEED_CONFIRM, true)}},
      {"empty id, no label, flags 0", {}, nullptr, 0, pub, priv},
      {"flags 2", {0x22}, nullptr, 2, pub + Template{{CKA_ID, {0x22}}},
       priv + Template{{CKA_ID, {0x22}}, boolAttr(PKCS11_CKA_VENDOR_NEED_CONFIRM, true)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    unsigned before = 0;
    // Counts are taken anew in each row because the pairs add up: 1 private of 2 keys before the
    // first row, 2 of 4 before the second, 3 of 6 before the third.
    size_t keysBefore = keys(&before).size();
    ctl_->journal_clear();
    // An empty vector may return a null data(), so the empty id is passed as a valid pointer with
    // length 0. Neither it nor a null label may put an attribute into the templates.
    ASSERT_EQ(0, PKCS11_generate_GOST_key(token(), kParamsA.data(), kParamsA.size(),
                                          row.id.empty() ? reinterpret_cast<const unsigned char*>("") : row.id.data(),
                                          row.id.size(), row.label, row.flags))
        << testing::PrintToString(drainErrors());
    auto gen = module_->journal("C_GenerateKeyPair");
    ASSERT_EQ(1u, gen.size());
    EXPECT_EQ(CKM_GOSTR3410_KEY_PAIR_GEN, gen[0].mechanism);
    // The mechanism carries no parameter; the curve reaches the module through
    // CKA_GOSTR3410_PARAMS in both templates.
    EXPECT_TRUE(gen[0].mechanismParam.empty());
    // The first logged template is the public key's and the second the private key's.
    EXPECT_EQ(row.pub, attrs(gen[0].templ));
    EXPECT_EQ(row.priv, attrs(gen[0].templ2));

    // The new private key comes first; its public key is appended.
    unsigned after = 0;
    auto list = keys(&after);
    EXPECT_EQ(before + 1, after);
    // A generated pair adds two records, and the list must not need a reload that would sort them
    // differently.
    ASSERT_EQ(keysBefore + 2, list.size());
    EXPECT_EQ(hex(row.id), hex(list[0]->id, list[0]->idLength));
    EXPECT_EQ(1, list[0]->isPrivate);
    EXPECT_EQ(hex(row.id), hex(list.back()->id, list.back()->idLength));
    EXPECT_EQ(0, list.back()->isPrivate);
    if (row.label) {
      EXPECT_STREQ(row.label, list[0]->label);
    }
  }
}

TEST_F(KeyGenerationTest, LoadsTheCacheFirstAndFailuresLeaveIt) {
  // Makes sure the generation below really starts without a loaded cache.
  ASSERT_EQ(-1, tpriv()->keyCount);  // not loaded yet
  ASSERT_NE(nullptr, generateKey(token(), kParamsA, {2}));
  // Key 1 is listed along with the new pair. A cache holding the new keys alone would give
  // "priv:02 pub:02 ".
  EXPECT_EQ("priv:02 priv:01 pub:01 pub:02 ", ids(keys()));

  fault("C_GenerateKeyPair", CKR_DEVICE_MEMORY);
  const unsigned char id[] = {3};
  EXPECT_EQ(-1, PKCS11_generate_GOST_key(token(), kParamsA.data(), kParamsA.size(), id, 1, nullptr, 0));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GENERATE_KEY, CKR_DEVICE_MEMORY)}, drainErrors());
  // A failed generation must not add a record for id 3 or disturb the existing ones.
  EXPECT_EQ("priv:02 priv:01 pub:01 pub:02 ", ids(keys()));
}

// The OpenSSL key of a generated pair is the key that the GOST engine reads from a
// certificate made for it, on every curve.
TEST_F(KeyGenerationTest, OpenSslKeyMatchesTheEngine) {
  const Bytes oids[] = {
      {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
      {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03},
      {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01},
  };
  // Ids run from 0x30 to 0x35, clear of the id 1 that setup has used.
  unsigned char id = 0x30;
  for (const auto& oid : oids) {
    SCOPED_TRACE(hex(oid));
    PKCS11_KEY* key = generateKey(token(), oid, {id++});
    ASSERT_NE(nullptr, key) << testing::PrintToString(drainErrors());
    EVP_PKEY* ours = PKCS11_get_private_key(key);
    ASSERT_NE(nullptr, ours) << testing::PrintToString(drainErrors());
    // The curve of the built key must be the one its own parameters name, which catches a key
    // built on a fixed curve.
    EXPECT_EQ(pkcs11_gost_params_nid(oid.data(), oid.size()),
              EC_GROUP_get_curve_name(EC_KEY_get0_group(static_cast<const EC_KEY*>(EVP_PKEY_get0(ours)))));
    PkeyPtr theirs = publicKeyFromCertificate(ours);
    ASSERT_NE(nullptr, theirs) << testing::PrintToString(drainErrors());
    EXPECT_EQ(1, EVP_PKEY_eq(ours, theirs.get()));
    // A different key is not equal.
    PkeyPtr other = engineKey("A");
    // EVP_PKEY_eq gives 1 for equal keys and 0 or a negative number otherwise, so anything but 1
    // is right here. This also shows that the equality above is not simply true for any two keys.
    EXPECT_NE(1, EVP_PKEY_eq(ours, other.get()));
  }
}

}  // namespace
}  // namespace vexiltest

// Key attribute access for callers, with the record kept in line.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

// Tests key attribute access and the object search beneath the library's loading code. SetUp
// leaves one private and one public key on the token, both with id 1 and label "old", logs in and
// keeps the private key in key_. The attribute tests write through key_ and compare its fields
// with what the token returns. The search test calls pkcs11_find_objects directly and compares the
// module calls it makes, its result and its error records with a table. Faults are armed just
// before the call they should hit.
class AttrTest : public P11ObjectTest {
 protected:
  void SetUp() override {
    P11ObjectTest::SetUp();
    createKey(CKO_PRIVATE_KEY, {1}, "old");
    createKey(CKO_PUBLIC_KEY, {1}, "old");
    enumerate();
    ASSERT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
    key_ = PKCS11_find_key_by_id(token(), id1_, 1);
    ASSERT_NE(nullptr, key_);
  }
  // Asks for the length with a null buffer, then fetches the value into a buffer of that size. The
  // final resize follows the length reported by the second call.
  Bytes read(CK_ATTRIBUTE_TYPE type) {
    unsigned long size = 0;
    EXPECT_EQ(0, PKCS11_get_key_attr_value(key_, type, nullptr, &size));
    Bytes b(size);
    EXPECT_EQ(0, PKCS11_get_key_attr_value(key_, type, b.data(), &size));
    b.resize(size);
    return b;
  }
  const unsigned char id1_[1] = {1};
  PKCS11_KEY* key_ = nullptr;
};

TEST_F(AttrTest, SetKeepsTheRecordInLine) {
  const char label[] = "Hello";  // 6 bytes with the NUL
  ASSERT_EQ(0, PKCS11_set_key_attr_value(key_, CKA_LABEL, label, sizeof(label)));
  EXPECT_STREQ("Hello", key_->label);
  // The NUL was part of the value sent, so the token returns 6 bytes, while the record still reads
  // as a five-letter string.
  EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(label), 6), hex(read(CKA_LABEL)));

  const char marker[] = "marker";
  ASSERT_EQ(0, PKCS11_set_key_attr_value(key_, CKA_SUBJECT, marker, sizeof(marker)));
  EXPECT_STREQ("marker", key_->subject);

  // Another attribute changes the token only.
  CK_BBOOL no = CK_FALSE;
  ASSERT_EQ(0, PKCS11_set_key_attr_value(key_, CKA_DERIVE, &no, 1));
  EXPECT_EQ(Bytes{0}, read(CKA_DERIVE));
  EXPECT_STREQ("Hello", key_->label);
  EXPECT_STREQ("marker", key_->subject);

  // A new id: lookups follow it.
  const unsigned char id[] = {9, 9};
  ASSERT_EQ(0, PKCS11_set_key_attr_value(key_, CKA_ID, id, 2));
  EXPECT_EQ("0909", hex(key_->id, key_->idLength));
  EXPECT_EQ(key_, PKCS11_find_key_by_id(token(), id, 2));
  // The record's id was replaced, not added to, so a lookup by the old id finds nothing.
  EXPECT_EQ(nullptr, PKCS11_find_key_by_id(token(), id1_, 1));
  EXPECT_TRUE(drainErrors().empty());
}

// Values given without a NUL: the record's label and marker still end where the value does
// (read past the copy, the sanitizer build reports an overflow).
TEST_F(AttrTest, SetValuesWithoutNulReadAsText) {
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    std::string value;
    // A pointer to member lets one loop check the label for some rows and the subject for others.
    char* PKCS11_KEY::*field;
  } cases[] = {
      {CKA_LABEL, "abc", &PKCS11_KEY::label},
      {CKA_SUBJECT, "marker", &PKCS11_KEY::subject},
      {CKA_LABEL, "", &PKCS11_KEY::label},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Only the length tells the library where the value ends: for "abc" it gets 3, and the record
    // needs a fourth byte for its own NUL. The empty value must give an empty string, not a null
    // field.
    ASSERT_EQ(0, PKCS11_set_key_attr_value(key_, c.type, c.value.data(), c.value.size()));
    ASSERT_NE(nullptr, key_->*c.field);
    EXPECT_EQ(c.value, std::string(key_->*c.field));
  }
  const unsigned char id[] = {7, 8, 9};
  // An id is bytes with a length and may contain zeros, so it is compared through idLength, never
  // as text.
  ASSERT_EQ(0, PKCS11_set_key_attr_value(key_, CKA_ID, id, 3));
  EXPECT_EQ("070809", hex(key_->id, key_->idLength));
  EXPECT_TRUE(drainErrors().empty());
}

TEST_F(AttrTest, FailuresLeaveTheRecord) {
  fault("C_SetAttributeValue", CKR_DEVICE_ERROR);
  // The module fails before the token changes, and the record must still read "old" afterwards: it
  // may be updated only after the module has accepted the value.
  EXPECT_EQ(-1, PKCS11_set_key_attr_value(key_, CKA_LABEL, "new", 3));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_SETATTR, CKR_DEVICE_ERROR)}, drainErrors());
  EXPECT_STREQ("old", key_->label);

  // A read-only attribute: the module refuses.
  CK_ULONG type = CKK_GOST28147;
  EXPECT_EQ(-1, PKCS11_set_key_attr_value(key_, CKA_KEY_TYPE, &type, sizeof(type)));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_SETATTR, CKR_ATTRIBUTE_READ_ONLY)}, drainErrors());

  unsigned char buf[32];
  unsigned long size = sizeof(buf);
  EXPECT_EQ(-1, PKCS11_get_key_attr_value(key_, CKA_VALUE, buf, &size));  // private value is sensitive
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GETATTR, CKR_ATTRIBUTE_SENSITIVE)}, drainErrors());
  EXPECT_EQ(-1, PKCS11_get_key_attr_value(key_, CKA_MODULUS, buf, &size));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GETATTR, CKR_ATTRIBUTE_TYPE_INVALID)}, drainErrors());
}

TEST_F(AttrTest, GetReadsLengthAndValue) {
  EXPECT_EQ(hex(kParamsA), hex(read(CKA_GOSTR3410_PARAMS)));
  // The label "old" needs 3 bytes and only 2 are offered, so the module's refusal has to reach the
  // caller.
  unsigned long size = 2;
  unsigned char small[2];
  EXPECT_EQ(-1, PKCS11_get_key_attr_value(key_, CKA_LABEL, small, &size));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_GETATTR, CKR_BUFFER_TOO_SMALL)}, drainErrors());
}

// Called once for each object found; returning 0 lets the search go on. The test passes its own
// counter as the last argument.
int countObject(PKCS11_TOKEN*, CK_OBJECT_HANDLE, void* seen) {
  ++*static_cast<int*>(seen);
  return 0;
}
// Stops the search at the first object. The search then returns -1 but leaves no error record,
// because no module call failed.
int refuseObject(PKCS11_TOKEN*, CK_OBJECT_HANDLE, void*) { return -1; }

// The three ways a search ends, with and without a handler for each object.
TEST_F(AttrTest, ObjectSearchEndsAsAsked) {
  using Calls = std::vector<std::string>;
  using Each = int (*)(PKCS11_TOKEN*, CK_OBJECT_HANDLE, void*);
  // The names expected in the module's journal. With a handler, a good search takes two steps: one
  // delivers the single public key, the next finds nothing. Without a handler, one step fetches up
  // to the array's size.
  const std::string init = "C_FindObjectsInit", step = "C_FindObjects", end = "C_FindObjectsFinal";
  struct Case {
    const char* name;
    // The rows show the three ways to end. IGNORED closes the search and disregards a failure
    // there; CHECKED closes it even after a failed step and reports a failure; AFTER_SUCCESS
    // closes it only when the step worked, so a failed step leaves no closing call.
    Pkcs11FindEnd end;
    Each each;
    const char* failing;  // fails with CKR_DEVICE_ERROR
    int result;
    Calls calls;
  } cases[] = {
      {"each object, all well", PKCS11_FIND_FINAL_IGNORED, countObject, nullptr, 0, {init, step, step, end}},
      {"each object, step fails", PKCS11_FIND_FINAL_IGNORED, countObject, "C_FindObjects", -1, {init, step, end}},
      {"each object, end fails", PKCS11_FIND_FINAL_IGNORED, countObject, "C_FindObjectsFinal", 0,
       {init, step, step, end}},
      {"each object, handler fails", PKCS11_FIND_FINAL_IGNORED, refuseObject, nullptr, -1, {init, step, end}},
      {"start fails", PKCS11_FIND_FINAL_CHECKED, nullptr, "C_FindObjectsInit", -1, {init}},
      {"end checked, step fails", PKCS11_FIND_FINAL_CHECKED, nullptr, "C_FindObjects", -1, {init, step, end}},
      {"end checked, end fails", PKCS11_FIND_FINAL_CHECKED, nullptr, "C_FindObjectsFinal", -1, {init, step, end}},
      {"end after success, step fails", PKCS11_FIND_FINAL_AFTER_SUCCESS, nullptr, "C_FindObjects", -1, {init, step}},
      {"end after success, end fails", PKCS11_FIND_FINAL_AFTER_SUCCESS, nullptr, "C_FindObjectsFinal", -1,
       {init, step, end}},
      {"end after success, all well", PKCS11_FIND_FINAL_AFTER_SUCCESS, nullptr, nullptr, 0, {init, step, end}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CK_ATTRIBUTE search[1];
    unsigned int n = 0;
    pkcs11_addattr_int(&search[n++], CKA_CLASS, CKO_PUBLIC_KEY);
    if (row.failing) fault(row.failing, CKR_DEVICE_ERROR);
    // Clears the calls made by the set-up and earlier rows, so that the journal holds this search
    // alone.
    ctl_->journal_clear();
    CK_OBJECT_HANDLE handles[4] = {0};
    // Goes in as the room in handles and comes back as the number found.
    CK_ULONG count = 4;
    int seen = 0;
    EXPECT_EQ(row.result, pkcs11_find_objects(token(), search, n, PKCS11_F_PKCS11_GOST_KEY, row.end, handles, &count,
                                              row.each, &seen));
    pkcs11_zap_attrs(search, n);
    EXPECT_EQ(row.calls, calls());
    // A record is expected only when an injected fault also made the search fail. An ignored
    // failure at the end and a refusing handler both leave none.
    const bool recorded = row.failing && row.result != 0;
    EXPECT_EQ(recorded ? Records{rec(PKCS11_F_PKCS11_GOST_KEY, CKR_DEVICE_ERROR)} : Records{}, drainErrors());
    if (row.each == countObject && row.result == 0) {
      EXPECT_EQ(1, seen);  // the one public key
    }
    // count is meaningful only if the step worked, so it is checked when nothing failed or when
    // only the closing call did.
    if (!row.each && (!row.failing || std::string(row.failing) == end)) {
      EXPECT_EQ(1ul, count);
    }
    // An injected failure leaves the module's search open: close it for the next row.
    p11_->C_FindObjectsFinal(spriv()->session);
    // A row may leave its fault unused, which would otherwise strike in the next one.
    ctl_->clear_faults();
  }
}

}  // namespace
}  // namespace vexiltest

// Key attribute access for callers, with the record kept in line.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

// Checks that writing a key attribute changes both the token and the library's record of the key,
// and that a refused write changes neither the label nor the lookup data. SetUp creates a private
// and a public key with id 1 and label "old", then logs in and keeps the private one in key_. The
// tests write through key_, look at its fields, read the token back, and match each failure with
// the error records it left.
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
  // The first call has no buffer and only asks for the length; the second fills a buffer of that
  // size.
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
  // The token keeps the NUL as a sixth byte, while the record's label reads as "Hello".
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
  // The new id replaces the old one, so the old id must no longer find the key.
  EXPECT_EQ(nullptr, PKCS11_find_key_by_id(token(), id1_, 1));
  EXPECT_TRUE(drainErrors().empty());
}

TEST_F(AttrTest, FailuresLeaveTheRecord) {
  fault("C_SetAttributeValue", CKR_DEVICE_ERROR);
  EXPECT_EQ(-1, PKCS11_set_key_attr_value(key_, CKA_LABEL, "new", 3));
  EXPECT_EQ(Records{rec(24, CKR_DEVICE_ERROR)}, drainErrors());
  EXPECT_STREQ("old", key_->label);

  // A read-only attribute: the module refuses.
  CK_ULONG type = CKK_GOST28147;
  EXPECT_EQ(-1, PKCS11_set_key_attr_value(key_, CKA_KEY_TYPE, &type, sizeof(type)));
  EXPECT_EQ(Records{rec(24, CKR_ATTRIBUTE_READ_ONLY)}, drainErrors());

  unsigned char buf[32];
  unsigned long size = sizeof(buf);
  EXPECT_EQ(-1, PKCS11_get_key_attr_value(key_, CKA_VALUE, buf, &size));  // private value is sensitive
  EXPECT_EQ(Records{rec(26, CKR_ATTRIBUTE_SENSITIVE)}, drainErrors());
  EXPECT_EQ(-1, PKCS11_get_key_attr_value(key_, CKA_MODULUS, buf, &size));
  EXPECT_EQ(Records{rec(26, CKR_ATTRIBUTE_TYPE_INVALID)}, drainErrors());
}

TEST_F(AttrTest, GetReadsLengthAndValue) {
  EXPECT_EQ(hex(kParamsA), hex(read(CKA_GOSTR3410_PARAMS)));
  // The label "old" needs 3 bytes and the buffer offers 2.
  unsigned long size = 2;
  unsigned char small[2];
  EXPECT_EQ(-1, PKCS11_get_key_attr_value(key_, CKA_LABEL, small, &size));
  EXPECT_EQ(Records{rec(26, CKR_BUFFER_TOO_SMALL)}, drainErrors());
}

}  // namespace
}  // namespace vexiltest

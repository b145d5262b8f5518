// Key agreement, wrap and unwrap on the token.
#include "p11_test_helpers.h"

namespace vexiltest {
namespace {

// Two GOST keys on one token play both parties. Wrapping combines the sender's private key with
// the recipient's public value and unwrapping does the reverse, so both sides reach the same
// wrapping key. The tests compare the results and also the exact order of module calls, which
// shows whether each temporary object is destroyed.
class WrapTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    recipient_ = generateKey(token(), kParamsXchA, {0xAA});
    ASSERT_NE(nullptr, recipient_);
    // This generation can move the record behind recipient_, so that pointer is fetched again
    // below. sender_ comes from the last generation and is still current.
    sender_ = generateKey(token(), kParamsXchA, {0xBB});
    ASSERT_NE(nullptr, sender_);
    // Records move as the cache grows: look both up again.
    recipient_ = PKCS11_find_key_by_id(token(), reinterpret_cast<const unsigned char*>("\xAA"), 1);
    recipientPub_ = publicValue(recipient_);
    senderPub_ = publicValue(sender_);
  }
  PKCS11_KEY* recipient_ = nullptr;
  PKCS11_KEY* sender_ = nullptr;
  Bytes recipientPub_, senderPub_;
  // Both sides must use the same eight bytes: they are also the mechanism parameter of C_WrapKey
  // and C_UnwrapKey.
  const Bytes ukm_ = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(WrapTest, WrapThenUnwrapGivesTheContentKey) {
  const Bytes cek = randomBytes(32);
  // 36 bytes are the 32 of the encrypted content key and a 4-byte MAC.
  unsigned char wrapped[36];
  unsigned long wrappedLength = sizeof(wrapped);
  ctl_->journal_clear();
  ASSERT_EQ(0, PKCS11_wrap_key(sender_, recipientPub_.data(), 64, ukm_.data(), ukm_.size(), cek.data(), cek.size(),
                               wrapped, &wrappedLength))
      << testing::PrintToString(drainErrors());
  EXPECT_EQ(36ul, wrappedLength);
  auto create = module_->journal("C_CreateObject");
  ASSERT_EQ(1u, create.size());
  const Template sessionSecretKey = {ulongAttr(CKA_CLASS, CKO_SECRET_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOST28147),
                                     boolAttr(CKA_TOKEN, false)};
  // The content key becomes a session object (CKA_TOKEN false) because C_WrapKey takes a key
  // handle, not bytes.
  EXPECT_EQ((sessionSecretKey + Template{{CKA_VALUE, cek}}), attrs(create[0].templ));
  auto wrap = module_->journal("C_WrapKey");
  ASSERT_EQ(1u, wrap.size());
  EXPECT_EQ(CKM_GOST28147_KEY_WRAP, wrap[0].mechanism);
  EXPECT_EQ(hex(ukm_), hex(wrap[0].mechanismParam));
  // The two destroys are for the derived key and the content key object. calls() also empties the
  // journal, so the unwrap below starts from none.
  EXPECT_EQ((Calls{"C_DeriveKey", "C_CreateObject", "C_WrapKey", "C_DestroyObject", "C_DestroyObject"}), calls());

  unsigned char out[32] = {0};
  unsigned long outLength = sizeof(out);
  ASSERT_EQ(0, PKCS11_unwrap_key(recipient_, senderPub_.data(), 64, ukm_.data(), ukm_.size(), wrapped, 36, out,
                                 &outLength))
      << testing::PrintToString(drainErrors());
  EXPECT_EQ(32ul, outLength);
  EXPECT_EQ(hex(cek), hex(out, 32));  // in the clear

  auto journal = module_->journal();
  ASSERT_EQ(5u, journal.size());
  EXPECT_EQ("C_DeriveKey", journal[0].function);
  EXPECT_EQ(CKM_GOSTR3410_DERIVE, journal[0].mechanism);
  // The five fields are the KDF, then pointer and length of the public value and of the UKM.
  EXPECT_EQ(5 * sizeof(CK_ULONG), journal[0].mechanismParam.size());
  CK_ULONG kdf;
  // The KDF is the first field. The journal holds plain bytes, so it is copied out rather than
  // read through a cast pointer.
  memcpy(&kdf, journal[0].mechanismParam.data(), sizeof(kdf));
  EXPECT_EQ(CKD_CPDIVERSIFY_KDF, kdf);
  EXPECT_EQ(sessionSecretKey, attrs(journal[0].templ));
  EXPECT_EQ("C_UnwrapKey", journal[1].function);
  EXPECT_EQ(hex(ukm_), hex(journal[1].mechanismParam));
  // Without these two attributes the module would refuse to give out CKA_VALUE, and
  // C_GetAttributeValue could not return the key.
  EXPECT_EQ((sessionSecretKey + Template{boolAttr(CKA_SENSITIVE, false), boolAttr(CKA_EXTRACTABLE, true)}),
            attrs(journal[1].templ));
  EXPECT_EQ("C_GetAttributeValue", journal[2].function);
  EXPECT_EQ("C_DestroyObject", journal[3].function);
  EXPECT_EQ("C_DestroyObject", journal[4].function);

  // Failures: every object made is destroyed again.
  Bytes flipped(wrapped, wrapped + 36);
  // Byte 35 lies in the MAC (bytes 32 to 35), so the encrypted key itself is unchanged and only
  // the check fails.
  flipped[35] ^= 1;
  struct Case {
    const char* name;
    const char* function;  // fails with CKR_DEVICE_ERROR
    Bytes wrapped;
    Recorded error;
    Calls calls;
  } cases[] = {
      {"MAC does not match", nullptr, flipped, rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_WRAPPED_KEY_INVALID),
       {"C_DeriveKey", "C_UnwrapKey", "C_DestroyObject"}},
      {"derivation fails", "C_DeriveKey", Bytes(wrapped, wrapped + 36),
       rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_DEVICE_ERROR), {"C_DeriveKey"}},
      {"value read fails", "C_GetAttributeValue", Bytes(wrapped, wrapped + 36),
       rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR),
       {"C_DeriveKey", "C_UnwrapKey", "C_GetAttributeValue", "C_DestroyObject", "C_DestroyObject"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A null function sets no fault: in that row the damaged input alone causes the failure.
    if (row.function) fault(row.function, CKR_DEVICE_ERROR);
    ctl_->journal_clear();
    // The length is both room on entry and result on return, so each row sets it afresh.
    outLength = sizeof(out);
    EXPECT_EQ(-1, PKCS11_unwrap_key(recipient_, senderPub_.data(), 64, ukm_.data(), ukm_.size(), row.wrapped.data(),
                                    row.wrapped.size(), out, &outLength));
    EXPECT_EQ(Records{row.error}, drainErrors());
    EXPECT_EQ(row.calls, calls());
    ctl_->clear_faults();
  }
}

TEST_F(WrapTest, WrapFailureStillCleansUpAndWritesTheLength) {
  const Bytes cek = randomBytes(32);
  // Ten bytes cannot hold the 36-byte result, so the failure comes from C_WrapKey itself, after
  // both objects exist.
  unsigned char small[10];
  unsigned long length = sizeof(small);
  ctl_->journal_clear();
  EXPECT_EQ(-1, PKCS11_wrap_key(sender_, recipientPub_.data(), 64, ukm_.data(), ukm_.size(), cek.data(), cek.size(),
                                small, &length));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_BUFFER_TOO_SMALL)}, drainErrors());
  EXPECT_EQ(36ul, length);  // the module's length
  auto destroys = module_->journal("C_DestroyObject");
  auto derive = module_->journal("C_DeriveKey");
  auto create = module_->journal("C_CreateObject");
  // One destroy each for the derived key and the content key, although the wrap failed.
  ASSERT_EQ(2u, destroys.size());
  ASSERT_EQ(1u, derive.size());
  ASSERT_EQ(1u, create.size());
  ctl_->journal_clear();

  struct Case {
    const char* name;
    const char* function;
    Calls calls;
  } cases[] = {
      {"derivation fails", "C_DeriveKey", {"C_DeriveKey"}},
      {"content key not created", "C_CreateObject", {"C_DeriveKey", "C_CreateObject", "C_DestroyObject"}},
      {"wrap fails", "C_WrapKey", {"C_DeriveKey", "C_CreateObject", "C_WrapKey", "C_DestroyObject", "C_DestroyObject"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fault is used up by the call it hits. The second row gets past C_DeriveKey though nothing
    // clears the first row's fault.
    fault(row.function, CKR_DEVICE_ERROR);
    unsigned char out[36];
    length = sizeof(out);
    EXPECT_EQ(-1, PKCS11_wrap_key(sender_, recipientPub_.data(), 64, ukm_.data(), ukm_.size(), cek.data(),
                                  cek.size(), out, &length));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_KEY_WRAP, CKR_DEVICE_ERROR)}, drainErrors());
    // The later the failing call, the more there is to destroy: nothing, then the derived key,
    // then both objects.
    EXPECT_EQ(row.calls, calls());
  }
}

}  // namespace
}  // namespace vexiltest

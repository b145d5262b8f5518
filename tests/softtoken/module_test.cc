// The soft token module through its own function table: general, slot, token,
// session and login functions.
#include "softtoken_fixture.h"

#include <cstring>
#include <string>

namespace vexiltest {
namespace {

// Cryptoki text fields have a fixed width, are padded with blanks and carry no terminating null,
// so the caller passes the width and the padding is cut from the end. A field of nothing but
// blanks gives an empty string.
std::string field(const unsigned char* f, size_t n) {
  while (n > 0 && f[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(f), n);
}

class ModuleTest : public SoftTokenTest {};

TEST_F(ModuleTest, InfoSlotsAndToken) {
  CK_INFO info;
  ASSERT_EQ(CKR_OK, p11_->C_GetInfo(&info));
  EXPECT_EQ("Norda Co.", field(info.manufacturerID, 32));

  CK_ULONG n = 0;
  // A null list asks for the count alone; the n it returns is then the capacity for the next call.
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
  ASSERT_EQ(1u, n);
  // Starts at a value that is no slot here, so reading 0 afterwards proves the call wrote the ID.
  CK_SLOT_ID slot = 99;
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, &slot, &n));
  EXPECT_EQ(0u, slot);

  CK_SLOT_INFO si;
  ASSERT_EQ(CKR_OK, p11_->C_GetSlotInfo(0, &si));
  EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT, si.flags);

  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ("Test token", field(ti.label, 32));
  EXPECT_EQ("Norda Co.", field(ti.manufacturerID, 32));
  EXPECT_EQ("Vexil SIGNA", field(ti.model, 16));
  EXPECT_EQ("0001020304050607", field(ti.serialNumber, 16));
  EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED, ti.flags);
}

TEST_F(ModuleTest, LoginLogout) {
  CK_SESSION_HANDLE s = openSession();
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
  // A refused PIN leaves the session usable: the right one is accepted straight after.
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "00000000"));
  EXPECT_EQ(CKR_OK, login(s));
  EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, login(s));
  ASSERT_EQ(CKR_OK, p11_->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);
  EXPECT_EQ(CKR_OK, p11_->C_Logout(s));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11_->C_Logout(s));
}

}  // namespace
}  // namespace vexiltest

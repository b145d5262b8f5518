// Test fixture around the soft token module: a fresh store folder with tokens made
// in a line or two, the module loaded with dlopen, its standard function table and
// its test-control table (see softtoken/vexil_softtoken_control.h).
//
//   class MyTest : public vexiltest::SoftTokenTest {};   // one token in slot 0, module initialised
//   TEST_F(MyTest, Login) {
//     CK_SESSION_HANDLE s = openSession();
//     ASSERT_EQ(CKR_OK, login(s));
//     ctl_->inject_fault("C_Logout", 1, 1, CKR_DEVICE_ERROR);
//     ...
//   }
//
// Or by hand: SoftTokenStore store; store.addToken({...}); SoftTokenModule m; m.initialize();
#pragma once

// Standard and gtest headers come before pkcs11.h: its compatibility macros rename
// common words such as `value` and `count`.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"
#include "vexil_softtoken_control.h"

namespace vexiltest {

#ifdef VEXIL_SOFTTOKEN_MODULE
inline const char* softTokenModulePath() { return VEXIL_SOFTTOKEN_MODULE; }
#else
inline const char* softTokenModulePath() { return "libvexilpkcs11.so"; }
#endif

// A PIN or label text as the standard's byte pointer.
inline CK_UTF8CHAR* utf8(std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(&s[0]); }
// The whole contents of a file; empty when it cannot be read.
std::string fileText(const std::string& path);

// pkcs11-tool (OpenSC's client, written by others) as the tests' peer, on the soft token
// module and the current store: `pkcs11-tool --module <module> <args>`, standard error
// in the output. A non-zero exit status fails the test (with the tool's output) unless
// `status` is given to receive it. In sanitizer builds the ASan runtime is preloaded into
// the tool, whose own leaks are not checked.
std::string runPkcs11Tool(const std::string& args, int* status = nullptr);

struct TokenOptions {
  std::string label = "Test token";
  std::string serial = "0001020304050607";
  std::string model = "Vexil SIGNA";
  std::string manufacturer = "Norda Co.";
  std::string userPin = "12345678";  // empty: the user PIN is not initialised
  std::string soPin = "87654321";    // empty: the token is not initialised
  unsigned maxTries = 10;
  unsigned pinIterations = 1000;  // PIN hash cost; low to keep tests fast
  long slot = -1;                 // -1: the lowest free slot
  CK_FLAGS extraFlags = 0;        // more token flags to report, e.g. CKF_USER_PIN_TO_BE_CHANGED
  bool removed = false;           // pulled out of its slot, as `vexil-softtoken remove`
};

// A fresh store folder; VEXIL_SOFTTOKEN_DIR points at it while the object lives
// (the previous value comes back afterwards). The module reads the variable in
// C_Initialize.
class SoftTokenStore {
 public:
  SoftTokenStore();
  ~SoftTokenStore();
  SoftTokenStore(const SoftTokenStore&) = delete;
  SoftTokenStore& operator=(const SoftTokenStore&) = delete;

  const std::string& dir() const { return tmp_.path(); }
  // Writes a token file; returns its slot id. Throws std::runtime_error on failure.
  CK_SLOT_ID addToken(const TokenOptions& o = TokenOptions());
  std::string tokenFile(CK_SLOT_ID slot) const;
  // Pulls a token out / puts it back, as the command-line tool does (for every process).
  void setRemoved(CK_SLOT_ID slot, bool removed);

 private:
  TempDir tmp_;
  bool hadOld_ = false;
  std::string old_;
};

// One journalled call, copied out of the module.
struct JournalAttr {
  CK_ATTRIBUTE_TYPE type;
  bool hasValue;
  Bytes data;
  CK_ULONG len;
};
struct JournalCall {
  std::string function;
  CK_RV rv;
  CK_SLOT_ID slot;
  CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE object;
  CK_USER_TYPE userType;
  CK_ULONG pinLen;
  bool hasMechanism;
  CK_MECHANISM_TYPE mechanism;
  Bytes mechanismParam;
  std::vector<JournalAttr> templ, templ2;
  // The attribute of the (first) template with this type, or null.
  const JournalAttr* attr(CK_ATTRIBUTE_TYPE type) const;
};

// The module, loaded with dlopen (RTLD_NOW), with its journal switched on (the module
// records nothing unless a test asks for it). Throws std::runtime_error when it cannot
// be loaded or lacks an entry point.
class SoftTokenModule {
 public:
  explicit SoftTokenModule(const std::string& path = softTokenModulePath());
  ~SoftTokenModule();  // C_Finalize, clears the faults, dlclose
  SoftTokenModule(const SoftTokenModule&) = delete;
  SoftTokenModule& operator=(const SoftTokenModule&) = delete;

  CK_FUNCTION_LIST* p11() const { return p11_; }
  VEXIL_SOFTTOKEN_CONTROL* control() const { return ctl_; }
  // C_Initialize with CKF_OS_LOCKING_OK, C_Finalize.
  CK_RV initialize();
  CK_RV finalize();

  // The whole journal, and the calls of one function only.
  std::vector<JournalCall> journal() const;
  std::vector<JournalCall> journal(const std::string& function) const;

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST* p11_ = nullptr;
  VEXIL_SOFTTOKEN_CONTROL* ctl_ = nullptr;
  bool initialized_ = false;
};

// A gtest fixture: a fresh store with one token (tokenOptions()) in slot 0, the
// module loaded and initialised, faults and journal cleared.
class SoftTokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Override to change the first token, or to make none (return false).
  virtual bool firstToken(TokenOptions* o) {
    (void)o;
    return true;
  }

  // A session on the slot (read-write unless rw is false); fails the test otherwise.
  CK_SESSION_HANDLE openSession(CK_SLOT_ID slot = 0, bool rw = true);
  CK_RV login(CK_SESSION_HANDLE s, const std::string& pin = "12345678", CK_USER_TYPE user = CKU_USER);
  // The token's flags from C_GetTokenInfo; fails the test when the call fails.
  CK_FLAGS tokenFlags(CK_SLOT_ID slot = 0);
  // A data object (a token object unless `token` is false); its handle, or
  // CK_INVALID_HANDLE with a test failure.
  CK_OBJECT_HANDLE createData(CK_SESSION_HANDLE s, const std::string& label, bool token = true,
                              bool destroyable = true);

  std::unique_ptr<SoftTokenStore> store_;
  std::unique_ptr<SoftTokenModule> module_;
  CK_FUNCTION_LIST* p11_ = nullptr;
  VEXIL_SOFTTOKEN_CONTROL* ctl_ = nullptr;
};

}  // namespace vexiltest

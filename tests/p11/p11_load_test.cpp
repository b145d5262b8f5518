// Module loading and the context.
#include "p11_test_helpers.h"

#include <cstring>

namespace vexiltest {
namespace {

#ifndef VEXIL_NO_VENDOR_MODULE
#error "VEXIL_NO_VENDOR_MODULE must name the test module without C_VendorGetFunctionList"
#endif

// Fixture whose tests start with a context in ctx_ that holds no module yet, so each test picks
// for itself when to load and from which path. Most go through PKCS11_CTX_load; the last one uses
// the lower-level loader directly.
class LoadTest : public P11Test {};

TEST_F(LoadTest, LoadsAndReadsModuleTexts) {
  load();
  EXPECT_STREQ("Norda Co.", ctx_->manufacturer);
  ASSERT_NE(nullptr, ctx_->description);
  size_t n = strlen(ctx_->description);
  EXPECT_GT(n, 0u);
  // Text fields in PKCS#11 info structures are blank-padded to a fixed width, so a last character
  // other than a blank shows that the padding was cut off.
  EXPECT_NE(' ', ctx_->description[n - 1]);
  EXPECT_NE(nullptr, PRIVCTX(ctx_)->functionList);
  EXPECT_NE(nullptr, PRIVCTX(ctx_)->vendorFunctionList);
  EXPECT_EQ(PKCS11_MODULE_TAG, PRIVCTX(ctx_)->moduleHandle->tag);
  EXPECT_TRUE(drainErrors().empty());
}

TEST_F(LoadTest, SecondLoadRefusedAndReloadAfterUnload) {
  load();
  LoadedModule* first = PRIVCTX(ctx_)->moduleHandle;
  // The refusal must leave the first module in place, which is why its pointer is kept and
  // compared afterwards.
  EXPECT_EQ(-1, PKCS11_CTX_load(ctx_, softTokenModulePath()));
  EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_MODULE_LOADED_ERROR)}, drainErrors());
  EXPECT_EQ(first, PRIVCTX(ctx_)->moduleHandle);

  // The journal still holds the calls made while loading; without them, C_Finalize is the one call
  // expected from the unload.
  ctl_->journal_clear();
  EXPECT_EQ(CKR_OK, static_cast<CK_RV>(PKCS11_CTX_unload(ctx_)));
  EXPECT_EQ(std::vector<std::string>{"C_Finalize"}, calls());
  EXPECT_EQ(nullptr, PRIVCTX(ctx_)->moduleHandle);
  // Without a module: no module call, CKR_ARGUMENTS_BAD.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, static_cast<CK_RV>(PKCS11_CTX_unload(ctx_)));
  EXPECT_TRUE(calls().empty());

  load();
  // A non-null handle would not prove that the reloaded module works; enumerating its slots makes
  // it answer real calls.
  PKCS11_SLOT* slots = nullptr;
  unsigned n = 0;
  ASSERT_EQ(0, PKCS11_enumerate_slots(ctx_, &slots, &n));
  EXPECT_EQ(1u, n);
  PKCS11_release_all_slots(ctx_, slots, n);
}

TEST_F(LoadTest, UnloadableModulesRefused) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"no C_VendorGetFunctionList", VEXIL_NO_VENDOR_MODULE},
      {"no such file", "/nonexistent/libvexilpkcs11.so"},
      {"not a library", "/etc/hostname"},
      {"null path", nullptr},
  };
  // A missing file, a missing symbol and a null path all end in the same single reason,
  // PKCS11_R_LOAD_MODULE_ERROR, and leave no handle behind.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(-1, PKCS11_CTX_load(ctx_, row.path));
    EXPECT_EQ(Records{rec(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_LOAD_MODULE_ERROR)}, drainErrors());
    EXPECT_EQ(nullptr, PRIVCTX(ctx_)->moduleHandle);
  }
  load();  // the context is still usable
}

TEST_F(LoadTest, InitializeAndInfoAnswers) {
  struct Case {
    const char* name;
    bool finalizeFirst;
    const char* function;
    CK_RV rv;
    int result;
    Records errors;
  } cases[] = {
      {"fresh module", true, nullptr, CKR_OK, 0, {}},
      {"already initialised", false, nullptr, CKR_OK, 0, {}},
      {"already initialised, injected", false, "C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED, 0, {}},
      {"C_Initialize fails", false, "C_Initialize", CKR_DEVICE_ERROR, -1,
       {rec(PKCS11_F_PKCS11_CTX_LOAD, CKR_DEVICE_ERROR)}},
      {"C_GetInfo fails", false, "C_GetInfo", CKR_GENERAL_ERROR, -1,
       {rec(PKCS11_F_PKCS11_CTX_LOAD, CKR_GENERAL_ERROR)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The module is normally initialised already, and PKCS11_CTX_load counts that answer as
    // success. Only after finalize() does C_Initialize itself succeed.
    if (row.finalizeFirst) module_->finalize();
    if (row.function) fault(row.function, row.rv);
    EXPECT_EQ(row.result, PKCS11_CTX_load(ctx_, softTokenModulePath()));
    EXPECT_EQ(row.errors, drainErrors());
    // The module stays in the context either way; a failed load leaves no texts.
    EXPECT_NE(nullptr, PRIVCTX(ctx_)->moduleHandle);
    EXPECT_EQ(row.result == 0, ctx_->manufacturer != nullptr);
    // A context that still holds a module would refuse the next row's load, so each row ends with
    // a new one. Faults go before initialize(), so that none is left armed for it.
    PKCS11_CTX_unload(ctx_);
    PKCS11_CTX_free(ctx_);
    ctx_ = PKCS11_CTX_new();
    ctl_->clear_faults();
    module_->initialize();
  }
}

TEST_F(LoadTest, UnloadModuleChecksItsRecord) {
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pkcs11_unload_module(nullptr));
  // The tag differs from PKCS11_MODULE_TAG, so the record must be refused before anything in it is
  // used or released; it lives on the stack.
  LoadedModule fake = {0x12345678, nullptr};
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pkcs11_unload_module(&fake));

  CK_FUNCTION_LIST_PTR list = nullptr;
  void* vendor = nullptr;
  // The caller owns the returned record and gives it back through pkcs11_unload_module; both
  // function lists come back through the out parameters.
  LoadedModule* m = pkcs11_load_module(softTokenModulePath(), &list, &vendor);
  ASSERT_NE(nullptr, m);
  EXPECT_NE(nullptr, list);
  EXPECT_NE(nullptr, vendor);
  EXPECT_EQ(CKR_OK, pkcs11_unload_module(m));
  EXPECT_EQ(nullptr, pkcs11_load_module(nullptr, &list, &vendor));
}

}  // namespace
}  // namespace vexiltest

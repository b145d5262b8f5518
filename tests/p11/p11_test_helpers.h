// Shared pieces of the token library tests: a fixture that loads the soft token
// through the library, reads the library's error records and the module's journal.
#pragma once

#include "softtoken_fixture.h"

#include <openssl/err.h>

#include <string>
#include <vector>

#include "tokenlib.h"
#include "tokenlib_private.h"

namespace vexiltest {

// One error of library 128 as the library recorded it: function text and reason.
struct Recorded {
  std::string function;
  int reason;
  bool operator==(const Recorded& o) const { return function == o.function && reason == o.reason; }
};

inline std::ostream& operator<<(std::ostream& os, const Recorded& r) {
  return os << "(" << r.function << ", 0x" << std::hex << r.reason << std::dec << ")";
}

// The text the library records for a function code.
inline std::string fn(int code) {
  const char* t = PKCS11_function_text(code);
  return t ? t : "func(" + std::to_string(code) + ")";
}

inline Recorded rec(int function, unsigned long reason) { return {fn(function), static_cast<int>(reason & 0xFFF)}; }

// Drains the calling thread's error queue; errors of other libraries show as "lib(N)".
inline std::vector<Recorded> drainErrors() {
  std::vector<Recorded> out;
  const char* func = nullptr;
  unsigned long e;
  while ((e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
    if (ERR_GET_LIB(e) == ERR_LIB_PKCS11)
      out.push_back({func ? func : "", ERR_GET_REASON(e)});
    else
      out.push_back({"lib(" + std::to_string(ERR_GET_LIB(e)) + ")", ERR_GET_REASON(e)});
  }
  return out;
}

using Records = std::vector<Recorded>;

// The soft token with the library's context loaded on it (the module is already
// initialised by the fixture, so the library's C_Initialize meets
// CKR_CRYPTOKI_ALREADY_INITIALIZED, which it accepts).
class P11Test : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    ERR_clear_error();
    ctx_ = PKCS11_CTX_new();
    ASSERT_NE(nullptr, ctx_);
  }

  void TearDown() override {
    releaseSlots();
    if (ctx_) {
      PKCS11_CTX_unload(ctx_);
      PKCS11_CTX_free(ctx_);
    }
    ERR_clear_error();
    SoftTokenTest::TearDown();
  }

  void load() { ASSERT_EQ(0, PKCS11_CTX_load(ctx_, softTokenModulePath())) << testing::PrintToString(drainErrors()); }

  // Loads when needed and enumerates the slots, then clears the journal.
  void enumerate() {
    if (!PRIVCTX(ctx_)->moduleHandle) load();
    releaseSlots();
    ASSERT_EQ(0, PKCS11_enumerate_slots(ctx_, &slots_, &nslots_)) << testing::PrintToString(drainErrors());
    ctl_->journal_clear();
  }

  void releaseSlots() {
    if (slots_) PKCS11_release_all_slots(ctx_, slots_, nslots_);
    slots_ = nullptr;
    nslots_ = 0;
  }

  PKCS11_SLOT* slot(unsigned i = 0) { return &slots_[i]; }
  PKCS11_TOKEN* token(unsigned i = 0) { return slots_[i].token; }
  SlotPrivate* spriv(unsigned i = 0) { return slots_[i].privatePart; }
  TokenPrivate* tpriv(unsigned i = 0) { return slots_[i].token->privatePart; }

  // Names of the journalled module calls since the last clear; clears the journal.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : module_->journal()) out.push_back(c.function);
    ctl_->journal_clear();
    return out;
  }

  void fault(const char* function, CK_RV rv, CK_ULONG nth = 1, CK_ULONG times = 1) {
    ASSERT_EQ(CKR_OK, ctl_->inject_fault(function, nth, times, rv));
  }

  // Loads both caches so that a test can see whether they are dropped.
  void loadCaches(unsigned i = 0) {
    PKCS11_KEY* keys;
    PKCS11_CERT* certs;
    unsigned n;
    ASSERT_EQ(0, PKCS11_enumerate_keys(token(i), &keys, &n));
    ASSERT_EQ(0, PKCS11_enumerate_certs(token(i), &certs, &n));
  }
  bool cachesLoaded(unsigned i = 0) { return tpriv(i)->keyCount >= 0 && tpriv(i)->certCount >= 0; }
  bool cachesDropped(unsigned i = 0) { return tpriv(i)->keyCount < 0 && tpriv(i)->certCount < 0; }

  PKCS11_CTX* ctx_ = nullptr;
  PKCS11_SLOT* slots_ = nullptr;
  unsigned nslots_ = 0;
};

}  // namespace vexiltest

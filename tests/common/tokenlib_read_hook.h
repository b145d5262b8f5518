// A hook in front of the token library's attribute reads, for tests that make another
// process change the token at one exact moment: between a search and the read of what it
// found.
//
//   ReadHook hook(ctx, 3, [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object) { ... });
//   ...  // the library's third C_GetAttributeValue from now runs the action first
//   EXPECT_TRUE(hook.ran());
//
// The library's context gets a copy of its module table whose C_GetAttributeValue is the
// hook's; the object puts the module's own table back when it goes. One hook at a time.
#pragma once

#include <functional>
#include <utility>

#include "tokenlib_private.h"

namespace vexiltest {

class ReadHook {
 public:
  using Action = std::function<void(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)>;

  ReadHook(PKCS11_CTX* ctx, unsigned nth, Action action) : ctx_(ctx) {
    real_ = PRIVCTX(ctx)->functionList;
    table_ = *real_;
    table_.C_GetAttributeValue = getAttributeValue;
    reads_ = 0;
    nth_ = nth;
    action_ = std::move(action);
    PRIVCTX(ctx)->functionList = &table_;
  }
  ~ReadHook() {
    PRIVCTX(ctx_)->functionList = real_;
    action_ = nullptr;
  }
  ReadHook(const ReadHook&) = delete;
  ReadHook& operator=(const ReadHook&) = delete;

  // Whether a read met the action.
  bool ran() const { return !action_; }
  // The module's own table, for reads of the test that the hook must not count.
  static CK_FUNCTION_LIST* module() { return real_; }

 private:
  static CK_RV getAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    if (action_ && ++reads_ == nth_) {
      Action run = std::move(action_);
      action_ = nullptr;
      run(s, object);
    }
    return real_->C_GetAttributeValue(s, object, t, n);
  }

  PKCS11_CTX* ctx_;
  static inline CK_FUNCTION_LIST table_;
  static inline CK_FUNCTION_LIST* real_ = nullptr;
  static inline unsigned reads_ = 0, nth_ = 0;
  static inline Action action_;
};

}  // namespace vexiltest

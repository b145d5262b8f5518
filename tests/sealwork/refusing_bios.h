// An OpenSSL wrapper that, when told, fails to make memory BIOs or filters or to chain
// them, queuing nothing (as a failed allocation may): what the callers answer shows.
#pragma once

#include <string>

#include "OpensslException.h"
#include "OpensslImplementation.h"

namespace biofaults {

enum class Refuse { kNothing, kMemoryBio, kFilter, kPush };

class RefusingBios : public OpensslImplementation {
 public:
  Refuse refuse = Refuse::kNothing;

  BIO* BIO_new(const BIO_METHOD* type) const override {
    const bool memory = type == OpensslImplementation::BIO_s_mem();
    if (refuse == (memory ? Refuse::kMemoryBio : Refuse::kFilter)) return nullptr;
    return OpensslImplementation::BIO_new(type);
  }
  BIO* BIO_new_mem_buf(const void* buf, int len) const override {
    return refuse == Refuse::kMemoryBio ? nullptr : OpensslImplementation::BIO_new_mem_buf(buf, len);
  }
  BIO* BIO_push(BIO* b, BIO* append) const override {
    return refuse == Refuse::kPush ? nullptr : OpensslImplementation::BIO_push(b, append);
  }
};

// What fn throws: the OpensslException's text, "no exception" or "another exception".
template <typename Fn>
std::string failure(Fn fn) {
  try {
    fn();
  } catch (const OpensslException& e) {
    return e.what();
  } catch (...) {
    return "another exception";
  }
  return "no exception";
}

}  // namespace biofaults

#include "OpensslException.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>

#include "OpensslErrorHandler.h"
#include "OpensslWrapper.h"
#include "tokenlib.h"

namespace {

// OpenSSL 3 no longer packs a function code into the error: the function's name (the
// token library records "PKCS11_CTX_load" and the like) lives only in the queued entry.
// Read it before the entry is taken; a wrapper that is not the real OpenSSL leaves the
// real queue alone, so the name is used only when the entry is the one reported, and
// only for the token library's errors, whose text has always named the function.
// ERR_peek_error_all directly: the wrapper does not carry it.
std::string oldestFunction(unsigned long* error) {
  const char* function = nullptr;
  *error = ERR_peek_error_all(nullptr, nullptr, &function, nullptr, nullptr);
  return function ? function : "";
}

}  // namespace

OpensslException::OpensslException(const OpensslWrapper* wrapper) : OpensslException(wrapper, "") {}

OpensslException::OpensslException(const OpensslWrapper* wrapper, const char* step)
    : m_wrapper(wrapper), m_code(1) {
  unsigned long peeked = 0;
  const std::string function = oldestFunction(&peeked);
  const unsigned long error = m_wrapper->ERR_get_error();
  // ERR_GET_LIB directly: bit arithmetic in OpenSSL's header, no call.
  const bool named = error != 0 && error == peeked && ERR_GET_LIB(error) == ERR_LIB_PKCS11;
  report(error, named ? function.c_str() : "", step);
}

OpensslException::OpensslException(const OpensslWrapper* wrapper, unsigned long error)
    : m_wrapper(wrapper), m_code(1) {
  report(error, "", "");
}

void OpensslException::report(unsigned long error, const char* function, const char* step) {
  m_code = OpensslErrorHandler::instance().errorCode(error);

  while (m_wrapper->ERR_get_error_line_data(nullptr, nullptr, nullptr, nullptr) != 0) {
  }

  // OpenSSL 3 writes "error:<code>:<library>::<reason>" and, when that does not fit the
  // buffer, a short numeric form instead; use a buffer that fits, name the function
  // between library and reason, and cut the result to 255 characters.
  char text[4096];
  m_wrapper->ERR_error_string_n(error, text, sizeof text);
  std::string message = text;
  if (*function) {
    // ERR_lib_error_string directly: the wrapper does not carry it.
    const char* library = ERR_lib_error_string(error);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "error:%08lX:", error);
    std::string head = std::string(prefix) + (library ? library : "") + ":";
    if (library && message.compare(0, head.size() + 1, head + ":") == 0) message.insert(head.size(), function);
  }
  // Many calls fail without queuing anything, and OpenSSL's text of error 0 says nothing
  // ("error:00000000:lib(0)::reason(0)"): the step names what failed instead.
  if (error == 0 && step && *step) message = step;
  std::strncpy(m_message, message.c_str(), sizeof m_message - 1);
  m_message[sizeof m_message - 1] = '\0';
}

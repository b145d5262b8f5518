// The exceptions of the PKI core: each class has a fixed error code and a fixed message,
// which the page receives. Throw them through BOOST_THROW_EXCEPTION so that the throw
// site is recorded for the diagnostic log.
//
// Not every failure that reaches the page is one of these. The PIN cache and the
// credential store throw standard exceptions for their file and store failures (the
// serialization library's archive_exception, std::system_error, std::runtime_error and
// CredentialStoreError), and so do the libraries the core uses (a lock error, a date out
// of range). For a std::exception that is not an Exception the page receives code 1 and
// the exception's own message.
#pragma once

#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

namespace exception_tags {
struct comment;
struct cert_handle;
}  // namespace exception_tags

// Free text attached to an exception, either by its constructor or at the throw site:
//   BOOST_THROW_EXCEPTION(OpensslException(openssl) << tag_comment("can't parse extension"));
typedef boost::error_info<exception_tags::comment, std::string> tag_comment;

// The certificate handle that CertificateNotFoundException was looking for.
typedef boost::error_info<exception_tags::cert_handle, std::string> tag_cert_handle;

class Exception : public virtual std::exception, public virtual boost::exception {
 public:
  Exception() {}
  // Attaches `comment` as tag_comment; it must be a valid text.
  explicit Exception(const char* comment) { *this << tag_comment(comment); }
  virtual ~Exception() noexcept {}

  virtual const char* what() const noexcept override = 0;
  virtual int errorCode() const = 0;
};

// The code and the message of one class.
#define SEALWORK_EXCEPTION_TEXT(code, message)                          \
  const char* what() const noexcept override { return message; }      \
  int errorCode() const override { return code; }

#define SEALWORK_EXCEPTION(Name, code, message)                          \
  class Name : public Exception {                                        \
   public:                                                               \
    Name() {}                                                            \
    SEALWORK_EXCEPTION_TEXT(code, message)                               \
  }

#define SEALWORK_EXCEPTION_WITH_COMMENT(Name, code, message)             \
  class Name : public Exception {                                        \
   public:                                                               \
    Name() {}                                                            \
    explicit Name(const char* comment) : Exception(comment) {}           \
    SEALWORK_EXCEPTION_TEXT(code, message)                               \
  }

SEALWORK_EXCEPTION(FatalException, 1, "Awesome fatal error happened");
SEALWORK_EXCEPTION_WITH_COMMENT(BadParamsException, 2, "Bad parameters");
SEALWORK_EXCEPTION(DeviceNotFoundException, 3, "No device has been found");
SEALWORK_EXCEPTION(WrongCertificateCategoryException, 5, "Wrong certificate category");
SEALWORK_EXCEPTION(CertificateExistsException, 6, "Certificate already exists");
SEALWORK_EXCEPTION(PinChangedException, 8, "PIN has been changed unexpectedly");
SEALWORK_EXCEPTION(InvalidSessionException, 9, "Session state been changed unexpectedly");
SEALWORK_EXCEPTION(InternalErrorException, 12, "Internal error");
SEALWORK_EXCEPTION_WITH_COMMENT(NoCaCertificatesFoundException, 13, "No CA certificates found");
SEALWORK_EXCEPTION(NotLoggedInException, 108, "User login required to perform an operation");
SEALWORK_EXCEPTION(KeyNotFoundException, 109, "No key has been found");
// Carries tag_cert_handle, attached at the throw site.
SEALWORK_EXCEPTION(CertificateNotFoundException, 111, "No certificate has been found");
SEALWORK_EXCEPTION(Base64DecodeException, 1101, "Error while decoding base64");

#undef SEALWORK_EXCEPTION
#undef SEALWORK_EXCEPTION_WITH_COMMENT
#undef SEALWORK_EXCEPTION_TEXT

// The exception classes: codes, texts and the information they carry.
#include <cstring>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Exception.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "TokenLibWrapper.h"
#include "tokenlib.h"

namespace {

// Throws each exception class and checks that it arrives intact whether caught as itself, as
// Exception, as std::exception or as boost::exception. The templates turn a class into plain
// function pointers, so one table can hold a thrower and a checker beside the expected code and
// text. A second test reads back the comment and certificate handle that travel as Boost error
// info.
template <typename E>
void throwAtSite() {
  // The macro also attaches the throwing function and line, which the table test looks for later.
  BOOST_THROW_EXCEPTION(E());
}

// The thrown copy is caught as its own class, with its code and text.
template <typename E>
void expectCaughtAsItself(int code, const char* text) {
  // The handler for the class itself comes first; anything else that arrives ends in the catch-all
  // and counts as a failure.
  try {
    throwAtSite<E>();
    ADD_FAILURE() << "nothing thrown";
  } catch (const E& e) {
    EXPECT_EQ(code, e.errorCode());
    EXPECT_STREQ(text, e.what());
  } catch (...) {
    ADD_FAILURE() << "not caught as its own class";
  }
}

TEST(Exceptions, EachClassCaughtAsItselfAndItsBases) {
  struct Case {
    const char* name;
    void (*raise)();
    void (*caughtAsItself)(int, const char*);
    int code;
    const char* text;
  };
// The class name is turned into a string for the trace, and both templates are instantiated for
// that class.
#define CASE(Class, code, text) {#Class, &throwAtSite<Class>, &expectCaughtAsItself<Class>, code, text}
  const Case cases[] = {
      CASE(FatalException, 1, "Awesome fatal error happened"),
      CASE(BadParamsException, 2, "Bad parameters"),
      CASE(DeviceNotFoundException, 3, "No device has been found"),
      CASE(WrongCertificateCategoryException, 5, "Wrong certificate category"),
      CASE(CertificateExistsException, 6, "Certificate already exists"),
      CASE(PinChangedException, 8, "PIN has been changed unexpectedly"),
      CASE(InvalidSessionException, 9, "Session state been changed unexpectedly"),
      CASE(InternalErrorException, 12, "Internal error"),
      CASE(NoCaCertificatesFoundException, 13, "No CA certificates found"),
      CASE(NotLoggedInException, 108, "User login required to perform an operation"),
      CASE(KeyNotFoundException, 109, "No key has been found"),
      CASE(CertificateNotFoundException, 111, "No certificate has been found"),
      CASE(Base64DecodeException, 1101, "Error while decoding base64"),
  };
#undef CASE
  // Each row throws four times: once inside caughtAsItself and once for each base class below.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    row.caughtAsItself(row.code, row.text);
    try {
      row.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(row.code, e.errorCode());
      EXPECT_STREQ(row.text, e.what());
      EXPECT_NE(nullptr, boost::get_error_info<boost::throw_function>(e));
      EXPECT_NE(nullptr, boost::get_error_info<boost::throw_line>(e));
      // A default-constructed exception must carry no comment at all, not an empty one.
      EXPECT_EQ(nullptr, boost::get_error_info<tag_comment>(e));
    }
    try {
      row.raise();
    } catch (const std::exception& e) {
      EXPECT_STREQ(row.text, e.what());
      // The static type here is std::exception, so the cast shows that the caught object is still
      // the full Exception.
      EXPECT_NE(nullptr, dynamic_cast<const Exception*>(&e));
    }
    try {
      row.raise();
    } catch (const boost::exception& e) {
      // boost::exception offers neither code nor text, so the handler has to cast across to
      // Exception to read them.
      const Exception* core = dynamic_cast<const Exception*>(&e);
      ASSERT_NE(nullptr, core);
      EXPECT_EQ(row.code, core->errorCode());
    }
  }
}

TEST(Exceptions, CommentsAndCertificateHandle) {
  try {
    BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
  } catch (const BadParamsException& e) {
    // The pointer is null when no comment was attached, so the test stops here before the next
    // line dereferences it.
    ASSERT_NE(nullptr, boost::get_error_info<tag_comment>(e));
    EXPECT_EQ("Cant decode hex string", *boost::get_error_info<tag_comment>(e));
  }
  try {
    BOOST_THROW_EXCEPTION(NoCaCertificatesFoundException("CA certificates not found, but verifyCertificate option is true"));
  } catch (const Exception& e) {
    // Caught through the base class, the exception still has the derived class's code and its
    // comment.
    EXPECT_EQ(13, e.errorCode());
    EXPECT_EQ("CA certificates not found, but verifyCertificate option is true", *boost::get_error_info<tag_comment>(e));
  }
  try {
    // The handle is attached before the throw, and the handler below shows that attaching it keeps
    // the exception's own class.
    BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle("0a:1b"));
  } catch (const CertificateNotFoundException& e) {
    ASSERT_NE(nullptr, boost::get_error_info<tag_cert_handle>(e));
    EXPECT_EQ("0a:1b", *boost::get_error_info<tag_cert_handle>(e));
  }
}

}  // namespace

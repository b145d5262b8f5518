// Exceptions, the OpenSSL error table and the two wrapper singletons.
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
#include "p11/tokenlib.h"

namespace {

// Records an error the way the token library does: library, reason and function name.
void raise(int library, int reason, const char* function = "test_function") {
  // ERR_new opens a fresh queue entry and the next two calls fill it in. Called without it, they
  // would overwrite the newest entry already there, so several errors raised in a row would not
  // stay apart.
  ERR_new();
  ERR_set_debug("test.cpp", 1, function);
  ERR_set_error(library, reason, nullptr);
}

// Keeps the thread's error queue empty around each test. An exception built from the queue takes
// its oldest entry, so a leftover from an earlier test would decide the code instead of the error
// raised here.
class OpensslErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected messages hold texts such as "PKCS11 library" and "PIN incorrect"; OpenSSL can
    // print them only after they are registered.
    ERR_load_PKCS11_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  const OpensslWrapper* openssl = OpensslWrapper::instance();
};

// Throws a default-made E through the Boost macro. As a template without parameters it gives one
// plain function pointer per class, which the table of cases below can store.
template <typename E>
void throwAtSite() {
  BOOST_THROW_EXCEPTION(E());
}

// The thrown copy is caught as its own class, with its code and text.
template <typename E>
void expectCaughtAsItself(int code, const char* text) {
  // The macro throws an object of a class derived from E, so the handler for E must still match.
  // The last handler turns any other type into a test failure instead of letting it end the test.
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

// Runs each class through four throws: caught as itself, as Exception, as std::exception and as
// boost::exception. Code and text must survive whichever base the handler names.
TEST(Exceptions, EachClassCaughtAsItselfAndItsBases) {
  struct Case {
    const char* name;
    // Function pointers hide the exception type, so rows for different classes fit in one array
    // and one loop.
    void (*raise)();
    void (*caughtAsItself)(int, const char*);
    int code;
    const char* text;
  };
// Builds a row from the class name: CASE(FatalException, 1, ...) yields the string
// "FatalException" for the trace and the two template instances for that class. The macro is
// undefined right after the table, as CASE is too common a name to leave behind.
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
  for (const Case& row : cases) {
    // Names the row in every failure message below, as all rows share the same source lines.
    SCOPED_TRACE(row.name);
    row.caughtAsItself(row.code, row.text);
    try {
      row.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(row.code, e.errorCode());
      EXPECT_STREQ(row.text, e.what());
      // The macro attaches the function and line of the throw. No comment was given to the
      // constructor, so that lookup must yield null rather than an empty string.
      EXPECT_NE(nullptr, boost::get_error_info<boost::throw_function>(e));
      EXPECT_NE(nullptr, boost::get_error_info<boost::throw_line>(e));
      EXPECT_EQ(nullptr, boost::get_error_info<tag_comment>(e));
    }
    try {
      row.raise();
    } catch (const std::exception& e) {
      EXPECT_STREQ(row.text, e.what());
      // A handler that knows just the standard base can still get back to Exception, and so to the
      // error code.
      EXPECT_NE(nullptr, dynamic_cast<const Exception*>(&e));
    }
    try {
      row.raise();
    } catch (const boost::exception& e) {
      // boost::exception has no error code of its own, so the code is reached by a cast across to
      // Exception.
      const Exception* core = dynamic_cast<const Exception*>(&e);
      // Stops the test here, as the next line dereferences the pointer.
      ASSERT_NE(nullptr, core);
      EXPECT_EQ(row.code, core->errorCode());
    }
  }
}

// Checks the data carried beside code and text: a comment given to the constructor, and a
// certificate handle added with <<. Both are read back from the caught object, so they must
// survive the copy made by the throw.
TEST(Exceptions, CommentsAndCertificateHandle) {
  try {
    BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
  } catch (const BadParamsException& e) {
    ASSERT_NE(nullptr, boost::get_error_info<tag_comment>(e));
    EXPECT_EQ("Cant decode hex string", *boost::get_error_info<tag_comment>(e));
  }
  try {
    // Caught below as the base class, to show that the comment is reachable without knowing the
    // concrete type.
    BOOST_THROW_EXCEPTION(NoCaCertificatesFoundException("CA certificates not found, but verifyCertificate option is true"));
  } catch (const Exception& e) {
    EXPECT_EQ(13, e.errorCode());
    EXPECT_EQ("CA certificates not found, but verifyCertificate option is true", *boost::get_error_info<tag_comment>(e));
  }
  try {
    // The handle is streamed in before the macro sees the object, and the expression keeps its
    // class, so the handler for CertificateNotFoundException still matches.
    BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle("0a:1b"));
  } catch (const CertificateNotFoundException& e) {
    ASSERT_NE(nullptr, boost::get_error_info<tag_cert_handle>(e));
    EXPECT_EQ("0a:1b", *boost::get_error_info<tag_cert_handle>(e));
  }
}

// Maps pairs of library and reason to the codes callers see. Library 128 is the token library; its
// reasons are either Cryptoki return values, such as 0xA0 for a wrong PIN, or its own numbers,
// here from 1025 up. A pair without a code of its own gives 1, as for reason 0x05.
TEST_F(OpensslErrors, TableRows) {
  struct Case {
    const char* name;
    int library;
    int reason;
    int code;
  };
  const Case cases[] = {
      {"session handle invalid", 128, 0xB3, 113},
      {"PIN incorrect", 128, 0xA0, 105},
      {"PIN locked", 128, 0xA4, 106},
      {"PIN length", 128, 0xA2, 104},
      {"user not logged in", 128, 0x101, 108},
      {"cryptoki not initialized", 128, 0x190, 101},
      {"host memory", 128, 0x02, 102},
      {"device memory", 128, 0x31, 102},
      {"key type inconsistent", 128, 0x63, 114},
      {"load module", 128, 1025, 101},
      {"already loaded", 128, 1026, 101},
      {"symbol not found", 128, 1027, 101},
      {"no session", 128, 1029, 101},
      {"insufficient memory", 128, 1032, 102},
      {"key has no id: own row", 128, 1033, 1},
      {"key id not unique", 128, 1034, 110},
      {"key not found", 128, 1035, 109},
      {"certificate hash not unique: no row", 128, 1036, 1},
      {"certificate not found", 128, 1037, 111},
      {"unlisted CK_RV", 128, 0x05, 1},
      {"ASN.1 any reason", ERR_LIB_ASN1, ASN1_R_TOO_LONG, 1102},
      {"ASN.1 reason 0", ERR_LIB_ASN1, 0, 1102},
      {"PEM bad base64", ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE, 1101},
      {"PEM other reason", ERR_LIB_PEM, PEM_R_NO_START_LINE, 1103},
      {"EVP", ERR_LIB_EVP, EVP_R_BAD_DECRYPT, 1},
      {"X509", ERR_LIB_X509, 1033, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    raise(row.library, row.reason);
    // The constructor reads the queue, so it must run after raise. It also has to leave the queue
    // empty, or the next row would get this row's error.
    OpensslException e(openssl);
    EXPECT_EQ(row.code, e.errorCode());
    EXPECT_EQ(0UL, ERR_peek_error());
  }
}

// Only library and reason may choose the code: the same 0xB3 gives 113 under three function names
// and with extra text attached.
TEST_F(OpensslErrors, CodeIgnoresFunctionAndData) {
  for (const char* function : {"PKCS11_login", "PKCS11_get_session_info", "func(35)"}) {
    SCOPED_TRACE(function);
    raise(128, 0xB3, function);
    // Attaches to the newest entry, so it has to follow raise.
    ERR_add_error_data(1, "extra");
    EXPECT_EQ(113, OpensslException(openssl).errorCode());
  }
}

// Uses errors that OpenSSL itself queues, possibly several per failure, rather than ones made by
// raise.
TEST_F(OpensslErrors, RealAsn1AndPemFailures) {
  // A SEQUENCE tag, then a two-byte length of 0x7fff, which is 32767 bytes, with a single byte of
  // content behind it. The decoder must therefore refuse it.
  const unsigned char garbage[] = {0x30, 0x82, 0x7f, 0xff, 0x01};
  const unsigned char* p = garbage;
  ASSERT_EQ(nullptr, d2i_X509(nullptr, &p, sizeof garbage));
  EXPECT_EQ(1102, OpensslException(openssl).errorCode());

  struct Case {
    const char* name;
    const char* pem;
    int code;
  };
  // The first text has no BEGIN line at all. The second has both marker lines but characters
  // outside the base64 alphabet between them, so the two fail for different PEM reasons and get
  // different codes.
  const Case cases[] = {
      {"no certificate block", "hello\n", 1103},
      {"damaged base64", "-----BEGIN CERTIFICATE-----\nMII*&^%\n-----END CERTIFICATE-----\n", 1101},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A length of -1 makes OpenSSL measure the string itself. The BIO reads the literal in place,
    // so it needs no copy.
    BIO* bio = BIO_new_mem_buf(row.pem, -1);
    EXPECT_EQ(nullptr, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    OpensslException e(openssl);
    EXPECT_EQ(row.code, e.errorCode()) << e.what();
  }
}

TEST_F(OpensslErrors, GostEngineErrorIsNotTokenLibrary) {
  ENGINE* gost = ENGINE_by_id("gost");
  ASSERT_NE(nullptr, gost) << "the GOST engine is not installed";
  // ENGINE_by_id gave a structural reference and this adds a functional one; the end of the test
  // gives back both, with ENGINE_finish and ENGINE_free.
  ASSERT_EQ(1, ENGINE_init(gost));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gost);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx));
  // Drops whatever the set-up queued, so that the error looked at below comes from the refused
  // parameter set.
  ERR_clear_error();
  // Failure may be 0 or negative, hence the comparison instead of a fixed value.
  EXPECT_LE(EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "no such set"), 0);
  const unsigned long error = ERR_peek_error();
  ASSERT_NE(0UL, error);
  // An engine error numbered 128 could have its reason mistaken for one of the token library's, so
  // the numbers must differ before the code of 1 means anything.
  EXPECT_NE(128, ERR_GET_LIB(error));
  EXPECT_EQ(1, OpensslException(openssl).errorCode());
  EVP_PKEY_CTX_free(ctx);
  ENGINE_finish(gost);
  ENGINE_free(gost);
}

// With three errors queued, the first decides both code and message: 105 for the wrong PIN, not
// 1103 or 113 from the later two. The later ones are dropped with it.
TEST_F(OpensslErrors, OldestOfThreeNamesTheFunction) {
  raise(128, 0xA0, "PKCS11_login");
  raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  raise(128, 0xB3, "PKCS11_get_session_info");
  OpensslException e(openssl);
  EXPECT_EQ(105, e.errorCode());
  // The number packs library and reason: 128 shifted left by 23 bits is 0x40000000, plus 0xA0 for
  // the reason.
  EXPECT_STREQ("error:400000A0:PKCS11 library:PKCS11_login:PIN incorrect", e.what());
  EXPECT_EQ(0UL, ERR_peek_error());
}

// Covers a caller that has already taken an error off the queue. The exception must describe that
// error, 1101, and not the two raised afterwards, yet still empty the queue.
TEST_F(OpensslErrors, TwoArgumentFormReportsTheGivenError) {
  raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
  const unsigned long taken = ERR_get_error();
  raise(128, 0xA4);
  raise(128, 0xA0);
  OpensslException e(openssl, taken);
  EXPECT_EQ(1101, e.errorCode());
  char expected[256];
  ERR_error_string_n(taken, expected, sizeof expected);
  EXPECT_STREQ(expected, e.what());
  EXPECT_EQ(0UL, ERR_peek_error());
}

// With nothing queued the exception is still usable: code 1 and OpenSSL's own text for error 0.
TEST_F(OpensslErrors, EmptyQueueGivesOne) {
  OpensslException e(openssl);
  EXPECT_EQ(1, e.errorCode());
  char expected[256];
  ERR_error_string_n(0, expected, sizeof expected);
  EXPECT_STREQ(expected, e.what());
}

TEST_F(OpensslErrors, LongMessageIsCutAndTerminated) {
  // These are static because OpenSSL keeps pointers to the table and its strings after the load.
  // The order matters too: the table takes the library number and the address of the long text, so
  // both must exist first.
  static const std::string longReason(300, 'r');
  static const int library = ERR_get_next_error_library();
  // Not const, as loading writes to the entries. The row of zero and null ends the table.
  static ERR_STRING_DATA texts[] = {
      {ERR_PACK(library, 0, 0), "long library"},
      {ERR_PACK(library, 0, 7), longReason.c_str()},
      {0, nullptr},
  };
  ERR_load_strings(library, texts);
  raise(library, 7);
  OpensslException e(openssl);
  char head[64];
  // The prefix is 29 characters long, so the whole message would be 329. The two colons in a row
  // are an empty function field, although raise did set a function name.
  std::snprintf(head, sizeof head, "error:%08lX:long library::", static_cast<unsigned long>(ERR_PACK(library, 0, 7)));
  // Cut at 255 characters, the message keeps the prefix and 226 of the 300 letters; with the
  // terminator that makes 256 bytes.
  const std::string expected = (head + longReason).substr(0, 255);
  EXPECT_EQ(255u, std::strlen(e.what()));
  EXPECT_EQ(expected, e.what());
}

// The operations whose OpenSSL 1.0.1 function is gone or changed in OpenSSL 3.
TEST_F(OpensslErrors, ReplacedFunctionsStillDoTheirJob) {
  OPENSSL_STACK* stack = openssl->sk_new_null();
  ASSERT_NE(nullptr, stack);
  // Static, so that the callback below can count without a capture and still convert to a plain
  // function pointer.
  static int freed = 0;
  // A push returns the new number of elements, hence 1 and then 2.
  EXPECT_EQ(1, openssl->sk_push(stack, OPENSSL_strdup("a")));
  EXPECT_EQ(2, openssl->sk_push(stack, OPENSSL_strdup("b")));
  EXPECT_EQ(2, openssl->sk_num(stack));
  EXPECT_STREQ("b", static_cast<const char*>(openssl->sk_value(stack, 1)));
  // Popping hands the element to the caller, who frees it. One element stays behind, so the
  // callback below runs once.
  char* popped = static_cast<char*>(openssl->sk_pop(stack));
  EXPECT_STREQ("b", popped);
  openssl->CRYPTO_free(popped);
  // Frees each remaining element through the callback and then the stack itself, which must not be
  // used afterwards; sk_free, used further down, releases just the stack.
  openssl->sk_pop_free(stack, [](void* p) {
    ++freed;
    OPENSSL_free(p);
  });
  EXPECT_EQ(1, freed);
  OPENSSL_STACK* empty = openssl->sk_new_null();
  openssl->sk_free(empty);

  raise(128, 0xA0, "PKCS11_login");
  ERR_add_error_data(1, "detail");
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  // Takes the entry off the queue and reports where it was raised. The file and line are those
  // that raise sets, and the flag says that the data is readable text.
  const unsigned long error = openssl->ERR_get_error_line_data(&file, &line, &data, &flags);
  EXPECT_EQ(ERR_PACK(128, 0, 0xA0), error);
  EXPECT_STREQ("test.cpp", file);
  EXPECT_EQ(1, line);
  EXPECT_STREQ("detail", data);
  EXPECT_TRUE(flags & ERR_TXT_STRING);

  EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_TRUE(a && b);
  // The comparison gives 1 for equal keys and 0 for different ones; other failures are negative,
  // so testing for exact values matters.
  EXPECT_EQ(1, openssl->EVP_PKEY_cmp(a, a));
  EXPECT_EQ(0, openssl->EVP_PKEY_cmp(a, b));
  openssl->EVP_PKEY_free(a);
  openssl->EVP_PKEY_free(b);

  openssl->OPENSSL_add_all_algorithms_noconf();
  EXPECT_NE(nullptr, openssl->EVP_get_digestbyname("SHA256"));
  // None of these calls may tear down the library for the rest of the process: the digest must
  // still be found after them.
  openssl->EVP_cleanup();
  openssl->ENGINE_cleanup();
  openssl->OBJ_cleanup();
  openssl->ERR_free_strings();
  EXPECT_NE(nullptr, openssl->EVP_get_digestbyname("SHA256"));
}

// instance() twice gives one object, release() without one does nothing, and after
// release() instance() makes a new object that works.
template <typename Wrapper>
void expectSingleton(void (*use)(const Wrapper*)) {
  // The first call drops an instance that an earlier test may have left, so that the second is
  // sure to run without one.
  Wrapper::release();
  Wrapper::release();  // without an instance: nothing happens
  const Wrapper* first = Wrapper::instance();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, Wrapper::instance());
  Wrapper::release();
  Wrapper::release();
  // Not compared with the first pointer, as a new object may be placed at the old address.
  const Wrapper* second = Wrapper::instance();
  ASSERT_NE(nullptr, second);
  // A stale object would be caught here by the sanitizer build.
  use(second);
  EXPECT_EQ(second, Wrapper::instance());
  Wrapper::release();
}

TEST(Singletons, SameObjectNewAfterRelease) {
  {
    SCOPED_TRACE("OpensslWrapper");
    expectSingleton<OpensslWrapper>([](const OpensslWrapper* openssl) { EXPECT_EQ(0UL, openssl->ERR_get_error()); });
  }
  {
    SCOPED_TRACE("TokenLibWrapper");
    // Making and freeing a context goes through the new object's members, so it shows more than a
    // non-null pointer would.
    expectSingleton<TokenLibWrapper>([](const TokenLibWrapper* lib) {
      PKCS11_ctx_st* ctx = lib->CTX_new();
      ASSERT_NE(nullptr, ctx);
      lib->CTX_free(ctx);
    });
  }
}

}  // namespace

// OpenSSL errors as exceptions: the error table, the message and the queue.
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
#include "openssl_errors_fixture.h"
#include "tokenlib.h"

namespace {

// Each row queues a single error, builds the exception from it and compares the code. Code 1 is
// the fallback for whatever has no more specific code, so a row expecting 1 cannot tell a listed
// reason from an unlisted one.
TEST_F(OpensslErrors, TableRows) {
  struct Case {
    const char* name;
    int library;
    int reason;
    int code;
  };
  // Library 128 and PEM are told apart by reason, so 0xA0 gives 105 and 0xA4 gives 106, while
  // ASN.1 gives 1102 even for reason 0.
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
    OpensslException e(openssl);
    EXPECT_EQ(row.code, e.errorCode());
    // The constructor must leave the queue empty. An error left over would be older than the next
    // row's and would decide that row's code.
    EXPECT_EQ(0UL, ERR_peek_error());
  }
}

TEST_F(OpensslErrors, CodeIgnoresFunctionAndData) {
  for (const char* function : {"PKCS11_login", "PKCS11_get_session_info", "func(35)"}) {
    SCOPED_TRACE(function);
    raise(128, 0xB3, function);
    // The extra data attaches to the error just raised and adds no second entry to the queue.
    ERR_add_error_data(1, "extra");
    EXPECT_EQ(113, OpensslException(openssl).errorCode());
  }
}

TEST_F(OpensslErrors, RealAsn1AndPemFailures) {
  const unsigned char garbage[] = {0x30, 0x82, 0x7f, 0xff, 0x01};
  // d2i_X509 takes the address of a pointer it may advance, so it gets this separate one instead
  // of the array.
  const unsigned char* p = garbage;
  ASSERT_EQ(nullptr, d2i_X509(nullptr, &p, sizeof garbage));
  EXPECT_EQ(1102, OpensslException(openssl).errorCode());

  struct Case {
    const char* name;
    const char* pem;
    int code;
  };
  const Case cases[] = {
      {"no certificate block", "hello\n", 1103},
      {"damaged base64", "-----BEGIN CERTIFICATE-----\nMII*&^%\n-----END CERTIFICATE-----\n", 1101},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Length -1 makes OpenSSL measure the text with strlen. The BIO reads the text in place, so
    // the text must outlive it.
    BIO* bio = BIO_new_mem_buf(row.pem, -1);
    EXPECT_EQ(nullptr, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // Freeing the BIO does not touch the error queue, so the failure can still be read here.
    OpensslException e(openssl);
    EXPECT_EQ(row.code, e.errorCode()) << e.what();
  }
}

TEST_F(OpensslErrors, GostEngineErrorIsNotTokenLibrary) {
  ENGINE* gost = ENGINE_by_id("gost");
  ASSERT_NE(nullptr, gost) << "the GOST engine is not installed";
  ASSERT_EQ(1, ENGINE_init(gost));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gost);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx));
  // Drops whatever the setup calls queued, so that the error examined below comes from the refused
  // parameter set.
  ERR_clear_error();
  EXPECT_LE(EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "no such set"), 0);
  const unsigned long error = ERR_peek_error();
  ASSERT_NE(0UL, error);
  // The engine reports under its own library number. Were it 128, its reasons would be looked up
  // as token library codes.
  EXPECT_NE(128, ERR_GET_LIB(error));
  EXPECT_EQ(1, OpensslException(openssl).errorCode());
  // The context goes before the engine it uses. ENGINE_finish then gives back the reference from
  // ENGINE_init, and ENGINE_free the one from ENGINE_by_id.
  EVP_PKEY_CTX_free(ctx);
  ENGINE_finish(gost);
  ENGINE_free(gost);
}

// The first error raised decides both code and text: 0xA0 gives 105, where the last one, 0xB3,
// would give 113. In the message, library 128 shifted left by 23 bits is 0x40000000, and adding
// the reason makes 400000A0.
TEST_F(OpensslErrors, OldestOfThreeNamesTheFunction) {
  raise(128, 0xA0, "PKCS11_login");
  raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  raise(128, 0xB3, "PKCS11_get_session_info");
  OpensslException e(openssl);
  EXPECT_EQ(105, e.errorCode());
  EXPECT_STREQ("error:400000A0:PKCS11 library:PKCS11_login:PIN incorrect", e.what());
  EXPECT_EQ(0UL, ERR_peek_error());
}

TEST_F(OpensslErrors, TwoArgumentFormReportsTheGivenError) {
  raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
  // ERR_get_error removes the PEM error, leaving just the two token errors queued. The exception
  // must still report 1101 from the value passed in, not 106 from the queue, and must empty the
  // queue as well.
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

TEST_F(OpensslErrors, EmptyQueueGivesOne) {
  OpensslException e(openssl);
  EXPECT_EQ(1, e.errorCode());
  char expected[256];
  ERR_error_string_n(0, expected, sizeof expected);
  EXPECT_STREQ(expected, e.what());
}

// A step's text stands in only for an empty queue; a queued error keeps its code and text.
TEST_F(OpensslErrors, StepTextOnlyWhenNothingIsQueued) {
  const char kStep[] = "The thing could not be read: it is empty";
  struct Case {
    const char* name;
    int library;  // 0: nothing queued
    int reason;
    int code;
  };
  const Case cases[] = {
      {"nothing queued", 0, 0, 1},
      {"PEM error", ERR_LIB_PEM, PEM_R_NO_START_LINE, 1103},
      {"token library error, its function named", 128, 0xA0, 105},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string expected = kStep;
    if (row.library) {
      raise(row.library, row.reason, "PKCS11_login");
      // Building this exception empties the queue, so the same error has to be raised again for
      // the one under test.
      expected = OpensslException(openssl).what();
      raise(row.library, row.reason, "PKCS11_login");
      // A newer error behind the first checks that the step form also reports the oldest.
      raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    }
    OpensslException e(openssl, kStep);
    EXPECT_EQ(row.code, e.errorCode());
    EXPECT_EQ(expected, e.what());
    EXPECT_EQ(0UL, ERR_peek_error());
  }
  // No step: OpenSSL's text of error 0, as the one-argument form gives it.
  EXPECT_STREQ(OpensslException(openssl).what(), OpensslException(openssl, "").what());
}

TEST_F(OpensslErrors, LongMessageIsCutAndTerminated) {
  static const std::string longReason(300, 'r');
  static const int library = ERR_get_next_error_library();
  // OpenSSL keeps pointers to this table and its strings, so they are static and outlive the test.
  // The entry with reason 0 names the library.
  static ERR_STRING_DATA texts[] = {
      {ERR_PACK(library, 0, 0), "long library"},
      {ERR_PACK(library, 0, 7), longReason.c_str()},
      {0, nullptr},
  };
  ERR_load_strings(library, texts);
  raise(library, 7);
  OpensslException e(openssl);
  char head[64];
  std::snprintf(head, sizeof head, "error:%08lX:long library::", static_cast<unsigned long>(ERR_PACK(library, 0, 7)));
  // The head takes 29 characters, so 226 of the 300 letters fit into the 255 that remain beside
  // the terminating null of a 256-byte buffer.
  const std::string expected = (head + longReason).substr(0, 255);
  EXPECT_EQ(255u, std::strlen(e.what()));
  EXPECT_EQ(expected, e.what());
}

}  // namespace

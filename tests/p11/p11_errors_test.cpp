// Error reporting: library 128, function and reason texts, and the library
// number kept when OpenSSL's dynamic "gost" engine loads.
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "tokenlib.h"
#include "tokenlib_private.h"

namespace {

// Prints the error queue into strings, one per record, and empties it on the way. The callback
// takes no captures, so the vector reaches it through the user pointer; returning 1 asks for the
// next record.
std::vector<std::string> printedErrors() {
  std::vector<std::string> lines;
  ERR_print_errors_cb(
      [](const char* str, size_t len, void* u) {
        static_cast<std::vector<std::string>*>(u)->emplace_back(str, len);
        return 1;
      },
      &lines);
  return lines;
}

// OpenSSL's error queue belongs to the thread and outlives a test, so it is cleared before each
// one. The texts have to be loaded first, or the lookups would find no strings.
class ErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_PKCS11_strings();
    ERR_clear_error();
  }
};

// The library's own reasons keep their numbers (the PKI core's error table
// and the page see them) and their texts; so do the module answers' texts.
TEST_F(ErrorTest, ReasonTexts) {
  // Module answers and the library's own reasons share one number space. The own ones start at
  // 1025, above the standard answers listed here (the highest is 0x1A1, or 417), and stay below
  // the 4096 that fit into the reason field.
  struct Case {
    unsigned long reason;
    // Written as a literal and not taken from the constant, so renumbering the constant fails the
    // test.
    unsigned long number;  // the fixed value of the constant
    const char* text;      // nullptr: no text
  } cases[] = {
      {PKCS11_R_LOAD_MODULE_ERROR, 1025, "Unable to load PKCS#11 module"},
      {PKCS11_R_MODULE_LOADED_ERROR, 1026, "Already loaded module for PKCS11 context"},
      {PKCS11_R_SYMBOL_NOT_FOUND_ERROR, 1027, "Symbol not found in PKCS#11 module"},
      {PKCS11_R_NOT_SUPPORTED, 1028, "Not supported"},
      {PKCS11_R_NO_SESSION, 1029, "No session open"},
      {PKCS11_R_BUFFER_TOO_SMALL, 1031, nullptr},
      {PKCS11_R_NO_MEMORY, 1032, "Insufficient memory"},
      {PKCS11_R_KEY_NO_ID, 1033, "Unable get key ID or key has no ID"},
      {PKCS11_R_KEY_ID_NOT_UNIQUE, 1034, "Multiple keys have the same ID"},
      {PKCS11_R_KEY_NOT_FOUND, 1035, "Key not found in cache"},
      {PKCS11_R_CERT_DIGEST_NOT_UNIQUE, 1036, "Multiple certificates have the same hash"},
      {PKCS11_R_CERT_NOT_FOUND, 1037, "Certificate not found in cache"},
      {PKCS11_R_NOT_GOST_KEY, 1038, nullptr},
      {CKR_CANCEL, 0x1, "Cancel"},
      {CKR_CANT_LOCK, 0xA, "Cannott lock"},
      {CKR_PIN_INCORRECT, 0xA0, "PIN incorrect"},
      {CKR_SESSION_READ_WRITE_SO_EXISTS, 0xB8, "Read/write SO session exists"},
      {CKR_TOKEN_NOT_PRESENT, 0xE0, "No PKCS#11 token present"},
      {CKR_BUFFER_TOO_SMALL, 0x150, "Buffer too small"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x191, "Cryptoki already initialized"},
      {CKR_MUTEX_NOT_LOCKED, 0x1A1, "Mutex not locked"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(row.number, row.reason);
    const char* text = ERR_reason_error_string(ERR_PACK(ERR_LIB_PKCS11, 0, row.reason));
    if (row.text == nullptr) {
      // A missing text is pinned like any other: adding one for such a reason fails here. Reason
      // 1031 has none, while the module's CKR_BUFFER_TOO_SMALL does.
      EXPECT_EQ(nullptr, text);
      continue;
    }
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ(row.text, text);
  }
  EXPECT_STREQ("PKCS11 library", ERR_lib_error_string(ERR_PACK(ERR_LIB_PKCS11, 0, PKCS11_R_LOAD_MODULE_ERROR)));
}

// Every return value of the PKCS#11 standard has a text of its own.
TEST_F(ErrorTest, EveryReturnValueHasItsOwnText) {
  // The list is kept by hand, so a return value is only checked once it has been added here.
  const CK_RV values[] = {
      CKR_CANCEL, CKR_HOST_MEMORY, CKR_SLOT_ID_INVALID, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD,
      CKR_NO_EVENT, CKR_NEED_TO_CREATE_THREADS, CKR_CANT_LOCK, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_SENSITIVE,
      CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE,
      CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_ENCRYPTED_DATA_INVALID,
      CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_SUPPORTED,
      CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_NOT_NEEDED, CKR_KEY_CHANGED,
      CKR_KEY_NEEDED, CKR_KEY_INDIGESTIBLE, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_NOT_WRAPPABLE,
      CKR_KEY_UNEXTRACTABLE, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OBJECT_HANDLE_INVALID,
      CKR_OPERATION_ACTIVE, CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE,
      CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_CLOSED, CKR_SESSION_COUNT, CKR_SESSION_HANDLE_INVALID,
      CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_READ_ONLY, CKR_SESSION_EXISTS, CKR_SESSION_READ_ONLY_EXISTS,
      CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE, CKR_TEMPLATE_INCOMPLETE,
      CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED,
      CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
      CKR_USER_ALREADY_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TYPE_INVALID,
      CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_TOO_MANY_TYPES, CKR_WRAPPED_KEY_INVALID,
      CKR_WRAPPED_KEY_LEN_RANGE, CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE,
      CKR_WRAPPING_KEY_TYPE_INCONSISTENT, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG,
      CKR_DOMAIN_PARAMS_INVALID, CKR_BUFFER_TOO_SMALL, CKR_SAVED_STATE_INVALID, CKR_INFORMATION_SENSITIVE,
      CKR_STATE_UNSAVEABLE, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_MUTEX_BAD,
      CKR_MUTEX_NOT_LOCKED,
  };
  // Maps each text to the first return value that had it.
  std::map<std::string, CK_RV> seen;
  for (CK_RV rv : values) {
    SCOPED_TRACE(rv);
    const char* text = ERR_reason_error_string(ERR_PACK(ERR_LIB_PKCS11, 0, rv));
    // This must be fatal, because building the map key from a null pointer would be undefined.
    ASSERT_NE(nullptr, text);
    EXPECT_STRNE("", text);
    // emplace does not replace an existing entry. For a repeated text, second is false and first
    // points at the earlier entry, whose value the message prints.
    auto added = seen.emplace(text, rv);
    EXPECT_TRUE(added.second) << "\"" << text << "\" is also the text of 0x" << std::hex << added.first->second;
  }
}

TEST_F(ErrorTest, OneLineTextCarriesTheFunction) {
  struct Case {
    const char* name;
    int function;
    unsigned long reason;
    // The reason as it survives packing. The field has 12 bits, so CKR_VENDOR_DEFINED | 0x123,
    // which is 0x80000123, comes back as 0x123. For the other rows both reasons are equal.
    unsigned long packedReason;
    // The part of the printed line that follows the error code. The vendor-defined row stops after
    // the function name and leaves the reason's wording open.
    std::string text;
  } cases[] = {
      {"own reason", PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_LOAD_MODULE_ERROR, PKCS11_R_LOAD_MODULE_ERROR,
       ":PKCS11 library:PKCS11_CTX_load:Unable to load PKCS#11 module:"},
      {"module answer", PKCS11_F_PKCS11_LOGIN, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT,
       ":PKCS11 library:PKCS11_login:PIN incorrect:"},
      {"function without text", PKCS11_F_PKCS11_GENERATE_RANDOM, CKR_RANDOM_NO_RNG, CKR_RANDOM_NO_RNG,
       ":PKCS11 library:func(21):Random no rng:"},
      {"vendor-defined answer", PKCS11_F_PKEY_GOST01_CP_SIGN, CKR_VENDOR_DEFINED | 0x123, 0x123,
       ":PKCS11 library:pkey_gost01_cp_sign:"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    PKCS11err(row.function, row.reason);
    // Peeking leaves the record in the queue, where printedErrors still has to find it.
    unsigned long e = ERR_peek_error();
    EXPECT_EQ(ERR_LIB_PKCS11, ERR_GET_LIB(e));
    EXPECT_EQ(row.packedReason, static_cast<unsigned long>(ERR_GET_REASON(e)));
    auto lines = printedErrors();
    ASSERT_EQ(1u, lines.size());
    char code[32];
    snprintf(code, sizeof(code), "error:%08lX", e);
    // The line also holds the thread before this part and the source position after it, so a
    // substring is searched. For the first row the library is 128, the function 1 and the reason
    // 1025 (0x401), which gives "error:80001401" followed by the text.
    EXPECT_NE(std::string::npos, lines[0].find(code + row.text)) << lines[0];
  }
}

// Function codes keep their numbers (a function without a text shows as
// "func(<number>)") and their texts.
TEST_F(ErrorTest, FunctionTexts) {
  // As with the reasons, the number stands as a literal beside the constant, so a change of either
  // the code or its text is noticed.
  struct Case {
    int function;
    int number;        // the fixed value of the constant
    const char* text;  // nullptr: no text
  } cases[] = {
      {PKCS11_F_PKCS11_CTX_LOAD, 1, "PKCS11_CTX_load"},
      {PKCS11_F_PKCS11_ENUM_SLOTS, 2, "PKCS11_enum_slots"},
      {PKCS11_F_PKCS11_OPEN_SESSION, 4, "PKCS11_open_session"},
      {PKCS11_F_PKCS11_ENUM_KEYS, 6, "PKCS11_enum_keys"},
      {PKCS11_F_PKCS11_ENUM_CERTS, 12, "PKCS11_enum_certs"},
      {PKCS11_F_PKCS11_GENERATE_KEY, 17, "PKCS11_generate_key"},
      {PKCS11_F_PKCS11_SEED_RANDOM, 20, nullptr},
      {PKCS11_F_PKCS11_GENERATE_RANDOM, 21, nullptr},
      {PKCS11_F_PKCS11_GETSESSIONINFO, 23, "PKCS11_get_session_info"},
      {PKCS11_F_PKCS11_SETATTR, 24, nullptr},
      {PKCS11_F_PKCS11_DELETE_KEY, 25, "PKCS11_delete_key"},
      {PKCS11_F_PKCS11_GETATTR, 26, nullptr},
      {PKCS11_F_PKCS11_DELETE_CERT, 27, nullptr},
      {PKCS11_F_PKCS11_INIT_CERT, 28, nullptr},
      {PKCS11_F_PKEY_GOST01_CP_SIGN, 32, "pkey_gost01_cp_sign"},
      {PKCS11_F_PKCS11_KEY_WRAP, 34, "PKCS11_key_wrap"},
      {PKCS11_F_PKCS11_GOST_KEY, 35, nullptr},
      {PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, 39, "PKCS11_symmetric_decrypt"},
      {PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY, 43, "PKCS11_import_symmetric_key"},
      {PKCS11_F_PKCS11_DIGEST_FINAL, 46, "PKCS11_digest_final"},
      {PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, 47, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(row.number, row.function);
    if (row.text == nullptr) {
      // Codes without a text must give a null pointer, not an empty string. Number 21 is one of
      // them, which is why the one-line test above expects "func(21)".
      EXPECT_EQ(nullptr, PKCS11_function_text(row.function));
    } else {
      EXPECT_STREQ(row.text, PKCS11_function_text(row.function));
    }
  }
}

// The "gost" engine numbers its error library when it loads; ours stays 128.
TEST_F(ErrorTest, GostEngineErrorsStayApart) {
  // Makes the engines known to OpenSSL; ENGINE_by_id looks among these for "gost".
  ENGINE_load_builtin_engines();
  ENGINE* gost = ENGINE_by_id("gost");
  ASSERT_NE(nullptr, gost);
  // ENGINE_by_id gives a structural reference and ENGINE_init a functional one. Each is given back
  // separately at the end, by ENGINE_free and ENGINE_finish.
  ASSERT_EQ(1, ENGINE_init(gost));
  // Whatever loading the engine left in the queue must go, because ERR_get_error below takes the
  // oldest record and it has to come from the key generation.
  ERR_clear_error();

  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gost);
  ASSERT_NE(nullptr, pctx);
  ASSERT_EQ(1, EVP_PKEY_keygen_init(pctx));
  EVP_PKEY* key = nullptr;
  // Passes for 0 and for negative results, since EVP calls report failure with either.
  EXPECT_GE(0, EVP_PKEY_keygen(pctx, &key));  // no parameter set chosen: a GOST error
  EVP_PKEY_CTX_free(pctx);
  unsigned long gostError = ERR_get_error();
  // One failure can queue several records. The rest are dropped, so the next one read is the
  // library's own.
  ERR_clear_error();
  ASSERT_NE(0ul, gostError);

  PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_LOAD_MODULE_ERROR);
  unsigned long ourError = ERR_get_error();

  EXPECT_EQ(ERR_LIB_PKCS11, ERR_GET_LIB(ourError));
  EXPECT_NE(ERR_LIB_PKCS11, ERR_GET_LIB(gostError));
  // Numbers from ERR_LIB_USER (128) upwards are for libraries outside OpenSSL itself. Together
  // with the line above, the engine must have 129 or more.
  EXPECT_GT(ERR_GET_LIB(gostError), ERR_LIB_USER - 1);
  EXPECT_STREQ("PKCS11 library", ERR_lib_error_string(ourError));
  const char* gostLib = ERR_lib_error_string(gostError);
  // A null text is accepted, since the engine need not have registered a name. What must not
  // happen is that its number finds this library's name.
  EXPECT_TRUE(gostLib == nullptr || std::string(gostLib) != "PKCS11 library");
  EXPECT_STREQ("Unable to load PKCS#11 module", ERR_reason_error_string(ourError));
  const char* gostReason = ERR_reason_error_string(gostError);
  EXPECT_TRUE(gostReason == nullptr || std::string(gostReason) != "Unable to load PKCS#11 module");
  ENGINE_finish(gost);
  ENGINE_free(gost);
}

}  // namespace

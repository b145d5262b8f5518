/* Error reporting of the token library: the library's error strings, the
 * function texts and the record of a failure. */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tokenlib_private.h"

/* ---- Error texts ---- */

typedef struct {
    /* One of the PKCS11_F_* codes, as handed to PKCS11err. */
    int code;
    /* A string literal; PKCS11_function_text hands out this very pointer, so receivers must not
       free it. */
    const char *text;
} FunctionText;

/* Searched from the top by code, so the order of rows is free, but of two rows with the same code
   only the first would be seen. A code without a row still works and is shown by a placeholder;
   PKCS11_F_PKCS11_GOST_KEY, for one, has no row of its own. */
static const FunctionText kFunctionTexts[] = {
    {PKCS11_F_PKCS11_CTX_LOAD, "PKCS11_CTX_load"},
    {PKCS11_F_PKCS11_ENUM_SLOTS, "PKCS11_enum_slots"},
    {PKCS11_F_PKCS11_CHECK_TOKEN, "PKCS11_check_token"},
    {PKCS11_F_PKCS11_OPEN_SESSION, "PKCS11_open_session"},
    {PKCS11_F_PKCS11_LOGIN, "PKCS11_login"},
    {PKCS11_F_PKCS11_ENUM_KEYS, "PKCS11_enum_keys"},
    {PKCS11_F_PKCS11_GET_KEY, "PKCS11_get_key"},
    {PKCS11_F_PKCS11_RSA_DECRYPT, "PKCS11_rsa_decrypt"},
    {PKCS11_F_PKCS11_RSA_ENCRYPT, "PKCS11_rsa_encrypt"},
    {PKCS11_F_PKCS11_RSA_SIGN, "PKCS11_rsa_sign"},
    {PKCS11_F_PKCS11_RSA_VERIFY, "PKCS11_rsa_verify"},
    {PKCS11_F_PKCS11_ENUM_CERTS, "PKCS11_enum_certs"},
    {PKCS11_F_PKCS11_INIT_TOKEN, "PKCS11_init_token"},
    {PKCS11_F_PKCS11_INIT_PIN, "PKCS11_init_pin"},
    {PKCS11_F_PKCS11_LOGOUT, "PKCS11_logout"},
    {PKCS11_F_PKCS11_STORE_PRIVATE_KEY, "PKCS11_store_private_key"},
    {PKCS11_F_PKCS11_GENERATE_KEY, "PKCS11_generate_key"},
    {PKCS11_F_PKCS11_STORE_PUBLIC_KEY, "PKCS11_store_public_key"},
    {PKCS11_F_PKCS11_STORE_CERTIFICATE, "PKCS11_store_certificate"},
    {PKCS11_F_PKCS11_CHANGE_PIN, "PKCS11_change_pin"},
    {PKCS11_F_PKCS11_GETSESSIONINFO, "PKCS11_get_session_info"},
    {PKCS11_F_PKCS11_DELETE_KEY, "PKCS11_delete_key"},
    {PKCS11_F_PKEY_GOST01_CP_SIGN, "pkey_gost01_cp_sign"},
    {PKCS11_F_PKCS11_VKO_COMPUTE_KEY, "PKCS11_VKO_compute_key"},
    {PKCS11_F_PKCS11_KEY_WRAP, "PKCS11_key_wrap"},
    {PKCS11_F_PKCS11_KEY_UNWRAP, "PKCS11_key_unwrap"},
    {PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT, "PKCS11_symmetric_encrypt"},
    {PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, "PKCS11_symmetric_decrypt"},
    {PKCS11_F_PKCS11_FIND_SECRET_KEY_BY_LABEL, "PKCS11_find_secret_key_by_label"},
    {PKCS11_F_PKCS11_GENERATE_GOST_SYMMETRIC_KEY, "PKCS11_generate_gost_symmetric_key"},
    {PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY, "PKCS11_delete_symmetric_key"},
    {PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY, "PKCS11_import_symmetric_key"},
    {PKCS11_F_PKCS11_DIGEST_INIT, "PKCS11_digest_init"},
    {PKCS11_F_PKCS11_DIGEST_UPDATE, "PKCS11_digest_update"},
    {PKCS11_F_PKCS11_DIGEST_FINAL, "PKCS11_digest_final"},
};

/* Builds one row whose key is the packed library and reason number. It must equal what
   ERR_set_error packs in pkcs11_record_error, or OpenSSL finds no text. With library 128, reason
   0xA0 packs to 128 << 23 | 0xA0 = 0x400000A0. The PKCS11_R_* reasons share one number space with
   the PKCS#11 return values, so a new reason must not reuse a listed number, and must fit in the
   12 bits that are kept when an error is recorded. */
#define R(code, text) {ERR_PACK(ERR_LIB_PKCS11, 0, (code)), (text)}

/* The texts stand as callers compare them, slips included ("Unable get key
 * ID ...", "Cannott lock"): do not correct them. */
static const ERR_STRING_DATA kReasonTexts[] = {
    {ERR_PACK(ERR_LIB_PKCS11, 0, 0), "PKCS11 library"},
    R(PKCS11_R_LOAD_MODULE_ERROR, "Unable to load PKCS#11 module"),
    R(PKCS11_R_MODULE_LOADED_ERROR, "Already loaded module for PKCS11 context"),
    R(PKCS11_R_SYMBOL_NOT_FOUND_ERROR, "Symbol not found in PKCS#11 module"),
    R(PKCS11_R_NOT_SUPPORTED, "Not supported"),
    R(PKCS11_R_NO_SESSION, "No session open"),
    R(PKCS11_R_NO_MEMORY, "Insufficient memory"),
    R(PKCS11_R_KEY_NO_ID, "Unable get key ID or key has no ID"),
    R(PKCS11_R_KEY_ID_NOT_UNIQUE, "Multiple keys have the same ID"),
    R(PKCS11_R_KEY_NOT_FOUND, "Key not found in cache"),
    R(PKCS11_R_CERT_DIGEST_NOT_UNIQUE, "Multiple certificates have the same hash"),
    R(PKCS11_R_CERT_NOT_FOUND, "Certificate not found in cache"),
    /* The PKCS#11 return values. */
    R(0x1, "Cancel"),
    R(0x2, "Host memory error"),
    R(0x3, "Invalid slot ID"),
    R(0x5, "General Error"),
    R(0x6, "Function failed"),
    R(0x7, "Invalid arguments"),
    R(0x8, "No event"),
    R(0x9, "Need to create threads"),
    R(0xA, "Cannott lock"), /* as it stands: callers compare it; do not correct it */
    R(0x10, "Attribute read only"),
    R(0x11, "Attribute sensitive"),
    R(0x12, "Attribute type invalid"),
    R(0x13, "Attribute value invalid"),
    R(0x20, "Data invalid"),
    R(0x21, "Data len range"),
    R(0x30, "Device error"),
    R(0x31, "Device memory"),
    R(0x32, "Device removed"),
    R(0x40, "Encrypted data invalid"),
    R(0x41, "Encrypted data len range"),
    R(0x50, "Function canceled"),
    R(0x51, "Function not parallel"),
    R(0x54, "Function not supported"),
    R(0x60, "Key handle invalid"),
    R(0x62, "Key size range"),
    R(0x63, "Key type inconsistent"),
    R(0x64, "Key not needed"),
    R(0x65, "Key changed"),
    R(0x66, "Key needed"),
    R(0x67, "Key indigestible"),
    R(0x68, "Key function not permitted"),
    R(0x69, "Key not wrappable"),
    R(0x6A, "Key unextractable"),
    R(0x70, "Mechanism invalid"),
    R(0x71, "Mechanism param invalid"),
    R(0x82, "Object handle invalid"),
    R(0x90, "Operation active"),
    R(0x91, "Operation not initialized"),
    R(0xA0, "PIN incorrect"),
    R(0xA1, "PIN invalid"),
    R(0xA2, "Invalid PIN length"),
    R(0xA3, "PIN expired"),
    R(0xA4, "PIN locked"),
    R(0xB0, "Session closed"),
    R(0xB1, "Session count"),
    R(0xB3, "Session handle invalid"),
    R(0xB4, "Session parallel not supported"),
    R(0xB5, "Session read only"),
    R(0xB6, "Session exists"),
    R(0xB7, "Read-only session exists"),
    R(0xB8, "Read/write SO session exists"),
    R(0xC0, "Signature invalid"),
    R(0xC1, "Signature len range"),
    R(0xD0, "Incomplete template"),
    R(0xD1, "Inconsistent template"),
    R(0xE0, "No PKCS#11 token present"),
    R(0xE1, "PKCS#11 token not recognized"),
    R(0xE2, "Token write protected"),
    R(0xF0, "Unwrapping key handle invalid"),
    R(0xF1, "Unwrapping key size range"),
    R(0xF2, "Unwrapping key type inconsistent"),
    R(0x100, "User already logged in"),
    R(0x101, "User not logged in"),
    R(0x102, "User pin not initialized"),
    R(0x103, "User type invalid"),
    R(0x104, "User another is already logged in"),
    R(0x105, "User too many types"),
    R(0x110, "Wrapped key invalid"),
    R(0x112, "Wrapped key len range"),
    R(0x113, "Wrapping key handle invalid"),
    R(0x114, "Wrapping key size range"),
    R(0x115, "Wrapping key type inconsistent"),
    R(0x120, "Random seed not supported"),
    R(0x121, "Random no rng"),
    R(0x130, "Domain params invalid"),
    R(0x150, "Buffer too small"),
    R(0x160, "Saved state invalid"),
    R(0x170, "Information sensitive"),
    R(0x180, "State unsaveable"),
    R(0x190, "Cryptoki not initialized"),
    R(0x191, "Cryptoki already initialized"),
    R(0x1A0, "Mutex bad"),
    R(0x1A1, "Mutex not locked"),
    {0, NULL},
};

#undef R

/* Library number 128 is this library's fixed number, but OpenSSL 3 hands
 * the first free number (128) to whichever dynamic library asks first, as
 * the "gost" engine does when it loads. Taking it when the program starts
 * keeps it ours: nothing can load an engine before that. */
__attribute__((constructor)) static void pkcs11_reserve_error_library(void)
{
    (void)ERR_get_next_error_library();
}

/* Set by the first load and not cleared again, so later calls return at once. */
static int gStringsLoaded = 0;

/* Makes the reason texts known to OpenSSL. Errors can be recorded without this call, but they
   print with bare reason numbers until it has run. */
void ERR_load_PKCS11_strings(void)
{
    if (gStringsLoaded)
        return;
    gStringsLoaded = 1;
    /* The const variant does not patch a library number into the rows, which is why they are
       packed in full beforehand. OpenSSL keeps pointers to the rows, so the table must live as
       long as the program; the {0, NULL} row ends the load. */
    ERR_load_strings_const(kReasonTexts);
}

/* Returns NULL for a code without a row, which function_name uses as the sign to fall back to a
   placeholder. */
const char *PKCS11_function_text(int code)
{
    for (size_t i = 0; i < sizeof(kFunctionTexts) / sizeof(kFunctionTexts[0]); i++)
        if (kFunctionTexts[i].code == code)
            return kFunctionTexts[i].text;
    return NULL;
}

/* Functions without a text get OpenSSL's numbered placeholder form. */
static const char *function_name(int code)
{
    /* The index is the code, so entry 37 has to read "func(37)" and new entries may only be added
       at the end. Constant strings need no buffer that threads would share and no freeing. */
    static const char *const kPlaceholders[] = {
        "func(0)",  "func(1)",  "func(2)",  "func(3)",  "func(4)",  "func(5)",  "func(6)",  "func(7)",
        "func(8)",  "func(9)",  "func(10)", "func(11)", "func(12)", "func(13)", "func(14)", "func(15)",
        "func(16)", "func(17)", "func(18)", "func(19)", "func(20)", "func(21)", "func(22)", "func(23)",
        "func(24)", "func(25)", "func(26)", "func(27)", "func(28)", "func(29)", "func(30)", "func(31)",
        "func(32)", "func(33)", "func(34)", "func(35)", "func(36)", "func(37)", "func(38)", "func(39)",
        "func(40)", "func(41)", "func(42)", "func(43)", "func(44)", "func(45)", "func(46)", "func(47)",
    };
    /* The table goes first, so a code below 48 that has a row gets its real name and not its
       placeholder. */
    const char *text = PKCS11_function_text(code);
    if (text != NULL)
        return text;
    /* Code 47 is the last with its own placeholder; 48 and above, and negative codes, fall through
       to the plain "func". */
    if (code >= 0 && (size_t)code < sizeof(kPlaceholders) / sizeof(kPlaceholders[0]))
        return kPlaceholders[code];
    return "func";
}

/* Adds one entry to the calling thread's OpenSSL error queue. reason may be a CK_RV or one of the
   library's own PKCS11_R_* numbers. Keeping the low 12 bits leaves 0xA0 as it is, "PIN incorrect",
   but turns 0x80000005 into 0x005, which then reads "General Error". */
void pkcs11_record_error(int function, unsigned long reason, const char *file, int line)
{
    /* Has to come first: the two calls after it fill in the newest entry, and without a new one
       they would overwrite the error recorded before. */
    ERR_new();
    /* OpenSSL 3 has no function field in the packed error code, so the function travels only as
       this text. */
    ERR_set_debug(file, line, function_name(function));
    /* Vendor-defined CK_RVs keep only their low 12 bits, like every reason. */
    ERR_set_error(ERR_LIB_PKCS11, (int)(reason & 0xFFF), NULL);
}

/* The engine's error library: function and reason codes with their texts. */
#include <openssl/err.h>

#include "pkcs11_gost_internal.h"

/* Gives the engine its own slot in OpenSSL's error system, so that a failure shows the name "GOST
   engine", a function name and a reason text. The library number is drawn on first need and kept
   here; both registration and recording fetch it through the same accessor, so texts and errors
   carry the same number. Reasons reach OpenSSL's string table, while function codes are resolved
   from a local table when an error is recorded. */
static int gost_err_lib = 0;
static int gost_strings_loaded = 0;

/* A code without a row here is still recorded, but with an empty function name. */
static const struct {
    int code;
    const char *text;
} gost_functions[] = {
    {GOST_F_FILL_GOST2001_PARAMS, "fill_GOST2001_params_pkcs11"},
    {GOST_F_GET_ENCRYPTION_PARAMS, "get_encryption_params_pkcs11"},
    {GOST_F_PKEY_GOST01_CP_SIGN, "pkey_gost01_cp_sign_pkcs11"},
    {GOST_F_GOST89_GET_ASN1_PARAMETERS, "gost89_get_asn1_parameters_pkcs11"},
    {GOST_F_GOST89_SET_ASN1_PARAMETERS, "gost89_set_asn1_parameters_pkcs11"},
    {GOST_F_PKEY_GOST01CP_DECRYPT, "pkey_GOST01cp_decrypt_pkcs11"},
    {GOST_F_PKEY_GOST01CP_ENCRYPT, "pkey_GOST01cp_encrypt_pkcs11"},
    {GOST_F_PKEY_GOST_CTRL, "pkey_gost_ctrl_pkcs11"},
    {GOST_F_PKEY_GOST_INIT, "pkey_gost_init_pkcs11"},
    {GOST_F_PKCS11_RAND_BYTES, "pkcs11_rand_bytes"},
    {GOST_F_PKCS11_RAND_SEED, "pkcs11_rand_seed"},
    {GOST_F_GOST_DIGEST_INIT, "gost_digest_init"},
    {GOST_F_GOST_DIGEST_UPDATE, "gost_digest_update"},
    {GOST_F_GOST_DIGEST_FINAL, "gost_digest_final"},
    {GOST_F_PKCS11_GOST_CIPHER_INIT, "pkcs11_gost_cipher_init"},
    {GOST_F_PKCS11_GOST_CIPHER_DO, "pkcs11_gost_cipher_do"},
    {GOST_F_PKCS11_GOST_CIPHER_CLEANUP, "pkcs11_gost_cipher_cleanup"},
};

/* Filled with the library number when the texts are registered. */
static ERR_STRING_DATA gost_reasons[] = {
    {GOST_R_CANNOT_PACK_EPHEMERAL_KEY, "cannot pack ephemeral key"},
    {GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO, "error parsing key transport info"},
    {GOST_R_UNKNOWN_CIPHER_PARAMETER_SET, "unknown cipher parameter set"},
    {GOST_R_INVALID_DIGEST_TYPE, "invalid digest type"},
    {GOST_R_INVALID_IV_LENGTH, "invalid iv length"},
    {GOST_R_KEY_PARAMETERS_MISSING, "key parameters missing"},
    {GOST_R_NO_MEMORY, "no memory"},
    {GOST_R_MALLOC_FAILURE, "malloc failure"},
    {GOST_R_TOKEN_KEY_TRANSPORT_FAILED, "token key transport failed"},
    {GOST_R_PUBLIC_KEY_UNDEFINED, "public key undefined"},
    {GOST_R_RANDOM_KEY_FAILED, "random key generation failed"},
    {GOST_R_RANDOM_GENERATOR_FAILURE, "random generator failure"},
    {GOST_R_UNSUPPORTED_OPERATION, "unsupported operation"},
    {GOST_R_UNSUPPORTED_PARAMETER_SET, "unsupported parameter set"},
    {GOST_R_NO_CURRENT_TOKEN, "no current token"},
    {GOST_R_BAD_NID, "bad NID"},
    {GOST_R_CANNOT_GENERATE_EPHEMERAL_KEY, "cannot generate ephemeral key"},
    {GOST_R_CANNOT_GET_EPHEMERAL_PUBLIC_KEY, "cannot get ephemeral public key"},
    {GOST_R_TOKEN_SIGN_FAILED, "token signature failed"},
    {GOST_R_EPHEMERAL_KEY_NOT_FOUND, "ephemeral key not found"},
    {GOST_R_CANNOT_IMPORT_KEY, "cannot import key"},
    {GOST_R_CANNOT_START_ENCRYPTION, "cannot start token encryption"},
    {GOST_R_ENCRYPTION_FAILED, "token encryption failed"},
    {GOST_R_ENCRYPTION_FINAL_FAILED, "token encryption final failed"},
    {GOST_R_CANNOT_RELEASE_KEY, "cannot release token key"},
    {GOST_R_DIGEST_INIT_FAILED, "token digest init failed"},
    {GOST_R_DIGEST_UPDATE_FAILED, "token digest update failed"},
    {GOST_R_DIGEST_FINAL_FAILED, "token digest final failed"},
    {0, NULL},
};

/* The first row's code is filled in at registration, once the library number is known. */
static ERR_STRING_DATA gost_lib_name[] = {
    {0, "GOST engine"},
    {0, NULL},
};

/* Zero means that no number has been drawn yet. If OpenSSL hands out 128 first, the second draw
   gives 129, since its counter only goes up. */
int ERR_GOST_lib_pkcs11(void)
{
    if (gost_err_lib == 0) {
        gost_err_lib = ERR_get_next_error_library();
        /* 128 belongs to the token library whatever the loading order. */
        if (gost_err_lib == ERR_LIB_PKCS11)
            gost_err_lib = ERR_get_next_error_library();
    }
    return gost_err_lib;
}

void ERR_load_GOST_strings_pkcs11(void)
{
    int lib = ERR_GOST_lib_pkcs11();
    size_t i;

    if (gost_strings_loaded)
        return;
    gost_strings_loaded = 1;
    /* Must come before the load: OpenSSL stops reading a table at a zero code, so an unpacked
       first row would end it at once. */
    gost_lib_name[0].error = ERR_PACK(lib, 0, 0);
    ERR_load_strings_const(gost_lib_name);
    /* Packs in place: with library 129, reason 101 becomes 0x40800065. The end row keeps its zero
       code, which ends the table for OpenSSL. */
    for (i = 0; gost_reasons[i].string != NULL; i++)
        gost_reasons[i].error = ERR_PACK(lib, 0, (int)gost_reasons[i].error);
    /* OpenSSL keeps pointers to these rows instead of copying them, so both tables must stay
       static and unchanged from here on. */
    ERR_load_strings_const(gost_reasons);
}

const char *ERR_GOST_function_text_pkcs11(int function)
{
    size_t i;

    for (i = 0; i < sizeof(gost_functions) / sizeof(gost_functions[0]); i++)
        if (gost_functions[i].code == function)
            return gost_functions[i].text;
    return NULL;
}

/* Works before the texts are registered too: the number is drawn on demand, and only the readable
   reason is absent until then. */
void ERR_GOST_error_pkcs11(int function, int reason, const char *file, int line)
{
    const char *text = ERR_GOST_function_text_pkcs11(function);

    /* Opens a fresh queue entry, which the next two calls fill in, so it has to come first. */
    ERR_new();
    ERR_set_debug(file, line, text != NULL ? text : "");
    ERR_set_error(ERR_GOST_lib_pkcs11(), reason, NULL);
}

/* GOST 28147-89 secret keys on the token and encryption and decryption with
 * them. */
#include <string.h>

#include "tokenlib_private.h"

/* ---- GOST 28147-89 secret keys ---- */

int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN *token, const char *label, unsigned long length,
                                       unsigned long *handle)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_ATTRIBUTE attrs[9];
    /* The helper returns how many entries it filled; the label branch needs two more, so it may
       use at most seven of the nine. */
    unsigned int n = pkcs11_addattrs_gost28147_key(attrs);
    /* With a NULL label neither CKA_LABEL nor CKA_ID is added here, and length is not looked at. */
    if (label != NULL) {
        /* For the label "abcdef", length 4 gives the id "abcd", while length 20 is cut to the six
           bytes that exist. */
        size_t textLength = strlen(label);
        pkcs11_addattr_s(&attrs[n++], CKA_LABEL, label);
        /* The id is the label's first bytes; never read past its end. */
        pkcs11_addattr(&attrs[n++], CKA_ID, label, length < textLength ? length : textLength);
    }
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_GEN, NULL, 0};
    CK_OBJECT_HANDLE object;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_GenerateKey)(SESSION(slot), &mechanism, attrs, n, &object);
    /* The template is disposed of before rv is examined, so success and failure both pass through
       this call. */
    pkcs11_zap_attrs(attrs, n);
    if (rv != CKR_OK) {
        /* PKCS11_F_PKCS11_GENERATE_KEY, not ..._GENERATE_GOST_SYMMETRIC_KEY: callers compare the code. */
        PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, rv);
        return -1;
    }
    *handle = object;
    return 0;
}

/* Matches CKA_LABEL against exactly length bytes, so a mere prefix of a label finds nothing and
   label needs no terminating zero here. Several keys may share a label, hence the array of handles
   with room for maximum entries. The result of pkcs11_find_objects is returned unchanged, and
   *count is written only when it is 0. */
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN *token, const char *label, unsigned long length,
                                    unsigned long *handles, unsigned long *count, unsigned long maximum)
{
    CK_ATTRIBUTE search[3];
    unsigned int n = 0;
    pkcs11_addattr_int(&search[n++], CKA_CLASS, CKO_SECRET_KEY);
    pkcs11_addattr(&search[n++], CKA_LABEL, label, length);
    pkcs11_addattr_int(&search[n++], CKA_KEY_TYPE, CKK_GOST28147);
    /* Goes in as the capacity of handles and comes back as the number of handles found. */
    CK_ULONG found = maximum;
    /* PKCS11_F_PKCS11_GOST_KEY, not ..._FIND_SECRET_KEY_BY_LABEL: callers compare the code. */
    int result = pkcs11_find_objects(token, search, n, PKCS11_F_PKCS11_GOST_KEY, PKCS11_FIND_FINAL_AFTER_SUCCESS,
                                     handles, &found, NULL, NULL);
    pkcs11_zap_attrs(search, n);
    if (result == 0)
        *count = found;
    return result;
}

/* ---- GOST 28147-89 encryption and decryption ---- */

typedef CK_RV (*CryptInitFn)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
/* C_Encrypt and C_Decrypt have this same signature, which is what lets crypt_update serve the
   one-shot calls as well as the streaming ones. */
typedef CK_RV (*CryptUpdateFn)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
typedef CK_RV (*CryptFinalFn)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);

/* Starts an encryption or a decryption, depending on which Cryptoki entry is passed as init;
   function only selects the code recorded on failure. Key and IV are given here alone: the session
   then holds the running operation, and later update and final calls must reach that same session. */
static int crypt_init(PKCS11_TOKEN *token, CryptInitFn init, int function, unsigned long key,
                      const unsigned char *iv, unsigned long ivLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_MECHANISM mechanism = {CKM_GOST28147, (void *)iv, ivLength};
    /* PKCS#11 allows one active operation of a kind per session, so starting a second encryption
       before the first has ended fails here with CKR_OPERATION_ACTIVE. */
    CK_RV rv = init(SESSION(slot), &mechanism, key);
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    return 0;
}

/* *outLength is the capacity of out on entry and the number of bytes produced on success. On
   failure it keeps the caller's value, even if Cryptoki has put a needed size into n. With out
   NULL, PKCS#11 only reports the size, and that size is then stored in *outLength. */
static int crypt_update(PKCS11_TOKEN *token, CryptUpdateFn update, int function, const unsigned char *in,
                        unsigned long inLength, unsigned char *out, unsigned long *outLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_ULONG n = *outLength;
    CK_RV rv = update(SESSION(slot), (CK_BYTE_PTR)in, inLength, out, &n);
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    *outLength = n;
    return 0;
}

/* Fetches any output the token still holds back and ends the operation, with the same length
   contract as crypt_update. */
static int crypt_final(PKCS11_TOKEN *token, CryptFinalFn final, int function, unsigned char *out,
                       unsigned long *outLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_ULONG n = *outLength;
    CK_RV rv = final(SESSION(slot), out, &n);
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    *outLength = n;
    return 0;
}

/* The entry is taken from the token's context while the arguments are evaluated, before any helper
   runs, so token must already be valid in the caller. */
#define FN(token, name) (CRYPTOKI_CALL(TOKEN2CTX(token), name))

/* Encryption records PKCS11_F_PKCS11_GOST_KEY, not ..._SYMMETRIC_ENCRYPT, and so
 * does the one-shot C_Decrypt: callers compare the codes; do not change them. */

int PKCS11_symmetric_encrypt_init(PKCS11_TOKEN *token, unsigned long key, const unsigned char *iv,
                                  unsigned long ivLength)
{
    return crypt_init(token, FN(token, C_EncryptInit), PKCS11_F_PKCS11_GOST_KEY, key, iv, ivLength);
}

int PKCS11_symmetric_encrypt_update(PKCS11_TOKEN *token, const unsigned char *in, unsigned long inLength,
                                    unsigned char *out, unsigned long *outLength)
{
    return crypt_update(token, FN(token, C_EncryptUpdate), PKCS11_F_PKCS11_GOST_KEY, in, inLength, out, outLength);
}

int PKCS11_symmetric_encrypt_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength)
{
    return crypt_final(token, FN(token, C_EncryptFinal), PKCS11_F_PKCS11_GOST_KEY, out, outLength);
}

/* Handles the whole message in one call. C_Encrypt ends the operation by itself, so
   PKCS11_symmetric_encrypt_final must not follow. */
int PKCS11_symmetric_encrypt(PKCS11_TOKEN *token, unsigned long key, const unsigned char *in,
                             unsigned long inLength, unsigned char *out, unsigned long *outLength,
                             const unsigned char *iv, unsigned long ivLength)
{
    if (crypt_init(token, FN(token, C_EncryptInit), PKCS11_F_PKCS11_GOST_KEY, key, iv, ivLength) != 0)
        return -1;
    return crypt_update(token, FN(token, C_Encrypt), PKCS11_F_PKCS11_GOST_KEY, in, inLength, out, outLength);
}

int PKCS11_symmetric_decrypt_init(PKCS11_TOKEN *token, unsigned long key, const unsigned char *iv,
                                  unsigned long ivLength)
{
    return crypt_init(token, FN(token, C_DecryptInit), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, key, iv, ivLength);
}

int PKCS11_symmetric_decrypt_update(PKCS11_TOKEN *token, const unsigned char *in, unsigned long inLength,
                                    unsigned char *out, unsigned long *outLength)
{
    return crypt_update(token, FN(token, C_DecryptUpdate), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, in, inLength, out,
                        outLength);
}

int PKCS11_symmetric_decrypt_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength)
{
    return crypt_final(token, FN(token, C_DecryptFinal), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, out, outLength);
}

/* The two steps record different function codes, so the error shows whether starting the operation
   or processing the data failed. If the start fails, out and *outLength stay untouched. */
int PKCS11_symmetric_decrypt(PKCS11_TOKEN *token, unsigned long key, const unsigned char *in,
                             unsigned long inLength, unsigned char *out, unsigned long *outLength,
                             const unsigned char *iv, unsigned long ivLength)
{
    if (crypt_init(token, FN(token, C_DecryptInit), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, key, iv, ivLength) != 0)
        return -1;
    return crypt_update(token, FN(token, C_Decrypt), PKCS11_F_PKCS11_GOST_KEY, in, inLength, out, outLength);
}

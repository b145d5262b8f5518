/* GOST R 34.10-2001 signatures made on the token that holds the key. */
#include <stdio.h>

#include "pkcs11_gost_internal.h"

/* A signature is two 32-byte numbers, so 2 * 32 = 64 bytes. */
#define GOST2001_SIGNATURE_LENGTH 64

/* Matches by object identity, not by key value, so an equal key loaded separately is not found. On
   failure *record is NULL and *failure names the step that failed; on success *record points into
   the enumerated array and is not a copy. */
int pkcs11_find_token_key(EVP_PKEY *pkey, PKCS11_KEY **record, const char **failure)
{
    const EC_KEY *ec;
    PKCS11_TOKEN *token;
    PKCS11_KEY *keys = NULL;
    unsigned int privateCount = 0, i;

    *record = NULL;
    if (pkey == NULL || (ec = EVP_PKEY_get0(pkey)) == NULL) {
        *failure = "key error";
        return 0;
    }
    token = PKCS11_get_ec_key_token(ec);
    if (token == NULL) {
        *failure = "token error";
        return 0;
    }
    /* Here 0 means success, the reverse of this function's own result. */
    if (PKCS11_enumerate_keys(token, &keys, &privateCount) != 0) {
        *failure = "enumerate keys error";
        return 0;
    }
    /* The record whose cached OpenSSL key is this very key object (or holds
     * this very EC key). */
    for (i = 0; i < privateCount; i++) {
        EVP_PKEY *cached = keys[i].evpKey;
        if (!keys[i].isPrivate || cached == NULL)
            continue;
        if (cached == pkey || EVP_PKEY_get0(cached) == ec) {
            *record = &keys[i];
            return 1;
        }
    }
    *failure = "search key error";
    return 0;
}

int pkey_gost01_cp_sign_pkcs11(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen,
                               const unsigned char *tbs, size_t tbslen)
{
    PKCS11_KEY *record;
    const char *failure = NULL;
    unsigned long length;

    /* A NULL buffer is OpenSSL's way to ask for the size, answered without looking for the token. */
    if (sig == NULL) {
        *siglen = GOST2001_SIGNATURE_LENGTH;
        return 1;
    }
    if (!pkcs11_find_token_key(EVP_PKEY_CTX_get0_pkey(ctx), &record, &failure))
        goto err;
    /* A separate variable is needed because size_t and unsigned long can differ in width. It
       carries the buffer's room in and the signature's length out. */
    length = (unsigned long)*siglen;
    if (PKCS11_sign_GOST3410(tbs, (unsigned long)tbslen, sig, &length, record) != 0) {
        failure = "PKCS11_sign_GOST3410 error";
        goto err;
    }
    *siglen = length;
    return 1;
err:
    fprintf(stderr, "%s", failure);
    GOSTerr(GOST_F_PKEY_GOST01_CP_SIGN, GOST_R_TOKEN_SIGN_FAILED);
    return 0;
}

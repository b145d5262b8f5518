/* Signatures on the token: GOST R 34.10-2001, and the RSA functions of the
 * library's interface. */
#include <stdio.h>

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "tokenlib_private.h"

/* ---- GOST R 34.10-2001 signature ---- */

int PKCS11_sign_GOST3410(const unsigned char *hash, unsigned long hashLength, unsigned char *sig,
                         unsigned long *sigLength, const PKCS11_KEY *key)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    /* Refusal by this check leaves no error record from here; callers see only the -1. */
    if (!pkcs11_is_gost_maker(token))
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_MECHANISM mechanism = {CKM_GOSTR3410, NULL, 0};
    CK_RV rv = CRYPTOKI_CALL(ctx, C_SignInit)(SESSION(slot), &mechanism, PRIVKEY(key)->object);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
        return -1;
    }
    /* The module reads n as the capacity of sig and overwrites it with the signature's length;
       *sigLength follows only on success. */
    CK_ULONG n = *sigLength;
    rv = CRYPTOKI_CALL(ctx, C_Sign)(SESSION(slot), (CK_BYTE_PTR)hash, hashLength, sig, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
        return -1;
    }
    *sigLength = n;
    return 0;
}

/* ---- RSA ---- */

int PKCS11_private_encrypt(int flen, const unsigned char *from, unsigned char *to, const PKCS11_KEY *key,
                           int padding)
{
    /* Only value 1, RSA_PKCS1_PADDING, passes, because CKM_RSA_PKCS below makes the module apply
       exactly that padding. */
    if (padding != 1) {
        printf("pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n");
        fflush(stdout);
        return -1;
    }
    if (key == NULL || flen < 0)
        return -1;
    int size = PKCS11_get_key_size(key);
    /* With a 128-byte modulus at most 128 - 11 = 117 bytes can be signed. */
    if (size < flen + 11)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
    /* No session is opened here, so one must already exist on the key's slot. */
    CK_RV rv = CRYPTOKI_CALL(ctx, C_SignInit)(SESSION(slot), &mechanism, PRIVKEY(key)->object);
    CK_ULONG n = (CK_ULONG)size;
    if (rv == CKR_OK)
        rv = CRYPTOKI_CALL(ctx, C_Sign)(SESSION(slot), (CK_BYTE_PTR)from, (CK_ULONG)flen, to, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_RSA_SIGN, rv);
        return -1;
    }
    /* A result shorter than the modulus is not a valid RSA signature and is reported as -1. */
    return n == (CK_ULONG)size ? size : -1;
}

/* Wraps the hash in a DigestInfo, has PKCS11_private_encrypt sign it, and returns 1 on success and
   0 on any failure. *sigLength is output only; the room in sig is taken for granted as one
   modulus. */
int PKCS11_sign(int type, const unsigned char *hash, unsigned int hashLength, unsigned char *sig,
                unsigned int *sigLength, const PKCS11_KEY *key)
{
    if (key == NULL)
        return 0;
    int size = PKCS11_get_key_size(key);
    unsigned char *encoded = NULL;
    const unsigned char *input = hash;
    int inputLength = (int)hashLength;
    if (type == NID_md5_sha1) {
        /* This type has no DigestInfo: the 36 bytes are the two hashes side by side, and padding
           raises the need to 47. */
        if (hashLength != 36 || size < 47)
            return 0;
    } else {
        X509_SIG *digestInfo = X509_SIG_new();
        X509_ALGOR *alg = NULL;
        ASN1_OCTET_STRING *digest = NULL;
        ASN1_OBJECT *obj = OBJ_nid2obj(type);
        if (digestInfo == NULL || obj == NULL || OBJ_length(obj) == 0) {
            X509_SIG_free(digestInfo);
            return 0;
        }
        X509_SIG_getm(digestInfo, &alg, &digest);
        /* set0 hands obj over to the structure, while the digest bytes are copied, so freeing
           digestInfo never touches hash. */
        if (!X509_ALGOR_set0(alg, obj, V_ASN1_NULL, NULL) || !ASN1_OCTET_STRING_set(digest, hash, (int)hashLength)) {
            X509_SIG_free(digestInfo);
            return 0;
        }
        inputLength = i2d_X509_SIG(digestInfo, &encoded);
        X509_SIG_free(digestInfo);
        /* For SHA-512 the DigestInfo is 19 + 64 = 83 bytes, so a modulus below 94 bytes is refused
           here. */
        if (inputLength <= 0 || inputLength + 11 > size) {
            OPENSSL_free(encoded);
            return 0;
        }
        input = encoded;
    }
    int n = PKCS11_private_encrypt(inputLength, input, sig, key, 1);
    /* Freed before n is tested, so that a failed signature does not leak the encoding. */
    OPENSSL_free(encoded);
    if (n <= 0)
        return 0;
    *sigLength = (unsigned int)n;
    return 1;
}

/* Returns the plain text's length, -1 for arguments it rejects and 0 when the module fails, so
   callers must not test for a negative value alone. */
int PKCS11_private_decrypt(int flen, const unsigned char *from, unsigned char *to, PKCS11_KEY *key, int padding)
{
    if (padding != 1) {
        printf("pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n");
        fflush(stdout);
        return -1;
    }
    if (key == NULL || flen < 0)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
    CK_RV rv = CRYPTOKI_CALL(ctx, C_DecryptInit)(SESSION(slot), &mechanism, PRIVKEY(key)->object);
    /* The output holds as many bytes as the modulus, which bounds the input. */
    CK_ULONG n = (CK_ULONG)flen;
    if (rv == CKR_OK)
        rv = CRYPTOKI_CALL(ctx, C_Decrypt)(SESSION(slot), (CK_BYTE_PTR)from, (CK_ULONG)flen, to, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_RSA_DECRYPT, rv);
        return 0;
    }
    return (int)n;
}

int PKCS11_verify(int type, const unsigned char *hash, unsigned int hashLength, const unsigned char *sig,
                  unsigned int sigLength, PKCS11_KEY *key)
{
    (void)type;
    (void)hash;
    (void)hashLength;
    (void)sig;
    (void)sigLength;
    (void)key;
    /* Callers get a recorded reason with the -1, which sets a missing feature apart from a bad
       signature. */
    PKCS11err(PKCS11_F_PKCS11_RSA_VERIFY, PKCS11_R_NOT_SUPPORTED);
    return -1;
}

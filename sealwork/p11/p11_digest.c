/* The GOST R 34.11-94 digest on the token. */
#include "tokenlib_private.h"

/* Computes a digest on the token in three steps: init starts the operation, update feeds it data
   in as many pieces as needed, and final fetches the result. The running state lives in the
   token's session, so only init asks for a session on demand; the other two require one that is
   already there. */
static const unsigned char kGost3411CryptoPro[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

int PKCS11_digest_init(PKCS11_TOKEN *token, int flag)
{
    if (token == NULL)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand_for(slot, PKCS11_F_PKCS11_DIGEST_INIT) != 0)
        return -1;
    CK_MECHANISM mechanism = {CKM_GOSTR3411, NULL, 0};
    /* Without flag the mechanism carries no parameter at all. */
    if (flag) {
        mechanism.pParameter = (void *)kGost3411CryptoPro;
        mechanism.ulParameterLen = sizeof(kGost3411CryptoPro);
    }
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DigestInit)(SESSION(slot), &mechanism);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DIGEST_INIT, rv);
        return -1;
    }
    return 0;
}

int PKCS11_digest_update(PKCS11_TOKEN *token, const unsigned char *data, unsigned int length)
{
    if (token == NULL)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_require_session(slot, PKCS11_F_PKCS11_DIGEST_UPDATE) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DigestUpdate)(SESSION(slot), (CK_BYTE_PTR)data, length);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DIGEST_UPDATE, rv);
        return -1;
    }
    return 0;
}

/* out must have room for 32 bytes: the incoming *outLength is not read, and it is set only on
   success. */
int PKCS11_digest_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength)
{
    if (token == NULL)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_require_session(slot, PKCS11_F_PKCS11_DIGEST_FINAL) != 0)
        return -1;
    CK_ULONG n = 32; /* the output always has room for one digest */
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DigestFinal)(SESSION(slot), out, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DIGEST_FINAL, rv);
        return -1;
    }
    *outLength = n;
    return 0;
}

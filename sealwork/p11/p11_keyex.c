/* Key agreement (VKO GOST R 34.10-2001) and GOST 28147-89 key wrap and unwrap
 * on the token. */
#include "tokenlib_private.h"

/* The first entries of every secret key template of the key agreement: a
 * GOST 28147-89 session object. Answers how many. */
static unsigned int addattrs_session_secret_key(CK_ATTRIBUTE_PTR attrs)
{
    unsigned int n = 0;
    pkcs11_addattr_int(&attrs[n++], CKA_CLASS, CKO_SECRET_KEY);
    pkcs11_addattr_int(&attrs[n++], CKA_KEY_TYPE, CKK_GOST28147);
    pkcs11_addattr_bool(&attrs[n++], CKA_TOKEN, 0);
    return n;
}

/* The standard's derivation parameters of CKM_GOSTR3410_DERIVE. */
typedef struct {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} GostDeriveParams;

int pkcs11_derive_key(PKCS11_KEY *key, const unsigned char *peer, unsigned long peerLength,
                      const unsigned char *ukm, unsigned long ukmLength, CK_OBJECT_HANDLE *out)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    GostDeriveParams params = {CKD_CPDIVERSIFY_KDF, (CK_BYTE_PTR)peer, peerLength, (CK_BYTE_PTR)ukm, ukmLength};
    CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof(params)};
    CK_ATTRIBUTE attrs[3];
    unsigned int n = addattrs_session_secret_key(attrs);
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DeriveKey)(SESSION(slot), &mechanism, PRIVKEY(key)->object, attrs, n,
                                                          out);
    pkcs11_zap_attrs(attrs, n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_KEY_WRAP, rv);
        return -1;
    }
    return 0;
}

int PKCS11_wrap_key(PKCS11_KEY *key, const unsigned char *peer, int peerLength, const unsigned char *ukm,
                    unsigned long ukmLength, const unsigned char *cek, unsigned long cekLength,
                    unsigned char *out, unsigned long *outLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    if (peerLength < 0 || pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_OBJECT_HANDLE kek;
    if (pkcs11_derive_key(key, peer, (unsigned long)peerLength, ukm, ukmLength, &kek) != 0)
        return -1;

    CK_ATTRIBUTE attrs[4];
    unsigned int n = addattrs_session_secret_key(attrs);
    pkcs11_addattr(&attrs[n++], CKA_VALUE, cek, cekLength);
    CK_OBJECT_HANDLE contentKey;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_CreateObject)(SESSION(slot), attrs, n, &contentKey);
    pkcs11_zap_attrs(attrs, n);
    if (rv == CKR_OK) {
        CK_MECHANISM mechanism = {CKM_GOST28147_KEY_WRAP, (void *)ukm, ukmLength};
        CK_ULONG length = *outLength;
        rv = CRYPTOKI_CALL(ctx, C_WrapKey)(SESSION(slot), &mechanism, kek, contentKey, out, &length);
        *outLength = length;
        CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), contentKey);
    }
    CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), kek);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_KEY_WRAP, rv);
        return -1;
    }
    return 0;
}

int PKCS11_unwrap_key(PKCS11_KEY *key, const unsigned char *peer, unsigned long peerLength,
                      const unsigned char *ukm, unsigned long ukmLength, const unsigned char *wrapped,
                      unsigned long wrappedLength, unsigned char *out, unsigned long *outLength)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_OBJECT_HANDLE kek;
    if (pkcs11_derive_key(key, peer, peerLength, ukm, ukmLength, &kek) != 0)
        return -1;

    CK_ATTRIBUTE attrs[5];
    unsigned int n = addattrs_session_secret_key(attrs);
    pkcs11_addattr_bool(&attrs[n++], CKA_SENSITIVE, 0);
    pkcs11_addattr_bool(&attrs[n++], CKA_EXTRACTABLE, 1);
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_WRAP, (void *)ukm, ukmLength};
    CK_OBJECT_HANDLE contentKey;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_UnwrapKey)(SESSION(slot), &mechanism, kek, (CK_BYTE_PTR)wrapped, wrappedLength,
                                               attrs, n, &contentKey);
    pkcs11_zap_attrs(attrs, n);
    int result = -1;
    if (rv == CKR_OK) {
        size_t length = *outLength;
        result = pkcs11_getattr_var(token, contentKey, CKA_VALUE, out, &length) == 0 ? 0 : -1;
        if (result == 0)
            *outLength = length;
        CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), contentKey);
    }
    CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), kek);
    if (rv != CKR_OK) {
        /* PKCS11_F_PKCS11_KEY_WRAP, not ..._KEY_UNWRAP: callers compare the code; do not change it. */
        PKCS11err(PKCS11_F_PKCS11_KEY_WRAP, rv);
        return -1;
    }
    return result;
}

/*
 * The GOST 28147-89 cipher (NID 813) on the current token, encryption only:
 * the key is imported as a token secret-key object for the life of the
 * context and encryption runs as one staged operation in the slot's session.
 */
#include <string.h>

#include <openssl/objects.h>

#include "pkcs11_gost_internal.h"

#define GOST89_KEY_LENGTH 32
#define GOST89_IV_LENGTH 8
/* CFB mode, custom IV, init also without a key, no padding, random keys. */
#define PKCS11_GOST_CIPHER_FLAGS                                                                  \
    (EVP_CIPH_CFB_MODE | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_NO_PADDING \
     | EVP_CIPH_RAND_KEY)

struct ossl_gost_cipher_ctx_pkcs11 {
    PKCS11_SLOT *slot;     /* read at init */
    unsigned long key;     /* the imported secret-key object, 0 when none */
    int running;           /* 1 while an encryption is open on the token */
};

/* Ends the token's encryption operation with a final into a scratch buffer
 * (CFB leaves nothing to write; a real buffer makes it a final rather than a
 * length query). 1, or 0 when the token refused. */
static int end_encryption(PKCS11_TOKEN *token)
{
    unsigned char tail[GOST89_IV_LENGTH];
    unsigned long length = sizeof(tail);
    int ok = PKCS11_symmetric_encrypt_final(token, tail, &length) == 0;

    OPENSSL_cleanse(tail, sizeof(tail));
    return ok;
}

/* Ends a running encryption and deletes the key object: 1, or 0 when the
 * token refused either step (the key handle is forgotten either way). */
static int release_key(struct ossl_gost_cipher_ctx_pkcs11 *c)
{
    PKCS11_TOKEN *token = c->slot != NULL ? c->slot->token : NULL;
    int ok = 1;

    if (token == NULL || c->key == 0) {
        c->key = 0;
        c->running = 0;
        return 1;
    }
    if (c->running) {
        ok = end_encryption(token);
        c->running = 0;
    }
    if (PKCS11_delete_symmetric_key(token, c->key) != 0)
        ok = 0;
    c->key = 0;
    return ok;
}

static int pkcs11_gost_cipher_init(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv,
                                   int enc)
{
    struct ossl_gost_cipher_ctx_pkcs11 *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    PKCS11_SLOT *slot = NULL;
    unsigned char *ctx_iv;

    if (c == NULL)
        return 0;
    if (enc != 1) {
        GOSTerr(GOST_F_PKCS11_GOST_CIPHER_INIT, GOST_R_UNSUPPORTED_OPERATION);
        return 0;
    }
    if (!pkcs11_gost_current_slot(&slot) || slot == NULL || slot->token == NULL)
        return 0;
    /* A context holds at most one key object: a new key, or a key held on
     * another token, replaces the one held. */
    if (c->key != 0 && (key != NULL || slot != c->slot) && !release_key(c))
        GOSTerr(GOST_F_PKCS11_GOST_CIPHER_CLEANUP, GOST_R_CANNOT_RELEASE_KEY);
    c->slot = slot;

    if (key != NULL) {
        if (PKCS11_import_symmetric_key(slot->token, key, (unsigned long)EVP_CIPHER_CTX_get_key_length(ctx),
                                        &c->key) != 0) {
            c->key = 0;
            GOSTerr(GOST_F_PKCS11_GOST_CIPHER_INIT, GOST_R_CANNOT_IMPORT_KEY);
            return 0;
        }
    }
    if (c->key == 0 || iv == NULL)
        return 1;

    /* A new IV for the key held: end the open operation first. */
    if (c->running) {
        end_encryption(slot->token);
        c->running = 0;
    }
    ctx_iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    if (ctx_iv != NULL)
        memcpy(ctx_iv, iv, GOST89_IV_LENGTH);
    if (PKCS11_symmetric_encrypt_init(slot->token, c->key, iv, GOST89_IV_LENGTH) != 0) {
        release_key(c);
        GOSTerr(GOST_F_PKCS11_GOST_CIPHER_INIT, GOST_R_CANNOT_START_ENCRYPTION);
        return 0;
    }
    c->running = 1;
    return 1;
}

static int pkcs11_gost_cipher_do(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t inl)
{
    struct ossl_gost_cipher_ctx_pkcs11 *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    PKCS11_TOKEN *token = c != NULL && c->slot != NULL ? c->slot->token : NULL;

    if (token == NULL)
        return 0;
    if (in != NULL && inl > 0) {
        unsigned long length = (unsigned long)inl;
        if (PKCS11_symmetric_encrypt_update(token, in, (unsigned long)inl, out, &length) != 0
            || length != inl) {
            GOSTerr(GOST_F_PKCS11_GOST_CIPHER_DO, GOST_R_ENCRYPTION_FAILED);
            return 0;
        }
        return 1;
    }
    if (!end_encryption(token)) {
        GOSTerr(GOST_F_PKCS11_GOST_CIPHER_DO, GOST_R_ENCRYPTION_FINAL_FAILED);
        return 0;
    }
    c->running = 0;
    return 1;
}

static int pkcs11_gost_cipher_cleanup(EVP_CIPHER_CTX *ctx)
{
    struct ossl_gost_cipher_ctx_pkcs11 *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    if (c == NULL || c->slot == NULL || c->key == 0)
        return 1;
    if (!release_key(c))
        GOSTerr(GOST_F_PKCS11_GOST_CIPHER_CLEANUP, GOST_R_CANNOT_RELEASE_KEY);
    return 1;
}

static int pkcs11_gost_cipher_ctl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    struct ossl_gost_cipher_ctx_pkcs11 *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    PKCS11_SLOT *slot = c != NULL ? c->slot : NULL;

    (void)arg;
    if (type == EVP_CTRL_RAND_KEY) {
        if (slot == NULL)
            pkcs11_gost_current_slot(&slot);
        if (slot == NULL || ptr == NULL
            || PKCS11_generate_random(slot, ptr, (unsigned int)EVP_CIPHER_CTX_get_key_length(ctx)) != 0) {
            GOSTerr(GOST_F_PKCS11_GOST_CIPHER_DO, GOST_R_RANDOM_KEY_FAILED);
            return -1;
        }
        return 1;
    }
    GOSTerr(GOST_F_PKCS11_GOST_CIPHER_DO, GOST_R_UNSUPPORTED_OPERATION);
    return -1;
}

static int pkcs11_gost_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params)
{
    GOST_CIPHER_PARAMS *gcp = GOST_CIPHER_PARAMS_new();
    unsigned char *der = NULL;
    ASN1_STRING *seq = NULL;
    const unsigned char *iv = EVP_CIPHER_CTX_iv(ctx);
    int len, ok = 0;

    if (gcp == NULL || iv == NULL || !ASN1_OCTET_STRING_set(gcp->iv, iv, GOST89_IV_LENGTH))
        goto err;
    ASN1_OBJECT_free(gcp->enc_param_set);
    gcp->enc_param_set = OBJ_nid2obj(NID_CRYPTOPRO_A_PKCS11);
    len = i2d_GOST_CIPHER_PARAMS(gcp, &der);
    if (len <= 0)
        goto err;
    seq = ASN1_STRING_new();
    if (seq == NULL || !ASN1_STRING_set(seq, der, len))
        goto err;
    ASN1_TYPE_set(params, V_ASN1_SEQUENCE, seq);
    seq = NULL;
    ok = 1;
err:
    if (!ok)
        GOSTerr(GOST_F_GOST89_SET_ASN1_PARAMETERS, GOST_R_MALLOC_FAILURE);
    ASN1_STRING_free(seq);
    OPENSSL_free(der);
    GOST_CIPHER_PARAMS_free(gcp);
    return ok;
}

static int pkcs11_gost_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params)
{
    GOST_CIPHER_PARAMS *gcp;
    const unsigned char *p;
    unsigned char *oiv, *iv;
    int ret = -1;

    if (params == NULL || ASN1_TYPE_get(params) != V_ASN1_SEQUENCE)
        return -1;
    p = params->value.sequence->data;
    gcp = d2i_GOST_CIPHER_PARAMS(NULL, &p, params->value.sequence->length);
    if (gcp == NULL)
        return -1;
    if (gcp->iv->length != EVP_CIPHER_CTX_get_iv_length(ctx)) {
        GOSTerr(GOST_F_GOST89_GET_ASN1_PARAMETERS, GOST_R_INVALID_IV_LENGTH);
        goto out;
    }
    if (OBJ_obj2nid(gcp->enc_param_set) != NID_CRYPTOPRO_A_PKCS11) {
        GOSTerr(GOST_F_GOST89_GET_ASN1_PARAMETERS, GOST_R_UNSUPPORTED_PARAMETER_SET);
        goto out;
    }
    /* The initial IV, and the working IV that OpenSSL would set from it. */
    oiv = (unsigned char *)EVP_CIPHER_CTX_original_iv(ctx);
    iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    if (oiv != NULL)
        memcpy(oiv, gcp->iv->data, GOST89_IV_LENGTH);
    if (iv != NULL)
        memcpy(iv, gcp->iv->data, GOST89_IV_LENGTH);
    ret = 1;
out:
    GOST_CIPHER_PARAMS_free(gcp);
    return ret;
}

const EVP_CIPHER *pkcs11_gost_cipher(void)
{
    static EVP_CIPHER *cipher = NULL;

    if (cipher == NULL) {
        EVP_CIPHER *c = EVP_CIPHER_meth_new(NID_GOST89_PKCS11, 1, GOST89_KEY_LENGTH);
        if (c == NULL)
            return NULL;
        if (!EVP_CIPHER_meth_set_iv_length(c, GOST89_IV_LENGTH)
            || !EVP_CIPHER_meth_set_flags(c, PKCS11_GOST_CIPHER_FLAGS)
            || !EVP_CIPHER_meth_set_init(c, pkcs11_gost_cipher_init)
            || !EVP_CIPHER_meth_set_do_cipher(c, pkcs11_gost_cipher_do)
            || !EVP_CIPHER_meth_set_cleanup(c, pkcs11_gost_cipher_cleanup)
            || !EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(struct ossl_gost_cipher_ctx_pkcs11))
            || !EVP_CIPHER_meth_set_set_asn1_params(c, pkcs11_gost_set_asn1_parameters)
            || !EVP_CIPHER_meth_set_get_asn1_params(c, pkcs11_gost_get_asn1_parameters)
            || !EVP_CIPHER_meth_set_ctrl(c, pkcs11_gost_cipher_ctl)) {
            EVP_CIPHER_meth_free(c);
            return NULL;
        }
        cipher = c;
    }
    return cipher;
}

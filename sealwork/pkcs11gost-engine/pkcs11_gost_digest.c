/* The GOST R 34.11-94 digest (NID 809) computed on the current token. */
#include <string.h>

#include <openssl/err.h>
#include <p11-kit/pkcs11.h>

#include "pkcs11_gost_internal.h"

/* "The public-key method signs" flag of the legacy digest interface (no
 * meaning left in OpenSSL 3, kept for the digest's published flags). */
#define GOST_MD_FLAG_PKEY_METHOD_SIGNATURE 0x4

struct ossl_gost_digest_ctx_pkcs11 {
    PKCS11_SLOT *slot; /* whose token hashes, read at init */
    long soft_hash;    /* the hashing flag read at init */
};

static PKCS11_TOKEN *ctx_token(EVP_MD_CTX *ctx)
{
    struct ossl_gost_digest_ctx_pkcs11 *c = EVP_MD_CTX_md_data(ctx);
    return c != NULL && c->slot != NULL ? c->slot->token : NULL;
}

/* Opens the token's digest operation. A digest that was abandoned before
 * its final (an OpenSSL error path, a context initialised twice) still holds
 * the session's one digest operation, and the token would refuse every
 * later digest: such a stale operation is ended and the digest started
 * again. 1, or 0 with the token library's error queued. */
static int start_token_digest(PKCS11_TOKEN *token, int flag)
{
    unsigned long e;

    ERR_set_mark();
    if (PKCS11_digest_init(token, flag) == 0) {
        ERR_clear_last_mark();
        return 1;
    }
    e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) != ERR_LIB_PKCS11 || ERR_GET_REASON(e) != CKR_OPERATION_ACTIVE) {
        ERR_clear_last_mark();
        return 0;
    }
    ERR_pop_to_mark();
    {
        unsigned char stale[32];
        unsigned long length = sizeof(stale);
        ERR_set_mark();
        PKCS11_digest_final(token, stale, &length);
        ERR_pop_to_mark();
        OPENSSL_cleanse(stale, sizeof(stale));
    }
    return PKCS11_digest_init(token, flag) == 0;
}

static int gost_digest_init(EVP_MD_CTX *ctx)
{
    struct ossl_gost_digest_ctx_pkcs11 *c = EVP_MD_CTX_md_data(ctx);

    if (c == NULL)
        return 0;
    memset(c, 0, sizeof(*c));
    if (!pkcs11_gost_current_slot(&c->slot) || !pkcs11_gost_current_hash_flag(&c->soft_hash))
        return 0;
    if (c->slot == NULL || c->slot->token == NULL)
        return 0;
    if (!start_token_digest(c->slot->token, c->soft_hash != 0)) {
        GOSTerr(GOST_F_GOST_DIGEST_INIT, GOST_R_DIGEST_INIT_FAILED);
        return 0;
    }
    return 1;
}

static int gost_digest_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    PKCS11_TOKEN *token = ctx_token(ctx);
    const unsigned char *p = data;

    if (token == NULL)
        return 0;
    /* The token takes lengths as unsigned int: feed larger inputs in pieces. */
    do {
        unsigned int n = count > 0x40000000u ? 0x40000000u : (unsigned int)count;
        if (PKCS11_digest_update(token, p, n) != 0) {
            GOSTerr(GOST_F_GOST_DIGEST_UPDATE, GOST_R_DIGEST_UPDATE_FAILED);
            return 0;
        }
        p += n;
        count -= n;
    } while (count > 0);
    return 1;
}

static int gost_digest_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    PKCS11_TOKEN *token = ctx_token(ctx);
    unsigned long length = 32;

    if (token == NULL)
        return 0;
    if (PKCS11_digest_final(token, md, &length) != 0) {
        GOSTerr(GOST_F_GOST_DIGEST_FINAL, GOST_R_DIGEST_FINAL_FAILED);
        return 0;
    }
    return 1;
}

static int gost_digest_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    struct ossl_gost_digest_ctx_pkcs11 *dst = EVP_MD_CTX_md_data(to);
    const struct ossl_gost_digest_ctx_pkcs11 *src = EVP_MD_CTX_md_data(from);

    /* Both contexts then drive the one operation the token has open. */
    if (dst != NULL && src != NULL)
        *dst = *src;
    return 1;
}

static int gost_digest_cleanup(EVP_MD_CTX *ctx)
{
    struct ossl_gost_digest_ctx_pkcs11 *c = EVP_MD_CTX_md_data(ctx);

    if (c != NULL)
        memset(c, 0, sizeof(*c));
    return 1;
}

const EVP_MD *digest_gost_pkcs11(void)
{
    static EVP_MD *md = NULL;

    if (md == NULL) {
        EVP_MD *m = EVP_MD_meth_new(NID_GOST94_PKCS11, NID_undef);
        if (m == NULL)
            return NULL;
        if (!EVP_MD_meth_set_result_size(m, 32) || !EVP_MD_meth_set_input_blocksize(m, 32)
            || !EVP_MD_meth_set_flags(m, GOST_MD_FLAG_PKEY_METHOD_SIGNATURE)
            || !EVP_MD_meth_set_app_datasize(m, sizeof(struct ossl_gost_digest_ctx_pkcs11))
            || !EVP_MD_meth_set_init(m, gost_digest_init) || !EVP_MD_meth_set_update(m, gost_digest_update)
            || !EVP_MD_meth_set_final(m, gost_digest_final) || !EVP_MD_meth_set_copy(m, gost_digest_copy)
            || !EVP_MD_meth_set_cleanup(m, gost_digest_cleanup)) {
            EVP_MD_meth_free(m);
            return NULL;
        }
        md = m;
    }
    return md;
}

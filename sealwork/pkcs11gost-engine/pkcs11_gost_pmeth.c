/*
 * The ASN.1 and public-key methods of NIDs 811 (GOST R 34.10-2001) and 815
 * (GOST 28147-89 MAC), made from the "gost" engine's, and the public-key
 * context functions of NID 811.
 */
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "pkcs11_gost_internal.h"

/* Both register functions take the address of a pointer such as these and write the finished
   method table through it. */
EVP_PKEY_METHOD *pmeth_GostR3410_2001 = NULL;
EVP_PKEY_METHOD *pmeth_Gost28147_MAC = NULL;
EVP_PKEY_ASN1_METHOD *ameth_GostR3410_2001 = NULL;
EVP_PKEY_ASN1_METHOD *ameth_Gost28147_MAC = NULL;

/* Fetches the "gost" engine once and keeps it in engine_gost, so later calls return at the first
   test. A failure leaves engine_gost NULL, and the next call tries again. */
static int ensure_engine_gost(void)
{
    ENGINE *e;

    if (engine_gost != NULL)
        return 1;
    e = ENGINE_by_id("gost");
    if (e == NULL) {
        /* Peeking leaves the error in OpenSSL's queue, where the caller can still read it. */
        fprintf(stderr, "%s", ERR_error_string(ERR_peek_error(), NULL));
        return 0;
    }
    /* ENGINE_by_id gives only a structural reference, and ENGINE_init adds the functional one.
       When that fails, the structural reference must be given back. */
    if (!ENGINE_init(e)) {
        ENGINE_free(e);
        return 0;
    }
    engine_gost = e;
    return 1;
}

/* Makes a new ASN.1 method with the flags, PEM name and description of the engine's own, then
   copies its callbacks. On success the caller holds the new method in *ameth. */
int register_ameth_gost_pkcs11(int nid, EVP_PKEY_ASN1_METHOD **ameth)
{
    const EVP_PKEY_ASN1_METHOD *base;
    int pkey_id = 0, base_id = 0, flags = 0;
    const char *info = NULL, *pem = NULL;

    if (!ensure_engine_gost())
        return 0;
    base = ENGINE_get_pkey_asn1_meth(engine_gost, nid);
    if (base == NULL || !EVP_PKEY_asn1_get0_info(&pkey_id, &base_id, &flags, &info, &pem, base))
        return 0;
    *ameth = EVP_PKEY_asn1_new(nid, flags, pem, info);
    if (*ameth == NULL)
        return 0;
    /* The copy takes over the callbacks but not the ids, flags and strings, which is why those
       were given to EVP_PKEY_asn1_new. */
    EVP_PKEY_asn1_copy(*ameth, base);
    if (nid == NID_GOST2001_PKCS11) {
        /* Private keys live on the token only. */
        EVP_PKEY_asn1_set_private(*ameth, NULL, NULL, NULL);
    }
    return 1;
}

/* Builds the method in m and writes *pmeth only when it is complete. The MAC gets the engine's
   callbacks one by one, while NID 811 gets the functions of this engine and borrows only verify. */
int register_pmeth_gost_pkcs11(int nid, EVP_PKEY_METHOD **pmeth, int flags)
{
    const EVP_PKEY_METHOD *base;
    EVP_PKEY_METHOD *m;

    if (!ensure_engine_gost())
        return 0;
    base = ENGINE_get_pkey_meth(engine_gost, nid);
    if (base == NULL)
        return 0;
    /* Still before the allocation, so a plain return leaks nothing. */
    if (nid != NID_GOST2001_PKCS11 && nid != NID_GOST_MAC_PKCS11)
        return 0;
    m = EVP_PKEY_meth_new(nid, flags);
    if (m == NULL)
        return 0;

    if (nid == NID_GOST_MAC_PKCS11) {
        int (*ctrl)(EVP_PKEY_CTX *, int, int, void *) = NULL;
        int (*ctrl_str)(EVP_PKEY_CTX *, const char *, const char *) = NULL;
        int (*signctx_init)(EVP_PKEY_CTX *, EVP_MD_CTX *) = NULL;
        int (*signctx)(EVP_PKEY_CTX *, unsigned char *, size_t *, EVP_MD_CTX *) = NULL;
        int (*keygen_init)(EVP_PKEY_CTX *) = NULL;
        int (*keygen)(EVP_PKEY_CTX *, EVP_PKEY *) = NULL;
        int (*init)(EVP_PKEY_CTX *) = NULL;
        void (*cleanup)(EVP_PKEY_CTX *) = NULL;
        int (*copy)(EVP_PKEY_CTX *, const EVP_PKEY_CTX *) = NULL;

        EVP_PKEY_meth_get_ctrl(base, &ctrl, &ctrl_str);
        EVP_PKEY_meth_get_signctx(base, &signctx_init, &signctx);
        EVP_PKEY_meth_get_keygen(base, &keygen_init, &keygen);
        EVP_PKEY_meth_get_init(base, &init);
        EVP_PKEY_meth_get_cleanup(base, &cleanup);
        EVP_PKEY_meth_get_copy(base, &copy);
        /* Each callback copied below must exist. keygen_init is left out of the test because NULL
           is set in its place, which OpenSSL takes as no preparation needed. */
        if (ctrl == NULL || ctrl_str == NULL || signctx_init == NULL || signctx == NULL || keygen == NULL
            || init == NULL || cleanup == NULL || copy == NULL)
            goto err;
        EVP_PKEY_meth_set_ctrl(m, ctrl, ctrl_str);
        EVP_PKEY_meth_set_signctx(m, signctx_init, signctx);
        EVP_PKEY_meth_set_keygen(m, NULL, keygen);
        EVP_PKEY_meth_set_init(m, init);
        EVP_PKEY_meth_set_cleanup(m, cleanup);
        EVP_PKEY_meth_set_copy(m, copy);
    } else {
        int (*verify_init)(EVP_PKEY_CTX *) = NULL;
        int (*verify)(EVP_PKEY_CTX *, const unsigned char *, size_t, const unsigned char *, size_t) = NULL;

        EVP_PKEY_meth_get_verify(base, &verify_init, &verify);
        if (verify == NULL)
            goto err;
        /* The ctrl, init, cleanup and copy functions share one layout of context data, struct
           gost_pmeth_data_pkcs11, so they must be replaced together and not mixed with the
           engine's. */
        EVP_PKEY_meth_set_ctrl(m, pkey_gost_ctrl_pkcs11, pkey_gost_ctrl01_str_pkcs11);
        EVP_PKEY_meth_set_sign(m, NULL, pkey_gost01_cp_sign_pkcs11);
        EVP_PKEY_meth_set_verify(m, NULL, verify);
        EVP_PKEY_meth_set_encrypt(m, pkey_gost_encrypt_init_pkcs11, pkey_GOST01cp_encrypt_pkcs11);
        EVP_PKEY_meth_set_decrypt(m, NULL, pkey_GOST01cp_decrypt_pkcs11);
        EVP_PKEY_meth_set_init(m, pkey_gost_init_pkcs11);
        EVP_PKEY_meth_set_cleanup(m, pkey_gost_cleanup_pkcs11);
        EVP_PKEY_meth_set_copy(m, pkey_gost_copy_pkcs11);
    }
    *pmeth = m;
    return 1;
err:
    EVP_PKEY_meth_free(m);
    return 0;
}

/* Attaches a zeroed data block to the context. If the context already has a key, its curve NID
   becomes sign_param_nid, and a key of another type is refused. */
int pkey_gost_init_pkcs11(EVP_PKEY_CTX *ctx)
{
    struct gost_pmeth_data_pkcs11 *data;
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);

    /* The size is that of the union, so the block has room for its largest member. Zeroing makes
       shared_ukm NULL, which cleanup can pass to OPENSSL_free. */
    data = OPENSSL_zalloc(sizeof(union gost_pmeth_data_alloc_pkcs11));
    if (data == NULL) {
        GOSTerr(GOST_F_PKEY_GOST_INIT, GOST_R_MALLOC_FAILURE);
        return 0;
    }
    /* A context with no key, or with an empty key object, is valid too and keeps sign_param_nid at
       0. */
    if (pkey != NULL && EVP_PKEY_get0(pkey) != NULL) {
        const EC_KEY *ec;
        if (EVP_PKEY_get_base_id(pkey) != NID_GOST2001_PKCS11) {
            OPENSSL_free(data);
            return 0;
        }
        ec = EVP_PKEY_get0(pkey);
        data->sign_param_nid = EC_GROUP_get_curve_name(EC_KEY_get0_group(ec));
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void pkey_gost_cleanup_pkcs11(EVP_PKEY_CTX *ctx)
{
    struct gost_pmeth_data_pkcs11 *data = EVP_PKEY_CTX_get_data(ctx);

    if (data == NULL)
        return;
    OPENSSL_free(data->shared_ukm);
    OPENSSL_free(data);
    /* With the pointer cleared, a second cleanup finds NULL and returns early. */
    EVP_PKEY_CTX_set_data(ctx, NULL);
}

/* Init gives dst a block of its own before the fields are copied over it. Were shared_ukm copied
   as well, both contexts would free the same memory in cleanup. */
int pkey_gost_copy_pkcs11(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src)
{
    struct gost_pmeth_data_pkcs11 *dst_data, *src_data;

    if (!pkey_gost_init_pkcs11(dst))
        return 0;
    src_data = EVP_PKEY_CTX_get_data((EVP_PKEY_CTX *)src);
    dst_data = EVP_PKEY_CTX_get_data(dst);
    if (src_data != NULL && dst_data != NULL) {
        *dst_data = *src_data;
        /* The UKM belongs to the source; the copy starts without one. */
        dst_data->shared_ukm = NULL;
    }
    return 1;
}

/* Returns 1 for an accepted command, 0 for a refused digest and -2, OpenSSL's value for an
   unsupported command, for the rest. */
int pkey_gost_ctrl_pkcs11(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    struct gost_pmeth_data_pkcs11 *data = EVP_PKEY_CTX_get_data(ctx);

    (void)p1;
    if (data == NULL)
        return -2;
    switch (type) {
    case EVP_PKEY_CTRL_MD:
        if (p2 == NULL || EVP_MD_get_type((const EVP_MD *)p2) != NID_GOST94_PKCS11) {
            GOSTerr(GOST_F_PKEY_GOST_CTRL, GOST_R_INVALID_DIGEST_TYPE);
            return 0;
        }
        data->md = (EVP_MD *)p2;
        return 1;
    /* These steps of PKCS#7 and CMS processing need no work here, but answering -2 would make
       OpenSSL treat them as unsupported. */
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
        return 1;
    default:
        return -2;
    }
}

int pkey_gost_ctrl01_str_pkcs11(EVP_PKEY_CTX *ctx, const char *type, const char *value)
{
    (void)ctx;
    (void)type;
    (void)value;
    return 1;
}

/* GOST R 34.10-2001 token keys as OpenSSL keys: the curves of the RFC 4357
 * parameter sets, the public point from the public twin, and the token link
 * kept in the EC key's ex_data. */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "p11_gost2001.h"
#include "tokenlib_private.h"

/* Builds OpenSSL keys for GOST R 34.10-2001 private keys that stay on the token. One table ties
   each parameter set's NID to its DER form and curve numbers; pkcs11_get_gost_private reads the
   parameter set and public point from the token, builds the curve from that table and attaches the
   token to the new EC key. In the other direction, an EC key leads back to its token through the
   attached pointer, and from there to its key record by a search of the token's private keys. Both
   directions share one ex_data index, registered once per process. */
typedef struct {
    int nid;
    unsigned char der[9]; /* the parameter set's OID in DER */
    /* Hexadecimal text for BN_hex2bn: the field prime, the two curve coefficients, the generator's
       order and the generator's two coordinates. Leading zeros may be left out. */
    const char *p, *a, *b, *q, *x, *y;
} GostCurve;

/* RFC 4357 section 11.4. XchA shares CryptoPro-A's curve, XchB CryptoPro-C's. */
#define CP_A_P "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"
#define CP_A_A "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94"
#define CP_A_B "A6"
#define CP_A_Q "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"
#define CP_A_X "1"
#define CP_A_Y "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"
#define CP_C_P "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B"
#define CP_C_A "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598"
#define CP_C_B "805A"
#define CP_C_Q "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9"
#define CP_C_X "0"
#define CP_C_Y "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"

/* Rows are looked up by nid and by der, and the first match wins, so both must be unique. The
   curve numbers may repeat, which means they alone cannot tell two parameter sets apart. */
static const GostCurve kCurves[] = {
    {NID_id_GostR3410_2001_TestParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00},
     "8000000000000000000000000000000000000000000000000000000000000431",
     "7",
     "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3",
     "2",
     "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"},
    {NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
     CP_A_P, CP_A_A, CP_A_B, CP_A_Q, CP_A_X, CP_A_Y},
    {NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02},
     "8000000000000000000000000000000000000000000000000000000000000C99",
     "8000000000000000000000000000000000000000000000000000000000000C96",
     "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
     "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
     "1",
     "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"},
    {NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03},
     CP_C_P, CP_C_A, CP_C_B, CP_C_Q, CP_C_X, CP_C_Y},
    {NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00},
     CP_A_P, CP_A_A, CP_A_B, CP_A_Q, CP_A_X, CP_A_Y},
    {NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01},
     CP_C_P, CP_C_A, CP_C_B, CP_C_Q, CP_C_X, CP_C_Y},
};

static const GostCurve *curve_of_nid(int nid)
{
    for (size_t i = 0; i < sizeof(kCurves) / sizeof(kCurves[0]); i++)
        if (kCurves[i].nid == nid)
            return &kCurves[i];
    return NULL;
}

/* Returns a pointer into the static table, not to be freed. For an unknown nid it returns NULL and
   leaves *length unset. */
const unsigned char *pkcs11_gost_params_der(int nid, size_t *length)
{
    const GostCurve *c = curve_of_nid(nid);
    if (c == NULL)
        return NULL;
    *length = sizeof(c->der);
    return c->der;
}

/* The length is compared before the bytes, so memcmp never reads beyond a shorter input, and a
   longer one that merely starts with a known OID does not match. Returns 0 for an unknown set. */
int pkcs11_gost_params_nid(const unsigned char *der, size_t length)
{
    for (size_t i = 0; i < sizeof(kCurves) / sizeof(kCurves[0]); i++)
        if (length == sizeof(kCurves[i].der) && memcmp(der, kCurves[i].der, length) == 0)
            return kCurves[i].nid;
    return 0;
}

/* The caller owns the returned group and frees it with EC_GROUP_free. NULL means an unknown nid or
   a failed OpenSSL call. */
EC_GROUP *pkcs11_gost_group(int nid)
{
    const GostCurve *c = curve_of_nid(nid);
    if (c == NULL)
        return NULL;

    EC_GROUP *group = NULL;
    EC_POINT *g = NULL;
    /* All start as NULL: BN_hex2bn then allocates the number itself, and the shared cleanup can
       free everything whichever step failed, since the OpenSSL free functions accept NULL. */
    BIGNUM *p = NULL, *a = NULL, *b = NULL, *q = NULL, *x = NULL, *y = NULL;
    BN_CTX *bnctx = BN_CTX_new();
    if (bnctx == NULL || !BN_hex2bn(&p, c->p) || !BN_hex2bn(&a, c->a) || !BN_hex2bn(&b, c->b) ||
        !BN_hex2bn(&q, c->q) || !BN_hex2bn(&x, c->x) || !BN_hex2bn(&y, c->y))
        goto err;
    group = EC_GROUP_new_curve_GFp(p, a, b, bnctx);
    if (group == NULL)
        goto err;
    g = EC_POINT_new(group);
    if (g == NULL || !EC_POINT_set_affine_coordinates(group, g, x, y, bnctx) ||
        !EC_GROUP_set_generator(group, g, q, BN_value_one()))
        goto err;
    /* A group made from explicit numbers has no name. Without this line CryptoPro-A and XchA would
       give groups that cannot be told apart. */
    EC_GROUP_set_curve_name(group, nid);
    /* Skips the err block, which would free the finished group; both paths then share the release
       of the temporaries. */
    goto out;

err:
    EC_GROUP_free(group);
    group = NULL;
out:
    EC_POINT_free(g);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(q);
    BN_free(x);
    BN_free(y);
    BN_CTX_free(bnctx);
    return group;
}

/* ---- The token link ---- */

/* A copied EC key is not a token key: the link is not carried over. */
static int pkcs11_ec_link_dup(CRYPTO_EX_DATA *to, const CRYPTO_EX_DATA *from, void **from_d, int idx, long argl,
                              void *argp)
{
    (void)to;
    (void)from;
    (void)idx;
    (void)argl;
    (void)argp;
    *from_d = NULL;
    return 1;
}

/* The link does not own the token record. */
static void pkcs11_ec_link_free(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl, void *argp)
{
    (void)parent;
    (void)ptr;
    (void)ad;
    (void)idx;
    (void)argl;
    (void)argp;
}

static CRYPTO_ONCE gIndexOnce = CRYPTO_ONCE_STATIC_INIT;
/* Stays -1 if registration fails, since OpenSSL also reports failure as -1. The once guard does
   not run the registration again, so such a failure lasts for the life of the process. */
static int gEcIndex = -1;

static void new_ec_index(void)
{
    gEcIndex = EC_KEY_get_ex_new_index(0, NULL, NULL, pkcs11_ec_link_dup, pkcs11_ec_link_free);
}

int PKCS11_get_ec_ex_index(void)
{
    if (!CRYPTO_THREAD_run_once(&gIndexOnce, new_ec_index))
        return -1;
    return gEcIndex;
}

/* Returns NULL for an EC key that never got the link, so the result also tells token keys from
   ordinary ones. */
PKCS11_TOKEN *PKCS11_get_ec_key_token(const EC_KEY *ec)
{
    int idx = PKCS11_get_ec_ex_index();
    if (ec == NULL || idx < 0)
        return NULL;
    return EC_KEY_get_ex_data(ec, idx);
}

/* Finds the record by the identity of the EC key pointer, not by comparing key values, so a copy
   of the key yields NULL. The result points into the array given by PKCS11_enumerate_keys and is
   not the caller's to free. */
PKCS11_KEY *PKCS11_get_ec_key_record(const EC_KEY *ec)
{
    PKCS11_TOKEN *token = PKCS11_get_ec_key_token(ec);
    if (token == NULL)
        return NULL;
    PKCS11_KEY *keys;
    unsigned int privateCount;
    if (PKCS11_enumerate_keys(token, &keys, &privateCount) != 0)
        return NULL;
    for (unsigned int i = 0; i < privateCount; i++) {
        /* evpKey is NULL for a record that has no OpenSSL key. The pointer from EVP_PKEY_get0 is
           only compared, not followed, so a key of another type does no harm. */
        if (keys[i].isPrivate && keys[i].evpKey != NULL && (const EC_KEY *)EVP_PKEY_get0(keys[i].evpKey) == ec)
            return &keys[i];
    }
    return NULL;
}

/* ---- Building the OpenSSL key ---- */

static void reverse_copy(unsigned char *to, const unsigned char *from, size_t n)
{
    /* The bytes 01 02 03 04 become 04 03 02 01. The two buffers must not overlap. */
    for (size_t i = 0; i < n; i++)
        to[i] = from[n - 1 - i];
}

/* Fills pkey with the curve, the public point and the token link; the private value is not read.
   Returns 0 on success, otherwise -1 or the code of the failed attribute read, with
   PKCS11_OBJECT_GONE when the public object vanished between the search and the read. pkey
   receives the EC key only as the last step. */
int pkcs11_get_gost_private(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    if (!pkcs11_is_gost_maker(token))
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    /* result starts as failure, so a plain jump to out returns -1 unless a more exact code was
       stored first. */
    int result = -1, marked = 0;
    EC_GROUP *group = NULL;
    EC_POINT *point = NULL;
    BIGNUM *x = NULL, *y = NULL;

    EC_KEY *ec = EC_KEY_new();
    if (ec == NULL)
        return -1;
    if (pkcs11_session_on_demand(slot) != 0)
        goto out;
    /* Read only after the on-demand call, which may be what opens the session. */
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;

    unsigned char id[100];
    size_t idLength = sizeof(id);
    int read = pkcs11_getattr_var(token, object, CKA_ID, id, &idLength);
    if (read != 0) {
        result = read;
        goto out;
    }

    /* The public twin: the public key object with the same id. */
    CK_ATTRIBUTE search[3];
    unsigned int n = 0;
    pkcs11_addattr_int(&search[n++], CKA_CLASS, CKO_PUBLIC_KEY);
    pkcs11_addattr(&search[n++], CKA_ID, id, idLength);
    pkcs11_addattr_int(&search[n++], CKA_KEY_TYPE, CKK_GOSTR3410);
    CK_OBJECT_HANDLE found[100];
    CK_ULONG nfound = sizeof(found) / sizeof(found[0]);
    int searched = pkcs11_find_objects(token, search, n, PKCS11_F_PKCS11_GOST_KEY, PKCS11_FIND_FINAL_CHECKED, found,
                                       &nfound, NULL, NULL);
    pkcs11_zap_attrs(search, n);
    if (searched != 0)
        goto out;
    /* No twin: a pair that another process is deleting, public half first, is gone once
     * the private key is; a private key still there has no twin and cannot be built. */
    if (nfound == 0) {
        CK_OBJECT_CLASS cls;
        /* Only a probe for whether the private key object still exists; the class value is not
           used. If the read succeeds, result stays -1. */
        read = pkcs11_getattr_ulong(token, object, CKA_CLASS, &cls);
        if (read != 0)
            result = read;
        goto out;
    }

    unsigned char value[64];
    CK_ATTRIBUTE valueAttr = {CKA_VALUE, value, sizeof(value)};
    /* If several public keys carry the same id, the first one found is used. */
    CK_RV rv = CRYPTOKI_CALL(ctx, C_GetAttributeValue)(session, found[0], &valueAttr, 1);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_GOST_KEY, rv);
        if (pkcs11_object_gone(rv))
            result = PKCS11_OBJECT_GONE;
        goto out;
    }
    /* The point must fill the buffer exactly, 32 bytes for each coordinate; a shorter value would
       leave part of it unset. */
    if (valueAttr.ulValueLen != sizeof(value))
        goto out;
    unsigned char be[32];
    /* The token stores each coordinate lowest byte first, while BN_bin2bn expects the highest
       first. So value[0] lands in be[31], and the second coordinate starts at value[32]. */
    reverse_copy(be, value, 32);
    x = BN_bin2bn(be, 32, NULL);
    reverse_copy(be, value + 32, 32);
    y = BN_bin2bn(be, 32, NULL);
    if (x == NULL || y == NULL)
        goto out;

    unsigned char params[100];
    size_t paramsLength = sizeof(params);
    /* The parameter set comes from the private key object, not from its public twin. */
    if ((read = pkcs11_getattr_var(token, object, CKA_GOSTR3410_PARAMS, params, &paramsLength)) != 0) {
        result = read;
        goto out;
    }
    int nid = pkcs11_gost_params_nid(params, paramsLength);
    if (nid == 0)
        goto out;
    /* A key that cannot be built (a point off the curve) records nothing: keep
     * OpenSSL's own errors of the build off the queue. */
    ERR_set_mark();
    /* Remembers that a mark exists, because the exits before this point must not pop one. */
    marked = 1;
    group = pkcs11_gost_group(nid);
    /* EC_KEY_set_group copies the group, and EC_KEY_set_public_key the point, so the local ones
       are freed on success too. */
    if (group == NULL || !EC_KEY_set_group(ec, group))
        goto out;
    point = EC_POINT_new(group);
    if (point == NULL || !EC_POINT_set_affine_coordinates(group, point, x, y, NULL) ||
        !EC_KEY_set_public_key(ec, point))
        goto out;

    int idx = PKCS11_get_ec_ex_index();
    if (idx < 0 || !EC_KEY_set_ex_data(ec, idx, token))
        goto out;
    /* Assigned under the GOST NID, not as a plain EC key, so that OpenSSL treats pkey as a GOST
       key. Ownership of ec passes only if this succeeds; otherwise the cleanup frees it. */
    if (!EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, ec))
        goto out;
    ec = NULL; /* owned by pkey now */
    result = 0;

out:
    /* Failure drops the errors added since the mark; success removes just the mark. Errors queued
       before it survive either way. */
    if (marked && result != 0)
        ERR_pop_to_mark();
    else if (marked)
        ERR_clear_last_mark();
    EC_KEY_free(ec);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    BN_free(x);
    BN_free(y);
    return result;
}

int pkcs11_get_gost_public(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    (void)key;
    (void)pkey;
    return 0;
}

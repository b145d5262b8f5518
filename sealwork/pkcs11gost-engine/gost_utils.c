/*
 * GOST helpers of the engine: the curve table of RFC 4357, curve object
 * identifiers, big-number and point conversion between OpenSSL and the token.
 */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/objects.h>

#include "pkcs11_gost_internal.h"

const struct gost_cipher_info_pkcs11 gost_cipher_list_pkcs11[] = {
    {824, "id-Gost28147-89-CryptoPro-A-ParamSet", 1},
    {825, "id-Gost28147-89-CryptoPro-B-ParamSet", 1},
    {826, "id-Gost28147-89-CryptoPro-C-ParamSet", 1},
    {827, "id-Gost28147-89-CryptoPro-D-ParamSet", 1},
    {NID_undef, NULL, 0},
};

const struct gost_cipher_info_pkcs11 *get_encryption_params_pkcs11(const ASN1_OBJECT *obj)
{
    int nid = obj != NULL ? OBJ_obj2nid(obj) : NID_undef;
    const struct gost_cipher_info_pkcs11 *row;

    for (row = gost_cipher_list_pkcs11; row->nid != NID_undef; row++)
        if (row->nid == nid)
            return row;
    return NULL;
}

/* RFC 4357 section 11.4; XchA shares CryptoPro-A's curve, XchB CryptoPro-C's. */
#define CURVE_A_P "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"
#define CURVE_A_A "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94"
#define CURVE_A_B "A6"
#define CURVE_A_Q "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"
#define CURVE_A_X "1"
#define CURVE_A_Y "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"
#define CURVE_C_P "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B"
#define CURVE_C_A "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598"
#define CURVE_C_B "805A"
#define CURVE_C_Q "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9"
#define CURVE_C_X "0"
#define CURVE_C_Y "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"

const R3410_2001_params R3410_2001_paramset[] = {
    {839, /* id-GostR3410-2001-TestParamSet */
     "7", "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000000000000000000000000000000000431",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
     "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"},
    {840, CURVE_A_A, CURVE_A_B, CURVE_A_P, CURVE_A_Q, CURVE_A_X, CURVE_A_Y},
    {841, /* id-GostR3410-2001-CryptoPro-B-ParamSet */
     "8000000000000000000000000000000000000000000000000000000000000C96",
     "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
     "8000000000000000000000000000000000000000000000000000000000000C99",
     "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", "1",
     "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"},
    {842, CURVE_C_A, CURVE_C_B, CURVE_C_P, CURVE_C_Q, CURVE_C_X, CURVE_C_Y},
    {843, CURVE_A_A, CURVE_A_B, CURVE_A_P, CURVE_A_Q, CURVE_A_X, CURVE_A_Y},
    {844, CURVE_C_A, CURVE_C_B, CURVE_C_P, CURVE_C_Q, CURVE_C_X, CURVE_C_Y},
    {NID_undef, NULL, NULL, NULL, NULL, NULL, NULL},
};

/* DER of 1.2.643.2.2.35.0-3 and 1.2.643.2.2.36.0-1. */
static const struct {
    int nid;
    unsigned char der[9];
} gost_curve_oids[] = {
    {839, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}},
    {840, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
    {841, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
    {842, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
    {843, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
    {844, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}},
};

int GetOIDByNID_pkcs11(int nid, const unsigned char **oid, size_t *length)
{
    size_t i;

    for (i = 0; i < sizeof(gost_curve_oids) / sizeof(gost_curve_oids[0]); i++) {
        if (gost_curve_oids[i].nid == nid) {
            *oid = gost_curve_oids[i].der;
            *length = sizeof(gost_curve_oids[i].der);
            return 1;
        }
    }
    return 0;
}

BIGNUM *getbnfrombuf_pkcs11(const unsigned char *buffer, size_t length)
{
    /* Leading zeros are skipped: 00 00 01 02 becomes the two bytes 01 02, the number 258. Empty or
       all-zero input gives a new zero; the caller frees the result in either case. */
    while (length > 0 && *buffer == 0) {
        buffer++;
        length--;
    }
    if (length == 0) {
        BIGNUM *zero = BN_new();
        if (zero != NULL)
            BN_zero(zero);
        return zero;
    }
    return BN_bin2bn(buffer, (int)length, NULL);
}

int store_bignum_pkcs11(const BIGNUM *number, unsigned char *buffer, size_t length)
{
    size_t bytes = (size_t)BN_num_bytes(number);

    if (bytes > length)
        return 0;
    memset(buffer, 0, length);
    /* Right-aligns the number behind zeros: 258 in four bytes is 00 00 01 02. A number too long
       for the field is refused before the buffer is touched. */
    BN_bn2bin(number, buffer + (length - bytes));
    return 1;
}

int fill_GOST2001_params_pkcs11(EC_KEY *ec_key, int nid)
{
    const R3410_2001_params *row;
    BN_CTX *bctx = NULL;
    BIGNUM *p, *a, *b, *x, *y, *q;
    EC_GROUP *group = NULL;
    EC_POINT *generator = NULL;
    int ok = 0;

    for (row = R3410_2001_paramset; row->nid != NID_undef; row++)
        if (row->nid == nid)
            break;
    if (row->nid == NID_undef) {
        GOSTerr(GOST_F_FILL_GOST2001_PARAMS, GOST_R_UNSUPPORTED_PARAMETER_SET);
        return 0;
    }
    bctx = BN_CTX_new();
    if (bctx == NULL)
        goto err;
    BN_CTX_start(bctx);
    p = BN_CTX_get(bctx);
    a = BN_CTX_get(bctx);
    b = BN_CTX_get(bctx);
    x = BN_CTX_get(bctx);
    y = BN_CTX_get(bctx);
    q = BN_CTX_get(bctx);
    if (q == NULL || !BN_hex2bn(&p, row->p) || !BN_hex2bn(&a, row->a) || !BN_hex2bn(&b, row->b)
        || !BN_hex2bn(&x, row->x) || !BN_hex2bn(&y, row->y) || !BN_hex2bn(&q, row->q))
        goto err;
    group = EC_GROUP_new_curve_GFp(p, a, b, bctx);
    if (group == NULL)
        goto err;
    generator = EC_POINT_new(group);
    if (generator == NULL || !EC_POINT_set_affine_coordinates(group, generator, x, y, bctx)
        || !EC_GROUP_set_generator(group, generator, q, NULL))
        goto err;
    EC_GROUP_set_curve_name(group, nid);
    if (!EC_KEY_set_group(ec_key, group))
        goto err;
    ok = 1;
err:
    EC_POINT_free(generator);
    EC_GROUP_free(group);
    if (bctx != NULL)
        BN_CTX_end(bctx);
    BN_CTX_free(bctx);
    return ok;
}

/* Y big-endian into the first half, X into the second, then the whole buffer
 * reversed: X little-endian then Y little-endian. */
int encode_point_pkcs11(const BIGNUM *x, const BIGNUM *y, size_t orderLength, unsigned char *out)
{
    size_t i, n = 2 * orderLength;

    memset(out, 0, n);
    if (!store_bignum_pkcs11(y, out, orderLength) || !store_bignum_pkcs11(x, out + orderLength, orderLength))
        return 0;
    /* Swapping the ends up to the middle reverses in place. With two-byte coordinates, y1 y0 x1 x0
       becomes x0 x1 y0 y1. */
    for (i = 0; i < n / 2; i++) {
        unsigned char t = out[i];
        out[i] = out[n - 1 - i];
        out[n - 1 - i] = t;
    }
    return 1;
}

/* The caller supplies both numbers already allocated. After the reversal Y fills the first half
   and X the second, hence the order of the two conversions. */
int decode_point_pkcs11(const unsigned char *in, size_t orderLength, BIGNUM *x, BIGNUM *y)
{
    unsigned char buf[2 * 66];
    size_t i, n = 2 * orderLength;

    if (n > sizeof(buf))
        return 0;
    for (i = 0; i < n; i++)
        buf[i] = in[n - 1 - i];
    return BN_bin2bn(buf, (int)orderLength, y) != NULL && BN_bin2bn(buf + orderLength, (int)orderLength, x) != NULL;
}

size_t order_length_pkcs11(const EC_KEY *ec)
{
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    const BIGNUM *order = group != NULL ? EC_GROUP_get0_order(group) : NULL;

    /* A 256-bit order gives 32, and so a 64-byte point; a missing key or group gives 0, which the
       export below rejects. */
    return order != NULL ? (size_t)BN_num_bytes(order) : 0;
}

int pkcs11_point_of_key(const EC_KEY *ec, unsigned char *out, size_t room, size_t *length)
{
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    const EC_POINT *point = EC_KEY_get0_public_key(ec);
    size_t orderLength = order_length_pkcs11(ec);
    BIGNUM *x = BN_new(), *y = BN_new();
    int ok = 0;

    /* The room is checked here because the encoder writes twice the order's length without knowing
       the buffer's size. The output length is set only on success. */
    if (x == NULL || y == NULL || group == NULL || point == NULL || orderLength == 0 || 2 * orderLength > room)
        goto err;
    if (!EC_POINT_get_affine_coordinates(group, point, x, y, NULL))
        goto err;
    if (!encode_point_pkcs11(x, y, orderLength, out))
        goto err;
    *length = 2 * orderLength;
    ok = 1;
err:
    BN_free(x);
    BN_free(y);
    return ok;
}

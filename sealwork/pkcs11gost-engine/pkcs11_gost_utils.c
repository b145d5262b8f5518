/*
 * GOST helpers of the engine: the GOST 28147-89 parameter sets, curves and
 * curve object identifiers (from the token library's table), big-number and
 * point conversion between OpenSSL and the token.
 */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/objects.h>

#include "pkcs11_gost_internal.h"

/* The NID_undef row ends the table, so new rows must go before it. */
const struct gost_cipher_info_pkcs11 gost_cipher_list_pkcs11[] = {
    {NID_id_Gost28147_89_CryptoPro_A_ParamSet, SN_id_Gost28147_89_CryptoPro_A_ParamSet, 1},
    {NID_id_Gost28147_89_CryptoPro_B_ParamSet, SN_id_Gost28147_89_CryptoPro_B_ParamSet, 1},
    {NID_id_Gost28147_89_CryptoPro_C_ParamSet, SN_id_Gost28147_89_CryptoPro_C_ParamSet, 1},
    {NID_id_Gost28147_89_CryptoPro_D_ParamSet, SN_id_Gost28147_89_CryptoPro_D_ParamSet, 1},
    {NID_undef, NULL, 0},
};

/* A NULL or unknown object gives NID_undef, which no row before the end mark carries, so the
   result is NULL. */
const struct gost_cipher_info_pkcs11 *get_encryption_params_pkcs11(const ASN1_OBJECT *obj)
{
    int nid = obj != NULL ? OBJ_obj2nid(obj) : NID_undef;
    const struct gost_cipher_info_pkcs11 *row;

    for (row = gost_cipher_list_pkcs11; row->nid != NID_undef; row++)
        if (row->nid == nid)
            return row;
    return NULL;
}

/* The curves and their identifiers are the token library's table
 * (p11_gost2001.h). */

int GetOIDByNID_pkcs11(int nid, const unsigned char **oid, size_t *length)
{
    /* On failure *oid is left as it was. On success it receives the library's pointer itself, with
       no copy made. */
    const unsigned char *der = pkcs11_gost_params_der(nid, length);

    if (der == NULL)
        return 0;
    *oid = der;
    return 1;
}

/* Reads big-endian bytes into a new number that the caller frees: 00 00 01 02 is stripped to 01 02
   and gives 258. Empty or all-zero input gives the number 0, and NULL means a failed allocation. */
BIGNUM *getbnfrombuf_pkcs11(const unsigned char *buffer, size_t length)
{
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

/* Writes the number big-endian at a fixed width, padded with zeros on the left: 258 in 4 bytes has
   2 bytes of its own, goes to offset 2 and gives 00 00 01 02. A number too long for the buffer
   returns 0 and leaves it untouched. */
int store_bignum_pkcs11(const BIGNUM *number, unsigned char *buffer, size_t length)
{
    size_t bytes = (size_t)BN_num_bytes(number);

    if (bytes > length)
        return 0;
    memset(buffer, 0, length);
    BN_bn2bin(number, buffer + (length - bytes));
    return 1;
}

int fill_GOST2001_params_pkcs11(EC_KEY *ec_key, int nid)
{
    size_t length;
    EC_GROUP *group;
    int ok;

    /* Only whether the curve is known matters here; the identifier and its length are not used. */
    if (pkcs11_gost_params_der(nid, &length) == NULL) {
        GOSTerr(GOST_F_FILL_GOST2001_PARAMS, GOST_R_UNSUPPORTED_PARAMETER_SET);
        return 0;
    }
    group = pkcs11_gost_group(nid);
    ok = group != NULL && EC_KEY_set_group(ec_key, group);
    /* EC_KEY_set_group keeps its own copy, so this one is freed on success and failure alike; NULL
       is accepted. */
    EC_GROUP_free(group);
    return ok;
}

/* Y big-endian into the first half, X into the second, then the whole buffer
 * reversed: X little-endian then Y little-endian. */
int encode_point_pkcs11(const BIGNUM *x, const BIGNUM *y, size_t orderLength, unsigned char *out)
{
    size_t i, n = 2 * orderLength;

    /* With orderLength 2, x = 0102 and y = 0304, the buffer holds 03 04 01 02 and ends as 02 01 04
       03. */
    memset(out, 0, n);
    if (!store_bignum_pkcs11(y, out, orderLength) || !store_bignum_pkcs11(x, out + orderLength, orderLength))
        return 0;
    for (i = 0; i < n / 2; i++) {
        unsigned char t = out[i];
        out[i] = out[n - 1 - i];
        out[n - 1 - i] = t;
    }
    return 1;
}

/* Undoes encode_point_pkcs11: 02 01 04 03 is reversed to 03 04 01 02, whose first half is y = 0304
   and second half x = 0102. */
int decode_point_pkcs11(const unsigned char *in, size_t orderLength, BIGNUM *x, BIGNUM *y)
{
    /* Room for two coordinates of up to 66 bytes; a larger orderLength is refused before the
       buffer is written. */
    unsigned char buf[2 * 66];
    size_t i, n = 2 * orderLength;

    if (n > sizeof(buf))
        return 0;
    for (i = 0; i < n; i++)
        buf[i] = in[n - 1 - i];
    return BN_bin2bn(buf, (int)orderLength, y) != NULL && BN_bin2bn(buf + orderLength, (int)orderLength, x) != NULL;
}

/* The byte length of the group's order, 32 for a 256-bit one. A missing key, group or order gives
   0, which pkcs11_point_of_key treats as failure. */
size_t order_length_pkcs11(const EC_KEY *ec)
{
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    const BIGNUM *order = group != NULL ? EC_GROUP_get0_order(group) : NULL;

    return order != NULL ? (size_t)BN_num_bytes(order) : 0;
}

/* Writes the public point in the encode_point_pkcs11 form, 64 bytes for a 32-byte order, and sets
   *length only on success. */
int pkcs11_point_of_key(const EC_KEY *ec, unsigned char *out, size_t room, size_t *length)
{
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    const EC_POINT *point = EC_KEY_get0_public_key(ec);
    size_t orderLength = order_length_pkcs11(ec);
    BIGNUM *x = BN_new(), *y = BN_new();
    int ok = 0;

    if (x == NULL || y == NULL || group == NULL || point == NULL || orderLength == 0 || 2 * orderLength > room)
        goto err;
    if (!EC_POINT_get_affine_coordinates(group, point, x, y, NULL))
        goto err;
    if (!encode_point_pkcs11(x, y, orderLength, out))
        goto err;
    *length = 2 * orderLength;
    ok = 1;
err:
    /* Reached on success too, since x and y are only working values; BN_free accepts NULL. */
    BN_free(x);
    BN_free(y);
    return ok;
}

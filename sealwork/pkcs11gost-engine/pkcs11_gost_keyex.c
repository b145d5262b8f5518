/*
 * GOST R 34.10-2001 key transport (RFC 4490): the content key is wrapped on
 * the current token under a one-off key pair, and unwrapped on the token
 * that holds the recipient's key.
 */
#include <stdio.h>
#include <string.h>

#include <openssl/objects.h>
#include <openssl/rand.h>

#include "pkcs11_gost_internal.h"

#define UKM_LENGTH 8
#define EPHEMERAL_ID_LENGTH 40
#define ENCRYPTED_KEY_LENGTH 32
#define MAC_LENGTH 4
#define WRAPPED_LENGTH (ENCRYPTED_KEY_LENGTH + MAC_LENGTH)
#define CONTENT_KEY_LENGTH 32
#define GOST_PUBLIC_VALUE_LENGTH 64
#define MAX_POINT_LENGTH 132

int pkey_gost_encrypt_init_pkcs11(EVP_PKEY_CTX *ctx)
{
    (void)ctx;
    return 1;
}

/* A failure of the key-transport encryption: its short text on standard
 * error, as written (some texts have no line end), and the GOST error.
 * Callers compare the texts word for word, slips included: do not correct them. */
static void encrypt_failed(const char *text, int reason)
{
    fprintf(stderr, "%s", text);
    GOSTerr(GOST_F_PKEY_GOST01CP_ENCRYPT, reason);
}

/* A transport holding the UKM, the wrapped key and the public key, DER into
 * out (NULL: length only). The encoded length, or 0. */
static int encode_transport(const unsigned char *ukm, const unsigned char *wrapped, EVP_PKEY *ephemeral,
                            unsigned char *out, int report)
{
    GOST_KEY_TRANSPORT *gkt = GOST_KEY_TRANSPORT_new();
    unsigned char *p = out;
    int len = 0;

    if (gkt == NULL) {
        if (report)
            encrypt_failed("unable memory allocate\n", GOST_R_NO_MEMORY);
        return 0;
    }
    if (!ASN1_OCTET_STRING_set(gkt->key_agreement_info->eph_iv, ukm, UKM_LENGTH)
        || !ASN1_OCTET_STRING_set(gkt->key_info->imit, wrapped + ENCRYPTED_KEY_LENGTH, MAC_LENGTH)) {
        /* This reason, not GOST_R_NO_MEMORY, as it stands: callers compare it; do not change it. */
        if (report)
            encrypt_failed("unable memory allocate\n", GOST_R_CANNOT_PACK_EPHEMERAL_KEY);
        goto out;
    }
    if (!ASN1_OCTET_STRING_set(gkt->key_info->encrypted_key, wrapped, ENCRYPTED_KEY_LENGTH)) {
        if (report)
            GOSTerr(GOST_F_PKEY_GOST01CP_ENCRYPT, GOST_R_CANNOT_PACK_EPHEMERAL_KEY);
        goto out;
    }
    if (!X509_PUBKEY_set(&gkt->key_agreement_info->ephem_key, ephemeral)) {
        if (report)
            GOSTerr(GOST_F_PKEY_GOST01CP_ENCRYPT, GOST_R_CANNOT_PACK_EPHEMERAL_KEY);
        goto out;
    }
    ASN1_OBJECT_free(gkt->key_agreement_info->cipher);
    gkt->key_agreement_info->cipher = OBJ_nid2obj(gost_cipher_list_pkcs11[0].nid);
    len = i2d_GOST_KEY_TRANSPORT(gkt, out != NULL ? &p : NULL);
    if (len < 0)
        len = 0;
out:
    GOST_KEY_TRANSPORT_free(gkt);
    return len;
}

/* The ephemeral public key from the token's 64-byte value, as an NID 811
 * key on the curve `nid` put into holder. 1, or 0 with the failure recorded. */
static int ephemeral_public_key(PKCS11_KEY *ephemeral, int nid, EVP_PKEY *holder)
{
    unsigned char value[GOST_PUBLIC_VALUE_LENGTH];
    EC_KEY *ec = NULL;
    EC_POINT *point = NULL;
    BIGNUM *x = NULL, *y = NULL;
    size_t orderLength;
    int ok = 0;

    /* The library reads the value of the private record's public twin. */
    if (PKCS11_get_GOST_public_key_value(ephemeral, value, sizeof(value)) != 1) {
        encrypt_failed("unable get pubkey value\n", GOST_R_CANNOT_GET_EPHEMERAL_PUBLIC_KEY);
        return 0;
    }
    ec = EC_KEY_new();
    x = BN_new();
    y = BN_new();
    if (ec == NULL || x == NULL || y == NULL) {
        encrypt_failed("unable memory allocate\n", GOST_R_MALLOC_FAILURE);
        goto out;
    }
    if (!fill_GOST2001_params_pkcs11(ec, nid)) {
        fprintf(stderr, "fill_GOST2001_params error\n");
        goto out;
    }
    orderLength = order_length_pkcs11(ec);
    point = EC_POINT_new(EC_KEY_get0_group(ec));
    if (point == NULL || 2 * orderLength != sizeof(value) || !decode_point_pkcs11(value, orderLength, x, y)
        || !EC_POINT_set_affine_coordinates(EC_KEY_get0_group(ec), point, x, y, NULL)) {
        encrypt_failed("key parameters missing\n", GOST_R_KEY_PARAMETERS_MISSING);
        goto out;
    }
    if (!EC_KEY_set_public_key(ec, point) || !EVP_PKEY_assign(holder, NID_GOST2001_PKCS11, ec)) {
        encrypt_failed("public key undefined\n", GOST_R_PUBLIC_KEY_UNDEFINED);
        goto out;
    }
    ec = NULL; /* owned by the holder */
    ok = 1;
out:
    EC_POINT_free(point);
    EC_KEY_free(ec);
    BN_free(x);
    BN_free(y);
    return ok;
}

int pkey_GOST01cp_encrypt_pkcs11(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
                                 const unsigned char *key, size_t keylen)
{
    struct gost_pmeth_data_pkcs11 *data = EVP_PKEY_CTX_get_data(ctx);
    EVP_PKEY *recipient = EVP_PKEY_CTX_get0_pkey(ctx);
    PKCS11_SLOT *slot = NULL;
    PKCS11_KEY *ephemeral = NULL;
    EVP_PKEY *holder = NULL;
    unsigned char ukm[UKM_LENGTH];
    unsigned char id[EPHEMERAL_ID_LENGTH];
    unsigned char wrapped[WRAPPED_LENGTH];
    unsigned char point[MAX_POINT_LENGTH];
    const unsigned char *oid;
    size_t oidLength, pointLength;
    unsigned long wrappedLength;
    int nid, len, ret = -1;

    if (!pkcs11_gost_current_slot(&slot) || slot == NULL || slot->token == NULL) {
        GOSTerr(GOST_F_PKEY_GOST01CP_ENCRYPT, GOST_R_NO_CURRENT_TOKEN);
        return -1;
    }
    if (recipient == NULL || EVP_PKEY_get0(recipient) == NULL) {
        fprintf(stderr, "no public key recipient in context");
        return -1;
    }
    nid = data != NULL ? data->sign_param_nid : 0;
    if (data != NULL && data->shared_ukm != NULL) {
        memcpy(ukm, data->shared_ukm, UKM_LENGTH);
    } else if (out != NULL && RAND_bytes(ukm, UKM_LENGTH) <= 0) {
        encrypt_failed("can not generate UKM", GOST_R_RANDOM_GENERATOR_FAILURE);
        return -1;
    }

    if (out == NULL) {
        /* Size query: placeholders of the fixed sizes, and the recipient's
         * own key (same curve, same encoded size) for the ephemeral one. */
        memset(wrapped, 0, sizeof(wrapped));
        if (data == NULL || data->shared_ukm == NULL)
            memset(ukm, 0, sizeof(ukm));
        len = encode_transport(ukm, wrapped, recipient, NULL, 0);
        if (len <= 0)
            return -1;
        *outlen = (size_t)len;
        return 1;
    }

    holder = EVP_PKEY_new();
    if (holder == NULL) {
        encrypt_failed("unable memory allocate\n", GOST_R_MALLOC_FAILURE);
        goto out;
    }
    if (!GetOIDByNID_pkcs11(nid, &oid, &oidLength)) {
        encrypt_failed("bad NID\n", GOST_R_BAD_NID);
        goto out;
    }
    if (RAND_bytes(id, sizeof(id)) <= 0) {
        /* "genarate efem", and no line end, as it stands: callers compare it; do not correct it. */
        encrypt_failed("genarate efem key ID failed", GOST_R_RANDOM_GENERATOR_FAILURE);
        goto out;
    }
    if (PKCS11_generate_GOST_key(slot->token, oid, oidLength, id, sizeof(id), NULL, 0) < 0) {
        encrypt_failed("unable generate efem gost key\n", GOST_R_CANNOT_GENERATE_EPHEMERAL_KEY);
        goto out;
    }
    ephemeral = PKCS11_find_key_by_id(slot->token, id, sizeof(id));
    if (ephemeral == NULL) {
        GOSTerr(GOST_F_PKEY_GOST01CP_ENCRYPT, GOST_R_EPHEMERAL_KEY_NOT_FOUND);
        goto out;
    }
    if (!pkcs11_point_of_key(EVP_PKEY_get0(recipient), point, sizeof(point), &pointLength)) {
        encrypt_failed("key parameters missing\n", GOST_R_KEY_PARAMETERS_MISSING);
        goto out;
    }
    wrappedLength = sizeof(wrapped);
    if (PKCS11_wrap_key(ephemeral, point, (int)pointLength, ukm, UKM_LENGTH, key, (unsigned long)keylen, wrapped,
                        &wrappedLength) != 0)
        goto out; /* the token library has recorded why */
    if (wrappedLength != WRAPPED_LENGTH) {
        GOSTerr(GOST_F_PKEY_GOST01CP_ENCRYPT, GOST_R_CANNOT_PACK_EPHEMERAL_KEY);
        goto out;
    }
    if (!ephemeral_public_key(ephemeral, nid, holder))
        goto out;
    len = encode_transport(ukm, wrapped, holder, NULL, 1);
    if (len <= 0 || (size_t)len > *outlen) {
        if (len > 0)
            GOSTerr(GOST_F_PKEY_GOST01CP_ENCRYPT, GOST_R_CANNOT_PACK_EPHEMERAL_KEY);
        goto out;
    }
    len = encode_transport(ukm, wrapped, holder, out, 1);
    if (len <= 0)
        goto out;
    *outlen = (size_t)len;
    ret = 1;
out:
    /* The one-off key pair never outlives the encryption. */
    if (ephemeral != NULL)
        PKCS11_delete_key(ephemeral);
    EVP_PKEY_free(holder);
    OPENSSL_cleanse(wrapped, sizeof(wrapped));
    return ret;
}

/* The transport's ephemeral key when it is a GOST R 34.10-2001 key on a
 * known curve, else NULL. */
static EVP_PKEY *transport_sender_key(const GOST_KEY_TRANSPORT *gkt)
{
    const GOST_KEY_AGREEMENT_INFO *info = gkt->key_agreement_info;
    EVP_PKEY *sender;
    const EC_KEY *ec;
    const unsigned char *oid;
    size_t oidLength;

    if (info == NULL || info->ephem_key == NULL)
        return NULL;
    sender = X509_PUBKEY_get0(info->ephem_key);
    if (sender == NULL || EVP_PKEY_get_base_id(sender) != NID_GOST2001_PKCS11)
        return NULL;
    ec = EVP_PKEY_get0(sender);
    if (ec == NULL || EC_KEY_get0_public_key(ec) == NULL
        || !GetOIDByNID_pkcs11(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)), &oid, &oidLength))
        return NULL;
    return sender;
}

int pkey_GOST01cp_decrypt_pkcs11(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
                                 const unsigned char *in, size_t inlen)
{
    GOST_KEY_TRANSPORT *gkt = NULL;
    const unsigned char *p = in;
    EVP_PKEY *sender;
    PKCS11_KEY *record;
    const char *failure = NULL;
    unsigned char point[MAX_POINT_LENGTH];
    unsigned char wrapped[WRAPPED_LENGTH];
    size_t pointLength;
    unsigned long length;
    int ret = -1;

    if (out == NULL) {
        *outlen = CONTENT_KEY_LENGTH;
        return 1;
    }
    gkt = d2i_GOST_KEY_TRANSPORT(NULL, &p, (long)inlen);
    if (gkt == NULL) {
        GOSTerr(GOST_F_PKEY_GOST01CP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        return -1;
    }
    sender = transport_sender_key(gkt);
    if (sender == NULL || gkt->key_agreement_info->eph_iv->length != UKM_LENGTH
        || gkt->key_info->encrypted_key->length != ENCRYPTED_KEY_LENGTH
        || gkt->key_info->imit->length != MAC_LENGTH) {
        GOSTerr(GOST_F_PKEY_GOST01CP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        goto out;
    }
    /* An unknown parameter set is noted; the token unwraps with its own. */
    if (get_encryption_params_pkcs11(gkt->key_agreement_info->cipher) == NULL)
        GOSTerr(GOST_F_GET_ENCRYPTION_PARAMS, GOST_R_UNKNOWN_CIPHER_PARAMETER_SET);
    if (!pkcs11_point_of_key(EVP_PKEY_get0(sender), point, sizeof(point), &pointLength)) {
        GOSTerr(GOST_F_PKEY_GOST01CP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        goto out;
    }
    if (!pkcs11_find_token_key(EVP_PKEY_CTX_get0_pkey(ctx), &record, &failure)) {
        fprintf(stderr, "%s", failure);
        GOSTerr(GOST_F_PKEY_GOST01CP_DECRYPT, GOST_R_TOKEN_KEY_TRANSPORT_FAILED);
        goto out;
    }
    memcpy(wrapped, gkt->key_info->encrypted_key->data, ENCRYPTED_KEY_LENGTH);
    memcpy(wrapped + ENCRYPTED_KEY_LENGTH, gkt->key_info->imit->data, MAC_LENGTH);
    length = (unsigned long)*outlen;
    if (PKCS11_unwrap_key(record, point, pointLength, gkt->key_agreement_info->eph_iv->data, UKM_LENGTH, wrapped,
                          WRAPPED_LENGTH, out, &length) != 0) {
        GOSTerr(GOST_F_PKEY_GOST01CP_DECRYPT, GOST_R_TOKEN_KEY_TRANSPORT_FAILED);
        goto out;
    }
    *outlen = length;
    ret = 1;
out:
    GOST_KEY_TRANSPORT_free(gkt);
    return ret;
}

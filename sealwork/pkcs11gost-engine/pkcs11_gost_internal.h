/* Internal interfaces of the engine "pkcs11_gost" shared between its units. */
#ifndef VEXIL_PKCS11_GOST_INTERNAL_H
#define VEXIL_PKCS11_GOST_INTERNAL_H

#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "p11_gost2001.h"
#include "pkcs11_gost.h"
#include "tokenlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NIDs the engine serves. */
#define NID_GOST94_PKCS11 NID_id_GostR3411_94                        /* md_gost94 */
#define NID_GOST2001_PKCS11 NID_id_GostR3410_2001                    /* id-GostR3410-2001 */
#define NID_GOST89_PKCS11 NID_id_Gost28147_89                        /* gost89 */
#define NID_GOST89_CNT_PKCS11 NID_gost89_cnt                         /* gost89-cnt */
#define NID_GOST_MAC_PKCS11 NID_id_Gost28147_89_MAC                  /* gost-mac */
#define NID_CRYPTOPRO_A_PKCS11 NID_id_Gost28147_89_CryptoPro_A_ParamSet /* cipher parameter set A */

/* ---- Binding and process-wide state (pkcs11_gost_engine.c) -------------- */

/* Binds an engine object as "pkcs11_gost". id NULL or "pkcs11_gost": 1 bound,
 * 0 failed ("bad engine id" or "bind failed" on standard error). */
int bind_fn(ENGINE *e, const char *id);

/* The "gost" engine (functional reference), set by the first ASN.1 method
 * creation and released by finish. */
extern ENGINE *engine_gost;

/* The current token and hashing flag of the engine "pkcs11_gost" in
 * OpenSSL's list, read with GET_TOKEN / GET_SOFT_HASH. 1 when the engine was
 * found (the slot may still be NULL), 0 when it is not in the list. */
int pkcs11_gost_current_slot(PKCS11_SLOT **slot);
int pkcs11_gost_current_hash_flag(long *flag);

/* ---- Errors (pkcs11_gost_err.c) ----------------------------------------- */

/* Function codes. */
#define GOST_F_FILL_GOST2001_PARAMS 101
#define GOST_F_GET_ENCRYPTION_PARAMS 103
#define GOST_F_PKEY_GOST01_CP_SIGN 105
#define GOST_F_GOST89_GET_ASN1_PARAMETERS 108
#define GOST_F_GOST89_SET_ASN1_PARAMETERS 109
#define GOST_F_PKEY_GOST01CP_DECRYPT 118
#define GOST_F_PKEY_GOST01CP_ENCRYPT 119
#define GOST_F_PKEY_GOST_CTRL 125
#define GOST_F_PKEY_GOST_INIT 138
#define GOST_F_PKCS11_RAND_BYTES 146
#define GOST_F_PKCS11_RAND_SEED 147
#define GOST_F_GOST_DIGEST_INIT 148
#define GOST_F_GOST_DIGEST_UPDATE 149
#define GOST_F_GOST_DIGEST_FINAL 150
#define GOST_F_PKCS11_GOST_CIPHER_INIT 152
#define GOST_F_PKCS11_GOST_CIPHER_DO 153
#define GOST_F_PKCS11_GOST_CIPHER_CLEANUP 154

/* Reasons. */
#define GOST_R_CANNOT_PACK_EPHEMERAL_KEY 101
#define GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO 104
#define GOST_R_UNKNOWN_CIPHER_PARAMETER_SET 106
#define GOST_R_INVALID_DIGEST_TYPE 108
#define GOST_R_INVALID_IV_LENGTH 110
#define GOST_R_KEY_PARAMETERS_MISSING 115
#define GOST_R_NO_MEMORY 117
#define GOST_R_MALLOC_FAILURE 118
#define GOST_R_TOKEN_KEY_TRANSPORT_FAILED 120
#define GOST_R_PUBLIC_KEY_UNDEFINED 122
#define GOST_R_RANDOM_KEY_FAILED 123
#define GOST_R_RANDOM_GENERATOR_FAILURE 124
#define GOST_R_UNSUPPORTED_OPERATION 129
#define GOST_R_UNSUPPORTED_PARAMETER_SET 130
#define GOST_R_NO_CURRENT_TOKEN 132
#define GOST_R_BAD_NID 139
#define GOST_R_CANNOT_GENERATE_EPHEMERAL_KEY 142
#define GOST_R_CANNOT_GET_EPHEMERAL_PUBLIC_KEY 144
#define GOST_R_TOKEN_SIGN_FAILED 145
#define GOST_R_EPHEMERAL_KEY_NOT_FOUND 154
#define GOST_R_CANNOT_IMPORT_KEY 159
#define GOST_R_CANNOT_START_ENCRYPTION 161
#define GOST_R_ENCRYPTION_FAILED 162
#define GOST_R_ENCRYPTION_FINAL_FAILED 163
#define GOST_R_CANNOT_RELEASE_KEY 164
#define GOST_R_DIGEST_INIT_FAILED 165
#define GOST_R_DIGEST_UPDATE_FAILED 166
#define GOST_R_DIGEST_FINAL_FAILED 167

/* The engine's error library ("GOST engine"): numbered by OpenSSL once per
 * process, never 128 (the token library's). */
int ERR_GOST_lib_pkcs11(void);
/* Registers the library, function and reason texts (once per process). */
void ERR_load_GOST_strings_pkcs11(void);
/* Records (function, reason); the function's text becomes the error's
 * function name. */
void ERR_GOST_error_pkcs11(int function, int reason, const char *file, int line);
/* The text of a function code, or NULL. */
const char *ERR_GOST_function_text_pkcs11(int function);
#define GOSTerr(f, r) ERR_GOST_error_pkcs11((f), (r), OPENSSL_FILE, OPENSSL_LINE)

/* ---- ASN.1 types (pkcs11_gost_asn1.c) ----------------------------------- */

/* Gost28147-89-Parameters (RFC 4357): IV, encryption parameter set. */
typedef struct {
    ASN1_OCTET_STRING *iv;
    ASN1_OBJECT *enc_param_set;
} GOST_CIPHER_PARAMS;
DECLARE_ASN1_FUNCTIONS(GOST_CIPHER_PARAMS)

/* GostR3410-KeyTransport (RFC 4490). */
typedef struct {
    ASN1_OCTET_STRING *encrypted_key;
    ASN1_OCTET_STRING *imit;
} GOST_KEY_INFO;
DECLARE_ASN1_FUNCTIONS(GOST_KEY_INFO)

typedef struct {
    ASN1_OBJECT *cipher;
    X509_PUBKEY *ephem_key;
    ASN1_OCTET_STRING *eph_iv;
} GOST_KEY_AGREEMENT_INFO;
DECLARE_ASN1_FUNCTIONS(GOST_KEY_AGREEMENT_INFO)

typedef struct {
    GOST_KEY_INFO *key_info;
    GOST_KEY_AGREEMENT_INFO *key_agreement_info;
} GOST_KEY_TRANSPORT;
DECLARE_ASN1_FUNCTIONS(GOST_KEY_TRANSPORT)

/* ---- Helpers (pkcs11_gost_utils.c) -------------------------------------- */

/* A GOST 28147-89 parameter set the engine knows. */
struct gost_cipher_info_pkcs11 {
    int nid;
    const char *name;  /* the parameter set's short name */
    int key_meshing;
};
/* Rows for NIDs 824 to 827, then an all-zero end row. */
extern const struct gost_cipher_info_pkcs11 gost_cipher_list_pkcs11[];
/* The row of a parameter set object, or NULL. */
const struct gost_cipher_info_pkcs11 *get_encryption_params_pkcs11(const ASN1_OBJECT *obj);

/* 1 with the 9-byte DER OID of a GOST R 34.10-2001 curve (static storage), 0
 * for any other NID. */
int GetOIDByNID_pkcs11(int nid, const unsigned char **oid, size_t *length);
/* A new big number from big-endian bytes (leading zero bytes skipped); NULL
 * when memory runs out. */
BIGNUM *getbnfrombuf_pkcs11(const unsigned char *buffer, size_t length);
/* Zeroes the buffer and writes the number big-endian right-aligned: 1, or 0
 * when it needs more than length bytes (buffer untouched). */
int store_bignum_pkcs11(const BIGNUM *number, unsigned char *buffer, size_t length);
/* Gives the EC key the curve of the NID: 1, or 0 ((GOST_F_FILL_GOST2001_PARAMS, GOST_R_UNSUPPORTED_PARAMETER_SET) for an
 * unknown NID). */
int fill_GOST2001_params_pkcs11(EC_KEY *ec_key, int nid);
/* The token's point form (2 * orderLength bytes: X then Y, little-endian
 * each) of an affine point: 1, or 0 when a coordinate does not fit. */
int encode_point_pkcs11(const BIGNUM *x, const BIGNUM *y, size_t orderLength, unsigned char *out);
/* The reverse; x and y must be allocated. 1, or 0. */
int decode_point_pkcs11(const unsigned char *in, size_t orderLength, BIGNUM *x, BIGNUM *y);
/* The byte length of the order of the EC key's curve, or 0. */
size_t order_length_pkcs11(const EC_KEY *ec);
/* The point of an EC key in the token's form; *length receives 2L. 1, or 0. */
int pkcs11_point_of_key(const EC_KEY *ec, unsigned char *out, size_t room, size_t *length);

/* ---- Public-key methods (pkcs11_gost_pmeth.c) --------------------------- */

/* Context data of an NID 811 public-key context. */
struct gost_pmeth_data_pkcs11 {
    int sign_param_nid;        /* the key's curve NID, 0 without a key */
    EVP_MD *md;                /* set by EVP_PKEY_CTRL_MD */
    unsigned char *shared_ukm; /* 8 bytes, owned; no control of this engine sets it */
};

/* The allocation behind that data. The "gost" engine's key-method functions
 * that this engine takes over (its CMS controls among them) read the
 * context data as the "gost" engine's own, larger record: the zeroed
 * reserve keeps those reads inside the allocation, where they find the
 * state of a context on which nothing was set. */
#define GOST_PMETH_DATA_RESERVE_PKCS11 256
union gost_pmeth_data_alloc_pkcs11 {
    struct gost_pmeth_data_pkcs11 data;
    unsigned char reserve[GOST_PMETH_DATA_RESERVE_PKCS11];
};

extern EVP_PKEY_METHOD *pmeth_GostR3410_2001;
extern EVP_PKEY_METHOD *pmeth_Gost28147_MAC;
extern EVP_PKEY_ASN1_METHOD *ameth_GostR3410_2001;
extern EVP_PKEY_ASN1_METHOD *ameth_Gost28147_MAC;

/* 1 made, 0 failed. */
int register_ameth_gost_pkcs11(int nid, EVP_PKEY_ASN1_METHOD **ameth);
int register_pmeth_gost_pkcs11(int nid, EVP_PKEY_METHOD **pmeth, int flags);

int pkey_gost_init_pkcs11(EVP_PKEY_CTX *ctx);
void pkey_gost_cleanup_pkcs11(EVP_PKEY_CTX *ctx);
int pkey_gost_copy_pkcs11(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src);
int pkey_gost_ctrl_pkcs11(EVP_PKEY_CTX *ctx, int type, int p1, void *p2);
int pkey_gost_ctrl01_str_pkcs11(EVP_PKEY_CTX *ctx, const char *type, const char *value);

/* ---- Token signatures and key transport --------------------------------- */

/* The token key record behind a context's key (pkcs11_gost_sign.c): 1 with
 * *record, else 0 with *failure the text of the failed step. */
int pkcs11_find_token_key(EVP_PKEY *pkey, PKCS11_KEY **record, const char **failure);

int pkey_gost01_cp_sign_pkcs11(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen,
                               const unsigned char *tbs, size_t tbslen);
int pkey_gost_encrypt_init_pkcs11(EVP_PKEY_CTX *ctx);
int pkey_GOST01cp_encrypt_pkcs11(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
                                 const unsigned char *key, size_t keylen);
int pkey_GOST01cp_decrypt_pkcs11(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
                                 const unsigned char *in, size_t inlen);

/* ---- Digest, cipher, random numbers ------------------------------------- */

/* Made once per process; NULL when memory runs out. */
const EVP_MD *digest_gost_pkcs11(void);
const EVP_CIPHER *pkcs11_gost_cipher(void);
extern RAND_METHOD pkcs11_rand;

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_PKCS11_GOST_INTERNAL_H */

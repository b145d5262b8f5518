/*
 * The GOST R 34.10-2001 parameter sets of RFC 4357 (Test, CryptoPro A, B, C,
 * XchA, XchB; NIDs 839 to 844): one table of their object identifiers and
 * curves, shared by the token library and the engine "pkcs11_gost".
 */
#ifndef VEXIL_P11_GOST2001_H
#define VEXIL_P11_GOST2001_H

#include <stddef.h>

#include <openssl/ec.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 9-byte DER object identifier of a parameter set's NID (static storage),
 * with its length in *length; NULL for any other NID. */
const unsigned char *pkcs11_gost_params_der(int nid, size_t *length);
/* The NID of a DER parameter-set object identifier (exact match), or 0. */
int pkcs11_gost_params_nid(const unsigned char *der, size_t length);
/* A new EC group for a parameter set's NID, named by it, or NULL (any other
 * NID, or no memory). */
EC_GROUP *pkcs11_gost_group(int nid);

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_P11_GOST2001_H */

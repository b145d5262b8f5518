/*
 * The OpenSSL engine "pkcs11_gost" ("pkcs11 gost engine"): routes OpenSSL's
 * GOST R 34.10-2001 signing and key transport, GOST R 34.11-94 hashing,
 * GOST 28147-89 encryption and random numbers to a PKCS#11 token through the
 * token library. It is built on the OpenSSL GOST engine "gost", whose key
 * methods, verification, encodings and MAC it takes over.
 *
 * The engine is bound in-process: call ENGINE_load_pkcs11_gost() right after
 * ENGINE_load_builtin_engines(); "gost" must be findable by id then.
 *
 * Not reentrant: the current token and the hashing flag are process-wide;
 * callers set them and run the OpenSSL operation that uses them under one lock.
 */
#ifndef VEXIL_PKCS11_GOST_H
#define VEXIL_PKCS11_GOST_H

#include <openssl/engine.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PKCS11_GOST_ENGINE_ID "pkcs11_gost"
#define PKCS11_GOST_ENGINE_NAME "pkcs11 gost engine"

/* Control commands (ENGINE_ctrl). 206 to 208 are reached by number only. */
#define PKCS11_GOST_CMD_SO_PATH 200       /* listed, not handled: answers 0 */
#define PKCS11_GOST_CMD_VERBOSE 203       /* diagnostics to standard error: 1 */
#define PKCS11_GOST_CMD_QUIET 204         /* listed, not handled: answers 0 */
#define PKCS11_GOST_CMD_SET_TOKEN 205     /* p: PKCS11_SLOT* of the current token: 1 */
#define PKCS11_GOST_CMD_GET_TOKEN 206     /* p: PKCS11_SLOT** receives it (NULL: none): 1 */
#define PKCS11_GOST_CMD_SET_SOFT_HASH 207 /* i: hashing flag passed to the token digest: 1 */
#define PKCS11_GOST_CMD_GET_SOFT_HASH 208 /* p: long* receives the flag: 1 */

/* Makes, binds and adds the engine to OpenSSL's list, then clears the
 * calling thread's error queue. When the binding fails nothing is added and
 * the queue is left as it is. An engine "pkcs11_gost" already in the list
 * (loaded by an earlier start-up of the process) is kept as it is. */
void ENGINE_load_pkcs11_gost(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_PKCS11_GOST_H */

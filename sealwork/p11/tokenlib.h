/*
 * Vexil token access library: plain functions over plain records that drive
 * a PKCS#11 module (module loading, slots and tokens, sessions, login and PIN,
 * GOST R 34.10-2001 key pairs, certificates, secret keys, and cryptographic
 * operations on the token).
 *
 * Return conventions, unless a declaration says otherwise:
 *   int functions answer 0 on success and -1 on failure;
 *   lookups answer a record pointer, or NULL.
 * A failure is recorded as one entry on the calling thread's OpenSSL error
 * queue under library ERR_LIB_PKCS11 (128) with a function code
 * (PKCS11_F_*) and a reason: the CK_RV of the failed module call (its low
 * 12 bits) or one of the library's own reasons (PKCS11_R_*, 1025 and up).
 * Some failures record nothing; their declarations say so.
 * A NULL token (a slot whose record a failed re-read dropped) is answered -1
 * with (the function's code, CKR_TOKEN_NOT_PRESENT) by PKCS11_refresh_caches
 * (PKCS11_F_PKCS11_CHECK_TOKEN), PKCS11_enumerate_keys, PKCS11_enumerate_certs,
 * PKCS11_generate_GOST_key, PKCS11_store_certificate, PKCS11_init_token and
 * PKCS11_init_pin; the lookups answer NULL for it.
 * On OpenSSL 3 read codes with ERR_GET_LIB / ERR_GET_REASON; the function
 * text ("PKCS11_CTX_load", ...) is recorded as the error's function name
 * (ERR_get_error_all), so ERR_print_errors shows
 * "error:<code>:PKCS11 library:<function>:<reason>".
 *
 * Memory: records, texts and caches belong to the library (OpenSSL's
 * allocator); callers never free them. A key or certificate record stays
 * valid only until the next change of its cache: login, logout, a new
 * session, a token re-read (PIN initialisation, PIN change, random seeding),
 * a generation, store, deletion or cache refresh on that token, or releasing the slots.
 *
 * Not reentrant: callers serialise all use of one process's library.
 */
#ifndef VEXIL_TOKENLIB_H
#define VEXIL_TOKENLIB_H

#include <stddef.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Private parts, read only by the library (tokenlib_private.h). */
struct CtxPrivate;
struct SlotPrivate;
struct TokenPrivate;
struct KeyPrivate;
struct CertPrivate;

/* One per loaded module. */
typedef struct PKCS11_ctx_st {
    char *manufacturer; /* C_GetInfo manufacturerID, trailing blanks cut */
    char *description;  /* C_GetInfo libraryDescription, trailing blanks cut */
    struct CtxPrivate *privatePart;
} PKCS11_CTX;

struct PKCS11_token_st;

/* Element of the slot array made by PKCS11_enumerate_slots. */
typedef struct PKCS11_slot_st {
    char *manufacturer;           /* CK_SLOT_INFO manufacturerID, blanks cut */
    char *description;            /* CK_SLOT_INFO slotDescription, blanks cut */
    unsigned char removable;      /* CKF_REMOVABLE_DEVICE */
    struct PKCS11_token_st *token; /* NULL: no token, or not recognised */
    struct SlotPrivate *privatePart;
} PKCS11_SLOT;

/* One per slot that holds a recognised token. Flag bytes are 0 or 1. */
typedef struct PKCS11_token_st {
    char *label;        /* CK_TOKEN_INFO label, blanks cut */
    char *manufacturer; /* CK_TOKEN_INFO manufacturerID, blanks cut */
    char *model;        /* CK_TOKEN_INFO model, blanks cut */
    char *serialNumber; /* CK_TOKEN_INFO serialNumber, blanks cut */
    unsigned char tokenInitialized;            /* CKF_TOKEN_INITIALIZED */
    unsigned char loginRequired;               /* CKF_LOGIN_REQUIRED */
    unsigned char protectedAuthenticationPath; /* CKF_PROTECTED_AUTHENTICATION_PATH */
    unsigned char userPinInitialized;          /* CKF_USER_PIN_INITIALIZED */
    unsigned char writeProtected;              /* CKF_WRITE_PROTECTED */
    unsigned char rng;                         /* CKF_RNG */
    unsigned char userPinCountLow;             /* CKF_USER_PIN_COUNT_LOW */
    unsigned char userPinFinalTry;             /* CKF_USER_PIN_FINAL_TRY */
    unsigned char userPinLocked;               /* CKF_USER_PIN_LOCKED */
    unsigned char userPinToBeChanged;          /* CKF_USER_PIN_TO_BE_CHANGED */
    unsigned char soPinCountLow;               /* CKF_SO_PIN_COUNT_LOW */
    unsigned char soPinFinalTry;               /* CKF_SO_PIN_FINAL_TRY */
    unsigned char soPinLocked;                 /* CKF_SO_PIN_LOCKED */
    unsigned char soPinToBeChanged;            /* CKF_SO_PIN_TO_BE_CHANGED */
    struct TokenPrivate *privatePart;
} PKCS11_TOKEN;

/* Element of a token's key cache (GOST R 34.10-2001 keys only). */
typedef struct PKCS11_key_st {
    char *label;          /* CKA_LABEL, or NULL */
    char *subject;        /* CKA_SUBJECT read as text (the key's marker), or NULL */
    unsigned char *id;    /* CKA_ID (an empty one gives an empty id), or NULL when there is none */
    size_t idLength;      /* 0 when the id is empty or there is none */
    unsigned char isPrivate; /* 1 private-key object, 0 public-key object */
    EVP_PKEY *evpKey;     /* built by PKCS11_get_private_key; owned by the record */
    struct KeyPrivate *privatePart;
} PKCS11_KEY;

/* Element of a token's certificate cache (X.509 certificates). */
typedef struct PKCS11_cert_st {
    char *label;          /* CKA_LABEL, or NULL */
    unsigned char *id;    /* CKA_ID, or NULL */
    size_t idLength;      /* 0 when there is no id (or it is empty) */
    X509 *x509;           /* CKA_VALUE decoded; owned by the record */
    short category;       /* low 16 bits of CKA_CERTIFICATE_CATEGORY; -1 when absent */
    unsigned char *digest; /* SHA-1 of the DER encoding */
    unsigned int digestLength; /* 20 */
    struct CertPrivate *privatePart;
} PKCS11_CERT;

/* ---- Error reporting ---------------------------------------------------- */

#define ERR_LIB_PKCS11 128

/* Function codes (the text recorded with each error is in quotes). */
#define PKCS11_F_PKCS11_CTX_LOAD 1          /* "PKCS11_CTX_load" */
#define PKCS11_F_PKCS11_ENUM_SLOTS 2        /* "PKCS11_enum_slots" */
#define PKCS11_F_PKCS11_CHECK_TOKEN 3       /* "PKCS11_check_token" */
#define PKCS11_F_PKCS11_OPEN_SESSION 4      /* "PKCS11_open_session" */
#define PKCS11_F_PKCS11_LOGIN 5             /* "PKCS11_login" */
#define PKCS11_F_PKCS11_ENUM_KEYS 6         /* "PKCS11_enum_keys" */
#define PKCS11_F_PKCS11_GET_KEY 7           /* "PKCS11_get_key" */
#define PKCS11_F_PKCS11_RSA_DECRYPT 8       /* "PKCS11_rsa_decrypt" */
#define PKCS11_F_PKCS11_RSA_ENCRYPT 9       /* "PKCS11_rsa_encrypt" */
#define PKCS11_F_PKCS11_RSA_SIGN 10         /* "PKCS11_rsa_sign" */
#define PKCS11_F_PKCS11_RSA_VERIFY 11       /* "PKCS11_rsa_verify" */
#define PKCS11_F_PKCS11_ENUM_CERTS 12       /* "PKCS11_enum_certs" */
#define PKCS11_F_PKCS11_INIT_TOKEN 13       /* "PKCS11_init_token" */
#define PKCS11_F_PKCS11_INIT_PIN 14         /* "PKCS11_init_pin" */
#define PKCS11_F_PKCS11_LOGOUT 15           /* "PKCS11_logout" */
#define PKCS11_F_PKCS11_STORE_PRIVATE_KEY 16 /* "PKCS11_store_private_key" */
#define PKCS11_F_PKCS11_GENERATE_KEY 17     /* "PKCS11_generate_key" */
#define PKCS11_F_PKCS11_STORE_PUBLIC_KEY 18 /* "PKCS11_store_public_key" */
#define PKCS11_F_PKCS11_STORE_CERTIFICATE 19 /* "PKCS11_store_certificate" */
#define PKCS11_F_PKCS11_SEED_RANDOM 20      /* no text */
#define PKCS11_F_PKCS11_GENERATE_RANDOM 21  /* no text */
#define PKCS11_F_PKCS11_CHANGE_PIN 22       /* "PKCS11_change_pin" */
#define PKCS11_F_PKCS11_GETSESSIONINFO 23   /* "PKCS11_get_session_info" */
#define PKCS11_F_PKCS11_SETATTR 24          /* no text: attribute setting */
#define PKCS11_F_PKCS11_DELETE_KEY 25       /* "PKCS11_delete_key" */
#define PKCS11_F_PKCS11_GETATTR 26          /* no text: attribute reading */
#define PKCS11_F_PKCS11_DELETE_CERT 27      /* no text: certificate deletion */
#define PKCS11_F_PKCS11_INIT_CERT 28        /* no text: certificate record reading */
#define PKCS11_F_PKEY_GOST01_CP_SIGN 32     /* "pkey_gost01_cp_sign" */
#define PKCS11_F_PKCS11_VKO_COMPUTE_KEY 33  /* "PKCS11_VKO_compute_key" */
#define PKCS11_F_PKCS11_KEY_WRAP 34         /* "PKCS11_key_wrap": derivation, wrap, unwrap */
#define PKCS11_F_PKCS11_GOST_KEY 35         /* no text: GOST key build, secret key search, encryption */
#define PKCS11_F_PKCS11_KEY_UNWRAP 36       /* "PKCS11_key_unwrap" */
#define PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT 38 /* "PKCS11_symmetric_encrypt" */
#define PKCS11_F_PKCS11_SYMMETRIC_DECRYPT 39 /* "PKCS11_symmetric_decrypt" */
#define PKCS11_F_PKCS11_FIND_SECRET_KEY_BY_LABEL 40 /* "PKCS11_find_secret_key_by_label" */
#define PKCS11_F_PKCS11_GENERATE_GOST_SYMMETRIC_KEY 41 /* "PKCS11_generate_gost_symmetric_key" */
#define PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY 42 /* "PKCS11_delete_symmetric_key" */
#define PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY 43 /* "PKCS11_import_symmetric_key" */
#define PKCS11_F_PKCS11_DIGEST_INIT 44      /* "PKCS11_digest_init" */
#define PKCS11_F_PKCS11_DIGEST_UPDATE 45    /* "PKCS11_digest_update" */
#define PKCS11_F_PKCS11_DIGEST_FINAL 46     /* "PKCS11_digest_final" */
#define PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE 47 /* no text */

/* The library's own reasons. */
#define PKCS11_R_LOAD_MODULE_ERROR 1025     /* "Unable to load PKCS#11 module" */
#define PKCS11_R_MODULE_LOADED_ERROR 1026   /* "Already loaded module for PKCS11 context" */
#define PKCS11_R_SYMBOL_NOT_FOUND_ERROR 1027 /* "Symbol not found in PKCS#11 module" */
#define PKCS11_R_NOT_SUPPORTED 1028         /* "Not supported" */
#define PKCS11_R_NO_SESSION 1029            /* "No session open" */
#define PKCS11_R_BUFFER_TOO_SMALL 1031      /* no text: public key value buffer below 64 bytes */
#define PKCS11_R_NO_MEMORY 1032             /* "Insufficient memory" */
#define PKCS11_R_KEY_NO_ID 1033             /* "Unable get key ID or key has no ID" */
#define PKCS11_R_KEY_ID_NOT_UNIQUE 1034     /* "Multiple keys have the same ID" */
#define PKCS11_R_KEY_NOT_FOUND 1035         /* "Key not found in cache" */
#define PKCS11_R_CERT_DIGEST_NOT_UNIQUE 1036 /* "Multiple certificates have the same hash" */
#define PKCS11_R_CERT_NOT_FOUND 1037        /* "Certificate not found in cache" */
#define PKCS11_R_NOT_GOST_KEY 1038          /* no text: key is not a GOST key */

/* Registers the texts of library 128 (once per process). Called by
 * PKCS11_CTX_new. Library number 128 itself is reserved for this library
 * when the program starts, before any dynamic engine can take it. */
void ERR_load_PKCS11_strings(void);

/* The text of a function code, or NULL when the code has none. */
const char *PKCS11_function_text(int code);

/* ---- Context and module ------------------------------------------------- */

/* New context without a module; NULL when memory runs out. */
PKCS11_CTX *PKCS11_CTX_new(void);
/* Accepts a text (or NULL) and keeps nothing: C_Initialize is always called
 * with OS locking and no arguments of the caller's. */
void PKCS11_CTX_init_args(PKCS11_CTX *ctx, const char *text);
/* Loads and initialises the module file. 0, or -1 with (PKCS11_F_PKCS11_CTX_LOAD,
 * PKCS11_R_MODULE_LOADED_ERROR) already loaded, (PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_LOAD_MODULE_ERROR) not
 * loadable, (PKCS11_F_PKCS11_CTX_LOAD, CK_RV) C_Initialize or C_GetInfo failed (the module then stays in the
 * context). */
int PKCS11_CTX_load(PKCS11_CTX *ctx, const char *path);
/* C_Finalize, then unloads the module. Answers the module unload's CK_RV:
 * 0 (CKR_OK), or 7 (CKR_ARGUMENTS_BAD) when the context holds no module. */
int PKCS11_CTX_unload(PKCS11_CTX *ctx);
/* Frees the context; does not unload the module. */
void PKCS11_CTX_free(PKCS11_CTX *ctx);

/* ---- Slots and tokens --------------------------------------------------- */

/* Lists every slot (with or without a token) and reads each token. 0 with the array and count (an empty
 * module gives NULL and 0), or -1 ((PKCS11_F_PKCS11_ENUM_SLOTS, CK_RV) / (PKCS11_F_PKCS11_CHECK_TOKEN,
 * CK_RV); an allocation failure records nothing). The array belongs to the caller until
 * PKCS11_release_all_slots. */
int PKCS11_enumerate_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slots, unsigned int *count);
/* Closes the sessions of slots whose token is still present and frees the array. */
void PKCS11_release_all_slots(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count);
/* The slot's PKCS#11 slot id (the device id). */
unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT *slot);
/* The slot with the best token (initialised, user PIN set, login required),
 * or NULL when none has a token. Records nothing. */
PKCS11_SLOT *PKCS11_find_token(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count);

/* ---- Sessions, login, PIN, random numbers ------------------------------- */

/* Opens the slot's read-write session, closing an open one first (which
 * drops the caches). 0, or -1 with (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV). */
int PKCS11_open_session(PKCS11_SLOT *slot);
/* 0 when the session is usable (or none is open), -1 otherwise:
 * (PKCS11_F_PKCS11_GETSESSIONINFO, CK_RV) when C_GetSessionInfo fails; when the token is no longer
 * logged in although the library believes it is, the slot is logged out
 * and the answer is -1. */
int PKCS11_check_session(PKCS11_SLOT *slot);
/* so 0 logs in as user, any other value as security officer. Logs out
 * first when logged in; opens the session on demand. 0, or -1 with
 * (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV) / (PKCS11_F_PKCS11_LOGIN, CK_RV) / the logout's record. */
int PKCS11_login(PKCS11_SLOT *slot, int so, const char *pin);
/* 0 (also when not logged in: no module call), or -1 with (PKCS11_F_PKCS11_LOGOUT, PKCS11_R_NO_SESSION) no
 * session / (PKCS11_F_PKCS11_LOGOUT, CK_RV). */
int PKCS11_logout(PKCS11_SLOT *slot);
/* C_InitToken with the label (NULL: "PKCS#11 Token") blank-padded to 32. 0, or -1 with
 * (PKCS11_F_PKCS11_INIT_TOKEN, CK_RV); a NULL soPin is refused with (PKCS11_F_PKCS11_INIT_TOKEN,
 * CKR_ARGUMENTS_BAD). */
int PKCS11_init_token(PKCS11_TOKEN *token, const char *soPin, const char *label);
/* A successful PIN initialisation, PIN change or random seeding reads the
 * token record again in place (both caches dropped). When that read fails
 * ((PKCS11_F_PKCS11_CHECK_TOKEN, CK_RV)) the record is freed and the slot has no token until the next
 * enumeration: callers fetch slot->token again afterwards. */
/* Needs an open session. 0, or -1 with (PKCS11_F_PKCS11_INIT_PIN, PKCS11_R_NO_SESSION) /
 * (PKCS11_F_PKCS11_INIT_PIN, CK_RV) / the re-read's record. */
int PKCS11_init_pin(PKCS11_TOKEN *token, const char *pin);
/* Needs an open session. 0, or -1 with (PKCS11_F_PKCS11_CHANGE_PIN, PKCS11_R_NO_SESSION) /
 * (PKCS11_F_PKCS11_CHANGE_PIN, CK_RV) / the re-read's record. */
int PKCS11_change_pin(PKCS11_SLOT *slot, const char *oldPin, const char *newPin);
/* Session on demand. 0, or -1 with (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV) and (PKCS11_F_PKCS11_SEED_RANDOM,
 * PKCS11_R_NO_SESSION) / (PKCS11_F_PKCS11_SEED_RANDOM, CK_RV). */
int PKCS11_seed_random(PKCS11_SLOT *slot, const unsigned char *seed, unsigned int length);
/* Session on demand. 0, or -1 with (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV) and
 * (PKCS11_F_PKCS11_GENERATE_RANDOM, PKCS11_R_NO_SESSION) / (PKCS11_F_PKCS11_GENERATE_RANDOM, CK_RV). */
int PKCS11_generate_random(PKCS11_SLOT *slot, unsigned char *buffer, unsigned int length);

/* ---- Key objects -------------------------------------------------------- */

/* Objects that another process destroyed: an object that is gone (the module answers
 * CKR_OBJECT_HANDLE_INVALID or CKR_KEY_HANDLE_INVALID) between its search and its read is
 * not there: loading a cache passes it over, nothing recorded. A record whose object is
 * gone is answered as one the cache does not hold where the functions below say so. */

/* Brings the token's loaded caches in line with the token, which another process may
 * have changed since they were loaded: records of objects that the token no longer lists
 * go, objects that it lists without a record are added as loading adds them. A record
 * whose handle is still listed is kept without being read again, so another process's
 * change of a label or marker shows only after the next login or new session (and the
 * deletions check an object before destroying it). A cache not loaded stays so; every record
 * pointer of a refreshed cache is invalid afterwards. 0, or -1 with the failed search's
 * or read's record, each cache that failed dropped (not loaded). */
int PKCS11_refresh_caches(PKCS11_TOKEN *token);
/* Loads the key cache on first use: private keys first, then public keys.
 * 0 with the cache array and the number of PRIVATE keys (the array holds
 * those first, then the public keys), or -1. */
int PKCS11_enumerate_keys(PKCS11_TOKEN *token, PKCS11_KEY **keys, unsigned int *privateCount);
/* The private key record with that id, or NULL (no match records nothing). */
PKCS11_KEY *PKCS11_find_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length);
/* The private key record with the certificate's id, or NULL. */
PKCS11_KEY *PKCS11_find_key(PKCS11_CERT *cert);
/* The flags of PKCS11_generate_GOST_key: each sets one of the maker's
 * private-key attributes, 0x80002000 (PIN needed) and 0x80002001
 * (confirmation needed), to true. */
#define PKCS11_KEYGEN_NEED_PIN 1
#define PKCS11_KEYGEN_NEED_CONFIRM 2
/* Generates a GOST R 34.10-2001 key pair; params is the DER parameter-set
 * OID; flags: PKCS11_KEYGEN_NEED_PIN and PKCS11_KEYGEN_NEED_CONFIRM, or'd,
 * or 0. The new private key becomes the first record of the cache. 0, or
 * -1: tokens not made by "Norda Co." are refused without a module call or
 * record; (PKCS11_F_PKCS11_GENERATE_KEY, CK_RV). */
int PKCS11_generate_GOST_key(PKCS11_TOKEN *token, const unsigned char *params, unsigned long paramsLength,
                             const unsigned char *id, unsigned long idLength, const char *label, int flags);
/* Deletes the private key and its public twin (same id). The record is gone afterwards. 0, or -1 with
 * (PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NO_ID / PKCS11_R_KEY_ID_NOT_UNIQUE / PKCS11_R_KEY_NOT_FOUND /
 * PKCS11_R_NO_SESSION / PKCS11_R_NO_MEMORY / CK_RV). A private key that is gone already is
 * PKCS11_R_KEY_NOT_FOUND (its record removed, the twin left alone); a twin that is gone
 * already counts as deleted. Each half is gone also when its handle names an object of
 * another class or id now (a module may reuse a destroyed object's handle): that object
 * is left alone. */
int PKCS11_delete_key(PKCS11_KEY *key);
/* The key as an OpenSSL key (NID 811, EC key with the public point and the
 * token link; no private value), owned by the record; NULL on failure
 * (other manufacturer, or a key without a public twin: nothing recorded; the key gone,
 * also a pair that another process deleted public key first:
 * (PKCS11_F_PKCS11_GET_KEY, PKCS11_R_KEY_NOT_FOUND)). */
EVP_PKEY *PKCS11_get_private_key(PKCS11_KEY *key);
/* The same object as PKCS11_get_private_key. */
EVP_PKEY *PKCS11_get_public_key(PKCS11_KEY *key);
/* 10001 (PKCS11_KEY_TYPE_GOST). */
int PKCS11_get_key_type(PKCS11_KEY *key);
#define PKCS11_KEY_TYPE_GOST 10001
/* Reads the 64-byte public value (X then Y, little-endian each) of the key or of a private key's public twin.
 * 1 on success, 0 on failure ((PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_NOT_GOST_KEY) not GOST,
 * (PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_BUFFER_TOO_SMALL) length below 64,
 * (PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_KEY_NOT_FOUND) no twin, or the key read is gone). */
int PKCS11_get_GOST_public_key_value(PKCS11_KEY *key, unsigned char *buffer, unsigned long length);
/* Size in bytes (GOST: 32 private, 64 public; else the modulus length); 0 on failure. */
int PKCS11_get_key_size(const PKCS11_KEY *key);
/* Creates a GOST 28147-89 secret key object (CryptoPro-A parameters) with
 * the value. 0 with the handle, or -1 with (PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY, CK_RV). */
int PKCS11_import_symmetric_key(PKCS11_TOKEN *token, const unsigned char *value, unsigned long length,
                                unsigned long *handle);
/* 0, or -1 with (PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY, CK_RV). */
int PKCS11_delete_symmetric_key(PKCS11_TOKEN *token, unsigned long handle);

/* The token link of the OpenSSL keys made by PKCS11_get_private_key: an
 * EC_KEY ex_data index shared with the engine "pkcs11_gost". Answers the
 * index (allocated once per process), or -1. */
int PKCS11_get_ec_ex_index(void);
/* The token whose key this EC key is, or NULL when it is not a token key. */
PKCS11_TOKEN *PKCS11_get_ec_key_token(const EC_KEY *ec);
/* The private key record whose OpenSSL key holds this EC key (the token's
 * key cache is loaded when needed), or NULL. */
PKCS11_KEY *PKCS11_get_ec_key_record(const EC_KEY *ec);

/* ---- Certificate objects and attributes -------------------------------- */

/* Loads the certificate cache on first use (module order). 0 with array and count, or -1. */
int PKCS11_enumerate_certs(PKCS11_TOKEN *token, PKCS11_CERT **certs, unsigned int *count);
/* The first record whose digest starts with the given bytes (the shorter
 * length is compared; length 0 matches the first record), or NULL. */
PKCS11_CERT *PKCS11_find_cert_by_digest(PKCS11_TOKEN *token, const unsigned char *digest, unsigned int length);
/* The first record with that id and DER subject name, or NULL. */
PKCS11_CERT *PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN *token, const unsigned char *id, int idLength,
                                                const unsigned char *subject, int subjectLength);
/* The certificate with the key's id, or NULL. */
PKCS11_CERT *PKCS11_find_certificate(PKCS11_KEY *key);
/* Stores the certificate as a token object and appends it to the cache;
 * *out (when out is not NULL) receives the new record. 0, or -1 with
 * (PKCS11_F_PKCS11_STORE_CERTIFICATE, CK_RV) / the record read's record. */
int PKCS11_store_certificate(PKCS11_TOKEN *token, X509 *x509, const char *label, const unsigned char *id,
                             unsigned long idLength, short category, PKCS11_CERT **out);
/* Deletes the certificate (by digest; it must be unique in the cache). The record is gone afterwards. 0, or
 * -1 with (PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_NOT_FOUND / PKCS11_R_CERT_DIGEST_NOT_UNIQUE /
 * PKCS11_R_NO_SESSION / CK_RV); PKCS11_R_CERT_NOT_FOUND also for a certificate that is gone
 * already (its record removed), also when its handle names an object of another id or
 * value now, which is left alone. */
int PKCS11_delete_cert(PKCS11_CERT *cert);
/* C_GetAttributeValue on the key object in the slot's current session;
 * value NULL asks for the length. 0 with *size set, or -1 with (PKCS11_F_PKCS11_GETATTR, CK_RV). */
int PKCS11_get_key_attr_value(PKCS11_KEY *key, unsigned long type, void *value, unsigned long *size);
/* C_SetAttributeValue in the slot's current session; CKA_LABEL, CKA_SUBJECT
 * and CKA_ID also replace the record's copy (n bytes and a terminating NUL).
 * 0, or -1 with (PKCS11_F_PKCS11_SETATTR, CK_RV) / (PKCS11_F_PKCS11_SETATTR, PKCS11_R_NO_MEMORY) /
 * (PKCS11_F_PKCS11_SETATTR, PKCS11_R_KEY_NOT_FOUND) when the key is gone. */
int PKCS11_set_key_attr_value(PKCS11_KEY *key, unsigned long type, const void *value, unsigned long length);

/* ---- Cryptographic operations on the token ----------------------------- */

/* Signs the hash unchanged with CKM_GOSTR3410; *sigLength in: room, out:
 * written (64). 0, or -1: other manufacturer refused without a module call
 * or record; (PKCS11_F_PKEY_GOST01_CP_SIGN, CK_RV). */
int PKCS11_sign_GOST3410(const unsigned char *hash, unsigned long hashLength, unsigned char *sig,
                         unsigned long *sigLength, const PKCS11_KEY *key);
/* GOST R 34.11-94 on the token; flag non-zero passes the CryptoPro hash parameter set. Session on demand. 0,
 * or -1 (NULL token: nothing recorded; (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV) and
 * (PKCS11_F_PKCS11_DIGEST_INIT, PKCS11_R_NO_SESSION) / (PKCS11_F_PKCS11_DIGEST_INIT, CK_RV)). */
int PKCS11_digest_init(PKCS11_TOKEN *token, int flag);
/* Needs an open session. 0, or -1 with (PKCS11_F_PKCS11_DIGEST_UPDATE, PKCS11_R_NO_SESSION) /
 * (PKCS11_F_PKCS11_DIGEST_UPDATE, CK_RV). */
int PKCS11_digest_update(PKCS11_TOKEN *token, const unsigned char *data, unsigned int length);
/* Needs an open session; out has room for 32 bytes. 0 with *outLength 32,
 * or -1 with (PKCS11_F_PKCS11_DIGEST_FINAL, PKCS11_R_NO_SESSION) / (PKCS11_F_PKCS11_DIGEST_FINAL, CK_RV). */
int PKCS11_digest_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength);
/* Key transport: derives a KEK (VKO, CKD_CPDIVERSIFY_KDF) from the token
 * key, the peer's 64-byte public value and the UKM, and wraps the content
 * key with CKM_GOST28147_KEY_WRAP (36 bytes: key then MAC). *outLength is
 * written back also when the wrap fails. 0, or -1 with (PKCS11_F_PKCS11_KEY_WRAP, CK_RV). */
int PKCS11_wrap_key(PKCS11_KEY *key, const unsigned char *peer, int peerLength, const unsigned char *ukm,
                    unsigned long ukmLength, const unsigned char *cek, unsigned long cekLength,
                    unsigned char *out, unsigned long *outLength);
/* The reverse: the content key is returned in the clear in out.
 * 0, or -1 with (PKCS11_F_PKCS11_KEY_WRAP, CK_RV) / (PKCS11_F_PKCS11_GETATTR, CK_RV). */
int PKCS11_unwrap_key(PKCS11_KEY *key, const unsigned char *peer, unsigned long peerLength,
                      const unsigned char *ukm, unsigned long ukmLength, const unsigned char *wrapped,
                      unsigned long wrappedLength, unsigned char *out, unsigned long *outLength);
/* Generates a GOST 28147-89 token secret key; a label also becomes the
 * CKA_LABEL and its first `length` bytes the CKA_ID. 0, or -1 with (PKCS11_F_PKCS11_GENERATE_KEY, CK_RV). */
int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN *token, const char *label, unsigned long length,
                                       unsigned long *handle);
/* Up to `maximum` secret keys with that label. 0 with *count, or -1 with (PKCS11_F_PKCS11_GOST_KEY, CK_RV).
 */
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN *token, const char *label, unsigned long length,
                                    unsigned long *handles, unsigned long *count, unsigned long maximum);
/* GOST 28147-89 (CKM_GOST28147, the IV as parameter) with a secret key object. Staged functions keep the
 * operation in the slot's session. Encryption failures record (PKCS11_F_PKCS11_GOST_KEY, CK_RV), decryption
 * failures (PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, CK_RV) (the one-shot C_Decrypt (PKCS11_F_PKCS11_GOST_KEY,
 * CK_RV)). Output lengths are in: room, out: written. */
int PKCS11_symmetric_encrypt_init(PKCS11_TOKEN *token, unsigned long key, const unsigned char *iv,
                                  unsigned long ivLength);
int PKCS11_symmetric_encrypt_update(PKCS11_TOKEN *token, const unsigned char *in, unsigned long inLength,
                                    unsigned char *out, unsigned long *outLength);
int PKCS11_symmetric_encrypt_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength);
int PKCS11_symmetric_encrypt(PKCS11_TOKEN *token, unsigned long key, const unsigned char *in,
                             unsigned long inLength, unsigned char *out, unsigned long *outLength,
                             const unsigned char *iv, unsigned long ivLength);
int PKCS11_symmetric_decrypt_init(PKCS11_TOKEN *token, unsigned long key, const unsigned char *iv,
                                  unsigned long ivLength);
int PKCS11_symmetric_decrypt_update(PKCS11_TOKEN *token, const unsigned char *in, unsigned long inLength,
                                    unsigned char *out, unsigned long *outLength);
int PKCS11_symmetric_decrypt_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength);
int PKCS11_symmetric_decrypt(PKCS11_TOKEN *token, unsigned long key, const unsigned char *in,
                             unsigned long inLength, unsigned char *out, unsigned long *outLength,
                             const unsigned char *iv, unsigned long ivLength);

/* RSA keys (CKM_RSA_PKCS in the slot's current session; no session is opened). */
/* The signature length (= key size), or -1 (padding other than 1 prints a
 * text; (PKCS11_F_PKCS11_RSA_SIGN, CK_RV)). */
int PKCS11_private_encrypt(int flen, const unsigned char *from, unsigned char *to, const PKCS11_KEY *key,
                           int padding);
/* 1 with *sigLength set, 0 on failure (DigestInfo of OpenSSL NID `type`;
 * 114 = MD5+SHA1 taken as 36 raw bytes). */
int PKCS11_sign(int type, const unsigned char *hash, unsigned int hashLength, unsigned char *sig,
                unsigned int *sigLength, const PKCS11_KEY *key);
/* The decrypted length; -1 for a padding other than 1 or a NULL key;
 * 0 when the module call fails ((PKCS11_F_PKCS11_RSA_DECRYPT, CK_RV)). */
int PKCS11_private_decrypt(int flen, const unsigned char *from, unsigned char *to, PKCS11_KEY *key,
                           int padding);
/* Always -1 with (PKCS11_F_PKCS11_RSA_VERIFY, PKCS11_R_NOT_SUPPORTED). */
int PKCS11_verify(int type, const unsigned char *hash, unsigned int hashLength, const unsigned char *sig,
                  unsigned int sigLength, PKCS11_KEY *key);

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_TOKENLIB_H */

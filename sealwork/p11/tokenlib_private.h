/* Private parts of the token library records and its internal functions. */
#ifndef VEXIL_TOKENLIB_PRIVATE_H
#define VEXIL_TOKENLIB_PRIVATE_H

#include <stdint.h>

#include <p11-kit/pkcs11.h>

#include "p11_gost2001.h"
#include "tokenlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GOST numbers of the PKCS#11 standard that p11-kit's header may lack. */
#ifndef CKK_GOSTR3410
#define CKK_GOSTR3410 0x30UL
#endif
#ifndef CKK_GOST28147
#define CKK_GOST28147 0x32UL
#endif
#ifndef CKA_GOSTR3410_PARAMS
#define CKA_GOSTR3410_PARAMS 0x250UL
#endif
#ifndef CKA_GOST28147_PARAMS
#define CKA_GOST28147_PARAMS 0x252UL
#endif
#ifndef CKM_GOSTR3410_KEY_PAIR_GEN
#define CKM_GOSTR3410_KEY_PAIR_GEN 0x1200UL
#endif
#ifndef CKM_GOSTR3410
#define CKM_GOSTR3410 0x1201UL
#endif
#ifndef CKM_GOSTR3410_DERIVE
#define CKM_GOSTR3410_DERIVE 0x1204UL
#endif
#ifndef CKM_GOSTR3411
#define CKM_GOSTR3411 0x1210UL
#endif
#ifndef CKM_GOST28147_KEY_GEN
#define CKM_GOST28147_KEY_GEN 0x1220UL
#endif
#ifndef CKM_GOST28147
#define CKM_GOST28147 0x1222UL
#endif
#ifndef CKM_GOST28147_KEY_WRAP
#define CKM_GOST28147_KEY_WRAP 0x1224UL
#endif
#ifndef CKD_CPDIVERSIFY_KDF
#define CKD_CPDIVERSIFY_KDF 9UL
#endif

/* The maker's private-key attributes set by the generation flags. */
#define PKCS11_CKA_VENDOR_NEED_PIN 0x80002000UL
#define PKCS11_CKA_VENDOR_NEED_CONFIRM 0x80002001UL

/* The only manufacturer whose tokens get GOST generation, signing and keys. */
#define PKCS11_GOST_MANUFACTURER "Norda Co."

#define PKCS11_MODULE_TAG 0xd00bed00U

/* Made by pkcs11_load_module. */
typedef struct LoadedModule {
    uint32_t tag; /* PKCS11_MODULE_TAG */
    void *library;
} LoadedModule;

struct CtxPrivate {
    LoadedModule *moduleHandle;        /* NULL until loaded and after unload */
    CK_FUNCTION_LIST_PTR functionList; /* every module call goes through it */
    void *vendorFunctionList;          /* kept; never called */
};

struct SlotPrivate {
    PKCS11_CTX *ctx; /* not owned */
    unsigned char haveSession;
    unsigned char loggedIn;
    CK_SLOT_ID slotId;
    CK_SESSION_HANDLE session; /* meaningful while haveSession is 1 */
};

struct TokenPrivate {
    PKCS11_SLOT *slot;
    int keyCount;        /* -1 while the key cache is not loaded */
    int privateKeyCount; /* private keys stand at the front */
    PKCS11_KEY *keys;
    int certCount;       /* -1 while the certificate cache is not loaded */
    PKCS11_CERT *certs;
};

typedef struct KeyOps {
    int type;
    int (*getPublic)(PKCS11_KEY *key, EVP_PKEY *pkey);
    int (*getPrivate)(PKCS11_KEY *key, EVP_PKEY *pkey);
} KeyOps;

#define PKCS11_LOOKUP_ID_SIZE 256

struct KeyPrivate {
    PKCS11_TOKEN *token;
    CK_OBJECT_HANDLE object;
    unsigned char lookupId[PKCS11_LOOKUP_ID_SIZE];
    size_t lookupIdLength; /* 0..255; 0 when reading the id failed */
    const KeyOps *ops;
};

struct CertPrivate {
    PKCS11_TOKEN *token;
    CK_OBJECT_HANDLE object;
    unsigned char lookupId[PKCS11_LOOKUP_ID_SIZE];
    size_t lookupIdLength;
};

#define PRIVCTX(ctx) ((ctx)->privatePart)
#define PRIVSLOT(slot) ((slot)->privatePart)
#define PRIVTOKEN(token) ((token)->privatePart)
#define PRIVKEY(key) ((key)->privatePart)
#define PRIVCERT(cert) ((cert)->privatePart)
#define SLOT2CTX(slot) (PRIVSLOT(slot)->ctx)
#define SESSION(slot) (PRIVSLOT(slot)->session)
#define TOKEN2SLOT(token) (PRIVTOKEN(token)->slot)
#define TOKEN2CTX(token) SLOT2CTX(TOKEN2SLOT(token))
#define KEY2TOKEN(key) (PRIVKEY(key)->token)
#define CERT2TOKEN(cert) (PRIVCERT(cert)->token)
#define CRYPTOKI(ctx) (PRIVCTX(ctx)->functionList)
#define CRYPTOKI_CALL(ctx, fn) (CRYPTOKI(ctx)->fn)

/* ---- p11_load ---- */
/* The loaded module, or NULL on any failure. */
LoadedModule *pkcs11_load_module(const char *path, CK_FUNCTION_LIST_PTR_PTR standardTable, void **vendorTable);
/* CKR_ARGUMENTS_BAD for NULL or a wrong tag; else CKR_OK after closing. */
CK_RV pkcs11_unload_module(LoadedModule *module);

/* ---- p11_slot ---- */
int pkcs11_reset_token(PKCS11_CTX *ctx, PKCS11_SLOT *slot);
void pkcs11_release_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot);
void pkcs11_destroy_token(PKCS11_TOKEN *token);
/* Drops the token's key and certificate caches (no-op for NULL). */
void pkcs11_drop_caches(PKCS11_TOKEN *token);
/* 1 when there is no token record to work on (NULL, as a slot has after a failed re-read),
 * recorded as (function, CKR_TOKEN_NOT_PRESENT); else 0. */
int pkcs11_token_missing(const PKCS11_TOKEN *token, int function);
/* Opens the session when none is open: 0, or -1 with (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV). */
int pkcs11_session_on_demand(PKCS11_SLOT *slot);
/* The same for an operation that records its own (function, PKCS11_R_NO_SESSION) after the
 * open's (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV). */
int pkcs11_session_on_demand_for(PKCS11_SLOT *slot, int function);
/* For operations that need a session already open: 0, or -1 with (function, PKCS11_R_NO_SESSION). */
int pkcs11_require_session(PKCS11_SLOT *slot, int function);

/* ---- p11_key ---- */
extern const KeyOps pkcs11_gost_ops;
/* 1 when the token's manufacturer text is exactly PKCS11_GOST_MANUFACTURER. */
int pkcs11_is_gost_maker(const PKCS11_TOKEN *token);
/* Fills the first entries of a token GOST 28147-89 secret key template (class,
 * key type, token, encrypt, private, decrypt, CryptoPro-A parameters); answers
 * how many. */
unsigned int pkcs11_addattrs_gost28147_key(CK_ATTRIBUTE_PTR attrs);
int pkcs11_find_keys(PKCS11_TOKEN *token, CK_OBJECT_CLASS cls);
/* Adds a record of the object to the key cache (a private key at the front, a public key
 * at the end; an object of another key type is passed over). 0, or -1 with the failed
 * read's record (the cache unchanged; dropped when it cannot grow), or PKCS11_OBJECT_GONE
 * with the read's record when the object is gone. */
int pkcs11_init_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls);
/* Destroys the record's object and removes the record: 0; PKCS11_OBJECT_GONE, nothing
 * recorded, when the object was gone already (the record is removed all the same); -1
 * with (PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_NO_SESSION / CK_RV), the record kept. */
int pkcs11_delete_key(PKCS11_KEY *key, int index);
void pkcs11_destroy_keys(PKCS11_TOKEN *token);
void pkcs11_destroy_key(PKCS11_KEY *key);
/* Brings a loaded key cache in line with the token, which another process may have
 * changed: the records of objects that the token no longer lists go, the GOST key
 * objects it lists without a record are added as loading adds them. A cache not loaded
 * stays so. 0, or -1 with the failed search's or read's record, the cache dropped. */
int pkcs11_refresh_keys(PKCS11_TOKEN *token);

/* ---- p11_gost2001 ---- */
/* Builds the OpenSSL key of a private key record: 0, or -1 (recorded, or nothing for a
 * key that cannot be built, such as one without a public twin), or PKCS11_OBJECT_GONE
 * recorded when the key is gone, also once the twin was not found. */
int pkcs11_get_gost_private(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_gost_public(PKCS11_KEY *key, EVP_PKEY *pkey);

/* ---- p11_keyex ---- */
int pkcs11_derive_key(PKCS11_KEY *key, const unsigned char *peer, unsigned long peerLength,
                      const unsigned char *ukm, unsigned long ukmLength, CK_OBJECT_HANDLE *out);

/* ---- p11_cert ---- */
/* Appends a record of the object to the certificate cache; *out (when out is not NULL)
 * receives it. 0, or -1 with the failure's record (the cache unchanged; dropped when it
 * cannot grow), or PKCS11_OBJECT_GONE with the read's record when the object is gone. */
int pkcs11_init_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, PKCS11_CERT **out);
void pkcs11_destroy_cert(PKCS11_CERT *cert);
void pkcs11_destroy_certs(PKCS11_TOKEN *token);
/* The same as pkcs11_refresh_keys for the certificate cache. */
int pkcs11_refresh_certs(PKCS11_TOKEN *token);

/* ---- p11_attr ---- */
/* The answers that say an object is not there (any more): another process that uses the
 * token may destroy an object between its search and its read, or after its record was
 * made. Every other failure is a failure of the call. */
int pkcs11_object_gone(CK_RV rv);
/* What the attribute reads answer, beside 0 and -1, when the object is gone
 * (pkcs11_object_gone), recorded like any failed read. */
#define PKCS11_OBJECT_GONE (-2)
/* Ends the error mark set before the reads of an object that a search found: an object
 * gone by then (result PKCS11_OBJECT_GONE) is not there, so what its reads recorded is
 * dropped and the answer is 0; any other result keeps its records and is the answer. */
int pkcs11_gone_is_absent(int result);
/* 0, or -1 with (PKCS11_F_PKCS11_GETATTR, CK_RV); PKCS11_OBJECT_GONE with that record when
 * the object is gone. */
int pkcs11_getattr(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer,
                   size_t size);
int pkcs11_getattr_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer,
                       size_t *size);
/* For attributes an object may lack (label, subject, id, category): 0 with the
 * value read; 1, nothing recorded, when the read fails in any other way than the token
 * or session being unable to answer (no memory, a device error, the token or session
 * gone) or the object being gone, or the value is longer than the room given; -1 for
 * those, recorded like a failed pkcs11_getattr_var: a token that cannot answer is not
 * taken to hold no value (PKCS11_OBJECT_GONE for a gone object: it holds none, but it is
 * not there either). */
int pkcs11_getattr_optional(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer,
                            size_t *size);
/* An optional text attribute read with room for 256 bytes, taken up to its
 * first NUL (at most 255 bytes) into *text, NULL when the object has none.
 * 0, or -1 / PKCS11_OBJECT_GONE as pkcs11_getattr_optional. */
int pkcs11_getattr_text(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, char **text);
/* CKA_ID again, with room for 255 bytes, into a record's lookup copy; the
 * length becomes 0 when the object has none. 0, or -1 / PKCS11_OBJECT_GONE as
 * pkcs11_getattr_optional. */
int pkcs11_getattr_lookup_id(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, unsigned char *lookupId,
                             size_t *lookupIdLength);
/* Whether the object's CKA_ID is the given one (an object without one has none): 1 or 0
 * with nothing recorded; -1 / PKCS11_OBJECT_GONE recorded as pkcs11_getattr_optional. A
 * module may give a destroyed object's handle to a new object, so a record's handle is
 * checked this way before anything is destroyed through it. */
int pkcs11_object_has_id(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, const unsigned char *id, size_t idLength);
/* How pkcs11_find_objects ends a search. Its callers differ here, and tests
 * hold each of them to its own way. */
typedef enum {
    /* C_FindObjectsFinal in every case; its answer is not looked at. */
    PKCS11_FIND_FINAL_IGNORED,
    /* C_FindObjectsFinal in every case; when the search went well so far, its
     * failure fails the search. */
    PKCS11_FIND_FINAL_CHECKED,
    /* C_FindObjectsFinal only after a successful C_FindObjects (a failed one
     * leaves the search open); its failure fails the search. */
    PKCS11_FIND_FINAL_AFTER_SUCCESS,
} Pkcs11FindEnd;

/* One object search with the template, in the slot's session (opened on
 * demand). Without `each`: one C_FindObjects for up to *count handles into
 * handles, *count then holds how many it found. With `each`: C_FindObjects
 * for one object at a time, each object found handed to `each`, until a call
 * finds none or `each` fails (handles and count are not used then). The
 * search then ends as `end` says.
 * 0, or -1 with (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV) / (function, CK_RV)
 * of the failed search call / the record of `each`. */
int pkcs11_find_objects(PKCS11_TOKEN *token, CK_ATTRIBUTE_PTR attrs, CK_ULONG n, int function, Pkcs11FindEnd end,
                        CK_OBJECT_HANDLE *handles, CK_ULONG *count,
                        int (*each)(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg), void *arg);
/* One cache as pkcs11_reconcile sees it. */
typedef struct Pkcs11Records {
    /* How many records the cache holds now. */
    int (*count)(PKCS11_TOKEN *token);
    /* The object of record i, or CK_INVALID_HANDLE for a record that the search does not cover. */
    CK_OBJECT_HANDLE (*object)(PKCS11_TOKEN *token, int i, void *arg);
    /* Takes record i out. */
    void (*remove)(PKCS11_TOKEN *token, int i);
    /* Adds a record of the object, or passes a gone object over: 0; -1 recorded. */
    int (*add)(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg);
    void *arg;
} Pkcs11Records;

/* Brings the records that one search covers in line with what the search lists now
 * (all of it, fetched in batches, the search ended with C_FindObjectsFinal whose answer
 * is not looked at): a record whose object it no longer lists is taken out, a listed
 * object without a record is added. A record whose handle is still listed is kept unread:
 * it may describe an earlier object whose handle the module gave to a new one, which is
 * why deletions check the object first (pkcs11_object_has_id). 0, or -1 with
 * (PKCS11_F_PKCS11_OPEN_SESSION, CK_RV) / (function, CK_RV) / (function,
 * PKCS11_R_NO_MEMORY) / the add's record. */
int pkcs11_reconcile(PKCS11_TOKEN *token, CK_ATTRIBUTE_PTR attrs, CK_ULONG n, int function,
                     const Pkcs11Records *records);
#define pkcs11_getattr_ulong(token, object, type, value) \
    pkcs11_getattr((token), (object), (type), (value), sizeof(CK_ULONG))

/* Template entries own their values until pkcs11_zap_attrs. An entry whose
 * value is NULL, empty or cannot be copied holds no bytes. */
void pkcs11_addattr(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const void *data, size_t size);
void pkcs11_addattr_int(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
void pkcs11_addattr_bool(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int value);
void pkcs11_addattr_s(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const char *s);
void pkcs11_addattr_obj(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int (*enc)(void *, unsigned char **),
                        void *obj);
void pkcs11_zap_attrs(CK_ATTRIBUTE_PTR attrs, unsigned int n);

/* ---- p11_memory ---- */
void *pkcs11_malloc(size_t n);
char *pkcs11_strdup(const char *field, size_t width);
/* A copy of n bytes (OpenSSL's allocator), or NULL. */
void *pkcs11_memdup(const void *block, size_t n);

/* ---- p11_errors ---- */
/* Records (function, reason) for library 128 with the function's text. */
void pkcs11_record_error(int function, unsigned long reason, const char *file, int line);
#define PKCS11err(f, r) pkcs11_record_error((f), (unsigned long)(r), OPENSSL_FILE, OPENSSL_LINE)

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_TOKENLIB_PRIVATE_H */

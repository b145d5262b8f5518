/* The key cache: GOST R 34.10-2001 key objects, key pair generation and
 * deletion, public values, and GOST 28147-89 secret keys for the cipher. */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "tokenlib_private.h"

/* Keeps a token's GOST keys in one array, private records first and public ones behind them, with
   privateKeyCount marking the border. PKCS11_enumerate_keys fills it on first use, and a count of
   -1 means not loaded. Generation and deletion change the token and the array together and must
   keep both counts in step. Inserting and removing shift the records, so a key pointer held across
   them may name another record. The OpenSSL form of a key is built on demand through its KeyOps
   table. Secret cipher keys bypass the cache and are known by their object handle. */
const KeyOps pkcs11_gost_ops = {
    PKCS11_KEY_TYPE_GOST,
    pkcs11_get_gost_public,
    pkcs11_get_gost_private,
};

/* The manufacturer text must match exactly. A token without one counts as not GOST, and key
   generation and pkcs11_get_gost_private then refuse it. */
int pkcs11_is_gost_maker(const PKCS11_TOKEN *token)
{
    return token->manufacturer != NULL && strcmp(token->manufacturer, PKCS11_GOST_MANUFACTURER) == 0;
}

static int id_equal(const unsigned char *a, size_t an, const unsigned char *b, size_t bn)
{
    /* A missing id equals nothing, not even another missing id, while two present ids of length 0
       are equal. */
    return a != NULL && b != NULL && an == bn && memcmp(a, b, an) == 0;
}

/* ---- Loading ---- */

int PKCS11_enumerate_keys(PKCS11_TOKEN *token, PKCS11_KEY **keys, unsigned int *privateCount)
{
    if (pkcs11_token_missing(token, PKCS11_F_PKCS11_ENUM_KEYS))
        return -1;
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    if (tpriv->keyCount < 0) {
        tpriv->keyCount = 0;
        if (pkcs11_find_keys(token, CKO_PRIVATE_KEY) != 0)
            goto err;
        tpriv->privateKeyCount = tpriv->keyCount;
        if (pkcs11_find_keys(token, CKO_PUBLIC_KEY) != 0)
            goto err;
    }
    *keys = tpriv->keys;
    *privateCount = (unsigned int)tpriv->privateKeyCount;
    return 0;

err:
    pkcs11_destroy_keys(token);
    return -1;
}

/* An object that is gone by the time it is read is not there: no record, nothing recorded. */
static int add_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *cls)
{
    ERR_set_mark();
    return pkcs11_gone_is_absent(pkcs11_init_key(token, object, *(const CK_OBJECT_CLASS *)cls));
}

int pkcs11_find_keys(PKCS11_TOKEN *token, CK_OBJECT_CLASS cls)
{
    CK_ATTRIBUTE search[1];
    unsigned int n = 0;
    pkcs11_addattr_int(&search[n++], CKA_CLASS, cls);
    int result = pkcs11_find_objects(token, search, n, PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_FIND_FINAL_IGNORED, NULL,
                                     NULL, add_key, &cls);
    pkcs11_zap_attrs(search, n);
    return result;
}

int pkcs11_init_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls)
{
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    CK_KEY_TYPE keyType;
    int read = pkcs11_getattr_ulong(token, object, CKA_KEY_TYPE, &keyType);
    if (read != 0)
        return read;
    if (keyType != CKK_GOSTR3410)
        return 0;

    /* The optional attributes first: a read that fails leaves the cache as it was. */
    char *label = NULL, *subject = NULL;
    unsigned char id[256];
    size_t idLength = sizeof(id);
    unsigned char lookupId[PKCS11_LOOKUP_ID_SIZE];
    size_t lookupIdLength = 0;
    int idFound = 1, result = -1;
    if ((read = pkcs11_getattr_text(token, object, CKA_LABEL, &label)) != 0 ||
        (read = pkcs11_getattr_text(token, object, CKA_SUBJECT, &subject)) != 0 ||
        (read = idFound = pkcs11_getattr_optional(token, object, CKA_ID, id, &idLength)) < 0 ||
        (read = pkcs11_getattr_lookup_id(token, object, lookupId, &lookupIdLength)) != 0) {
        result = read;
        goto fail;
    }

    if (tpriv->keyCount < 0)
        tpriv->keyCount = 0;
    PKCS11_KEY *grown = OPENSSL_realloc(tpriv->keys, (size_t)(tpriv->keyCount + 1) * sizeof(PKCS11_KEY));
    if (grown == NULL) {
        pkcs11_destroy_keys(token);
        goto fail;
    }
    tpriv->keys = grown;
    int index = tpriv->keyCount;
    if (cls == CKO_PRIVATE_KEY && tpriv->keyCount > 0) {
        memmove(&grown[1], &grown[0], (size_t)tpriv->keyCount * sizeof(PKCS11_KEY));
        index = 0;
    }
    tpriv->keyCount++;
    PKCS11_KEY *key = &grown[index];
    memset(key, 0, sizeof(*key));

    struct KeyPrivate *kpriv = pkcs11_malloc(sizeof(*kpriv));
    if (kpriv == NULL) {
        /* Take the empty record out again. */
        memmove(&grown[index], &grown[index + 1], (size_t)(tpriv->keyCount - index - 1) * sizeof(PKCS11_KEY));
        tpriv->keyCount--;
        goto fail;
    }
    kpriv->token = token;
    kpriv->object = object;
    kpriv->ops = &pkcs11_gost_ops;
    key->privatePart = kpriv;

    key->label = label;
    key->subject = subject;
    /* An empty CKA_ID is an id all the same (unlike none): it finds its twin. */
    if (idFound == 0) {
        key->id = pkcs11_memdup(id, idLength);
        key->idLength = key->id != NULL ? idLength : 0;
    }
    key->isPrivate = cls == CKO_PRIVATE_KEY ? 1 : 0;

    memcpy(kpriv->lookupId, lookupId, lookupIdLength);
    kpriv->lookupIdLength = lookupIdLength;
    return 0;

fail:
    OPENSSL_free(label);
    OPENSSL_free(subject);
    return result;
}

/* ---- Lookups ---- */

/* A record whose lookup id is empty (none, or unreadable) is never found by id. */
static PKCS11_KEY *find_private_by_lookup_id(PKCS11_TOKEN *token, const unsigned char *id, size_t n)
{
    PKCS11_KEY *keys;
    unsigned int privateCount;
    if (PKCS11_enumerate_keys(token, &keys, &privateCount) != 0)
        return NULL;
    /* The private records fill the first privateCount slots, so the loop does not reach a public
       key with the same id. */
    for (unsigned int i = 0; i < privateCount; i++) {
        struct KeyPrivate *kpriv = PRIVKEY(&keys[i]);
        if (kpriv->lookupIdLength > 0 && kpriv->lookupIdLength == n && memcmp(kpriv->lookupId, id, n) == 0)
            return &keys[i];
    }
    return NULL;
}

PKCS11_KEY *PKCS11_find_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length)
{
    if (token == NULL || length < 0 || (id == NULL && length > 0))
        return NULL;
    /* Length 0 is let through, but it matches no record, because the search passes over empty
       lookup ids. */
    return find_private_by_lookup_id(token, id, (size_t)length);
}

/* The counterpart of PKCS11_find_certificate: both compare the lookup ids held in the private
   parts, and the first match wins. */
PKCS11_KEY *PKCS11_find_key(PKCS11_CERT *cert)
{
    struct CertPrivate *cpriv = PRIVCERT(cert);
    return find_private_by_lookup_id(cpriv->token, cpriv->lookupId, cpriv->lookupIdLength);
}

/* ---- Generation ---- */

int PKCS11_generate_GOST_key(PKCS11_TOKEN *token, const unsigned char *params, unsigned long paramsLength,
                             const unsigned char *id, unsigned long idLength, const char *label, int flags)
{
    if (pkcs11_token_missing(token, PKCS11_F_PKCS11_GENERATE_KEY) || !pkcs11_is_gost_maker(token))
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    struct TokenPrivate *tpriv = PRIVTOKEN(token);

    CK_ATTRIBUTE pubTemplate[9];
    CK_ATTRIBUTE privTemplate[12];
    unsigned int npub = 0, npriv = 0;
    int result = -1;

    pkcs11_addattr_int(&pubTemplate[npub++], CKA_CLASS, CKO_PUBLIC_KEY);
    pkcs11_addattr_int(&pubTemplate[npub++], CKA_KEY_TYPE, CKK_GOSTR3410);
    pkcs11_addattr_bool(&pubTemplate[npub++], CKA_TOKEN, 1);
    pkcs11_addattr_bool(&pubTemplate[npub++], CKA_VERIFY, 1);
    pkcs11_addattr_bool(&pubTemplate[npub++], CKA_PRIVATE, 0);
    pkcs11_addattr_bool(&pubTemplate[npub++], CKA_ENCRYPT, 1);
    pkcs11_addattr(&pubTemplate[npub++], CKA_GOSTR3410_PARAMS, params, paramsLength);
    if (label != NULL)
        pkcs11_addattr_s(&pubTemplate[npub++], CKA_LABEL, label);
    if (id != NULL && idLength != 0)
        pkcs11_addattr(&pubTemplate[npub++], CKA_ID, id, idLength);

    pkcs11_addattr_int(&privTemplate[npriv++], CKA_CLASS, CKO_PRIVATE_KEY);
    pkcs11_addattr_int(&privTemplate[npriv++], CKA_KEY_TYPE, CKK_GOSTR3410);
    pkcs11_addattr_bool(&privTemplate[npriv++], CKA_TOKEN, 1);
    pkcs11_addattr_bool(&privTemplate[npriv++], CKA_SIGN, 1);
    pkcs11_addattr_bool(&privTemplate[npriv++], CKA_PRIVATE, 1);
    pkcs11_addattr_bool(&privTemplate[npriv++], CKA_DECRYPT, 1);
    pkcs11_addattr_bool(&privTemplate[npriv++], CKA_DERIVE, 1);
    pkcs11_addattr(&privTemplate[npriv++], CKA_GOSTR3410_PARAMS, params, paramsLength);
    if (label != NULL)
        pkcs11_addattr_s(&privTemplate[npriv++], CKA_LABEL, label);
    if (id != NULL && idLength != 0)
        pkcs11_addattr(&privTemplate[npriv++], CKA_ID, id, idLength);
    if (flags & PKCS11_KEYGEN_NEED_PIN)
        pkcs11_addattr_bool(&privTemplate[npriv++], PKCS11_CKA_VENDOR_NEED_PIN, 1);
    if (flags & PKCS11_KEYGEN_NEED_CONFIRM)
        pkcs11_addattr_bool(&privTemplate[npriv++], PKCS11_CKA_VENDOR_NEED_CONFIRM, 1);

    if (pkcs11_session_on_demand(slot) != 0)
        goto out;
    /* Load the cache first, so that it keeps describing the whole token. */
    if (tpriv->keyCount < 0) {
        PKCS11_KEY *keys;
        unsigned int n;
        if (PKCS11_enumerate_keys(token, &keys, &n) != 0)
            goto out;
    }

    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, NULL, 0};
    CK_OBJECT_HANDLE pubObject, privObject;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_GenerateKeyPair)(PRIVSLOT(slot)->session, &mechanism, pubTemplate, npub,
                                                     privTemplate, npriv, &pubObject, &privObject);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, rv);
        goto out;
    }
    /* A pair that the cache cannot hold is removed again: it would stay on the token
     * unseen, and a second try would make another. A half that another process destroyed
     * meanwhile fails the generation too: the pair asked for is not there. */
    if (pkcs11_init_key(token, privObject, CKO_PRIVATE_KEY) != 0) {
        CRYPTOKI_CALL(ctx, C_DestroyObject)(PRIVSLOT(slot)->session, privObject);
        CRYPTOKI_CALL(ctx, C_DestroyObject)(PRIVSLOT(slot)->session, pubObject);
        goto out;
    }
    tpriv->privateKeyCount = tpriv->privateKeyCount < 0 ? 1 : tpriv->privateKeyCount + 1;
    if (pkcs11_init_key(token, pubObject, CKO_PUBLIC_KEY) != 0) {
        /* The private record stands at the front of the cache. */
        if (tpriv->keyCount > 0 && PRIVKEY(&tpriv->keys[0])->object == privObject) {
            if (pkcs11_delete_key(&tpriv->keys[0], 0) != -1)
                tpriv->privateKeyCount--;
        } else {
            CRYPTOKI_CALL(ctx, C_DestroyObject)(PRIVSLOT(slot)->session, privObject);
        }
        CRYPTOKI_CALL(ctx, C_DestroyObject)(PRIVSLOT(slot)->session, pubObject);
        goto out;
    }
    result = 0;

out:
    pkcs11_zap_attrs(pubTemplate, npub);
    pkcs11_zap_attrs(privTemplate, npriv);
    return result;
}

/* ---- Deletion ---- */

static void remove_record(PKCS11_TOKEN *token, int index);

/* pkcs11_delete_key after checking that the record's handle still names its object (class
 * and id): an object the handle names now is another one, left alone, and the record's
 * object is gone. A check that cannot be read leaves the destruction to decide, as before
 * the check. */
static int delete_checked(PKCS11_KEY *key, int index)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    CK_OBJECT_CLASS cls = 0;
    ERR_set_mark();
    int same = pkcs11_getattr_ulong(token, object, CKA_CLASS, &cls);
    if (same == 0)
        same = cls != (key->isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)
                   ? 0
                   : pkcs11_object_has_id(token, object, key->id, key->idLength);
    ERR_pop_to_mark();
    if (same == 0 || same == PKCS11_OBJECT_GONE) {
        remove_record(token, index);
        return PKCS11_OBJECT_GONE;
    }
    return pkcs11_delete_key(key, index);
}

int PKCS11_delete_key(PKCS11_KEY *key)
{
    if (key->id == NULL) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NO_ID);
        return -1;
    }
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    size_t idLength = key->idLength;
    unsigned char *id = pkcs11_memdup(key->id, idLength);
    if (id == NULL) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_NO_MEMORY);
        return -1;
    }

    int result = -1;
    int privateMatches = 0, publicMatches = 0, privateIndex = -1;
    for (int i = 0; i < tpriv->keyCount; i++) {
        PKCS11_KEY *k = &tpriv->keys[i];
        if (!id_equal(k->id, k->idLength, id, idLength))
            continue;
        if (k->isPrivate) {
            if (privateMatches++ == 0)
                privateIndex = i;
        } else {
            publicMatches++;
        }
    }
    if (privateMatches > 1 || publicMatches > 1) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_ID_NOT_UNIQUE);
        goto out;
    }
    if (privateMatches == 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NOT_FOUND);
        goto out;
    }
    /* A private key that another process destroyed since the cache saw it is not there:
     * its record goes, and the answer is the one for a key the cache does not hold. */
    int deleted = delete_checked(&tpriv->keys[privateIndex], privateIndex);
    if (deleted == -1)
        goto out;
    tpriv->privateKeyCount--;
    if (deleted == PKCS11_OBJECT_GONE) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_R_KEY_NOT_FOUND);
        goto out;
    }
    /* The public twin: gone already is as good as destroyed. */
    for (int i = 0; i < tpriv->keyCount; i++) {
        PKCS11_KEY *k = &tpriv->keys[i];
        if (id_equal(k->id, k->idLength, id, idLength)) {
            if (delete_checked(k, i) == -1)
                goto out;
            break;
        }
    }
    result = 0;

out:
    OPENSSL_free(id);
    return result;
}

/* Frees the record at index and closes the gap (privateKeyCount is the caller's). */
static void remove_record(PKCS11_TOKEN *token, int index)
{
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    pkcs11_destroy_key(&tpriv->keys[index]);
    memmove(&tpriv->keys[index], &tpriv->keys[index + 1],
            (size_t)(tpriv->keyCount - index - 1) * sizeof(PKCS11_KEY));
    tpriv->keyCount--;
    if (tpriv->keyCount == 0) {
        OPENSSL_free(tpriv->keys);
        tpriv->keys = NULL;
    } else {
        PKCS11_KEY *shrunk = OPENSSL_realloc(tpriv->keys, (size_t)tpriv->keyCount * sizeof(PKCS11_KEY));
        if (shrunk != NULL) /* a failed shrink keeps the larger block */
            tpriv->keys = shrunk;
    }
}

int pkcs11_delete_key(PKCS11_KEY *key, int index)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand_for(slot, PKCS11_F_PKCS11_DELETE_KEY) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DestroyObject)(PRIVSLOT(slot)->session, PRIVKEY(key)->object);
    if (rv != CKR_OK && !pkcs11_object_gone(rv)) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, rv);
        return -1;
    }
    remove_record(token, index);
    return rv == CKR_OK ? 0 : PKCS11_OBJECT_GONE;
}

/* The array slot itself is left for the caller to close. EVP_PKEY_free drops the cache's
   reference, so an OpenSSL key that others hold a reference to lives on. */
void pkcs11_destroy_key(PKCS11_KEY *key)
{
    OPENSSL_free(key->label);
    OPENSSL_free(key->subject);
    EVP_PKEY_free(key->evpKey);
    OPENSSL_free(key->id);
    OPENSSL_free(key->privatePart);
    memset(key, 0, sizeof(*key));
}

/* The key cache for pkcs11_reconcile: every record is one of the search's. */
static int key_count(PKCS11_TOKEN *token)
{
    return PRIVTOKEN(token)->keyCount;
}

static CK_OBJECT_HANDLE key_object(PKCS11_TOKEN *token, int i, void *unused)
{
    (void)unused;
    return PRIVKEY(&PRIVTOKEN(token)->keys[i])->object;
}

/* A key object found by the refresh, of either class: its class first, then as loading
 * adds it. */
static int add_listed_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *unused)
{
    (void)unused;
    CK_OBJECT_CLASS cls;
    ERR_set_mark();
    int read = pkcs11_getattr_ulong(token, object, CKA_CLASS, &cls);
    if (read == PKCS11_OBJECT_GONE)
        return pkcs11_gone_is_absent(read);
    ERR_clear_last_mark();
    if (read != 0)
        return -1;
    if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY)
        return 0;
    return add_key(token, object, &cls);
}

int pkcs11_refresh_keys(PKCS11_TOKEN *token)
{
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    if (tpriv->keyCount < 0)
        return 0;
    /* One search for both classes: the private and public GOST key objects. */
    const Pkcs11Records records = {key_count, key_object, remove_record, add_listed_key, NULL};
    CK_ATTRIBUTE search[1];
    unsigned int n = 0;
    pkcs11_addattr_int(&search[n++], CKA_KEY_TYPE, CKK_GOSTR3410);
    int result = pkcs11_reconcile(token, search, n, PKCS11_F_PKCS11_ENUM_KEYS, &records);
    pkcs11_zap_attrs(search, n);
    if (result != 0) {
        pkcs11_destroy_keys(token);
        return -1;
    }
    int privateCount = 0;
    while (privateCount < tpriv->keyCount && tpriv->keys[privateCount].isPrivate)
        privateCount++;
    tpriv->privateKeyCount = privateCount;
    return 0;
}

void pkcs11_destroy_keys(PKCS11_TOKEN *token)
{
    if (token == NULL || token->privatePart == NULL)
        return;
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    for (int i = tpriv->keyCount - 1; i >= 0; i--)
        pkcs11_destroy_key(&tpriv->keys[i]);
    OPENSSL_free(tpriv->keys);
    tpriv->keys = NULL;
    /* -1 instead of 0 makes PKCS11_enumerate_keys read the token again. */
    tpriv->keyCount = -1;
    tpriv->privateKeyCount = -1;
}

/* ---- The key as an OpenSSL key ---- */

/* Ends the error mark set before reading the object of a key record: a key that another
 * process destroyed since its record was made is not there, so the records of a read that
 * found it gone give way to (function, PKCS11_R_KEY_NOT_FOUND). Answers `read`. */
static int key_read_done(int read, int function)
{
    if (read == PKCS11_OBJECT_GONE) {
        ERR_pop_to_mark();
        PKCS11err(function, PKCS11_R_KEY_NOT_FOUND);
    } else {
        ERR_clear_last_mark();
    }
    return read;
}

EVP_PKEY *PKCS11_get_private_key(PKCS11_KEY *key)
{
    if (key->evpKey != NULL)
        return key->evpKey;
    EVP_PKEY *pkey = EVP_PKEY_new();
    if (pkey == NULL)
        return NULL;
    const KeyOps *ops = PRIVKEY(key)->ops;
    ERR_set_mark();
    int built = ops->getPrivate(key, pkey);
    if (built == 0)
        built = ops->getPublic(key, pkey);
    if (key_read_done(built, PKCS11_F_PKCS11_GET_KEY) != 0) {
        EVP_PKEY_free(pkey);
        return NULL;
    }
    key->evpKey = pkey;
    return pkey;
}

EVP_PKEY *PKCS11_get_public_key(PKCS11_KEY *key)
{
    /* One OpenSSL key serves both purposes, as it carries the public point and the link to the
       token. */
    return PKCS11_get_private_key(key);
}

int PKCS11_get_key_type(PKCS11_KEY *key)
{
    if (key == NULL || key->privatePart == NULL)
        return PKCS11_KEY_TYPE_GOST;
    return PRIVKEY(key)->ops->type;
}

/* ---- Public value and size ---- */

int PKCS11_get_GOST_public_key_value(PKCS11_KEY *key, unsigned char *buffer, unsigned long length)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    PKCS11_KEY *chosen = key;
    if (key->isPrivate) {
        chosen = NULL;
        int start = (int)(key - tpriv->keys);
        if (tpriv->keys == NULL || start < 0 || start >= tpriv->keyCount)
            start = tpriv->keyCount; /* not a record of this cache: no twin */
        for (int i = start + 1; i < tpriv->keyCount; i++) {
            PKCS11_KEY *k = &tpriv->keys[i];
            if (!k->isPrivate && id_equal(k->id, k->idLength, key->id, key->idLength)) {
                chosen = k;
                break;
            }
        }
        if (chosen == NULL) {
            PKCS11err(PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_KEY_NOT_FOUND);
            return 0;
        }
    }
    if (pkcs11_session_on_demand(TOKEN2SLOT(token)) != 0)
        return 0;
    CK_KEY_TYPE keyType;
    ERR_set_mark();
    if (key_read_done(pkcs11_getattr_ulong(token, PRIVKEY(chosen)->object, CKA_KEY_TYPE, &keyType),
                      PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE) != 0)
        return 0;
    if (keyType != CKK_GOSTR3410) {
        PKCS11err(PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_NOT_GOST_KEY);
        return 0;
    }
    if (length < 64) {
        PKCS11err(PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE, PKCS11_R_BUFFER_TOO_SMALL);
        return 0;
    }
    ERR_set_mark();
    return key_read_done(pkcs11_getattr(token, PRIVKEY(chosen)->object, CKA_VALUE, buffer, length),
                         PKCS11_F_PKCS11_GET_PUBLIC_KEY_VALUE) == 0
               ? 1
               : 0;
}

int PKCS11_get_key_size(const PKCS11_KEY *key)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    CK_KEY_TYPE keyType;
    if (pkcs11_getattr_ulong(token, object, CKA_KEY_TYPE, &keyType) != 0)
        return 0;
    /* In bytes: 32 for the private number and 64 for the public point. For other key types the
       length of the modulus is used, and 0 stands for a failed read. */
    if (keyType == CKK_GOSTR3410)
        return key->isPrivate ? 32 : 64;
    size_t n = 0;
    if (pkcs11_getattr_var(token, object, CKA_MODULUS, NULL, &n) != 0 || n == (size_t)CK_UNAVAILABLE_INFORMATION)
        return 0;
    return (int)n;
}

/* ---- Secret keys for the cipher ---- */

/* id-Gost28147-89-CryptoPro-A-ParamSet, 1.2.643.2.2.31.1. */
static const unsigned char kGost28147CryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};

/* Fills 7 entries and returns that number, so the caller needs room for 7 plus whatever it
   appends. */
unsigned int pkcs11_addattrs_gost28147_key(CK_ATTRIBUTE_PTR attrs)
{
    unsigned int n = 0;
    pkcs11_addattr_int(&attrs[n++], CKA_CLASS, CKO_SECRET_KEY);
    pkcs11_addattr_int(&attrs[n++], CKA_KEY_TYPE, CKK_GOST28147);
    pkcs11_addattr_bool(&attrs[n++], CKA_TOKEN, 1);
    pkcs11_addattr_bool(&attrs[n++], CKA_ENCRYPT, 1);
    pkcs11_addattr_bool(&attrs[n++], CKA_PRIVATE, 1);
    pkcs11_addattr_bool(&attrs[n++], CKA_DECRYPT, 1);
    pkcs11_addattr(&attrs[n++], CKA_GOST28147_PARAMS, kGost28147CryptoProA, sizeof(kGost28147CryptoProA));
    return n;
}

int PKCS11_import_symmetric_key(PKCS11_TOKEN *token, const unsigned char *value, unsigned long length,
                                unsigned long *handle)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    /* Seven shared attributes and the key value fill the array of 8. */
    CK_ATTRIBUTE attrs[8];
    unsigned int n = pkcs11_addattrs_gost28147_key(attrs);
    pkcs11_addattr(&attrs[n++], CKA_VALUE, value, length);
    CK_OBJECT_HANDLE object;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_CreateObject)(PRIVSLOT(slot)->session, attrs, n, &object);
    /* Done before the result is tested, so that the template is handled the same way after a
       failure. The handle is written on success alone. */
    pkcs11_zap_attrs(attrs, n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY, rv);
        return -1;
    }
    *handle = object;
    return 0;
}

/* Takes the handle that PKCS11_import_symmetric_key returned. The imported object is a token
   object and outlasts the session, so it stays until it is destroyed. */
int PKCS11_delete_symmetric_key(PKCS11_TOKEN *token, unsigned long handle)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DestroyObject)(PRIVSLOT(slot)->session, handle);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY, rv);
        return -1;
    }
    return 0;
}

/* The certificate cache: X.509 certificate objects, lookups, store, delete. */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tokenlib_private.h"

/* An object that is gone by the time it is read is not there: no record, nothing recorded. */
static int add_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *unused)
{
    (void)unused;
    ERR_set_mark();
    return pkcs11_gone_is_absent(pkcs11_init_cert(token, object, NULL));
}

/* Loads the cache on first use and answers from it afterwards. *certs points into the cache's own
   array: the caller frees nothing, and the pointer holds only until a record is added or removed,
   since the array may then move. */
int PKCS11_enumerate_certs(PKCS11_TOKEN *token, PKCS11_CERT **certs, unsigned int *count)
{
    if (pkcs11_token_missing(token, PKCS11_F_PKCS11_ENUM_CERTS))
        return -1;
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    if (tpriv->certCount >= 0)
        goto done;

    /* A count of -1 means not loaded, 0 means loaded and empty. With the count set to 0 here, a
       token without certificates is not searched again on the next call. */
    tpriv->certCount = 0;
    CK_ATTRIBUTE search[2];
    unsigned int n = 0;
    pkcs11_addattr_int(&search[n++], CKA_CLASS, CKO_CERTIFICATE);
    pkcs11_addattr_int(&search[n++], CKA_CERTIFICATE_TYPE, CKC_X_509);
    int result = pkcs11_find_objects(token, search, n, PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_FIND_FINAL_IGNORED, NULL,
                                     NULL, add_cert, NULL);
    pkcs11_zap_attrs(search, n);
    if (result != 0)
        goto err;

done:
    *certs = tpriv->certs;
    *count = (unsigned int)tpriv->certCount;
    return 0;

err:
    /* Back to not loaded: half a list would pass for the whole token on the next call. */
    pkcs11_destroy_certs(token);
    return -1;
}

int pkcs11_init_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, PKCS11_CERT **out)
{
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    if (tpriv->certCount < 0)
        tpriv->certCount = 0;
    PKCS11_CERT *grown = OPENSSL_realloc(tpriv->certs, (size_t)(tpriv->certCount + 1) * sizeof(PKCS11_CERT));
    if (grown == NULL) {
        pkcs11_destroy_certs(token);
        return -1;
    }
    tpriv->certs = grown;
    PKCS11_CERT *cert = &grown[tpriv->certCount++];
    /* The error path frees every field, so they must be null until they are set. */
    memset(cert, 0, sizeof(*cert));
    unsigned char *der = NULL;
    /* Stays -1 for failures outside the attribute reads; read_failed replaces it with the read's
       own result, so that PKCS11_OBJECT_GONE reaches add_cert. */
    int result = -1, read;

    struct CertPrivate *cpriv = pkcs11_malloc(sizeof(*cpriv));
    if (cpriv == NULL)
        goto err;
    cpriv->token = token;
    cpriv->object = object;
    cert->privatePart = cpriv;

    if ((read = pkcs11_getattr_text(token, object, CKA_LABEL, &cert->label)) != 0)
        goto read_failed;

    /* First the length with a null buffer, then the value. A length that is zero, marked
       unavailable or above 16 MiB (1 << 24 = 16777216 bytes) is refused before memory is taken. */
    size_t size = 0;
    if ((read = pkcs11_getattr_var(token, object, CKA_VALUE, NULL, &size)) != 0)
        goto read_failed;
    if (size == 0 || size == (size_t)CK_UNAVAILABLE_INFORMATION || size > (1UL << 24))
        goto err;
    der = OPENSSL_malloc(size);
    if (der == NULL)
        goto err;
    if ((read = pkcs11_getattr_var(token, object, CKA_VALUE, der, &size)) != 0)
        goto read_failed;
    const unsigned char *p = der;
    cert->x509 = d2i_X509(NULL, &p, (long)size);
    if (cert->x509 == NULL)
        goto err;

    /* The SHA-1 digest, 20 bytes, is what PKCS11_find_cert_by_digest and PKCS11_delete_cert know a
       certificate by. */
    cert->digest = OPENSSL_malloc(EVP_MAX_MD_SIZE);
    unsigned int digestLength = 0;
    if (cert->digest == NULL || !X509_digest(cert->x509, EVP_sha1(), cert->digest, &digestLength)) {
        /* PKCS11_R_NO_MEMORY also for a failed digest: callers compare the reason; do not change it. */
        PKCS11err(PKCS11_F_PKCS11_INIT_CERT, PKCS11_R_NO_MEMORY);
        goto err;
    }
    cert->digestLength = digestLength;

    unsigned char id[256];
    size_t idLength = sizeof(id);
    int found = read = pkcs11_getattr_optional(token, object, CKA_ID, id, &idLength);
    if (found < 0)
        goto read_failed;
    /* Without a CKA_ID the id stays null with length 0, and pkcs11_object_has_id later takes that
       to match an object that still has none. */
    if (found == 0) {
        cert->id = pkcs11_memdup(id, idLength);
        if (cert->id == NULL) {
            PKCS11err(PKCS11_F_PKCS11_INIT_CERT, PKCS11_R_NO_MEMORY);
            goto err;
        }
        cert->idLength = idLength;
    }

    /* -1 stands for no category. Only the low 16 bits of the token's value are kept: 2 stays 2,
       and the all-ones value that PKCS11_store_certificate writes for -1 reads back as -1. */
    cert->category = -1;
    CK_ULONG category;
    size_t categorySize = sizeof(category);
    found = read = pkcs11_getattr_optional(token, object, CKA_CERTIFICATE_CATEGORY, &category, &categorySize);
    if (found < 0)
        goto read_failed;
    if (found == 0 && categorySize == sizeof(category))
        cert->category = (short)(category & 0xFFFF);

    if ((read = pkcs11_getattr_lookup_id(token, object, cpriv->lookupId, &cpriv->lookupIdLength)) != 0)
        goto read_failed;

    OPENSSL_free(der);
    if (out != NULL)
        *out = cert;
    return 0;

read_failed:
    result = read;
err:
    /* Take the new record out again: the cache is as before the call. */
    OPENSSL_free(der);
    pkcs11_destroy_cert(cert);
    tpriv->certCount--;
    return result;
}

/* Frees the record at index and closes the gap: 0, or -1 when the smaller array could
 * not be had (the record is gone all the same; the larger block is kept). */
static int remove_record(PKCS11_TOKEN *token, int index)
{
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    pkcs11_destroy_cert(&tpriv->certs[index]);
    /* With 4 records and index 1, the 4 - 1 - 1 = 2 records behind it move down one place.
       Pointers to those records no longer name the same certificates. */
    memmove(&tpriv->certs[index], &tpriv->certs[index + 1],
            (size_t)(tpriv->certCount - index - 1) * sizeof(PKCS11_CERT));
    tpriv->certCount--;
    /* Handled apart: OPENSSL_realloc to zero bytes frees the block and answers null, which would
       pass for a failure. The count stays 0, so the cache is loaded and empty, not unloaded. */
    if (tpriv->certCount == 0) {
        OPENSSL_free(tpriv->certs);
        tpriv->certs = NULL;
        return 0;
    }
    PKCS11_CERT *shrunk = OPENSSL_realloc(tpriv->certs, (size_t)tpriv->certCount * sizeof(PKCS11_CERT));
    if (shrunk == NULL)
        return -1;
    tpriv->certs = shrunk;
    return 0;
}

/* Frees what the record holds, not the record itself, which is an element of the cache's array.
   Once zeroed, it can be destroyed again without effect. */
void pkcs11_destroy_cert(PKCS11_CERT *cert)
{
    X509_free(cert->x509);
    OPENSSL_free(cert->label);
    OPENSSL_free(cert->id);
    OPENSSL_free(cert->digest);
    OPENSSL_free(cert->privatePart);
    memset(cert, 0, sizeof(*cert));
}

/* Leaves the cache marked as not loaded (-1), so the next enumeration reads the token again. A
   null token, one without its private part and a cache not yet loaded are all accepted. */
void pkcs11_destroy_certs(PKCS11_TOKEN *token)
{
    if (token == NULL || token->privatePart == NULL)
        return;
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    for (int i = tpriv->certCount - 1; i >= 0; i--)
        pkcs11_destroy_cert(&tpriv->certs[i]);
    OPENSSL_free(tpriv->certs);
    tpriv->certs = NULL;
    tpriv->certCount = -1;
}

/* ---- Lookups ---- */

PKCS11_CERT *PKCS11_find_cert_by_digest(PKCS11_TOKEN *token, const unsigned char *digest, unsigned int length)
{
    PKCS11_CERT *certs;
    unsigned int count;
    if (token == NULL || (digest == NULL && length > 0) || PKCS11_enumerate_certs(token, &certs, &count) != 0)
        return NULL;
    for (unsigned int i = 0; i < count; i++) {
        PKCS11_CERT *c = &certs[i];
        if (c->digest == NULL || c->digestLength == 0)
            continue;
        /* The comparison covers the shorter of the two lengths: 4 bytes given are compared with
           the first 4 of the 20, and a length of 0 matches the first record that has a digest. The
           first match in cache order is returned. */
        unsigned int m = length < c->digestLength ? length : c->digestLength;
        if (m == 0 || memcmp(c->digest, digest, m) == 0)
            return c;
    }
    return NULL;
}

PKCS11_CERT *PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN *token, const unsigned char *id, int idLength,
                                                const unsigned char *subject, int subjectLength)
{
    PKCS11_CERT *certs;
    unsigned int count;
    /* The lengths are checked while still signed, before the casts to size_t below. An id length
       of 0 must not pass: records without a usable id have lookup length 0, and their ids would
       all count as equal. */
    if (token == NULL || idLength <= 0 || subjectLength < 0 || PKCS11_enumerate_certs(token, &certs, &count) != 0)
        return NULL;
    for (unsigned int i = 0; i < count; i++) {
        PKCS11_CERT *c = &certs[i];
        struct CertPrivate *cpriv = PRIVCERT(c);
        if (cpriv->lookupIdLength != (size_t)idLength || memcmp(cpriv->lookupId, id, (size_t)idLength) != 0)
            continue;
        const unsigned char *der = NULL;
        size_t derLength = 0;
        /* The subject must equal the certificate's DER byte for byte; names that differ only in
           string type or letter case do not match. */
        if (X509_NAME_get0_der(X509_get_subject_name(c->x509), &der, &derLength) && derLength == (size_t)subjectLength &&
            memcmp(der, subject, derLength) == 0)
            return c;
    }
    return NULL;
}

PKCS11_CERT *PKCS11_find_certificate(PKCS11_KEY *key)
{
    struct KeyPrivate *kpriv = PRIVKEY(key);
    PKCS11_CERT *certs;
    unsigned int count;
    /* Length 0 means the key has no id, or one too long for the lookup copy. Going on would pair
       it with the first certificate in the same state. */
    if (kpriv->lookupIdLength == 0 || PKCS11_enumerate_certs(kpriv->token, &certs, &count) != 0)
        return NULL;
    for (unsigned int i = 0; i < count; i++) {
        struct CertPrivate *cpriv = PRIVCERT(&certs[i]);
        if (cpriv->lookupIdLength == kpriv->lookupIdLength &&
            memcmp(cpriv->lookupId, kpriv->lookupId, kpriv->lookupIdLength) == 0)
            return &certs[i];
    }
    return NULL;
}

/* ---- Store and delete ---- */

static int encode_name(void *name, unsigned char **out)
{
    return i2d_X509_NAME(name, out);
}

/* Both encoders take the void pointer that pkcs11_addattr_obj passes, so no function is called
   through a pointer of another type. */
static int encode_cert(void *x509, unsigned char **out)
{
    return i2d_X509(x509, out);
}

/* Creates the object on the token and then reads it back through pkcs11_init_cert, so that the
   record holds what the token stored. On success *out, if asked for, points into the cache's
   array. */
int PKCS11_store_certificate(PKCS11_TOKEN *token, X509 *x509, const char *label, const unsigned char *id,
                             unsigned long idLength, short category, PKCS11_CERT **out)
{
    if (pkcs11_token_missing(token, PKCS11_F_PKCS11_STORE_CERTIFICATE))
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    /* With a loaded cache no search runs below, so the session that C_CreateObject needs is opened
       here. */
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    /* Load the cache first, so that it keeps describing the whole token. */
    if (PRIVTOKEN(token)->certCount < 0) {
        PKCS11_CERT *certs;
        unsigned int count;
        if (PKCS11_enumerate_certs(token, &certs, &count) != 0)
            return -1;
    }

    /* Seven entries always go in, and label and id are optional: 7 + 2 = 9. A further attribute
       needs a larger array. */
    CK_ATTRIBUTE attrs[9];
    unsigned int n = 0;
    pkcs11_addattr_int(&attrs[n++], CKA_CLASS, CKO_CERTIFICATE);
    pkcs11_addattr_bool(&attrs[n++], CKA_TOKEN, 1);
    pkcs11_addattr_bool(&attrs[n++], CKA_TRUSTED, 0);
    pkcs11_addattr_int(&attrs[n++], CKA_CERTIFICATE_TYPE, CKC_X_509);
    pkcs11_addattr_int(&attrs[n++], CKA_CERTIFICATE_CATEGORY, (CK_ULONG)(long)category);
    pkcs11_addattr_obj(&attrs[n++], CKA_SUBJECT, encode_name, X509_get_subject_name(x509));
    pkcs11_addattr_obj(&attrs[n++], CKA_VALUE, encode_cert, x509);
    if (label != NULL)
        pkcs11_addattr_s(&attrs[n++], CKA_LABEL, label);
    if (id != NULL && idLength != 0)
        pkcs11_addattr(&attrs[n++], CKA_ID, id, idLength);

    CK_OBJECT_HANDLE object;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_CreateObject)(PRIVSLOT(slot)->session, attrs, n, &object);
    pkcs11_zap_attrs(attrs, n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_STORE_CERTIFICATE, rv);
        return -1;
    }
    /* A certificate that cannot be read back stays on the token; the cache is unchanged.
     * One that another process destroyed meanwhile fails the store: it is not there. */
    return pkcs11_init_cert(token, object, out) == 0 ? 0 : -1;
}

/* Whether the record's object is still its certificate: the same id, and a value whose
 * SHA-1 digest is the record's. 1 or 0; -1 / PKCS11_OBJECT_GONE when it cannot be read
 * (recorded). */
static int same_certificate(const PKCS11_CERT *cert)
{
    PKCS11_TOKEN *token = CERT2TOKEN(cert);
    CK_OBJECT_HANDLE object = PRIVCERT(cert)->object;
    int same = pkcs11_object_has_id(token, object, cert->id, cert->idLength);
    if (same != 1)
        return same;
    /* Read as an attribute the object may lack: an object without a readable value is
     * no certificate. */
    size_t size = 1UL << 24;
    /* With a null buffer only the length is read, and size serves as the upper limit: a value over
       16 MiB counts as absent, so the object is not this certificate. */
    int read = pkcs11_getattr_optional(token, object, CKA_VALUE, NULL, &size);
    if (read != 0)
        return read == 1 ? 0 : read;
    if (size == 0)
        return 0;
    unsigned char *der = OPENSSL_malloc(size);
    if (der == NULL) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_NO_MEMORY);
        return -1;
    }
    read = pkcs11_getattr_optional(token, object, CKA_VALUE, der, &size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (read == 0) {
        if (!EVP_Digest(der, size, digest, &digestLength, EVP_sha1(), NULL)) {
            PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_NO_MEMORY);
            read = -1;
        }
    }
    OPENSSL_free(der);
    if (read != 0)
        return read == 1 ? 0 : read;
    return cert->digest != NULL && digestLength == cert->digestLength &&
           memcmp(digest, cert->digest, digestLength) == 0;
}

/* Finds the record by its digest, not by the pointer's place in the array. Once the record is
   removed, a cert that points into the cache may name the next record or freed memory, so the
   caller must not use it again. */
int PKCS11_delete_cert(PKCS11_CERT *cert)
{
    PKCS11_TOKEN *token = CERT2TOKEN(cert);
    struct TokenPrivate *tpriv = PRIVTOKEN(token);
    if (tpriv->certCount <= 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_NOT_FOUND);
        return -1;
    }
    int matches = 0, index = -1;
    for (int i = 0; i < tpriv->certCount; i++) {
        PKCS11_CERT *c = &tpriv->certs[i];
        if (c->digest != NULL && cert->digest != NULL && c->digestLength == cert->digestLength &&
            memcmp(c->digest, cert->digest, c->digestLength) == 0) {
            matches++;
            index = i;
        }
    }
    /* The same certificate is cached twice: the digest cannot tell which object is meant, so
       neither is touched. */
    if (matches >= 2) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_DIGEST_NOT_UNIQUE);
        return -1;
    }
    if (matches == 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_NOT_FOUND);
        return -1;
    }
    PKCS11_CERT *victim = &tpriv->certs[index];
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand_for(slot, PKCS11_F_PKCS11_DELETE_CERT) != 0)
        return -1;
    /* The handle may name another object now: one that is not this certificate counts as
     * this one gone, and is left alone. A check that cannot be read leaves the destruction
     * to decide, as before the check. */
    ERR_set_mark();
    /* Results 1 and -1 go on to C_DestroyObject; 0 and PKCS11_OBJECT_GONE are treated as if the
       token had refused the handle, without calling it. The mark around the check drops the errors
       it queued. */
    const int same = same_certificate(victim);
    ERR_pop_to_mark();
    CK_RV rv = same == 0 || same == PKCS11_OBJECT_GONE
                   ? CKR_OBJECT_HANDLE_INVALID
                   : CRYPTOKI_CALL(SLOT2CTX(slot), C_DestroyObject)(PRIVSLOT(slot)->session, PRIVCERT(victim)->object);
    if (rv != CKR_OK && !pkcs11_object_gone(rv)) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, rv);
        return -1;
    }
    /* A certificate that another process destroyed since the cache saw it is not there:
     * its record goes, and the answer is the one for a certificate the cache does not hold. */
    int result = 0;
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_NOT_FOUND);
        result = -1;
    }
    /* remove_record stands first in the condition because it must run in both cases; the test of
       result after it keeps a second reason from following PKCS11_R_CERT_NOT_FOUND. */
    if (remove_record(token, index) != 0 && result == 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_NO_MEMORY);
        result = -1;
    }
    return result;
}

/* The certificate cache for pkcs11_reconcile: every record is one of the search's. */
static int cert_count(PKCS11_TOKEN *token)
{
    return PRIVTOKEN(token)->certCount;
}

static CK_OBJECT_HANDLE cert_object(PKCS11_TOKEN *token, int i, void *unused)
{
    (void)unused;
    return PRIVCERT(&PRIVTOKEN(token)->certs[i])->object;
}

static void remove_cert_record(PKCS11_TOKEN *token, int i)
{
    remove_record(token, i); /* a failed shrink keeps the larger block */
}

int pkcs11_refresh_certs(PKCS11_TOKEN *token)
{
    /* A cache not loaded yet has nothing to bring in line; the next enumeration reads it whole. */
    if (PRIVTOKEN(token)->certCount < 0)
        return 0;
    const Pkcs11Records records = {cert_count, cert_object, remove_cert_record, add_cert, NULL};
    CK_ATTRIBUTE search[2];
    unsigned int n = 0;
    /* Must stay the same search as in PKCS11_enumerate_certs: a narrower one would make the
       reconciliation remove records of certificates that are still on the token. */
    pkcs11_addattr_int(&search[n++], CKA_CLASS, CKO_CERTIFICATE);
    pkcs11_addattr_int(&search[n++], CKA_CERTIFICATE_TYPE, CKC_X_509);
    int result = pkcs11_reconcile(token, search, n, PKCS11_F_PKCS11_ENUM_CERTS, &records);
    pkcs11_zap_attrs(search, n);
    /* The reconciliation may have stopped half way; dropping the cache makes the next enumeration
       start afresh. */
    if (result != 0)
        pkcs11_destroy_certs(token);
    return result;
}

/* Attribute reads and template entries; key attribute access for callers. */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tokenlib_private.h"

/* Reads and writes the attributes of token objects, searches for objects and builds attribute
   templates, over PKCS#11 calls in the slot's session. Each read goes through one raw call; the
   functions around it differ in which answers count as a failure, as an absent attribute or as an
   object that is gone. Searches open the session on demand, while the attribute reads and the
   attribute write use the session handle the slot already holds. Reconciling takes a full list of
   handles first and then removes and adds cache records to match it. */
static CK_RV getattr_raw(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer,
                         CK_ULONG *size)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_ATTRIBUTE attr = {type, buffer, *size};
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_GetAttributeValue)(PRIVSLOT(slot)->session, object, &attr, 1);
    if (rv == CKR_OK)
        *size = attr.ulValueLen;
    return rv;
}

int pkcs11_object_gone(CK_RV rv)
{
    /* CKR_KEY_HANDLE_INVALID too: some tokens answer it for a key object they no longer hold. */
    return rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID;
}

/* Call it with an error mark set: both paths take that mark off. For an object that is gone the
   errors queued since the mark are dropped and the answer becomes 0; any other result passes
   through with its errors kept. */
int pkcs11_gone_is_absent(int result)
{
    if (result == PKCS11_OBJECT_GONE) {
        ERR_pop_to_mark();
        return 0;
    }
    ERR_clear_last_mark();
    return result;
}

/* Records a failed read: -1, or PKCS11_OBJECT_GONE when the object is gone. */
static int getattr_failed(CK_RV rv)
{
    PKCS11err(PKCS11_F_PKCS11_GETATTR, rv);
    return pkcs11_object_gone(rv) ? PKCS11_OBJECT_GONE : -1;
}

/* On entry *size is the room in the buffer, on success the length the token gave. A null buffer
   asks for the length alone, as pkcs11_init_cert does before it allocates. A failure leaves *size
   as it was. */
int pkcs11_getattr_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer,
                       size_t *size)
{
    CK_ULONG n = *size;
    CK_RV rv = getattr_raw(token, object, type, buffer, &n);
    if (rv != CKR_OK)
        return getattr_failed(rv);
    *size = n;
    return 0;
}

/* The answers that say the token or the session could not answer at all (not that the
 * object lacks the attribute): the read fails, as it does for an object that is gone. Every
 * other failure, also a code a token gives where the standard says
 * CKR_ATTRIBUTE_TYPE_INVALID, counts as the attribute absent. */
static int attr_unanswered(CK_RV rv)
{
    switch (rv) {
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return 1;
    default:
        return 0;
    }
}

/* Answers 0 with the value, 1 when the attribute counts as absent, and a negative result when the
   token could not answer or the object is gone. Only the negative results are recorded as errors,
   so callers must tell them apart from 1. */
int pkcs11_getattr_optional(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer,
                            size_t *size)
{
    CK_ULONG n = *size;
    CK_RV rv = getattr_raw(token, object, type, buffer, &n);
    if (attr_unanswered(rv) || pkcs11_object_gone(rv))
        return getattr_failed(rv);
    if (rv != CKR_OK)
        return 1;
    /* *size still holds the caller's limit here, also when the buffer is null. With a limit of
       256, a reported length of 300 counts as absent, and so does the length that marks a value as
       unavailable. */
    if (n == CK_UNAVAILABLE_INFORMATION || n > *size)
        return 1;
    *size = n;
    return 0;
}

int pkcs11_getattr(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void *buffer,
                   size_t size)
{
    return pkcs11_getattr_var(token, object, type, buffer, &size);
}

int pkcs11_getattr_text(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, char **text)
{
    char buffer[256];
    size_t size = sizeof(buffer);
    memset(buffer, 0, sizeof(buffer));
    *text = NULL;
    const int found = pkcs11_getattr_optional(token, object, type, buffer, &size);
    if (found < 0)
        return found;
    /* The zeroed buffer ends the text, since a token need not store a NUL. A value of 256 bytes is
       cut to 255 characters; a longer one does not fit, counts as absent and leaves *text null
       with the answer 0. */
    if (found == 0)
        *text = OPENSSL_strndup(buffer, sizeof(buffer) - 1);
    return 0;
}

int pkcs11_getattr_lookup_id(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, unsigned char *lookupId,
                             size_t *lookupIdLength)
{
    /* One byte less than PKCS11_LOOKUP_ID_SIZE, the same limit PKCS11_set_key_attr_value keeps. A
       longer id counts as absent and gets length 0, which the certificate lookups never match. */
    size_t n = PKCS11_LOOKUP_ID_SIZE - 1;
    const int found = pkcs11_getattr_optional(token, object, CKA_ID, lookupId, &n);
    *lookupIdLength = found == 0 ? n : 0;
    return found < 0 ? found : 0;
}

int pkcs11_object_has_id(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, const unsigned char *id, size_t idLength)
{
    /* The same 256-byte limit pkcs11_init_cert reads ids with, so an overlong id is absent on both
       sides. A null id stands for a record made without one and matches an object that still has
       none. */
    unsigned char value[256];
    size_t n = sizeof(value);
    const int found = pkcs11_getattr_optional(token, object, CKA_ID, value, &n);
    if (found < 0)
        return found;
    if (found != 0)
        return id == NULL;
    return id != NULL && n == idLength && memcmp(value, id, n) == 0;
}

/* ---- Object search ---- */

/* Starts a search in the slot's session (opened on demand): 0, or -1 recorded as
 * pkcs11_find_objects says. */
static int find_begin(PKCS11_TOKEN *token, CK_ATTRIBUTE_PTR attrs, CK_ULONG n, int function)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    /* The session handle is read only after this call, which may have just opened the session. */
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_FindObjectsInit)(session, attrs, n);
    if (rv == CKR_OPERATION_ACTIVE) {
        /* A search whose C_FindObjectsFinal failed is still open in the session:
         * end it and start once more, rather than fail every later search. */
        CRYPTOKI_CALL(ctx, C_FindObjectsFinal)(session);
        rv = CRYPTOKI_CALL(ctx, C_FindObjectsInit)(session, attrs, n);
    }
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    return 0;
}

/* With no callback, one call fills the caller's array: *count is its room on entry and the number
   found on success. With a callback, objects come one at a time while the search stays open, so
   the callback may read attributes but must not start another search in this session: find_begin
   would end this one to begin its own. */
int pkcs11_find_objects(PKCS11_TOKEN *token, CK_ATTRIBUTE_PTR attrs, CK_ULONG n, int function, Pkcs11FindEnd end,
                        CK_OBJECT_HANDLE *handles, CK_ULONG *count,
                        int (*each)(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg), void *arg)
{
    if (find_begin(token, attrs, n, function) != 0)
        return -1;
    PKCS11_CTX *ctx = TOKEN2CTX(token);
    CK_SESSION_HANDLE session = PRIVSLOT(TOKEN2SLOT(token))->session;
    CK_RV rv = CKR_OK;

    int stepFailed = 0, eachFailed = 0;
    if (each == NULL) {
        CK_ULONG found = 0;
        rv = CRYPTOKI_CALL(ctx, C_FindObjects)(session, handles, *count, &found);
        if (rv == CKR_OK)
            *count = found;
        stepFailed = rv != CKR_OK;
    } else {
        for (;;) {
            CK_OBJECT_HANDLE object;
            CK_ULONG found = 0;
            rv = CRYPTOKI_CALL(ctx, C_FindObjects)(session, &object, 1, &found);
            if (rv != CKR_OK) {
                stepFailed = 1;
                break;
            }
            if (found == 0)
                break;
            if (each(token, object, arg) != 0) {
                eachFailed = 1;
                break;
            }
        }
    }

    /* The end mode decides what C_FindObjectsFinal counts for: PKCS11_FIND_FINAL_AFTER_SUCCESS
       skips it after a failed step, PKCS11_FIND_FINAL_IGNORED drops its answer, and otherwise its
       failure fails the search if nothing failed earlier. An earlier failure is never replaced by
       the one from closing. */
    if (!(stepFailed && end == PKCS11_FIND_FINAL_AFTER_SUCCESS)) {
        CK_RV rvFinal = CRYPTOKI_CALL(ctx, C_FindObjectsFinal)(session);
        if (rv == CKR_OK && !eachFailed && end != PKCS11_FIND_FINAL_IGNORED)
            rv = rvFinal;
    }
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    return eachFailed ? -1 : 0;
}

static int compare_handles(const void *a, const void *b)
{
    const CK_OBJECT_HANDLE x = *(const CK_OBJECT_HANDLE *)a, y = *(const CK_OBJECT_HANDLE *)b;
    /* Compared rather than subtracted: handles are unsigned long, and a difference squeezed into
       an int could have the wrong sign. */
    return x < y ? -1 : x > y ? 1 : 0;
}

static void sort_handles(CK_OBJECT_HANDLE *handles, CK_ULONG n)
{
    if (n > 1)
        qsort(handles, (size_t)n, sizeof(*handles), compare_handles);
}

static int handle_listed(const CK_OBJECT_HANDLE *sorted, CK_ULONG n, CK_OBJECT_HANDLE handle)
{
    return n > 0 && bsearch(&handle, sorted, (size_t)n, sizeof(*sorted), compare_handles) != NULL;
}

/* Every object of one search: 0 with *handles (the caller frees them) and *count, or -1
 * recorded as pkcs11_reconcile says. */
static int find_all(PKCS11_TOKEN *token, CK_ATTRIBUTE_PTR attrs, CK_ULONG n, int function, CK_OBJECT_HANDLE **handles,
                    CK_ULONG *count)
{
    if (find_begin(token, attrs, n, function) != 0)
        return -1;
    PKCS11_CTX *ctx = TOKEN2CTX(token);
    CK_SESSION_HANDLE session = PRIVSLOT(TOKEN2SLOT(token))->session;
    CK_OBJECT_HANDLE *all = NULL;
    CK_ULONG have = 0, room = 0;
    unsigned long failure = CKR_OK; /* a CK_RV, or the library's own reason */
    for (;;) {
        /* Grows by 64 handles and goes on until a call finds none. With 70 objects, a token that
           fills each request gives 64, 6 and 0; with exactly 64 the array grows once more so that
           the last call has room to ask with. */
        if (have == room) {
            CK_OBJECT_HANDLE *grown = OPENSSL_realloc(all, (size_t)(room + 64) * sizeof(*all));
            if (grown == NULL) {
                failure = PKCS11_R_NO_MEMORY;
                break;
            }
            all = grown;
            room += 64;
        }
        CK_ULONG found = 0;
        CK_RV rv = CRYPTOKI_CALL(ctx, C_FindObjects)(session, all + have, room - have, &found);
        if (rv != CKR_OK)
            failure = rv;
        if (rv != CKR_OK || found == 0)
            break;
        have += found;
    }
    /* Closed on failure too, so that the session is free for the next search. */
    CRYPTOKI_CALL(ctx, C_FindObjectsFinal)(session);
    if (failure != CKR_OK) {
        PKCS11err(function, failure);
        OPENSSL_free(all);
        return -1;
    }
    *handles = all;
    *count = have;
    return 0;
}

/* Brings a cache in line with the token by object handle. With records for 5 and 9 and listed
   objects 9 and 12, 5 is removed, 9 keeps its record untouched and 12 is added. A failure part way
   leaves the changes made so far, so the caller must deal with a half-updated cache. */
int pkcs11_reconcile(PKCS11_TOKEN *token, CK_ATTRIBUTE_PTR attrs, CK_ULONG n, int function,
                     const Pkcs11Records *records)
{
    CK_OBJECT_HANDLE *listed = NULL, *recorded = NULL;
    CK_ULONG nlisted = 0, nrecorded = 0;
    int result = -1;
    if (find_all(token, attrs, n, function, &listed, &nlisted) != 0)
        goto out;
    sort_handles(listed, nlisted);
    /* From the last to the first, because a removal moves the later records down by one. Records
       with CK_INVALID_HANDLE are left alone here and skipped below. */
    for (int i = records->count(token) - 1; i >= 0; i--) {
        CK_OBJECT_HANDLE object = records->object(token, i, records->arg);
        if (object != CK_INVALID_HANDLE && !handle_listed(listed, nlisted, object))
            records->remove(token, i);
    }

    const int count = records->count(token);
    /* One element more than needed keeps the size above zero when no record is left:
       OPENSSL_malloc answers null for zero bytes, which would pass for a lack of memory. */
    recorded = OPENSSL_malloc((size_t)(count + 1) * sizeof(*recorded));
    if (recorded == NULL) {
        PKCS11err(function, PKCS11_R_NO_MEMORY);
        goto out;
    }
    for (int i = 0; i < count; i++) {
        CK_OBJECT_HANDLE object = records->object(token, i, records->arg);
        if (object != CK_INVALID_HANDLE)
            recorded[nrecorded++] = object;
    }
    sort_handles(recorded, nrecorded);
    for (CK_ULONG i = 0; i < nlisted; i++)
        if (!handle_listed(recorded, nrecorded, listed[i]) && records->add(token, listed[i], records->arg) != 0)
            goto out;
    result = 0;

out:
    OPENSSL_free(listed);
    OPENSSL_free(recorded);
    return result;
}

/* ---- Template entries ---- */

void pkcs11_addattr(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const void *data, size_t size)
{
    /* The entry owns a copy, so callers may pass the address of a local variable, and
       pkcs11_zap_attrs can free it. */
    attr->type = type;
    attr->pValue = size > 0 && data != NULL ? pkcs11_memdup(data, size) : NULL;
    attr->ulValueLen = attr->pValue != NULL ? size : 0;
}

void pkcs11_addattr_int(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    pkcs11_addattr(attr, type, &value, sizeof(value));
}

void pkcs11_addattr_bool(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int value)
{
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    pkcs11_addattr(attr, type, &b, sizeof(b));
}

void pkcs11_addattr_s(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const char *s)
{
    pkcs11_addattr(attr, type, s, s != NULL ? strlen(s) : 0);
}

void pkcs11_addattr_obj(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int (*enc)(void *, unsigned char **),
                        void *obj)
{
    /* A null pointer makes the i2d encoder allocate the buffer itself. That buffer goes into the
       entry without a copy, and pkcs11_zap_attrs frees it. */
    unsigned char *der = NULL;
    int n = enc(obj, &der);
    attr->type = type;
    attr->pValue = n > 0 ? der : NULL;
    attr->ulValueLen = n > 0 ? (CK_ULONG)n : 0;
    if (n <= 0)
        OPENSSL_free(der);
}

void pkcs11_zap_attrs(CK_ATTRIBUTE_PTR attrs, unsigned int n)
{
    while (n-- > 0) {
        OPENSSL_free(attrs[n].pValue);
        attrs[n].pValue = NULL;
        attrs[n].ulValueLen = 0;
    }
}

/* ---- Key attributes for callers ---- */

int PKCS11_get_key_attr_value(PKCS11_KEY *key, unsigned long type, void *value, unsigned long *size)
{
    CK_ULONG n = *size;
    CK_RV rv = getattr_raw(KEY2TOKEN(key), PRIVKEY(key)->object, type, value, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_GETATTR, rv);
        return -1;
    }
    *size = n;
    return 0;
}

int PKCS11_set_key_attr_value(PKCS11_KEY *key, unsigned long type, const void *value, unsigned long length)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_ATTRIBUTE attr = {type, (void *)value, length};
    /* The token is written first, so a refused write leaves the record as it was. */
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_SetAttributeValue)(PRIVSLOT(slot)->session, PRIVKEY(key)->object,
                                                                  &attr, 1);
    if (rv != CKR_OK) {
        /* A key that another process destroyed since its record was made is not there. */
        PKCS11err(PKCS11_F_PKCS11_SETATTR, pkcs11_object_gone(rv) ? PKCS11_R_KEY_NOT_FOUND : rv);
        return -1;
    }
    if (type != CKA_LABEL && type != CKA_SUBJECT && type != CKA_ID)
        return 0;
    /* A terminating NUL after the copy: label and subject are read as C strings. */
    void *copy = OPENSSL_malloc(length + 1);
    if (copy == NULL) {
        PKCS11err(PKCS11_F_PKCS11_SETATTR, PKCS11_R_NO_MEMORY);
        return -1;
    }
    if (length > 0)
        memcpy(copy, value, length);
    ((unsigned char *)copy)[length] = 0;
    switch (type) {
    case CKA_LABEL:
        OPENSSL_free(key->label);
        key->label = copy;
        break;
    case CKA_SUBJECT:
        OPENSSL_free(key->subject);
        key->subject = copy;
        break;
    default: /* CKA_ID: the lookup copy follows, so the key is found under its new id */
        OPENSSL_free(key->id);
        key->id = copy;
        key->idLength = length;
        /* An id too long for the lookup copy gets length 0, so that PKCS11_find_certificate finds
           nothing rather than matching the old id. */
        if (length < PKCS11_LOOKUP_ID_SIZE) {
            if (length > 0)
                memcpy(PRIVKEY(key)->lookupId, value, length);
            PRIVKEY(key)->lookupIdLength = length;
        } else {
            PRIVKEY(key)->lookupIdLength = 0;
        }
        break;
    }
    return 0;
}

/* Slots and tokens; sessions, login, logout and PIN operations. */
#include <string.h>

#include <openssl/crypto.h>

#include "tokenlib_private.h"

/* ---- Slot enumeration and token records ---- */

int PKCS11_enumerate_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slotsOut, unsigned int *countOut)
{
    /* A first call with a NULL list only asks for the number of slots. CK_FALSE includes slots
       without a token, which end up with a NULL token. */
    CK_ULONG n = 0;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_GetSlotList)(CK_FALSE, NULL, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
        return -1;
    }
    /* No slots is a success with a NULL array, which PKCS11_release_all_slots accepts with count
       0. */
    if (n == 0) {
        *slotsOut = NULL;
        *countOut = 0;
        return 0;
    }
    CK_SLOT_ID *ids = OPENSSL_malloc(n * sizeof(*ids));
    if (ids == NULL)
        return -1;
    /* n goes in as the room in ids and comes back as the number filled in. Slots that vanished
       since the first call make it smaller; if more have appeared, the module reports an error and
       the enumeration fails. */
    rv = CRYPTOKI_CALL(ctx, C_GetSlotList)(CK_FALSE, ids, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
        OPENSSL_free(ids);
        return -1;
    }
    /* A module may report no slots on the second call. */
    PKCS11_SLOT *slots = pkcs11_malloc((n > 0 ? n : 1) * sizeof(*slots));
    if (slots == NULL) {
        OPENSSL_free(ids);
        return -1;
    }

    /* filled counts the slots that the error path must release. The array starts zeroed, so a slot
       that fails before it gets its private part owns nothing and is left out of the count. */
    CK_ULONG filled = 0;
    for (; filled < n; filled++) {
        PKCS11_SLOT *slot = &slots[filled];
        CK_SLOT_INFO info;
        rv = CRYPTOKI_CALL(ctx, C_GetSlotInfo)(ids[filled], &info);
        if (rv != CKR_OK) {
            PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
            goto err;
        }
        struct SlotPrivate *priv = pkcs11_malloc(sizeof(*priv));
        if (priv == NULL)
            goto err;
        priv->ctx = ctx;
        priv->slotId = ids[filled];
        slot->privatePart = priv;
        slot->description = pkcs11_strdup((const char *)info.slotDescription, sizeof(info.slotDescription));
        slot->manufacturer = pkcs11_strdup((const char *)info.manufacturerID, sizeof(info.manufacturerID));
        if (slot->description == NULL || slot->manufacturer == NULL) {
            filled++; /* release this slot too */
            goto err;
        }
        slot->removable = (info.flags & CKF_REMOVABLE_DEVICE) ? 1 : 0;
        /* An empty slot skips this call. A token pulled out just now is no error either, but any
           other failure gives up the whole enumeration. */
        if ((info.flags & CKF_TOKEN_PRESENT) && pkcs11_reset_token(ctx, slot) != 0) {
            filled++;
            goto err;
        }
    }

    *slotsOut = slots;
    *countOut = (unsigned int)n;
    OPENSSL_free(ids);
    return 0;

err:
    /* Releases backwards: with filled at 3 the slots 2, 1 and 0 go, and then the array itself. */
    while (filled > 0)
        pkcs11_release_slot(ctx, &slots[--filled]);
    OPENSSL_free(slots);
    OPENSSL_free(ids);
    return -1;
}

/* Re-reads the token's data into the slot. An existing record is emptied and filled again at the
   same address, so a PKCS11_TOKEN pointer survives success, but its strings and private part are
   new. When the token is absent or an error occurs the record is freed, so callers must look at
   slot->token again. */
int pkcs11_reset_token(PKCS11_CTX *ctx, PKCS11_SLOT *slot)
{
    PKCS11_TOKEN *token = slot->token;
    if (token != NULL) {
        pkcs11_destroy_token(token);
    } else {
        token = pkcs11_malloc(sizeof(*token));
        if (token == NULL)
            return -1;
        slot->token = token;
    }

    CK_TOKEN_INFO info;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_GetTokenInfo)(PRIVSLOT(slot)->slotId, &info);
    /* No token, or one the module cannot read, is a normal state of a slot: the answer is 0 with
       slot->token NULL. */
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) {
        OPENSSL_free(token);
        slot->token = NULL;
        return 0;
    }
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_CHECK_TOKEN, rv);
        /* An emptied record would carry no private part: drop it, so that
         * the slot has no token until the next enumeration. */
        OPENSSL_free(token);
        slot->token = NULL;
        return -1;
    }

    struct TokenPrivate *priv = pkcs11_malloc(sizeof(*priv));
    if (priv == NULL)
        goto nomem;
    priv->slot = slot;
    /* -1 cannot be a real count, so keys and certificates not yet read stay distinct from a token
       that has none. */
    priv->keyCount = -1;
    priv->privateKeyCount = 0;
    priv->certCount = -1;
    token->privatePart = priv;

    /* The module's fields have a fixed width, blanks at the end and no NUL; a label field of
       "demo" and 28 blanks becomes the string "demo". */
    token->label = pkcs11_strdup((const char *)info.label, sizeof(info.label));
    token->manufacturer = pkcs11_strdup((const char *)info.manufacturerID, sizeof(info.manufacturerID));
    token->model = pkcs11_strdup((const char *)info.model, sizeof(info.model));
    token->serialNumber = pkcs11_strdup((const char *)info.serialNumber, sizeof(info.serialNumber));
    if (token->label == NULL || token->manufacturer == NULL || token->model == NULL || token->serialNumber == NULL)
        goto nomem;

    CK_FLAGS f = info.flags;
    /* Each flag is reduced to 0 or 1, because PKCS11_find_token compares the fields by size. */
    token->tokenInitialized = (f & CKF_TOKEN_INITIALIZED) ? 1 : 0;
    token->loginRequired = (f & CKF_LOGIN_REQUIRED) ? 1 : 0;
    token->protectedAuthenticationPath = (f & CKF_PROTECTED_AUTHENTICATION_PATH) ? 1 : 0;
    token->userPinInitialized = (f & CKF_USER_PIN_INITIALIZED) ? 1 : 0;
    token->writeProtected = (f & CKF_WRITE_PROTECTED) ? 1 : 0;
    token->rng = (f & CKF_RNG) ? 1 : 0;
    token->userPinCountLow = (f & CKF_USER_PIN_COUNT_LOW) ? 1 : 0;
    token->userPinFinalTry = (f & CKF_USER_PIN_FINAL_TRY) ? 1 : 0;
    token->userPinLocked = (f & CKF_USER_PIN_LOCKED) ? 1 : 0;
    token->userPinToBeChanged = (f & CKF_USER_PIN_TO_BE_CHANGED) ? 1 : 0;
    token->soPinCountLow = (f & CKF_SO_PIN_COUNT_LOW) ? 1 : 0;
    token->soPinFinalTry = (f & CKF_SO_PIN_FINAL_TRY) ? 1 : 0;
    token->soPinLocked = (f & CKF_SO_PIN_LOCKED) ? 1 : 0;
    token->soPinToBeChanged = (f & CKF_SO_PIN_TO_BE_CHANGED) ? 1 : 0;
    return 0;

nomem:
    /* The record was zeroed before filling, so strings that were never allocated are NULL and can
       be freed like the others. */
    pkcs11_destroy_token(token);
    OPENSSL_free(token);
    slot->token = NULL;
    return -1;
}

void pkcs11_drop_caches(PKCS11_TOKEN *token)
{
    /* A missing token or an emptied record has no caches, so callers need not check before login,
       logout or reopening. */
    if (token == NULL || token->privatePart == NULL)
        return;
    pkcs11_destroy_keys(token);
    pkcs11_destroy_certs(token);
}

/* Answers 1 when the token is missing, the reverse of the usual 0 for success, so it reads as a
   condition; the error is already recorded by then. */
int pkcs11_token_missing(const PKCS11_TOKEN *token, int function)
{
    if (token != NULL && token->privatePart != NULL)
        return 0;
    PKCS11err(function, CKR_TOKEN_NOT_PRESENT);
    return 1;
}

int PKCS11_refresh_caches(PKCS11_TOKEN *token)
{
    if (pkcs11_token_missing(token, PKCS11_F_PKCS11_CHECK_TOKEN))
        return -1;
    /* Both refreshes run even if the first fails, so a problem with the keys does not leave the
       certificates stale. */
    const int keys = pkcs11_refresh_keys(token);
    const int certs = pkcs11_refresh_certs(token);
    return keys == 0 && certs == 0 ? 0 : -1;
}

/* Empties a token record but does not free it, so pkcs11_reset_token can fill it again. token must
   not be NULL. */
void pkcs11_destroy_token(PKCS11_TOKEN *token)
{
    /* The caches go first, because pkcs11_drop_caches does nothing once the private part is gone. */
    pkcs11_drop_caches(token);
    OPENSSL_free(token->label);
    OPENSSL_free(token->manufacturer);
    OPENSSL_free(token->model);
    OPENSSL_free(token->serialNumber);
    OPENSSL_free(token->privatePart);
    /* Zeroing the pointers makes a second call on the same record harmless. */
    memset(token, 0, sizeof(*token));
}

void pkcs11_release_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot)
{
    struct SlotPrivate *priv = PRIVSLOT(slot);
    /* Only a token that is still there has sessions worth closing. */
    if (priv != NULL && slot->token != NULL && CRYPTOKI(ctx) != NULL) {
        CK_SLOT_INFO info;
        /* The module is asked again, since the token may have been pulled out after the record was
           made. This must precede the freeing of priv, which holds the slot id. */
        if (CRYPTOKI_CALL(ctx, C_GetSlotInfo)(priv->slotId, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT))
            CRYPTOKI_CALL(ctx, C_CloseAllSessions)(priv->slotId);
    }
    OPENSSL_free(priv);
    OPENSSL_free(slot->manufacturer);
    OPENSSL_free(slot->description);
    if (slot->token != NULL) {
        pkcs11_destroy_token(slot->token);
        OPENSSL_free(slot->token);
    }
    memset(slot, 0, sizeof(*slot));
}

void PKCS11_release_all_slots(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count)
{
    /* count must be the number PKCS11_enumerate_slots returned; a smaller one would leak the
       remaining slots' records. */
    for (unsigned int i = 0; i < count; i++)
        pkcs11_release_slot(ctx, &slots[i]);
    OPENSSL_free(slots);
}

unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT *slot)
{
    return PRIVSLOT(slot)->slotId;
}

PKCS11_SLOT *PKCS11_find_token(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count)
{
    (void)ctx;
    if (slots == NULL || count == 0)
        return NULL;
    PKCS11_SLOT *best = NULL;
    for (unsigned int i = 0; i < count; i++) {
        PKCS11_TOKEN *t = slots[i].token;
        if (t == NULL)
            continue;
        if (best == NULL) {
            best = &slots[i];
            continue;
        }
        PKCS11_TOKEN *b = best->token;
        /* The first token found stays unless all three flags rise from 0 to 1 together. After
           flags 0,0,0 a token with 1,1,1 takes over; after 1,0,0 it does not, because 1 > 1 is
           false. */
        if (t->tokenInitialized > b->tokenInitialized && t->userPinInitialized > b->userPinInitialized &&
            t->loginRequired > b->loginRequired)
            best = &slots[i];
    }
    return best;
}

/* ---- Sessions ---- */

int PKCS11_open_session(PKCS11_SLOT *slot)
{
    struct SlotPrivate *priv = PRIVSLOT(slot);
    PKCS11_CTX *ctx = priv->ctx;
    /* An open session is replaced, not reused: operations under way in it end, and the caches are
       dropped while it still exists. haveSession is cleared at once, so a failed C_OpenSession
       below leaves no stale handle marked as open. */
    if (priv->haveSession) {
        pkcs11_drop_caches(slot->token);
        CRYPTOKI_CALL(ctx, C_CloseSession)(priv->session);
        priv->haveSession = 0;
    }
    /* PKCS#11 demands CKF_SERIAL_SESSION for every session; CKF_RW_SESSION is needed to change
       token objects and PINs. */
    CK_RV rv = CRYPTOKI_CALL(ctx, C_OpenSession)(priv->slotId, CKF_RW_SESSION | CKF_SERIAL_SESSION, NULL, NULL,
                                                 &priv->session);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_OPEN_SESSION, rv);
        return -1;
    }
    priv->haveSession = 1;
    return 0;
}

int pkcs11_session_on_demand(PKCS11_SLOT *slot)
{
    if (PRIVSLOT(slot)->haveSession)
        return 0;
    return PKCS11_open_session(slot);
}

int pkcs11_session_on_demand_for(PKCS11_SLOT *slot, int function)
{
    if (pkcs11_session_on_demand(slot) == 0)
        return 0;
    /* This adds the caller's function code to the error that PKCS11_open_session has already
       recorded. */
    PKCS11err(function, PKCS11_R_NO_SESSION);
    return -1;
}

/* For steps that depend on an earlier state of the session, where opening a new one would only
   hide that the state is lost. */
int pkcs11_require_session(PKCS11_SLOT *slot, int function)
{
    if (PRIVSLOT(slot)->haveSession)
        return 0;
    PKCS11err(function, PKCS11_R_NO_SESSION);
    return -1;
}

int PKCS11_check_session(PKCS11_SLOT *slot)
{
    struct SlotPrivate *priv = PRIVSLOT(slot);
    PKCS11_CTX *ctx = priv->ctx;
    /* Without a session there is nothing to check, and that counts as success. */
    if (!priv->haveSession)
        return 0;
    /* A cheap call that makes the module notice a pulled-out token. */
    CRYPTOKI_CALL(ctx, C_DestroyObject)(priv->session, (CK_OBJECT_HANDLE)~0UL);
    CK_SESSION_INFO info;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_GetSessionInfo)(priv->session, &info);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_GETSESSIONINFO, rv);
        return -1;
    }
    /* While loggedIn is clear the state does not matter, since no login of ours can have been
       lost. */
    if (!priv->loggedIn || info.state == CKS_RW_USER_FUNCTIONS)
        return 0;
    /* Logged out behind our back: bring our record in line. */
    PKCS11_logout(slot);
    return -1;
}

/* ---- Login and logout ---- */

/* PINs go to the module as their bytes without the NUL; a null PIN as no bytes. */
static CK_ULONG pin_length(const char *pin)
{
    /* For "1234" this is 4. The null case is needed because strlen must not get NULL. */
    return pin != NULL ? strlen(pin) : 0;
}

int PKCS11_login(PKCS11_SLOT *slot, int so, const char *pin)
{
    struct SlotPrivate *priv = PRIVSLOT(slot);
    PKCS11_CTX *ctx = priv->ctx;
    /* What the module shows depends on who is logged in, so cached objects must not outlive a
       change of login. An earlier login is ended first, which lets a caller switch between user
       and security officer. */
    pkcs11_drop_caches(slot->token);
    if (priv->loggedIn && PKCS11_logout(slot) != 0)
        return -1;
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_Login)(priv->session, so == 0 ? CKU_USER : CKU_SO, (CK_UTF8CHAR_PTR)pin,
                                          pin_length(pin));
    /* A login that the module already holds is accepted and noted in loggedIn like a fresh one. */
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        PKCS11err(PKCS11_F_PKCS11_LOGIN, rv);
        return -1;
    }
    priv->loggedIn = 1;
    return 0;
}

int PKCS11_logout(PKCS11_SLOT *slot)
{
    struct SlotPrivate *priv = PRIVSLOT(slot);
    PKCS11_CTX *ctx = priv->ctx;
    if (!priv->loggedIn)
        return 0;
    pkcs11_drop_caches(slot->token);
    if (pkcs11_require_session(slot, PKCS11_F_PKCS11_LOGOUT) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_Logout)(priv->session);
    /* When the module says that nobody is logged in, the goal is reached; only other errors keep
       loggedIn set. PKCS11_check_session relies on this to correct the record. */
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
        PKCS11err(PKCS11_F_PKCS11_LOGOUT, rv);
        return -1;
    }
    priv->loggedIn = 0;
    return 0;
}

/* ---- Token and PIN initialisation, PIN change ---- */

int PKCS11_init_token(PKCS11_TOKEN *token, const char *soPin, const char *label)
{
    if (pkcs11_token_missing(token, PKCS11_F_PKCS11_INIT_TOKEN))
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    if (soPin == NULL) {
        PKCS11err(PKCS11_F_PKCS11_INIT_TOKEN, CKR_ARGUMENTS_BAD);
        return -1;
    }
    if (label == NULL)
        label = "PKCS#11 Token";
    /* C_InitToken takes exactly 32 bytes, padded with blanks and without NUL. "demo" gives 4
       letters and 28 blanks; a label of 40 bytes is cut to 32. */
    CK_UTF8CHAR field[32];
    size_t n = strlen(label);
    if (n > sizeof(field))
        n = sizeof(field);
    memset(field, ' ', sizeof(field));
    memcpy(field, label, n);
    CK_RV rv = CRYPTOKI_CALL(ctx, C_InitToken)(PRIVSLOT(slot)->slotId, (CK_UTF8CHAR_PTR)soPin, pin_length(soPin),
                                               field);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_INIT_TOKEN, rv);
        return -1;
    }
    return 0;
}

int PKCS11_init_pin(PKCS11_TOKEN *token, const char *pin)
{
    if (pkcs11_token_missing(token, PKCS11_F_PKCS11_INIT_PIN))
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    struct SlotPrivate *priv = PRIVSLOT(slot);
    PKCS11_CTX *ctx = priv->ctx;
    /* PKCS#11 allows C_InitPIN only with the security officer logged in, so a session opened here
       without login would not help. */
    if (pkcs11_require_session(slot, PKCS11_F_PKCS11_INIT_PIN) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_InitPIN)(priv->session, (CK_UTF8CHAR_PTR)pin, pin_length(pin));
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_INIT_PIN, rv);
        return -1;
    }
    /* Reads the flags again, among them userPinInitialized. -1 from here means that the PIN is set
       but the token could not be read afterwards. */
    return pkcs11_reset_token(ctx, slot);
}

int PKCS11_change_pin(PKCS11_SLOT *slot, const char *oldPin, const char *newPin)
{
    struct SlotPrivate *priv = PRIVSLOT(slot);
    PKCS11_CTX *ctx = priv->ctx;
    if (pkcs11_require_session(slot, PKCS11_F_PKCS11_CHANGE_PIN) != 0)
        return -1;
    /* The module checks oldPin itself, so a wrong one may use up one of the token's tries. */
    CK_RV rv = CRYPTOKI_CALL(ctx, C_SetPIN)(priv->session, (CK_UTF8CHAR_PTR)oldPin, pin_length(oldPin),
                                           (CK_UTF8CHAR_PTR)newPin, pin_length(newPin));
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_CHANGE_PIN, rv);
        return -1;
    }
    /* Refreshes the PIN flags, such as userPinToBeChanged. The cached keys and certificates are
       dropped on the way and must be fetched again. */
    return pkcs11_reset_token(ctx, slot);
}

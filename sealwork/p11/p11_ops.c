/* Operations on the token: random numbers, GOST signature, digest, key
 * agreement, key wrap and unwrap, GOST 28147-89 secret keys and encryption,
 * and the RSA functions. */
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "tokenlib_private.h"

/* Runs cryptographic operations on a PKCS#11 token by calling the module's C_ functions on the
   single session kept in the slot's private record. The random, GOST signature, wrapping, key and
   cipher calls open that session on demand, while digest update and final, pkcs11_derive_key and
   the RSA calls use the one already there; SESSION itself checks nothing. Init, update and final
   of an operation share state only through this session, so they must run in that order on the
   same one. Keys made while wrapping or unwrapping are session objects, destroyed before the
   function returns. A module failure is recorded with PKCS11err and turned into a plain return
   code. */
#define SESSION(slot) (PRIVSLOT(slot)->session)

/* The first entries of every secret key template of the key agreement: a
 * GOST 28147-89 session object. Answers how many. */
static unsigned int addattrs_session_secret_key(CK_ATTRIBUTE_PTR attrs)
{
    /* The running index lets a caller go on filling at attrs[n], so its array needs three entries
       plus its own. CKA_TOKEN 0 makes the key a session object, which the module discards at the
       latest when the session closes. */
    unsigned int n = 0;
    pkcs11_addattr_int(&attrs[n++], CKA_CLASS, CKO_SECRET_KEY);
    pkcs11_addattr_int(&attrs[n++], CKA_KEY_TYPE, CKK_GOST28147);
    pkcs11_addattr_bool(&attrs[n++], CKA_TOKEN, 0);
    return n;
}

/* ---- Random numbers ---- */

int PKCS11_seed_random(PKCS11_SLOT *slot, const unsigned char *seed, unsigned int length)
{
    if (pkcs11_session_on_demand_for(slot, PKCS11_F_PKCS11_SEED_RANDOM) != 0)
        return -1;
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    CK_RV rv = CRYPTOKI_CALL(ctx, C_SeedRandom)(SESSION(slot), (CK_BYTE_PTR)seed, length);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_SEED_RANDOM, rv);
        return -1;
    }
    /* Seeding ends with a fresh read of the token record, which also drops the cached keys and
       certificates. So -1 may mean that the seed was accepted and only the re-read failed, and
       slot->token may be NULL after a return of 0 if the token has gone. */
    return pkcs11_reset_token(ctx, slot);
}

int PKCS11_generate_random(PKCS11_SLOT *slot, unsigned char *buffer, unsigned int length)
{
    if (pkcs11_session_on_demand_for(slot, PKCS11_F_PKCS11_GENERATE_RANDOM) != 0)
        return -1;
    /* C_GenerateRandom fills exactly length bytes or fails; there is no partial count to hand
       back. */
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_GenerateRandom)(SESSION(slot), buffer, length);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_GENERATE_RANDOM, rv);
        return -1;
    }
    return 0;
}

/* ---- GOST R 34.10-2001 signature ---- */

int PKCS11_sign_GOST3410(const unsigned char *hash, unsigned long hashLength, unsigned char *sig,
                         unsigned long *sigLength, const PKCS11_KEY *key)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    /* A token turned down here gives -1 with no error recorded by this function, unlike the
       failures of the module calls below. */
    if (!pkcs11_is_gost_maker(token))
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_MECHANISM mechanism = {CKM_GOSTR3410, NULL, 0};
    /* C_SignInit binds mechanism and private key to the session, and the C_Sign below consumes
       that state. No other signing call may come between them on this slot. */
    CK_RV rv = CRYPTOKI_CALL(ctx, C_SignInit)(SESSION(slot), &mechanism, PRIVKEY(key)->object);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
        return -1;
    }
    /* On entry *sigLength is the room in sig, on success the bytes written. The local CK_ULONG
       keeps the caller's value unchanged when C_Sign fails. */
    CK_ULONG n = *sigLength;
    rv = CRYPTOKI_CALL(ctx, C_Sign)(SESSION(slot), (CK_BYTE_PTR)hash, hashLength, sig, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
        return -1;
    }
    *sigLength = n;
    return 0;
}

/* ---- GOST R 34.11-94 on the token ---- */

static const unsigned char kGost3411CryptoPro[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

/* Starts a digest whose running state lives in the token's session, not in any record here. A slot
   therefore carries one digest at a time, and reopening its session loses the digest under way. */
int PKCS11_digest_init(PKCS11_TOKEN *token, int flag)
{
    if (token == NULL)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand_for(slot, PKCS11_F_PKCS11_DIGEST_INIT) != 0)
        return -1;
    CK_MECHANISM mechanism = {CKM_GOSTR3411, NULL, 0};
    /* With flag set the module gets the parameter set's encoded identifier as mechanism parameter;
       with flag 0 it gets none. Both sides of a comparison must use the same flag, since the
       parameter set affects the digest. */
    if (flag) {
        mechanism.pParameter = (void *)kGost3411CryptoPro;
        mechanism.ulParameterLen = sizeof(kGost3411CryptoPro);
    }
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DigestInit)(SESSION(slot), &mechanism);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DIGEST_INIT, rv);
        return -1;
    }
    return 0;
}

int PKCS11_digest_update(PKCS11_TOKEN *token, const unsigned char *data, unsigned int length)
{
    if (token == NULL)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    /* An open session is demanded rather than made: a new one would hold no digest started by
       PKCS11_digest_init. */
    if (pkcs11_require_session(slot, PKCS11_F_PKCS11_DIGEST_UPDATE) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DigestUpdate)(SESSION(slot), (CK_BYTE_PTR)data, length);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DIGEST_UPDATE, rv);
        return -1;
    }
    return 0;
}

/* Ends the digest and writes it to out. The value of *outLength on entry is not read, so it does
   not limit the write: the caller must supply 32 bytes whatever it holds. */
int PKCS11_digest_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength)
{
    if (token == NULL)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_require_session(slot, PKCS11_F_PKCS11_DIGEST_FINAL) != 0)
        return -1;
    CK_ULONG n = 32; /* the output always has room for one digest */
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DigestFinal)(SESSION(slot), out, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_DIGEST_FINAL, rv);
        return -1;
    }
    *outLength = n;
    return 0;
}

/* ---- Key agreement, wrap and unwrap ---- */

/* The standard's derivation parameters of CKM_GOSTR3410_DERIVE. */
typedef struct {
    /* The module reads this block as raw memory through the mechanism's parameter pointer, so the
       order and types of the fields must stay as they are. */
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} GostDeriveParams;

/* Derives the key encryption key from our private key, the peer's public key and the UKM, and
   leaves it on the token as a handle. The caller must have opened the session beforehand and must
   destroy *out after use; on failure *out is not to be used. */
int pkcs11_derive_key(PKCS11_KEY *key, const unsigned char *peer, unsigned long peerLength,
                      const unsigned char *ukm, unsigned long ukmLength, CK_OBJECT_HANDLE *out)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    /* The block only borrows peer and ukm; both need to live no longer than the C_DeriveKey call. */
    GostDeriveParams params = {CKD_CPDIVERSIFY_KDF, (CK_BYTE_PTR)peer, peerLength, (CK_BYTE_PTR)ukm, ukmLength};
    CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof(params)};
    CK_ATTRIBUTE attrs[3];
    unsigned int n = addattrs_session_secret_key(attrs);
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_DeriveKey)(SESSION(slot), &mechanism, PRIVKEY(key)->object, attrs, n,
                                                          out);
    /* The template is cleared up before rv is looked at, so that success and failure both pass
       through it. */
    pkcs11_zap_attrs(attrs, n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_KEY_WRAP, rv);
        return -1;
    }
    return 0;
}

/* Encrypts the content key cek for the peer in three steps: derive a key encryption key, load cek
   as a session object, and let the module wrap the one with the other. The same ukm goes into the
   derivation and the wrap, so the receiver needs it for both. */
int PKCS11_wrap_key(PKCS11_KEY *key, const unsigned char *peer, int peerLength, const unsigned char *ukm,
                    unsigned long ukmLength, const unsigned char *cek, unsigned long cekLength,
                    unsigned char *out, unsigned long *outLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    /* The sign is checked before the cast below, where -1 would turn into a huge unsigned length. */
    if (peerLength < 0 || pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_OBJECT_HANDLE kek;
    if (pkcs11_derive_key(key, peer, (unsigned long)peerLength, ukm, ukmLength, &kek) != 0)
        return -1;

    /* Three common entries plus CKA_VALUE fill the array exactly; another attribute needs a larger
       one. */
    CK_ATTRIBUTE attrs[4];
    unsigned int n = addattrs_session_secret_key(attrs);
    pkcs11_addattr(&attrs[n++], CKA_VALUE, cek, cekLength);
    CK_OBJECT_HANDLE contentKey;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_CreateObject)(SESSION(slot), attrs, n, &contentKey);
    pkcs11_zap_attrs(attrs, n);
    if (rv == CKR_OK) {
        CK_MECHANISM mechanism = {CKM_GOST28147_KEY_WRAP, (void *)ukm, ukmLength};
        /* The length goes in as the room in out. What the module leaves in it is stored back
           whether or not the wrap succeeded, so *outLength means something only after a return of
           0. */
        CK_ULONG length = *outLength;
        rv = CRYPTOKI_CALL(ctx, C_WrapKey)(SESSION(slot), &mechanism, kek, contentKey, out, &length);
        *outLength = length;
        CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), contentKey);
    }
    /* The derived key is destroyed on the path where C_CreateObject failed as well. The results of
       both C_DestroyObject calls are dropped, so that rv still tells how the creation or the wrap
       went. */
    CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), kek);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_KEY_WRAP, rv);
        return -1;
    }
    return 0;
}

/* Reverses PKCS11_wrap_key: derives the same key encryption key from our private key, the sender's
   public key and the same ukm, unwraps into a session object and reads its value into out. The
   content key is then in the caller's memory in the clear, and clearing it is the caller's job. */
int PKCS11_unwrap_key(PKCS11_KEY *key, const unsigned char *peer, unsigned long peerLength,
                      const unsigned char *ukm, unsigned long ukmLength, const unsigned char *wrapped,
                      unsigned long wrappedLength, unsigned char *out, unsigned long *outLength)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_OBJECT_HANDLE kek;
    if (pkcs11_derive_key(key, peer, peerLength, ukm, ukmLength, &kek) != 0)
        return -1;

    CK_ATTRIBUTE attrs[5];
    unsigned int n = addattrs_session_secret_key(attrs);
    /* These two attributes let the value be read back: PKCS#11 refuses CKA_VALUE for a secret key
       that is sensitive or not extractable. */
    pkcs11_addattr_bool(&attrs[n++], CKA_SENSITIVE, 0);
    pkcs11_addattr_bool(&attrs[n++], CKA_EXTRACTABLE, 1);
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_WRAP, (void *)ukm, ukmLength};
    CK_OBJECT_HANDLE contentKey;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_UnwrapKey)(SESSION(slot), &mechanism, kek, (CK_BYTE_PTR)wrapped, wrappedLength,
                                               attrs, n, &contentKey);
    pkcs11_zap_attrs(attrs, n);
    int result = -1;
    if (rv == CKR_OK) {
        /* The attribute helper takes a size_t, which need not be as wide as unsigned long, so the
           length passes through a local. The caller's value changes only when the read succeeds. */
        size_t length = *outLength;
        result = pkcs11_getattr_var(token, contentKey, CKA_VALUE, out, &length) == 0 ? 0 : -1;
        if (result == 0)
            *outLength = length;
        CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), contentKey);
    }
    CRYPTOKI_CALL(ctx, C_DestroyObject)(SESSION(slot), kek);
    if (rv != CKR_OK) {
        /* PKCS11_F_PKCS11_KEY_WRAP, not ..._KEY_UNWRAP: callers compare the code; do not change it. */
        PKCS11err(PKCS11_F_PKCS11_KEY_WRAP, rv);
        return -1;
    }
    /* Still -1 when the unwrap worked but the value could not be read; in that case nothing is
       recorded here. */
    return result;
}

/* ---- GOST 28147-89 secret keys ---- */

int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN *token, const char *label, unsigned long length,
                                       unsigned long *handle)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    /* Two of the nine entries are needed for label and id, so pkcs11_addattrs_gost28147_key may
       fill at most seven. */
    CK_ATTRIBUTE attrs[9];
    unsigned int n = pkcs11_addattrs_gost28147_key(attrs);
    /* Without a label the key gets neither label nor id, and length is ignored. With label
       "archive-key" (11 bytes) a length of 8 gives the id "archive-", and a length of 40 is cut to
       11. */
    if (label != NULL) {
        size_t textLength = strlen(label);
        pkcs11_addattr_s(&attrs[n++], CKA_LABEL, label);
        /* The id is the label's first bytes; never read past its end. */
        pkcs11_addattr(&attrs[n++], CKA_ID, label, length < textLength ? length : textLength);
    }
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_GEN, NULL, 0};
    CK_OBJECT_HANDLE object;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_GenerateKey)(SESSION(slot), &mechanism, attrs, n, &object);
    pkcs11_zap_attrs(attrs, n);
    if (rv != CKR_OK) {
        /* PKCS11_F_PKCS11_GENERATE_KEY, not ..._GENERATE_GOST_SYMMETRIC_KEY: callers compare the code. */
        PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, rv);
        return -1;
    }
    *handle = object;
    return 0;
}

/* Looks up GOST 28147-89 keys whose label equals the given length bytes; label needs no NUL. The
   caller's array must hold maximum handles, and *count is set only on success. */
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN *token, const char *label, unsigned long length,
                                    unsigned long *handles, unsigned long *count, unsigned long maximum)
{
    CK_ATTRIBUTE search[3];
    unsigned int n = 0;
    pkcs11_addattr_int(&search[n++], CKA_CLASS, CKO_SECRET_KEY);
    pkcs11_addattr(&search[n++], CKA_LABEL, label, length);
    pkcs11_addattr_int(&search[n++], CKA_KEY_TYPE, CKK_GOST28147);
    /* In goes the capacity of handles, out comes the number of keys found. */
    CK_ULONG found = maximum;
    /* PKCS11_F_PKCS11_GOST_KEY, not ..._FIND_SECRET_KEY_BY_LABEL: callers compare the code. */
    int result = pkcs11_find_objects(token, search, n, PKCS11_F_PKCS11_GOST_KEY, PKCS11_FIND_FINAL_AFTER_SUCCESS,
                                     handles, &found, NULL, NULL);
    pkcs11_zap_attrs(search, n);
    if (result == 0)
        *count = found;
    return result;
}

/* ---- GOST 28147-89 encryption and decryption ---- */

typedef CK_RV (*CryptInitFn)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
/* C_Encrypt and C_Decrypt take the same parameters as their update functions, which is why
   crypt_update can also carry out the one-shot calls. */
typedef CK_RV (*CryptUpdateFn)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
typedef CK_RV (*CryptFinalFn)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);

/* Shared start of encryption and decryption: init selects the direction, function is the code
   recorded on failure, and key is an object handle, such as PKCS11_generate_gost_symmetric_key
   returns. The IV travels as the mechanism's parameter. */
static int crypt_init(PKCS11_TOKEN *token, CryptInitFn init, int function, unsigned long key,
                      const unsigned char *iv, unsigned long ivLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_MECHANISM mechanism = {CKM_GOST28147, (void *)iv, ivLength};
    CK_RV rv = init(SESSION(slot), &mechanism, key);
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    return 0;
}

/* Passes one piece of data through the module's function. *outLength is the room in out on entry
   and the bytes written on success; it must be set again before each call, since the previous one
   may have lowered it. */
static int crypt_update(PKCS11_TOKEN *token, CryptUpdateFn update, int function, const unsigned char *in,
                        unsigned long inLength, unsigned char *out, unsigned long *outLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_ULONG n = *outLength;
    CK_RV rv = update(SESSION(slot), (CK_BYTE_PTR)in, inLength, out, &n);
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    *outLength = n;
    return 0;
}

/* Closes a multi-part operation and fetches whatever output the module still holds. It writes from
   the start of out, so a caller that gathers the text in one buffer must advance the pointer
   itself. */
static int crypt_final(PKCS11_TOKEN *token, CryptFinalFn final, int function, unsigned char *out,
                       unsigned long *outLength)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    CK_ULONG n = *outLength;
    CK_RV rv = final(SESSION(slot), out, &n);
    if (rv != CKR_OK) {
        PKCS11err(function, rv);
        return -1;
    }
    *outLength = n;
    return 0;
}

/* Fetches the module's function pointer through the token's context. It is evaluated before the
   helper runs, so token must be valid already at the call. */
#define FN(token, name) (CRYPTOKI_CALL(TOKEN2CTX(token), name))

/* Encryption records PKCS11_F_PKCS11_GOST_KEY, not ..._SYMMETRIC_ENCRYPT, and so
 * does the one-shot C_Decrypt: callers compare the codes; do not change them. */

int PKCS11_symmetric_encrypt_init(PKCS11_TOKEN *token, unsigned long key, const unsigned char *iv,
                                  unsigned long ivLength)
{
    return crypt_init(token, FN(token, C_EncryptInit), PKCS11_F_PKCS11_GOST_KEY, key, iv, ivLength);
}

int PKCS11_symmetric_encrypt_update(PKCS11_TOKEN *token, const unsigned char *in, unsigned long inLength,
                                    unsigned char *out, unsigned long *outLength)
{
    return crypt_update(token, FN(token, C_EncryptUpdate), PKCS11_F_PKCS11_GOST_KEY, in, inLength, out, outLength);
}

int PKCS11_symmetric_encrypt_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength)
{
    return crypt_final(token, FN(token, C_EncryptFinal), PKCS11_F_PKCS11_GOST_KEY, out, outLength);
}

/* One-shot form: C_Encrypt both processes the data and ends the operation, so
   PKCS11_symmetric_encrypt_final must not follow. */
int PKCS11_symmetric_encrypt(PKCS11_TOKEN *token, unsigned long key, const unsigned char *in,
                             unsigned long inLength, unsigned char *out, unsigned long *outLength,
                             const unsigned char *iv, unsigned long ivLength)
{
    if (crypt_init(token, FN(token, C_EncryptInit), PKCS11_F_PKCS11_GOST_KEY, key, iv, ivLength) != 0)
        return -1;
    return crypt_update(token, FN(token, C_Encrypt), PKCS11_F_PKCS11_GOST_KEY, in, inLength, out, outLength);
}

int PKCS11_symmetric_decrypt_init(PKCS11_TOKEN *token, unsigned long key, const unsigned char *iv,
                                  unsigned long ivLength)
{
    /* All steps of multi-part decryption record PKCS11_F_PKCS11_SYMMETRIC_DECRYPT; only the
       one-shot form mixes two codes, this one for its init and another for its C_Decrypt. */
    return crypt_init(token, FN(token, C_DecryptInit), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, key, iv, ivLength);
}

int PKCS11_symmetric_decrypt_update(PKCS11_TOKEN *token, const unsigned char *in, unsigned long inLength,
                                    unsigned char *out, unsigned long *outLength)
{
    return crypt_update(token, FN(token, C_DecryptUpdate), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, in, inLength, out,
                        outLength);
}

int PKCS11_symmetric_decrypt_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *outLength)
{
    return crypt_final(token, FN(token, C_DecryptFinal), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, out, outLength);
}

/* One-shot decryption with the handle, IV and data in a single call. A failed init stops it before
   out is touched. */
int PKCS11_symmetric_decrypt(PKCS11_TOKEN *token, unsigned long key, const unsigned char *in,
                             unsigned long inLength, unsigned char *out, unsigned long *outLength,
                             const unsigned char *iv, unsigned long ivLength)
{
    if (crypt_init(token, FN(token, C_DecryptInit), PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, key, iv, ivLength) != 0)
        return -1;
    return crypt_update(token, FN(token, C_Decrypt), PKCS11_F_PKCS11_GOST_KEY, in, inLength, out, outLength);
}

/* ---- RSA ---- */

int PKCS11_private_encrypt(int flen, const unsigned char *from, unsigned char *to, const PKCS11_KEY *key,
                           int padding)
{
    /* 1 is OpenSSL's RSA_PKCS1_PADDING. The module adds that padding itself under CKM_RSA_PKCS, so
       from must hold the bare data. */
    if (padding != 1) {
        printf("pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n");
        fflush(stdout);
        return -1;
    }
    if (key == NULL || flen < 0)
        return -1;
    int size = PKCS11_get_key_size(key);
    /* PKCS#1 v1.5 padding takes at least 11 bytes: a 256-byte modulus leaves room for 245 bytes of
       data, and 246 is refused before the token is asked. */
    if (size < flen + 11)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
    /* The session is used as it stands; the caller must have opened it, and logged in where the
       key demands it. */
    CK_RV rv = CRYPTOKI_CALL(ctx, C_SignInit)(SESSION(slot), &mechanism, PRIVKEY(key)->object);
    CK_ULONG n = (CK_ULONG)size;
    if (rv == CKR_OK)
        rv = CRYPTOKI_CALL(ctx, C_Sign)(SESSION(slot), (CK_BYTE_PTR)from, (CK_ULONG)flen, to, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_RSA_SIGN, rv);
        return -1;
    }
    /* An RSA signature is as long as the modulus, so any other length from the module counts as
       failure. */
    return n == (CK_ULONG)size ? size : -1;
}

/* Signs a finished hash and answers 1 or 0 as OpenSSL's RSA signing does, not 0 or -1 as the
   functions above. sig must have room for the whole modulus. */
int PKCS11_sign(int type, const unsigned char *hash, unsigned int hashLength, unsigned char *sig,
                unsigned int *sigLength, const PKCS11_KEY *key)
{
    if (key == NULL)
        return 0;
    int size = PKCS11_get_key_size(key);
    unsigned char *encoded = NULL;
    const unsigned char *input = hash;
    int inputLength = (int)hashLength;
    if (type == NID_md5_sha1) {
        /* The MD5 and SHA-1 pair of older TLS is signed bare, without DigestInfo: 16 + 20 = 36
           bytes, and 36 + 11 = 47 is the smallest modulus that holds it. */
        if (hashLength != 36 || size < 47)
            return 0;
    } else {
        X509_SIG *digestInfo = X509_SIG_new();
        X509_ALGOR *alg = NULL;
        ASN1_OCTET_STRING *digest = NULL;
        ASN1_OBJECT *obj = OBJ_nid2obj(type);
        /* OBJ_nid2obj gives NULL for an unknown number and an object without encoding for
           NID_undef; neither can name a digest in the DigestInfo. */
        if (digestInfo == NULL || obj == NULL || OBJ_length(obj) == 0) {
            X509_SIG_free(digestInfo);
            return 0;
        }
        X509_SIG_getm(digestInfo, &alg, &digest);
        if (!X509_ALGOR_set0(alg, obj, V_ASN1_NULL, NULL) || !ASN1_OCTET_STRING_set(digest, hash, (int)hashLength)) {
            X509_SIG_free(digestInfo);
            return 0;
        }
        /* With encoded NULL, i2d_X509_SIG allocates the buffer itself, and this function must free
           it. For SHA-256 it yields 19 + 32 = 51 bytes, so the modulus needs at least 62. */
        inputLength = i2d_X509_SIG(digestInfo, &encoded);
        X509_SIG_free(digestInfo);
        if (inputLength <= 0 || inputLength + 11 > size) {
            OPENSSL_free(encoded);
            return 0;
        }
        input = encoded;
    }
    int n = PKCS11_private_encrypt(inputLength, input, sig, key, 1);
    /* encoded is still NULL for NID_md5_sha1, and OPENSSL_free accepts that; hash itself belongs
       to the caller. */
    OPENSSL_free(encoded);
    if (n <= 0)
        return 0;
    *sigLength = (unsigned int)n;
    return 1;
}

/* Decrypts with the private key and returns the length of the plain text. Rejected arguments give
   -1, a failure of the module gives 0. */
int PKCS11_private_decrypt(int flen, const unsigned char *from, unsigned char *to, PKCS11_KEY *key, int padding)
{
    if (padding != 1) {
        printf("pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n");
        fflush(stdout);
        return -1;
    }
    if (key == NULL || flen < 0)
        return -1;
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    PKCS11_CTX *ctx = SLOT2CTX(slot);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
    CK_RV rv = CRYPTOKI_CALL(ctx, C_DecryptInit)(SESSION(slot), &mechanism, PRIVKEY(key)->object);
    /* The output holds as many bytes as the modulus, which bounds the input. */
    CK_ULONG n = (CK_ULONG)flen;
    /* C_Decrypt runs only after a successful init, so the code recorded below is that of the first
       call that failed. */
    if (rv == CKR_OK)
        rv = CRYPTOKI_CALL(ctx, C_Decrypt)(SESSION(slot), (CK_BYTE_PTR)from, (CK_ULONG)flen, to, &n);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_RSA_DECRYPT, rv);
        return 0;
    }
    return (int)n;
}

int PKCS11_verify(int type, const unsigned char *hash, unsigned int hashLength, const unsigned char *sig,
                  unsigned int sigLength, PKCS11_KEY *key)
{
    (void)type;
    (void)hash;
    (void)hashLength;
    (void)sig;
    (void)sigLength;
    (void)key;
    /* Verification is not offered: each call records PKCS11_R_NOT_SUPPORTED and returns -1,
       whatever the signature. */
    PKCS11err(PKCS11_F_PKCS11_RSA_VERIFY, PKCS11_R_NOT_SUPPORTED);
    return -1;
}

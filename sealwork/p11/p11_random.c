/* Random numbers from the token. */
#include "tokenlib_private.h"

/* Seeds the token's random generator and draws bytes from it, opening the slot's session when none
   is open; both functions return 0 or -1 and record failures with PKCS11err. */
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
    /* The token record is read anew, so cached keys and certificates are gone afterwards. */
    return pkcs11_reset_token(ctx, slot);
}

int PKCS11_generate_random(PKCS11_SLOT *slot, unsigned char *buffer, unsigned int length)
{
    if (pkcs11_session_on_demand_for(slot, PKCS11_F_PKCS11_GENERATE_RANDOM) != 0)
        return -1;
    CK_RV rv = CRYPTOKI_CALL(SLOT2CTX(slot), C_GenerateRandom)(SESSION(slot), buffer, length);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_GENERATE_RANDOM, rv);
        return -1;
    }
    return 0;
}

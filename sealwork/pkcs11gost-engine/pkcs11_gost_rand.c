/* Random numbers from the current token. */
#include <limits.h>

#include "pkcs11_gost_internal.h"

/* The current slot, or NULL with (function, no current token) recorded. */
static PKCS11_SLOT *current_slot(int function)
{
    PKCS11_SLOT *slot = NULL;

    /* An engine absent from the list and an engine with no slot set end in the same error. */
    if (!pkcs11_gost_current_slot(&slot) || slot == NULL) {
        GOSTerr(function, GOST_R_NO_CURRENT_TOKEN);
        return NULL;
    }
    return slot;
}

/* Fails only without a current token. A negative count is sent as 0, since the cast would turn it
   into a huge length. */
static int pkcs11_rand_seed(const void *buffer, int count)
{
    PKCS11_SLOT *slot = current_slot(GOST_F_PKCS11_RAND_SEED);

    if (slot == NULL)
        return 0;
    /* Seeding is advisory: the token's answer does not matter. */
    PKCS11_seed_random(slot, buffer, count > 0 ? (unsigned int)count : 0);
    return 1;
}

/* The sign test must precede the cast: with 32-bit integers, -1 would ask the token for 4294967295
   bytes. */
static int pkcs11_rand_bytes(unsigned char *buffer, int count)
{
    PKCS11_SLOT *slot = current_slot(GOST_F_PKCS11_RAND_BYTES);

    if (slot == NULL || count < 0)
        return -1;
    return PKCS11_generate_random(slot, buffer, (unsigned int)count) == -1 ? -1 : 1;
}

/* Nothing to release: the slot is looked up anew for each request and not kept here. */
static void pkcs11_rand_cleanup(void)
{
}

static int pkcs11_rand_add(const void *buffer, int count, double entropy)
{
    (void)buffer;
    (void)count;
    (void)entropy;
    return 1;
}

static int pkcs11_rand_pseudorand(unsigned char *buffer, int count)
{
    return pkcs11_rand_bytes(buffer, count);
}

/* Reports ready even without a current token; that shows up when bytes are requested. */
static int pkcs11_rand_status(void)
{
    return 1;
}

/* The initializer is positional, so the order must follow OpenSSL's RAND_METHOD. */
RAND_METHOD pkcs11_rand = {
    pkcs11_rand_seed, pkcs11_rand_bytes,  pkcs11_rand_cleanup,
    pkcs11_rand_add,  pkcs11_rand_pseudorand, pkcs11_rand_status,
};

/*
 * The engine "pkcs11_gost": binding, control commands, process-wide state
 * and the method selectors.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "pkcs11_gost_internal.h"

static const char *engine_pkcs11_id = PKCS11_GOST_ENGINE_ID;
static const char *engine_pkcs11_name = PKCS11_GOST_ENGINE_NAME;

/* Diagnostics to standard error while non-zero; VERBOSE adds one. */
static int verbose = 0;

ENGINE *engine_gost = NULL;

/* Engine extra-data slots of the current token and the hashing flag. */
static int token_slot_index = -1;
static int soft_hash_index = -1;

static const int gost_digest_nids[] = {NID_GOST94_PKCS11, NID_GOST_MAC_PKCS11, 0};
static const int gost_cipher_nids[] = {NID_GOST89_PKCS11, 0};
static const int gost_pkey_meth_nids[] = {NID_GOST2001_PKCS11, NID_GOST_MAC_PKCS11, 0};

static const ENGINE_CMD_DEFN pkcs11_cmd_defns[] = {
    {PKCS11_GOST_CMD_SO_PATH, "SO_PATH", "Specifies the path to the 'pkcs11-engine' shared library",
     ENGINE_CMD_FLAG_STRING},
    {PKCS11_GOST_CMD_VERBOSE, "VERBOSE", "Print additional details", ENGINE_CMD_FLAG_NO_INPUT},
    {PKCS11_GOST_CMD_QUIET, "QUIET", "Remove additional details", ENGINE_CMD_FLAG_NO_INPUT},
    {PKCS11_GOST_CMD_SET_TOKEN, "SET_TOKEN", "Set current pkcs11 slot", ENGINE_CMD_FLAG_INTERNAL},
    {0, NULL, NULL, 0},
};

static int ensure_ex_indexes(void)
{
    if (token_slot_index < 0)
        token_slot_index = ENGINE_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (soft_hash_index < 0)
        soft_hash_index = ENGINE_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    return token_slot_index >= 0 && soft_hash_index >= 0;
}

static int pkcs11_init(ENGINE *e)
{
    (void)e;
    if (verbose)
        fprintf(stderr, "initializing engine\n");
    return 1;
}

static int pkcs11_finish(ENGINE *e)
{
    (void)e;
    EVP_PKEY_meth_free(pmeth_GostR3410_2001);
    pmeth_GostR3410_2001 = NULL;
    EVP_PKEY_meth_free(pmeth_Gost28147_MAC);
    pmeth_Gost28147_MAC = NULL;
    if (engine_gost != NULL) {
        ENGINE_finish(engine_gost);
        ENGINE_free(engine_gost);
        engine_gost = NULL;
    }
    return 1;
}

static int pkcs11_engine_destroy(ENGINE *e)
{
    (void)e;
    /* OpenSSL has just freed the dynamic method objects it found through our
     * selectors; a later binding makes new ones. */
    pmeth_GostR3410_2001 = NULL;
    pmeth_Gost28147_MAC = NULL;
    ameth_GostR3410_2001 = NULL;
    ameth_Gost28147_MAC = NULL;
    return 1;
}

static int pkcs11_engine_ctrl(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    (void)f;
    switch (cmd) {
    case PKCS11_GOST_CMD_VERBOSE:
        verbose++;
        return 1;
    case PKCS11_GOST_CMD_SET_TOKEN: {
        PKCS11_SLOT *slot = (PKCS11_SLOT *)p;
        if (!ensure_ex_indexes() || !ENGINE_set_ex_data(e, token_slot_index, slot))
            return 0;
        if (verbose) {
            const PKCS11_TOKEN *token = slot != NULL ? slot->token : NULL;
            const char *name = "(no token)";
            if (token != NULL)
                name = token->label != NULL ? token->label : (token->model != NULL ? token->model : "");
            fprintf(stderr, "Engine use token: %s\n", name);
        }
        return 1;
    }
    case PKCS11_GOST_CMD_GET_TOKEN:
        if (p != NULL) {
            *(PKCS11_SLOT **)p =
                token_slot_index >= 0 ? (PKCS11_SLOT *)ENGINE_get_ex_data(e, token_slot_index) : NULL;
        }
        return 1;
    case PKCS11_GOST_CMD_SET_SOFT_HASH:
        if (!ensure_ex_indexes() || !ENGINE_set_ex_data(e, soft_hash_index, (void *)(intptr_t)i))
            return 0;
        /* "flase" as it stands: callers compare the text; do not correct it. */
        if (verbose)
            fprintf(stderr, "Engine use soft hash(set): %s\n", i ? "true" : "flase");
        return 1;
    case PKCS11_GOST_CMD_GET_SOFT_HASH:
        if (p != NULL) {
            long flag = soft_hash_index >= 0 ? (long)(intptr_t)ENGINE_get_ex_data(e, soft_hash_index) : 0;
            *(long *)p = flag;
            if (verbose)
                fprintf(stderr, "Engine use soft hash(get): %s\n", flag ? "true" : "false");
        }
        return 1;
    default:
        /* SO_PATH and QUIET are listed but not handled. */
        return 0;
    }
}

/* The engine in OpenSSL's list, looked up by id: the process holds one. */
static ENGINE *find_pkcs11_engine(void)
{
    ENGINE *e;

    ERR_set_mark();
    e = ENGINE_by_id(engine_pkcs11_id);
    /* A missing engine is reported by the caller in its own terms. */
    ERR_pop_to_mark();
    return e;
}

/* Sends a GET_ command to the engine in OpenSSL's list: 1 when it answered. */
static int ctrl_listed_engine(int cmd, void *p)
{
    ENGINE *e = find_pkcs11_engine();
    int ok;

    if (e == NULL)
        return 0;
    ok = ENGINE_ctrl(e, cmd, 0, p, NULL) == 1;
    ENGINE_free(e);
    return ok;
}

int pkcs11_gost_current_slot(PKCS11_SLOT **slot)
{
    *slot = NULL;
    return ctrl_listed_engine(PKCS11_GOST_CMD_GET_TOKEN, slot);
}

int pkcs11_gost_current_hash_flag(long *flag)
{
    *flag = 0;
    return ctrl_listed_engine(PKCS11_GOST_CMD_GET_SOFT_HASH, flag);
}

static int gost_pkey_meths_pkcs11(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid)
{
    (void)e;
    if (pmeth == NULL) {
        *nids = gost_pkey_meth_nids;
        return 2;
    }
    switch (nid) {
    case NID_GOST2001_PKCS11:
        *pmeth = pmeth_GostR3410_2001;
        return 1;
    case NID_GOST_MAC_PKCS11:
        *pmeth = pmeth_Gost28147_MAC;
        return 1;
    default:
        *pmeth = NULL;
        return 0;
    }
}

static int gost_pkey_asn1_meths_pkcs11(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids, int nid)
{
    (void)e;
    if (ameth == NULL) {
        *nids = gost_pkey_meth_nids;
        return 2;
    }
    switch (nid) {
    case NID_GOST2001_PKCS11:
        *ameth = ameth_GostR3410_2001;
        return 1;
    case NID_GOST_MAC_PKCS11:
        *ameth = ameth_Gost28147_MAC;
        return 1;
    default:
        *ameth = NULL;
        return 0;
    }
}

static int gost_digests_pkcs11(ENGINE *e, const EVP_MD **digest, const int **nids, int nid)
{
    (void)e;
    if (digest == NULL) {
        *nids = gost_digest_nids;
        return 2;
    }
    switch (nid) {
    case NID_GOST94_PKCS11:
        *digest = digest_gost_pkcs11();
        break;
    case NID_GOST_MAC_PKCS11:
        *digest = engine_gost != NULL ? ENGINE_get_digest(engine_gost, NID_GOST_MAC_PKCS11) : NULL;
        break;
    default:
        *digest = NULL;
        break;
    }
    return *digest != NULL;
}

static int gost_ciphers_pkcs11(ENGINE *e, const EVP_CIPHER **cipher, const int **nids, int nid)
{
    (void)e;
    if (cipher == NULL) {
        *nids = gost_cipher_nids;
        return 1;
    }
    *cipher = nid == NID_GOST89_PKCS11 ? pkcs11_gost_cipher() : NULL;
    return *cipher != NULL;
}

/* Adds one of the "gost" engine's ciphers or digests to OpenSSL's name table. */
static int add_gost_cipher(int nid)
{
    const EVP_CIPHER *cipher = ENGINE_get_cipher(engine_gost, nid);
    return cipher != NULL && EVP_add_cipher(cipher);
}

static int add_gost_digest(int nid)
{
    const EVP_MD *md = ENGINE_get_digest(engine_gost, nid);
    return md != NULL && EVP_add_digest(md);
}

int bind_fn(ENGINE *e, const char *id)
{
    if (id != NULL && strcmp(id, engine_pkcs11_id) != 0) {
        fprintf(stderr, "bad engine id\n");
        return 0;
    }
    if (!ENGINE_set_id(e, engine_pkcs11_id) || !ENGINE_set_destroy_function(e, pkcs11_engine_destroy)
        || !ENGINE_set_init_function(e, pkcs11_init) || !ENGINE_set_finish_function(e, pkcs11_finish)
        || !ENGINE_set_ctrl_function(e, pkcs11_engine_ctrl) || !ENGINE_set_cmd_defns(e, pkcs11_cmd_defns)
        || !ENGINE_set_name(e, engine_pkcs11_name) || !ENGINE_set_pkey_meths(e, gost_pkey_meths_pkcs11)
        || !ENGINE_set_pkey_asn1_meths(e, gost_pkey_asn1_meths_pkcs11)
        || !ENGINE_set_digests(e, gost_digests_pkcs11) || !ENGINE_set_ciphers(e, gost_ciphers_pkcs11)
        || !ENGINE_set_RAND(e, &pkcs11_rand))
        goto err;
    if (!ensure_ex_indexes())
        goto err;
    /* The method objects are process-wide: an engine object bound while
     * another one lives shares them. */
    if ((ameth_GostR3410_2001 == NULL && !register_ameth_gost_pkcs11(NID_GOST2001_PKCS11, &ameth_GostR3410_2001))
        || (ameth_Gost28147_MAC == NULL && !register_ameth_gost_pkcs11(NID_GOST_MAC_PKCS11, &ameth_Gost28147_MAC))
        || (pmeth_GostR3410_2001 == NULL
            && !register_pmeth_gost_pkcs11(NID_GOST2001_PKCS11, &pmeth_GostR3410_2001, 0))
        || (pmeth_Gost28147_MAC == NULL
            && !register_pmeth_gost_pkcs11(NID_GOST_MAC_PKCS11, &pmeth_Gost28147_MAC, 0)))
        goto err;
    if (digest_gost_pkcs11() == NULL || pkcs11_gost_cipher() == NULL)
        goto err;
    if (!ENGINE_register_pkey_asn1_meths(e) || !ENGINE_register_pkey_meths(e) || !ENGINE_register_digests(e)
        || !ENGINE_register_ciphers(e) || !ENGINE_register_RAND(e))
        goto err;
    if (!add_gost_cipher(NID_GOST89_PKCS11) || !add_gost_cipher(NID_GOST89_CNT_PKCS11)
        || !add_gost_digest(NID_GOST94_PKCS11) || !add_gost_digest(NID_GOST_MAC_PKCS11))
        goto err;
    ERR_load_GOST_strings_pkcs11();
    return 1;
err:
    fprintf(stderr, "bind failed\n");
    return 0;
}

/* 1 when an engine with the id is in OpenSSL's list. Walks the list: unlike
 * ENGINE_by_id it never tries to load a dynamic engine of that name. */
static int engine_listed(const char *id)
{
    ENGINE *e;

    for (e = ENGINE_get_first(); e != NULL; e = ENGINE_get_next(e)) {
        const char *eid = ENGINE_get_id(e);
        if (eid != NULL && strcmp(eid, id) == 0) {
            ENGINE_free(e);
            return 1;
        }
    }
    return 0;
}

void ENGINE_load_pkcs11_gost(void)
{
    ENGINE *e;

    /* OpenSSL 3 keeps engines in its list until the process ends, so a later
     * start-up finds the engine it loaded before. That one stays: a second
     * object would be refused by ENGINE_add and, when freed, take the method
     * objects it shares with the first one and leave OpenSSL's method tables
     * pointing at freed memory. */
    if (engine_listed(engine_pkcs11_id)) {
        ERR_clear_error();
        return;
    }
    e = ENGINE_new();
    if (e == NULL)
        return;
    if (!bind_fn(e, engine_pkcs11_id)) {
        ENGINE_free(e);
        return;
    }
    ENGINE_add(e);
    ENGINE_free(e);
    ERR_clear_error();
}

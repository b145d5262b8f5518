/* Module loading and the context that holds the module. */
#include <dlfcn.h>
#include <string.h>

#include <openssl/crypto.h>

#include "tokenlib_private.h"

/* Loads a PKCS#11 library with dlopen, takes the standard function table and the maker's table
   from it, and keeps the library handle and both tables in the private part of a PKCS11_CTX. Calls
   run in the order PKCS11_CTX_new, PKCS11_CTX_load, PKCS11_CTX_unload, PKCS11_CTX_free. A context
   holds at most one module at a time and can load again once it is unloaded. */
typedef CK_RV (*GetFunctionListFn)(CK_FUNCTION_LIST_PTR_PTR);
typedef CK_RV (*VendorGetFunctionListFn)(void **);

LoadedModule *pkcs11_load_module(const char *path, CK_FUNCTION_LIST_PTR_PTR standardTable, void **vendorTable)
{
    if (path == NULL)
        return NULL;
    LoadedModule *mod = pkcs11_malloc(sizeof(*mod));
    if (mod == NULL)
        return NULL;
    /* pkcs11_unload_module refuses a block without this tag. */
    mod->tag = PKCS11_MODULE_TAG;

    mod->library = dlopen(path, RTLD_NOW);
    if (mod->library == NULL)
        goto err;

    GetFunctionListFn getList = (GetFunctionListFn)dlsym(mod->library, "C_GetFunctionList");
    if (getList == NULL || getList(standardTable) != CKR_OK)
        goto err;
    /* The maker's entry point is required: a module without it is not the maker's. */
    VendorGetFunctionListFn getVendor = (VendorGetFunctionListFn)dlsym(mod->library, "C_VendorGetFunctionList");
    if (getVendor == NULL || getVendor(vendorTable) != CKR_OK)
        goto err;
    return mod;

err:
    if (mod->library != NULL)
        dlclose(mod->library);
    OPENSSL_free(mod);
    return NULL;
}

CK_RV pkcs11_unload_module(LoadedModule *mod)
{
    if (mod == NULL || mod->tag != PKCS11_MODULE_TAG)
        return CKR_ARGUMENTS_BAD;
    if (mod->library != NULL)
        dlclose(mod->library);
    memset(mod, 0, sizeof(*mod));
    OPENSSL_free(mod);
    return CKR_OK;
}

PKCS11_CTX *PKCS11_CTX_new(void)
{
    ERR_load_PKCS11_strings();
    struct CtxPrivate *priv = pkcs11_malloc(sizeof(*priv));
    if (priv == NULL)
        return NULL;
    PKCS11_CTX *ctx = pkcs11_malloc(sizeof(*ctx));
    if (ctx == NULL) {
        OPENSSL_free(priv);
        return NULL;
    }
    ctx->privatePart = priv;
    return ctx;
}

void PKCS11_CTX_init_args(PKCS11_CTX *ctx, const char *text)
{
    (void)ctx;
    (void)text;
}

int PKCS11_CTX_load(PKCS11_CTX *ctx, const char *path)
{
    struct CtxPrivate *priv = PRIVCTX(ctx);
    if (priv->moduleHandle != NULL) {
        PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_MODULE_LOADED_ERROR);
        return -1;
    }
    priv->moduleHandle = pkcs11_load_module(path, &priv->functionList, &priv->vendorFunctionList);
    if (priv->moduleHandle == NULL) {
        /* A table may already be filled when a later step fails, and the library behind it has
           been closed, so neither pointer may stay. */
        priv->functionList = NULL;
        priv->vendorFunctionList = NULL;
        PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_LOAD_MODULE_ERROR);
        return -1;
    }

    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof(args));
    /* With no mutex callbacks given, this flag tells the module to lock with the system's own
       primitives when threads share it. */
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = CRYPTOKI_CALL(ctx, C_Initialize)(&args);
    /* Other code in the process may have initialized the same library first; that counts as
       success. */
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, rv);
        return -1;
    }

    CK_INFO info;
    rv = CRYPTOKI_CALL(ctx, C_GetInfo)(&info);
    if (rv != CKR_OK) {
        PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, rv);
        return -1;
    }
    /* A second load replaces the texts of the first; on a new context both are NULL. */
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    ctx->manufacturer = pkcs11_strdup((const char *)info.manufacturerID, sizeof(info.manufacturerID));
    ctx->description = pkcs11_strdup((const char *)info.libraryDescription, sizeof(info.libraryDescription));
    return 0;
}

int PKCS11_CTX_unload(PKCS11_CTX *ctx)
{
    struct CtxPrivate *priv = PRIVCTX(ctx);
    /* Failures here are positive CK_RV values, not -1, so test for nonzero. */
    if (priv->moduleHandle == NULL)
        return (int)CKR_ARGUMENTS_BAD;
    /* Must come before the unload: the function lives in the library that dlclose releases. */
    CRYPTOKI_CALL(ctx, C_Finalize)(NULL);
    CK_RV rv = pkcs11_unload_module(priv->moduleHandle);
    priv->moduleHandle = NULL;
    priv->functionList = NULL;
    priv->vendorFunctionList = NULL;
    return (int)rv;
}

/* Does not close the module: call PKCS11_CTX_unload first, while privatePart still holds its
   handle. */
void PKCS11_CTX_free(PKCS11_CTX *ctx)
{
    if (ctx == NULL)
        return;
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    OPENSSL_free(ctx->privatePart);
    OPENSSL_free(ctx);
}

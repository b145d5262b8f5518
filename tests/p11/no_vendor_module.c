/* A module with the standard entry point only: the token library must refuse it. */
#include <p11-kit/pkcs11.h>

static CK_RV initialize(CK_VOID_PTR args)
{
    (void)args;
    return CKR_OK;
}

static CK_FUNCTION_LIST gList = {.version = {2, 20}, .C_Initialize = initialize};

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (list == NULL)
        return CKR_ARGUMENTS_BAD;
    *list = &gList;
    return CKR_OK;
}

/* Memory helpers of the token library: OpenSSL's allocator, so that records
 * and texts are freed with OPENSSL_free. */
#include <string.h>

#include <openssl/crypto.h>

#include "tokenlib_private.h"

void *pkcs11_malloc(size_t n)
{
    return OPENSSL_zalloc(n > 0 ? n : 1);
}

/* Copies a fixed-width, blank-padded PKCS#11 text without its trailing blanks. */
char *pkcs11_strdup(const char *field, size_t width)
{
    while (width > 0 && field[width - 1] == ' ')
        width--;
    char *s = OPENSSL_malloc(width + 1);
    if (s == NULL)
        return NULL;
    memcpy(s, field, width);
    s[width] = '\0';
    return s;
}

void *pkcs11_memdup(const void *block, size_t n)
{
    void *p = OPENSSL_malloc(n > 0 ? n : 1);
    if (p != NULL && n > 0)
        memcpy(p, block, n);
    return p;
}

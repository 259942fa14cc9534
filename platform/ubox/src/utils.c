/*
 * Allocates one zeroed block for a main object and several extra buffers, so a single free
 * releases them all.
 */
#include "libubox/utils.h"

#include <stdarg.h>
#include <stdlib.h>

/* Rounds up to a multiple of sizeof(long): with 8-byte longs, 13 becomes 16. */
#define ALIGN_LONG(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))

void *__calloc_a(size_t len, ...)
{
    va_list ap, ap1;
    size_t total = ALIGN_LONG(len);
    void **cur_addr;
    char *ptr;

    va_start(ap, len);
    /* The arguments are walked twice, first for sizes, then for addresses. */
    va_copy(ap1, ap);
    while ((cur_addr = va_arg(ap, void **)) != NULL) {
        size_t cur_len = va_arg(ap, size_t);
        total += ALIGN_LONG(cur_len);
    }
    va_end(ap);

    ptr = calloc(1, total);
    if (!ptr) {
        va_end(ap1);
        return NULL;
    }
    {
        char *cur = ptr + ALIGN_LONG(len);

        while ((cur_addr = va_arg(ap1, void **)) != NULL) {
            size_t cur_len = va_arg(ap1, size_t);
            *cur_addr = cur;
            cur += ALIGN_LONG(cur_len);
        }
    }
    va_end(ap1);
    return ptr;
}

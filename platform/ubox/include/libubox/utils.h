/* Small helpers: byte order, array sizes, packed structs, grouped allocation. */
#ifndef _LIBUBOX_UTILS_H
#define _LIBUBOX_UTILS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/time.h>
#include <stdint.h>
#include <stdbool.h>
#include <stddef.h>
#include <unistd.h>
#include <time.h>
#include <endian.h>
#include <byteswap.h>

/* KORVEX_UBOX_NO_EXTERN_C drops this guard, as the real headers have none. */
#if defined(__cplusplus) && !defined(KORVEX_UBOX_NO_EXTERN_C)
extern "C" {
#endif

/*
 * Allocate one zeroed block holding several objects:
 *   calloc_a(sizeof(*a), &b, len_b, &c, len_c)
 * returns the first object and stores pointers to the others through the
 * pointer arguments. Each part is aligned to sizeof(long). Free only the result.
 */
void *__calloc_a(size_t len, ...);

#define calloc_a(len, ...) __calloc_a(len, ##__VA_ARGS__, NULL)

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#define __BUILD_BUG_ON(cond) ((void)sizeof(char[1 - 2 * !!(cond)]))
#define BUILD_BUG_ON(cond) __BUILD_BUG_ON(cond)

#ifndef __packed
#define __packed __attribute__((packed))
#endif

#define cpu_to_be64(x) ((uint64_t)htobe64((uint64_t)(x)))
#define cpu_to_be32(x) ((uint32_t)htobe32((uint32_t)(x)))
#define cpu_to_be16(x) ((uint16_t)htobe16((uint16_t)(x)))
#define cpu_to_le64(x) ((uint64_t)htole64((uint64_t)(x)))
#define cpu_to_le32(x) ((uint32_t)htole32((uint32_t)(x)))
#define cpu_to_le16(x) ((uint16_t)htole16((uint16_t)(x)))

#define be64_to_cpu(x) ((uint64_t)be64toh((uint64_t)(x)))
#define be32_to_cpu(x) ((uint32_t)be32toh((uint32_t)(x)))
#define be16_to_cpu(x) ((uint16_t)be16toh((uint16_t)(x)))
#define le64_to_cpu(x) ((uint64_t)le64toh((uint64_t)(x)))
#define le32_to_cpu(x) ((uint32_t)le32toh((uint32_t)(x)))
#define le16_to_cpu(x) ((uint16_t)le16toh((uint16_t)(x)))

#if defined(__cplusplus) && !defined(KORVEX_UBOX_NO_EXTERN_C)
}
#endif

#endif

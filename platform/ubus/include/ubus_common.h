/* Constants shared by libubus, the broker and the command-line tool. */
#ifndef __UBUS_COMMON_H
#define __UBUS_COMMON_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Signature entries follow the blobmsg type numbers. */
#define UBUS_SIGNATURE_METHOD (BLOBMSG_TYPE_LAST + 1)
#define UBUS_SIGNATURE_END (BLOBMSG_TYPE_LAST + 2)

#ifdef __cplusplus
}
#endif

#endif

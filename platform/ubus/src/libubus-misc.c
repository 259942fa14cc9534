/* Status texts, and the parts of the API this broker does not carry. */
#include "libubus-internal.h"

#include <stdio.h>

/* Maps status codes to texts and gives the subscription, notification and event calls of the API a
   fixed answer. Registering a subscriber is the exception, as it goes through the normal object
   registration and can fail in the same ways. The table is indexed by status code, so a new code
   needs its text here or its lookup yields a null pointer. */
static const char *const status_text[__UBUS_STATUS_LAST] = {
    [UBUS_STATUS_OK] = "Success",
    [UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
    [UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
    [UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
    [UBUS_STATUS_NOT_FOUND] = "Not found",
    [UBUS_STATUS_NO_DATA] = "No response",
    [UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
    [UBUS_STATUS_TIMEOUT] = "Request timed out",
    [UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
    [UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
    [UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
    [UBUS_STATUS_NO_MEMORY] = "Out of memory",
    [UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
    [UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

/* Known codes return constant text, while others are formatted into the static buffer, which the
   next unknown code overwrites. For example, -1 gives "Unknown error: -1". The longest int needs
   11 characters, so with the 15-character prefix and the terminator 27 of the 32 bytes are used.
   The caller must not free the result. */
const char *ubus_strerror(int error)
{
    /* One shared buffer, as callers of the real library expect. */
    static char buf[32];
    if (error >= 0 && error < __UBUS_STATUS_LAST)
        return status_text[error];
    snprintf(buf, sizeof(buf), "Unknown error: %d", error);
    return buf;
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj)
{
    /* An anonymous object, so notifications could be addressed to it. */
    INIT_LIST_HEAD(&obj->list);
    return ubus_add_object(ctx, &obj->obj);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id)
{
    (void)ctx, (void)obj, (void)id;
    return UBUS_STATUS_NOT_SUPPORTED;
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id)
{
    (void)ctx, (void)obj, (void)id;
    return UBUS_STATUS_NOT_SUPPORTED;
}

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                struct blob_attr *msg, int timeout)
{
    /* Nobody can subscribe here, so there is never anyone to notify. */
    (void)ctx, (void)obj, (void)type, (void)msg, (void)timeout;
    return 0;
}

/* The request structure is left untouched, so after this result a caller has nothing to wait for
   or complete. */
int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                      struct blob_attr *msg, struct ubus_notify_request *req)
{
    (void)ctx, (void)obj, (void)type, (void)msg, (void)req;
    return UBUS_STATUS_NOT_SUPPORTED;
}

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data)
{
    (void)ctx, (void)id, (void)data;
    return UBUS_STATUS_NOT_SUPPORTED;
}

int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev,
                                const char *pattern)
{
    (void)ctx, (void)ev, (void)pattern;
    return UBUS_STATUS_NOT_SUPPORTED;
}

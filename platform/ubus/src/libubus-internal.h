/* Internals shared by the libubus source files. */
#ifndef LIBUBUS_INTERNAL_H
#define LIBUBUS_INTERNAL_H

#include "libubus.h"
#include "ubus_wire.h"

/* An incoming call that arrived while a synchronous request was waiting. */
struct ubus_pending_msg {
    struct list_head list;
    struct uw_hdr hdr;
    size_t len;
    uint8_t root[];
};

/* Message building: one scratch buffer, as nothing nests while building. */
struct uw_buf *ubus_scratch(void);
void ubus_scratch_free(void);

/*
 * Sends the scratch message: 0, -2 for a request over UBUS_MAX_MSGLEN (refused
 * here), -1 when the socket failed. Replies of any size go out; the broker
 * disconnects a client that sends one over the limit.
 */
int ubus_send_scratch(struct ubus_context *ctx, bool request);

/* Reads and handles every message available now; -1 once the connection is gone. */
int ubus_poll_messages(struct ubus_context *ctx);

void ubus_process_msg(struct ubus_context *ctx, const struct uw_hdr *hdr, const uint8_t *root,
                      size_t len);
void ubus_process_invoke(struct ubus_context *ctx, const struct uw_hdr *hdr, const uint8_t *root,
                         size_t len);
void ubus_process_pending(struct ubus_context *ctx);
void ubus_connection_gone(struct ubus_context *ctx);

/* Starts a request (scratch holds the message), returns 0 or a status code. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer);
int ubus_sync_request(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer,
                      int timeout);

int ubus_open_socket(const char *path, uint32_t *local_id);

#endif

#include "core/bus.h"

#include "core/log.h"

struct blob_buf discoveryReplyBuf;

// A reply above the bus limit is never sent: the real broker would drop the
// daemon's connection.
int korvex_bus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
                          const char *method, int built)
{
    int status = UBUS_STATUS_OK;
    if (built == DISCOVERY_REPLY_OK && blob_len(discoveryReplyBuf.head) > DISCOVERY_REPLY_MAX)
        built = DISCOVERY_REPLY_TOO_LARGE;
    if (built == DISCOVERY_REPLY_TOO_LARGE) {
        korvex_log(LOG_ERR, "%s: reply exceeds the bus message limit of %d bytes, not sent\n",
                   method, UBUS_MAX_MSGLEN);
        status = UBUS_STATUS_UNKNOWN_ERROR;
    } else if (built != DISCOVERY_REPLY_OK) {
        korvex_log(LOG_ERR, "%s: reply could not be built, not sent\n", method);
        status = UBUS_STATUS_UNKNOWN_ERROR;
    } else if (int r = ubus_send_reply(ctx, req, discoveryReplyBuf.head); r != 0) {
        korvex_log(LOG_ERR, "%s: sending the reply failed: %s\n", method, ubus_strerror(r));
        status = UBUS_STATUS_UNKNOWN_ERROR;
    }
    // One large reply must not keep its buffer for the daemon's lifetime.
    if (discoveryReplyBuf.buflen > static_cast<int>(DISCOVERY_REPLY_KEEP_MAX))
        blob_buf_free(&discoveryReplyBuf);
    return status;
}

/*
 * Copies each reply whole, since the caller may free or reuse its buffer afterwards; a nonzero
 * send_result is returned with nothing stored.
 */
#include "reply_capture.h"

#include "core/ubus_c.h"

extern "C" int ubus_send_reply(struct ubus_context *, struct ubus_request_data *,
                               struct blob_attr *msg)
{
    using korvex_test::ReplyCapture;
    if (ReplyCapture::send_result != 0)
        return ReplyCapture::send_result;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(msg);
    ReplyCapture::replies.emplace_back(p, p + blob_raw_len(msg));
    return 0;
}

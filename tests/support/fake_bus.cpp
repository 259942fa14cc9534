/*
 * Defines libubus entry points that reach no broker: connect and lookup succeed, invokes are
 * counted and can be made to fail, and replies are copied.
 */
#include "fake_bus.h"

#include "core/ubus_c.h"

namespace korvex_test
{
void FakeBus::reset()
{
    // keep_replies keeps its value across a reset.
    fail_invoke = false;
    invokes = 0;
    replies.clear();
}
} // namespace korvex_test

using korvex_test::FakeBus;

namespace
{
struct ubus_context g_fake_ctx;
}

extern "C" {
struct ubus_context *ubus_connect(const char *)
{
    return &g_fake_ctx;
}
void ubus_free(struct ubus_context *) {}
int ubus_lookup_id(struct ubus_context *, const char *, uint32_t *id)
{
    *id = 42;
    return 0;
}
int ubus_invoke_fd(struct ubus_context *, uint32_t, const char *, struct blob_attr *,
                   ubus_data_handler_t, void *, int, int)
{
    FakeBus::invokes++;
    return FakeBus::fail_invoke ? UBUS_STATUS_NOT_FOUND : 0;
}
int ubus_send_reply(struct ubus_context *, struct ubus_request_data *, struct blob_attr *msg)
{
    if (FakeBus::keep_replies) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(msg);
        // blob_raw_len counts the header too, so each copy is a whole blob.
        FakeBus::replies.emplace_back(p, p + blob_raw_len(msg));
    }
    return 0;
}
}

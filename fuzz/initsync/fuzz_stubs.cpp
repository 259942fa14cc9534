// The fuzz binaries' own syslog and bus entry points (see fuzz_support.h).
#include <cstdarg>
#include <cstdint>

#include <libubus.h>

extern "C" {
void vsyslog(int, const char *, va_list) {}
void syslog(int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}

static struct ubus_context fake_ctx;
struct ubus_context *ubus_connect(const char *)
{
    return &fake_ctx;
}
void ubus_free(struct ubus_context *) {}
int ubus_lookup_id(struct ubus_context *, const char *, uint32_t *id)
{
    *id = 1;
    return 0;
}
int ubus_invoke_fd(struct ubus_context *, uint32_t, const char *, struct blob_attr *,
                   ubus_data_handler_t, void *, int, int)
{
    return 0;
}
}

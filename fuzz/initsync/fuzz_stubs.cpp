// The fuzz binaries' own syslog and bus entry points (see fuzz_support.h).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>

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

// Before main, while the process has one thread: the host's lock file is
// never touched. /tmp stays as it is, since the corpus and the build tree may
// live there; the parameter file the answer handler writes is removed at exit.
__attribute__((constructor)) static void private_run()
{
    atexit([] { unlink("/tmp/extra_wifi_param"); });
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
        return;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    mount("tmpfs", "/var/run", "tmpfs", 0, "size=64k,mode=755");
}

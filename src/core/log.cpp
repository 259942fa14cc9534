#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::atomic<int> debug{0};

void korvex_log(int prio, const char *fmt, ...)
{
    // Relaxed: the flag orders nothing else, it only has to be read whole.
    if (LOG_PRI(prio) >= LOG_DEBUG && !debug.load(std::memory_order_relaxed))
        return;
    // No connection of our own to /dev/log: syslog(3) connects at the first
    // line and again after a failed send (glibc after any failure, musl after
    // a lost connection), so a syslogd started late or restarted has the next
    // line; only lines sent while none serves /dev/log are lost.
    va_list ap;
    va_start(ap, fmt);
    vsyslog(prio, fmt, ap);
    va_end(ap);
}

namespace
{

// strerror_r comes in two forms: the GNU one returns the text (maybe a
// static one), the XSI one fills the buffer and returns 0.
[[maybe_unused]] const char *err_text(char *result, char *)
{
    return result;
}
[[maybe_unused]] const char *err_text(int result, char *buf)
{
    return result == 0 ? buf : nullptr;
}

} // namespace

KorvexErrText korvex_strerror(int err)
{
    KorvexErrText out{};
    char buf[sizeof(out.text)] = {};
    const char *text = err_text(strerror_r(err, buf, sizeof(buf)), buf);
    if (text)
        std::snprintf(out.text, sizeof(out.text), "%s", text);
    else
        std::snprintf(out.text, sizeof(out.text), "Unknown error %d", err);
    return out;
}

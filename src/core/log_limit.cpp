#include "core/log_limit.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"

namespace
{

// The format as a reader recognises it: conversions as "...", no newline.
// Into a fixed buffer: this runs in a uloop callback, where nothing may throw.
void label_of(const char *fmt, char *out, size_t size)
{
    size_t n = 0;
    auto put = [&](std::string_view s) {
        for (char c : s)
            if (n + 1 < size)
                out[n++] = c;
    };
    for (const char *p = fmt; *p; p++) {
        if (*p == '\n')
            continue;
        if (*p != '%') {
            put(std::string_view(p, 1));
            continue;
        }
        if (p[1] == '%') {
            put("%");
            p++;
            continue;
        }
        // Flags, width, precision and length up to the conversion letter.
        while (p[1] && std::string_view("diouxXeEfFgGaAcspn").find(p[1]) == std::string_view::npos)
            p++;
        if (p[1])
            p++;
        put("...");
    }
    out[n] = '\0';
}

} // namespace

KorvexLogLimit::KorvexLogLimit(int burst, int window_s) : burst_(burst), window_(window_s)
{
    timer_.t.cb = on_quiet;
    timer_.owner = this;
}

KorvexLogLimit::~KorvexLogLimit()
{
    uloop_timeout_cancel(&timer_.t);
}

void KorvexLogLimit::on_quiet(uloop_timeout *t)
{
    reinterpret_cast<Timer *>(t)->owner->flush();
}

void KorvexLogLimit::log(int prio, const char *fmt, ...)
{
    int32_t now = uptime();
    prio_ = prio;
    fmt_ = fmt;
    if (!started_ || now - window_start_ >= window_ || now < window_start_) {
        flush();
        started_ = true;
        window_start_ = now;
        passed_ = 0;
    }
    if (passed_ < burst_) {
        passed_++;
        va_list ap;
        va_start(ap, fmt);
        char line[512];
        vsnprintf(line, sizeof(line), fmt, ap);
        va_end(ap);
        korvex_log(prio, "%s", line);
        return;
    }
    held_++;
    uloop_timeout_set(&timer_.t, QUIET_MS);
}

void KorvexLogLimit::flush()
{
    uloop_timeout_cancel(&timer_.t);
    if (held_ == 0 || !fmt_)
        return;
    char label[256];
    label_of(fmt_, label, sizeof(label));
    korvex_log(prio_, "%u more lines like \"%s\" suppressed (%d per %d s are written)\n", held_,
               label, burst_, window_);
    held_ = 0;
}

void KorvexLogLimit::reset()
{
    flush();
    started_ = false;
    passed_ = 0;
}

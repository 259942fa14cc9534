// A rate limit for one kind of log line that outside input can repeat at
// will (a spoofed probe per new MAC, say). Of a window of `window_s` seconds
// of uptime, the first `burst` lines are written; the rest are held back and
// counted, and one line at the same priority says how many:
//   "<n> more lines like \"<text>\" suppressed (<burst> per <window> s are written)\n"
// where <text> is the kind's format with every conversion shown as "..."
// and its newline dropped (no argument of a held line is ever written).
// That line comes once the kind has been quiet for QUIET_MS (a uloop
// timer), or before the first line of the next window, or at flush(),
// whichever is first; the window goes on after it. A window starts at the
// first line after the last one has passed, so the first line of a kind is
// always written. Event-loop thread only.
#pragma once

#include <cstdint>

#include "core/ubus_c.h"

class KorvexLogLimit
{
  public:
    KorvexLogLimit(int burst, int window_s);
    ~KorvexLogLimit();
    KorvexLogLimit(const KorvexLogLimit &) = delete;
    KorvexLogLimit &operator=(const KorvexLogLimit &) = delete;

    // korvex_log(prio, fmt, ...) while the window's burst lasts. One object
    // per kind: every call passes the same priority and literal format.
    void log(int prio, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    // Says what was held back, if anything. The quiet timer's callback.
    void flush();
    // flush(), and the next line starts a new window (mesh shutdown).
    void reset();

    // Held back since the last summary: what the next one will say.
    unsigned held() const { return held_; }

    static constexpr int QUIET_MS = 1000;
    // The timer that brings the summary once the kind is quiet.
    uloop_timeout *quiet_timer() { return &timer_.t; }

  private:
    struct Timer {
        uloop_timeout t; // first member: the callback finds the Timer from it
        KorvexLogLimit *owner;
    };
    static void on_quiet(uloop_timeout *t);

    Timer timer_{};
    int burst_;
    int window_;
    bool started_ = false;
    int32_t window_start_ = 0;
    int passed_ = 0;
    unsigned held_ = 0;
    int prio_ = 0;
    const char *fmt_ = nullptr;
};

// The daemon's one logging entry point. Priorities follow syslog: failures 3
// (LOG_ERR), progress 6 (LOG_INFO), tracing 7 (LOG_DEBUG), the last written
// only while `debug` is set (toggled by the bus method "debug").
#pragma once

#include <syslog.h>

#include <atomic>

// Toggled on the loop, read by every thread that logs (the join worker too).
extern std::atomic<int> debug;

void korvex_log(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The text of an errno value, safe on any thread (strerror is not: its
// buffer is shared).
struct KorvexErrText {
    char text[128];
    const char *c_str() const { return text; }
};
KorvexErrText korvex_strerror(int err);

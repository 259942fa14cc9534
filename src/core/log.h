// The daemon's one logging entry point. Priorities follow syslog: failures 3
// (LOG_ERR), progress 6 (LOG_INFO), tracing 7 (LOG_DEBUG), the last written
// only while `debug` is set (toggled by the bus method "debug").
#pragma once

#include <syslog.h>

extern int debug;

void korvex_log(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

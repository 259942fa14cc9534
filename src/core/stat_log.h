// Connection statistics: one line on stdout and at local1.info.
#pragma once

void korvex_stat_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#include "core/stat_log.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

void korvex_stat_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // Best effort: stdout may be closed (procd); the syslog copy below is the record.
    (void)fflush(stdout);
    // local1.info whatever facility syslog was opened with.
    va_start(ap, fmt);
    vsyslog(LOG_LOCAL1 | LOG_INFO, fmt, ap);
    va_end(ap);
}

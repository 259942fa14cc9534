#include "core/log.h"

#include <cstdarg>

int debug = 0;

void korvex_log(int prio, const char *fmt, ...)
{
    if (LOG_PRI(prio) >= LOG_DEBUG && !debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsyslog(prio, fmt, ap);
    va_end(ap);
}

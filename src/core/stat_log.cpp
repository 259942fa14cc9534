#include "core/stat_log.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

void korvex_stat_log(const char *fmt, ...)
{
    // procd relays stdout line by line: text without a final newline waits
    // for the next line, is glued to it or lost at a restart. So the stdout
    // copy always ends its line; the text itself is kept as formatted.
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof(line)) {
        (void)fputs(line, stdout);
        if (n == 0 || line[n - 1] != '\n')
            (void)fputc('\n', stdout);
    } else if (n >= 0) {
        // Longer than any line the daemon writes: printed whole, ended here.
        va_start(ap, fmt);
        (void)vprintf(fmt, ap);
        va_end(ap);
        (void)fputc('\n', stdout);
    }
    // Best effort: stdout may be closed (procd); the syslog copy below is the record.
    (void)fflush(stdout);
    // local1.info whatever facility syslog was opened with.
    va_start(ap, fmt);
    vsyslog(LOG_LOCAL1 | LOG_INFO, fmt, ap);
    va_end(ap);
}

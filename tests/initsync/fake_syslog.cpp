// Stands in for the C library's syslog functions inside the test binary, so
// tests read what the daemon logs. Deliberately includes no <syslog.h>.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support.h"

namespace
{
// Guards g_lines, since log calls may come from several threads.
std::mutex g_mutex;
std::vector<LogLine> g_lines;

__attribute__((format(printf, 2, 0))) void record(int pri, const char *fmt, va_list ap)
{
    // Longer messages are cut at 4095 characters.
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The low three bits are the level and the rest is the facility: LOG_DAEMON | LOG_ERR is 27,
    // split into 3 and 24.
    g_lines.push_back({pri & 7, pri & ~7, buf});
}
} // namespace

extern "C" {
__attribute__((format(printf, 2, 0))) void vsyslog(int pri, const char *fmt, va_list ap)
{
    record(pri, fmt, ap);
}
__attribute__((format(printf, 2, 3))) void syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(pri, fmt, ap);
    va_end(ap);
}
// Code built with _FORTIFY_SOURCE calls the _chk variants, so both have to be replaced too. Their
// extra flag is ignored.
__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int pri, int, const char *fmt, va_list ap)
{
    record(pri, fmt, ap);
}
__attribute__((format(printf, 3, 4))) void __syslog_chk(int pri, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(pri, fmt, ap);
    va_end(ap);
}
}

// All captures share one list, so creating a second one also empties what the first has seen.
LogCapture::LogCapture()
{
    clear();
}
LogCapture::~LogCapture()
{
    clear();
}

// Refers to the live list, not a copy: later log lines and clear() change it.
const std::vector<LogLine> &LogCapture::lines() const
{
    return g_lines;
}

// Compares the whole text, including a trailing newline.
bool LogCapture::has(int prio, const std::string &text) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &l : g_lines)
        if (l.prio == prio && l.text == text)
            return true;
    return false;
}

bool LogCapture::contains(const std::string &needle) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &l : g_lines)
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

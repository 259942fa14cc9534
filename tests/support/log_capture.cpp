// Stands in for the C library's syslog functions inside the test binary.
// Deliberately includes no <syslog.h>: its fortified declarations would
// clash with these definitions.
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace
{

// Guards g_lines, since any thread may log while a test reads.
std::mutex g_mutex;
std::vector<korvex_test::LogLine> g_lines;

// Formats in two passes, first to measure and then to fill, and stores the line under the lock.
// The first pass runs on a copy because vsnprintf leaves its va_list unusable for a second one.
__attribute__((format(printf, 2, 0))) void record(int prio, const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    // A format error gives a negative n; the line is then kept with empty text.
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    std::lock_guard<std::mutex> l(g_mutex);
    g_lines.push_back({prio, std::move(text)});
}

std::string as_written(const std::string &text)
{
    return text.ends_with('\n') ? text : text + "\n";
}

} // namespace

// The C library's prototypes, written here in place of <syslog.h>'s.
extern "C" {
void vsyslog(int prio, const char *fmt, va_list ap);
void syslog(int prio, const char *fmt, ...);
// Builds with _FORTIFY_SOURCE can call the _chk forms instead, so both pairs are needed to catch
// the lines of either kind of build.
void __vsyslog_chk(int prio, int flag, const char *fmt, va_list ap);
void __syslog_chk(int prio, int flag, const char *fmt, ...);
}

extern "C" {
__attribute__((format(printf, 2, 0))) void vsyslog(int prio, const char *fmt, va_list ap)
{
    record(prio, fmt, ap);
}
__attribute__((format(printf, 2, 3))) void syslog(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(prio, fmt, ap);
    va_end(ap);
}
__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int prio, int, const char *fmt, va_list ap)
{
    record(prio, fmt, ap);
}
__attribute__((format(printf, 3, 4))) void __syslog_chk(int prio, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(prio, fmt, ap);
    va_end(ap);
}
}

namespace korvex_test
{

// g_lines is shared by the whole process, so creating or destroying one capture also empties what
// another one sees.
LogCapture::LogCapture()
{
    clear();
}

LogCapture::~LogCapture()
{
    clear();
}

// Returns a copy, so the lock is not held while the caller walks the lines and other threads log.
std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_lines;
}

bool LogCapture::has(int prio, const std::string &text) const
{
    for (const auto &l : lines())
        if (l.prio == prio && l.text == text)
            return true;
    return false;
}

// Compares the text as it was formatted: a trailing newline in the logged text counts as a
// difference here.
int LogCapture::index(const std::string &text) const
{
    auto all = lines();
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].text == text)
            return static_cast<int>(i);
    return -1;
}

size_t LogCapture::count(const std::string &text) const
{
    size_t n = 0;
    for (const auto &l : lines())
        n += l.text == text;
    return n;
}

size_t LogCapture::occurrences(const std::string &part) const
{
    size_t n = 0;
    for (const auto &l : lines()) {
        std::string s = as_written(l.text);
        // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa". A
        // part that spans two lines is not found.
        for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1))
            n++;
    }
    return n;
}

std::string LogCapture::text() const
{
    std::string s;
    for (const auto &l : lines())
        s += as_written(l.text);
    return s;
}

std::string LogCapture::dump() const
{
    std::string s;
    // Appended piece by piece: GCC 12's -Wrestrict misreads "lit" + std::string.
    for (const auto &l : lines()) {
        s += '<';
        s += std::to_string(l.prio);
        s += "> ";
        s += as_written(l.text);
    }
    return s;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_lines.clear();
}

} // namespace korvex_test

// What the daemon logs, with its priorities. The test binaries define the C
// library's syslog entry points themselves (log_capture.cpp), so every line
// lands here instead of in the system log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvex_test
{

struct LogLine {
    int prio; // as passed, facility included
    std::string text;
    int level() const { return prio & 7; }
    int facility() const { return prio & ~7; }
};

// Every line logged by any thread since construction (or the last clear).
// Lines are kept while no capture exists too; a new capture starts empty.
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    // A line of exactly this priority and text.
    bool has(int prio, const std::string &text) const;
    // Index of the first line equal to text, or -1.
    int index(const std::string &text) const;
    // Lines equal to text.
    size_t count(const std::string &text) const;
    // Occurrences of part in the lines, each line ending in a newline as the
    // system log writes it.
    size_t occurrences(const std::string &part) const;
    bool contains(const std::string &part) const { return occurrences(part) > 0; }
    // The lines as the system log writes them, one per line.
    std::string text() const;
    // The same with each line's priority, for failure messages.
    std::string dump() const;
    void clear();
};

} // namespace korvex_test

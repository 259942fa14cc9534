// Test doubles shared by the unit tests: a clock the test sets, a command
// runner that records commands and scripts answers, and log capture.
#pragma once

#include "core/clock.h"
#include "core/cmd.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvex_test
{

// uptime() reads this while a ScopedClock is alive.
struct ScopedClock {
    static inline int32_t now = 1000;
    static int32_t read() { return now; }
    KorvexUptimeSource prev;
    explicit ScopedClock(int32_t start = 1000) : prev(korvex_set_uptime_source(read))
    {
        now = start;
    }
    ~ScopedClock() { korvex_set_uptime_source(prev); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;
};

// Records every command; capture answers come from `answers` (exact command
// text; a missing entry prints nothing), system statuses from `statuses`
// (raw wait status; missing: 0). `fail_pipe` makes every capture fail.
class RecordingRunner : public KorvexCmdRunner
{
  public:
    std::vector<std::string> commands;
    std::map<std::string, std::string> answers;
    std::map<std::string, int> statuses;
    bool fail_pipe = false;

    int system(const char *cmd) override
    {
        commands.emplace_back(cmd);
        auto it = statuses.find(cmd);
        return it == statuses.end() ? 0 : it->second;
    }
    std::optional<std::string> capture(const char *cmd, size_t max) override
    {
        commands.emplace_back(cmd);
        if (fail_pipe) {
            errno = EMFILE;
            return std::nullopt;
        }
        auto it = answers.find(cmd);
        if (it == answers.end())
            return std::string();
        return it->second.substr(0, max);
    }
    size_t count(const std::string &cmd) const
    {
        size_t n = 0;
        for (const auto &c : commands)
            n += (c == cmd);
        return n;
    }
};

struct ScopedRunner {
    RecordingRunner runner;
    KorvexCmdRunner *prev;
    ScopedRunner() : prev(korvex_set_cmd_runner(&runner)) {}
    ~ScopedRunner() { korvex_set_cmd_runner(prev); }
    ScopedRunner(const ScopedRunner &) = delete;
    ScopedRunner &operator=(const ScopedRunner &) = delete;
    RecordingRunner *operator->() { return &runner; }
};

// The mesh lock's path is fixed ("/var/run/brisd.lock"), so tests that
// touch the lock run in a private mount namespace with a fresh tmpfs over
// /var/run (the host's is never touched). Needs root; false with the reason
// in *why otherwise. Call it before any thread is started.
bool fresh_private_var_run(std::string *why);

// Log lines go to standard error as well (LOG_PERROR), so a test reads what
// the daemon logged by capturing it.
void open_test_log();

class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    // Everything logged since construction (ends the capture on first call).
    const std::string &text();
    bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }

  private:
    bool done_ = false;
    std::string text_;
};

} // namespace korvex_test

// Test doubles shared by the init-sync tests: a command runner that records
// commands and scripts answers, a log capture, a fake bus, a fixed clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cmd.h"

struct LogLine {
    int prio; // syslog priority without the facility
    int facility;
    std::string text;
};

// Every syslog line the process writes while a LogCapture exists.
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    const std::vector<LogLine> &lines() const;
    bool has(int prio, const std::string &text) const;
    bool contains(const std::string &needle) const; // in any line
    void clear();
};

class RecordingRunner : public KorvexCmdRunner
{
  public:
    RecordingRunner();
    ~RecordingRunner() override;

    int system(const char *cmd) override;
    std::optional<std::string> capture(const char *cmd, size_t max) override;

    // What a captured command prints (default: nothing); nullopt: no pipe.
    void answer(const std::string &cmd, std::optional<std::string> out) { answers_[cmd] = out; }
    // Exit status of a command run with system (default 0); -1: no shell.
    void exit_status(const std::string &cmd, int status) { statuses_[cmd] = status; }

    std::vector<std::string> commands; // every command, in order
    std::vector<std::string> systems;  // those run with system
    std::vector<std::string> captures; // those captured
    bool ran(const std::string &cmd) const;
    size_t count_prefix(const std::string &prefix) const;

  private:
    KorvexCmdRunner *previous_;
    std::map<std::string, std::optional<std::string>> answers_;
    std::map<std::string, int> statuses_;
};

// The bus as the status reports see it: every call succeeds unless failing.
struct FakeBus {
    static bool fail_invoke;
    static int invokes;
    static std::vector<std::vector<uint8_t>> replies; // raw blob of each reply
    static void reset();
};

void set_test_uptime(int32_t now);

// The lock file (/var/run/brisd.lock) and /tmp/extra_wifi_param have fixed
// paths, so the tests that touch them run over private tmpfs mounts of
// /var/run and /tmp (a mount namespace of this process; the host's files
// are never touched). False, with the reason, where that is not possible.
bool private_run_and_tmp(std::string *why);

// A command runner that records every command and scripts the answers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cmd.h"

namespace korvex_test
{

// Capture answers come from `answers` by exact command text (a missing entry
// prints nothing; nullopt: the pipe cannot be opened), system statuses from
// `statuses` (raw wait status; missing: 0). `fail_pipe` makes every capture
// fail with EMFILE.
//
// The members may be used directly while no other thread runs commands;
// while one does (the RE join worker), use the methods, which lock.
class RecordingRunner : public KorvexCmdRunner
{
  public:
    std::vector<std::string> commands; // every command, in order
    std::vector<std::string> systems;  // those run with system
    std::vector<std::string> captures; // those captured
    std::map<std::string, std::optional<std::string>> answers;
    std::map<std::string, int> statuses;
    bool fail_pipe = false;

    int system(const char *cmd) override;
    std::optional<std::string> capture(const char *cmd, size_t max) override;

    void answer(const std::string &cmd, std::optional<std::string> out);
    // Raw wait status of a command.
    void status(const std::string &cmd, int raw);
    // Exit code of a command (as a shell reports it); -1: no shell started.
    void exit_status(const std::string &cmd, int code) { status(cmd, code < 0 ? -1 : code << 8); }
    // Runs on the thread that runs the command, after it was recorded.
    void on_command(std::function<void(const std::string &)> hook);

    std::vector<std::string> recorded() const; // a copy of `commands`
    bool ran(const std::string &cmd) const { return count(cmd) > 0; }
    size_t count(const std::string &cmd) const;
    size_t count_prefix(const std::string &prefix) const { return with_prefix(prefix).size(); }
    std::vector<std::string> with_prefix(const std::string &prefix) const;

  protected:
    // Scripting beyond the tables, called with the lock held: the status a
    // system call returns and what a capture prints.
    virtual int scripted_status(const std::string &, int status) { return status; }
    virtual std::optional<std::string> scripted_output(const std::string &,
                                                       std::optional<std::string> out)
    {
        return out;
    }

    mutable std::mutex mu_;

  private:
    std::function<void(const std::string &)> hook_;
};

// A RecordingRunner that is the daemon's command runner while alive.
class ScopedRunner : public RecordingRunner
{
  public:
    ScopedRunner() : prev_(korvex_set_cmd_runner(this)) {}
    ~ScopedRunner() override { korvex_set_cmd_runner(prev_); }
    ScopedRunner(const ScopedRunner &) = delete;
    ScopedRunner &operator=(const ScopedRunner &) = delete;
    RecordingRunner *operator->() { return this; }

  private:
    KorvexCmdRunner *prev_;
};

} // namespace korvex_test

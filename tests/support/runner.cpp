/*
 * Records each command the daemon runs and answers it from tables instead of starting a shell.
 * Both system and capture take the lock to record the command, copy the hook and work out the
 * answer, then release it before calling the hook. The mutex is not recursive, so this order is
 * what lets a hook call the locking methods, for instance to change later answers.
 */
#include "runner.h"

#include <cerrno>

namespace korvex_test
{

int RecordingRunner::system(const char *cmd)
{
    std::string c(cmd);
    std::function<void(const std::string &)> hook;
    int st = 0;
    {
        std::lock_guard<std::mutex> l(mu_);
        commands.push_back(c);
        systems.push_back(c);
        hook = hook_;
        if (auto it = statuses.find(c); it != statuses.end())
            st = it->second;
        // The override sees the table's status and has the last word. It runs under the lock, so
        // it must not call the locking methods.
        st = scripted_status(c, st);
    }
    if (hook)
        hook(c);
    return st;
}

std::optional<std::string> RecordingRunner::capture(const char *cmd, size_t max)
{
    std::string c(cmd);
    std::function<void(const std::string &)> hook;
    std::optional<std::string> out = std::string();
    bool pipe_fails;
    {
        std::lock_guard<std::mutex> l(mu_);
        commands.push_back(c);
        captures.push_back(c);
        hook = hook_;
        pipe_fails = fail_pipe;
        if (auto it = answers.find(c); it != answers.end())
            out = it->second;
        out = scripted_output(c, out);
    }
    if (hook)
        hook(c);
    // A failing pipe wins over any scripted answer, but the command is still recorded and its hook
    // still runs. Setting errno after the hook keeps the hook from overwriting it.
    if (pipe_fails) {
        errno = EMFILE;
        return std::nullopt;
    }
    if (!out)
        return std::nullopt;
    return out->substr(0, max);
}

void RecordingRunner::answer(const std::string &cmd, std::optional<std::string> out)
{
    std::lock_guard<std::mutex> l(mu_);
    answers[cmd] = std::move(out);
}

void RecordingRunner::status(const std::string &cmd, int raw)
{
    std::lock_guard<std::mutex> l(mu_);
    statuses[cmd] = raw;
}

void RecordingRunner::on_command(std::function<void(const std::string &)> hook)
{
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(hook);
}

std::vector<std::string> RecordingRunner::recorded() const
{
    std::lock_guard<std::mutex> l(mu_);
    return commands;
}

// Works on the copy from recorded(), which takes the lock itself; locking here as well would
// deadlock.
size_t RecordingRunner::count(const std::string &cmd) const
{
    size_t n = 0;
    for (const auto &c : recorded())
        n += c == cmd;
    return n;
}

std::vector<std::string> RecordingRunner::with_prefix(const std::string &prefix) const
{
    std::vector<std::string> r;
    // Searching backwards from position 0 can match only at the start of the command.
    for (const auto &c : recorded())
        if (c.rfind(prefix, 0) == 0)
            r.push_back(c);
    return r;
}

} // namespace korvex_test

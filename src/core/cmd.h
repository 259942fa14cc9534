// The command runner. Every shell command of the daemon runs
// through korvex_exec_cmd or get_cmd_result, so there is one place that runs
// commands (and one place a unit test swaps for a recording runner).
//
// A command whose result nobody uses, run on the loop's thread, goes through
// korvex_exec_cmd_queued: it never holds the loop (see there).
//
// Every command runs under a time limit (korvex_cmd_set_timeout). A command
// still running when it passes is stopped with its whole process group and
// counts as that command's failure; one line at priority 3 names it by at
// most its first two words (arguments carry Wi-Fi passwords).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// -1: the shell could not start; 1: non-zero exit or stopped at the time
// limit; 0: otherwise (a signal too).
int korvex_exec_cmd(const char *cmd);
inline int korvex_exec_cmd(const std::string &cmd)
{
    return korvex_exec_cmd(cmd.c_str());
}

// Runs a command whose result nobody uses (the LED tool). On the loop's
// thread, between korvex_cmd_queue_open and korvex_cmd_queue_close, the loop
// does not wait for it: such commands run one at a time in the order given,
// each started as a child that the loop reaps, under the same time limit.
// One identical to the last still waiting to start is not queued again (a
// flood of new agents leaves one pending LED command, and the last state
// asked for stays the last one set). With KORVEX_CMD_QUEUE_MAX waiting, it
// runs as korvex_exec_cmd does, after them: nothing is dropped. Every
// command the loop's thread waits on (korvex_exec_cmd, get_cmd_result,
// korvex_cmd_read_line) first waits for all those queued before it, so the
// commands' effects come in the order the daemon asked for them. On any
// other thread (the join worker), or before the open, it is korvex_exec_cmd;
// a runner installed with korvex_set_cmd_runner runs it at once too.
void korvex_exec_cmd_queued(const char *cmd);
inline constexpr size_t KORVEX_CMD_QUEUE_MAX = 32;

// Called on the loop's thread: after uloop_init (the calling thread becomes
// the loop's), and before uloop_done, where every command still queued runs
// and is waited for.
void korvex_cmd_queue_open();
void korvex_cmd_queue_close();

// On the loop's thread: returns once every queued command has run (before a
// change that other processes see, the mesh lock). Elsewhere: at once.
void korvex_cmd_queue_wait();

// Captures at most n-1 bytes of the command's output as text, one trailing
// newline removed. NULL when the pipe could not be opened (logged here) or the
// command was stopped at the time limit (logged by the runner).
char *get_cmd_result(const char *cmd, char *buf, size_t n);
inline char *get_cmd_result(const std::string &cmd, char *buf, size_t n)
{
    return get_cmd_result(cmd.c_str(), buf, n);
}

// Reads the first line (at most n-1 characters, newline cut off) of the
// command's output into buf. 1: a line was read; 0: the command printed
// nothing (buf empty); -1: the pipe could not be opened or the command was
// stopped at the time limit (errno says why: ETIMEDOUT for the latter).
// Logs nothing but the runner's time-limit line: callers word their own failure.
int korvex_cmd_read_line(const char *cmd, char *buf, size_t n);

// The text as one single-quoted shell word: an apostrophe becomes '\''.
std::string korvex_shell_quote(std::string_view text);

// The slowest legitimate platform script (a Wi-Fi reload in re_init or
// init_cap, a backhaul association with DHCP in re_connect) takes tens of
// seconds on a loaded router; 120 s leaves ample room for that and still ends
// a hung tool before the 160 s init-sync timers and the 240 s mesh lock give
// up on the pairing it blocks.
constexpr int KORVEX_CMD_TIMEOUT_DEFAULT = 120;
constexpr int KORVEX_CMD_TIMEOUT_MIN = 1;
constexpr int KORVEX_CMD_TIMEOUT_MAX = 600;

// The time limit of every command, in seconds (values below 1 count as 1).
// Set once at start from the settings; read by every thread that runs commands.
void korvex_cmd_set_timeout(int seconds);
int korvex_cmd_timeout();

// The wait status a runner's system() gives for a command stopped at the
// time limit: exit status 124, as timeout(1) reports it.
constexpr int KORVEX_CMD_TIMED_OUT_STATUS = 124 << 8;

// Where commands really run. The default runs them through the shell;
// tests install a runner that records commands and scripts answers.
struct KorvexCmdRunner {
    virtual ~KorvexCmdRunner() = default;
    // As system(3): the raw wait status, or -1 when no shell could start;
    // KORVEX_CMD_TIMED_OUT_STATUS with errno ETIMEDOUT for a command stopped
    // at the time limit.
    virtual int system(const char *cmd) = 0;
    // As popen(cmd, "r") and one fread of at most max bytes: the bytes read,
    // or nullopt when the pipe could not be opened, or with errno ETIMEDOUT
    // when the command was stopped at the time limit (the runner logged it).
    virtual std::optional<std::string> capture(const char *cmd, size_t max) = 0;
    // As popen(cmd, "r") and one fgets of at most max characters: the line
    // read (with its newline, if any), "" when nothing came, or nullopt as for
    // capture(). The default derives it from capture().
    virtual std::optional<std::string> capture_line(const char *cmd, size_t max);
};
KorvexCmdRunner *korvex_set_cmd_runner(KorvexCmdRunner *runner); // nullptr: the shell

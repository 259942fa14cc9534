// Command, text and LED helpers. Every shell command of the daemon runs
// through korvex_exec_cmd or get_cmd_result, so there is one place that runs
// commands (and one place a unit test swaps for a recording runner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

enum { CONN_LIGHT_FINISH = 0, CONN_LIGHT_MESHING = 1, CONN_LIGHT_JOIN = 2 };

// -1: the shell could not start; 1: non-zero exit; 0: otherwise (a signal too).
int korvex_exec_cmd(const char *cmd);
inline int korvex_exec_cmd(const std::string &cmd)
{
    return korvex_exec_cmd(cmd.c_str());
}

// Captures at most n-1 bytes of the command's output as text, one trailing
// newline removed. NULL only when the pipe could not be opened.
char *get_cmd_result(const char *cmd, char *buf, size_t n);
inline char *get_cmd_result(const std::string &cmd, char *buf, size_t n)
{
    return get_cmd_result(cmd.c_str(), buf, n);
}

// Reads the first line (at most n-1 characters, newline cut off) of the
// command's output into buf. 1: a line was read; 0: the command printed
// nothing (buf empty); -1: the pipe could not be opened (errno says why).
// Logs nothing: callers word their own failure.
int korvex_cmd_read_line(const char *cmd, char *buf, size_t n);

// The text as one single-quoted shell word: an apostrophe becomes '\''.
std::string korvex_shell_quote(std::string_view text);

const char *ether_sprintf(const uint8_t mac[6]); // per-thread buffer
int korvex_hex_value(int c);
char *korvex_str_upper(char *s);
uint8_t *korvex_parse_mac(const char *text, uint8_t out[6]);
char *korvex_get_bh_band(char *buf, size_t size);
int korvex_ch2freq(int channel);
void switch_conning_light(int state);
void korvex_stat_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Where commands really run. The default runs them through the shell;
// tests install a runner that records commands and scripts answers.
struct KorvexCmdRunner {
    virtual ~KorvexCmdRunner() = default;
    // As system(3): the raw wait status, or -1 when no shell could start.
    virtual int system(const char *cmd) = 0;
    // As popen(cmd, "r") and one fread of at most max bytes: the bytes read,
    // or nullopt when the pipe could not be opened.
    virtual std::optional<std::string> capture(const char *cmd, size_t max) = 0;
    // As popen(cmd, "r") and one fgets of at most max characters: the line
    // read (with its newline, if any), "" when nothing came, or nullopt when
    // the pipe could not be opened. The default derives it from capture().
    virtual std::optional<std::string> capture_line(const char *cmd, size_t max);
};
KorvexCmdRunner *korvex_set_cmd_runner(KorvexCmdRunner *runner); // nullptr: the shell

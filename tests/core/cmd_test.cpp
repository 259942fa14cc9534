#include "core/cmd.h"
#include "core/led.h"
#include "core/mac.h"
#include "core/radio.h"
#include "core/stat_log.h"
#include "core/text.h"
#include "core/settings.h"
#include "seccomp_thread.h"
#include "test_support.h"

#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace korvex_test;

namespace
{

std::string capture_real(const char *cmd, size_t n)
{
    std::vector<char> buf(n, 'x');
    char *r = get_cmd_result(cmd, buf.data(), n);
    EXPECT_EQ(r, buf.data());
    return r ? std::string(r) : std::string("<null>");
}

} // namespace

TEST(ExecCmd, RealShellOutcomes)
{
    EXPECT_EQ(korvex_exec_cmd("true"), 0);
    EXPECT_EQ(korvex_exec_cmd("exit 3"), 1);
    // Ended by a signal counts as success.
    EXPECT_EQ(korvex_exec_cmd("kill -9 $$"), 0);
    EXPECT_EQ(korvex_exec_cmd(std::string("exit 0")), 0);
}

// main keeps SIGINT and SIGTERM blocked through start-up; the commands it
// runs then must not inherit that: a script stops on SIGTERM as always.
TEST(ExecCmd, CommandsStartWithStopSignalsUnblocked)
{
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);

    // The shell's own mask, read with builtins only: dash clears its mask
    // when it forks, so a child would not show what the shell started with.
    std::string blk = capture_real(
        "while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"$k $v\"; done </proc/$$/status; :",
        64);
    unsigned long long mask = ~0ULL;
    EXPECT_EQ(std::sscanf(blk.c_str(), "SigBlk: %llx", &mask), 1) << blk;
    EXPECT_EQ(mask & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1))), 0U) << blk;
    // Killed by its own SIGTERM (counts as success) instead of going on to exit 3.
    EXPECT_EQ(korvex_exec_cmd("kill -TERM $$; exit 3"), 0);

    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST(ExecCmd, ShellThatCannotStart)
{
    ScopedRunner r;
    r->statuses["anything"] = -1;
    EXPECT_EQ(korvex_exec_cmd("anything"), -1);
    EXPECT_EQ(korvex_exec_cmd(static_cast<const char *>(nullptr)), -1);
}

TEST(ExecCmd, RawStatusesThroughRunner)
{
    ScopedRunner r;
    r->statuses["a"] = 3 << 8;  // exit 3
    r->statuses["b"] = SIGKILL; // killed
    r->statuses["c"] = 0;
    EXPECT_EQ(korvex_exec_cmd("a"), 1);
    EXPECT_EQ(korvex_exec_cmd("b"), 0);
    EXPECT_EQ(korvex_exec_cmd("c"), 0);
    EXPECT_EQ(r->commands, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(GetCmdResult, RealShell)
{
    EXPECT_EQ(capture_real("echo abc", 64), "abc");
    EXPECT_EQ(capture_real("true", 64), "");
    EXPECT_EQ(capture_real("printf 'a\\nb\\n'", 64), "a\nb");
    // Only one trailing newline goes.
    EXPECT_EQ(capture_real("printf 'a\\n\\n'", 64), "a\n");
    std::string long_out = capture_real("printf '%070d' 0", 64);
    EXPECT_EQ(long_out, std::string(63, '0'));
    // A full buffer whose last byte is a newline: that byte is cut, nothing else.
    EXPECT_EQ(capture_real("printf '1234567\\n'", 8), "1234567");
    EXPECT_EQ(capture_real("printf '12345678'", 8), "1234567");
}

TEST(GetCmdResult, TruncationRuleThroughRunner)
{
    ScopedRunner r;
    r->answers["x"] = "abcdefgh";
    char buf[4];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(get_cmd_result("x", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "abc");
    r->answers["y"] = "ab\n";
    char big[16];
    memset(big, 'z', sizeof big);
    EXPECT_STREQ(get_cmd_result("y", big, sizeof big), "ab");
    EXPECT_STREQ(get_cmd_result(std::string("none"), big, sizeof big), "");
}

TEST(GetCmdResult, PipeFailureLogged)
{
    ScopedRunner r;
    r->fail_pipe = true;
    char buf[16];
    LogCapture log;
    EXPECT_EQ(get_cmd_result("some cmd", buf, sizeof buf), nullptr);
    EXPECT_TRUE(log.contains("  popen some cmd fail! \n")) << log.text();
}

TEST(CmdReadLine, FirstLineOnly)
{
    char buf[16];
    EXPECT_EQ(korvex_cmd_read_line("printf 'wl5\\nsecond\\n'", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "wl5");
    EXPECT_EQ(korvex_cmd_read_line("true", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(korvex_cmd_read_line("echo", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(korvex_cmd_read_line("printf 'abcdefghijklmnopqrstuvwxyz'", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "abcdefghijklmno");
}

TEST(CmdReadLine, ThroughRunner)
{
    ScopedRunner r;
    r->answers["q"] = "first\nsecond\n";
    char buf[16];
    EXPECT_EQ(korvex_cmd_read_line("q", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "first");
    r->fail_pipe = true;
    errno = 0;
    EXPECT_EQ(korvex_cmd_read_line("q", buf, sizeof buf), -1);
    EXPECT_EQ(errno, EMFILE);
}

TEST(ShellQuote, Apostrophes)
{
    EXPECT_EQ(korvex_shell_quote("abc"), "'abc'");
    EXPECT_EQ(korvex_shell_quote(""), "''");
    EXPECT_EQ(korvex_shell_quote("it's"), "'it'\\''s'");
    // The shell gives back exactly the text.
    char buf[64];
    std::string text = "a'b\"c $(x) `y` \\ ;'";
    std::string cmd = "printf '%s' " + korvex_shell_quote(text);
    EXPECT_STREQ(get_cmd_result(cmd, buf, sizeof buf), text.c_str());
}

TEST(EtherSprintf, LowerCaseAndPerThread)
{
    const uint8_t a[6] = {0xAA, 0xBB, 0x0C, 0x01, 0x02, 0xFF};
    const uint8_t b[6] = {1, 2, 3, 4, 5, 6};
    const char *pa = ether_sprintf(a);
    EXPECT_STREQ(pa, "aa:bb:0c:01:02:ff");
    const char *pb = ether_sprintf(b);
    // One buffer per thread: the second call overwrites the first.
    EXPECT_EQ(pa, pb);
    EXPECT_STREQ(pa, "01:02:03:04:05:06");
    const char *other = nullptr;
    std::string other_text;
    std::thread t([&] {
        other = ether_sprintf(a);
        other_text = other;
    });
    t.join();
    EXPECT_NE(other, pb);
    EXPECT_EQ(other_text, "aa:bb:0c:01:02:ff");
    EXPECT_STREQ(pb, "01:02:03:04:05:06");
}

TEST(HexValue, AllBytes)
{
    for (int c = -128; c < 256; ++c) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'a' && c <= 'f')
            want = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        EXPECT_EQ(korvex_hex_value(c), want) << c;
    }
}

TEST(StrUpper, InPlace)
{
    char s[] = "ab:Cd-9z\xe4";
    EXPECT_EQ(korvex_str_upper(s), s);
    EXPECT_STREQ(s, "AB:CD-9Z\xe4");
    EXPECT_EQ(korvex_str_upper(nullptr), nullptr);
}

TEST(ParseMac, Forms)
{
    const uint8_t want[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    for (const char *t : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabbccddeeff",
                          "::aa:bb::cc-dd:eeff", "AA:BB:CC:DD:EE:FF:11"}) {
        uint8_t out[6] = {};
        EXPECT_EQ(korvex_parse_mac(t, out), out) << t;
        EXPECT_EQ(memcmp(out, want, 6), 0) << t;
    }
}

TEST(ParseMac, Failures)
{
    uint8_t out[6] = {};
    EXPECT_EQ(korvex_parse_mac("A:BB:CC:DD:EE:FF", out), nullptr);
    EXPECT_EQ(korvex_parse_mac("aa:bb:cc:dd:ee:fg", out), nullptr);
    // Bytes stored before the failure stay.
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(korvex_parse_mac("aa:bb:cc:dd:ee:f", out), nullptr);
    EXPECT_EQ(korvex_parse_mac(nullptr, out), nullptr);
    EXPECT_EQ(korvex_parse_mac("aa", nullptr), nullptr);
    EXPECT_EQ(korvex_parse_mac("\xc3\xa4\xc3\xa4", out), nullptr);
}

TEST(ParseMac, ShortTextKeepsRest)
{
    uint8_t out[6] = {0, 0, 0, 0, 0, 0x77};
    EXPECT_EQ(korvex_parse_mac("aa:bb", out), out);
    const uint8_t want[6] = {0xAA, 0xBB, 0, 0, 0, 0x77};
    EXPECT_EQ(memcmp(out, want, 6), 0);
    EXPECT_EQ(korvex_parse_mac("", out), out);
}

TEST(Ch2Freq, Table)
{
    EXPECT_EQ(korvex_ch2freq(1), 2412);
    EXPECT_EQ(korvex_ch2freq(6), 2437);
    EXPECT_EQ(korvex_ch2freq(13), 2472);
    EXPECT_EQ(korvex_ch2freq(14), 0);
    EXPECT_EQ(korvex_ch2freq(35), 0);
    EXPECT_EQ(korvex_ch2freq(36), 5180);
    EXPECT_EQ(korvex_ch2freq(149), 5745);
    EXPECT_EQ(korvex_ch2freq(165), 5825);
    EXPECT_EQ(korvex_ch2freq(166), 0);
    EXPECT_EQ(korvex_ch2freq(0), 0);
    EXPECT_EQ(korvex_ch2freq(-1), 0);
}

TEST(GetBhBand, BufferSizes)
{
    ScopedRunner r;
    r->answers["ostrel backhaul get band"] = "5g\n";
    char two[2] = {'q', 'q'};
    {
        LogCapture log;
        EXPECT_EQ(korvex_get_bh_band(two, sizeof two), nullptr);
        EXPECT_TRUE(log.contains("bufsize too small, need: 2, current: 2, content: 5g\n"))
            << log.text();
    }
    EXPECT_EQ(two[0], 'q'); // untouched
    char three[3];
    EXPECT_EQ(korvex_get_bh_band(three, sizeof three), three);
    EXPECT_STREQ(three, "5g");
    EXPECT_EQ(korvex_get_bh_band(nullptr, 3), nullptr);
    EXPECT_EQ(korvex_get_bh_band(three, 0), nullptr);
}

TEST(GetBhBand, NoAnswer)
{
    ScopedRunner r;
    char buf[8];
    LogCapture log;
    EXPECT_EQ(korvex_get_bh_band(buf, sizeof buf), nullptr);
    EXPECT_TRUE(log.contains("korvex_exec_cmd: ostrel backhaul get band failed!\n")) << log.text();
}

TEST(ConningLight, Commands)
{
    ScopedRunner r;
    switch_conning_light(CONN_LIGHT_FINISH);
    switch_conning_light(CONN_LIGHT_MESHING);
    switch_conning_light(CONN_LIGHT_JOIN);
    switch_conning_light(5);
    switch_conning_light(-1);
    EXPECT_EQ(r->commands, (std::vector<std::string>{"lumask mesh_finish ", "lumask meshing ",
                                                     "lumask mesh_join ", "lumask mesh_finish ",
                                                     "lumask mesh_finish "}));
}

// procd relays stdout line by line: each statistics line must end its line,
// or it waits for the next one and is glued to it.
TEST(StatLog, StdoutOneLineEach)
{
    testing::internal::CaptureStdout();
    korvex_stat_log("%s=%s:%s", "mesh.re.conn.type", "button", "1");
    korvex_stat_log("%s=%s:%d", "mesh.re.conn.duration", "wireless", 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mesh.re.conn.type=button:1\nmesh.re.conn.duration=wireless:12\n");
}

TEST(StatLog, StdoutLineEnds)
{
    const std::string long_detail(400, 'x');
    const struct {
        const char *what;
        std::string text;
        std::string out;
    } cases[] = {
        {"own newline kept, none added", "k=v:d\n", "k=v:d\n"},
        {"empty text still a line", "", "\n"},
        {"inner newline kept", "k=v:a\nb", "k=v:a\nb\n"},
        {"longer than the buffer, whole", "k=v:" + long_detail, "k=v:" + long_detail + "\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        korvex_stat_log("%s", c.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
    }
}

TEST(StatLog, SyslogLocal1Info)
{
    EXPECT_EQ(LOG_LOCAL1 | LOG_INFO, 142);
    LogCapture log;
    testing::internal::CaptureStdout();
    korvex_stat_log("%s=%s:%s", "k", "v", "d");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("k=v:d")) << log.text();
}

// ---- the time limit, with the real shell runner ----

namespace
{

// The runner's limit for one test, the default again afterwards.
struct TimeLimit {
    explicit TimeLimit(int seconds) { korvex_cmd_set_timeout(seconds); }
    ~TimeLimit() { korvex_cmd_set_timeout(KORVEX_CMD_TIMEOUT_DEFAULT); }
    TimeLimit(const TimeLimit &) = delete;
    TimeLimit &operator=(const TimeLimit &) = delete;
};

// A scratch directory holding a stand-in platform script "tool.sh": it notes
// its own pid and that of a background child, then hangs.
class HungTool
{
  public:
    HungTool()
    {
        char tmpl[] = "/tmp/korvex-cmd-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "/tmp";
        std::string script = "#!/bin/sh\n";
        script += "echo $$ >'" + path("tool.pid") + "'\n";
        script += "sleep 300 2>/dev/null &\n";
        script += "echo $! >'" + path("bg.pid") + "'\n";
        script += "sleep 300\n";
        write_file(path("tool.sh").c_str(), script);
        chmod(path("tool.sh").c_str(), 0755);
    }
    ~HungTool()
    {
        // Whatever the runner left behind must not outlive the test.
        for (const char *f : {"tool.pid", "bg.pid"}) {
            pid_t p = pid(f);
            if (p > 0)
                kill(p, SIGKILL);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HungTool(const HungTool &) = delete;
    HungTool &operator=(const HungTool &) = delete;

    std::string path(const char *name) const { return dir_ + "/" + name; }
    // As the daemon runs a platform script: a subcommand and quoted secrets.
    std::string command() const { return path("tool.sh") + " re_connect 'sim-ssid' 'secret-key'"; }
    std::string line() const
    {
        return "command '" + path("tool.sh") + " re_connect' timed out after 2 s, stopped\n";
    }
    pid_t pid(const char *file) const { return atoi(read_file(path(file).c_str()).c_str()); }

  private:
    std::string dir_;
};

// Gone now: no such process, or a zombie (our PID 1 may reap late).
bool gone(pid_t pid)
{
    std::string stat = read_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
    size_t paren = stat.rfind(')');
    if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size())
        return true;
    return stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// SIGKILL to a group is delivered asynchronously: waits for the end, with a
// bound that no run reaches when the kill was sent.
bool ends(pid_t pid)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        usleep(10000);
    }
    return true;
}

// The daemon's event loop ignores SIGPIPE; so does the test while alive.
struct IgnoredSigpipe {
    IgnoredSigpipe() { old = signal(SIGPIPE, SIG_IGN); }
    ~IgnoredSigpipe() { signal(SIGPIPE, old); }
    IgnoredSigpipe(const IgnoredSigpipe &) = delete;
    IgnoredSigpipe &operator=(const IgnoredSigpipe &) = delete;
    void (*old)(int);
};

// The hung tool through korvex_exec_cmd: stopped with its whole group, one
// line at priority 3 without the arguments.
void expect_hung_tool_stopped()
{
    TimeLimit limit(2);
    HungTool tool;
    LogCapture log;
    EXPECT_EQ(korvex_exec_cmd(tool.command()), 1);
    std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].prio, LOG_ERR);
    EXPECT_EQ(lines[0].text, tool.line());
    EXPECT_FALSE(log.contains("secret")) << log.dump();
    pid_t script = tool.pid("tool.pid"), bg = tool.pid("bg.pid");
    ASSERT_GT(script, 0) << "the tool never started";
    ASSERT_GT(bg, 0) << "the tool never started its background child";
    EXPECT_TRUE(ends(script)) << "the tool's shell is still running";
    EXPECT_TRUE(ends(bg)) << "the tool's background child is still running";
}

// A command whose background child keeps the output pipe open returns once
// the command itself has ended, with what it printed; the child is left to
// run, as system(3) and popen(3) leave it.
void expect_background_child_not_waited_for()
{
    TimeLimit limit(60); // not reached unless the pipe's end is waited for
    HungTool tool;
    std::string bgfile = tool.path("bg.pid");
    LogCapture log;
    char buf[64];
    EXPECT_STREQ(get_cmd_result("sleep 300 2>/dev/null & echo $! >'" + bgfile + "'; echo hi", buf,
                                sizeof buf),
                 "hi");
    pid_t bg = tool.pid("bg.pid");
    ASSERT_GT(bg, 0);
    EXPECT_FALSE(gone(bg)) << "a finished command's background child was stopped";
    kill(bg, SIGKILL);
    std::string line_cmd = "sleep 300 2>/dev/null & echo $! >'" + bgfile + "'; echo wl7";
    EXPECT_EQ(korvex_cmd_read_line(line_cmd.c_str(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "wl7");
    kill(tool.pid("bg.pid"), SIGKILL);
    EXPECT_EQ(korvex_exec_cmd("sleep 300 >/dev/null 2>&1 & echo $! >'" + bgfile + "'; exit 3"), 1);
    bg = tool.pid("bg.pid");
    EXPECT_FALSE(gone(bg));
    kill(bg, SIGKILL);
    EXPECT_FALSE(log.contains("timed out")) << log.dump();
}

} // namespace

TEST(CmdTimeLimit, HungToolStoppedWithItsGroup)
{
    expect_hung_tool_stopped();
}

TEST(CmdTimeLimit, CaptureOfHungToolFails)
{
    TimeLimit limit(2);
    HungTool tool;
    LogCapture log;
    char buf[64];
    strcpy(buf, "untouched");
    // NULL as for a pipe that cannot be opened, but only the runner's line:
    // the "popen ... fail!" line would carry the whole command.
    EXPECT_EQ(get_cmd_result(tool.command(), buf, sizeof buf), nullptr);
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, tool.line())) << log.dump();
    EXPECT_TRUE(ends(tool.pid("bg.pid")));

    log.clear();
    errno = 0;
    EXPECT_EQ(korvex_cmd_read_line((tool.command() + " 2>/dev/null").c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, tool.line())) << log.dump();
    EXPECT_TRUE(ends(tool.pid("bg.pid")));
    EXPECT_FALSE(log.contains("secret")) << log.dump();
}

TEST(CmdTimeLimit, CommandNamedByTwoWordsAtMost)
{
    TimeLimit limit(1);
    struct {
        const char *cmd;
        const char *name;
    } cases[] = {
        {"  sleep\t30 # 'secret'", "sleep 30"},
        // A quoted or expanded word is data, never named.
        {"true 'secret'; sleep 30", "true"},
        {"true x\"$HOME\"; sleep 30", "true x"},
        {"sleep 30;echo secret", "sleep 30"},
        {"sleep 30|cat", "sleep 30"},
        {"KEY=secret sleep 30", "KEY"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(korvex_exec_cmd(c.cmd), 1) << c.cmd;
        EXPECT_EQ(log.text(),
                  std::string("command '") + c.name + "' timed out after 1 s, stopped\n")
            << c.cmd;
    }
}

TEST(CmdTimeLimit, ChattyCommandsCapturedWithoutHanging)
{
    TimeLimit limit(30); // reached only if the writer is never stopped
    IgnoredSigpipe daemon_like;
    LogCapture log;
    std::string want;
    for (int i = 0; i < 31; ++i)
        want += "y\n";
    want += "y";
    char buf[64];
    EXPECT_STREQ(get_cmd_result("yes", buf, sizeof buf), want.c_str());
    // A shell loop ignores its write errors: only SIGPIPE, restored for the
    // command, ends it once the pipe is closed.
    EXPECT_STREQ(get_cmd_result("while :; do echo y; done", buf, sizeof buf), want.c_str());
    EXPECT_EQ(korvex_cmd_read_line("while :; do echo y; done", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "y");
    EXPECT_FALSE(log.contains("timed out")) << log.dump();
}

TEST(CmdTimeLimit, OrdinaryCommandsUnchanged)
{
    TimeLimit limit(30);
    LogCapture log;
    char buf[64];
    EXPECT_EQ(korvex_exec_cmd("true"), 0);
    EXPECT_EQ(korvex_exec_cmd("exit 3"), 1);
    EXPECT_EQ(korvex_exec_cmd("kill -9 $$"), 0);
    // Standard error is not captured; pipelines and exec work as in a shell.
    EXPECT_STREQ(get_cmd_result("echo out; echo err >&2", buf, sizeof buf), "out");
    EXPECT_STREQ(get_cmd_result("printf 'a\\nb\\n' | tail -n 1", buf, sizeof buf), "b");
    EXPECT_STREQ(get_cmd_result("exec echo abc", buf, sizeof buf), "abc");
    // A command that closes its output and goes on is waited for.
    EXPECT_STREQ(get_cmd_result("echo x; exec >&-; sleep 0.2; exit 4", buf, sizeof buf), "x");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(CmdTimeLimit, BackgroundChildNotWaitedFor)
{
    expect_background_child_not_waited_for();
}

TEST(CmdTimeLimit, LimitIsAtLeastOneSecond)
{
    korvex_cmd_set_timeout(0);
    EXPECT_EQ(korvex_cmd_timeout(), 1);
    korvex_cmd_set_timeout(-5);
    EXPECT_EQ(korvex_cmd_timeout(), 1);
    korvex_cmd_set_timeout(KORVEX_CMD_TIMEOUT_DEFAULT);
    EXPECT_EQ(korvex_cmd_timeout(), 120);
}

// On a kernel without pidfd_open the runner polls waitpid instead.
TEST(CmdTimeLimit, WithoutPidfd)
{
    bool filtered = on_thread_where_failing(SYS_pidfd_open, SYS_pidfd_open, ENOSYS, [] {
        expect_hung_tool_stopped();
        expect_background_child_not_waited_for();
        char buf[16];
        EXPECT_STREQ(get_cmd_result("echo abc", buf, sizeof buf), "abc");
        EXPECT_EQ(korvex_exec_cmd("exit 3"), 1);
    });
    if (!filtered)
        GTEST_SKIP() << "no seccomp filter on this machine";
}

// No process can be made: the shell cannot start.
TEST(CmdTimeLimit, ShellThatCannotStart)
{
    bool filtered = on_thread_where_failing(SYS_clone3, SYS_clone, EAGAIN, [] {
        LogCapture log;
        EXPECT_EQ(korvex_exec_cmd("true"), -1);
        char buf[16];
        EXPECT_EQ(get_cmd_result("echo abc", buf, sizeof buf), nullptr);
        EXPECT_TRUE(log.has(LOG_ERR, "  popen echo abc fail! \n")) << log.dump();
        errno = 0;
        EXPECT_EQ(korvex_cmd_read_line("echo abc", buf, sizeof buf), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    });
    if (!filtered)
        GTEST_SKIP() << "no seccomp filter on this machine";
}

TEST(TextHelpers, AtoiValuesWithoutOverflow)
{
    struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"149\n", 149},
        {"  -7x", -7},
        {"+4", 4},
        {"abc", 0},
        {"", 0},
        {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(korvex_atoi(c.text), c.value) << c.text;
}

#include "core/cmd.h"
#include "test_support.h"

#include <cstring>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>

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

TEST(StatLog, StdoutExactlyAsFormatted)
{
    testing::internal::CaptureStdout();
    korvex_stat_log("%s=%s:%s", "mesh.re.conn.type", "button", "1");
    korvex_stat_log("%s=%s:%d", "mesh.re.conn.duration", "wireless", 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mesh.re.conn.type=button:1mesh.re.conn.duration=wireless:12");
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

/*
 * Checks how integer options are read through uci and what is used when the answer is missing or
 * wrong. ScopedRunner takes the place of the real command: a test puts replies in answers, keyed
 * by the command's text, and finds what was run in commands, while LogCapture holds the log lines.
 * The first tests call korvex_setting_int directly; the load tests call korvex_settings_load and
 * look at the process-wide time limit and clear_sync it sets. Those values outlive a test, so the
 * tests leave them at their defaults.
 */
#include "core/cmd.h"
#include "core/settings.h"
#include "test_support.h"

#include <optional>

using namespace korvex_test;

namespace
{

constexpr const char *CMD_TIMEOUT_GET = "uci -q get korvex-discovery.main.cmd_timeout";

} // namespace

// The whole answer, less one final newline, must be a number within the range. Nothing is trimmed
// or cut to fit: " 5" and 601 both give 120 with a log line. An empty answer means not set and
// gives 120 silently.
TEST(Settings, IntegerOption)
{
    struct {
        std::optional<std::string> answer; // nullopt: the pipe cannot be opened
        int want;
        bool logged;
    } cases[] = {
        {"30\n", 30, false},
        {"1\n", 1, false},
        {"600", 600, false},
        {"", 120, false},   // not set: uci -q prints nothing
        {"\n", 120, false}, // set but empty
        {"abc\n", 120, true},
        {"12abc\n", 120, true},
        {" 5\n", 120, true},
        {"5 5\n", 120, true}, // a list
        {"0x10\n", 120, true},
        {"-\n", 120, true},
        {"0\n", 120, true},
        {"-5\n", 120, true},
        {"601\n", 120, true},
        {"99999999999999999999\n", 120, true},
        {std::string(70, '1'), 120, true}, // more than the reader keeps
    };
    for (const auto &c : cases) {
        // A new runner for each row, so that commands holds just this row's call.
        ScopedRunner r;
        r->answers[CMD_TIMEOUT_GET] = c.answer;
        LogCapture log;
        EXPECT_EQ(korvex_setting_int(KORVEX_SETTING_CMD_TIMEOUT, 120, 1, 600), c.want)
            << c.answer.value_or("<no pipe>");
        EXPECT_EQ(r->commands, std::vector<std::string>{CMD_TIMEOUT_GET});
        if (c.logged) {
            // The reader keeps 63 characters, so 70 ones are quoted as 63. The newline is dropped
            // after the cut, and each row that logs has an answer to take this from.
            std::string text = c.answer->substr(0, 63);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            EXPECT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_TRUE(log.has(LOG_ERR, "korvex-discovery.main.cmd_timeout: '" + text +
                                             "' is not a number from 1 to 600, using 120\n"))
                << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

// A pipe that cannot be opened is not a wrong value, so no complaint about the number may follow
// the capture's line.
TEST(Settings, NoPipeGivesDefault)
{
    ScopedRunner r;
    r->fail_pipe = true;
    LogCapture log;
    EXPECT_EQ(korvex_setting_int(KORVEX_SETTING_MAX_AGENTS, 64, 1, 1000), 64);
    // Only the capture's own failure line.
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_TRUE(log.contains("popen uci -q get korvex-discovery.main.max_agents fail!"))
        << log.dump();
}

// A minus sign is accepted when the range allows it: -3 lies between -10 and 10.
TEST(Settings, OtherOptionsFromTheSamePlace)
{
    ScopedRunner r;
    r->answers["uci -q get korvex-discovery.main.max_agents"] = "-3\n";
    EXPECT_EQ(korvex_setting_int(KORVEX_SETTING_MAX_AGENTS, 64, -10, 10), -3);
    EXPECT_EQ(r->commands, std::vector<std::string>{"uci -q get korvex-discovery.main.max_agents"});
}

// clear_sync as read at start: 0 or 1; anything else, or nothing, is the
// default 1, a wrong value with a line.
TEST(Settings, LoadReadsClearSync)
{
    struct Case {
        std::optional<std::string> value;
        int want;
        bool said;
    } cases[] = {
        {"0\n", 0, false}, {"1\n", 1, false},  {std::nullopt, 1, false},
        {"2\n", 1, true},  {"off\n", 1, true}, {"-1\n", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedRunner r;
        LogCapture log;
        if (c.value)
            r->answers["uci -q get korvex-discovery.main.clear_sync"] = *c.value;
        korvex_set_clear_sync(c.want ? 0 : 1); // the opposite: the load sets it
        korvex_settings_load();
        EXPECT_EQ(korvex_clear_sync(), c.want);
        EXPECT_EQ(log.contains("korvex-discovery.main.clear_sync: '"), c.said) << log.dump();
    }
    // Puts back the default for the tests that run after this one in the same process.
    korvex_set_clear_sync(1);
}

TEST(Settings, LoadSetsTheCommandTimeLimit)
{
    {
        ScopedRunner r;
        r->answers[CMD_TIMEOUT_GET] = "7\n";
        korvex_settings_load();
        EXPECT_EQ(korvex_cmd_timeout(), 7);
        // The list is compared whole, so the load must run just these two commands in this order;
        // an option added to it needs an entry here.
        EXPECT_EQ(r->commands,
                  (std::vector<std::string>{CMD_TIMEOUT_GET,
                                            "uci -q get korvex-discovery.main.clear_sync"}));
    }
    {
        ScopedRunner r;
        LogCapture log;
        r->answers[CMD_TIMEOUT_GET] = "7 s\n";
        korvex_settings_load();
        // "7 s" is refused as a whole, not read as 7.
        EXPECT_EQ(korvex_cmd_timeout(), KORVEX_CMD_TIMEOUT_DEFAULT);
        EXPECT_TRUE(log.has(LOG_ERR,
                            "korvex-discovery.main.cmd_timeout: '7 s' is not a number from 1 "
                            "to 600, using 120\n"))
            << log.dump();
    }
    {
        ScopedRunner r;
        // A value other than the default, to show that a load with nothing set overwrites it.
        korvex_cmd_set_timeout(9);
        korvex_settings_load(); // not set: the default, not what was there
        EXPECT_EQ(korvex_cmd_timeout(), KORVEX_CMD_TIMEOUT_DEFAULT);
    }
}

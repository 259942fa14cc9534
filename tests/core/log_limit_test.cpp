// The rate limit of one kind of log line: the burst of a window, the count
// of what was held back, and the summary once quiet, before a new window
// and at flush. Time is the set clock; the quiet timer's callback is called
// as uloop calls it.
#include "core/log.h"
#include "core/log_limit.h"
#include "test_support.h"

#include <string>

using namespace korvex_test;

namespace
{

constexpr const char *FMT = "get pubkey for %s from kernel failed!\n";

std::string mac_of(int i)
{
    char m[18];
    snprintf(m, sizeof(m), "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return m;
}

std::string line_for(int i)
{
    return "get pubkey for " + mac_of(i) + " from kernel failed!\n";
}

std::string summary(unsigned n)
{
    return std::to_string(n) +
           " more lines like \"get pubkey for ... from kernel failed!\" suppressed (3 per 60 s "
           "are written)\n";
}

class LogLimitTest : public testing::Test
{
  protected:
    ScopedClock clock{500};
    LogCapture log;
    KorvexLogLimit limit{3, 60};

    void TearDown() override { uloop_timeout_cancel(limit.quiet_timer()); }

    void send(int i) { limit.log(LOG_ERR, FMT, mac_of(i).c_str()); }
    // As uloop runs an expired timer.
    void fire_quiet()
    {
        uloop_timeout *t = limit.quiet_timer();
        if (uloop_timeout_cancel(t) == 0)
            t->cb(t);
    }
    size_t lines() const { return log.lines().size(); }
};

} // namespace

TEST_F(LogLimitTest, BurstThenOneSummaryOnceQuiet)
{
    for (int i = 0; i < 300; i++)
        send(i);
    auto got = log.lines();
    ASSERT_EQ(got.size(), 3u) << log.dump();
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].text, line_for(static_cast<int>(i)));
        EXPECT_EQ(got[i].prio, LOG_ERR);
    }
    EXPECT_EQ(limit.held(), 297u);

    // Armed again at every held line: the summary comes a second after the last.
    int64_t left = uloop_timeout_remaining64(limit.quiet_timer());
    EXPECT_GT(left, KorvexLogLimit::QUIET_MS - 200);
    EXPECT_LE(left, KorvexLogLimit::QUIET_MS);
    fire_quiet();
    EXPECT_TRUE(log.has(LOG_ERR, summary(297))) << log.dump();
    EXPECT_EQ(lines(), 4u);
    EXPECT_EQ(limit.held(), 0u);
    EXPECT_EQ(uloop_timeout_remaining64(limit.quiet_timer()), -1);
    limit.flush(); // nothing more to say
    EXPECT_EQ(lines(), 4u);

    // Same window: the burst stays spent, and the next summary counts anew.
    clock.now += 59;
    send(400);
    send(401);
    EXPECT_EQ(lines(), 4u);
    fire_quiet();
    EXPECT_TRUE(log.has(LOG_ERR, summary(2))) << log.dump();
}

TEST_F(LogLimitTest, ANewWindowSaysWhatWasHeldThenWritesABurstAgain)
{
    for (int i = 0; i < 10; i++)
        send(i);
    clock.now += 60; // the window has passed, no quiet timer ran
    send(100);
    auto got = log.lines();
    ASSERT_EQ(got.size(), 5u) << log.dump();
    EXPECT_EQ(got[3].text, summary(7)) << "said before the new window's first line";
    EXPECT_EQ(got[4].text, line_for(100));
    send(101);
    send(102);
    send(103);
    EXPECT_EQ(lines(), 7u);
    EXPECT_EQ(limit.held(), 1u);
}

// However the lines come, a flood of N costs at most the burst and one
// summary per window while no quiet second passes.
TEST_F(LogLimitTest, LinesPerWindowAreBounded)
{
    struct Case {
        const char *what;
        int count;
        int seconds_apart_every_50; // the clock moves this much every 50 lines
        size_t most_lines;
    } cases[] = {
        {"300 in one second", 300, 0, 3 + 1},
        {"300 over 30 s", 300, 5, 3 + 1},
        {"300 over 150 s: three windows", 300, 25, 3 * (3 + 1)},
        {"one line", 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        limit.reset();
        log.clear();
        clock.now += 1000;
        for (int i = 0; i < c.count; i++) {
            if (i && i % 50 == 0)
                clock.now += c.seconds_apart_every_50;
            send(i);
        }
        limit.flush();
        EXPECT_LE(lines(), c.most_lines) << log.dump();
        EXPECT_EQ(log.lines()[0].text, line_for(0)) << "the first is always written";
        size_t said = 0, held = 0;
        for (const auto &l : log.lines()) {
            if (l.text.find(" more lines like ") == std::string::npos) {
                said++;
                continue;
            }
            held += std::stoul(l.text);
        }
        EXPECT_EQ(said + held, static_cast<size_t>(c.count)) << "every line written or counted";
    }
}

TEST_F(LogLimitTest, ResetStartsAFreshWindowAfterSayingWhatWasHeld)
{
    for (int i = 0; i < 5; i++)
        send(i);
    limit.reset();
    EXPECT_TRUE(log.has(LOG_ERR, summary(2))) << log.dump();
    EXPECT_EQ(uloop_timeout_remaining64(limit.quiet_timer()), -1);
    send(7); // same second, fresh window
    EXPECT_TRUE(log.has(LOG_ERR, line_for(7))) << log.dump();
}

TEST(LogLimitLabel, ConversionsShowAsDotsAndArgumentsNeverAppear)
{
    ScopedClock clock{10};
    LogCapture log;
    KorvexLogLimit limit{1, 60};
    for (int i = 0; i < 3; i++)
        limit.log(LOG_WARNING, "%s %-8s took %5.1f%% of %lu, secret %d\n", "a", "b", 1.5, 7ul,
                  4242);
    limit.flush();
    ASSERT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_EQ(log.lines()[1].text, "2 more lines like \"... ... took ...% of ..., secret ...\" "
                                   "suppressed (1 per 60 s are written)\n");
    EXPECT_EQ(log.lines()[1].prio, LOG_WARNING);
    EXPECT_EQ(log.occurrences("4242"), 1u);
}

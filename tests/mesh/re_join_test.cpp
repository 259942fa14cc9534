// The join worker against a test CAP: time-out, retries, source checks, the
// two ends, FIN failures and the quoting of the re_connect command.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "core/mesh_lock.h"
#include "mesh/re_join.h"
#include "rejoin_support.h"

using namespace rejoin_test;

namespace
{

constexpr const char *CLEAN = "/usr/sbin/vorlink.sh re_connect_clean";
constexpr const char *RE_INIT = "/usr/sbin/vorlink.sh re_init_bsd ";

class WorkerTest : public JoinTest
{
};

TEST_F(WorkerTest, SilentCapTimesOutAfterTheLimit)
{
    cap->otherwise = Answer::None;
    ASSERT_EQ(offer(default_cfg()), 0);
    EXPECT_NE(state(), RE_JOIN_IDLE); // 1 or already 3: the worker waits for the CAP
    ASSERT_TRUE(run_until([] { return korvex_init_sync_timer.pending; }, 3000))
        << "the arm request did not reach the loop";
    // The exchange's limit is 160 s.
    EXPECT_GT(uloop_timeout_remaining64(&korvex_init_sync_timer), 150000);
    EXPECT_LE(uloop_timeout_remaining64(&korvex_init_sync_timer), 160000);
    ASSERT_TRUE(wait_idle());

    // A REQ every 8 s (a 5 s window, a 3 s pause) from 0 to 160 s; the
    // limit ends the last window.
    EXPECT_EQ(cap->limit_fired, 1);
    ASSERT_EQ(cap->reqs, 21);
    for (size_t i = 1; i < cap->req_times.size(); i++)
        EXPECT_EQ(cap->req_times[i] - cap->req_times[i - 1], 8000) << "REQ " << i;
    EXPECT_EQ(log->occurrences("init sync timeout\n"), 1u);
    // Right after it, what the window saw: nothing came back.
    const std::string counts = "init sync: 21 requests sent to 127.0.0.1:5999, 0 answered, 0 "
                               "answers refused, 21 unanswered\n";
    EXPECT_TRUE(log->has(LOG_ERR, counts)) << log->dump().substr(0, 3000);
    EXPECT_EQ(log->index(counts), log->index("init sync timeout\n") + 1);
    EXPECT_EQ(log->occurrences("recvfrom 127.0.0.1:5999 failed, retry!!!\n"), 21u);
    EXPECT_EQ(runner.count("lumask mesh_join "), 21u);
    EXPECT_EQ(runner.count("lumask mesh_finish "), 1u);
    EXPECT_EQ(runner.recorded().back(), CLEAN);
    EXPECT_EQ(runner.count(CLEAN), 1u);
    EXPECT_EQ(runner.count_prefix("/usr/sbin/vorlink.sh re_init"), 0u);
    EXPECT_EQ(cap->fins, 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
    EXPECT_EQ(initted(), 0);
    EXPECT_FALSE(korvex_init_sync_timer.pending);
}

TEST_F(WorkerTest, ApplyFailureIsRetriedThenJoins)
{
    runner.re_init_results({1 << 8, 0});
    ASSERT_EQ(offer(default_cfg()), 0);
    EXPECT_TRUE(file_exists(KORVEX_MESH_LOCK_FILE));
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(cap->reqs, 2);
    EXPECT_EQ(runner.count_prefix(RE_INIT), 2u);
    // The failure is said once, and the retry comes two seconds later.
    EXPECT_EQ(log->occurrences("handle INIT_SYNC_MSG_RESP from 127.0.0.1 failed: the "
                               "re-initialisation script exited non-zero, retry!!!\n"),
              1u);
    EXPECT_EQ(cap->req_times[1] - cap->req_times[0], 2000);
    EXPECT_EQ(cap->fins, KORVEX_RE_JOIN_FIN_COPIES);
    EXPECT_EQ(log->occurrences("Connectted to fake-bh-ssid[02:11:22:33:44:55] succeed!\n"), 1u);
    EXPECT_TRUE(log->contains(
        "Connectted to fake-bh-ssid[02:11:22:33:44:55] succeed, starting init_sync!\n"));
    EXPECT_FALSE(log->contains("init sync timeout"));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
    EXPECT_EQ(initted(), 1);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(runner.count(CLEAN), 0u);
    // The configuration text reaches the apply step, never the log.
    EXPECT_FALSE(log->contains("fake-initbuf"));
    EXPECT_FALSE(log->contains("fakepass"));
    ASSERT_TRUE(run_until([] { return !korvex_init_sync_timer.pending; }, 2000))
        << "the cancel request did not reach the loop";
}

// The FIN is not acknowledged: it goes out five times a second apart, so
// that the CAP hears of the join even when some copies are lost; the RE's
// own success is still said once, and the join ends after the last copy.
TEST_F(WorkerTest, FinGoesOutFiveTimesASecondApart)
{
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(cap->reqs, 1);
    EXPECT_EQ(cap->fins, 5);
    // The only pauses of a join answered at once: the four between copies.
    EXPECT_EQ(tb->sleeps(), std::vector<int>(4, 1000));
    EXPECT_EQ(log->occurrences("Connectted to fake-bh-ssid[02:11:22:33:44:55] succeed!\n"), 1u);
    EXPECT_FALSE(log->contains("send INIT_SYNC_MSG_FIN"));
    EXPECT_FALSE(log->contains("init sync: "));
    EXPECT_EQ(initted(), 1);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(WorkerTest, AnswersFromAnotherPortOrAddressAreIgnored)
{
    cap->script = {Answer::FromOtherPort, Answer::FromOtherAddr, Answer::Good};
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());

    // Each ignored datagram leaves the REQ unanswered: its window runs out
    // and the next REQ follows the pause.
    EXPECT_EQ(cap->reqs, 3);
    EXPECT_EQ(log->occurrences("recvfrom 127.0.0.1:5999 failed, retry!!!\n"), 2u);
    EXPECT_EQ(cap->req_times[1] - cap->req_times[0], 8000);
    EXPECT_EQ(cap->req_times[2] - cap->req_times[1], 8000);
    auto inits = runner.with_prefix(RE_INIT);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].find("EVIL"), std::string::npos);
    EXPECT_FALSE(log->contains("client not support msg type"));
    EXPECT_FALSE(log->contains("invalid msglen"));
    EXPECT_EQ(initted(), 1);
}

TEST_F(WorkerTest, ForeignBurstCostsNoExtraRequest)
{
    // The answer ends the window, whatever came before it.
    cap->script = {Answer::ForeignThenGood};
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle(20000));

    EXPECT_EQ(cap->foreign_sent, cap->foreign_burst);
    EXPECT_EQ(cap->reqs, 1);
    auto inits = runner.with_prefix(RE_INIT);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].find("EVIL"), std::string::npos);
    EXPECT_FALSE(log->contains("recvfrom"));
    EXPECT_FALSE(log->contains("client not support msg type"));
    EXPECT_FALSE(log->contains("invalid msglen"));
    EXPECT_EQ(cap->fins, KORVEX_RE_JOIN_FIN_COPIES);
    EXPECT_EQ(initted(), 1);
}

TEST_F(WorkerTest, ForeignStreamNeitherAnswersNorExtendsTheWindow)
{
    // Others' datagrams arrive 1, 2 and 3 s into every window; each window
    // still closes 5 s after its REQ, and only then does the next REQ go out
    // (after the pause). A window restarted by each datagram would close 3 s
    // later.
    cap->otherwise = Answer::None;
    cap->foreign_per_window = 3;
    tb->datagram_delay(1000);
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());

    size_t closed = log->occurrences("recvfrom 127.0.0.1:5999 failed, retry!!!\n");
    EXPECT_EQ(cap->reqs, 21);
    EXPECT_EQ(closed, size_t(cap->reqs));
    EXPECT_EQ(cap->foreign_sent, 3 * cap->reqs);
    for (size_t i = 1; i < cap->req_times.size(); i++)
        EXPECT_EQ(cap->req_times[i] - cap->req_times[i - 1], 8000) << "REQ " << i;
    EXPECT_EQ(log->occurrences("init sync timeout\n"), 1u);
    // Others' datagrams are no answers.
    EXPECT_TRUE(log->has(LOG_ERR, "init sync: 21 requests sent to 127.0.0.1:5999, 0 answered, 0 "
                                  "answers refused, 21 unanswered\n"));
    EXPECT_EQ(runner.count_prefix(RE_INIT), 0u);
    EXPECT_EQ(initted(), 0);
}

TEST_F(WorkerTest, WrongTypeOrLengthIsRetriedAfterASecond)
{
    // No window running out and not the 3 s pause: each refused answer is
    // followed by a 1 s pause, then the next REQ.
    cap->script = {Answer::WrongType, Answer::WrongLen, Answer::Short, Answer::Oversize,
                   Answer::Good};
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(cap->reqs, 5);
    for (size_t i = 1; i < cap->req_times.size(); i++)
        EXPECT_EQ(cap->req_times[i] - cap->req_times[i - 1], 1000) << "REQ " << i;
    // The four pauses, then the four between the FIN's copies.
    EXPECT_EQ(tb->sleeps(), std::vector<int>(8, 1000));
    // Cut to the 2048 bytes its header claims, it is still refused.
    EXPECT_TRUE(log->contains("invalid msglen, recvd len: 3000, msg->len: 2048\n"));
    EXPECT_TRUE(log->contains("client not support msg type 16\n"));
    size_t n = resp_bytes(cap->json).size();
    EXPECT_TRUE(log->contains("invalid msglen, recvd len: " + std::to_string(n) +
                              ", msg->len: " + std::to_string(n + 1) + "\n"));
    EXPECT_TRUE(log->contains("invalid msglen, recvd len: 3, msg->len: 0\n"));
    EXPECT_FALSE(log->contains("recvfrom"));
    EXPECT_EQ(runner.count_prefix(RE_INIT), 1u);
    EXPECT_EQ(initted(), 1);
}

// A CAP that answers every REQ at once, and wrongly: the RE keeps asking for
// the whole 160 s window, one REQ a second, each costing one LED command and
// the refusal's own lines; then the window ends the join as a silent CAP's.
struct JunkCase {
    const char *name;
    Answer answer;
    std::string json;    // the answer's text; empty: the fixture's good one
    std::string refusal; // the line logged once per refused answer
};

class JunkCapTest : public JoinTest, public ::testing::WithParamInterface<JunkCase>
{
};

TEST_P(JunkCapTest, IsAskedOnceASecondForTheWholeWindow)
{
    const JunkCase &c = GetParam();
    cap->otherwise = c.answer;
    if (!c.json.empty())
        cap->json = c.json;
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle(60000));

    // REQs at 0, 1, ... 160 s; the last, past the limit, finds it fired.
    EXPECT_EQ(cap->limit_fired, 1);
    ASSERT_EQ(cap->reqs, 161);
    for (size_t i = 1; i < cap->req_times.size(); i++)
        ASSERT_EQ(cap->req_times[i] - cap->req_times[i - 1], 1000) << "REQ " << i;
    const size_t refused = size_t(cap->reqs) - 1;
    EXPECT_EQ(log->occurrences(c.refusal), refused) << log->dump().substr(0, 2000);
    EXPECT_EQ(runner.count("lumask mesh_join "), size_t(cap->reqs));
    // At most four lines a refused answer (progress, reason, check, retry).
    EXPECT_LE(log->lines().size(), 4 * refused + 10);
    EXPECT_EQ(log->occurrences("init sync timeout\n"), 1u);
    // Every answer came and was refused; the last REQ met the limit.
    EXPECT_TRUE(log->has(LOG_ERR, "init sync: 161 requests sent to 127.0.0.1:5999, 160 answered, "
                                  "160 answers refused, 1 unanswered\n"));
    EXPECT_EQ(runner.count_prefix("/usr/sbin/vorlink.sh re_init"), 0u);
    EXPECT_EQ(runner.count(CLEAN), 1u);
    EXPECT_EQ(cap->fins, 0);
    EXPECT_EQ(initted(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

std::string refused_json()
{
    std::string j = good_json();
    j.replace(j.find("fakepass2g"), 10, "fake#pass");
    return j;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, JunkCapTest,
    ::testing::Values(
        JunkCase{"WrongType", Answer::WrongType, "", "client not support msg type 16\n"},
        JunkCase{"WrongLen", Answer::WrongLen, "", "invalid msglen, recvd len: "},
        JunkCase{"Short", Answer::Short, "", "invalid msglen, recvd len: 3, msg->len: 0\n"},
        JunkCase{"Oversize", Answer::Oversize, "",
                 "invalid msglen, recvd len: 3000, msg->len: 2048\n"},
        JunkCase{"NotJson", Answer::Good, "not json", "init sync answer is no valid JSON\n"},
        JunkCase{"NotAnObject", Answer::Good, "[1,2,3]", "format error, no bsd\n"},
        JunkCase{"RefusedText", Answer::Good, refused_json(),
                 "check injection failed: forbidden character '#'\n"}),
    [](const ::testing::TestParamInfo<JunkCase> &i) { return std::string(i.param.name); });

// A re-initialisation script that fails every time is run again every two
// seconds, not in a loop, each failure logged once; the window stays 160 s.
TEST_F(WorkerTest, FailingReInitIsRunEveryTwoSeconds)
{
    runner.re_init_results(std::deque<int>(400, 1 << 8));
    std::vector<int64_t> runs;
    runner.on_command([&](const std::string &c) {
        if (c.rfind(RE_INIT, 0) == 0)
            runs.push_back(tb->now());
    });
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle(60000));
    runner.on_command(nullptr);

    EXPECT_EQ(cap->limit_fired, 1);
    // Runs at 0, 2, ... 158 s; the REQ at 160 s finds the limit fired.
    ASSERT_EQ(runs.size(), 80u);
    EXPECT_EQ(cap->reqs, 81);
    for (size_t i = 1; i < runs.size(); i++)
        ASSERT_EQ(runs[i] - runs[i - 1], 2000) << "run " << i;
    EXPECT_EQ(log->occurrences("handle INIT_SYNC_MSG_RESP from 127.0.0.1 failed: the "
                               "re-initialisation script exited non-zero, retry!!!\n"),
              runs.size());
    // A progress and a failure line a run, and the join's own few.
    EXPECT_LE(log->lines().size(), 2 * runs.size() + 10);
    EXPECT_EQ(log->occurrences("init sync timeout\n"), 1u);
    EXPECT_TRUE(log->has(LOG_ERR, "init sync: 81 requests sent to 127.0.0.1:5999, 80 answered, "
                                  "80 answers refused, 1 unanswered\n"));
    EXPECT_EQ(cap->fins, 0);
    EXPECT_EQ(runner.count(CLEAN), 1u);
    EXPECT_EQ(initted(), 0);
    EXPECT_FALSE(log->contains("fakepass"));
}

TEST_F(WorkerTest, FinIsTriedSixTimesThenTheWorkerGoesOn)
{
    runner.on_command([](const std::string &c) {
        if (c.rfind(RE_INIT, 0) == 0)
            loopback_reachable(false);
    });
    ASSERT_EQ(offer(default_cfg()), 0);
    bool idle = wait_idle();
    loopback_reachable(true);
    ASSERT_TRUE(idle);

    EXPECT_EQ(log->occurrences(std::string("send INIT_SYNC_MSG_FIN to 127.0.0.1:5999 failed: ") +
                               std::strerror(ENETUNREACH) + ", retry a later!\n"),
              6u);
    // 3 s after each.
    EXPECT_EQ(tb->sleeps(), std::vector<int>(6, 3000));
    EXPECT_EQ(cap->fins, 0);
    EXPECT_EQ(state(), RE_JOIN_IDLE);
    EXPECT_EQ(initted(), 1);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(WorkerTest, AppliedButNotInitialisedCleansUp)
{
    runner.set_initted_on_apply(false);
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(cap->fins, KORVEX_RE_JOIN_FIN_COPIES);
    EXPECT_EQ(runner.count_prefix(RE_INIT), 1u);
    EXPECT_TRUE(log->contains(
        "Connectted to fake-bh-ssid[02:11:22:33:44:55] succeed, but init_sync failed!\n"));
    EXPECT_EQ(runner.recorded().back(), CLEAN);
    EXPECT_EQ(state(), RE_JOIN_IDLE);
    EXPECT_EQ(initted(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));

    // Not initialised: the next offer joins again.
    runner.set_initted_on_apply(true);
    ASSERT_EQ(offer(default_cfg()), 0);
    EXPECT_NE(state(), RE_JOIN_IDLE); // 1 or already 3: the worker waits for the CAP
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(initted(), 1);
}

// Out of memory on the worker (here in the apply step): the join ends as a
// failed one, cleaned up, its limit cancelled, the lock released, and the
// next offer joins.
TEST_F(WorkerTest, OutOfMemoryEndsTheJoinCleanly)
{
    runner.on_command([](const std::string &c) {
        if (c.rfind(RE_INIT, 0) == 0)
            throw std::bad_alloc();
    });
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());
    runner.on_command(nullptr);

    EXPECT_TRUE(log->has(LOG_ERR, "korvex_re_connect_handle: out of memory\n"));
    EXPECT_EQ(runner.count("lumask mesh_finish "), 1u);
    EXPECT_EQ(runner.recorded().back(), CLEAN);
    EXPECT_EQ(cap->fins, 0);
    EXPECT_EQ(initted(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_TRUE(run_until([] { return !korvex_init_sync_timer.pending; }, 2000))
        << "the cancel request did not reach the loop";

    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(initted(), 1);
}

TEST_F(WorkerTest, AlreadyInitialisedRouterEndsAtOnce)
{
    runner.set_initted(true);
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());

    EXPECT_TRUE(log->contains("RE has inited, exit..."));
    EXPECT_EQ(runner.count_prefix("/usr/sbin/vorlink.sh"), 0u);
    EXPECT_EQ(cap->reqs, 0);
    EXPECT_EQ(initted(), 1);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(WorkerTest, ReConnectCarriesEveryTextLiterally)
{
    BackhaulConfig cfg = default_cfg();
    std::snprintf(cfg.ssid_bh, sizeof(cfg.ssid_bh), "%s", "it's a 'test'");
    std::snprintf(cfg.pswd_bh, sizeof(cfg.pswd_bh), "%s", "p'w;$(false)`x`\\");
    std::snprintf(cfg.mgmt_bh, sizeof(cfg.mgmt_bh), "%s", "psk2");
    cfg.locate[0] = '\0';
    cfg.channel = 0;
    // A failing script ends the join right after the command.
    std::string expect = "/usr/sbin/vorlink.sh re_connect 'it'\\''s a '\\''test'\\''' "
                         "'p'\\''w;$(false)`x`\\' 'psk2' '127.0.0.1' '0' '5g'";
    runner.status(expect, 1 << 8);
    ASSERT_EQ(offer(cfg, "5g"), 0);
    ASSERT_TRUE(wait_idle());

    auto rc = runner.with_prefix("/usr/sbin/vorlink.sh re_connect ");
    ASSERT_EQ(rc.size(), 1u);
    EXPECT_EQ(rc[0], expect);
    // An empty label is sent as Base64 of "default".
    EXPECT_EQ(runner.count("/usr/bin/lua /usr/sbin/pelomar.lua locale 'ZGVmYXVsdA=='"), 1u);
    EXPECT_TRUE(log->contains("Connectted to it's a 'test'[02:11:22:33:44:55] failed!\n"));
    EXPECT_EQ(runner.recorded().back(), CLEAN);
    EXPECT_EQ(cap->reqs, 0);
    EXPECT_EQ(initted(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));

    // A real shell hands the script exactly the texts.
    std::string argv_cmd =
        "printf '<%s>\\n' " + rc[0].substr(std::strlen("/usr/sbin/vorlink.sh re_connect "));
    FILE *f = popen(argv_cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    EXPECT_EQ(out, "<it's a 'test'>\n<p'w;$(false)`x`\\>\n<psk2>\n<127.0.0.1>\n<0>\n<5g>\n");
}

TEST_F(WorkerTest, FrequencyAndLabelReachTheScripts)
{
    BackhaulConfig cfg = default_cfg();
    runner.status("/usr/sbin/vorlink.sh re_connect 'fake-bh-ssid' 'fake-bh-key' 'psk2' "
                  "'127.0.0.1' '5180' '5g'",
                  1 << 8);
    ASSERT_EQ(offer(cfg), 0);
    ASSERT_TRUE(wait_idle());
    // "Kitchen" in Base64.
    EXPECT_EQ(runner.count("/usr/bin/lua /usr/sbin/pelomar.lua locale 'S2l0Y2hlbg=='"), 1u);
    EXPECT_EQ(runner.count_prefix("/usr/sbin/vorlink.sh re_connect 'fake-bh-ssid' "
                                  "'fake-bh-key' 'psk2' '127.0.0.1' '5180' '5g'"),
              1u);
}

TEST_F(WorkerTest, RequestsCarryTheOwnMac)
{
    cap->script = {Answer::None};
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(cap->reqs, 2);
    for (const auto &m : cap->req_macs)
        EXPECT_EQ(std::memcmp(m.data(), OWN_MAC, 6), 0);
}

// The loop side of the time-out, called directly.
TEST_F(WorkerTest, TimeoutMarksOnlyARunningExchangeFailed)
{
    korvex_init_sync_timeout_cb(&korvex_init_sync_timer);
    EXPECT_EQ(state(), RE_JOIN_IDLE) << "a late expiry must not block later joins";

    pthread_mutex_lock(&korvex_reconn_ctx.mutex);
    korvex_reconn_ctx.state = RE_JOIN_SYNCING;
    pthread_mutex_unlock(&korvex_reconn_ctx.mutex);
    korvex_init_sync_timeout_cb(&korvex_init_sync_timer);
    EXPECT_EQ(state(), RE_JOIN_FAILED);

    pthread_mutex_lock(&korvex_reconn_ctx.mutex);
    korvex_reconn_ctx.state = RE_JOIN_IDLE;
    pthread_mutex_unlock(&korvex_reconn_ctx.mutex);
}

} // namespace

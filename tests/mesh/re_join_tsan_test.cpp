// The worker and the event loop side by side: arm and cancel requests through
// the channel, the time-out callback against a running worker, offers while a
// join runs, joins back to back with the time-out racing their end, and the
// bus's debug switch flipped while the worker logs. Meant to run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/log.h"
#include "core/mesh_lock.h"
#include "mesh/re_join.h"
#include "mesh/re_join_start.h"
#include "rejoin_support.h"

using namespace rejoin_test;

namespace
{

class LoopWorkerTest : public JoinTest
{
  protected:
    // The loop keeps serving while the worker runs: offers that must be
    // ignored, and reads of the shared state. The join may end between the
    // read and the offer; the offer is then a new one, from a CAP that left
    // nothing for us, and is refused without starting a join.
    bool serve_until_idle(int ms)
    {
        const uint8_t other[6] = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};
        return run_until(
            [&] {
                uint8_t s = state();
                if (s != RE_JOIN_IDLE && korvex_handle_cap_config_response(other, "2g") != 0) {
                    s = state();
                    EXPECT_EQ(s, RE_JOIN_IDLE) << "an offer during a join was not ignored";
                }
                return s == RE_JOIN_IDLE;
            },
            ms);
    }
};

TEST_F(LoopWorkerTest, JoinWithArmAndCancelThroughTheLoop)
{
    cap->script = {Answer::None, Answer::WrongType};
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(run_until([] { return korvex_init_sync_timer.pending; }, 3000));
    ASSERT_TRUE(serve_until_idle(10000));
    EXPECT_TRUE(run_until([] { return !korvex_init_sync_timer.pending; }, 2000));
    EXPECT_EQ(initted(), 1);
    EXPECT_EQ(cap->fins, KORVEX_RE_JOIN_FIN_COPIES);
    EXPECT_EQ(DriverOps::configs_calls, 1);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(LoopWorkerTest, TimeoutCallbackStopsARunningWorker)
{
    cap->otherwise = Answer::None;
    ASSERT_EQ(offer(default_cfg()), 0);
    ASSERT_TRUE(serve_until_idle(10000));
    EXPECT_TRUE(log->contains("init sync timeout\n"));
    EXPECT_EQ(initted(), 0);
    EXPECT_FALSE(korvex_init_sync_timer.pending);
}

TEST_F(LoopWorkerTest, BackToBackJoinsWithTheLimitRacingTheirEnd)
{
    // Every join ends not initialised, so the next offer may start again. The
    // loop fires the limit's timer a few turns into each join, as a loop whose
    // timer comes due mid-exchange would, so a join may time out or finish
    // just before or after it fires. Which of the two happens depends on the
    // machine's speed; that each join ends in exactly one of them does not.
    runner.set_initted_on_apply(false);
    const char *timed_out = "init sync timeout\n";
    const char *finished = "succeed, but init_sync failed!\n";
    size_t timeouts = 0, finishes = 0;
    for (int i = 0; i < 12; i++) {
        for (int k = 0; k < i % 4; k++)
            cap->script.push_back(Answer::None);
        cap->script.push_back(Answer::Good);
        ASSERT_EQ(offer(default_cfg()), 0) << "join " << i;
        int turns = 0;
        ASSERT_TRUE(run_until(
            [&] {
                if (++turns == 1 + i % 3 && korvex_init_sync_timer.pending) {
                    uloop_timeout_cancel(&korvex_init_sync_timer);
                    korvex_init_sync_timer.cb(&korvex_init_sync_timer);
                }
                return state() == RE_JOIN_IDLE;
            },
            10000))
            << "join " << i;
        EXPECT_EQ(initted(), 0);
        cap->script.clear();
        size_t t = log->occurrences(timed_out), f = log->occurrences(finished);
        EXPECT_EQ((t - timeouts) + (f - finishes), 1u)
            << "join " << i << " ended " << (t - timeouts) << " time(s) by time-out, "
            << (f - finishes) << " time(s) by its exchange";
        timeouts = t;
        finishes = f;
    }
    // Only a join that finished its exchange says goodbye to the CAP.
    const size_t fins = finishes * KORVEX_RE_JOIN_FIN_COPIES;
    EXPECT_TRUE(run_until([&] { return size_t(cap->fins) >= fins; }, 5000));
    EXPECT_EQ(size_t(cap->fins), fins);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    std::printf("12 joins: %zu timed out, %zu finished their exchange\n", timeouts, finishes);
}

// The bus method "debug" flips the switch on the loop thread while the
// worker's lines go through korvex_log, which reads it for every trace line:
// the worker traces each command it runs, and the loop flips the switch on
// every turn until the join is over.
TEST_F(LoopWorkerTest, DebugSwitchFlipsWhileTheWorkerLogs)
{
    runner.on_command([](const std::string &) { korvex_log(LOG_DEBUG, "command run\n"); });
    cap->script = {Answer::None, Answer::Good};
    ASSERT_EQ(offer(default_cfg()), 0);
    EXPECT_TRUE(run_until(
        [&] {
            debug = !debug;
            return state() == RE_JOIN_IDLE;
        },
        10000));
    debug = 0;
    runner.on_command(nullptr);
    EXPECT_EQ(initted(), 1);
    EXPECT_EQ(cap->fins, KORVEX_RE_JOIN_FIN_COPIES);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

} // namespace

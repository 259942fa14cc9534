/*
 * Reports are fed in through the fixture's report() or AddNewAgentToList, and the tests then look
 * at agentInfoHead, the two uloop timers and the recorded LED commands. Record ages come from
 * clock.now, which the tests move by hand, while the time left on a uloop timer really runs and is
 * therefore checked by range. An accepted report adds or refreshes a record and arms
 * agentDetectTimer, and a new agent may start the LED. AgentExistDetect is called directly in
 * place of the timer firing, to age records out and wind the LED down.
 */
#include "discovery_fixture.h"

using namespace korvex_test;

namespace
{

const uint8_t MAC_A[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t MAC_B[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
const uint8_t MAC_C[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x03};
const uint8_t OBSSID_A[6] = {0x06, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t ZERO[6] = {};

using AgentList = DiscoveryTest;

} // namespace

// The limit is exclusive and holds for node type 0 alone: 40 is dropped and 41 is listed, while
// type 1 at -90 and type 2 at 0 both get in. A dropped report must leave no trace, so the timers
// and commands are checked before the first accepted one.
TEST_F(AgentList, RssiThresholdForNodeTypeZero)
{
    {
        LogCapture log;
        debug = 1;
        report(MAC_A, 40, 0);
        EXPECT_TRUE(log.contains("RSSI is 40, less than threshold 40, ignore!!!\n")) << log.text();
    }
    EXPECT_EQ(agent_count(), 0u);
    EXPECT_FALSE(agentDetectTimer.pending);
    EXPECT_FALSE(ledBlinkTimer.pending);
    EXPECT_TRUE(cmds->commands.empty());
    report(MAC_A, 41, 0);
    EXPECT_EQ(agent_count(), 1u);
    report(MAC_B, -90, 1);
    report(MAC_C, 0, 2);
    EXPECT_EQ(agent_count(), 3u);
}

// The rssi of 90 is far above the type 0 limit, so it is the RE mode and not the signal that
// rejects the report.
TEST_F(AgentList, ReNetmodeDropsNodeTypeZero)
{
    korvex_netmode_set(NETMODE_RE);
    report(MAC_A, 90, 0);
    EXPECT_EQ(agent_count(), 0u);
    EXPECT_FALSE(agentDetectTimer.pending);
    EXPECT_TRUE(cmds->commands.empty());
    report(MAC_B, 10, 1);
    report(MAC_C, 10, 2);
    EXPECT_EQ(agent_count(), 2u);
}

TEST_F(AgentList, NewRecordFields)
{
    clock.now = 500;
    // The last argument is need_sync. It is 7 so that a plain copy of the value would fail the
    // check below.
    report(MAC_A, 60, 1, OBSSID_A, 7);
    AgentInfo *a = agent(MAC_A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rssi, 60);
    EXPECT_EQ(memcmp(a->obssid, OBSSID_A, 6), 0);
    EXPECT_EQ(a->mesh_ver, 4);
    EXPECT_EQ(a->first_uptime, 500);
    EXPECT_EQ(a->latest_uptime, 500);
    EXPECT_EQ(a->node_type, 1);
    EXPECT_STREQ(a->ssid, "ssid-x");
    EXPECT_STREQ(a->model, "model-y");
    EXPECT_EQ(a->need_sync, 1); // stored as 0 or 1
    EXPECT_EQ(a->re_config_requested, 0);
}

TEST_F(AgentList, TextsCutAndNullKeepsStored)
{
    // The ssid has 40 characters and keeps 32; the model has 26 and keeps 16, ending at p. Reading
    // both back as C strings also shows that the cut text is terminated.
    AddNewAgentToList(MAC_A, 60, 1, "0123456789012345678901234567890123456789",
                      "abcdefghijklmnopqrstuvwxyz", ZERO, 4, 0);
    AgentInfo *a = agent(MAC_A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->ssid), std::string("01234567890123456789012345678901"));
    EXPECT_EQ(std::string(a->model), std::string("abcdefghijklmnop"));
    // A null text in a later report means "not told" and must not wipe what is stored.
    AddNewAgentToList(MAC_A, 60, 1, nullptr, nullptr, nullptr, 4, 0);
    EXPECT_EQ(std::string(a->ssid), std::string("01234567890123456789012345678901"));
    EXPECT_EQ(std::string(a->model), std::string("abcdefghijklmnop"));
}

TEST_F(AgentList, FirstSeenOrder)
{
    report(MAC_C, 60, 1);
    report(MAC_A, 60, 1);
    report(MAC_B, 60, 1);
    // A repeated report refreshes the record where it stands. Were it moved to the tail, the order
    // would read 1, 2, 3.
    report(MAC_C, 61, 1);
    std::vector<uint8_t> order;
    AgentInfo *a;
    list_for_each_entry(a, &agentInfoHead, list)
    {
        order.push_back(a->mac[5]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{3, 1, 2}));
}

// Unlike a null text, an all-zero obssid is a value of its own and overwrites the stored one.
TEST_F(AgentList, ZeroObssidReplacesStored)
{
    report(MAC_A, 60, 1, OBSSID_A);
    report(MAC_A, 60, 1, ZERO);
    EXPECT_EQ(memcmp(agent(MAC_A)->obssid, ZERO, 6), 0);
}

// A jump of more than 15 either way is held back until at least 3 seconds have passed since the
// previous report; a change of up to 15 is taken at once. The log line prints the new value first
// and the stored one second.
TEST_F(AgentList, RssiHysteresis)
{
    clock.now = 100;
    report(MAC_A, 50, 1);
    clock.now = 102;
    debug = 1;
    {
        LogCapture log;
        report(MAC_A, 66, 1); // +16 two seconds later: kept
        EXPECT_TRUE(log.contains("[02:11:22:33:44:01]: rssi=[66-50], ts=102\n")) << log.text();
    }
    EXPECT_EQ(agent(MAC_A)->rssi, 50);
    // A held report still moves latest_uptime. The wait therefore counts from 102, and the report
    // at 105 is the first with a gap of 3 seconds.
    EXPECT_EQ(agent(MAC_A)->latest_uptime, 102);
    clock.now = 105;
    report(MAC_A, 66, 1); // three seconds after the previous report: taken
    EXPECT_EQ(agent(MAC_A)->rssi, 66);
    clock.now = 106;
    report(MAC_A, 51, 1); // -15 at once: taken
    EXPECT_EQ(agent(MAC_A)->rssi, 51);
    // The clock still stands at 106, so the gap is 0 and the 16-step drop from 51 to 35 is held.
    report(MAC_A, 35, 1); // -16 at once: kept
    EXPECT_EQ(agent(MAC_A)->rssi, 51);
}

TEST_F(AgentList, UpdateRssiDirect)
{
    AgentInfo a{};
    a.rssi = 0;
    a.latest_uptime = 0;
    update_rssi(&a, 80, 1); // a new record compares against 0 and uptime 0
    EXPECT_EQ(a.rssi, 0);
    // This passes only if the first call left latest_uptime at 0, giving a gap of 3. Moving
    // latest_uptime is thus the job of the code that calls update_rssi, not of update_rssi itself.
    update_rssi(&a, 80, 3);
    EXPECT_EQ(a.rssi, 80);
}

// A request is due when none was made yet, or when the agent has been silent for 5 seconds. An
// agent that keeps reporting is not asked again, however long ago the request was.
TEST_F(AgentList, NodeTypeTwoRequestQuietRule)
{
    clock.now = 100;
    report(MAC_A, 60, 2);
    AgentInfo *a = agent(MAC_A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->re_config_requested, 1);
    // Reported every second: never due.
    for (int t = 101; t <= 110; ++t) {
        // The check must come before the report, because the report sets latest_uptime to t and
        // would reduce the gap from 1 to 0.
        EXPECT_FALSE(AgentReConfigDue(a, t)) << t;
        clock.now = t;
        report(MAC_A, 60, 2);
    }
    // Silence of 4 s: not due; of 5 s: due.
    EXPECT_FALSE(AgentReConfigDue(a, 114));
    // The last report was at 110, so 115 gives exactly 5 seconds.
    EXPECT_TRUE(AgentReConfigDue(a, 115));
    AgentInfo fresh{};
    // Silence is 0 here; the record is due because re_config_requested is still 0.
    EXPECT_TRUE(AgentReConfigDue(&fresh, 0));
}

// The node type is changed within the existing record, so the count stays at 1.
TEST_F(AgentList, KnownAgentBecomingTypeOneIsNoNewCandidate)
{
    report(MAC_A, 60, 0);
    report(MAC_A, 60, 1);
    EXPECT_EQ(agent(MAC_A)->node_type, 1);
    EXPECT_EQ(agent_count(), 1u);
}

TEST_F(AgentList, DetectTimerArmedOnceFor10s)
{
    report(MAC_A, 60, 1);
    ASSERT_TRUE(agentDetectTimer.pending);
    int64_t rem = uloop_timeout_remaining64(&agentDetectTimer);
    EXPECT_GT(rem, 9000);
    EXPECT_LE(rem, 10000);
    // Cutting the timer to 500 ms makes a second arming visible: it would push the remaining time
    // back towards 10000.
    uloop_timeout_set(&agentDetectTimer, 500);
    report(MAC_B, 60, 1);
    EXPECT_LE(uloop_timeout_remaining64(&agentDetectTimer), 500); // left unchanged
}

TEST_F(AgentList, NewAgentStartsDiscoveryLed)
{
    need_lock_dir();
    debug = 1;
    LogCapture log;
    report(MAC_A, 60, 1);
    EXPECT_TRUE(log.contains("Find new 02:11:22:33:44:01 RSSI 60 nodetype 1 start blink led\n"))
        << log.text();
    EXPECT_EQ(cmds->commands, (std::vector<std::string>{"lumask mesh_discovery"}));
    ASSERT_TRUE(ledBlinkTimer.pending);
    EXPECT_GT(uloop_timeout_remaining64(&ledBlinkTimer), 119000);
    // A known agent runs no LED command.
    report(MAC_A, 60, 1);
    EXPECT_EQ(cmds->commands.size(), 1u);
}

// The LED start is put off while the lock is held and made up for later. It hangs on the change of
// lastMeshLockStatus from 990 to 0 between two runs, so the run at 1010 has to see the lock first.
// A third run sees 0 both times and does nothing.
TEST_F(AgentList, NewAgentWhileLockedThenReleased)
{
    need_lock_dir();
    clock.now = 1000;
    write_lock_file(990); // another pairing
    report(MAC_A, 60, 1);
    EXPECT_EQ(agent_count(), 1u);
    EXPECT_TRUE(cmds->commands.empty());
    EXPECT_FALSE(ledBlinkTimer.pending);
    clock.now = 1010;
    AgentExistDetect(&agentDetectTimer);
    EXPECT_EQ(lastMeshLockStatus, 990);
    EXPECT_TRUE(cmds->commands.empty());
    unlink(KORVEX_MESH_LOCK_FILE);
    clock.now = 1012;
    AgentExistDetect(&agentDetectTimer);
    EXPECT_EQ(cmds->commands, (std::vector<std::string>{"lumask mesh_discovery"}));
    EXPECT_TRUE(ledBlinkTimer.pending);
    EXPECT_GT(uloop_timeout_remaining64(&ledBlinkTimer), 119000);
    EXPECT_EQ(lastMeshLockStatus, 0);
    // Not again on the next run.
    AgentExistDetect(&agentDetectTimer);
    EXPECT_EQ(cmds->commands.size(), 1u);
}

// A record lives through 45 seconds of silence and goes at 46. The run that removes the last
// record still arms the timer for about 2 seconds, and the run after that finds the list empty,
// ends the LED and lets the timer rest.
TEST_F(AgentList, AgeingAt46)
{
    clock.now = 1000;
    report(MAC_A, 60, 1);
    debug = 1;
    clock.now = 1045;
    AgentExistDetect(&agentDetectTimer);
    EXPECT_EQ(agent_count(), 1u);
    EXPECT_TRUE(agentDetectTimer.pending);
    EXPECT_LE(uloop_timeout_remaining64(&agentDetectTimer), 2000);
    EXPECT_GT(uloop_timeout_remaining64(&agentDetectTimer), 1000);
    clock.now = 1046;
    {
        LogCapture log;
        AgentExistDetect(&agentDetectTimer);
        EXPECT_TRUE(log.contains("curent uptime is 1046 , node 02:11:22:33:44:01 last uptime is "
                                 "1000, timeout and removing\n"))
            << log.text();
    }
    EXPECT_EQ(agent_count(), 0u);
    EXPECT_TRUE(agentDetectTimer.pending); // one more run finds it empty
    // Drops the LED start recorded earlier, so that the finish command stands alone in the check
    // below.
    cmds->commands.clear();
    {
        LogCapture log;
        // uloop takes a timer off its list before running the callback, but a direct call does
        // not. Without this cancel, pending would still be set from the previous run.
        uloop_timeout_cancel(&agentDetectTimer);
        AgentExistDetect(&agentDetectTimer);
        EXPECT_TRUE(log.contains("No client detected in list now, stop LED blink again\n"));
        EXPECT_TRUE(log.contains("Trying stop LED blink... Mesh status 0\n"));
    }
    EXPECT_FALSE(agentDetectTimer.pending);
    EXPECT_EQ(cmds->commands, (std::vector<std::string>{"lumask mesh_finish"}));
    EXPECT_EQ(lastMeshLockStatus, 0);
    // The next accepted report arms it again for 10 s.
    report(MAC_B, 60, 1);
    EXPECT_GT(uloop_timeout_remaining64(&agentDetectTimer), 9000);
}

TEST_F(AgentList, LedCutShortWhenNoRecentAgent)
{
    clock.now = 1000;
    report(MAC_A, 60, 1);
    ASSERT_TRUE(ledBlinkTimer.pending || !have_lock_dir);
    // Set by hand so that the test also works where no lock directory let the LED start.
    uloop_timeout_set(&ledBlinkTimer, LED_BLINK_MS);
    // Keep the agent alive but first seen long ago.
    for (int t = 1040; t <= 1119; t += 40) {
        clock.now = t;
        // The loop runs for 1040 and 1080 only. That keeps each silence below 46 seconds, while
        // first_uptime stays at 1000.
        report(MAC_A, 60, 1);
    }
    clock.now = 1119;
    AgentExistDetect(&agentDetectTimer);
    EXPECT_GT(uloop_timeout_remaining64(&ledBlinkTimer), 1000); // 119 s old: still recent
    clock.now = 1120;
    AgentExistDetect(&agentDetectTimer);
    EXPECT_TRUE(ledBlinkTimer.pending);
    // The LED is not stopped on the spot. The timer is shortened to at most 1 ms and its callback
    // does the work.
    EXPECT_LE(uloop_timeout_remaining64(&ledBlinkTimer), 1);
}

// At 1125 the agent was first seen 125 seconds ago, which would cut a running LED timer. An idle
// timer must stay idle, or the shortening would arm it and set off a stop nobody needs.
TEST_F(AgentList, NoLedCutWhenTimerIdle)
{
    clock.now = 1000;
    report(MAC_A, 60, 1);
    uloop_timeout_cancel(&ledBlinkTimer);
    clock.now = 1030;
    report(MAC_A, 60, 1);
    clock.now = 1125;
    report(MAC_A, 60, 1);
    AgentExistDetect(&agentDetectTimer);
    EXPECT_FALSE(ledBlinkTimer.pending);
}

// With no lock the finish command goes out. With a lock stamped 995 the attempt is logged but no
// command is added, so the pairing keeps its LED.
TEST_F(AgentList, StopLedBlinkRespectsLock)
{
    need_lock_dir();
    clock.now = 1000;
    stopLEDBlink(nullptr);
    EXPECT_EQ(cmds->commands, (std::vector<std::string>{"lumask mesh_finish"}));
    write_lock_file(995);
    debug = 1;
    LogCapture log;
    stopLEDBlink(nullptr);
    EXPECT_TRUE(log.contains("Trying stop LED blink... Mesh status 995\n")) << log.text();
    EXPECT_EQ(cmds->commands.size(), 1u);
}

TEST_F(AgentList, DestroyFreesAll)
{
    report(MAC_A, 60, 1);
    report(MAC_B, 60, 2);
    AgentListDestory();
    EXPECT_TRUE(list_empty(&agentInfoHead));
    // The second call shows that the first left a valid empty head behind, not links to freed
    // records.
    AgentListDestory();
    EXPECT_TRUE(list_empty(&agentInfoHead));
}

// The lookup works both ways: a MAC gives the obssid and an obssid gives the MAC. The result
// points into the record itself, as the address comparisons show, so it must not be used once the
// record is freed.
TEST_F(AgentList, GetObssid)
{
    EXPECT_EQ(AgentGetObssid(nullptr), nullptr);
    EXPECT_EQ(AgentGetObssid(MAC_A), nullptr);
    report(MAC_A, 60, 1, OBSSID_A);
    uint8_t *r = AgentGetObssid(MAC_A);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(r, OBSSID_A, 6), 0);
    EXPECT_EQ(r, agent(MAC_A)->obssid);
    r = AgentGetObssid(OBSSID_A);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, agent(MAC_A)->mac);
    EXPECT_EQ(AgentGetObssid(MAC_C), nullptr);
}

// B matches first, but its other address is all zero and of no use. The search moves on to C,
// which matches through its obssid and yields its MAC.
TEST_F(AgentList, GetObssidGoesOnPastZeroObssid)
{
    // B has no obssid; C names B's MAC as its obssid.
    report(MAC_B, 60, 1, ZERO);
    report(MAC_C, 60, 1, MAC_B);
    uint8_t *r = AgentGetObssid(MAC_B);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, agent(MAC_C)->mac);
}

TEST_F(AgentList, GetObssidGivesUpAfterSecondZeroMatch)
{
    // Two records match MAC_B with no other address, before the useful one.
    report(MAC_B, 60, 1, ZERO);
    AddNewAgentToList(MAC_A, 60, 1, "s", "m", MAC_B, 4, 1);
    // Done after adding, since agent() finds the record by this MAC. The record now matches MAC_B
    // by obssid and has a zero address on the other side, which makes it the second useless match
    // after B. The search ends there and does not reach C.
    memset(agent(MAC_A)->mac, 0, 6); // a record whose mac is all zero
    report(MAC_C, 60, 1, MAC_B);
    EXPECT_EQ(AgentGetObssid(MAC_B), nullptr);
}

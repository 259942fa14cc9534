// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"

#include "discovery/bus_object.h"
#include "mesh/channel.h"
#include "mesh/node_list.h"

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/log.h"
#include "core/mesh_lock.h"

using korvex_test::DriverOps;
using korvex_test::LogCapture;
using korvex_test::ScopedClock;
using korvex_test::ScopedRunner;
using mesh_test::CleanNodes;

namespace
{

// The answers and the expectations are keyed by whole command text, so one changed space in the
// code under test makes them miss.
constexpr const char *CHAN_CMD = "/sbin/chanvoy.sh get_chan_5g";
// The trailing space is part of the command, and only() compares whole strings, so trimming it
// here would make the LED checks miss.
constexpr const char *LED_OFF = "lumask mesh_finish ";
constexpr const char *CAC_ON = "/usr/sbin/vorlink.sh cac_ctrl enable";
constexpr const char *CAC_OFF = "/usr/sbin/vorlink.sh cac_ctrl disable";
constexpr const char *CHAN_MODIFY = "/usr/sbin/vorlink.sh channel_modify";
constexpr const char *LOCK = "/var/run/brisd.lock";

// MAC_A and OBS_A differ in the last byte alone (cc and cd), so a lookup that compared fewer than
// six bytes would confuse them.
const uint8_t MAC_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
const uint8_t OBS_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};
const uint8_t MAC_B[6] = {0x02, 0x33, 0x44, 0x55, 0x66, 0x77};
// Stands for "no obssid": korvex_addnode accepts it, but the driver then gets one address instead
// of two.
const uint8_t ZERO[6] = {};

// Walks the list itself instead of using korvex_mesh_node_find, because a find refreshes last_seen
// and would change the ageing under test.
size_t count_nodes()
{
    size_t n = 0;
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list) n++;
    return n;
}

// Keeps the order and the repeats of cmds, so comparing the result with a vector checks sequence
// and number at once while other commands, such as the channel query, are ignored. List a command
// once in keep, since a command listed twice would be copied twice.
std::vector<std::string> only(const std::vector<std::string> &cmds,
                              std::initializer_list<const char *> keep)
{
    std::vector<std::string> out;
    for (const auto &c : cmds)
        for (const char *k : keep)
            if (c == k)
                out.push_back(c);
    return out;
}

class NodeListTest : public testing::Test
{
  protected:
    CleanNodes clean;
    // Times in the tests are offsets from this start: a node added at once has last_seen 1000, so
    // a clock of 1179 gives it an age of 179.
    ScopedClock clock{1000};
    ScopedRunner run;
    DriverOps ops;

    void SetUp() override
    {
        // GTEST_SKIP also returns from SetUp, so without isolation neither the rest of this set-up
        // nor the test body runs.
        std::string why;
        if (!korvex_test::isolate_process({}, &why))
            GTEST_SKIP() << why;
        unlink(LOCK);
        // These globals outlive a single test, so a value left by an earlier one would otherwise
        // change the lock handling or the logging of the next.
        korvex_mesh_lock_stamp = 0;
        debug = 0;
        // Channel 36 is not a DFS channel, so korvex_addnode runs no CAC or channel command unless
        // a test replaces this answer.
        run->answers[CHAN_CMD] = "36\n";
        korvex_node_check_timer_init();
    }
    void TearDown() override { unlink(LOCK); }
};

// A node with a zero MAC is really in the list, so the null result comes from the lookup refusing
// the address and not from a missing entry. Without that rule a zero address would match nodes
// that have no obssid, since theirs is stored as zeros.
TEST_F(NodeListTest, ZeroAddressMatchesNothing)
{
    korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    korvex_mesh_node_add(ZERO, nullptr, nullptr, MESH_NODE_TEMP);
    EXPECT_EQ(korvex_mesh_node_find(ZERO), nullptr);
    EXPECT_EQ(korvex_mesh_node_find(nullptr), nullptr);
    EXPECT_NE(korvex_mesh_node_find(MAC_A), nullptr);
}

// OBS_A is both the obssid of a and the MAC of b, so two records match it and the position in the
// list decides. The find at 1100 then moves last_seen of the record it returns from 1000 to 1100.
TEST_F(NodeListTest, FindByMacOrObssidNewestFirstAndRefreshes)
{
    MeshNode *a = korvex_mesh_node_add(MAC_A, OBS_A, "hall", MESH_NODE_TEMP);
    ScopedClock::now = 1050;
    MeshNode *b = korvex_mesh_node_add(OBS_A, nullptr, nullptr, MESH_NODE_TEMP);
    ASSERT_TRUE(a && b);
    // Still 1000 although the clock stands at 1050: korvex_mesh_node_add makes a second record for
    // a known address and does not touch the first. Merging is the work of korvex_addnode.
    EXPECT_EQ(a->last_seen, 1000);
    EXPECT_EQ(korvex_mesh_node_find(OBS_A), b) << "the newest node comes first";
    ScopedClock::now = 1100;
    EXPECT_EQ(korvex_mesh_node_find(MAC_A), a);
    EXPECT_EQ(a->last_seen, 1100);
    EXPECT_EQ(korvex_mesh_node_find(MAC_B), nullptr);
}

// A locate text of 100 characters is cut to 63 and still ends with a null byte. A missing obssid
// is stored as six zero bytes, the form that the lookup refuses to match, and a missing MAC gives
// no node at all.
TEST_F(NodeListTest, AddCutsLocateAndZeroesRecord)
{
    std::string longtext(100, 'x');
    MeshNode *n = korvex_mesh_node_add(MAC_A, nullptr, longtext.c_str(), MESH_NODE_SUITE);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n->locate), std::string(63, 'x'));
    EXPECT_EQ(std::memcmp(n->obssid, ZERO, 6), 0);
    EXPECT_EQ(n->node_kind, MESH_NODE_SUITE);
    EXPECT_EQ(n->node_status, 0);
    EXPECT_EQ(korvex_mesh_node_add(nullptr, nullptr, nullptr, MESH_NODE_TEMP), nullptr);
}

// With one node in the list its status alone decides the result. Status 2 and 3 count as busy,
// while 0, 1, 4 and 5 count as idle; the LED, unlock and CAC steps in the tests below depend on
// this.
TEST_F(NodeListTest, NodesIdle)
{
    MeshNode *n = korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    for (uint8_t s = 0; s <= 5; s++) {
        n->node_status = s;
        // The cast to int makes a failure print the status as a number, since a uint8_t would be
        // printed as a character.
        EXPECT_EQ(korvex_mesh_nodes_idle(), (s == 2 || s == 3) ? 0 : 1) << int(s);
    }
}

// What matters is that the list becomes empty, not which node goes: after MAC_A one node is left
// and the timer stays, after MAC_B none is left and it is cancelled. No event loop runs here, so
// pending changes only through direct calls.
TEST_F(NodeListTest, NodeDelCancelsTimerWhenEmpty)
{
    korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    korvex_mesh_node_add(MAC_B, nullptr, nullptr, MESH_NODE_TEMP);
    uloop_timeout_set(&korvex_node_check_timer, KORVEX_NODE_CHECK_MS);
    korvex_mesh_node_del(MAC_A);
    EXPECT_TRUE(korvex_node_check_timer.pending);
    korvex_mesh_node_del(MAC_B);
    EXPECT_FALSE(korvex_node_check_timer.pending);
    EXPECT_EQ(count_nodes(), 0u);
}

// Pins the age limit of temporary nodes: 1179 - 1000 = 179 keeps the node, 1180 - 1000 = 180
// removes it. The callback is called directly, so the result depends on the set clock and not on
// real time.
TEST_F(NodeListTest, NodeCheck179And180)
{
    ASSERT_EQ(korvex_addnode(MAC_A, ZERO, "hall"), 0);
    ASSERT_EQ(ops.suitmacs.size(), 1u);
    EXPECT_EQ(ops.suitmacs[0].action, SUIT_ADD);
    EXPECT_TRUE(korvex_node_check_timer.pending);

    ScopedClock::now = 1179;
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    // Counting is needed here, because a korvex_mesh_node_find at 1179 would set last_seen to 1179
    // and the node would survive the next check at 1180.
    EXPECT_EQ(count_nodes(), 1u);
    EXPECT_EQ(ops.suitmacs.size(), 1u);

    ScopedClock::now = 1180;
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_EQ(count_nodes(), 0u);
    ASSERT_EQ(ops.suitmacs.size(), 2u);
    EXPECT_EQ(ops.suitmacs[1].action, SUIT_DEL);
    // The obssid was given as zeros, so the driver is told to drop the MAC alone.
    EXPECT_EQ(ops.suitmacs[1].count, 1);
    EXPECT_EQ(std::memcmp(ops.suitmacs[1].macs[0], MAC_A, 6), 0);
    // Differs from korvex_mesh_node_del, which cancels the timer when the last node goes: a pass
    // of the callback leaves it pending.
    EXPECT_TRUE(korvex_node_check_timer.pending) << "re-armed also with an empty list";
}

// The node is 500 old, far past the limit of 180, but its kind keeps it in the list and no
// SUIT_DEL is sent. Its status falls from 3 to 0, so it no longer counts as busy.
TEST_F(NodeListTest, NodeCheckKeepsSuiteNodesAndResetsThem)
{
    MeshNode *s = korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_SUITE);
    s->node_status = 3;
    ScopedClock::now = 1500;
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_EQ(count_nodes(), 1u);
    EXPECT_EQ(s->node_status, 0);
    EXPECT_TRUE(ops.suitmacs.empty());
}

TEST_F(NodeListTest, NodeCheckLedAndUnlock)
{
    // A fresh node that is connecting keeps the LED and the lock.
    MeshNode *n = korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    // Status 2 is busy, which must hold back the LED command and the unlock even though this
    // process owns the lock.
    n->node_status = 2;
    ASSERT_EQ(korvex_mesh_do_lock(), 0);
    // Marks CAC as off so that the later enable is a real transition; korvex_cac_ctrl runs nothing
    // when the state already fits.
    korvex_cac_disabled = 1;
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_EQ(run->count(LED_OFF), 0u);
    bool exists = false;
    // The content is not needed here, just the flag that tells whether the lock file is there.
    korvex_test::read_file(LOCK, &exists);
    EXPECT_TRUE(exists);

    // Nobody connecting and the lock ours: LED off, unlock, CAC on, in this order.
    n->node_status = 4;
    // Drops the commands of the first pass, so the vector below describes the second pass alone.
    run->commands.clear();
    LogCapture log;
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_EQ(only(run->commands, {LED_OFF, CAC_ON}), (std::vector<std::string>{LED_OFF, CAC_ON}));
    korvex_test::read_file(LOCK, &exists);
    EXPECT_FALSE(exists);
    EXPECT_FALSE(log.contains("no node is connecting")) << "a trace line, only with debug";
    EXPECT_EQ(korvex_cac_disabled, 0);

    debug = 1;
    log.clear();
    // The lock file is already gone in this third pass and the message still comes, so the branch
    // does not need a lock of our own.
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_TRUE(
        log.has(LOG_DEBUG, "korvex_mesh_node_valid_check_cb: no node is connecting, led off\n"))
        << log.dump();
    debug = 0;
}

// The list is empty, so nothing is busy and the lock file written by hand is the one reason to
// hold back the LED command. Reading it again shows that a foreign lock is neither removed nor
// rewritten.
TEST_F(NodeListTest, NodeCheckLeavesForeignLock)
{
    korvex_test::write_file(LOCK, "990\n");
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_EQ(run->count(LED_OFF), 0u);
    EXPECT_EQ(korvex_test::read_file(LOCK), "990\n");
}

// korvex_addnode looks the address up first and changes the record it finds, so n stays valid
// through the second call and the list still has one entry. The driver is sent the new set: two
// addresses at first (MAC and obssid), then one, as the new obssid is zero.
TEST_F(NodeListTest, AddNodeAgainUpdatesAndRearms)
{
    ASSERT_EQ(korvex_addnode(MAC_A, OBS_A, "hall"), 0);
    MeshNode *n = korvex_mesh_node_find(MAC_A);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ops.suitmacs.back().count, 2);
    // Set by hand to show that an update leaves the kind alone; were it set back to
    // MESH_NODE_TEMP, the age check could later remove a suite node.
    n->node_kind = MESH_NODE_SUITE;
    ScopedClock::now = 1100;
    // Found by its obssid, the record takes the given MAC and an all-zero obssid.
    ASSERT_EQ(korvex_addnode(OBS_A, ZERO, "kitchen"), 0);
    EXPECT_EQ(count_nodes(), 1u);
    EXPECT_EQ(std::memcmp(n->mac, OBS_A, 6), 0);
    EXPECT_EQ(std::memcmp(n->obssid, ZERO, 6), 0);
    EXPECT_STREQ(n->locate, "kitchen");
    EXPECT_EQ(n->node_kind, MESH_NODE_SUITE);
    ASSERT_EQ(ops.suitmacs.size(), 2u);
    EXPECT_EQ(ops.suitmacs[1].action, SUIT_ADD);
    EXPECT_EQ(ops.suitmacs[1].count, 1);
    EXPECT_TRUE(korvex_node_check_timer.pending);
    EXPECT_EQ(ops.ifnames.back(), std::string(korvex_mesh_ifname));
}

// A null MAC or locate is turned down before a record is made, so a failed call of this sort
// leaves nothing to clean up.
TEST_F(NodeListTest, AddNodeArguments)
{
    EXPECT_EQ(korvex_addnode(nullptr, ZERO, "x"), -1);
    EXPECT_EQ(korvex_addnode(MAC_A, ZERO, nullptr), -1);
    EXPECT_EQ(count_nodes(), 0u);
}

// The record goes into the list before the driver is asked and is not taken back when that fails.
// A caller that gets -1 may therefore call again, and the second call updates the same record
// instead of adding another.
TEST_F(NodeListTest, AddNodeDriverFailureKeepsNode)
{
    ops.suitmacs_result = -1;
    LogCapture log;
    EXPECT_EQ(korvex_addnode(MAC_A, ZERO, "hall"), -1);
    EXPECT_EQ(count_nodes(), 1u);
    EXPECT_TRUE(log.has(LOG_ERR, "set_suitmacs to wifi driver failed!\n")) << log.dump();
    // The outcome is logged twice, as an error by the general send step and as information with
    // the addresses. A zero obssid is printed in full and not as null.
    EXPECT_TRUE(log.has(LOG_INFO, "ADD suit node: 02:11:22:aa:bb:cc, obssid "
                                  "00:00:00:00:00:00 failed!\n"))
        << log.dump();
}

// Channel 52 needs DFS, so CAC is switched off first and the channel is moved after it.
// korvex_cac_disabled carries that state on to the second call, which skips the CAC command but
// moves the channel again.
TEST_F(NodeListTest, AddNodeOnDfsChannel)
{
    run->answers[CHAN_CMD] = "52\n";
    ASSERT_EQ(korvex_addnode(MAC_A, ZERO, "hall"), 0);
    EXPECT_EQ(only(run->commands, {CAC_OFF, CHAN_MODIFY}),
              (std::vector<std::string>{CAC_OFF, CHAN_MODIFY}));
    EXPECT_EQ(korvex_cac_disabled, 1);
    // CAC is already off: only the channel is moved again.
    run->commands.clear();
    ASSERT_EQ(korvex_addnode(MAC_B, ZERO, "hall"), 0);
    EXPECT_EQ(only(run->commands, {CAC_OFF, CHAN_MODIFY}), (std::vector<std::string>{CHAN_MODIFY}));

    run->commands.clear();
    // 48 lies just below 49, the lowest DFS value in ChannelAndDfsTable, so neither command may
    // run.
    run->answers[CHAN_CMD] = "48\n";
    ASSERT_EQ(korvex_addnode(MAC_A, ZERO, "hall"), 0);
    EXPECT_TRUE(only(run->commands, {CAC_OFF, CHAN_MODIFY}).empty());
}

// Walks through the cases of korvex_delnode. An unknown address is logged and still returns 0, so
// deleting twice is harmless to the caller, while null returns -1. A suite node stays but loses
// its status, and a temporary node is removed and reported to the driver.
TEST_F(NodeListTest, DelNodeRules)
{
    {
        // The inner blocks give each case its own LogCapture, so a line from one case cannot
        // satisfy the check of the next.
        LogCapture log;
        EXPECT_EQ(korvex_delnode(MAC_B), 0);
        EXPECT_TRUE(log.has(LOG_INFO, "02:33:44:55:66:77 is not exist don't del!")) << log.dump();
        EXPECT_EQ(korvex_delnode(nullptr), -1);
    }
    MeshNode *s = korvex_mesh_node_add(MAC_B, nullptr, nullptr, MESH_NODE_SUITE);
    s->node_status = 3;
    {
        LogCapture log;
        EXPECT_EQ(korvex_delnode(MAC_B), 0);
        EXPECT_EQ(count_nodes(), 1u);
        EXPECT_EQ(s->node_status, 0);
        EXPECT_TRUE(ops.suitmacs.empty());
        EXPECT_TRUE(log.has(LOG_INFO, "02:33:44:55:66:77 is not tmp node, don't del!"))
            << log.dump();
    }
    ASSERT_EQ(korvex_addnode(MAC_A, OBS_A, "hall"), 0);
    // Forgets the SUIT_ADD of the call above, so that element 0 below is the delete.
    ops.suitmacs.clear();
    EXPECT_EQ(korvex_delnode(OBS_A), 0);
    // The node was deleted by its obssid and is looked up by its MAC, which shows that the whole
    // record is gone.
    EXPECT_EQ(korvex_mesh_node_find(MAC_A), nullptr);
    ASSERT_EQ(ops.suitmacs.size(), 1u);
    EXPECT_EQ(ops.suitmacs[0].action, SUIT_DEL);
    EXPECT_EQ(ops.suitmacs[0].count, 2);
}

// Deletes MAC_A three times under different conditions. Node B at status 2 blocks the LED command
// first, then a foreign lock blocks it although B is idle at status 4, and in the end neither is
// in the way.
TEST_F(NodeListTest, DelNodeLedOffOnlyWhenIdleAndLockNotForeign)
{
    MeshNode *a = korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    MeshNode *b = korvex_mesh_node_add(MAC_B, nullptr, nullptr, MESH_NODE_TEMP);
    (void)a;
    b->node_status = 2;
    // CAC has to be marked off from the start, or the enable at the end would be no transition and
    // would run no command.
    korvex_cac_disabled = 1;
    ASSERT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(korvex_delnode(MAC_A), 0);
    EXPECT_EQ(run->count(LED_OFF), 0u) << "node B is still connecting";

    b->node_status = 4;
    korvex_test::write_file(LOCK, "995\n");
    // Each round has to put the node back, because korvex_delnode also returns 0 for an address it
    // does not know and the round would then test nothing.
    korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    EXPECT_EQ(korvex_delnode(MAC_A), 0);
    EXPECT_EQ(run->count(LED_OFF), 0u) << "another process holds the lock";

    // With no lock file at all the LED still goes off, so the condition is "not held by another
    // process" and not "held by us".
    unlink(LOCK);
    korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    LogCapture log;
    run->commands.clear();
    EXPECT_EQ(korvex_delnode(MAC_A), 0);
    EXPECT_EQ(only(run->commands, {LED_OFF, CAC_ON}), (std::vector<std::string>{LED_OFF, CAC_ON}));
    // Logged as LOG_INFO with debug at 0, unlike the same message of the timer callback, which is
    // a LOG_DEBUG line and needs debug.
    EXPECT_TRUE(log.has(LOG_INFO, "korvex_delnode: no node is connecting, led off\n"))
        << log.dump();
}

// CAC counts as enabled at the start, so the first enable does nothing. Repeats in the same
// direction run nothing either, which makes one disable and one enable command out of six valid
// calls and three bad ones.
TEST_F(NodeListTest, CacOnlyOnTransitions)
{
    korvex_cac_ctrl("enable");
    EXPECT_TRUE(run->commands.empty());
    korvex_cac_ctrl("disable");
    korvex_cac_ctrl("disable");
    EXPECT_EQ(run->count(CAC_OFF), 1u);
    korvex_cac_ctrl("bogus");
    korvex_cac_ctrl("");
    korvex_cac_ctrl(nullptr);
    LogCapture log;
    korvex_cac_ctrl("enable");
    korvex_cac_ctrl("enable");
    EXPECT_EQ(run->count(CAC_ON), 1u);
    // A total of two also proves that the unknown, empty and null arguments ran nothing.
    EXPECT_EQ(run->commands.size(), 2u);
    EXPECT_TRUE(log.has(LOG_INFO, CAC_ON)) << log.dump();
}

TEST_F(NodeListTest, ChannelAndDfsTable)
{
    struct Row {
        const char *answer;
        int channel;
        int dfs;
    };
    // The rows sit on the edges: 0 and 166 are refused while 165 is accepted, and DFS begins
    // between 48 and 49 and ends between 148 and 149. An unreadable channel gives -1 for DFS as
    // well, which is true as a condition, so callers have to compare with 1.
    const Row rows[] = {{"36\n", 36, 0}, {"165\n", 165, 0}, {"0\n", -1, -1},   {"166\n", -1, -1},
                        {"48\n", 48, 0}, {"52\n", 52, 1},   {"144\n", 144, 1}, {"149\n", 149, 0},
                        {"49\n", 49, 1}, {"148\n", 148, 1}, {"", -1, -1}};
    for (const auto &r : rows) {
        run->answers[CHAN_CMD] = r.answer;
        EXPECT_EQ(korvex_get_channel(), r.channel) << r.answer;
        EXPECT_EQ(korvex_dfs_channel(), r.dfs) << r.answer;
    }
    // The two failures are logged differently: a number out of range is named, while an empty
    // answer names the command that gave it.
    LogCapture log;
    run->answers[CHAN_CMD] = "166\n";
    korvex_get_channel();
    run->answers[CHAN_CMD] = "";
    korvex_get_channel();
    EXPECT_TRUE(log.has(LOG_ERR, "invalid channel number 166\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, "/sbin/chanvoy.sh get_chan_5g failed!\n")) << log.dump();
    // On Linux a wait status keeps the exit code in its second byte, so 3 << 8 means "exited with
    // 3". The caller gets 1, not the code itself.
    run->statuses[CHAN_MODIFY] = 3 << 8;
    EXPECT_EQ(korvex_channel_modify(), 1);
}

TEST_F(NodeListTest, SetSuitmacs)
{
    uint8_t macs[12][6];
    // Each address is filled with its own number, 1 to 12, so a wrong offset shows at once: slot 9
    // has to begin with 10.
    for (int i = 0; i < 12; i++)
        std::memset(macs[i], i + 1, 6);
    EXPECT_EQ(korvex_set_suitmacs(nullptr, 3, SUIT_ADD), -1);
    EXPECT_EQ(korvex_set_suitmacs(&macs[0][0], 0, SUIT_ADD), -1);
    LogCapture log;
    // The twelve addresses are cut to the ten slots of the driver message and the call still
    // returns 0, so the result does not tell a caller that two were left out.
    EXPECT_EQ(korvex_set_suitmacs(&macs[0][0], 12, SUIT_ADD), 0);
    ASSERT_EQ(ops.suitmacs.size(), 1u);
    EXPECT_EQ(ops.suitmacs[0].action, SUIT_ADD);
    EXPECT_EQ(ops.suitmacs[0].count, 10);
    EXPECT_EQ(ops.suitmacs[0].macs[9][0], 10);
    EXPECT_TRUE(log.has(LOG_INFO, "ctrl[2] temporary suit node 01:01:01:01:01:01 succeed!\n"))
        << log.dump();
    EXPECT_EQ(korvex_set_suitmacs(&macs[0][0], 2, SUIT_CLR), 0);
    EXPECT_EQ(ops.suitmacs[1].count, 2);
    // Slot 2 is the first one after the two that were given; it has to be zero so that no stale
    // bytes reach the driver.
    EXPECT_EQ(ops.suitmacs[1].macs[2][0], 0) << "unused slots are zero";
    // Only -1 is a failure.
    ops.suitmacs_result = 5;
    EXPECT_EQ(korvex_set_suitmacs(&macs[0][0], 1, SUIT_DEL), 0);
}

// A bad action and a null node both fail before the driver is called. For a good call the MAC goes
// into slot 0 and a non-zero obssid into slot 1, which makes the count 2.
TEST_F(NodeListTest, SuitNodeCtrl)
{
    MeshNode *n = korvex_mesh_node_add(MAC_A, OBS_A, nullptr, MESH_NODE_TEMP);
    LogCapture log;
    EXPECT_EQ(korvex_suit_node_ctrl(n, 4), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "Invalid action=4\n")) << log.dump();
    EXPECT_EQ(korvex_suit_node_ctrl(nullptr, SUIT_ADD), -1);
    EXPECT_TRUE(ops.suitmacs.empty());
    EXPECT_EQ(korvex_suit_node_ctrl(n, SUIT_CLR), 0);
    ASSERT_EQ(ops.suitmacs.size(), 1u);
    EXPECT_EQ(ops.suitmacs[0].count, 2);
    EXPECT_EQ(std::memcmp(ops.suitmacs[0].macs[1], OBS_A, 6), 0);
    EXPECT_TRUE(log.has(LOG_INFO, "CLR suit node: 02:11:22:aa:bb:cc, obssid "
                                  "02:11:22:aa:bb:cd succeed!\n"))
        << log.dump();
}

TEST_F(NodeListTest, DriverTableWithoutLibrary)
{
    korvex_mesh_ops = &korvex_wlanif_rtl_ops; // no library table opened
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(korvex_set_suitmacs(mac, 1, SUIT_ADD), -1);
}

// Suite loading.

std::string peer_cmd(int peer, const char *ifc)
{
    // The redirect belongs to the key under which an answer is stored. Peers are numbered from 1,
    // while the log lines of the loader count from 0.
    return "tolvik peer" + std::to_string(peer) + " " + ifc + " 2>/dev/null";
}

std::string mac_text(int peer, int ifc)
{
    char b[32];
    // Written in hex, so peer 10 gives 02:00:00:00:0a:00. The newline imitates command output,
    // which the loader has to strip before it checks the address.
    std::snprintf(b, sizeof(b), "02:00:00:00:%02x:%02x\n", peer, ifc);
    return b;
}

TEST_F(NodeListTest, SuitesNone)
{
    // Starts at 7 so that a count left alone can be told from one that was reset to 0.
    korvex_suit_node_count = 7;
    run->answers["ostrel mesh_suites"] = "0\n";
    uint8_t buf[60];
    LogCapture log;
    EXPECT_EQ(korvex_get_suitmacs(buf, sizeof(buf)), 0);
    EXPECT_EQ(korvex_suit_node_count, 7);
    EXPECT_TRUE(log.has(LOG_INFO, "Not meshSuites, return!\n")) << log.dump();
    EXPECT_EQ(korvex_get_suitmacs(nullptr, 60), -1);
    EXPECT_EQ(korvex_get_suitmacs(buf, 0), -1);
    // Separates the two outcomes: a readable answer of 0 suites returns 0, while a command that
    // cannot be started returns -1.
    run->fail_pipe = true;
    EXPECT_EQ(korvex_get_suitmacs(buf, sizeof(buf)), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "ostrel mesh_suites, failed!\n")) << log.dump();
}

// The command announces 12 suites, but ten is the limit, so peer 11 is not even asked. No wl2
// answers are set, so each peer fills one slot of 6 bytes and ten of them fill the 60 bytes
// exactly.
TEST_F(NodeListTest, SuitesTwelveReadsTen)
{
    run->answers["ostrel mesh_suites"] = "12\n";
    for (int p = 1; p <= 12; p++)
        run->answers[peer_cmd(p, "wl0")] = mac_text(p, 0);
    uint8_t buf[60] = {};
    LogCapture log;
    EXPECT_EQ(korvex_get_suitmacs(buf, sizeof(buf)), 10);
    EXPECT_EQ(korvex_suit_node_count, 10);
    EXPECT_EQ(count_nodes(), 10u);
    EXPECT_EQ(run->count(peer_cmd(11, "wl0")), 0u);
    // The tenth address begins at byte 9 * 6 = 54, and its byte 4 holds the peer number.
    EXPECT_EQ(buf[54 + 4], 10);
    EXPECT_TRUE(log.has(LOG_INFO, "Suit nodes 10\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG_INFO, "suit mac[0] = 02:00:00:00:01:00, obssid = null\n"))
        << log.dump();
    // buf begins with the address of peer 1, so the buffer itself can serve as the key.
    MeshNode *n = korvex_mesh_node_find(buf);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->node_kind, MESH_NODE_SUITE);
    EXPECT_STREQ(n->locate, "");
}

// The return value counts addresses in the buffer and korvex_suit_node_count counts nodes. Peer 1
// gives two addresses, peers 2 and 3 are skipped, and peers 4 and 5 give one each: 2 + 1 + 1 = 4
// addresses for 3 nodes. A bad wl2 costs peer 5 its obssid but not its place.
TEST_F(NodeListTest, SuitesDuplicateMissingWl2AndBadMac)
{
    run->answers["ostrel mesh_suites"] = "5\n";
    run->answers[peer_cmd(1, "wl0")] = mac_text(1, 0);
    run->answers[peer_cmd(1, "wl2")] = mac_text(1, 2);
    run->answers[peer_cmd(2, "wl0")] = mac_text(1, 0); // duplicate of peer 1
    run->answers[peer_cmd(3, "wl0")] = "zz:00:00:00:03:00\n";
    run->answers[peer_cmd(4, "wl0")] = mac_text(4, 0); // no wl2
    run->answers[peer_cmd(5, "wl0")] = mac_text(5, 0);
    run->answers[peer_cmd(5, "wl2")] = "02:00:00:00:05:0g\n";
    uint8_t buf[60] = {};
    LogCapture log;
    EXPECT_EQ(korvex_get_suitmacs(buf, sizeof(buf)), 4);
    EXPECT_EQ(korvex_suit_node_count, 3);
    EXPECT_EQ(korvex_test::hex(buf, 24), "020000000100"
                                         "020000000102"
                                         "020000000400"
                                         "020000000500");
    EXPECT_TRUE(log.has(LOG_ERR, "duplicate suit mac: 02:00:00:00:01:00\n")) << log.dump();
    EXPECT_TRUE(
        log.has(LOG_ERR, "Invalid macstr in suitmacs<zz:00:00:00:03:00>, not add to suits!\n"))
        << log.dump();
    EXPECT_TRUE(
        log.has(LOG_ERR, "Invalid macstr in suitmacs<02:00:00:00:05:0g>, not add to suits!\n"))
        << log.dump();
    EXPECT_TRUE(log.has(LOG_INFO, "suit mac[0] = 02:00:00:00:01:00, obssid = 02:00:00:00:01:02\n"))
        << log.dump();
    // The index in the log is the peer number less one, so peer 5 is mac[4] although it is the
    // fourth address in the buffer.
    EXPECT_TRUE(log.has(LOG_INFO, "suit mac[4] = 02:00:00:00:05:00, obssid = null\n"))
        << log.dump();
    const uint8_t obs1[6] = {2, 0, 0, 0, 1, 2};
    MeshNode *n = korvex_mesh_node_find(obs1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->mac[4], 1);
}

// An answer that is too short ends the loop, unlike the full-length address with bad digits above,
// which is just skipped. Peer 3 has a good answer but is not asked, so one node remains.
TEST_F(NodeListTest, SuitesStopAtFirstUnreadablePeer)
{
    run->answers["ostrel mesh_suites"] = "3\n";
    run->answers[peer_cmd(1, "wl0")] = mac_text(1, 0);
    run->answers[peer_cmd(2, "wl0")] = "02:00:00\n";
    run->answers[peer_cmd(3, "wl0")] = mac_text(3, 0);
    uint8_t buf[60] = {};
    LogCapture log;
    EXPECT_EQ(korvex_get_suitmacs(buf, sizeof(buf)), 1);
    EXPECT_EQ(korvex_suit_node_count, 1);
    EXPECT_TRUE(log.has(LOG_ERR, "tolvik peer2 wl0 2>/dev/null failed, maybe suitmacs not set!\n"))
        << log.dump();
    EXPECT_EQ(run->count(peer_cmd(3, "wl0")), 0u);
}

// Peers 1 to 4 take two slots each and peer 5 takes one, which makes nine. The MAC of peer 6 gets
// the tenth slot at byte 54 and its obssid finds no room, so the record stores none and agrees
// with the buffer.
TEST_F(NodeListTest, SuiteObssidWithoutRoomIsLeftOut)
{
    run->answers["ostrel mesh_suites"] = "6\n";
    for (int p = 1; p <= 6; p++) {
        run->answers[peer_cmd(p, "wl0")] = mac_text(p, 0);
        if (p != 5)
            run->answers[peer_cmd(p, "wl2")] = mac_text(p, 2);
    }
    // Guard bytes after the buffer show any write beyond it.
    uint8_t buf[70];
    std::memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(korvex_get_suitmacs(buf, 60), 10);
    for (size_t i = 60; i < sizeof(buf); i++)
        ASSERT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(korvex_test::hex(buf + 54, 6), "020000000600");
    const uint8_t mac6[6] = {2, 0, 0, 0, 6, 0};
    MeshNode *n = korvex_mesh_node_find(mac6);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::memcmp(n->obssid, ZERO, 6), 0);
    EXPECT_EQ(korvex_suit_node_count, 6);
}

TEST_F(NodeListTest, SuitesOddBufferSize)
{
    run->answers["ostrel mesh_suites"] = "3\n";
    for (int p = 1; p <= 3; p++)
        run->answers[peer_cmd(p, "wl0")] = mac_text(p, 0);
    uint8_t buf[20];
    std::memset(buf, 0xEE, sizeof(buf));
    // 8 / 6 leaves room for one whole address, so loading stops after peer 1 instead of writing
    // part of a second one.
    EXPECT_EQ(korvex_get_suitmacs(buf, 8), 1);
    for (size_t i = 8; i < sizeof(buf); i++)
        ASSERT_EQ(buf[i], 0xEE) << i;
}

// Bus methods.

struct Msg {
    // Has to start zeroed, because blob_buf_init looks at the old fields before it sets the buffer
    // up. Adding a string can move the buffer, so read b.head after the last s() call and keep the
    // Msg alive while the handler runs.
    blob_buf b{};
    Msg() { blob_buf_init(&b, 0); }
    ~Msg() { blob_buf_free(&b); }
    Msg &s(const char *k, const char *v)
    {
        blobmsg_add_string(&b, k, v);
        return *this;
    }
};

TEST_F(NodeListTest, BusAddNode)
{
    {
        Msg m;
        m.s("locate", "hall");
        LogCapture log;
        EXPECT_EQ(DiscoveryAddNode(nullptr, nullptr, nullptr, "add_node", m.b.head), 2);
        EXPECT_TRUE(log.has(LOG_ERR, "Cannot find node mac or locate in message\n")) << log.dump();
    }
    {
        Msg m;
        m.s("mac", "02:11:22:aa:bb:cc");
        EXPECT_EQ(DiscoveryAddNode(nullptr, nullptr, nullptr, "add_node", m.b.head), 2);
    }
    {
        Msg m;
        m.s("mac", "02:11:22:aa:bb").s("locate", "hall");
        LogCapture log;
        EXPECT_EQ(DiscoveryAddNode(nullptr, nullptr, nullptr, "add_node", m.b.head), 2);
        EXPECT_TRUE(log.has(LOG_ERR, "mac:02:11:22:aa:bb format error\n")) << log.dump();
    }
    EXPECT_EQ(count_nodes(), 0u);
    {
        Msg m;
        m.s("mac", "02:11:22:aa:bb:cc").s("locate", "").s("obssid", "not-a-mac");
        LogCapture log;
        testing::internal::CaptureStdout();
        EXPECT_EQ(DiscoveryAddNode(nullptr, nullptr, nullptr, "add_node", m.b.head), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "mesh.re.conn.type=wireless:1\n");
        EXPECT_TRUE(log.has(LOG_LOCAL1 | LOG_INFO, "mesh.re.conn.type=wireless:1")) << log.dump();
    }
    MeshNode *n = korvex_mesh_node_find(MAC_A);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->locate, "default");
    EXPECT_EQ(n->node_kind, MESH_NODE_TEMP);
    ASSERT_EQ(ops.suitmacs.size(), 1u);
    EXPECT_EQ(ops.suitmacs[0].count, 1) << "no obssid given and no agent knows one";
    {
        Msg m;
        m.s("mac", "02:11:22:aa:bb:cc").s("locate", "hall").s("obssid", "02:11:22:aa:bb:cd");
        testing::internal::CaptureStdout();
        EXPECT_EQ(DiscoveryAddNode(nullptr, nullptr, nullptr, "add_node", m.b.head), 0);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(count_nodes(), 1u);
    EXPECT_EQ(std::memcmp(n->obssid, OBS_A, 6), 0);
    EXPECT_STREQ(n->locate, "hall");
    EXPECT_EQ(ops.suitmacs.back().count, 2);
    EXPECT_EQ(DiscoveryAddNode(nullptr, nullptr, nullptr, "add_node", nullptr), 2);
}

TEST_F(NodeListTest, BusDelNode)
{
    {
        Msg m;
        m.s("locate", "hall");
        LogCapture log;
        EXPECT_EQ(DiscoveryDelNode(nullptr, nullptr, nullptr, "del_node", m.b.head), 2);
        EXPECT_TRUE(log.has(LOG_ERR, "Cannot find node mac in message\n")) << log.dump();
    }
    {
        Msg m;
        m.s("mac", "xx");
        LogCapture log;
        EXPECT_EQ(DiscoveryDelNode(nullptr, nullptr, nullptr, "del_node", m.b.head), 2);
        EXPECT_TRUE(log.has(LOG_ERR, "mac:xx format error\n")) << log.dump();
    }
    korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    {
        Msg m;
        m.s("mac", "02:11:22:AA:BB:CC");
        EXPECT_EQ(DiscoveryDelNode(nullptr, nullptr, nullptr, "del_node", m.b.head), 0);
    }
    EXPECT_EQ(count_nodes(), 0u);
    {
        Msg m;
        m.s("mac", "02:11:22:aa:bb:cc");
        EXPECT_EQ(DiscoveryDelNode(nullptr, nullptr, nullptr, "del_node", m.b.head), 0);
    }
}

// Unlike korvex_delnode this sends no SUIT_DEL, so it forgets the records and stops the timer but
// leaves the driver's own list as it was.
TEST_F(NodeListTest, NodesFreeCancelsTimer)
{
    korvex_addnode(MAC_A, ZERO, "x");
    korvex_addnode(MAC_B, ZERO, "y");
    EXPECT_TRUE(korvex_node_check_timer.pending);
    ops.suitmacs.clear();
    korvex_mesh_nodes_free();
    EXPECT_EQ(count_nodes(), 0u);
    EXPECT_FALSE(korvex_node_check_timer.pending);
    EXPECT_TRUE(ops.suitmacs.empty()) << "the driver is not told";
}

} // namespace

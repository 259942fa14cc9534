// The pairing button: which candidate start_mesh picks, the scan file, what
// it starts for each node type, and its pause: a timer the tests fire, with
// the call answered (a deferred reply) once the press is done.
#include "libc_text.h"
#include "pairing_fixture.h"

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mac.h"
#include "discovery/button.h"
#include "mesh/re_status.h"

using namespace pairing_test;

namespace
{

const uint8_t MAC_A[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
const uint8_t MAC_B[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
const uint8_t MAC_C[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};
const uint8_t RE_MAC[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
const uint8_t RE_OBS[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};
const uint8_t ZERO[6] = {};
constexpr const char *SCAN_FILE = "/var/run/scanrelist";
// The handler sends this line to the log and prints it on stdout as well.
constexpr const char *STAT_LINE = "mesh.re.conn.type=button:1";

// The answers the daemon completed, in order: the request's seq and the
// status. This binary's ubus_complete_deferred_request stands in for the
// library's, which would send the status to the broker.
struct Answer {
    uint16_t seq;
    int status;
    bool operator==(const Answer &) const = default;
};
std::vector<Answer> g_answers;

// The bus connection the calls come on; outlives every test, as the
// daemon's context outlives its presses.
struct ubus_context g_bus = [] {
    struct ubus_context c {
    };
    c.local_id = 0x5a5a0001;
    c.sock.registered = true;
    return c;
}();

// Builds the exact command expected for a type 0 pick: the MAC in capitals, the location in
// quotes, and a trailing ampersand so that the daemon does not wait for it.
std::string brisd(const char *mac_upper)
{
    return std::string("/usr/sbin/brisd -m 1 -a ") + mac_upper + " -l 'default' &";
}

class ButtonTest : public PairingTest
{
  protected:
    void SetUp() override
    {
        PairingTest::SetUp();
        if (IsSkipped())
            return;
        // The driver table without the rest of mesh init: the join list
        // reaches the fake library through the daemon's own table.
        korvex_mesh_ops = korvex_wlanif_ops();
        ASSERT_EQ(korvex_mesh_ops->init(), 0);
        korvex_node_check_timer_init();
        uloop_timeout_set(&ledBlinkTimer, LED_BLINK_MS);
        g_bus.local_id = 0x5a5a0001;
        g_bus.sock.registered = true;
        g_answers.clear();
        seq = 0;
    }
    void TearDown() override
    {
        ButtonPressesStop(); // no press of one test is left for the next
        g_bus.local_id = 0x5a5a0001;
        g_bus.sock.registered = true;
        uloop_timeout_cancel(&korvex_node_check_timer);
        PairingTest::TearDown();
    }

    // Appends a record directly, bypassing the signal limit of AddNewAgentToList, so a type 0
    // agent of rssi 30 can be a candidate. The age is given in seconds before now. Many tests pass
    // mesh version 2 because from version 3 on a press also issues the scan file command.
    AgentInfo *agent(const uint8_t mac[6], int rssi, int node_type, int32_t first_seen_ago,
                     int mesh_ver = 4, const uint8_t obssid[6] = ZERO)
    {
        auto *a = new AgentInfo{}; // the list frees its records with delete
        std::memcpy(a->mac, mac, 6);
        std::memcpy(a->obssid, obssid, 6);
        a->rssi = rssi;
        a->node_type = node_type;
        a->mesh_ver = mesh_ver;
        a->first_uptime = clock.now - first_seen_ago;
        a->latest_uptime = clock.now;
        list_add_tail(&a->list, &agentInfoHead);
        return a;
    }

    uint16_t seq = 0;

    // One start_mesh call as the bus delivers it (its seq: the number of
    // calls so far); the handler's status, which the caller hears unless
    // the call was deferred.
    int call()
    {
        struct ubus_request_data req {
        };
        req.peer = 0x5a5a0002;
        req.seq = ++seq;
        req.fd = -1;
        req.req_fd = -1;
        return start_mesh(&g_bus, nullptr, &req, "start_mesh", nullptr);
    }
    // The loop's turn of the button timer: false when it is not armed.
    bool fire()
    {
        if (!buttonPauseTimer.pending)
            return false;
        uloop_timeout_cancel(&buttonPauseTimer);
        buttonPauseTimer.cb(&buttonPauseTimer);
        return true;
    }
    // A press and the loop until it is done: the status its caller hears.
    int press()
    {
        size_t answered = g_answers.size();
        int r = call();
        while (fire())
            ;
        if (g_answers.size() == answered)
            return r; // answered by the handler itself
        EXPECT_EQ(g_answers.size(), answered + 1);
        EXPECT_EQ(g_answers.back().seq, seq) << "the answer is this call's";
        return g_answers.back().status;
    }
    std::vector<std::string> scan_calls() const
    {
        std::vector<std::string> out;
        for (const auto &c : run.commands)
            if (c.find("scanrelist") != std::string::npos)
                out.push_back(c);
        return out;
    }
    std::vector<uint8_t> added() const
    {
        std::vector<uint8_t> out;
        for (const auto &call : FakeDriver::of(WLANIF_OP_SET_SUITMACS)) {
            SuitMacsRecord rec{};
            std::memcpy(&rec, call.data.data(), sizeof rec);
            EXPECT_EQ(rec.action, SUIT_ADD);
            out.push_back(rec.macs[0][5]);
        }
        return out;
    }

    bool stat_logged() const { return log.has(STAT_PRIO, STAT_LINE); }
    // Filters out other commands, so a candidate test is not disturbed by LED or scan file
    // commands.
    std::vector<std::string> brisd_calls() const
    {
        std::vector<std::string> out;
        for (const auto &c : run.commands)
            if (c.starts_with("/usr/sbin/brisd"))
                out.push_back(c);
        return out;
    }
};

} // namespace

extern "C" void ubus_complete_deferred_request(struct ubus_context *ctx,
                                               struct ubus_request_data *req, int ret)
{
    EXPECT_EQ(ctx, &g_bus);
    g_answers.push_back({req->seq, ret});
}

// --- candidate choice --------------------------------------------------------

TEST_F(ButtonTest, RecentWeakerBeatsOldStronger)
{
    // A was first seen 200 seconds ago and B 10. Recent agents are compared first, so B wins with
    // 30 against 50.
    agent(MAC_A, 50, 0, 200, 2);
    agent(MAC_B, 30, 0, 10, 2);
    EXPECT_EQ(press(), 0);
    EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd("02:00:00:00:00:0B")});
}

// All three are older than 120 seconds, so there is no recent group and age stops counting: B wins
// with 60 although it is the oldest.
TEST_F(ButtonTest, OnlyOldAgentsGiveTheStrongest)
{
    agent(MAC_A, 45, 0, 121, 2);
    agent(MAC_B, 60, 0, 500, 2);
    agent(MAC_C, 50, 0, 300, 2);
    press();
    EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd("02:00:00:00:00:0B")});
}

TEST_F(ButtonTest, FirstSeen120SecondsAgoIsStillRecent)
{
    agent(MAC_A, 60, 0, 121, 2);
    // At 120 seconds B still counts as recent and beats the stronger A, which is one second over
    // the limit.
    agent(MAC_B, 42, 0, 120, 2);
    press();
    EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd("02:00:00:00:00:0B")});
}

TEST_F(ButtonTest, EqualRssiGoesToTheEarlierDiscovery)
{
    // A was found first and also stands first in the list. C is the newest but one step weaker, so
    // recency within the recent group does not make up for signal.
    agent(MAC_A, 55, 0, 30, 2);
    agent(MAC_B, 55, 0, 20, 2);
    agent(MAC_C, 54, 0, 5, 2);
    press();
    EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd("02:00:00:00:00:0A")});
}

// The node list decides before strength and age: a press pairs something
// new. Agents are of node type 0, so the pick shows as the brisd command.
TEST_F(ButtonTest, CandidateChoiceSkipsListedAndPaired)
{
    // LISTED is on the node list with pairing unfinished, PAIRED has reached RE_STATUS_SUCCESS.
    // For LISTED_BY_OBSSID the node carries RE_MAC as its MAC and the agent's MAC as its obssid.
    enum Listed { NO, LISTED, PAIRED, LISTED_BY_OBSSID };
    struct Agent {
        const uint8_t *mac;
        int rssi;
        int32_t first_seen_ago;
        Listed listed;
    };
    // The rows fix the ranking: paired agents are out, unlisted ones come before listed ones, then
    // recent before old, then the higher rssi, then the earlier discovery. A later criterion
    // decides only between agents equal in the earlier ones.
    struct Case {
        const char *what;
        std::vector<Agent> agents;
        const char *picked; // nullptr: nothing is started
    } cases[] = {
        {"a listed stronger one gives way to a new weaker one",
         {{MAC_A, 70, 10, LISTED}, {MAC_B, 40, 10, NO}},
         "02:00:00:00:00:0B"},
        {"a paired one is never taken, even alone", {{MAC_A, 70, 10, PAIRED}}, nullptr},
        {"listed but not paired is taken when nothing new is left",
         {{MAC_A, 70, 10, PAIRED}, {MAC_B, 40, 10, LISTED}},
         "02:00:00:00:00:0B"},
        {"listed under its obssid counts as listed",
         {{MAC_A, 70, 10, LISTED_BY_OBSSID}, {MAC_C, 20, 10, NO}},
         "02:00:00:00:00:0C"},
        {"a new old one beats a listed recent one",
         {{MAC_A, 70, 10, LISTED}, {MAC_B, 40, 300, NO}},
         "02:00:00:00:00:0B"},
        {"among new ones the recent beats the stronger old",
         {{MAC_A, 70, 300, NO}, {MAC_B, 40, 10, NO}, {MAC_C, 90, 5, LISTED}},
         "02:00:00:00:00:0B"},
        {"among new recent ones the stronger",
         {{MAC_A, 40, 10, NO}, {MAC_B, 60, 20, NO}, {MAC_C, 90, 5, PAIRED}},
         "02:00:00:00:00:0B"},
        {"a tie goes to the earlier discovery",
         {{MAC_C, 90, 5, LISTED}, {MAC_A, 55, 30, NO}, {MAC_B, 55, 20, NO}},
         "02:00:00:00:00:0A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists and the commands are emptied for each row, since a node left from the row
        // before would change which agents count as new.
        AgentListDestory();
        korvex_mesh_nodes_free();
        run->commands.clear();
        for (const Agent &a : c.agents) {
            uint8_t obssid[6] = {};
            // The agent gets an obssid that no node has. The only link left is its MAC against the
            // node's obssid, so a comparison of MACs alone would miss it.
            if (a.listed == LISTED_BY_OBSSID) {
                std::memcpy(obssid, a.mac, 6);
                obssid[0] = 0x06;
            }
            agent(a.mac, a.rssi, 0, a.first_seen_ago, 2, obssid);
            if (a.listed == NO)
                continue;
            MeshNode *n = a.listed == LISTED_BY_OBSSID
                              ? korvex_mesh_node_add(RE_MAC, a.mac, "default", MESH_NODE_TEMP)
                              : korvex_mesh_node_add(a.mac, nullptr, "default", MESH_NODE_TEMP);
            ASSERT_NE(n, nullptr);
            n->node_status = a.listed == PAIRED ? RE_STATUS_SUCCESS : RE_STATUS_INIT;
            // Set 100 seconds back so that a lookup which refreshes last_seen would be noticed
            // after the press.
            n->last_seen = clock.now - 100;
        }
        EXPECT_EQ(press(), 0);
        if (c.picked)
            EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd(c.picked)});
        else
            EXPECT_TRUE(brisd_calls().empty());
        // The choice is a query: no listed node counts it as a sign of life.
        MeshNode *n;
        list_for_each_entry(n, &g_mesh_node_list, list) EXPECT_EQ(n->last_seen, clock.now - 100);
    }
}

// A candidate silent for longer than BUTTON_HEARD_S has gone: it is taken
// only when none is being heard; among candidates heard alike the choice
// above stands.
TEST_F(ButtonTest, CandidateBeingHeardBeatsASilentOne)
{
    const int heard = BUTTON_HEARD_S;
    struct Agent {
        const uint8_t *mac;
        int rssi;
        int32_t first_seen_ago;
        int32_t heard_ago;
    };
    struct Case {
        const char *what;
        std::vector<Agent> agents;
        const char *picked;
    } cases[] = {
        {"an unplugged stronger one gives way to one probing",
         {{MAC_A, 70, 20, 18}, {MAC_B, 60, 2, 0}},
         "02:00:00:00:00:0B"},
        {"a silent older one of equal strength gives way",
         {{MAC_A, 60, 30, heard + 1}, {MAC_B, 60, 5, 1}},
         "02:00:00:00:00:0B"},
        {"heard at the limit still counts as heard",
         {{MAC_A, 70, 30, heard}, {MAC_B, 60, 5, 0}},
         "02:00:00:00:00:0A"},
        {"a silent recent one gives way to an old one being heard",
         {{MAC_A, 70, 20, heard + 1}, {MAC_B, 50, 300, 0}},
         "02:00:00:00:00:0B"},
        {"all silent: the strongest recent",
         {{MAC_A, 40, 30, 40}, {MAC_B, 60, 30, 20}, {MAC_C, 90, 200, 20}},
         "02:00:00:00:00:0B"},
        {"all silent alike: the earlier discovery",
         {{MAC_A, 60, 30, 20}, {MAC_B, 60, 25, 15}},
         "02:00:00:00:00:0A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AgentListDestory();
        run->commands.clear();
        for (const Agent &a : c.agents)
            agent(a.mac, a.rssi, 0, a.first_seen_ago, 2)->latest_uptime = clock.now - a.heard_ago;
        EXPECT_EQ(press(), 0);
        EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd(c.picked)});
    }
}

// REs paired one after another at the same strength, each probing every
// 2 s while it waits and silent once it has joined, with a node-type-0
// agent heard once before the first: each press adds the RE in front of
// the user.
TEST_F(ButtonTest, REsPairedOneAfterAnotherEachGetTheirPress)
{
    const uint8_t brisd_agent[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x30};
    AddNewAgentToList(brisd_agent, 60, 0, "other", "X", ZERO, 4, 0);
    const uint8_t *res[] = {MAC_A, MAC_B, MAC_C};
    std::vector<uint8_t> want;
    for (const uint8_t *re : res) {
        SCOPED_TRACE(static_cast<int>(re[5]));
        // It waits 12 s, probing, before the press.
        for (int i = 0; i < 6; i++) {
            clock.now += 2;
            AddNewAgentToList(re, 60, 1, "re", "KX", ZERO, 4, 0);
        }
        EXPECT_EQ(press(), 0);
        want.push_back(re[5]);
        EXPECT_EQ(added(), want) << "the press adds the RE being heard";
        // It joins and falls silent; the next RE is plugged in 20 s later.
        clock.now += 20;
    }
    EXPECT_TRUE(brisd_calls().empty()) << "never the node-type-0 agent heard before";
    uloop_timeout_cancel(&agentDetectTimer);
}

// Quick presses for three new REs add each of them once, strongest first.
TEST_F(ButtonTest, EachPressAddsTheNextNewRe)
{
    agent(MAC_A, 50, 1, 10);
    agent(MAC_B, 70, 1, 10);
    agent(MAC_C, 60, 1, 10);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(press(), 0);
    // The fourth press finds only listed ones and renews the strongest.
    EXPECT_EQ(added(), (std::vector<uint8_t>{0x0b, 0x0c, 0x0a, 0x0b}));
}

// With no agent the handler must return before any side effect: the old scan file stays, nothing
// runs and the LED timer goes on. It still returns 0.
TEST_F(ButtonTest, EmptyListDoesNothing)
{
    write_file(SCAN_FILE, "old\n");
    EXPECT_EQ(press(), 0);
    EXPECT_TRUE(run->commands.empty());
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_TRUE(file_exists(SCAN_FILE));
    EXPECT_GT(remaining(&ledBlinkTimer), 0) << "the LED timer is left alone";

    // The same press with debug on gives the message; the check above found the log empty without
    // it.
    debug = 1;
    EXPECT_EQ(press(), 0);
    EXPECT_TRUE(log.has(LOG_DEBUG, "button pressed detected, but no node found\n"));
}

// --- scan file ------------------------------------------------------------------

TEST_F(ButtonTest, ScanFileIsDeletedAndNotRewrittenBelowMeshVersion3)
{
    write_file(SCAN_FILE, "old\n");
    // Version 2 is below the limit of 3. The old file is still removed, so a reader cannot take
    // the previous candidate for the current one.
    agent(RE_MAC, 60, 2, 10, 2);
    press();
    EXPECT_FALSE(file_exists(SCAN_FILE));
    for (const auto &c : run->commands)
        EXPECT_EQ(c.find("scanrelist"), std::string::npos) << c;
}

TEST_F(ButtonTest, ScanFileCommandForMeshVersion3)
{
    write_file(SCAN_FILE, "old\n");
    debug = 1;
    agent(RE_MAC, 60, 2, 10, 3, RE_OBS);
    press();
    EXPECT_FALSE(file_exists(SCAN_FILE)) << "deleted before the command";
    // The MACs as the C library's ether_ntoa spells them.
    const std::string mac = korvex_test::libc_ether_ntoa(RE_MAC);
    const std::string obs = korvex_test::libc_ether_ntoa(RE_OBS);
    const std::string expected = "echo -e '{\"mac\":\"" + mac + "\",\"obssid\":\"" + obs +
                                 "\",\"mesh_ver\":3}' > /var/run/scanrelist";
    ASSERT_EQ(run->commands.size(), 1u);
    EXPECT_EQ(run->commands[0], expected);
    EXPECT_TRUE(log.has(LOG_DEBUG, "mac_str is " + mac + ", obssid_str is " + obs + "!!!\n"))
        << log.dump();
}

TEST_F(ButtonTest, ScanFileCommandWritesOneJsonLineWithBusybox)
{
    if (std::system("busybox true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no busybox";
    agent(RE_MAC, 60, 2, 10, 7);
    press();
    ASSERT_EQ(run->commands.size(), 1u);
    const std::string line = "{\"mac\":\"" + korvex_test::libc_ether_ntoa(RE_MAC) +
                             "\",\"obssid\":\"" + korvex_test::libc_ether_ntoa(KORVEX_ZERO_MAC) +
                             "\",\"mesh_ver\":7}";
    EXPECT_EQ(run->commands[0], "echo -e '" + line + "' > /var/run/scanrelist");
    // Run the recorded bytes as a router's shell does.
    std::string sh = "busybox sh -c " + korvex_shell_quote(run->commands[0]);
    ASSERT_EQ(std::system(sh.c_str()), 0);
    EXPECT_EQ(read_file(SCAN_FILE), line + "\n");
}

// --- node type 1: the daemon's own pairing ----------------------------------------

TEST_F(ButtonTest, NodeType1IsAddedLockedAndLit)
{
    debug = 1;
    agent(RE_MAC, 60, 1, 10, 4, RE_OBS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(press(), 0);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(
        log.has(LOG_DEBUG, "start add out suites RE(02:11:22:AA:BB:CC) RSSI(60) into the CAP\n"))
        << log.dump();
    // The node starts as MESH_NODE_TEMP under the location "default" and takes its obssid from the
    // agent record.
    MeshNode *node = korvex_mesh_node_find(RE_MAC);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->node_kind, MESH_NODE_TEMP);
    EXPECT_STREQ(node->locate, "default");
    EXPECT_EQ(std::memcmp(node->obssid, RE_OBS, 6), 0);

    auto suits = FakeDriver::of(WLANIF_OP_SET_SUITMACS);
    ASSERT_EQ(suits.size(), 1u);
    SuitMacsRecord rec{};
    std::memcpy(&rec, suits[0].data.data(), sizeof rec);
    EXPECT_EQ(rec.action, SUIT_ADD);
    EXPECT_EQ(rec.count, 2);
    EXPECT_EQ(std::memcmp(rec.macs[0], RE_MAC, 6), 0);
    EXPECT_EQ(std::memcmp(rec.macs[1], RE_OBS, 6), 0);
    EXPECT_FALSE(suits[0].lock_file) << "added before the lock is taken";

    EXPECT_EQ(korvex_mesh_lock_stamp, clock.now);
    EXPECT_EQ(read_file(LOCK_FILE).substr(0, 4), "1000");
    EXPECT_EQ(run->count(LED_MESHING), 1u);
    // The press arms the node check for about 180 seconds; the lower bound leaves one second for
    // the run itself.
    EXPECT_GT(remaining(&korvex_node_check_timer), 179000);

    EXPECT_TRUE(stat_logged()) << log.dump();
    EXPECT_NE(out.find(STAT_LINE), std::string::npos) << out;
    // A result of -1 means that the timer is not pending, so the press has cancelled it.
    EXPECT_EQ(remaining(&ledBlinkTimer), -1);
    EXPECT_TRUE(brisd_calls().empty());
}

TEST_F(ButtonTest, NodeType1WhileAnotherProcessPairs)
{
    // A lock held by another process has to be noticed before anything is changed. The node list,
    // the driver and the lock file therefore stay exactly as they were, and the LED timer keeps
    // running since no pairing began.
    foreign_lock(clock.now);
    std::string before = read_file(LOCK_FILE);
    agent(RE_MAC, 60, 1, 10);
    EXPECT_EQ(press(), 0);

    int retry = log.index("maybe wps is meshing, retry!\n");
    int failed =
        log.index("add out suites RE(02:11:22:AA:BB:CC) RSSI(60) into the CAP failed!\n\n");
    ASSERT_GE(retry, 0) << log.dump();
    // The cause must be logged before the failure. Comparing with retry, which is at least 0, also
    // rejects the negative index of a line not found.
    ASSERT_GT(failed, retry);
    EXPECT_EQ(log.lines()[static_cast<size_t>(retry)].prio, LOG_ERR);
    EXPECT_EQ(log.lines()[static_cast<size_t>(failed)].prio, LOG_ERR);

    EXPECT_FALSE(stat_logged());
    EXPECT_GT(remaining(&ledBlinkTimer), 0) << "the LED timer stays armed";
    EXPECT_EQ(korvex_mesh_node_find(RE_MAC), nullptr);
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_EQ(read_file(LOCK_FILE), before);
    EXPECT_EQ(run->count(LED_MESHING), 0u);
}

TEST_F(ButtonTest, KeypressFailsWhenTheDriverRejectsTheNode)
{
    // The order inside the key press is node list, driver, lock, LED. A refusal by the driver ends
    // it after the first step: the node stays listed, but no lock is taken and no LED command
    // runs.
    FakeDriver::results[WLANIF_OP_SET_SUITMACS] = -1;
    EXPECT_EQ(korvex_handle_keypress(RE_MAC, ZERO, "default"), -1);
    EXPECT_FALSE(file_exists(LOCK_FILE));
    EXPECT_EQ(run->count(LED_MESHING), 0u);
    EXPECT_NE(korvex_mesh_node_find(RE_MAC), nullptr) << "the node list keeps it";
}

TEST_F(ButtonTest, KeypressFailsWhenTheLockCannotBeWritten)
{
    // A read-only /var/run lets the node and driver steps succeed and fails the lock alone.
    ASSERT_EQ(mount(nullptr, "/var/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    int r = korvex_handle_keypress(RE_MAC, ZERO, "default");
    // Made writable again before any result is checked, so a failing expectation cannot leave the
    // directory read-only for later tests.
    ASSERT_EQ(mount(nullptr, "/var/run", nullptr, MS_REMOUNT, "size=64k,mode=755"), 0);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(log.has(LOG_ERR, "set mesh lock to 1000 failed!\n")) << log.dump();
    EXPECT_NE(korvex_mesh_node_find(RE_MAC), nullptr) << "the node stays on the list";
    // One call only: the driver keeps the added node, and no removal follows when the lock fails.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_SUITMACS).size(), 1u);
    EXPECT_EQ(run->count(LED_MESHING), 0u);
}

TEST_F(ButtonTest, KeypressWithOwnLockReStamps)
{
    // A lock of the daemon's own is no obstacle. The second press moves its stamp from 1000 to
    // 1030, so the lock's age counts from the latest press.
    ASSERT_EQ(korvex_mesh_do_lock(), 0);
    clock.now += 30;
    EXPECT_EQ(korvex_handle_keypress(RE_MAC, ZERO, "default"), 0);
    EXPECT_EQ(korvex_mesh_lock_stamp, clock.now);
}

// --- node type 0 and others ---------------------------------------------------------

TEST_F(ButtonTest, NodeType0OnACapStartsBrisd)
{
    // Type 0 is handed to the brisd command. The daemon itself makes no driver call and takes no
    // lock, but the statistics line and the LED timer are treated as for type 1.
    debug = 1;
    agent(MAC_A, 70, 0, 10, 2);
    EXPECT_EQ(press(), 0);
    EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd("02:00:00:00:00:0A")});
    EXPECT_TRUE(log.has(LOG_DEBUG, "start add RE(02:00:00:00:00:0A) RSSI(70) into the CAP\n"));
    EXPECT_TRUE(stat_logged());
    EXPECT_EQ(remaining(&ledBlinkTimer), -1);
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_FALSE(file_exists(LOCK_FILE));
}

TEST_F(ButtonTest, NodeType0OnAnReStartsNothing)
{
    // In RE mode no brisd command is issued for the same agent. The press still counts as handled:
    // it is logged for statistics and ends the blinking.
    korvex_netmode_set(NETMODE_RE);
    agent(MAC_A, 70, 0, 10, 2);
    EXPECT_EQ(press(), 0);
    EXPECT_TRUE(run->commands.empty());
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_TRUE(stat_logged()) << log.dump();
    EXPECT_EQ(remaining(&ledBlinkTimer), -1);
}

TEST_F(ButtonTest, NodeType2StartsNothing)
{
    // Mesh version 2 keeps the scan file command out, so an empty command list means that type 2
    // starts no pairing at all.
    agent(MAC_A, 70, 2, 10, 2);
    EXPECT_EQ(press(), 0);
    EXPECT_TRUE(run->commands.empty());
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_TRUE(stat_logged());
    EXPECT_EQ(remaining(&ledBlinkTimer), -1);
}

// A press only reads the agent list. The record stays until it ages out or the list is destroyed,
// so a later press can choose it again.
TEST_F(ButtonTest, ChosenCandidateStaysInTheAgentList)
{
    agent(MAC_A, 70, 0, 10, 2);
    press();
    EXPECT_FALSE(list_empty(&agentInfoHead));
}

// --- the pause: a timer, the answer after it, presses in turn ----------------------

// The scan file, then the pause of 100 ms on the loop's timer (nothing is
// added yet and the call is not answered), then the pairing and the answer.
TEST_F(ButtonTest, PauseIsATimerAndTheAnswerComesAfterThePress)
{
    agent(RE_MAC, 60, 1, 10, 4, RE_OBS);
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(scan_calls().size(), 1u);
    EXPECT_TRUE(buttonPauseTimer.pending);
    EXPECT_GT(remaining(&buttonPauseTimer), BUTTON_PAUSE_MS / 2);
    EXPECT_LE(remaining(&buttonPauseTimer), BUTTON_PAUSE_MS);
    EXPECT_TRUE(added().empty()) << "added only after the pause";
    EXPECT_FALSE(stat_logged());
    EXPECT_GT(remaining(&ledBlinkTimer), 0);
    EXPECT_TRUE(g_answers.empty()) << "no answer before the press is done";

    ASSERT_TRUE(fire());
    EXPECT_EQ(added(), std::vector<uint8_t>{0xcc});
    EXPECT_EQ(run->count(LED_MESHING), 1u);
    EXPECT_TRUE(stat_logged());
    EXPECT_EQ(remaining(&ledBlinkTimer), -1);
    EXPECT_EQ(g_answers, (std::vector<Answer>{{1, 0}}));
    EXPECT_FALSE(buttonPauseTimer.pending);
}

// Below mesh version 3 there is no pause: the handler answers itself.
TEST_F(ButtonTest, NoPauseMeansAnAnswerAtOnce)
{
    agent(RE_MAC, 60, 1, 10, 2);
    EXPECT_EQ(call(), 0);
    EXPECT_FALSE(buttonPauseTimer.pending);
    EXPECT_EQ(added(), std::vector<uint8_t>{0xcc});
    EXPECT_TRUE(g_answers.empty()) << "not deferred";
}

// The pause failed to start (the scan file command threw): the press ends
// there, answered at once, and the next press is not held up.
TEST_F(ButtonTest, FailedScanFileCommandEndsThePress)
{
    agent(RE_MAC, 60, 1, 10, 4);
    run->on_command([](const std::string &c) {
        if (c.starts_with("echo -e"))
            throw std::bad_alloc();
    });
    EXPECT_EQ(call(), 0);
    EXPECT_TRUE(log.has(LOG_ERR, "start_mesh: out of memory\n")) << log.dump();
    EXPECT_FALSE(buttonPauseTimer.pending);
    EXPECT_TRUE(added().empty());
    run->on_command(nullptr);
    EXPECT_EQ(call(), 0);
    EXPECT_TRUE(buttonPauseTimer.pending) << "the next press is handled at once";
}

// Presses that come during a pause wait in arrival order; each is handled
// whole, with its own pause, after the one before it was answered: the
// effects and answers of presses handled one at a time.
TEST_F(ButtonTest, PressesDuringThePauseAreHandledInTurn)
{
    agent(MAC_A, 50, 1, 10);
    agent(MAC_B, 70, 1, 10);
    agent(MAC_C, 60, 1, 10);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(call(), 0);
    EXPECT_EQ(scan_calls().size(), 1u) << "only the first press has begun";
    EXPECT_TRUE(g_answers.empty());

    // Each press in its pause is added and answered in one pass of the
    // loop; the next one writes its scan file and pauses in the next pass.
    const std::vector<uint8_t> order = {0x0b, 0x0c, 0x0a, 0x0b};
    for (size_t i = 0; i < order.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(fire());
        EXPECT_EQ(added(), std::vector<uint8_t>(order.begin(), order.begin() + i + 1));
        ASSERT_EQ(g_answers.size(), i + 1);
        EXPECT_EQ(g_answers[i], (Answer{static_cast<uint16_t>(i + 1), 0}));
        EXPECT_EQ(scan_calls().size(), i + 1);
        if (i + 1 == order.size())
            break;
        // A 0 ms turn: due now (overdue by a millisecond on a slow machine).
        EXPECT_TRUE(buttonPauseTimer.pending) << "the next press's turn";
        EXPECT_LE(remaining(&buttonPauseTimer), 0) << "the next press's turn";
        ASSERT_TRUE(fire());
        EXPECT_EQ(scan_calls().size(), i + 2);
        EXPECT_EQ(added().size(), i + 1);
        EXPECT_GT(remaining(&buttonPauseTimer), 0) << "its pause";
    }
    EXPECT_FALSE(buttonPauseTimer.pending);
    // Each scan file names the RE that its press then added.
    const std::vector<std::string> scans = scan_calls();
    ASSERT_EQ(scans.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) {
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, order[i]};
        EXPECT_NE(scans[i].find("\"" + korvex_test::libc_ether_ntoa(mac) + "\""), std::string::npos)
            << scans[i];
    }
}

// A waiting press without a pause (mesh version 2) is done and answered in
// its own pass of the loop (a 0 ms timer), as is the one after it.
TEST_F(ButtonTest, WaitingPressWithoutPauseTakesOnePass)
{
    agent(MAC_A, 70, 0, 10, 4);
    EXPECT_EQ(call(), 0); // pauses
    AgentListDestory();
    agent(MAC_B, 70, 0, 10, 2);
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(call(), 0);
    ASSERT_TRUE(fire());
    EXPECT_EQ(brisd_calls(), std::vector<std::string>{brisd("02:00:00:00:00:0A")})
        << "the first chose A before it left the list";
    EXPECT_EQ(g_answers, (std::vector<Answer>{{1, 0}}));
    for (uint16_t n = 2; n <= 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(buttonPauseTimer.pending);
        EXPECT_LE(remaining(&buttonPauseTimer), 0);
        ASSERT_TRUE(fire());
        EXPECT_EQ(brisd_calls().size(), n);
        EXPECT_EQ(brisd_calls().back(), brisd("02:00:00:00:00:0B"));
        EXPECT_EQ(g_answers.back(), (Answer{n, 0}));
    }
    EXPECT_FALSE(buttonPauseTimer.pending);
}

// At most BUTTON_QUEUE_MAX presses wait behind the one in its pause; one
// more is refused at once with an error status and one line, and every
// press taken is done and answered 0.
TEST_F(ButtonTest, WaitingPressesAreBounded)
{
    agent(MAC_A, 70, 0, 10, 4);
    for (size_t i = 0; i <= BUTTON_QUEUE_MAX; i++)
        ASSERT_EQ(call(), 0);
    EXPECT_EQ(call(), UBUS_STATUS_UNKNOWN_ERROR);
    EXPECT_EQ(log.count("start_mesh: 128 presses waiting, press refused\n"), 1u) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, "start_mesh: 128 presses waiting, press refused\n"));
    size_t passes = 0;
    while (fire())
        passes++;
    EXPECT_EQ(passes, 2 * BUTTON_QUEUE_MAX + 1) << "an end and a beginning per press";
    EXPECT_EQ(brisd_calls().size(), BUTTON_QUEUE_MAX + 1);
    ASSERT_EQ(g_answers.size(), BUTTON_QUEUE_MAX + 1);
    for (size_t i = 0; i < g_answers.size(); i++)
        EXPECT_EQ(g_answers[i], (Answer{static_cast<uint16_t>(i + 1), 0}));
    // Room again once they are done.
    EXPECT_EQ(press(), 0);
}

// The bus connection the calls came on is gone (lost, or lost and made
// again): the press in its pause still finishes, unanswered; the waiting
// ones are dropped unanswered with one line; a call on the new connection
// is handled.
TEST_F(ButtonTest, PressesOfALostConnectionAreNeverAnswered)
{
    struct Case {
        const char *what;
        bool registered;
        uint32_t local_id;
    } cases[] = {
        {"off the bus", false, 0x5a5a0001},
        {"on the bus again", true, 0x5a5a0777},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AgentListDestory();
        run->commands.clear();
        g_answers.clear();
        log.clear();
        g_bus.local_id = 0x5a5a0001;
        g_bus.sock.registered = true;
        agent(MAC_A, 70, 0, 10, 4);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(call(), 0);
        g_bus.sock.registered = c.registered;
        g_bus.local_id = c.local_id;
        ASSERT_TRUE(fire());
        EXPECT_EQ(brisd_calls().size(), 1u) << "the press in its pause finished";
        ASSERT_TRUE(fire());
        EXPECT_EQ(brisd_calls().size(), 1u);
        EXPECT_TRUE(g_answers.empty());
        EXPECT_TRUE(log.has(LOG_ERR, "start_mesh: 2 waiting presses dropped: the bus connection "
                                     "they came on is gone\n"))
            << log.dump();
        EXPECT_FALSE(buttonPauseTimer.pending);

        g_bus.sock.registered = true;
        EXPECT_EQ(press(), 0);
        EXPECT_EQ(brisd_calls().size(), 2u);
        EXPECT_EQ(g_answers.size(), 1u);
    }
}

// At shutdown (the bus still open) the press in its pause and the waiting
// ones are answered with an error: their pairing never starts.
TEST_F(ButtonTest, StopAnswersPressesNotDone)
{
    agent(RE_MAC, 60, 1, 10, 4);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(call(), 0);
    ButtonPressesStop();
    EXPECT_EQ(g_answers, (std::vector<Answer>{{1, UBUS_STATUS_UNKNOWN_ERROR},
                                              {2, UBUS_STATUS_UNKNOWN_ERROR},
                                              {3, UBUS_STATUS_UNKNOWN_ERROR}}));
    EXPECT_TRUE(log.has(LOG_ERR, "start_mesh: stopping, 3 presses not done\n")) << log.dump();
    EXPECT_FALSE(buttonPauseTimer.pending);
    EXPECT_TRUE(added().empty());
    EXPECT_FALSE(stat_logged());
    EXPECT_FALSE(fire());
}

// The press pairs the candidate it chose, even if that one aged out of the
// agent list during the pause.
TEST_F(ButtonTest, ThePauseKeepsTheChosenCandidate)
{
    agent(RE_MAC, 60, 1, 10, 4, RE_OBS);
    EXPECT_EQ(call(), 0);
    AgentListDestory();
    ASSERT_TRUE(fire());
    auto suits = FakeDriver::of(WLANIF_OP_SET_SUITMACS);
    ASSERT_EQ(suits.size(), 1u);
    SuitMacsRecord rec{};
    std::memcpy(&rec, suits[0].data.data(), sizeof rec);
    EXPECT_EQ(std::memcmp(rec.macs[0], RE_MAC, 6), 0);
    EXPECT_EQ(std::memcmp(rec.macs[1], RE_OBS, 6), 0);
    EXPECT_EQ(g_answers, (std::vector<Answer>{{1, 0}}));
}

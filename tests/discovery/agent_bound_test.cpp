// The bound of the agent list: which agent makes room for a new one, the
// MAC index in step with every removal, the setter, and the "full" line.
#include "discovery_fixture.h"

#include "discovery/bus_object.h"

#include <sstream>
#include <vector>

using namespace korvex_test;

namespace
{

// Agents named by one letter: 02:00:00:00:00:<letter>.
void mac_of(char name, uint8_t (&mac)[6])
{
    const uint8_t m[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(name)};
    memcpy(mac, m, 6);
}

class AgentBound : public DiscoveryTest
{
  protected:
    // Reports "A1 B2 A3": agent A at uptime 1, B at 2, A again at 3.
    void reports(const std::string &script)
    {
        std::istringstream in(script);
        std::string step;
        while (in >> step) {
            clock.now = std::stoi(step.substr(1));
            uint8_t mac[6];
            mac_of(step[0], mac);
            report(mac, 60, 1);
            ASSERT_LE(AgentListCount(), AgentListGetLimit()) << "after " << step;
            ASSERT_EQ(AgentListCount(), agent_count()) << "after " << step;
        }
    }
    // The agents in list order, as letters.
    static std::string names()
    {
        std::string out;
        AgentInfo *a;
        list_for_each_entry(a, &agentInfoHead, list)
        {
            out += static_cast<char>(a->mac[5]);
        }
        return out;
    }
    // The agents in the order of the status reply, as letters.
    static std::string reply_names()
    {
        EXPECT_EQ(DiscoveryBuildStatusReply(), DISCOVERY_REPLY_OK);
        std::string out;
        struct blob_attr *cur, *inner;
        size_t rem, irem;
        blobmsg_for_each_attr(cur, discoveryReplyBuf.head, rem)
        {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE)
                continue;
            blobmsg_for_each_attr(inner, cur, irem)
            {
                if (std::string(blobmsg_name(inner)) == "mac")
                    out +=
                        static_cast<char>(std::stoi(blobmsg_get_string(inner) + 15, nullptr, 16));
            }
        }
        return out;
    }
    static AgentInfo *named(char name)
    {
        uint8_t mac[6];
        mac_of(name, mac);
        return agent(mac);
    }
};

const std::string FULL_LINE_2 =
    "Agent list full at 2 agents: new agents replace the least recently heard\n";

} // namespace

TEST_F(AgentBound, EvictionRule)
{
    const struct {
        const char *what;
        size_t limit;
        const char *reports;
        const char *left; // in first-seen order
    } cases[] = {
        {"all heard once: the least recently heard goes", 3, "A1 B2 C3 D4", "BCD"},
        {"heard once goes before heard again", 3, "A1 B2 A3 C4 D5", "ACD"},
        {"among those heard once, the least recently heard", 3, "A1 B2 C3 B4 D5", "BCD"},
        {"all heard again: the least recently heard of all", 3, "A1 B2 C3 C4 A5 B6 D7", "ABD"},
        {"within one second the order of the reports decides", 3, "A1 B1 C1 A1 D1", "ACD"},
        {"a flood of new MACs leaves the candidate that keeps probing", 3,
         "G1 E2 G3 F4 H5 I6 J7 G8 K9 L10 M11", "GLM"},
        {"an evicted MAC that returns counts as heard again", 2, "A1 B2 A3 C4 B5 D6", "BD"},
        {"a candidate pushed out before its second probe is kept from then on", 3,
         "G1 E2 F3 H4 G5 I6 J7 K8", "GJK"},
        {"only those evicted while heard once are remembered", 2, "A1 A2 B3 B4 C5 A6 D7", "BD"},
        {"with room for one, a newcomer replaces even a repeated agent", 1, "A1 A2 B3", "B"},
        {"below the bound nothing goes", 4, "A1 B2 C3 D4 A5", "ABCD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        AgentListSetLimit(c.limit);
        reports(c.reports);
        EXPECT_EQ(names(), c.left);
        EXPECT_EQ(reply_names(), c.left);
    }
}

TEST_F(AgentBound, SurvivorsKeepTheirRecords)
{
    AgentListSetLimit(2);
    reports("G1 G2 F3 X4 Y5");
    AgentInfo *g = named('G');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->first_uptime, 1);
    EXPECT_EQ(g->latest_uptime, 2);
    EXPECT_EQ(names(), "GY");
}

TEST_F(AgentBound, EvictedMacReturnsAsNewAgent)
{
    AgentListSetLimit(2);
    reports("A1 B2 C3");
    EXPECT_EQ(named('A'), nullptr);
    reports("A7");
    AgentInfo *a = named('A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_uptime, 7);
    EXPECT_EQ(names(), "CA"); // at the tail, B made room
    // The returned A is a new record, but counts as heard again: C goes.
    reports("D8");
    EXPECT_EQ(names(), "AD");
}

TEST_F(AgentBound, IndexInStepWithAgeing)
{
    reports("A100 B120");
    clock.now = 146; // A is 46 s old, B 26 s
    AgentExistDetect(&agentDetectTimer);
    EXPECT_EQ(names(), "B");
    EXPECT_EQ(AgentListCount(), 1u);
    reports("A147");
    AgentInfo *a = named('A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_uptime, 147);
    EXPECT_EQ(names(), "BA");
    clock.now = 300;
    AgentExistDetect(&agentDetectTimer);
    EXPECT_EQ(AgentListCount(), 0u);
    EXPECT_EQ(agent_count(), 0u);
    // The heard lists are empty too: with room for one, a newcomer needs no
    // victim and an old one none either.
    AgentListSetLimit(1);
    reports("C301 C302 D303");
    EXPECT_EQ(names(), "D");
}

// Thousands of agents, removed by ageing in an interleaved pattern and then
// down to a few after a high peak (the index is rebuilt smaller): every
// survivor's report still finds its record, and every removed agent comes
// back as a new one.
TEST_F(AgentBound, IndexInStepAtScale)
{
    constexpr int N = 3000;
    AgentListSetLimit(N);
    auto mac_n = [](int i, uint8_t(&mac)[6]) {
        const uint8_t m[6] = {0x02, 0x42, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                              0x01};
        memcpy(mac, m, 6);
    };
    uint8_t mac[6];
    clock.now = 1000;
    for (int i = 0; i < N; ++i) {
        mac_n(i, mac);
        report(mac, 60, 1);
    }
    ASSERT_EQ(AgentListCount(), static_cast<size_t>(N));
    // Every third agent keeps talking; the others age out at 1046.
    clock.now = 1020;
    for (int i = 0; i < N; i += 3) {
        mac_n(i, mac);
        report(mac, 60, 1);
    }
    clock.now = 1046;
    AgentExistDetect(&agentDetectTimer);
    ASSERT_EQ(AgentListCount(), static_cast<size_t>(N / 3));
    clock.now = 1047;
    for (int i = 0; i < N; ++i) {
        mac_n(i, mac);
        report(mac, 60, 1);
        AgentInfo *a = agent(mac);
        ASSERT_NE(a, nullptr) << i;
        EXPECT_EQ(a->first_uptime, i % 3 == 0 ? 1000 : 1047) << i;
    }
    EXPECT_EQ(AgentListCount(), static_cast<size_t>(N));
    EXPECT_EQ(agent_count(), static_cast<size_t>(N));
    // Only the first 100 stay: the list falls far below its peak.
    clock.now = 1080;
    for (int i = 0; i < 100; ++i) {
        mac_n(i, mac);
        report(mac, 60, 1);
    }
    clock.now = 1093;
    AgentExistDetect(&agentDetectTimer);
    ASSERT_EQ(AgentListCount(), 100u);
    clock.now = 1094;
    for (int i = 0; i < N; ++i) {
        mac_n(i, mac);
        report(mac, 60, 1);
        EXPECT_EQ(agent(mac)->first_uptime, i < 100 ? (i % 3 == 0 ? 1000 : 1047) : 1094) << i;
    }
    EXPECT_EQ(AgentListCount(), static_cast<size_t>(N));
}

TEST_F(AgentBound, IndexInStepWithDestroy)
{
    reports("A1 B2 A3");
    AgentListDestory();
    EXPECT_EQ(AgentListCount(), 0u);
    reports("A10");
    AgentInfo *a = named('A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_uptime, 10);
    EXPECT_EQ(AgentListCount(), 1u);
    // A is heard once again after the destroy: it goes first.
    AgentListSetLimit(2);
    reports("B11 B12 C13");
    EXPECT_EQ(names(), "BC");
}

TEST_F(AgentBound, Setter)
{
    EXPECT_EQ(AgentListGetLimit(), AGENT_LIST_DEFAULT_MAX);
    EXPECT_EQ(AgentListGetLimit(), static_cast<size_t>(KORVEX_AGENT_LIST_MAX));
    {
        LogCapture log;
        AgentListSetLimit(0);
        EXPECT_TRUE(log.has(LOG_WARNING, "agent list limit 0 refused, keeping " +
                                             std::to_string(AGENT_LIST_DEFAULT_MAX) + "\n"))
            << log.dump();
    }
    EXPECT_EQ(AgentListGetLimit(), AGENT_LIST_DEFAULT_MAX);
    AgentListSetLimit(7);
    EXPECT_EQ(AgentListGetLimit(), 7u);

    // Lowering the bound below the size evicts at once, by the same rule.
    AgentListSetLimit(5);
    reports("A1 B2 A3 C4 D5 C6");
    AgentListSetLimit(2);
    EXPECT_EQ(AgentListGetLimit(), 2u);
    EXPECT_EQ(names(), "AC");
    EXPECT_EQ(AgentListCount(), 2u);

    {
        LogCapture log;
        AgentListSetLimit(DISCOVERY_REPLY_AGENTS_MAX + 1);
        EXPECT_TRUE(log.has(LOG_WARNING, "agent list limit 4946: status and relist fail above "
                                         "4945 agents (bus message limit)\n"))
            << log.dump();
        log.clear();
        AgentListSetLimit(DISCOVERY_REPLY_AGENTS_MAX);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

TEST_F(AgentBound, FullLineOncePerFilling)
{
    AgentListSetLimit(2);
    LogCapture log;
    reports("A1 B2");
    EXPECT_EQ(log.count(FULL_LINE_2), 0u) << "full, but nothing evicted yet";
    reports("C3 D4 E5 D6 F7");
    EXPECT_EQ(log.count(FULL_LINE_2), 1u) << log.dump();
    EXPECT_TRUE(log.has(LOG_INFO, FULL_LINE_2));
    // Evictions are traced only at debug priority.
    EXPECT_EQ(log.occurrences("evicting"), 0u);
    debug = 1;
    reports("G8");
    EXPECT_TRUE(log.has(LOG_DEBUG, "agent list full, evicting 02:00:00:00:00:46 heard once, "
                                   "last at 7\n"))
        << log.dump();
    debug = 0;
    // The list had room again after ageing: the next filling says so once.
    clock.now = 100;
    AgentExistDetect(&agentDetectTimer);
    ASSERT_EQ(AgentListCount(), 0u);
    reports("H101 I102 J103 K104");
    EXPECT_EQ(log.count(FULL_LINE_2), 2u) << log.dump();
}

TEST_F(AgentBound, FullListRepliesStayInsideTheBusLimit)
{
    // The default bound, every agent as large as a reply can make it.
    const std::string ssid(32, 's'), model(16, 'm');
    const uint8_t ob[6] = {0x06, 1, 2, 3, 4, 5};
    const size_t n = AgentListGetLimit();
    for (size_t i = 0; i < n + 10; ++i) {
        const uint8_t mac[6] = {
            0x02, 0x10, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        AddNewAgentToList(mac, -128, 2, ssid.c_str(), model.c_str(), ob, INT32_MIN, 1);
    }
    ASSERT_EQ(AgentListCount(), n);
    clock.now = INT32_MIN;
    ASSERT_EQ(DiscoveryBuildStatusReply(), DISCOVERY_REPLY_OK);
    size_t status = blob_len(discoveryReplyBuf.head);
    EXPECT_EQ(status, n * DISCOVERY_STATUS_AGENT_BYTES + DISCOVERY_STATUS_FIXED_BYTES);
    EXPECT_LE(status + DISCOVERY_REPLY_HEADROOM, static_cast<size_t>(UBUS_MAX_MSGLEN) / 2);
    ASSERT_EQ(DiscoveryBuildRelistReply(), DISCOVERY_REPLY_OK);
    size_t relist = blob_len(discoveryReplyBuf.head);
    EXPECT_EQ(relist, n * DISCOVERY_RELIST_AGENT_BYTES_MAX + 16);
    EXPECT_LE(relist + DISCOVERY_REPLY_HEADROOM, static_cast<size_t>(UBUS_MAX_MSGLEN) / 2);
    // The largest list a reply can carry, by the figures above.
    EXPECT_LE(DISCOVERY_REPLY_AGENTS_MAX * DISCOVERY_STATUS_AGENT_BYTES +
                  DISCOVERY_STATUS_FIXED_BYTES + DISCOVERY_REPLY_HEADROOM,
              static_cast<size_t>(UBUS_MAX_MSGLEN));
    EXPECT_GT((DISCOVERY_REPLY_AGENTS_MAX + 1) * DISCOVERY_STATUS_AGENT_BYTES +
                  DISCOVERY_STATUS_FIXED_BYTES + DISCOVERY_REPLY_HEADROOM,
              static_cast<size_t>(UBUS_MAX_MSGLEN));
}

/*
 * Sends hand-built driver events through wlanProbeEventCb and checks what they leave in the agent
 * list, the log and the recorded commands. probe() fills a record and the deliver() overloads pass
 * it on with an event name and a length; the tests then read the agent back through the fixture.
 * The fixture empties the list around each test, so a count of 0 or 1 refers to the events of that
 * test alone.
 */
#include "discovery/probe_events.h"
#include "discovery_fixture.h"

using namespace korvex_test;

namespace
{

using ProbeEvents = DiscoveryTest;

// The last MAC byte tells the agents of one test apart. The obssid stays all zero unless the test
// fills it in.
ProbeReqInfo probe(uint8_t last, int8_t rssi, uint8_t node_type, uint8_t mesh_ver)
{
    ProbeReqInfo p{};
    const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, last};
    memcpy(p.mac, mac, 6);
    p.rssi = rssi;
    p.node_type = node_type;
    strcpy(p.ssid, "mesh-ssid");
    memcpy(p.model, "MODEL-0123456789", 16); // fills the field, no terminator
    p.mesh_ver = mesh_ver;
    return p;
}

int deliver(const char *name, const void *data, int len)
{
    return wlanProbeEventCb(7, name, const_cast<void *>(data), len);
}

int deliver(const ProbeReqInfo &p)
{
    return deliver("tarnel_probe", &p, sizeof p);
}

} // namespace

// Pins the byte offsets of the driver's record: RSSI at 6, node type at 7, mesh version at 63. The
// RSSI byte is signed, so 0xC8 (200) reads as 200 - 256 = -56.
TEST_F(ProbeEvents, RecordLayout)
{
    uint8_t raw[64] = {};
    raw[6] = 0xC8;
    raw[7] = 2;
    raw[63] = 4;
    ProbeReqInfo p;
    memcpy(&p, raw, sizeof p);
    EXPECT_EQ(p.rssi, -56);
    EXPECT_EQ(p.node_type, 2);
    EXPECT_EQ(p.mesh_ver, 4);
}

TEST_F(ProbeEvents, SignedRssiByte)
{
    ProbeReqInfo p = probe(1, static_cast<int8_t>(0xC8), 1, 4);
    EXPECT_EQ(deliver(p), 0);
    AgentInfo *a = first_agent();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rssi, -56);
    EXPECT_EQ(a->node_type, 1);
    EXPECT_STREQ(a->ssid, "mesh-ssid");
    // The 16 model bytes carry no terminator, so the stored text has to end by the field's size.
    EXPECT_STREQ(a->model, "MODEL-0123456789");
    EXPECT_EQ(a->need_sync, 1);
    EXPECT_EQ(a->mesh_ver, 4);
}

// A record below mesh version 4 has its node type and texts replaced: type 1 is stored as 0 and
// both texts become "default".
TEST_F(ProbeEvents, OldMeshVersionIsNodeTypeZeroDefault)
{
    ProbeReqInfo p = probe(2, 60, 1, 3);
    deliver(p);
    AgentInfo *a = first_agent();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->node_type, 0);
    EXPECT_STREQ(a->ssid, "default");
    EXPECT_STREQ(a->model, "default");
    EXPECT_EQ(a->mesh_ver, 3);
    // The first agent has to go, or the count below could not show that the weak probe was
    // dropped.
    AgentListDestory();
    // ... so the RSSI threshold applies to it.
    ProbeReqInfo weak = probe(3, 40, 1, 3);
    deliver(weak);
    EXPECT_EQ(agent_count(), 0u);
}

// At RSSI 40 a node of type 0 is dropped, while one of type 2 is listed and marked for
// reconfiguration.
TEST_F(ProbeEvents, Version4Thresholds)
{
    deliver(probe(4, 40, 0, 4));
    EXPECT_EQ(agent_count(), 0u);
    deliver(probe(5, 40, 2, 4));
    ASSERT_EQ(agent_count(), 1u);
    EXPECT_EQ(first_agent()->re_config_requested, 1);
}

TEST_F(ProbeEvents, ZeroObssidReplacesKnown)
{
    ProbeReqInfo p = probe(6, 60, 1, 4);
    const uint8_t ob[6] = {6, 5, 4, 3, 2, 1};
    memcpy(p.obssid, ob, 6);
    deliver(p);
    EXPECT_EQ(memcmp(first_agent()->obssid, ob, 6), 0);
    // Same MAC, now with a zero obssid: the known value is overwritten, not kept.
    memset(p.obssid, 0, 6);
    deliver(p);
    const uint8_t zero[6] = {};
    EXPECT_EQ(memcmp(first_agent()->obssid, zero, 6), 0);
}

TEST_F(ProbeEvents, ZeroMacLogged)
{
    ProbeReqInfo p = probe(0, 60, 1, 4);
    memset(p.mac, 0, 6);
    LogCapture log;
    deliver(p);
    EXPECT_TRUE(log.contains("MAC 00:00:00:00:00:00 in wrong format\n")) << log.text();
    EXPECT_EQ(agent_count(), 0u);
}

TEST_F(ProbeEvents, NullData)
{
    LogCapture log;
    EXPECT_EQ(deliver("tarnel_probe", nullptr, 0), 0);
    EXPECT_EQ(deliver("stabh_assoc", nullptr, 0), 0);
    EXPECT_TRUE(log.contains("event_tarnel_probereq data = NULL\n")) << log.text();
    EXPECT_TRUE(log.contains("event_tarnel_bhsta_assoc data = NULL\n")) << log.text();
    // The association handler must stop at the null data, before its notify command.
    EXPECT_TRUE(cmds->commands.empty());
}

TEST_F(ProbeEvents, WholeNameDispatch)
{
    ProbeReqInfo p = probe(8, 60, 1, 4);
    for (const char *name :
         {"tarnel_probe_rsp", "tarnel_prob", "tarnel_probeX", "TARNEL_PROBE", "", "unknown"})
        EXPECT_EQ(deliver(name, &p, sizeof p), 0) << name;
    EXPECT_EQ(deliver(nullptr, &p, sizeof p), 0);
    EXPECT_EQ(agent_count(), 0u);
    EXPECT_TRUE(cmds->commands.empty());
    // The same record under the exact name is accepted, so the refusals above came from the names.
    deliver("tarnel_probe", &p, sizeof p);
    EXPECT_EQ(agent_count(), 1u);
}

TEST_F(ProbeEvents, ShortDataIsZeroPadded)
{
    ProbeReqInfo p = probe(9, 60, 1, 4);
    // Only MAC, RSSI and node type delivered: mesh version reads as 0.
    deliver("tarnel_probe", &p, 8);
    // The missing version counts as older than 4, which is why the delivered node type 1 is stored
    // as 0.
    AgentInfo *a = first_agent();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->node_type, 0);
    EXPECT_EQ(a->mesh_ver, 0);
    EXPECT_EQ(a->rssi, 60);
}

TEST_F(ProbeEvents, BackhaulAssociation)
{
    LogCapture log;
    const char text[] = {'b', 'h', '-', 'u', 'p'}; // not terminated by the driver
    deliver("stabh_assoc", text, sizeof text);
    EXPECT_TRUE(log.contains("event_tarnel_bhsta_assoc data bh-up!\n")) << log.text();
    EXPECT_EQ(cmds->commands,
              (std::vector<std::string>{"/usr/sbin/sevrant.sh notify_wifi_bh_linked"}));
}

TEST_F(ProbeEvents, TableShape)
{
    EXPECT_STREQ(probeEventTable[0].name, "tarnel_probe");
    EXPECT_EQ(probeEventTable[0].handler, event_tarnel_probereq);
    size_t n = 0;
    // The table ends with an entry whose name is null; this loop relies on it.
    while (probeEventTable[n].name)
        ++n;
    EXPECT_GE(n, 2u);
}

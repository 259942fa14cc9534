// add_node without a usable obssid takes the second address from the agent
// list, so the driver's join list gets both addresses of a candidate the
// daemon has heard.
#include "discovery_fixture.h"

#include "discovery/bus_object.h"
#include "mesh/channel.h"
#include "mesh/node_list.h"

#include <cstring>

using namespace korvex_test;

namespace
{

// Calls the add_node handler directly with a blob message and checks what reaches the driver and
// the log. An agent reported beforehand supplies the pair MAC_A and OBS_A, while OBS_X stands for
// an address that agent does not have. The node list and the driver record outlive a single call,
// so each case empties them before it starts.
const uint8_t MAC_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
const uint8_t OBS_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};
const uint8_t OBS_X[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};

class BusNodes : public DiscoveryTest
{
  protected:
    DriverOps ops;
    // The base fixture is set up first and torn down last, so the mesh state here is cleared while
    // the base is in place. korvex_cac_disabled is reset on both sides so that no value carries
    // over between tests.
    void SetUp() override
    {
        DiscoveryTest::SetUp();
        korvex_mesh_nodes_free();
        korvex_cac_disabled = 0;
    }
    void TearDown() override
    {
        korvex_mesh_nodes_free();
        korvex_cac_disabled = 0;
        DiscoveryTest::TearDown();
    }
    // Returns the handler's status. A null obssid leaves the member out of the message, which is a
    // different case from sending malformed or all-zero text.
    static int add_node(const char *mac, const char *obssid)
    {
        // blob_buf_init reuses the buffer fields it finds, so the struct has to start zeroed.
        struct blob_buf b {
        };
        blob_buf_init(&b, 0);
        blobmsg_add_string(&b, "mac", mac);
        blobmsg_add_string(&b, "locate", "hall");
        if (obssid)
            blobmsg_add_string(&b, "obssid", obssid);
        testing::internal::CaptureStdout(); // the statistics line
        int r = DiscoveryAddNode(nullptr, &discoveryObject, nullptr, "add_node", b.head);
        // gtest allows one stdout capture at a time, so this one must end before the next call.
        testing::internal::GetCapturedStdout();
        blob_buf_free(&b);
        return r;
    }
};

} // namespace

TEST_F(BusNodes, ObssidFromTheAgentList)
{
    struct Case {
        const char *what;
        bool agent;                  // MAC_A reported before
        const uint8_t *agent_obssid; // its obssid; nullptr: all zero
        const char *mac;             // add_node's
        const char *obssid;          // add_node's; nullptr: absent
        const uint8_t *want_second;  // second address given to the driver; nullptr: none
        const char *want_line;
    };
    // Expected log lines are in lower case even where add_node was given upper case, as in the
    // malformed row.
    const Case cases[] = {
        {"absent, the agent knows it", true, OBS_A, "02:11:22:aa:bb:cc", nullptr, OBS_A,
         "ADD suit node: 02:11:22:aa:bb:cc, obssid 02:11:22:aa:bb:cd succeed!\n"},
        {"malformed, the agent knows it", true, OBS_A, "02:11:22:AA:BB:CC", "not-a-mac", OBS_A,
         "ADD suit node: 02:11:22:aa:bb:cc, obssid 02:11:22:aa:bb:cd succeed!\n"},
        {"all zero, the agent knows it", true, OBS_A, "02:11:22:aa:bb:cc", "00:00:00:00:00:00",
         OBS_A, "ADD suit node: 02:11:22:aa:bb:cc, obssid 02:11:22:aa:bb:cd succeed!\n"},
        // Named by the agent's second address, the agent's MAC is the other.
        {"named by the obssid", true, OBS_A, "02:11:22:aa:bb:cd", nullptr, MAC_A,
         "ADD suit node: 02:11:22:aa:bb:cd, obssid 02:11:22:aa:bb:cc succeed!\n"},
        {"given, the agent knows another", true, OBS_A, "02:11:22:aa:bb:cc", "02:99:88:77:66:55",
         OBS_X, "ADD suit node: 02:11:22:aa:bb:cc, obssid 02:99:88:77:66:55 succeed!\n"},
        {"absent, the agent has none", true, nullptr, "02:11:22:aa:bb:cc", nullptr, nullptr,
         "ADD suit node: 02:11:22:aa:bb:cc, obssid 00:00:00:00:00:00 succeed!\n"},
        {"absent, no agent", false, nullptr, "02:11:22:aa:bb:cc", nullptr, nullptr,
         "ADD suit node: 02:11:22:aa:bb:cc, obssid 00:00:00:00:00:00 succeed!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        korvex_mesh_nodes_free();
        // The record is static and would grow from case to case, failing the size check below from
        // the second case on.
        DriverOps::suitmacs.clear();
        if (c.agent)
            report(MAC_A, 60, 1, c.agent_obssid);
        LogCapture log;
        ASSERT_EQ(add_node(c.mac, c.obssid), 0);
        ASSERT_EQ(DriverOps::suitmacs.size(), 1u);
        const SuitMacsRecord &rec = DriverOps::suitmacs[0];
        EXPECT_EQ(rec.action, SUIT_ADD);
        // A missing second address shows as count 1, not as zeros in macs[1], so that slot is
        // compared only when one is wanted. The log line prints zeros in that case.
        ASSERT_EQ(rec.count, c.want_second ? 2 : 1);
        if (c.want_second) {
            EXPECT_EQ(std::memcmp(rec.macs[1], c.want_second, 6), 0);
        }
        EXPECT_TRUE(log.has(LOG_INFO, c.want_line)) << log.dump();
    }
}

// gtest first: libubox's utils.h defines a macro named __constructor.
#include "discovery_fixture.h"

#include "discovery/bus_object.h"
#include "mesh/local_config.h"
#include "mesh/re_join_start.h"

#include "core/ubus_c.h"

#include <cstdlib>

using namespace korvex_test;

namespace
{

// Drives the bus handlers and reply builders directly, with null for the context and request.
// good() fills msg, a test may append optional members, and update() passes it to
// DiscoveryUpdateAgent and empties it for the next message. Effects are read from the shared agent
// list, or from discoveryReplyBuf, which the builders fill and reply_json() turns into text. Since
// clock.now supplies the recorded uptimes, a test sets it before the report or build that should
// see it.
class BusObject : public DiscoveryTest
{
  protected:
    // Starts zeroed because blob_buf_init reuses whatever buffer fields it finds.
    struct blob_buf msg {
    };
    void SetUp() override
    {
        DiscoveryTest::SetUp();
        blob_buf_init(&msg, 0);
    }
    void TearDown() override
    {
        blob_buf_free(&msg);
        DiscoveryTest::TearDown();
    }
    // Adds the required members only, leaving obssid and mesh_ver to the caller. It appends to
    // msg, so each call needs an update() before the next one. The casts keep the bit pattern, so
    // a negative rssi arrives as the same int32.
    void good(const char *mac, int rssi, int node_type, int need_sync)
    {
        blobmsg_add_string(&msg, "mac", mac);
        blobmsg_add_u32(&msg, "rssi", static_cast<uint32_t>(rssi));
        blobmsg_add_u32(&msg, "node_type", static_cast<uint32_t>(node_type));
        blobmsg_add_string(&msg, "ssid", "ssid-1");
        blobmsg_add_string(&msg, "model", "model-1");
        blobmsg_add_u32(&msg, "need_sync", static_cast<uint32_t>(need_sync));
    }
    int update()
    {
        int r = DiscoveryUpdateAgent(nullptr, &discoveryObject, nullptr, "update_agent", msg.head);
        // Starts an empty message in the same buffer; without this the next one would still carry
        // the old members.
        blob_buf_init(&msg, 0);
        return r;
    }
    static std::string reply_json()
    {
        // With true the head is printed as an object holding its members. The string is allocated
        // for the caller, so it is copied and freed here, and a null result becomes a visible
        // mismatch.
        char *s = blobmsg_format_json(discoveryReplyBuf.head, true);
        std::string out = s ? s : "<null>";
        free(s);
        return out;
    }
};

} // namespace

TEST_F(BusObject, MethodTableAndPolicies)
{
    EXPECT_STREQ(discoveryObject.name, "korvex-discovery");
    EXPECT_EQ(discoveryObject.type, &discoveryObjectType);
    EXPECT_STREQ(discoveryObjectType.name, "korvex-discovery");
    // libubus assigns the id when the object is registered, which does not happen here.
    EXPECT_EQ(discoveryObjectType.id, 0u);
    // The published order, with each method's number of policy entries.
    const struct {
        const char *name;
        int n_policy;
    } methods[] = {{"update_agent", 8}, {"start_mesh", 0}, {"status", 0},   {"debug", 0},
                   {"update_cap", 2},   {"relist", 0},     {"add_node", 3}, {"del_node", 3},
                   {"ip_changed", 0},   {"bh_change", 1}};
    // Fatal, because the loop below would read past a shorter method table.
    ASSERT_EQ(discoveryObject.n_methods, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(discoveryObject.methods[i].name, methods[i].name);
        EXPECT_EQ(discoveryObject.methods[i].n_policy, methods[i].n_policy) << methods[i].name;
        EXPECT_NE(discoveryObject.methods[i].handler, nullptr) << methods[i].name;
    }
    // Names and types are parallel arrays in policy order. The order matters because blobmsg_parse
    // stores each member at the index of its policy entry.
    const char *ua[] = {"mac",   "rssi",   "node_type", "ssid",
                        "model", "obssid", "mesh_ver",  "need_sync"};
    const int ut[] = {BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_INT32,  BLOBMSG_TYPE_INT32,
                      BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_STRING,
                      BLOBMSG_TYPE_INT32,  BLOBMSG_TYPE_INT32};
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(updateAgentPolicy[i].name, ua[i]);
        EXPECT_EQ(updateAgentPolicy[i].type, ut[i]);
    }
    // These look entries up by their enum constants, so a constant and its table position cannot
    // drift apart unnoticed.
    EXPECT_STREQ(updateCapPolicy[UPDATE_CAP_BAND].name, "band");
    EXPECT_STREQ(meshNodePolicy[MESH_NODE_LOCATE].name, "locate");
    EXPECT_STREQ(meshNodePolicy[MESH_NODE_OBSSID].name, "obssid");
    EXPECT_STREQ(bhChangePolicy[BH_CHANGE_IFNAME].name, "ifname");
}

TEST_F(BusObject, UpdateAgentGood)
{
    good("02:11:22:33:44:55", 60, 1, 5);
    blobmsg_add_string(&msg, "obssid", "06:11:22:33:44:55");
    blobmsg_add_u32(&msg, "mesh_ver", 4);
    EXPECT_EQ(update(), 0);
    AgentInfo *a = first_agent();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rssi, 60);
    EXPECT_EQ(a->node_type, 1);
    // need_sync is stored as a flag: 5 was sent, 1 is kept.
    EXPECT_EQ(a->need_sync, 1);
    EXPECT_EQ(a->mesh_ver, 4);
    EXPECT_EQ(a->obssid[0], 0x06);
    EXPECT_STREQ(a->ssid, "ssid-1");
}

TEST_F(BusObject, UpdateAgentOptionalMembers)
{
    good("02:11:22:33:44:55", 60, 1, 1);
    blobmsg_add_string(&msg, "obssid", "06:11:22:33:44:55");
    blobmsg_add_u32(&msg, "mesh_ver", 4);
    update();
    // The same agent reports again without the optional members. The earlier obssid and mesh_ver
    // must be cleared, not carried over.
    good("02:11:22:33:44:55", 60, 1, 1);
    EXPECT_EQ(update(), 0);
    AgentInfo *a = first_agent();
    const uint8_t zero[6] = {};
    EXPECT_EQ(memcmp(a->obssid, zero, 6), 0);
    EXPECT_EQ(a->mesh_ver, 0);
    // The pointer a is read again after this update, which relies on a repeated MAC updating its
    // record in place. A malformed obssid counts as absent and does not refuse the report.
    good("02:11:22:33:44:55", 60, 1, 1);
    blobmsg_add_string(&msg, "obssid", "not-a-mac");
    EXPECT_EQ(update(), 0);
    EXPECT_EQ(memcmp(a->obssid, zero, 6), 0);
}

TEST_F(BusObject, UpdateAgentBadArguments)
{
    LogCapture log;
    // rssi as a string
    blobmsg_add_string(&msg, "mac", "02:11:22:33:44:55");
    // blobmsg_parse skips a member whose type differs from the policy, so a text rssi ends up the
    // same as a missing one.
    blobmsg_add_string(&msg, "rssi", "60");
    blobmsg_add_u32(&msg, "node_type", 1);
    blobmsg_add_string(&msg, "ssid", "s");
    blobmsg_add_string(&msg, "model", "m");
    blobmsg_add_u32(&msg, "need_sync", 1);
    EXPECT_EQ(update(), UBUS_STATUS_INVALID_ARGUMENT);
    // need_sync missing
    blobmsg_add_string(&msg, "mac", "02:11:22:33:44:55");
    blobmsg_add_u32(&msg, "rssi", 60);
    blobmsg_add_u32(&msg, "node_type", 1);
    blobmsg_add_string(&msg, "ssid", "s");
    blobmsg_add_string(&msg, "model", "m");
    EXPECT_EQ(update(), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(update(), UBUS_STATUS_INVALID_ARGUMENT); // empty message
    EXPECT_EQ(DiscoveryUpdateAgent(nullptr, nullptr, nullptr, "update_agent", nullptr),
              UBUS_STATUS_INVALID_ARGUMENT);
    good("00:00:00:00:00:00", 60, 1, 1);
    EXPECT_EQ(update(), UBUS_STATUS_INVALID_ARGUMENT);
    // Seven groups, whose first 17 characters are the zero address of the case before.
    good("00:00:00:00:00:00:11", 60, 1, 1);
    EXPECT_EQ(update(), UBUS_STATUS_INVALID_ARGUMENT);
    good("zz:11:22:33:44:55", 60, 1, 1);
    EXPECT_EQ(update(), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("Invalid argument\n"));
    EXPECT_TRUE(log.contains("MAC 00:00:00:00:00:00 in wrong format\n"));
    EXPECT_TRUE(log.contains("MAC zz:11:22:33:44:55 in wrong format\n"));
    // Counted before the accepted report below, so that every refusal is shown to have left the
    // list empty.
    EXPECT_EQ(agent_count(), 0u);
    // Other spellings of the zero address pass the text test.
    good("0:0:0:0:0:0", 60, 1, 1);
    EXPECT_EQ(update(), 0);
    EXPECT_EQ(agent_count(), 1u);
}

// Status 0 does not mean the agent was listed: this report is answered with success and still adds
// nothing.
TEST_F(BusObject, WeakNodeTypeZeroAccepted)
{
    good("02:11:22:33:44:55", 40, 0, 1);
    EXPECT_EQ(update(), 0);
    EXPECT_EQ(agent_count(), 0u);
}

TEST_F(BusObject, StatusEmpty)
{
    clock.now = 1234;
    DiscoveryBuildStatusReply();
    EXPECT_EQ(reply_json(), "{\"count\":0,\"current_uptime\":1234}");
}

TEST_F(BusObject, StatusReplyBytes)
{
    clock.now = -5; // a 32-bit uptime goes out sign-extended
    const uint8_t mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    const uint8_t ob[6] = {0x06, 0, 0, 0, 0, 1};
    // Both stored uptimes are taken here at -5; the clock then moves to 7, so current_uptime can
    // be told apart from them. need_sync goes in as 3 and comes out as 1.
    AddNewAgentToList(mac, -7, 1, "s", "m", ob, 4, 3);
    clock.now = 7;
    DiscoveryBuildStatusReply();
    // The agent's table has no name, so it is printed without a key, which gives the double brace.
    // Addresses are sent in upper case.
    EXPECT_EQ(reply_json(),
              "{{\"mac\":\"02:AA:BB:CC:DD:EE\",\"rssi\":-7,\"obssid\":\"06:00:00:00:00:"
              "01\",\"mesh_ver\":4,\"need_sync\":1,\"status\":\"idle\",\"first_"
              "uptime\":-5,\"latest_uptime\":-5},\"count\":1,\"current_uptime\":7}");
    // Types: int32 for rssi, int64 for the uptimes.
    struct blob_attr *table = static_cast<struct blob_attr *>(blob_data(discoveryReplyBuf.head));
    // Agent tables precede count and current_uptime, so the first attribute in the reply is the
    // agent.
    EXPECT_EQ(blobmsg_type(table), BLOBMSG_TYPE_TABLE);
    struct blob_attr *cur;
    size_t rem;
    int seen = 0;
    blobmsg_for_each_attr(cur, table, rem)
    {
        std::string name = blobmsg_name(cur);
        if (name == "rssi" || name == "mesh_ver" || name == "need_sync") {
            EXPECT_EQ(blobmsg_type(cur), BLOBMSG_TYPE_INT32) << name;
        }
        if (name == "first_uptime" || name == "latest_uptime") {
            EXPECT_EQ(blobmsg_type(cur), BLOBMSG_TYPE_INT64) << name;
            // Zero extension would give 4294967291 here instead of -5.
            EXPECT_EQ(blobmsg_get_u64(cur), static_cast<uint64_t>(-5LL));
        }
        ++seen;
    }
    // Also proves the loop ran, since its type checks would pass unnoticed on an empty table.
    EXPECT_EQ(seen, 8);
}

TEST_F(BusObject, RelistFilterAndOffset)
{
    good("02:00:00:00:00:01", 60, 0, 1); // node type 0: out
    update();
    good("02:00:00:00:00:02", 60, 1, 0); // need_sync 0: out
    update();
    good("02:00:00:00:00:03", 60, 2, 1);
    blobmsg_add_string(&msg, "obssid", "06:00:00:00:00:03");
    blobmsg_add_u32(&msg, "mesh_ver", 5);
    update();
    DiscoveryBuildRelistReply();
    // Relist sends rssi less 96, so 60 becomes -36. Only the third agent passes both filters.
    EXPECT_EQ(reply_json(), "{\"relist\":[{\"mac\":\"02:00:00:00:00:03\",\"rssi\":-36,\"ssid\":"
                            "\"ssid-1\",\"obssid\":\"06:00:00:00:00:03\",\"model\":\"model-1\","
                            "\"nodetype\":2,\"mesh_ver\":5}]}");
    AgentListDestory();
    DiscoveryBuildRelistReply();
    // With no agents the array is still present, only empty.
    EXPECT_EQ(reply_json(), "{\"relist\":[]}");
}

TEST_F(BusObject, RelistOffsetOfExtremeRssi)
{
    good("02:00:00:00:00:04", INT32_MIN, 1, 1);
    EXPECT_EQ(update(), 0);
    DiscoveryBuildRelistReply();
    // INT32_MIN less 96 is -2147483744, which does not fit in 32 bits; the expected value is that
    // result wrapped by 2^32.
    EXPECT_NE(reply_json().find("\"rssi\":2147483552"), std::string::npos) << reply_json();
}

TEST_F(BusObject, RelistTextIsValidUtf8AndValidTextKept)
{
    // The probe's bytes as the agent list stores them, and as relist sends them.
    struct Case {
        const char *ssid, *model, *ssid_out, *model_out;
    };
    const Case cases[] = {
        {"caf\xC3\xA9-\xE4\xB8\xAD\xF0\x9F\x93\xB6", "KX\xE2\x82\xAC",
         "caf\xC3\xA9-\xE4\xB8\xAD\xF0\x9F\x93\xB6", "KX\xE2\x82\xAC"},
        {"\xFF\xFE", "\xC3(", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD("},
        {"ok\xED\xA0\x80", "\xC0\xAF\x80", "ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        // The repaired text labels the case because the raw ssid may not be printable UTF-8.
        SCOPED_TRACE(c.ssid_out);
        // Every case uses the same MAC, so the list is emptied to make each one a fresh record and
        // the only entry that list_first_entry can return.
        AgentListDestory();
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 9}, zero[6] = {};
        AddNewAgentToList(mac, 60, 1, c.ssid, c.model, zero, 4, 1);
        ASSERT_EQ(DiscoveryBuildRelistReply(), DISCOVERY_REPLY_OK);
        const std::string want = std::string("{\"relist\":[{\"mac\":\"02:00:00:00:00:09\",") +
                                 "\"rssi\":-36,\"ssid\":\"" + c.ssid_out +
                                 "\",\"obssid\":\"00:00:00:00:00:00\",\"model\":\"" + c.model_out +
                                 "\",\"nodetype\":1,\"mesh_ver\":4}]}";
        EXPECT_EQ(reply_json(), want);
        // The list keeps what came: a later use of the bytes sees them unchanged.
        const AgentInfo *a = list_first_entry(&agentInfoHead, AgentInfo, list);
        EXPECT_STREQ(a->ssid, c.ssid);
        EXPECT_STREQ(a->model, c.model);
    }
}

// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"

#include "mesh/re_status.h"

#include <cstring>
#include <string>

#include "mesh/node_list.h"

using korvex_test::LogCapture;
using korvex_test::ScopedRunner;
using mesh_test::CleanNodes;

namespace
{

const uint8_t MAC_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
const uint8_t OBS_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};

TEST(ReStatus, TextTable)
{
    // Values above 5 give "null". The row 0x100 guards against cutting the value to eight bits,
    // which would turn it into 0 and print "idle".
    const std::pair<uint32_t, const char *> rows[] = {
        {0, "idle"},   {1, "init"}, {2, "connected"}, {3, "syncd"},          {4, "success"},
        {5, "failed"}, {6, "null"}, {255, "null"},    {0xFFFFFFFFu, "null"}, {0x100, "null"},
    };
    for (const auto &[v, text] : rows)
        EXPECT_STREQ(re_status2str(v), text) << v;
    // The table ends with an entry whose status is 0xFFFFFFFF. Counting up to it gives the six
    // real rows, 0 to 5, and n is then the index of the end entry itself.
    size_t n = 0;
    while (re_status_table[n].status != 0xFFFFFFFFu)
        n++;
    EXPECT_EQ(n, 6u);
    EXPECT_STREQ(re_status_table[n].text, "null");
}

TEST(ReStatus, UnknownNodeRunsNothing)
{
    CleanNodes clean;
    ScopedRunner run;
    LogCapture log;
    EXPECT_EQ(korvex_re_status_change(nullptr, RE_STATUS_INIT), -1);
    // The node lookup comes before the script, so an address that no node has leaves the command
    // list empty.
    EXPECT_EQ(korvex_re_status_change(MAC_A, RE_STATUS_INIT), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "invalid node: 02:11:22:aa:bb:cc\n")) << log.dump();
    EXPECT_TRUE(run->commands.empty());
}

TEST(ReStatus, UbusCallArguments)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    LogCapture log;
    // Each call lacks one of message, object and method. A failed connection would log an error,
    // so the empty log shows that the arguments are refused before that point.
    EXPECT_EQ(ubus_call("qv_info_sync_mqtt", "re_status", nullptr, 5000, nullptr), -1);
    EXPECT_EQ(ubus_call(nullptr, "re_status", b.head, 5000, nullptr), -1);
    EXPECT_EQ(ubus_call("qv_info_sync_mqtt", nullptr, b.head, 5000, nullptr), -1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    blob_buf_free(&b);
}

// With no bus at all (the private /var/run holds no socket): the script runs
// with the node's own MAC, the status is stored, and the report fails.
TEST(ReStatus, NoBusStillStoresStatus)
{
    std::string why;
    // Without a private /var/run the host's own bus socket could be reached, so the test is
    // skipped rather than run against it.
    if (!korvex_test::isolate_process({}, &why))
        GTEST_SKIP() << why;
    // The library's default (nullptr) is /var/run/ubus.sock.
    if (korvex_ubus_socket() != nullptr &&
        std::string(korvex_ubus_socket()).rfind("/var/run/", 0) != 0)
        GTEST_SKIP() << "bus socket outside /var/run: " << korvex_ubus_socket();
    CleanNodes clean;
    ScopedRunner run;
    MeshNode *n = korvex_mesh_node_add(MAC_A, OBS_A, nullptr, MESH_NODE_TEMP);
    LogCapture log;
    EXPECT_EQ(korvex_re_status_change(OBS_A, RE_STATUS_CONNECTED), -1);
    EXPECT_EQ(n->node_status, RE_STATUS_CONNECTED);
    ASSERT_EQ(run->commands.size(), 1u);
    EXPECT_EQ(run->commands[0], "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'connected'");
    EXPECT_TRUE(
        log.has(LOG_ERR, "korvex_re_status_change mac: 02:11:22:aa:bb:cd status connected\n"))
        << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, "connect ubus socket failed")) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, "ubus call qv_info_sync_mqtt re_status "
                                 "'{\"mac\":\"02:11:22:aa:bb:cc\", \"status\":2}', failed!!\n"))
        << log.dump();
}

} // namespace

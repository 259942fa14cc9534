// RE status reports against a real broker on a private socket. This binary
// carries its own build of the status code whose bus socket is the test's
// (KORVEX_UBUS_SOCKET = KORVEX_TEST_BUS_DIR "/ubus.sock"), so the host's bus
// is never reached; the cloud-sync object is played by a child process that
// hands every report it receives back through a pipe.
// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ubus_c.h"

#include "mesh/node_list.h"
#include "mesh/re_status.h"

using korvex_test::LogCapture;
using korvex_test::ScopedRunner;
using mesh_test::CleanNodes;

namespace
{

const std::string SOCK = std::string(KORVEX_TEST_BUS_DIR) + "/ubus.sock";
// The two addresses differ only in their last byte, cc and cd, so the text in a command, report or
// log line shows which of them was used.
const uint8_t MAC_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
const uint8_t OBS_A[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};

// Set only in the forked cloud-sync child, to the write end of the data pipe. The test process
// keeps -1, since fork gives each process its own copy.
int g_report_fd = -1;

// Members of one report as "name:type:value;" in their order.
int cloudsync_re_status(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                        const char *, struct blob_attr *msg)
{
    std::string s;
    struct blob_attr *cur;
    size_t rem;
    int status = 0;
    blob_for_each_attr(cur, msg, rem)
    {
        s += blobmsg_name(cur);
        s += ':';
        // Types are written as numbers: a blobmsg string is 3 and a 32-bit integer is 5, so a
        // connected status (2) comes out as "status:5:2;".
        s += std::to_string(blobmsg_type(cur));
        s += ':';
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            s += blobmsg_get_string(cur);
        else if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32) {
            status = static_cast<int>(blobmsg_get_u32(cur));
            s += std::to_string(status);
        }
        s += ";";
    }
    // The newline ends the record for next_report(). The line is written before the reply status
    // is returned, so a refused report can still be read by the test.
    s += "\n";
    if (write(g_report_fd, s.data(), s.size()) < 0)
        _exit(3);
    // A "failed" report is refused, so the caller's failure path shows.
    return status == RE_STATUS_FAILED ? UBUS_STATUS_UNKNOWN_ERROR : 0;
}

// No policy is given, so libubus passes the message on unchecked and the handler has to look at
// each member's name and type itself.
const struct ubus_method cloudsync_methods[] = {
    {"re_status", cloudsync_re_status, 0, 0, nullptr, 0},
};
struct ubus_object_type cloudsync_type = {"qv_info_sync_mqtt", 0, cloudsync_methods, 1};

// True on data and also when the writer has closed its end, in which case the next read returns 0.
// A timeout (0) and a poll error (-1) both give false.
bool wait_readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// SetUp starts no process; a test picks how much of the bus exists. start_broker() has to come
// before start_cloudsync(), because the child tries to connect once and exits if that fails.
class ReStatusBusTest : public testing::Test
{
  protected:
    // A pid stays -1 until its fork. TearDown must signal only values above 0, since kill() with
    // -1 addresses every process the caller may signal.
    pid_t ubusd_ = -1;
    pid_t object_ = -1;
    int reports_ = -1;
    CleanNodes clean;
    ScopedRunner run;

    void SetUp() override
    {
        // The directory may be there from an earlier test, so the result is ignored. A leftover
        // socket file is removed, so that a test without a broker finds nothing to connect to.
        mkdir(KORVEX_TEST_BUS_DIR, 0755);
        unlink(SOCK.c_str());
    }

    void TearDown() override
    {
        // The object ends before the broker it is connected to. Waiting for each one leaves no
        // zombie and makes sure the broker is gone before its socket path is unlinked.
        for (pid_t p : {object_, ubusd_}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        if (reports_ >= 0)
            close(reports_);
        unlink(SOCK.c_str());
    }

    void start_broker()
    {
        ubusd_ = fork();
        ASSERT_GE(ubusd_, 0);
        if (ubusd_ == 0) {
            execl(KORVEX_TEST_UBUSD, "ubusd", "-s", SOCK.c_str(), static_cast<char *>(nullptr));
            // Reached only if execl failed. _exit ends the child without running the exit handlers
            // it copied from the test process.
            _exit(127);
        }
        // Ready once a client gets through; give up after 5 s.
        for (int i = 0; i < 500; i++) {
            if (struct ubus_context *c = ubus_connect(SOCK.c_str())) {
                ubus_free(c);
                return;
            }
            usleep(10000);
        }
        FAIL() << "ubusd did not come up on " << SOCK;
    }

    void start_cloudsync()
    {
        // Both pipes are made before the fork so that both processes hold them: ready carries a
        // single byte once the object is registered, data carries the reports for as long as the
        // child lives.
        int ready[2], data[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(data), 0);
        object_ = fork();
        ASSERT_GE(object_, 0);
        // Each way out of this branch is an _exit; returning would run the rest of the test a
        // second time in the child.
        if (object_ == 0) {
            close(ready[0]);
            close(data[0]);
            g_report_fd = data[1];
            uloop_done(); // the parent's loop is not ours
            struct ubus_context *ctx = ubus_connect(SOCK.c_str());
            if (!ctx)
                _exit(1);
            // Static storage starts zeroed, so the fields not set below are null or 0.
            static struct ubus_object obj;
            obj.name = "qv_info_sync_mqtt";
            obj.type = &cloudsync_type;
            obj.methods = cloudsync_methods;
            obj.n_methods = 1;
            if (ubus_add_object(ctx, &obj) != 0)
                _exit(2);
            ubus_add_uloop(ctx);
            // Sent only after registration succeeded, so the parent cannot go on to look up an
            // object that the broker does not know yet.
            if (write(ready[1], "R", 1) != 1)
                _exit(3);
            uloop_run();
            _exit(0);
        }
        // With the parent's copies of the write ends closed, the child is the only writer, and its
        // exit shows up here as end of file instead of an endless wait.
        close(ready[1]);
        close(data[1]);
        reports_ = data[0];
        char c = 0;
        // If the child quits early, the hang-up ends this wait and the read below returns 0
        // instead of 1, so the test fails at once and not after 5 s.
        ASSERT_TRUE(wait_readable(ready[0], 5000)) << "cloud-sync object did not register";
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
    }

    // Reads one byte at a time so that nothing of a following report is taken. The 5 s limit holds
    // for each byte; on timeout or end of file the part read so far, perhaps empty, is returned
    // and fails the caller's comparison.
    std::string next_report()
    {
        std::string s;
        char c;
        while (wait_readable(reports_, 5000) && read(reports_, &c, 1) == 1) {
            if (c == '\n')
                return s;
            s += c;
        }
        return s;
    }
};

TEST_F(ReStatusBusTest, ReportReachesTheObject)
{
    start_broker();
    start_cloudsync();
    MeshNode *n = korvex_mesh_node_add(MAC_A, OBS_A, nullptr, MESH_NODE_TEMP);
    LogCapture log;
    // Reported under the node's second address: script and report carry its own MAC.
    EXPECT_EQ(korvex_re_status_change(OBS_A, RE_STATUS_CONNECTED), 0) << log.dump();
    EXPECT_EQ(n->node_status, RE_STATUS_CONNECTED);
    ASSERT_EQ(run->commands.size(), 1u);
    EXPECT_EQ(run->commands[0], "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'connected'");
    EXPECT_EQ(next_report(), "mac:3:02:11:22:aa:bb:cc;status:5:2;");
    // This line names the address the caller passed (ending in cd), while the bus message below
    // carries the node's own (cc).
    EXPECT_TRUE(
        log.has(LOG_ERR, "korvex_re_status_change mac: 02:11:22:aa:bb:cd status connected\n"))
        << log.dump();
    EXPECT_TRUE(log.has(LOG_INFO, "ubus call qv_info_sync_mqtt re_status "
                                  "'{\"mac\":\"02:11:22:aa:bb:cc\", \"status\":2}', succeed!!\n"))
        << log.dump();

    // Now found by its own MAC. The command list has grown by one, hence back() for the latest
    // command.
    EXPECT_EQ(korvex_re_status_change(MAC_A, RE_STATUS_SUCCESS), 0);
    EXPECT_EQ(next_report(), "mac:3:02:11:22:aa:bb:cc;status:5:4;");
    EXPECT_EQ(run->commands.back(), "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'success'");
}

TEST_F(ReStatusBusTest, RefusedReportFails)
{
    start_broker();
    start_cloudsync();
    MeshNode *n = korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    LogCapture log;
    // Status 5 is the one the object refuses. The refusal turns the result into -1, but the node
    // keeps the new status and the report did arrive.
    EXPECT_EQ(korvex_re_status_change(MAC_A, RE_STATUS_FAILED), -1);
    EXPECT_EQ(n->node_status, RE_STATUS_FAILED);
    EXPECT_EQ(next_report(), "mac:3:02:11:22:aa:bb:cc;status:5:5;");
    EXPECT_TRUE(log.has(LOG_ERR, "ubus call qv_info_sync_mqtt re_status "
                                 "'{\"mac\":\"02:11:22:aa:bb:cc\", \"status\":5}', failed!!\n"))
        << log.dump();
}

TEST_F(ReStatusBusTest, ObjectMissing)
{
    start_broker();
    MeshNode *n = korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    LogCapture log;
    // The broker answers but knows no such object. The script has run and the status is stored all
    // the same; the failed lookup and the failed call each log a line.
    EXPECT_EQ(korvex_re_status_change(MAC_A, RE_STATUS_INIT), -1);
    EXPECT_EQ(n->node_status, RE_STATUS_INIT);
    ASSERT_EQ(run->commands.size(), 1u);
    EXPECT_EQ(run->commands[0], "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'init'");
    EXPECT_TRUE(log.has(LOG_ERR, "cann't found ubus object(qv_info_sync_mqtt)\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, "ubus call qv_info_sync_mqtt re_status "
                                 "'{\"mac\":\"02:11:22:aa:bb:cc\", \"status\":1}', failed!!\n"))
        << log.dump();
}

TEST_F(ReStatusBusTest, NoBroker)
{
    korvex_mesh_node_add(MAC_A, nullptr, nullptr, MESH_NODE_TEMP);
    LogCapture log;
    EXPECT_EQ(korvex_re_status_change(MAC_A, RE_STATUS_SYNCD), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "connect ubus socket failed")) << log.dump();
}

TEST_F(ReStatusBusTest, UbusCallReturnsTheMethodStatus)
{
    start_broker();
    start_cloudsync();
    // The buffer must start zeroed, because blob_buf_init keeps a grow callback and storage that
    // are already set.
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "mac", "02:00:00:00:00:01");
    blobmsg_add_u32(&b, "status", 0);
    // Status 0 is not the refused one, so the handler returns 0. Its report stays unread in the
    // pipe, which has ample room for it.
    EXPECT_EQ(ubus_call("qv_info_sync_mqtt", "re_status", b.head, 5000, nullptr), 0);
    // The ubus code comes back unchanged here, unlike the -1 that korvex_re_status_change() gives
    // for its failures.
    EXPECT_EQ(ubus_call("qv_info_sync_mqtt", "no_such_method", b.head, 5000, nullptr),
              UBUS_STATUS_METHOD_NOT_FOUND);
    blob_buf_free(&b);
}

} // namespace

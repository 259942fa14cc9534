// No C++ exception may leave a callback the C libraries call (driver events,
// bus handlers): running out of memory building a command must end in the
// handler, not unwind through libubus or the Wi-Fi library.
#include "discovery_fixture.h"

#include "discovery/bus_object.h"
#include "discovery/button.h"
#include "discovery/probe_events.h"

#include <new>

using namespace korvex_test;

namespace
{

// Every command fails as if building it had run out of memory.
class ThrowingRunner : public ScopedRunner
{
  protected:
    int scripted_status(const std::string &, int) override { throw std::bad_alloc(); }
};

const uint8_t MAC_N[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x21};

using CallbackExceptions = DiscoveryTest;

} // namespace

TEST_F(CallbackExceptions, DriverEventCallback)
{
    ThrowingRunner throwing;
    LogCapture log;
    const char text[] = "wl0-sta";
    int r = -1;
    EXPECT_NO_THROW(r = wlanProbeEventCb(0, "stabh_assoc", const_cast<char *>(text),
                                         static_cast<int>(sizeof text)));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(log.has(LOG_ERR, "wlanProbeEventCb: out of memory\n")) << log.dump();
}

TEST_F(CallbackExceptions, UpdateAgentHandler)
{
    ThrowingRunner throwing;
    LogCapture log;
    struct blob_buf msg {
    };
    blob_buf_init(&msg, 0);
    blobmsg_add_string(&msg, "mac", "02:00:00:00:00:21");
    blobmsg_add_u32(&msg, "rssi", 60);
    blobmsg_add_u32(&msg, "node_type", 0);
    blobmsg_add_string(&msg, "ssid", "ssid-1");
    blobmsg_add_string(&msg, "model", "model-1");
    blobmsg_add_u32(&msg, "need_sync", 1);
    int r = 0;
    // A new agent while no pairing holds the lock starts the LED command.
    EXPECT_NO_THROW(
        r = DiscoveryUpdateAgent(nullptr, &discoveryObject, nullptr, "update_agent", msg.head));
    EXPECT_EQ(r, UBUS_STATUS_UNKNOWN_ERROR);
    EXPECT_TRUE(log.has(LOG_ERR, "update_agent: out of memory\n")) << log.dump();
    blob_buf_free(&msg);
}

TEST_F(CallbackExceptions, StartMeshHandler)
{
    report(MAC_N, 60, 0);
    ThrowingRunner throwing;
    LogCapture log;
    korvex_netmode_set(NETMODE_CAP);
    int r = -1;
    // mesh_ver 4: the scan file command is the first to fail.
    EXPECT_NO_THROW(r = start_mesh(nullptr, &discoveryObject, nullptr, "start_mesh", nullptr));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(log.has(LOG_ERR, "start_mesh: out of memory\n")) << log.dump();
}

// The loop's timers: a failed command ends the callback, and the ageing
// timer is armed again, so agents still age out.
TEST_F(CallbackExceptions, DiscoveryTimers)
{
    need_lock_dir();
    report(MAC_N, 60, 0);
    uloop_timeout_cancel(&agentDetectTimer);
    // A pairing released the lock since the previous pass: the discovery
    // pattern's command comes back, and fails.
    lastMeshLockStatus = 900;
    ThrowingRunner throwing;
    LogCapture log;
    EXPECT_NO_THROW(AgentExistDetect(&agentDetectTimer));
    EXPECT_TRUE(log.has(LOG_ERR, "AgentExistDetect: out of memory\n")) << log.dump();
    EXPECT_TRUE(agentDetectTimer.pending);
    EXPECT_NO_THROW(stopLEDBlink(&ledBlinkTimer));
    EXPECT_TRUE(log.has(LOG_ERR, "stopLEDBlink: out of memory\n")) << log.dump();
}

// status, relist, debug, ip_changed and bh_change as a caller sees them: the reply that was sent
// and the status. A reply too large for the bus, or a send that fails, is
// an error status and one line at priority 3, never status 0 without data.
#include "discovery_fixture.h"

#include "discovery/bus_object.h"
#include "mesh/local_config.h"
#include "reply_capture.h"

#include "core/ubus_c.h"

#include <cstdlib>

using namespace korvex_test;

namespace
{

// Calls the bus handlers directly and looks at what they hand to ubus_send_reply. ReplyCapture is
// static and outlives a test, so it is reset on both sides; a scripted send failure would
// otherwise carry over into the next test.
class ReplySend : public DiscoveryTest
{
  protected:
    void SetUp() override
    {
        DiscoveryTest::SetUp();
        ReplyCapture::reset();
    }
    void TearDown() override
    {
        ReplyCapture::reset();
        DiscoveryTest::TearDown();
    }
    using Handler = int (*)(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                            const char *, struct blob_attr *);
    // Passes a null message, so it suits handlers tested without arguments. A handler that needs
    // fields is called directly with its own blob, as bh_change is below.
    static int call(Handler h)
    {
        struct ubus_request_data req {
        };
        return h(nullptr, &discoveryObject, &req, "", nullptr);
    }
    // n agents of node type 1 that relist shows, with the longest texts.
    static void fill(size_t n)
    {
        // 32 and 16 characters make each entry as large as it gets, so the reply limit is tested
        // at its worst case.
        const std::string ssid(32, 's'), model(16, 'm');
        const uint8_t ob[6] = {0x06, 1, 2, 3, 4, 5};
        for (size_t i = 0; i < n; ++i) {
            // Spreads the index over the last three MAC bytes so that no agent replaces another: i
            // = 300 gives 02:20:00:00:01:2C.
            const auto byte = [i](int shift) { return static_cast<uint8_t>(i >> shift); };
            const uint8_t mac[6] = {0x02, 0x20, 0, byte(16), byte(8), byte(0)};
            AddNewAgentToList(mac, 60, 1, ssid.c_str(), model.c_str(), ob, 4, 1);
        }
    }
    static std::string last_reply_json()
    {
        // The placeholder makes a comparison fail readably when no reply was sent, where back() on
        // an empty vector would be undefined.
        if (ReplyCapture::replies.empty())
            return "<none>";
        auto *attr = reinterpret_cast<struct blob_attr *>(ReplyCapture::replies.back().data());
        char *s = blobmsg_format_json(attr, true);
        std::string out = s ? s : "<null>";
        // blobmsg_format_json returns allocated memory that the caller has to free.
        free(s);
        return out;
    }
};

} // namespace

TEST_F(ReplySend, RepliesSentWithStatusZero)
{
    clock.now = 55;
    EXPECT_EQ(call(DiscoveryStatus), UBUS_STATUS_OK);
    EXPECT_EQ(last_reply_json(), "{\"count\":0,\"current_uptime\":55}");
    EXPECT_EQ(call(DiscoveryRelist), UBUS_STATUS_OK);
    EXPECT_EQ(last_reply_json(), "{\"relist\":[]}");
    EXPECT_EQ(call(DiscoveryDebug), UBUS_STATUS_OK);
    EXPECT_EQ(last_reply_json(), "{\"debug\":\"enable\"}");
    EXPECT_EQ(ReplyCapture::replies.size(), 3u);
}

TEST_F(ReplySend, ReplyTooLargeForTheBus)
{
    // A bound above what a reply can carry, and a list that long.
    AgentListSetLimit(DISCOVERY_REPLY_AGENTS_MAX + 100);
    fill(DISCOVERY_REPLY_AGENTS_MAX + 1);
    LogCapture log;
    EXPECT_EQ(call(DiscoveryStatus), UBUS_STATUS_UNKNOWN_ERROR);
    EXPECT_TRUE(log.has(LOG_ERR, "status: reply exceeds the bus message limit of 1048576 bytes, "
                                 "not sent\n"))
        << log.dump();
    EXPECT_EQ(call(DiscoveryRelist), UBUS_STATUS_UNKNOWN_ERROR);
    EXPECT_TRUE(log.has(LOG_ERR, "relist: reply exceeds the bus message limit of 1048576 bytes, "
                                 "not sent\n"))
        << log.dump();
    EXPECT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_TRUE(ReplyCapture::replies.empty()) << "nothing may reach the bus";
    // The buffer of the failed build is not kept.
    EXPECT_EQ(discoveryReplyBuf.buf, nullptr);

    // One agent fewer fits exactly, and is sent.
    AgentListSetLimit(DISCOVERY_REPLY_AGENTS_MAX);
    ASSERT_EQ(AgentListCount(), DISCOVERY_REPLY_AGENTS_MAX);
    EXPECT_EQ(call(DiscoveryStatus), UBUS_STATUS_OK);
    ASSERT_EQ(ReplyCapture::replies.size(), 1u);
    auto *sent = reinterpret_cast<struct blob_attr *>(ReplyCapture::replies[0].data());
    EXPECT_LE(blob_len(sent) + DISCOVERY_REPLY_HEADROOM, static_cast<size_t>(UBUS_MAX_MSGLEN));
    EXPECT_EQ(call(DiscoveryRelist), UBUS_STATUS_OK);
    EXPECT_EQ(ReplyCapture::replies.size(), 2u);
    EXPECT_EQ(discoveryReplyBuf.buf, nullptr) << "a large reply's buffer is freed after sending";
}

TEST_F(ReplySend, FailedSendIsAnError)
{
    fill(2);
    ReplyCapture::send_result = UBUS_STATUS_NO_DATA;
    LogCapture log;
    const struct {
        const char *method;
        Handler h;
    } methods[] = {
        {"status", DiscoveryStatus}, {"relist", DiscoveryRelist}, {"debug", DiscoveryDebug}};
    for (const auto &m : methods) {
        SCOPED_TRACE(m.method);
        log.clear();
        EXPECT_EQ(call(m.h), UBUS_STATUS_UNKNOWN_ERROR);
        EXPECT_TRUE(log.has(LOG_ERR, std::string(m.method) + ": sending the reply failed: " +
                                         ubus_strerror(UBUS_STATUS_NO_DATA) + "\n"))
            << log.dump();
        EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    }
    // A small reply keeps its buffer for the next one.
    ReplyCapture::send_result = 0;
    EXPECT_EQ(call(DiscoveryStatus), UBUS_STATUS_OK);
    EXPECT_NE(discoveryReplyBuf.buf, nullptr);
}

TEST_F(ReplySend, IpAndBackhaulChangeReportAFailedSend)
{
    ReplyCapture::send_result = UBUS_STATUS_NO_DATA;
    LogCapture log;
    EXPECT_EQ(call(korvex_ubus_ip_changed), UBUS_STATUS_UNKNOWN_ERROR);
    EXPECT_TRUE(log.has(LOG_ERR, std::string("ip_changed: sending the reply failed: ") +
                                     ubus_strerror(UBUS_STATUS_NO_DATA) + "\n"))
        << log.dump();

    // Zeroed because blob_buf_init works with the buffer pointer and grow function already in the
    // struct.
    struct blob_buf msg {
    };
    blob_buf_init(&msg, 0);
    blobmsg_add_string(&msg, "ifname", "wl0");
    struct ubus_request_data req {
    };
    // Drops the ip_changed line, so a dump on failure shows just what bh_change logged.
    log.clear();
    EXPECT_EQ(korvex_ubus_bh_change(nullptr, &discoveryObject, &req, "", msg.head),
              UBUS_STATUS_UNKNOWN_ERROR);
    EXPECT_TRUE(log.has(LOG_ERR, std::string("bh_change: sending the reply failed: ") +
                                     ubus_strerror(UBUS_STATUS_NO_DATA) + "\n"))
        << log.dump();

    // Sent, they answer 0 with their "ret".
    ReplyCapture::send_result = 0;
    // The same message serves a second call, so it is freed only at the end of the test.
    EXPECT_EQ(korvex_ubus_bh_change(nullptr, &discoveryObject, &req, "", msg.head), UBUS_STATUS_OK);
    EXPECT_EQ(last_reply_json(), "{\"ret\":0}");
    blob_buf_free(&msg);
}

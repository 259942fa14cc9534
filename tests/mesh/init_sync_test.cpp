#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <syslog.h>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "core/log.h"
#include "core/mac.h"
#include "core/mesh_lock.h"
#include "core/settings.h"
#include "mesh/init_sync.h"
#include "mesh/local_config.h"
#include "mesh/node_list.h"
#include "mesh/re_status.h"
#include "mesh/rsa.h"
#include "mesh/sealed_sync.h"
#include "emulation.h"
#include "fake_bus.h"
#include "test_support.h"
#include "timebase.h"

using namespace korvex_test;

namespace
{

using Bytes = std::vector<uint8_t>;

// Statistics lines go to their own facility.
constexpr int kStat = LOG_LOCAL1 | LOG_INFO;

const uint8_t kMacA[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
// Differs from kMacA in the last byte only, so a lookup that finds a node by this address must
// have compared all six bytes with the node's second address.
const uint8_t kObssidA[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};
const uint8_t kMacB[6] = {0x02, 0x33, 0x44, 0x55, 0x66, 0x77};
const uint8_t kMacUnknown[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
// This is the command line as it is run, redirection included. The error log names the tool
// without the redirection, as ToolThatCannotStartGivesNoAnswer expects.
const std::string kTool = "ostrel init_sync 2>/dev/null";
// Written without spaces on purpose of comparison: json-c prints spaces between tokens, so an
// answer equal to this text cannot have been parsed and printed again.
const std::string kToolText = R"({"bsd":1,"ssid_2g":"fake-2g","pswd_2g":"fake-pass"})";

// Builds a datagram by hand instead of through the encoder under test. The length field is
// whatever the caller passes and need not agree with the real size, which lets tests send lengths
// that do not match.
Bytes msg(uint8_t type, const uint8_t *mac, uint32_t len, bool little_endian = false)
{
    // Built in a fixed array: GCC 12 at -O2 misreads a vector insert here
    // as out of bounds.
    uint8_t b[14] = {type};
    // The swapped order exists for one negative test: 14 written this way is read by the server as
    // 14 << 24 = 234881024.
    if (little_endian) {
        b[4] = len & 0xff;
        b[5] = (len >> 8) & 0xff;
        b[6] = (len >> 16) & 0xff;
        b[7] = len >> 24;
    } else {
        b[4] = len >> 24;
        b[5] = (len >> 16) & 0xff;
        b[6] = (len >> 8) & 0xff;
        b[7] = len & 0xff;
    }
    if (mac)
        memcpy(b + 8, mac, 6);
    // A message without a MAC is the bare 8-byte header; with one it is 8 + 6 = 14 bytes, the
    // length that req and fin put in the header.
    return Bytes(b, b + (mac ? 14 : 8));
}
Bytes req(const uint8_t *mac)
{
    return msg(INIT_SYNC_MSG_REQ, mac, 14);
}
Bytes fin(const uint8_t *mac)
{
    return msg(INIT_SYNC_MSG_FIN, mac, 14);
}

// What json-c makes of the tool's text with "locale" added.
std::string with_locale(const std::string &text, const char *locale)
{
    // The text must be a valid JSON object, since the parse result is used unchecked.
    json_object *o = json_tokener_parse(text.c_str());
    // The object takes over the reference to the new string, so the single put below frees both.
    json_object_object_add(o, "locale", json_object_new_string(locale));
    // The printed text belongs to the object, so it has to be copied before the object is
    // released.
    std::string out = json_object_to_json_string(o);
    json_object_put(o);
    return out;
}

TEST(InitSyncMsgTest, HeaderIsBigEndianWholeLength)
{
    // Filled with 0xff so that the three bytes after the type come out as zero only if the encoder
    // writes them.
    uint8_t out[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    korvex_init_sync_msg_encode({INIT_SYNC_MSG_RESP, 0x01020304}, out);
    // The length 0x01020304 has four different bytes, so any wrong byte order would show up here.
    const uint8_t want[8] = {17, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(memcmp(out, want, 8), 0);
    InitSyncMsg m = korvex_init_sync_msg_decode(want);
    EXPECT_EQ(m.type, 17);
    EXPECT_EQ(m.len, 0x01020304u);
}

TEST(SocketInitTest, Failures)
{
    LogCapture log;
    EXPECT_EQ(korvex_socket_init(3, "10.0.0.1", 5999, nullptr), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "invalid socket type: 3\n"));
    EXPECT_EQ(korvex_socket_init(KORVEX_SOCK_CLIENT, nullptr, 5999, nullptr), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "invalid host or port\n"));
    // inet_addr takes a three-part address such as this one as valid, so the refusal shows that
    // the function demands all four parts.
    EXPECT_EQ(korvex_socket_init(KORVEX_SOCK_CLIENT, "10.0.0", 5999, nullptr), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "invalid ip format: 10.0.0\n"));
}

TEST(SocketInitTest, ClientIsUnbound)
{
    struct sockaddr_in addr = {};
    int fd = korvex_socket_init(KORVEX_SOCK_CLIENT, "10.0.0.1", 5999, &addr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(addr.sin_addr.s_addr, inet_addr("10.0.0.1"));
    EXPECT_EQ(ntohs(addr.sin_port), 5999);
    struct sockaddr_in local = {};
    socklen_t l = sizeof(local);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &l), 0);
    EXPECT_EQ(local.sin_port, 0);
    struct timeval tv = {};
    socklen_t tl = sizeof(tv);
    int rc = getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl);
    close(fd);
    // qemu-user 7.2 for 32-bit MIPS and ARM answers musl's 64-bit SO_RCVTIMEO
    // with 4 bytes (qemu-aarch64 answers as the kernel does): only such an
    // answer skips.
    const char *emu = korvex_test::emulator();
    if (emu && (rc != 0 || tl != sizeof(tv))) {
        GTEST_SKIP() << "receive time-out not readable under " << emu
                     << ": getsockopt(SO_RCVTIMEO) gave " << tl << " bytes of " << sizeof(tv);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(tl, sizeof(tv));
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 0);
}

TEST(InitSyncSendTest, NullPayloadSendsEightBytes)
{
    struct sockaddr_in addr = {};
    int rx = korvex_socket_init(KORVEX_SOCK_SERVER, "127.0.0.1", 0, &addr);
    ASSERT_GE(rx, 0);
    socklen_t l = sizeof(addr);
    // The server was bound to port 0, so the port the kernel picked has to be read back before a
    // client can send to it.
    getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &l);
    int tx = korvex_socket_init(KORVEX_SOCK_CLIENT, "127.0.0.1", ntohs(addr.sin_port), nullptr);
    ASSERT_GE(tx, 0);

    // The payload length of 6 is ignored because the payload is null: both the bytes sent and the
    // length in the header are 8.
    EXPECT_EQ(korvex_init_sync_send(tx, &addr, INIT_SYNC_MSG_FIN, nullptr, 6), 8);
    uint8_t buf[64];
    ASSERT_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 8);
    const uint8_t want[8] = {18, 0, 0, 0, 0, 0, 0, 8};
    EXPECT_EQ(memcmp(buf, want, 8), 0);

    EXPECT_EQ(korvex_init_sync_send(tx, &addr, INIT_SYNC_MSG_REQ, kMacA, 6), 14);
    ASSERT_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 14);
    // The low byte of the length field counts the header too: 8 + 6 = 14.
    EXPECT_EQ(buf[7], 14);
    EXPECT_EQ(memcmp(buf + 8, kMacA, 6), 0);

    // More than the 512-byte message holds is refused, not written past it.
    std::vector<uint8_t> big(505, 1);
    // 505 bytes of payload and 8 of header make 513, one more than the message holds.
    EXPECT_EQ(korvex_init_sync_send(tx, &addr, INIT_SYNC_MSG_REQ, big.data(), big.size()), -1);
    close(tx);
    close(rx);
}

TEST(JsonAppendTest, ArgumentsAndParse)
{
    LogCapture log;
    char buf[64] = R"({"a":1})";
    EXPECT_EQ(korvex_json_append(nullptr, 64, "k", "v"), nullptr);
    EXPECT_EQ(korvex_json_append(buf, 0, "k", "v"), nullptr);
    EXPECT_EQ(korvex_json_append(buf, 64, nullptr, "v"), nullptr);
    EXPECT_EQ(korvex_json_append(buf, 64, "k", nullptr), nullptr);
    char bad[64] = "not json";
    EXPECT_EQ(korvex_json_append(bad, 64, "k", "v"), nullptr);
    // A failed parse must leave the caller's buffer as it was, because the server goes on to send
    // that text without a locale.
    EXPECT_STREQ(bad, "not json");
    char arr[64] = "[1,2]";
    // An array parses as JSON but has no keys, so it is refused like text that does not parse.
    EXPECT_EQ(korvex_json_append(arr, 64, "k", "v"), nullptr);
    // The text being extended can carry a password, so a failure must not put it in the log.
    EXPECT_FALSE(log.contains("not json"));
}

TEST(JsonAppendTest, ReplacesLocaleInPlace)
{
    char buf[128] = R"({"locale":"old","a":1})";
    ASSERT_EQ(korvex_json_append(buf, sizeof(buf), "locale", "Kitchen"), buf);
    // The key keeps its place and only its value changes; the added spaces come from json-c
    // printing the whole object again.
    EXPECT_STREQ(buf, R"({ "locale": "Kitchen", "a": 1 })");
}

TEST(JsonAppendTest, FitRule)
{
    LogCapture log;
    // Filler sized so that the result is exactly `want` characters long.
    auto text_for = [](size_t want) {
        std::string base = R"({"f":""})";
        // The base text with the locale prints as 32 characters, and each filler character adds
        // one more. For a result of 2039 the filler is therefore 2039 - 32 = 2007 characters.
        size_t grown = with_locale(base, "Kitchen").size();
        return R"({"f":")" + std::string(want - grown, 'x') + R"("})";
    };
    std::string fits = text_for(2039);
    ASSERT_EQ(with_locale(fits, "Kitchen").size(), 2039u);
    std::vector<char> buf(2040, 0);
    memcpy(buf.data(), fits.c_str(), fits.size() + 1);
    // 2039 characters and the terminating zero fill the 2040 bytes exactly, the largest result
    // that fits.
    ASSERT_EQ(korvex_json_append(buf.data(), 2040, "locale", "Kitchen"), buf.data());
    EXPECT_EQ(std::string(buf.data()), with_locale(fits, "Kitchen"));

    std::string too_long = text_for(2040);
    std::fill(buf.begin(), buf.end(), 0);
    memcpy(buf.data(), too_long.c_str(), too_long.size() + 1);
    // One character more would need 2041 bytes. The call still returns the buffer, not null, so a
    // caller cannot tell from the result alone that the key was left out.
    ASSERT_EQ(korvex_json_append(buf.data(), 2040, "locale", "Kitchen"), buf.data());
    EXPECT_EQ(std::string(buf.data()), too_long);
    EXPECT_TRUE(log.has(LOG_ERR, "jstr append locale:Kitchen failed, too long: 2040, max: 2040\n"));
}

// The backhaul key the CAP's offers carry in these tests.
const char kBhKey[] = "bh-key-of-the-test";

class Server : public ::testing::Test
{
  protected:
    // The RE's key pair, made once: its public half goes into the offers,
    // its private half opens the sealed answers.
    static void SetUpTestSuite()
    {
        korvex_mesh_rsa_pairkey_init();
        ASSERT_EQ(korvex_mesh_rsa_pairkey_create(&re_key_), 0);
    }
    static void TearDownTestSuite() { korvex_mesh_rsa_pairkey_deinit(); }

    void SetUp() override
    {
        std::string why;
        if (!isolate_process({.tmp = true}, &why))
            GTEST_SKIP() << why;
        korvex_set_clear_sync(1);
        snprintf(korvex_local_config.pswd_bh, sizeof korvex_local_config.pswd_bh, "%s", kBhKey);
        unlink(kUpgradedPath);
        ASSERT_EQ(korvex_init_sync_records_load(kUpgradedPath), 0);
        FakeBus::reset();
        korvex_mesh_nodes_free();
        korvex_mesh_lock_stamp = 0;
        unlink(KORVEX_MESH_LOCK_FILE);
        ASSERT_EQ(korvex_init_sync_server_open("127.0.0.1", 0), 0);
        socklen_t l = sizeof(server_);
        ASSERT_EQ(getsockname(korvex_init_sync_fd.fd, reinterpret_cast<sockaddr *>(&server_), &l),
                  0);
        client_ =
            korvex_socket_init(KORVEX_SOCK_CLIENT, "127.0.0.1", ntohs(server_.sin_port), nullptr);
        ASSERT_GE(client_, 0);
        run.answer(kTool, kToolText + "\n");
    }
    void TearDown() override
    {
        if (client_ < 0)
            return;
        korvex_init_sync_server_stop();
        EXPECT_EQ(korvex_init_sync_fd.fd, -1);
        EXPECT_FALSE(korvex_init_sync_wait_timer.pending) << "the stop ends the waiting";
        close(client_);
        for (int fd : others_)
            close(fd);
        debug = 0;
        korvex_set_clear_sync(1);
        korvex_mesh_nodes_free();
        uloop_timeout_cancel(&korvex_cap_init_timer);
        unlink(KORVEX_MESH_LOCK_FILE);
        // No secret from the tool's answer is ever logged.
        EXPECT_FALSE(log.contains("fake-pass"));
    }

    // A node on the list that this CAP has just offered to, as every
    // genuine RE is when it asks.
    MeshNode *add(const uint8_t *mac, const uint8_t *obssid, const char *locate, uint8_t kind)
    {
        korvex_init_sync_offers().add(mac, obssid, re_key_);
        return korvex_mesh_node_add(mac, obssid, locate, kind);
    }
    // One listed but never offered to.
    MeshNode *add_unoffered(const uint8_t *mac, uint8_t kind = MESH_NODE_TEMP)
    {
        return korvex_mesh_node_add(mac, nullptr, nullptr, kind);
    }

    // Our RE's REQ and FIN for a join with nonce, under the backhaul key.
    static Bytes sealed_req(const uint8_t *mac, const uint8_t nonce[16], const char *bh = kBhKey)
    {
        KorvexBhDigest d;
        korvex_seal_bh_digest(bh, strlen(bh), &d);
        Bytes b(KORVEX_SEAL_TAIL_MSG_LEN);
        EXPECT_EQ(korvex_seal_req_encode(mac, nonce, d, b.data(), b.size()),
                  int(KORVEX_SEAL_TAIL_MSG_LEN));
        return b;
    }
    static Bytes sealed_fin(const uint8_t *mac, const uint8_t nonce[16], const KorvexSealFinKey &k)
    {
        Bytes b(KORVEX_SEAL_TAIL_MSG_LEN);
        EXPECT_EQ(korvex_seal_fin_encode(mac, nonce, k, b.data(), b.size()),
                  int(KORVEX_SEAL_TAIL_MSG_LEN));
        return b;
    }
    // Opens a sealed answer as our RE does: the text, or nothing.
    static std::optional<std::string> open_sealed(const Bytes &ans, const uint8_t *mac,
                                                  const uint8_t nonce[16],
                                                  KorvexSealFinKey *fin = nullptr)
    {
        KorvexBhDigest d;
        korvex_seal_bh_digest(kBhKey, strlen(kBhKey), &d);
        KorvexSealDrbg drbg;
        EXPECT_EQ(drbg.seed("test RE"), 0);
        std::vector<char> text(KORVEX_SEAL_TEXT_MAX + 1);
        size_t len = 0;
        KorvexSealFinKey k{};
        if (korvex_seal_open(korvex_mesh_rsa_pairkey(), d, mac, nonce, ans.data(), ans.size(),
                             drbg.rng(), text.data(), text.size(), &len, &k) != KorvexSealOpen::Ok)
            return std::nullopt;
        if (fin)
            *fin = k;
        return std::string(text.data(), len);
    }

    static constexpr const char *kUpgradedPath = "/tmp/korvex-discovery.upgraded";
    static inline MeshPubKey re_key_{};

    // Sends one datagram and lets the server handle it; its answer, if any.
    std::optional<Bytes> exchange(const Bytes &b)
    {
        EXPECT_EQ(sendto(client_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&server_),
                         sizeof(server_)),
                  static_cast<ssize_t>(b.size()));
        // Calling the callback directly takes the place of the event loop, so these tests need
        // none. When it returns, any answer has already been sent.
        korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
        Bytes buf(4096);
        // Without waiting, a missing answer shows up at once as nullopt instead of after the
        // socket's 5-second time-out.
        ssize_t n = recv(client_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    // Needs at least the 8 header bytes. Callers first check that there is an answer and, in most
    // cases, its header.
    static std::string text_of(const Bytes &b) { return std::string(b.begin() + 8, b.end()); }
    static void expect_resp_header(const Bytes &b)
    {
        ASSERT_GE(b.size(), 8u);
        EXPECT_EQ(b[0], INIT_SYNC_MSG_RESP);
        EXPECT_EQ(b[1] | b[2] | b[3], 0);
        uint32_t len = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
        EXPECT_EQ(len, b.size());
    }

    // The monotonic time of the REQ rule passes only when the test says.
    void pass(int64_t ms) { tb_.sleep_ms(static_cast<int>(ms)); }

    // The next turn of the CAP's budget of handlings: the timer that serves
    // the waiting entries fires, if it is armed.
    bool next_turn()
    {
        pass(INIT_SYNC_HANDLING_GAP_MS);
        if (!korvex_init_sync_wait_timer.pending)
            return false;
        uloop_timeout_cancel(&korvex_init_sync_wait_timer);
        korvex_init_sync_wait_timer.cb(&korvex_init_sync_wait_timer);
        return true;
    }

    // A second client socket on the loopback (another host's or another
    // port's source for the server).
    int other_client()
    {
        int fd = korvex_socket_init(KORVEX_SOCK_CLIENT, "127.0.0.1", 0, nullptr);
        EXPECT_GE(fd, 0);
        others_.push_back(fd);
        return fd;
    }
    // Sends b from fd and lets the server handle it (no read of an answer).
    void send_from(int fd, const Bytes &b)
    {
        EXPECT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&server_),
                         sizeof(server_)),
                  static_cast<ssize_t>(b.size()));
        korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
    }
    // The answers queued at fd.
    static std::vector<Bytes> answers_at(int fd)
    {
        std::vector<Bytes> out;
        Bytes buf(4096);
        ssize_t n;
        while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
            out.emplace_back(buf.begin(), buf.begin() + n);
        return out;
    }

    ScopedClock clock_{1000};
    VirtualTimebase tb_;
    ScopedRunner run;
    LogCapture log;
    struct sockaddr_in server_ = {};
    int client_ = -1;
    std::vector<int> others_;
};

TEST_F(Server, ReqIsAnsweredWithToolTextByteForByte)
{
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    auto ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    expect_resp_header(*ans);
    EXPECT_EQ(text_of(*ans), kToolText);
    EXPECT_EQ(node->node_status, RE_STATUS_SYNCD);
    EXPECT_TRUE(log.has(LOG_INFO, "recv INIT_SYNC_MSG_REQ from 02:11:22:aa:bb:cc\n"));

    // The order matters: the node is reported connected before the tool runs, and syncd only after
    // the tool has given its text. A failure in between thus leaves the node at connected.
    std::vector<std::string> want = {
        "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'connected'", kTool, "lumask meshing ",
        "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'syncd'", "/usr/sbin/vorlink.sh meshed"};
    EXPECT_EQ(run.commands, want);
    EXPECT_EQ(FakeBus::invokes, 2);
    EXPECT_TRUE(korvex_cap_init_timer.pending);
    EXPECT_EQ(korvexMeshLockStatus(), 1000);
    // Only a suite node's request counts as a wireless connection.
    EXPECT_FALSE(log.contains("mesh.re.conn.type"));
}

TEST_F(Server, ReqWithLocateAppendsLocale)
{
    add(kMacA, nullptr, "Kitchen", MESH_NODE_TEMP);
    auto ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    expect_resp_header(*ans);
    std::string text = text_of(*ans);
    EXPECT_EQ(text, with_locale(kToolText, "Kitchen"));
    // The locale comes last because a new key is added at the end of the object; the space before
    // the brace is json-c's.
    EXPECT_NE(text.find(R"("locale": "Kitchen" })"), std::string::npos);
}

TEST_F(Server, ReqFromSuiteNodeCountsConnection)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_SUITE);
    ASSERT_TRUE(exchange(req(kMacA)));
    EXPECT_TRUE(log.has(kStat, "mesh.re.conn.type=wireless:1"));
}

TEST_F(Server, ReqByObssidReportsNodeMac)
{
    MeshNode *node = add(kMacA, kObssidA, nullptr, MESH_NODE_TEMP);
    // The request carries the node's second address, yet the reports below must name its first, so
    // the handler has to use the node it found and not the address it received.
    auto ans = exchange(req(kObssidA));
    ASSERT_TRUE(ans);
    EXPECT_EQ(text_of(*ans), kToolText);
    EXPECT_TRUE(run.ran("/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'connected'"));
    EXPECT_TRUE(run.ran("/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'syncd'"));
    EXPECT_EQ(node->node_status, RE_STATUS_SYNCD);
}

TEST_F(Server, UnknownMacIsDropped)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    EXPECT_FALSE(exchange(req(kMacUnknown)));
    EXPECT_TRUE(log.has(LOG_ERR, "invalid node 02:99:99:99:99:99\n"));
    EXPECT_TRUE(run.commands.empty());
    EXPECT_EQ(FakeBus::invokes, 0);
}

TEST_F(Server, MessageWithoutMacNamesNoNode)
{
    // The node's second address is unknown (all zero); a header-only REQ
    // must not match it.
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    EXPECT_FALSE(exchange(msg(INIT_SYNC_MSG_REQ, nullptr, 8)));
    EXPECT_TRUE(log.has(LOG_ERR, "invalid node 00:00:00:00:00:00\n"));
    const uint8_t zero[6] = {};
    // Six explicit zero bytes must be refused as well, not only a missing MAC, since both would
    // equal an unset second address.
    EXPECT_FALSE(exchange(req(zero)));
    EXPECT_TRUE(run.commands.empty());
    EXPECT_EQ(node->node_status, RE_STATUS_IDLE);
}

TEST_F(Server, LengthMustMatch)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    EXPECT_FALSE(exchange(msg(INIT_SYNC_MSG_REQ, kMacA, 15)));
    EXPECT_TRUE(log.has(LOG_ERR, "invalid msg len, recvd len: 14, msg->len: 15\n"));
    EXPECT_FALSE(exchange(msg(INIT_SYNC_MSG_REQ, kMacA, 14, true)));
    // 14 in the lowest byte position is read as the highest: 14 * 16777216 = 234881024.
    EXPECT_TRUE(log.has(LOG_ERR, "invalid msg len, recvd len: 14, msg->len: 234881024\n"));
    EXPECT_TRUE(run.commands.empty());
}

// A datagram longer than the 256-byte buffer is refused with its real length
// in the log, also when its header gives the length that was kept of it.
TEST_F(Server, OversizeDatagramIsRefusedWithItsRealLength)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    struct Case {
        size_t size;
        uint32_t len_field;
        bool whole;
    } cases[] = {
        // Exactly the buffer: a whole datagram, judged as a REQ (and no
        // form of REQ is that long).
        {256, 256, true},    {257, 256, false},     {300, 300, false},
        {65507, 256, false}, {65507, 65507, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        log.clear();
        Bytes b = msg(INIT_SYNC_MSG_REQ, kMacA, c.len_field);
        b.resize(c.size);
        EXPECT_FALSE(exchange(b));
        std::string line = "invalid msg len, recvd len: " + std::to_string(c.size) +
                           ", msg->len: " + std::to_string(c.len_field) + "\n";
        EXPECT_EQ(log.has(LOG_ERR, line), !c.whole) << log.dump();
        EXPECT_EQ(log.contains("INIT_SYNC_MSG_REQ of 256 bytes for 02:11:22:aa:bb:cc"), c.whole);
    }
    EXPECT_EQ(run.count_prefix(kTool), 0u);
}

// The same through the handler alone, as the fuzz target calls it: n beyond
// the buffer is refused even when only the buffer's worth of bytes is held.
TEST_F(Server, HandlerRefusesLengthBeyondItsBuffer)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    Bytes b = msg(INIT_SYNC_MSG_REQ, kMacA, 256);
    b.resize(256);
    // The header's 256 agrees with the bytes held, so the claimed 4000 is the only ground for
    // refusal.
    korvex_init_sync_handle_datagram(client_, b.data(), 4000, &server_);
    EXPECT_TRUE(log.has(LOG_ERR, "invalid msg len, recvd len: 4000, msg->len: 256\n"));
    EXPECT_TRUE(run.commands.empty());
}

TEST_F(Server, EmptyToolAnswerGivesEightBytes)
{
    run.answer(kTool, "");
    auto ans = exchange(req(kMacA));
    EXPECT_FALSE(ans); // not a node yet
    add(kMacA, nullptr, "Kitchen", MESH_NODE_TEMP);
    ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    // With no text there is nothing to add the locale to, so the answer is a bare header whose
    // length is 8. An empty output is answered, unlike a tool that cannot start.
    EXPECT_EQ(ans->size(), 8u);
    expect_resp_header(*ans);
}

TEST_F(Server, ToolThatCannotStartGivesNoAnswer)
{
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    run.answer(kTool, std::nullopt);
    EXPECT_FALSE(exchange(req(kMacA)));
    EXPECT_TRUE(log.has(LOG_ERR, "get_cmd_result for <ostrel init_sync> failed!\n"));
    // The connected report was already made when the tool failed, so the status stays there and
    // does not reach syncd.
    EXPECT_EQ(node->node_status, RE_STATUS_CONNECTED);
}

TEST_F(Server, FailedStatusReportGivesNoAnswer)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    FakeBus::fail_invoke = true;
    EXPECT_FALSE(exchange(req(kMacA)));
    // The failure comes at the first report, which precedes the tool, so the request ends before
    // the tool is run.
    EXPECT_FALSE(run.ran(kTool));
}

TEST_F(Server, LongAnswerKeepsToolText)
{
    add(kMacA, nullptr, "Kitchen", MESH_NODE_TEMP);
    std::string base = R"({"f":""})";
    size_t grown = with_locale(base, "Kitchen").size();
    std::string fits = R"({"f":")" + std::string(2039 - grown, 'x') + R"("})";
    run.answer(kTool, fits);
    auto ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->size(), 2047u);
    EXPECT_EQ(text_of(*ans), with_locale(fits, "Kitchen"));

    std::string too_long = R"({"f":")" + std::string(2040 - grown, 'x') + R"("})";
    run.answer(kTool, too_long);
    pass(INIT_SYNC_ANSWER_REUSE_MS);
    ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    EXPECT_EQ(text_of(*ans), too_long);
}

TEST_F(Server, FinWhileAnotherNodeIsSyncd)
{
    MeshNode *a = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    MeshNode *b = add(kMacB, nullptr, nullptr, MESH_NODE_TEMP);
    ASSERT_TRUE(exchange(req(kMacA)));
    ASSERT_TRUE(exchange(req(kMacB)));
    ASSERT_EQ(b->node_status, RE_STATUS_SYNCD);
    run.commands.clear();

    pass(INIT_SYNC_HANDLING_GAP_MS);
    EXPECT_FALSE(exchange(fin(kMacA)));
    EXPECT_EQ(a->node_status, RE_STATUS_SUCCESS);
    EXPECT_TRUE(log.has(LOG_INFO, "recv INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc\n"));
    EXPECT_FALSE(run.ran("lumask mesh_finish "));
    EXPECT_EQ(korvexMeshLockStatus(), 1000);

    pass(INIT_SYNC_HANDLING_GAP_MS);
    EXPECT_FALSE(exchange(fin(kMacB)));
    EXPECT_EQ(b->node_status, RE_STATUS_SUCCESS);
    EXPECT_TRUE(run.ran("lumask mesh_finish "));
    EXPECT_EQ(korvexMeshLockStatus(), 0);
}

TEST_F(Server, FinLeavesForeignLock)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    korvexAddMeshLock(990); // another process's
    korvex_mesh_lock_stamp = 1;
    ASSERT_TRUE(exchange(req(kMacA)));
    run.commands.clear();
    EXPECT_FALSE(exchange(fin(kMacA)));
    EXPECT_TRUE(log.has(LOG_INFO, "recv INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc\n"));
    EXPECT_FALSE(run.ran("lumask mesh_finish "));
    EXPECT_EQ(korvexMeshLockStatus(), 990);
}

TEST_F(Server, FinDurationLine)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    struct timeval now;
    gettimeofday(&now, nullptr);
    korvex_pair_start_time = now;
    korvex_pair_start_time.tv_sec -= 5;
    ASSERT_TRUE(exchange(req(kMacA)));
    exchange(fin(kMacA));
    EXPECT_TRUE(log.has(kStat, "mesh.re.conn.duration=wireless:5") ||
                log.has(kStat, "mesh.re.conn.duration=wireless:6"));
    EXPECT_GE(korvex_pair_fin_time.tv_sec, now.tv_sec);

    // No start recorded: no duration line (it would be the time of day), the
    // rest of the FIN as usual.
    korvex_pair_start_time = {};
    log.clear();
    pass(INIT_SYNC_SUCCESS_HOLD_MS);
    ASSERT_TRUE(exchange(req(kMacA)));
    exchange(fin(kMacA));
    EXPECT_FALSE(log.contains("mesh.re.conn.duration"));
    EXPECT_TRUE(log.has(LOG_INFO, "recv INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc\n"));
}

// A FIN counts once per answer sent by a full handling, within 160 s of
// it, whatever the node's status became since: success is reported once
// per pairing, with its LED and unlock; every other FIN is a debug line.
TEST_F(Server, FinCountsOncePerAnswer)
{
    MeshNode *a = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    debug = 1;
    const std::string stray = "INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc with no answer sent to it "
                              "in the last 160 s, ignored\n";
    const std::string copy =
        "INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc for a node already at success, ignored\n";
    const std::string counted = "recv INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc\n";
    const std::string success = "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'success'";
    enum Outcome { COUNTS, STRAY, COPY };
    struct Step {
        const char *what;
        int64_t after_ms;  // passed before the step
        bool answer_first; // a REQ handled in full just before the FIN
        uint8_t status;    // set before the FIN (0: left)
        Outcome outcome;
    } steps[] = {
        {"a FIN before any answer", 0, false, 0, STRAY},
        {"the FIN of the answer", 0, true, 0, COUNTS},
        {"the RE's repeat a second later", 1000, false, 0, COPY},
        {"a copy 1.5 s late", 1500, false, 0, COPY},
        {"a copy after the status changed", 1000, false, RE_STATUS_SYNCD, COPY},
        {"a new pairing's FIN, the status changed since its answer", INIT_SYNC_SUCCESS_HOLD_MS,
         true, RE_STATUS_IDLE, COUNTS},
        {"an answer whose FIN comes 160 s late", INIT_SYNC_SUCCESS_HOLD_MS, true, 0, STRAY},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        pass(st.after_ms);
        if (st.answer_first) {
            ASSERT_TRUE(exchange(req(kMacA)));
            if (st.outcome == STRAY)
                pass(KORVEX_NODE_FIN_WINDOW_MS);
            else
                pass(INIT_SYNC_HANDLING_GAP_MS);
        }
        if (st.status)
            a->node_status = st.status;
        run.commands.clear();
        log.clear();
        FakeBus::invokes = 0;
        EXPECT_FALSE(exchange(fin(kMacA))) << "a FIN is never answered";
        if (st.outcome == COUNTS) {
            EXPECT_TRUE(log.has(LOG_INFO, counted));
            EXPECT_EQ(FakeBus::invokes, 1);
            EXPECT_TRUE(run.ran(success));
            EXPECT_TRUE(run.ran("lumask mesh_finish "));
            EXPECT_EQ(korvexMeshLockStatus(), 0);
            EXPECT_EQ(a->node_status, RE_STATUS_SUCCESS);
            continue;
        }
        EXPECT_TRUE(log.has(LOG_DEBUG, st.outcome == STRAY ? stray : copy)) << log.dump();
        EXPECT_FALSE(log.contains(counted));
        EXPECT_EQ(FakeBus::invokes, 0);
        EXPECT_TRUE(run.commands.empty()) << "no status, LED or unlock";
    }
}

// A REQ for a node that has just succeeded (a copy delivered late, a
// replay) gets the answer already sent, with none of the steps; after the
// hold it starts a new pairing.
TEST_F(Server, LateReqAfterSuccessGetsTheAnswerSent)
{
    MeshNode *a = add(kMacA, nullptr, "Kitchen", MESH_NODE_TEMP);
    auto first = exchange(req(kMacA));
    ASSERT_TRUE(first);
    pass(INIT_SYNC_HANDLING_GAP_MS);
    exchange(fin(kMacA));
    ASSERT_EQ(a->node_status, RE_STATUS_SUCCESS);
    ASSERT_EQ(korvexMeshLockStatus(), 0);
    uloop_timeout_cancel(&korvex_cap_init_timer);

    for (int64_t after : {int64_t(9000), INIT_SYNC_SUCCESS_HOLD_MS - 9000 - 1}) {
        SCOPED_TRACE(after);
        pass(after);
        run.commands.clear();
        FakeBus::invokes = 0;
        auto ans = exchange(req(kMacA));
        ASSERT_TRUE(ans);
        EXPECT_EQ(*ans, *first) << "the answer already sent, byte for byte";
        EXPECT_TRUE(run.commands.empty()) << "no status, capture, LED or script";
        EXPECT_EQ(FakeBus::invokes, 0);
        EXPECT_EQ(a->node_status, RE_STATUS_SUCCESS);
        EXPECT_EQ(korvexMeshLockStatus(), 0) << "no lock";
        EXPECT_FALSE(korvex_cap_init_timer.pending) << "no timer";
    }
    pass(1);
    ASSERT_TRUE(exchange(req(kMacA)));
    EXPECT_EQ(run.count_prefix(kTool), 1u) << "after the hold: a new pairing";
    EXPECT_EQ(a->node_status, RE_STATUS_SYNCD);
}

// An answered node whose FIN never comes is said once: by the CAP's timer,
// or by the node check once its 160 s are over.
TEST_F(Server, MissingFinIsSaidOnce)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    add(kMacB, nullptr, nullptr, MESH_NODE_TEMP);
    ASSERT_TRUE(exchange(req(kMacA)));
    ASSERT_TRUE(exchange(req(kMacB)));
    pass(INIT_SYNC_HANDLING_GAP_MS);
    exchange(fin(kMacB));
    const std::string a_line =
        "no INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc: its configuration went "
        "out 160 s ago\n";

    pass(KORVEX_NODE_FIN_WINDOW_MS - INIT_SYNC_HANDLING_GAP_MS - 1);
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_FALSE(log.contains("no INIT_SYNC_MSG_FIN")) << "its window is not over";
    pass(1);
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_TRUE(log.has(LOG_WARNING, a_line)) << log.dump();
    korvex_cap_init_timeout_cb(&korvex_cap_init_timer);
    korvex_mesh_node_valid_check_cb(&korvex_node_check_timer);
    EXPECT_EQ(log.occurrences("no INIT_SYNC_MSG_FIN"), 1u)
        << "once, and not for the node whose FIN came";

    // The timer: every answer went out before its last start.
    pass(INIT_SYNC_SUCCESS_HOLD_MS);
    log.clear();
    ASSERT_TRUE(exchange(req(kMacB)));
    pass(30000);
    korvex_cap_init_timeout_cb(&korvex_cap_init_timer);
    EXPECT_TRUE(log.has(LOG_WARNING, "no INIT_SYNC_MSG_FIN from 02:33:44:55:66:77: its "
                                     "configuration went out 30 s ago\n"))
        << log.dump();
    EXPECT_EQ(log.occurrences("no INIT_SYNC_MSG_FIN"), 1u);
}

TEST_F(Server, OtherTypesAreLogged)
{
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    EXPECT_FALSE(exchange(msg(INIT_SYNC_MSG_RESP, kMacA, 14)));
    EXPECT_TRUE(log.has(LOG_INFO, "unsupport msg type 17 from 02:11:22:aa:bb:cc\n"));
    EXPECT_TRUE(run.commands.empty());
    EXPECT_EQ(node->node_status, RE_STATUS_IDLE);
}

TEST_F(Server, CallbackIgnoresEventsWithoutRead)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    Bytes b = req(kMacA);
    sendto(client_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&server_), sizeof(server_));
    // The datagram is already queued, but an event without the read flag must leave it there. The
    // next call, with the flag, finds and handles it.
    korvex_init_sync_server_cb(&korvex_init_sync_fd, 0);
    EXPECT_TRUE(run.commands.empty());
    korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
    EXPECT_TRUE(run.ran(kTool));
}

TEST_F(Server, CapInitTimeout)
{
    // Takes the lock through the code itself, so the remembered stamp matches and the time-out may
    // release it.
    korvex_mesh_do_lock();
    korvex_cap_init_timeout_cb(&korvex_cap_init_timer);
    EXPECT_TRUE(run.ran("lumask mesh_finish "));
    EXPECT_EQ(korvexMeshLockStatus(), 0);

    run.commands.clear();
    korvexAddMeshLock(995);
    // Again a lock with a stamp other than the remembered one: the time-out must leave it in place
    // and run nothing.
    korvex_mesh_lock_stamp = 1;
    korvex_cap_init_timeout_cb(&korvex_cap_init_timer);
    EXPECT_TRUE(run.commands.empty());
    EXPECT_EQ(korvexMeshLockStatus(), 995);
}

TEST_F(Server, ToolTextThatIsNoJsonGoesOutWithoutLocale)
{
    add(kMacA, nullptr, "Kitchen", MESH_NODE_TEMP);
    run.answer(kTool, "not json at all");
    auto ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    // Adding the locale fails because the text does not parse, and the handler then falls back to
    // sending the text unchanged.
    EXPECT_EQ(text_of(*ans), "not json at all");
    EXPECT_FALSE(log.contains("not json at all"));
}

// A configuration text longer than one answer holds is never sent cut: no
// answer, one line with its size and the limit, no syncd; the node stays
// connected. The tool's one trailing newline does not count.
TEST_F(Server, ConfigLongerThanAnAnswerIsNotSent)
{
    struct Case {
        size_t chars;
        bool newline;
        const char *size_text; // in the log line; nullptr: the text is sent
    } cases[] = {
        {2039, false, nullptr},  {2039, true, nullptr},           {2040, false, "2040"},
        {2040, true, "2040"},    {2041, false, "2041"},           {5000, true, "5000"},
        {16383, false, "16383"}, {16384, false, "16384 or more"}, {40000, true, "16384 or more"},
    };
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    const std::string head = R"({"pswd_2g":"fake-pass","f":")";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chars);
        std::string text = head + std::string(c.chars - head.size() - 2, 'x') + R"("})";
        ASSERT_EQ(text.size(), c.chars);
        run.answer(kTool, text + (c.newline ? "\n" : ""));
        run.commands.clear();
        log.clear();
        FakeBus::invokes = 0;
        uloop_timeout_cancel(&korvex_cap_init_timer);
        pass(INIT_SYNC_ANSWER_REUSE_MS);

        auto ans = exchange(req(kMacA));
        if (!c.size_text) {
            ASSERT_TRUE(ans);
            EXPECT_EQ(ans->size(), 2047u);
            EXPECT_EQ(text_of(*ans), text);
            EXPECT_EQ(node->node_status, RE_STATUS_SYNCD);
            continue;
        }
        EXPECT_FALSE(ans);
        std::string line = std::string("init sync configuration too long: ") + c.size_text +
                           " characters, max: 2039, not sent to 02:11:22:aa:bb:cc\n";
        EXPECT_TRUE(log.has(LOG_ERR, line)) << log.dump();
        EXPECT_EQ(log.count(line), 1u);
        EXPECT_EQ(node->node_status, RE_STATUS_CONNECTED);
        EXPECT_EQ(FakeBus::invokes, 1) << "connected only, never syncd";
        std::vector<std::string> want = {
            "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'connected'", kTool};
        EXPECT_EQ(run.commands, want) << "no LED, no meshed script";
        EXPECT_FALSE(korvex_cap_init_timer.pending);
        EXPECT_FALSE(log.contains("xxxx"));
    }
}

// The REQ rule for one node and one source, step by step on the test's
// clock. Every command of a full handling takes 100 ms, so the intervals
// are seen to count from the end of the handling.
TEST_F(Server, ReqRuleForOneNode)
{
    MeshNode *node = add(kMacA, nullptr, "Kitchen", MESH_NODE_TEMP);
    run.on_command([this](const std::string &) { pass(100); });
    debug = 1;
    enum Outcome { FULL, RESENT, DROPPED };
    struct Step {
        int64_t after_ms; // since the previous step ended
        Outcome outcome;
    } steps[] = {
        {0, FULL},    // 5 commands: the handling ends 500 ms later
        {0, DROPPED}, // this source has just been answered
        {999, DROPPED},
        {1, RESENT}, // a second after: the stored answer again
        {0, DROPPED},
        {1000, RESENT},
        {INIT_SYNC_ANSWER_REUSE_MS - 2001, RESENT}, // the answer's last millisecond
        {1, FULL},                                  // no longer fresh: handled again
        {8000, RESENT}, // a genuine RE's retry after a lost answer (5 s + 3 s)
        {INIT_SYNC_ANSWER_REUSE_MS, FULL},
    };
    std::optional<Bytes> first;
    for (size_t i = 0; i < std::size(steps); i++) {
        SCOPED_TRACE(i);
        const Step &st = steps[i];
        pass(st.after_ms);
        run.commands.clear();
        log.clear();
        FakeBus::invokes = 0;
        node->node_status = RE_STATUS_INIT;
        auto ans = exchange(req(kMacA));
        switch (st.outcome) {
        case FULL:
            ASSERT_TRUE(ans);
            expect_resp_header(*ans);
            EXPECT_EQ(text_of(*ans), with_locale(kToolText, "Kitchen"));
            EXPECT_EQ(run.commands.size(), 5u);
            EXPECT_EQ(FakeBus::invokes, 2);
            EXPECT_EQ(node->node_status, RE_STATUS_SYNCD);
            EXPECT_TRUE(log.has(LOG_INFO, "recv INIT_SYNC_MSG_REQ from 02:11:22:aa:bb:cc\n"));
            first = ans;
            break;
        case RESENT:
            ASSERT_TRUE(ans);
            EXPECT_EQ(*ans, *first) << "the answer just sent, byte for byte";
            EXPECT_TRUE(run.commands.empty());
            EXPECT_EQ(FakeBus::invokes, 0);
            EXPECT_EQ(node->node_status, RE_STATUS_INIT) << "no status change";
            EXPECT_FALSE(log.contains("recv INIT_SYNC_MSG_REQ"));
            // These lines share one log limit: the first few are written.
            if (i < 5) {
                EXPECT_TRUE(log.contains("after the last handled, answer resent\n")) << log.dump();
            }
            break;
        case DROPPED:
            EXPECT_FALSE(ans);
            EXPECT_TRUE(run.commands.empty());
            EXPECT_EQ(FakeBus::invokes, 0);
            if (i < 5) {
                EXPECT_TRUE(log.contains("after the last handled, answered enough, dropped\n"))
                    << log.dump();
            }
            break;
        }
    }
    debug = 0;
    // The debug lines never carry the answer.
    EXPECT_FALSE(log.contains("fake-2g"));
}

// A handling that sent no answer counts as well: REQs inside its interval
// are dropped without a command, and the next one after it is handled again.
TEST_F(Server, HandlingWithoutAnswerDropsReqsInsideItsInterval)
{
    enum Fault { REPORT_FAILS, TOOL_FAILS, TOO_LONG };
    for (Fault f : {REPORT_FAILS, TOOL_FAILS, TOO_LONG}) {
        SCOPED_TRACE(f);
        korvex_mesh_nodes_free();
        pass(INIT_SYNC_ANSWER_REUSE_MS);
        add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
        FakeBus::fail_invoke = f == REPORT_FAILS;
        run.answer(kTool, f == TOOL_FAILS ? std::optional<std::string>()
                          : f == TOO_LONG ? std::string(3000, 'x')
                                          : kToolText);
        EXPECT_FALSE(exchange(req(kMacA)));
        size_t commands = run.commands.size();
        EXPECT_GT(commands, 0u);
        debug = 1;
        pass(INIT_SYNC_REQ_INTERVAL_MS - 1);
        EXPECT_FALSE(exchange(req(kMacA)));
        debug = 0;
        EXPECT_EQ(run.commands.size(), commands) << "no command inside the interval";
        EXPECT_TRUE(log.has(LOG_DEBUG, "INIT_SYNC_MSG_REQ from 02:11:22:aa:bb:cc 999 ms after the "
                                       "last handled, which sent no answer, dropped\n"));
        pass(1);
        FakeBus::fail_invoke = false;
        run.answer(kTool, kToolText);
        auto ans = exchange(req(kMacA));
        ASSERT_TRUE(ans) << "the next REQ after the interval is handled in full";
        EXPECT_EQ(text_of(*ans), kToolText);
        run.commands.clear();
    }
}

// The rule is per node: another node's REQ inside the first one's interval
// is handled in full; a resent answer goes to the asking socket.
TEST_F(Server, OtherNodesAndSourcesInsideAnInterval)
{
    MeshNode *a = add(kMacA, nullptr, "Hall", MESH_NODE_TEMP);
    MeshNode *b = add(kMacB, nullptr, "Attic", MESH_NODE_TEMP);
    auto ans_a = exchange(req(kMacA));
    ASSERT_TRUE(ans_a);
    auto ans_b = exchange(req(kMacB));
    ASSERT_TRUE(ans_b);
    EXPECT_EQ(text_of(*ans_b), with_locale(kToolText, "Attic"));
    EXPECT_EQ(b->node_status, RE_STATUS_SYNCD);
    EXPECT_EQ(run.count_prefix(kTool), 2u);

    int other = korvex_socket_init(KORVEX_SOCK_CLIENT, "127.0.0.1", 0, nullptr);
    ASSERT_GE(other, 0);
    Bytes r = req(kMacA);
    ASSERT_EQ(sendto(other, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&server_),
                     sizeof(server_)),
              14);
    korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
    Bytes buf(4096);
    ssize_t n = recv(other, buf.data(), buf.size(), MSG_DONTWAIT);
    close(other);
    ASSERT_GT(n, 0);
    buf.resize(static_cast<size_t>(n));
    EXPECT_EQ(buf, *ans_a);
    EXPECT_EQ(run.count_prefix(kTool), 2u);
    EXPECT_EQ(a->node_status, RE_STATUS_SYNCD);
}

// A host forging a node's REQs from a fixed source (here: the RE's own
// address with another port) at any rate: its source gets the stored
// answer once a second, the node one full handling per fresh answer, and
// the genuine RE's REQ, from its own source, is answered at once with the
// same bytes.
TEST_F(Server, ForgerFromAFixedSourceCannotUseUpTheAnswer)
{
    MeshNode *a = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    int forger = other_client();
    for (int second = 0; second < 3; second++) {
        for (int i = 0; i < 50; i++)
            send_from(forger, req(kMacA));
        pass(1000);
    }
    EXPECT_EQ(answers_at(forger).size(), 3u) << "one answer a second to the forger's source";
    EXPECT_EQ(run.count_prefix(kTool), 1u) << "one full handling";
    EXPECT_EQ(FakeBus::invokes, 2);

    auto ans = exchange(req(kMacA));
    ASSERT_TRUE(ans) << "the genuine RE's first REQ is answered";
    expect_resp_header(*ans);
    EXPECT_EQ(text_of(*ans), kToolText);
    EXPECT_EQ(run.count_prefix(kTool), 1u);
    // Its FIN counts: the answer it got is the one the handling sent.
    exchange(fin(kMacA));
    EXPECT_EQ(a->node_status, RE_STATUS_SUCCESS);
    EXPECT_TRUE(run.ran("lumask mesh_finish "));
}

// Answers from the store share a budget of bytes per second for the whole
// CAP: a forger that changes its source for every datagram gets at most
// that much, then nothing until the next second.
TEST_F(Server, StoredAnswersHaveAByteBudget)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    std::string big = R"({"f":")" + std::string(2039 - 8, 'x') + R"("})";
    run.answer(kTool, big);
    ASSERT_TRUE(exchange(req(kMacA)));
    const size_t fit = INIT_SYNC_STORE_BYTES_PER_S / 2047;
    std::vector<int> sources;
    for (size_t i = 0; i < fit + 3; i++)
        sources.push_back(other_client());
    auto answered = [&] {
        size_t n = 0;
        for (int fd : sources) {
            send_from(fd, req(kMacA));
            n += answers_at(fd).size();
        }
        return n;
    };
    EXPECT_EQ(answered(), fit);
    pass(1000);
    EXPECT_EQ(answered(), fit) << "the next second's budget";
    EXPECT_EQ(run.count_prefix(kTool), 1u);
}

// The budget of full handlings for the whole CAP: a round-robin flood
// over 16 nodes gets two at once, then one per turn of the budget, in the
// order the nodes began to wait, each answered at the latest source its
// REQs came from; a waiting node's further REQs keep its place.
TEST_F(Server, FloodOverManyNodesIsServedInTurnWithinTheBudget)
{
    constexpr int kNodes = 16;
    std::vector<std::array<uint8_t, 6>> macs;
    for (int i = 0; i < kNodes; i++) {
        macs.push_back({0x02, 0x44, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)});
        add(macs.back().data(), nullptr, nullptr, MESH_NODE_TEMP);
    }
    int first = other_client();
    int latest = other_client();
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < kNodes; i++)
            send_from(round < 2 ? first : latest, req(macs[i].data()));
    EXPECT_EQ(run.count_prefix(kTool), size_t(INIT_SYNC_HANDLING_BURST)) << "two at once";
    EXPECT_EQ(answers_at(first).size(), size_t(INIT_SYNC_HANDLING_BURST));
    EXPECT_TRUE(korvex_init_sync_wait_timer.pending) << "the rest waits";

    log.clear();
    int turns = 0;
    while (next_turn())
        turns++;
    EXPECT_EQ(turns, kNodes - INIT_SYNC_HANDLING_BURST) << "one handling per turn";
    EXPECT_EQ(run.count_prefix(kTool), size_t(kNodes));
    // Each waiting node answered at its latest source; the two handled at
    // once answered it from the store.
    EXPECT_EQ(answers_at(latest).size(), size_t(kNodes));
    // In the order the nodes began to wait.
    std::vector<std::string> order;
    for (const auto &l : log.lines())
        if (l.text.rfind("recv INIT_SYNC_MSG_REQ from ", 0) == 0)
            order.push_back(l.text);
    ASSERT_EQ(order.size(), size_t(kNodes - INIT_SYNC_HANDLING_BURST));
    for (int i = INIT_SYNC_HANDLING_BURST; i < kNodes; i++)
        EXPECT_EQ(order[i - INIT_SYNC_HANDLING_BURST], std::string("recv INIT_SYNC_MSG_REQ from ") +
                                                           ether_sprintf(macs[i].data()) + "\n");
    // What the flood cost: at most the budget's commands and reports.
    int64_t ms = INIT_SYNC_HANDLING_GAP_MS * (kNodes - INIT_SYNC_HANDLING_BURST);
    EXPECT_LE(run.commands.size() * 1000, size_t(10 * ms + 5 * 1000 * INIT_SYNC_HANDLING_BURST));
}

// A genuine RE among 64 forged nodes, its own MAC forged too (so the
// waiting entry's latest source is mostly the forger's): it asks every 8 s
// as an RE does, and is answered well within its 160 s, while the flood
// costs at most the budget's commands and reports.
TEST_F(Server, GenuineReAmongManyForgedNodesIsServedInItsWindow)
{
    constexpr int kNodes = 64;
    std::vector<std::array<uint8_t, 6>> macs;
    for (int i = 0; i < kNodes; i++) {
        macs.push_back({0x02, 0x45, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)});
        add(macs.back().data(), nullptr, nullptr, MESH_NODE_TEMP);
    }
    const uint8_t *genuine = macs[40].data();
    int forger = other_client();
    constexpr int kStepMs = 50; // 20 forged REQs a second, round-robin
    int64_t answered_ms = -1;
    int64_t t = 0;
    for (int step = 0; t < KORVEX_NODE_FIN_WINDOW_MS && answered_ms < 0; step++, t += kStepMs) {
        send_from(forger, req(macs[step % kNodes].data()));
        // The RE starts once the flood fills the queue.
        if (t % 8000 == 4000)
            send_from(client_, req(genuine));
        if (korvex_init_sync_wait_timer.pending) {
            uloop_timeout_cancel(&korvex_init_sync_wait_timer);
            korvex_init_sync_wait_timer.cb(&korvex_init_sync_wait_timer);
        }
        if (!answers_at(client_).empty())
            answered_ms = t;
        answers_at(forger);
        pass(kStepMs);
    }
    ASSERT_GE(answered_ms, 0) << "the genuine RE was never answered";
    EXPECT_GT(answered_ms, 4000) << "it waited its turn";
    EXPECT_LT(answered_ms, 60000) << "about one turn of 64 nodes and one RE cycle";
    // Two at once, then one per INIT_SYNC_HANDLING_GAP_MS.
    size_t budget = INIT_SYNC_HANDLING_BURST + size_t(t / INIT_SYNC_HANDLING_GAP_MS) + 1;
    EXPECT_LE(run.count_prefix(kTool), budget);
    EXPECT_LE(run.commands.size(), 5 * budget);
    EXPECT_LE(size_t(FakeBus::invokes), 2 * budget);
    EXPECT_LE(run.commands.size() * 1000, size_t(10 * t) + 5 * 1000 * INIT_SYNC_HANDLING_BURST)
        << "about 10 commands a second or fewer";
}

// A FIN that counts draws on the same budget: behind a waiting REQ it
// waits its turn, and is handled once whatever its copies.
TEST_F(Server, FinWaitsItsTurn)
{
    MeshNode *a = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    add(kMacB, nullptr, nullptr, MESH_NODE_TEMP);
    ASSERT_TRUE(exchange(req(kMacA)));
    ASSERT_TRUE(exchange(req(kMacB)));
    FakeBus::invokes = 0;
    for (int i = 0; i < 5; i++)
        exchange(fin(kMacA));
    EXPECT_EQ(FakeBus::invokes, 0) << "over the budget: it waits";
    EXPECT_EQ(a->node_status, RE_STATUS_SYNCD);
    EXPECT_TRUE(next_turn());
    EXPECT_EQ(FakeBus::invokes, 1);
    EXPECT_EQ(a->node_status, RE_STATUS_SUCCESS);
    EXPECT_FALSE(next_turn()) << "nothing else waits";
    EXPECT_EQ(log.count("recv INIT_SYNC_MSG_FIN from 02:11:22:aa:bb:cc\n"), 1u);
}

// Per-datagram failures go through the log limit: the first lines of each
// kind as they are, then one line with the count; a notice says a flood is
// being limited and where it comes from.
TEST_F(Server, FloodOfBadDatagramsIsLimited)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    const uint8_t zero[6] = {};
    struct Kind {
        Bytes datagram;
        int prio;
        const char *line;
        const char *label;
    } kinds[] = {
        {req(kMacUnknown), LOG_ERR, "invalid node 02:99:99:99:99:99\n", "invalid node ..."},
        {req(zero), LOG_ERR, "invalid node 00:00:00:00:00:00\n", "invalid node ..."},
        {msg(INIT_SYNC_MSG_REQ, kMacA, 15), LOG_ERR,
         "invalid msg len, recvd len: 14, msg->len: 15\n",
         "invalid msg len, recvd len: ..., msg->len: ..."},
        {msg(0x33, kMacA, 14), LOG_INFO, "unsupport msg type 51 from 02:11:22:aa:bb:cc\n",
         "unsupport msg type ... from ..."},
    };
    int forger = other_client();
    send_from(forger, req(kMacUnknown)); // binds its port
    struct sockaddr_in me = {};
    socklen_t l = sizeof(me);
    ASSERT_EQ(getsockname(forger, reinterpret_cast<sockaddr *>(&me), &l), 0);
    const std::string from = "from 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + "\n";
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.line);
        korvex_init_sync_server_stop(); // a fresh limit for each kind
        ASSERT_EQ(korvex_init_sync_server_open("127.0.0.1", ntohs(server_.sin_port)), 0);
        log.clear();
        for (int i = 0; i < 100; i++)
            send_from(forger, k.datagram);
        korvex_init_sync_logs_flush();
        EXPECT_EQ(log.count(k.line), size_t(INIT_SYNC_LOG_BURST));
        EXPECT_TRUE(log.has(k.prio, k.line));
        std::string count = std::to_string(100 - INIT_SYNC_LOG_BURST) + " more lines like \"" +
                            k.label + "\" suppressed (5 per 60 s are written)\n";
        EXPECT_TRUE(log.has(k.prio, count)) << log.dump();
        size_t notices = 0;
        for (const auto &line : log.lines())
            if (line.prio == LOG_NOTICE &&
                line.text.rfind("init sync: limiting a flood on UDP 5999: ", 0) == 0) {
                notices++;
                EXPECT_TRUE(line.text.size() > from.size() &&
                            line.text.compare(line.text.size() - from.size(), from.size(), from) ==
                                0)
                    << line.text;
            }
        EXPECT_EQ(notices, 1u) << log.dump();
        EXPECT_TRUE(run.commands.empty());
    }
    // While it lasts, a notice every INIT_SYNC_FLOOD_NOTE_MS with the count.
    korvex_init_sync_server_stop();
    ASSERT_EQ(korvex_init_sync_server_open("127.0.0.1", ntohs(server_.sin_port)), 0);
    log.clear();
    for (int i = 0; i < 20; i++) // 5 written, the 6th starts the flood
        send_from(forger, req(kMacUnknown));
    pass(INIT_SYNC_FLOOD_NOTE_MS / 2);
    send_from(forger, req(kMacUnknown));
    pass(INIT_SYNC_FLOOD_NOTE_MS / 2);
    send_from(forger, req(kMacUnknown));
    EXPECT_TRUE(log.has(LOG_NOTICE, "init sync: still limiting a flood on UDP 5999: 16 datagrams "
                                    "limited in 10 s, the last datagrams for no listed node "
                                    "dropped, " +
                                        from))
        << log.dump();
}

// An answer that a link may not carry whole is said once per node, with
// its size and the limit; the answer goes out all the same.
TEST_F(Server, LargeAnswerIsSaidOncePerNode)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    add(kMacB, nullptr, nullptr, MESH_NODE_TEMP);
    auto text_of_size = [](size_t n) { return R"({"f":")" + std::string(n - 8, 'x') + R"("})"; };
    // 8 + 1244 + 28 = 1280: a packet every link carries.
    run.answer(kTool, text_of_size(1244));
    ASSERT_TRUE(exchange(req(kMacA)));
    EXPECT_FALSE(log.contains("as an IP packet"));
    run.answer(kTool, text_of_size(1245));
    pass(INIT_SYNC_ANSWER_REUSE_MS);
    auto ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->size(), 1253u);
    EXPECT_TRUE(log.has(LOG_WARNING, "init sync answer to 02:11:22:aa:bb:cc is 1281 bytes as an IP "
                                     "packet, above 1280: a link may drop frames of that size "
                                     "silently\n"))
        << log.dump();
    pass(INIT_SYNC_ANSWER_REUSE_MS);
    ASSERT_TRUE(exchange(req(kMacA)));
    ASSERT_TRUE(exchange(req(kMacB)));
    EXPECT_EQ(log.occurrences("as an IP packet"), 2u) << "once per node";
}

// add_node for a listed node ends its interval: the next REQ carries the new
// label.
TEST_F(Server, AddNodeEndsTheInterval)
{
    add(kMacA, nullptr, "Hall", MESH_NODE_TEMP);
    ASSERT_TRUE(exchange(req(kMacA)));
    korvex_addnode(kMacA, nullptr, "Attic");
    auto ans = exchange(req(kMacA));
    ASSERT_TRUE(ans);
    EXPECT_EQ(text_of(*ans), with_locale(kToolText, "Attic"));
    EXPECT_EQ(run.count_prefix(kTool), 2u);
}

// A burst of junk ahead of a genuine REQ: every datagram is handled, at most
// INIT_SYNC_SERVER_READS_PER_CALL per callback, and the REQ is answered.
// The source the server names for a datagram from fd.
std::string source_of_fd(int fd)
{
    struct sockaddr_in a = {};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

const uint8_t kNonce1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kNonce2[16] = {0xee, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string file_text(const char *path)
{
    std::string out;
    if (FILE *f = fopen(path, "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

// Our RE's whole exchange: its sealed REQ gets an answer of type 0x41 that
// its private key opens to the tool's text (never in the datagram), after
// the same full handling as a clear one; a repeat gets the same bytes; its
// FIN counts and records the node, which is never answered in clear again,
// also after the record is read anew at a restart.
TEST_F(Server, SealedPairingRecordsTheNodeAsUpgraded)
{
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    auto ans = exchange(sealed_req(kMacA, kNonce1));
    ASSERT_TRUE(ans);
    EXPECT_EQ((*ans)[0], KORVEX_SEAL_MSG_ANSWER);
    EXPECT_EQ(ans->size(), KORVEX_SEAL_ANSWER_OVERHEAD + kToolText.size());
    EXPECT_EQ(std::string(ans->begin(), ans->end()).find("fake-pass"), std::string::npos);
    KorvexSealFinKey fin{};
    EXPECT_EQ(open_sealed(*ans, kMacA, kNonce1, &fin), kToolText);
    EXPECT_FALSE(open_sealed(*ans, kMacA, kNonce2)) << "bound to the REQ's nonce";
    std::vector<std::string> want = {
        "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'connected'", kTool, "lumask meshing ",
        "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'syncd'", "/usr/sbin/vorlink.sh meshed"};
    EXPECT_EQ(run.commands, want);
    EXPECT_TRUE(log.has(LOG_INFO, "init sync configuration sent to 02:11:22:aa:bb:cc, sealed\n"));

    pass(INIT_SYNC_REQ_INTERVAL_MS);
    auto again = exchange(sealed_req(kMacA, kNonce1));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ans) << "the seal made for this join, resent";
    EXPECT_EQ(run.commands.size(), want.size());

    ASSERT_FALSE(exchange(sealed_fin(kMacA, kNonce1, fin)));
    EXPECT_EQ(node->node_status, RE_STATUS_SUCCESS);
    EXPECT_TRUE(log.has(LOG_INFO, "init sync: 02:11:22:aa:bb:cc paired sealed, it is never "
                                  "answered in clear again\n"));
    EXPECT_EQ(file_text(kUpgradedPath), "02:11:22:AA:BB:CC\n");

    // A later pairing of the node, after the holds, and after a restart.
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted);
        if (restarted) {
            ASSERT_EQ(korvex_init_sync_records_load(kUpgradedPath), 1);
        }
        korvex_mesh_nodes_free();
        pass(INIT_SYNC_SUCCESS_HOLD_MS);
        add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
        run.commands.clear();
        log.clear();
        EXPECT_FALSE(exchange(req(kMacA)));
        EXPECT_TRUE(log.has(LOG_WARNING, "clear INIT_SYNC_MSG_REQ for 02:11:22:aa:bb:cc from " +
                                             source_of_fd(client_) +
                                             " ignored: the node paired sealed before\n"))
            << log.dump();
        EXPECT_TRUE(run.commands.empty());
        auto sealed = exchange(sealed_req(kMacA, kNonce2));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(open_sealed(*sealed, kMacA, kNonce2), kToolText);
    }
}

// REQs that get no answer and run nothing, each with its line and source.
TEST_F(Server, ReqsThatAreNotAnswered)
{
    struct Case {
        const char *what;
        int prio;
        std::string line;
    };
    const std::string from = " from 127.0.0.1:";
    const Case cases[] = {
        {"never offered", LOG_WARNING,
         " not answered: no offer was handed to it in the last 300 s"},
        {"offer too old", LOG_WARNING,
         " not answered: no offer was handed to it in the last 300 s"},
        {"suite never offered", LOG_WARNING,
         " not answered: no offer was handed to it in the last 300 s"},
        {"clear_sync 0", LOG_NOTICE,
         " not answered: clear_sync is 0, no configuration goes in clear"},
        {"wrong backhaul key", LOG_WARNING,
         " not answered: neither the clear form nor a sealed one with a valid tag"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvex_mesh_nodes_free();
        korvex_init_sync_records_load(kUpgradedPath);
        korvex_set_clear_sync(1);
        log.clear();
        run.commands.clear();
        Bytes b = req(kMacA);
        std::string what = "INIT_SYNC_MSG_REQ for 02:11:22:aa:bb:cc";
        if (!strcmp(c.what, "never offered")) {
            add_unoffered(kMacA);
        } else if (!strcmp(c.what, "suite never offered")) {
            add_unoffered(kMacA, MESH_NODE_SUITE);
        } else if (!strcmp(c.what, "offer too old")) {
            add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
            pass(KORVEX_OFFER_WINDOW_MS + 1);
        } else if (!strcmp(c.what, "clear_sync 0")) {
            add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
            korvex_set_clear_sync(0);
            what = "clear " + what;
        } else {
            add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
            b = sealed_req(kMacA, kNonce1, "another-bh-key");
            what = "INIT_SYNC_MSG_REQ of 47 bytes for 02:11:22:aa:bb:cc";
        }
        EXPECT_FALSE(exchange(b));
        EXPECT_TRUE(log.has(c.prio, what + " from " + source_of_fd(client_) + c.line + "\n"))
            << log.dump();
        EXPECT_TRUE(run.commands.empty());
        EXPECT_EQ(FakeBus::invokes, 0);
    }
    // clear_sync 0 still answers our RE, sealed.
    pass(INIT_SYNC_REQ_INTERVAL_MS);
    korvex_set_clear_sync(0);
    auto ans = exchange(sealed_req(kMacA, kNonce1));
    ASSERT_TRUE(ans);
    EXPECT_EQ(open_sealed(*ans, kMacA, kNonce1), kToolText);
}

// A REQ of every length that is neither the clear 14 bytes nor the sealed
// 47 (each with a right header): no answer, no command, a limited line
// each, the rest counted.
TEST_F(Server, ReqTailOfEveryWrongLengthIsRefused)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    Bytes good = sealed_req(kMacA, kNonce1);
    size_t refused = 0;
    for (size_t n = 15; n <= INIT_SYNC_SERVER_RECV_MAX; n++) {
        if (n == KORVEX_SEAL_TAIL_MSG_LEN)
            continue;
        Bytes b = good;
        b.resize(n, 0x5a);
        b[4] = uint8_t(n >> 24), b[5] = uint8_t(n >> 16), b[6] = uint8_t(n >> 8), b[7] = uint8_t(n);
        EXPECT_FALSE(exchange(b)) << n;
        refused++;
    }
    EXPECT_TRUE(run.commands.empty());
    EXPECT_TRUE(log.has(LOG_WARNING, "INIT_SYNC_MSG_REQ of 15 bytes for 02:11:22:aa:bb:cc from " +
                                         source_of_fd(client_) +
                                         " not answered: neither the clear form nor a sealed one "
                                         "with a valid tag\n"));
    korvex_init_sync_logs_flush();
    EXPECT_TRUE(log.has(
        LOG_WARNING, std::to_string(refused - INIT_SYNC_LOG_BURST) +
                         " more lines like \"INIT_SYNC_MSG_REQ of ... bytes for ... from ... not "
                         "answered: neither the clear form nor a sealed one with a valid "
                         "tag\" suppressed (5 per 60 s are written)\n"))
        << log.dump();
    // The genuine REQ still passes.
    auto ans = exchange(good);
    ASSERT_TRUE(ans);
    EXPECT_EQ((*ans)[0], KORVEX_SEAL_MSG_ANSWER);
}

// FINs after a sealed answer: a forged sealed one (another key, another
// nonce) and a clear one do not count, each with a warning; our RE's does.
TEST_F(Server, OnlyTheSealedFinOfTheAnswerCounts)
{
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    auto ans = exchange(sealed_req(kMacA, kNonce1));
    ASSERT_TRUE(ans);
    KorvexSealFinKey key{};
    ASSERT_TRUE(open_sealed(*ans, kMacA, kNonce1, &key));
    KorvexSealFinKey forged = key;
    forged.k[0] ^= 1;
    const std::string src = " from " + source_of_fd(client_);
    const std::string bad = "sealed INIT_SYNC_MSG_FIN for 02:11:22:aa:bb:cc" + src +
                            " ignored: it names no sealed answer sent to it or its tag does not "
                            "verify\n";
    EXPECT_FALSE(exchange(sealed_fin(kMacA, kNonce1, forged)));
    EXPECT_TRUE(log.has(LOG_WARNING, bad));
    log.clear();
    EXPECT_FALSE(exchange(sealed_fin(kMacA, kNonce2, key)));
    EXPECT_TRUE(log.has(LOG_WARNING, bad));
    EXPECT_FALSE(exchange(fin(kMacA)));
    EXPECT_TRUE(log.has(LOG_WARNING, "clear INIT_SYNC_MSG_FIN for 02:11:22:aa:bb:cc" + src +
                                         " ignored: a sealed answer went to it in this pairing\n"));
    // Nor a clear REQ in the same pairing.
    pass(INIT_SYNC_ANSWER_REUSE_MS);
    EXPECT_FALSE(exchange(req(kMacA)));
    EXPECT_EQ(node->node_status, RE_STATUS_SYNCD);
    EXPECT_EQ(file_text(kUpgradedPath), "");

    ASSERT_FALSE(exchange(sealed_fin(kMacA, kNonce1, key)));
    EXPECT_EQ(node->node_status, RE_STATUS_SUCCESS);
    EXPECT_EQ(file_text(kUpgradedPath), "02:11:22:AA:BB:CC\n");
}

// Sealed REQs with fresh nonces (a host that knows the backhaul key)
// after our RE's: a new seal at most once per INIT_SYNC_SEAL_GAP_MS for the
// node, so the seal of the RE's join stays kept and its FIN counts.
TEST_F(Server, FreshNoncesCannotPushOutTheJoinsSeal)
{
    MeshNode *node = add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    auto ans = exchange(sealed_req(kMacA, kNonce1));
    ASSERT_TRUE(ans);
    KorvexSealFinKey fin{};
    ASSERT_TRUE(open_sealed(*ans, kMacA, kNonce1, &fin));
    int forger = other_client();
    debug = 1;
    size_t sealed_anew = 0;
    for (int i = 0; i < 40; i++) {
        uint8_t nonce[16] = {0x77, static_cast<uint8_t>(i)};
        send_from(forger, sealed_req(kMacA, nonce));
        for (const Bytes &b : answers_at(forger)) {
            EXPECT_EQ(b[0], KORVEX_SEAL_MSG_ANSWER);
            sealed_anew++;
        }
        pass(250);
    }
    debug = 0;
    // Within the 10 s the answer is reused, one gap after the RE's seal.
    EXPECT_EQ(sealed_anew, size_t((INIT_SYNC_ANSWER_REUSE_MS - 1) / INIT_SYNC_SEAL_GAP_MS));
    EXPECT_TRUE(log.contains("a new nonce too soon after the last seal for the node, dropped"));
    EXPECT_EQ(run.count_prefix(kTool), 1u) << "no full handling for a new nonce";
    ASSERT_FALSE(exchange(sealed_fin(kMacA, kNonce1, fin)));
    EXPECT_EQ(node->node_status, RE_STATUS_SUCCESS);
}

// A sealed REQ waiting for the budget keeps its place: a clear REQ for the
// node meanwhile is refused, and the turn brings the sealed answer.
TEST_F(Server, ClearReqCannotReplaceAWaitingSealedOne)
{
    add(kMacB, nullptr, nullptr, MESH_NODE_TEMP);
    add(kObssidA, nullptr, nullptr, MESH_NODE_TEMP);
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    ASSERT_TRUE(exchange(req(kMacB)));
    ASSERT_TRUE(exchange(req(kObssidA)));
    EXPECT_FALSE(exchange(sealed_req(kMacA, kNonce1))) << "over the budget: it waits";
    int forger = other_client();
    send_from(forger, req(kMacA));
    EXPECT_TRUE(log.has(LOG_WARNING, "clear INIT_SYNC_MSG_REQ for 02:11:22:aa:bb:cc from " +
                                         source_of_fd(forger) +
                                         " ignored: a sealed REQ for it waits its turn\n"))
        << log.dump();
    ASSERT_TRUE(next_turn());
    EXPECT_TRUE(answers_at(forger).empty());
    auto got = answers_at(client_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(open_sealed(got[0], kMacA, kNonce1), kToolText);
}

// An offer whose key cannot seal: no answer at all, never a clear one.
TEST_F(Server, SealedReqWithoutAUsableKeyGetsNoAnswer)
{
    korvex_init_sync_offers().add(kMacA, nullptr, MeshPubKey{});
    korvex_mesh_node_add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    EXPECT_FALSE(exchange(sealed_req(kMacA, kNonce1)));
    EXPECT_TRUE(log.has(LOG_ERR, "sealed INIT_SYNC_MSG_REQ for 02:11:22:aa:bb:cc from " +
                                     source_of_fd(client_) +
                                     " not answered: sealing failed (the key of its offer is no "
                                     "sound RSA-1024 key?)\n"))
        << log.dump();
    EXPECT_FALSE(log.contains("configuration sent to"));
}

class Burst : public Server
{
  protected:
    static constexpr int kPerCall = INIT_SYNC_SERVER_READS_PER_CALL;
    // Two full batches and a part: small enough for the default receive
    // buffer of a loopback socket.
    static constexpr int kJunk = 2 * kPerCall + 5;

    void SetUp() override
    {
        Server::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked again before the sockets are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
        // Alternately a wrong length and an unknown MAC, then the REQ.
        for (int i = 0; i < kJunk; i++)
            send(i % 2 ? msg(INIT_SYNC_MSG_REQ, kMacA, 15) : req(kMacUnknown));
        // Sent last, so it is answered only after all the junk is taken. With k reads per call the
        // queue holds 2k + 6 datagrams, and the third call takes the remaining 6.
        send(req(kMacA));
    }

    void send(const Bytes &b)
    {
        ASSERT_EQ(sendto(client_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&server_),
                         sizeof(server_)),
                  static_cast<ssize_t>(b.size()));
    }
    // Bytes of the next queued datagram (none of the burst is empty): 0 once
    // the server has taken all of them.
    int next_queued() const
    {
        int avail = -1;
        EXPECT_EQ(ioctl(korvex_init_sync_fd.fd, FIONREAD, &avail), 0);
        return avail;
    }
    // Datagrams the server took: the lines written, and those the log
    // limit held back, as its count lines say.
    size_t handled() const
    {
        korvex_init_sync_logs_flush();
        size_t n = log.occurrences("invalid node 02:99:99:99:99:99\n") +
                   log.occurrences("invalid msg len, recvd len: 14, msg->len: 15\n") +
                   log.occurrences("recv INIT_SYNC_MSG_REQ from 02:11:22:aa:bb:cc\n");
        for (const auto &l : log.lines()) {
            unsigned held = 0;
            if (sscanf(l.text.c_str(), "%u more lines like", &held) == 1)
                n += held;
        }
        return n;
    }
    bool answered()
    {
        Bytes buf(4096);
        ssize_t n = recv(client_, buf.data(), buf.size(), MSG_DONTWAIT);
        return n > 0 && buf[0] == INIT_SYNC_MSG_RESP;
    }
};

TEST_F(Burst, EachCallbackTakesABoundedBatch)
{
    korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
    EXPECT_EQ(handled(), size_t(kPerCall));
    // The REQ is still behind the junk, so an answer now would mean that the batch limit was not
    // kept.
    EXPECT_FALSE(answered());
    korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
    EXPECT_EQ(handled(), size_t(2 * kPerCall));
    EXPECT_FALSE(answered());
    korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
    EXPECT_EQ(handled(), size_t(kJunk + 1));
    EXPECT_TRUE(answered());
    EXPECT_EQ(next_queued(), 0);
    // The empty socket ends the next call quietly, without waiting out the
    // socket's 5 s receive time-out.
    log.clear();
    korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(run.count_prefix(kTool), 1u);
}

// A burst of REQs for one node with another node's REQ inside it: one full
// handling each, at most one per wake-up, three answers resent for the
// first node and the rest dropped, however many there are.
TEST_F(Server, ReqBurstCostsOneHandlingPerNode)
{
    add(kMacA, nullptr, nullptr, MESH_NODE_TEMP);
    add(kMacB, nullptr, nullptr, MESH_NODE_TEMP);
    constexpr int kReqs = 120; // within a loopback socket's default queue
    for (int i = 0; i < kReqs; i++) {
        Bytes b = req(i == kReqs / 2 ? kMacB : kMacA);
        ASSERT_EQ(sendto(client_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&server_),
                         sizeof(server_)),
                  14);
    }
    int calls = 0;
    int avail = 1;
    while (avail > 0 && calls < 20) {
        size_t before = run.count_prefix(kTool);
        korvex_init_sync_server_cb(&korvex_init_sync_fd, ULOOP_READ);
        calls++;
        EXPECT_LE(run.count_prefix(kTool), before + 1) << "one full handling per wake-up";
        ASSERT_EQ(ioctl(korvex_init_sync_fd.fd, FIONREAD, &avail), 0);
    }
    EXPECT_EQ(avail, 0) << "the queue is worked off";
    EXPECT_EQ(run.count_prefix(kTool), 2u);
    EXPECT_EQ(FakeBus::invokes, 4);
    EXPECT_EQ(run.count_prefix("/usr/sbin/vorlink.sh meshed"), 2u);
    EXPECT_EQ(log.count("recv INIT_SYNC_MSG_REQ from 02:33:44:55:66:77\n"), 1u);

    int answers = 0;
    Bytes buf(4096);
    while (recv(client_, buf.data(), buf.size(), MSG_DONTWAIT) > 0)
        answers++;
    EXPECT_EQ(answers, 2);
}

// On the event loop: one dispatch per iteration, and the socket is reported
// again while datagrams remain, with no new datagram arriving.
class BurstOnLoop : public Burst
{
  protected:
    void SetUp() override
    {
        // The loop has to exist before the base SetUp opens the server, because opening is what
        // registers the descriptor with it.
        ASSERT_EQ(uloop_init(), 0);
        Burst::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(korvex_init_sync_fd.registered);
    }
};

TEST_F(BurstOnLoop, RestIsHandledOnLaterIterations)
{
    // Every iteration dispatches one callback; with nothing else ready on
    // the loop it is the server's, until its queue is empty.
    int iterations = 0;
    // The limit of 10 keeps the test from running forever if the loop stops reporting the socket.
    while (handled() < size_t(kJunk + 1) && iterations < 10) {
        // The 1000 ms bounds the wait for an event; with datagrams queued the call returns as soon
        // as the callback has run.
        uloop_run_timeout(1000);
        iterations++;
        EXPECT_LE(handled(), size_t(iterations * kPerCall));
    }
    // Two full batches and one of 6 datagrams: fewer iterations would break the limit, more would
    // mean wake-ups without progress.
    EXPECT_EQ(iterations, 3);
    EXPECT_EQ(handled(), size_t(kJunk + 1));
    EXPECT_TRUE(answered());
    EXPECT_EQ(next_queued(), 0);
    EXPECT_EQ(log.occurrences("recv from client failed"), 0u);
}

TEST(ServerRegistration, ReadLevelTriggeredOnTheLoop)
{
    ASSERT_EQ(uloop_init(), 0);
    ASSERT_EQ(korvex_init_sync_server_open("127.0.0.1", 0), 0);
    EXPECT_TRUE(korvex_init_sync_fd.registered);
    // Level-triggered, so that datagrams left after one wake-up's batch are
    // reported again.
    EXPECT_EQ(korvex_init_sync_fd.flags, ULOOP_READ);
    EXPECT_EQ(korvex_init_sync_fd.cb, korvex_init_sync_server_cb);
    korvex_init_sync_server_stop();
    EXPECT_FALSE(korvex_init_sync_fd.registered);
    EXPECT_EQ(korvex_init_sync_fd.fd, -1);
    // Stopping clears the callback as well as the descriptor, so a later open starts from an empty
    // structure.
    EXPECT_EQ(korvex_init_sync_fd.cb, nullptr);
    korvex_init_sync_server_stop(); // harmless when closed

    if (korvex_init_sync_server_start() != 0)
        GTEST_SKIP() << "port 5999 is taken on this machine";
    struct sockaddr_in a = {};
    socklen_t l = sizeof(a);
    ASSERT_EQ(getsockname(korvex_init_sync_fd.fd, reinterpret_cast<sockaddr *>(&a), &l), 0);
    EXPECT_EQ(ntohs(a.sin_port), 5999);
    // Unlike the loopback servers opened by the tests, the regular start listens on all
    // interfaces.
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    korvex_init_sync_server_stop();
}

// A daemon started with its standard input closed gets descriptor 0 for
// its first socket: the server on it is a server like any other, and its
// stop closes it and takes it off the loop.
TEST(ServerRegistration, ServerOnDescriptorZeroIsStopped)
{
    ASSERT_EQ(uloop_init(), 0);
    // Keeps a second descriptor for standard input so that it can be put back after the test.
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    // A new socket gets the lowest free descriptor, so closing 0 makes the server's socket land on
    // it.
    ASSERT_EQ(close(STDIN_FILENO), 0);
    int opened = korvex_init_sync_server_open("127.0.0.1", 0);
    int fd = korvex_init_sync_fd.fd;
    bool registered = korvex_init_sync_fd.registered;
    korvex_init_sync_server_stop();
    // EBADF from fcntl proves that the descriptor is closed. It is checked before the restore,
    // which would make 0 valid again.
    bool closed = fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
    bool still_registered = korvex_init_sync_fd.registered;
    // Standard input back before any assertion can end the test.
    dup2(saved, STDIN_FILENO);
    close(saved);
    ASSERT_EQ(opened, 0);
    // Confirms that the server really ran on descriptor 0. A stop that took 0 for "not open" would
    // fail the checks that follow; only -1 marks a closed server.
    EXPECT_EQ(fd, 0);
    EXPECT_TRUE(registered);
    EXPECT_FALSE(still_registered);
    EXPECT_TRUE(closed) << "the server's descriptor 0 was left open";
    EXPECT_EQ(korvex_init_sync_fd.fd, -1);
}

TEST(CapInitTimerTest, Prepare)
{
    korvex_cap_init_timer_prepare();
    // Preparing sets the callback but does not start the timer; in these tests it becomes pending
    // once a REQ has been handled.
    EXPECT_FALSE(korvex_cap_init_timer.pending);
    EXPECT_EQ(korvex_cap_init_timer.cb, korvex_cap_init_timeout_cb);
}

} // namespace

// Hostile and broken clients, written as raw socket bytes: each one is
// dropped alone while the broker keeps serving everybody else.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ubustest;

namespace
{

// Each object owns one stream socket. The constructor connects and consumes the broker's greeting,
// so the first read_n() of a test starts at the reply to what that test sent. Leaving the scope
// closes the socket, which is how several tests disconnect in mid-message.
class Raw
{
  public:
    explicit Raw(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0)
            ADD_FAILURE() << "connect failed";
        // A message without attributes is 12 bytes: an 8-byte header and the 4-byte root blob
        // header that head() also builds.
        uint8_t hello[12];
        EXPECT_EQ(read_n(hello, sizeof(hello)), 12);
        EXPECT_EQ(hello[1], 0); // HELLO
    }
    ~Raw()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    void write_all(const std::vector<uint8_t> &bytes)
    {
        // MSG_NOSIGNAL matters because the broker may already have hung up; a plain send would
        // then raise SIGPIPE and kill the test process.
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }

    // Returns n when everything came, a smaller count when the stream ended or failed first, and
    // -1 when a wait ran out, even if part of the data had arrived. The timeout covers one wait,
    // not the whole read.
    int read_n(uint8_t *p, size_t n, int timeout_ms = 5000)
    {
        size_t have = 0;
        while (have < n) {
            pollfd pf = {fd_, POLLIN, 0};
            if (poll(&pf, 1, timeout_ms) <= 0)
                return -1;
            ssize_t r = recv(fd_, p + have, n - have, 0);
            if (r <= 0)
                return (int)have;
            have += (size_t)r;
        }
        return (int)have;
    }

    // True when the broker closed this connection (EOF) within the deadline.
    bool closed_by_peer(int timeout_ms = 5000)
    {
        uint8_t buf[256];
        // Bytes that arrive before the close are thrown away, and the timeout starts again after
        // each read.
        for (;;) {
            pollfd pf = {fd_, POLLIN, 0};
            if (poll(&pf, 1, timeout_ms) <= 0)
                return false;
            ssize_t r = recv(fd_, buf, sizeof(buf), 0);
            // A Unix socket reports ECONNRESET instead of EOF when the other side closes with our
            // bytes still unread, so both count as a drop.
            if (r == 0 || (r < 0 && errno == ECONNRESET))
                return true;
            if (r < 0)
                return false;
        }
    }

    void close_now()
    {
        close(fd_);
        // Keeps the destructor from closing the number again after another open has reused it.
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Blob and message headers are big-endian on the wire: 100 becomes 00 00 00 64.
void be32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back((uint8_t)(x >> s));
}

// Message header plus a root blob header announcing root_len bytes.
std::vector<uint8_t> head(uint8_t type, uint32_t root_len, uint8_t version = 0)
{
    // The bytes are version, type and a 16-bit sequence number of 1; a 32-bit peer of 0 follows.
    // root_len counts its own 4-byte header, so 4 means an empty body. Nothing compares it with
    // what is sent later, which lets a test announce a false length.
    std::vector<uint8_t> v = {version, type, 0, 1};
    be32(v, 0);
    be32(v, root_len);
    return v;
}

class Robust : public ::testing::Test
{
  protected:
    // Declaration order is start order: the socket path needs the directory, and the server needs
    // a running broker. Destruction runs backwards, so the directory goes last.
    TempDir dir;
    std::string sock = dir.file("ubus.sock");
    Broker broker{sock};
    Server server{sock};

    // Goes through a new connection and on to the sample server, so it fails if the broker stopped
    // accepting clients or lost the server.
    void expect_bus_works()
    {
        auto r = ubus(sock, {"-S", "call", "sample", "hello"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "{\"message\":\"Hello, world\",\"n\":1,\"l\":[false,true],\"t\":{}}\n");
    }
};

} // namespace

TEST_F(Robust, OversizedMessageDropsOnlyThatClient)
{
    Raw bystander(sock);
    Raw bad(sock);
    // Announces 2 MiB but sends only the 12 header bytes, so the drop has to come from the
    // announced length alone.
    bad.write_all(head(4 /* LOOKUP */, 2u << 20));
    EXPECT_TRUE(bad.closed_by_peer());
    expect_bus_works();
    // The bystander still gets answers on its own connection.
    auto lookup = head(4, 4);
    bystander.write_all(lookup);
    uint8_t reply[12];
    ASSERT_EQ(bystander.read_n(reply, 12), 12);
}

TEST_F(Robust, MalformedAttributeDropsClient)
{
    Raw bad(sock);
    // 12 is the root header plus 8 bytes of attributes. The root adds up, which leaves the inner
    // length as the only error.
    auto m = head(4, 12);
    be32(m, (2u << 24) | 100); // OBJPATH claiming 100 bytes inside an 8-byte list
    // The payload is "abc" with its NUL, a valid string by itself.
    be32(m, 0x61626300);
    bad.write_all(m);
    EXPECT_TRUE(bad.closed_by_peer());
    expect_bus_works();
}

TEST_F(Robust, UnknownAttributeAndTypeDropClient)
{
    {
        Raw bad(sock);
        auto m = head(4, 12);
        // The length is right, 4 of header and 4 of value; only the id 0x50 is unknown.
        be32(m, (0x50u << 24) | 8);
        be32(m, 0);
        bad.write_all(m);
        EXPECT_TRUE(bad.closed_by_peer());
    }
    {
        Raw bad(sock);
        bad.write_all(head(99, 4));
        EXPECT_TRUE(bad.closed_by_peer());
    }
    {
        Raw bad(sock);
        bad.write_all(head(4, 4, 7)); // unknown protocol version
        EXPECT_TRUE(bad.closed_by_peer());
    }
    {
        Raw bad(sock);
        auto m = head(5 /* INVOKE */, 12);
        // Length 7 is 4 of header and 3 of value. The fourth byte sent is padding, so the root
        // length of 12 still holds.
        be32(m, (3u << 24) | 7); // OBJID with three bytes
        be32(m, 0);
        bad.write_all(m);
        EXPECT_TRUE(bad.closed_by_peer());
    }
    {
        Raw bad(sock);
        auto m = head(5, 12);
        be32(m, (4u << 24) | 8); // METHOD without its NUL
        // "abcd" fills all four value bytes and leaves no room for a terminator.
        be32(m, 0x61626364);
        bad.write_all(m);
        EXPECT_TRUE(bad.closed_by_peer());
    }
    expect_bus_works();
}

TEST_F(Robust, TruncatedMessagesThenDisconnect)
{
    {
        Raw bad(sock);
        // Less than one header: the broker is left holding a partial message when the scope ends.
        bad.write_all({0, 4, 0});
    }
    {
        Raw bad(sock);
        auto m = head(5, 400);
        // The root announces 400 bytes, but only 20 follow the headers before the disconnect.
        m.resize(m.size() + 20, 0);
        bad.write_all(m);
    }
    expect_bus_works();
}

TEST_F(Robust, SpoofedRepliesAreIgnored)
{
    Raw bad(sock);
    // A STATUS for a call nobody made: dropped silently, the client stays.
    auto m = head(1, 20);
    be32(m, (1u << 24) | 8);
    be32(m, 0);
    be32(m, (3u << 24) | 8);
    be32(m, 4242);
    bad.write_all(m);
    auto lookup = head(4, 4);
    bad.write_all(lookup);
    uint8_t reply[12];
    // An answer to the lookup shows that the connection outlived the unwanted STATUS.
    EXPECT_EQ(bad.read_n(reply, 12), 12);
    expect_bus_works();
}

// An object type is a list of named tables of named int32s; anything else,
// a nameless (catch-all) method above all, is refused with 2 and the client
// stays connected. A well-formed one is registered (a DATA reply first).
TEST_F(Robust, ObjectSignatureChecked)
{
    // Builds one named blobmsg entry. The top bit of the header marks that a name follows: a
    // 16-bit length, the text and a NUL, padded to 4 bytes. For "m", hdr is (2+1+1+3) & ~3 = 4, so
    // with a 4-byte body the length field is 12. Type 2 is a table, 5 an int32.
    auto table = [](const std::string &name, const std::vector<uint8_t> &body, uint8_t type = 2) {
        std::vector<uint8_t> t;
        size_t hdr = (2 + name.size() + 1 + 3) & ~size_t(3);
        be32(t, 0x80000000u | (uint32_t)type << 24 | (uint32_t)(4 + hdr + body.size()));
        t.push_back((uint8_t)(name.size() >> 8));
        t.push_back((uint8_t)name.size());
        t.insert(t.end(), name.begin(), name.end());
        t.resize(4 + hdr, 0);
        t.insert(t.end(), body.begin(), body.end());
        return t;
    };
    std::vector<uint8_t> int32_arg = {0, 0, 0, 3}; // BLOBMSG_TYPE_STRING as the value
    struct Case {
        const char *what;
        std::vector<uint8_t> sig;
        uint8_t reply_type; // 2 DATA (registered) or 1 STATUS (refused)
    } cases[] = {
        {"named method with an argument", table("m", table("a", int32_arg, 5)), 2},
        {"method without a name", table("", {}), 1},
        {"named method next to a nameless one",
         [&] {
             auto v = table("m", {});
             auto n = table("", {});
             v.insert(v.end(), n.begin(), n.end());
             return v;
         }(),
         1},
        {"argument without a name", table("m", table("", int32_arg, 5)), 1},
        {"method that is not a table", table("m", int32_arg, 5), 1},
    };
    int n = 0;
    for (auto &c : cases) {
        Raw cl(sock);
        // A fresh name for each case, so the list command cannot find an object left by an earlier
        // one.
        std::string path = "raw.obj" + std::to_string(n++);
        std::vector<uint8_t> attrs;
        size_t plen = path.size() + 1;
        // The length counts the NUL but not the padding. "raw.obj0" has plen 9 and length 13, and
        // the resize adds 4 zeros to fill 12 bytes.
        be32(attrs, 2u << 24 | (uint32_t)(4 + plen));
        attrs.insert(attrs.end(), path.begin(), path.end());
        attrs.resize(attrs.size() + ((plen + 3) & ~size_t(3)) - path.size(), 0);
        be32(attrs, 6u << 24 | (uint32_t)(4 + c.sig.size()));
        attrs.insert(attrs.end(), c.sig.begin(), c.sig.end());
        auto m = head(6 /* ADD_OBJECT */, (uint32_t)(4 + attrs.size()));
        m.insert(m.end(), attrs.begin(), attrs.end());
        cl.write_all(m);
        uint8_t reply[20];
        ASSERT_EQ(cl.read_n(reply, 12), 12) << c.what;
        EXPECT_EQ(reply[1], c.reply_type) << c.what;
        if (c.reply_type == 1) {
            // A STATUS carries one 8-byte attribute after the 12 header bytes; reply[19] is the
            // low byte of its big-endian value.
            ASSERT_EQ(cl.read_n(reply + 12, 8), 8) << c.what;
            EXPECT_EQ(reply[19], 2) << c.what; // Invalid argument
            auto r = ubus(sock, {"list", path});
            // 4 is the "Not found" status, so the refused object was not registered.
            EXPECT_EQ(r.code, 4) << c.what;
        } else {
            EXPECT_EQ(ubus(sock, {"list", path}).out, path + "\n") << c.what;
        }
        // Still connected: a lookup is answered.
        cl.write_all(head(4, 4));
        // Pending replies are read and discarded; false means 200 ms went by without data or EOF.
        EXPECT_FALSE(cl.closed_by_peer(200)) << c.what;
    }
    expect_bus_works();
}

TEST_F(Robust, ManyClientsComeAndGo)
{
    for (int i = 0; i < 50; i++) {
        Raw c(sock);
        if (i % 2)
            c.close_now();
    }
    expect_bus_works();
}

TEST_F(Robust, BrokerExitsCleanlyAfterAbuse)
{
    {
        Raw bad(sock);
        bad.write_all(head(4, 2u << 20));
        EXPECT_TRUE(bad.closed_by_peer());
    }
    Proc caller({UBUS_BIN, "-s", sock, "-t", "0", "call", "sample", "never"});
    ASSERT_TRUE(server.proc().wait_line("never called"));
    expect_bus_works();
    EXPECT_EQ(ubus(sock, {"-v", "list"}).code, 0);
    EXPECT_EQ(broker.terminate(), 0);
    EXPECT_FALSE(wait_for_path(sock, 0));
}

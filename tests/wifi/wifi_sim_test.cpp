// The simulated Wi-Fi library and its injector on the host: two "routers"
// are two roots under one temp dir whose sim/air links to one shared air.
#include "korvex_wifi_sim.h"

#include "core/ubus_c.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace
{

// The text forms name directories in the air and appear in the log; the byte forms go into driver
// records. Each pair has to stay equal.
const char kMacA[] = "02:00:00:00:0a:01";
const char kMacB[] = "02:00:00:00:0b:01";
const uint8_t kMacABytes[6] = {0x02, 0, 0, 0, 0x0a, 0x01};
const uint8_t kMacBBytes[6] = {0x02, 0, 0, 0, 0x0b, 0x01};

// A copy of one callback's arguments, so a test can check them after the callback has returned.
// null_data keeps a null pointer apart from data of length 0.
struct Received {
    std::string name;
    bool null_data;
    std::vector<uint8_t> data;
    int extra;
    bool on_loop_thread;
};

// Global because the library's callback is a plain function without a user pointer. SetUp()
// empties it for each test.
std::vector<Received> received;
pthread_t loop_thread;
std::function<void()> on_event;

int record_event(int, const char *event, void *data, int extra)
{
    // Asks for the thread inside the callback, the only place where the delivering thread can be
    // seen.
    Received r{event, data == nullptr, {}, extra, pthread_equal(pthread_self(), loop_thread) != 0};
    if (data)
        r.data.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + extra);
    received.push_back(r);
    if (on_event)
        on_event();
    return 0;
}

std::string hex(const std::vector<uint8_t> &v)
{
    std::string out;
    char buf[3];
    for (uint8_t b : v) {
        snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

// Binary, because keys and offers are raw bytes. A missing file reads as an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A log that was never written gives an empty list, which is what the tests for refused calls
// expect.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next driver call looks for it.
    std::ofstream(path, std::ios::binary) << text;
}

int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // remove() takes files and empty directories alike, so the walk must visit contents first. A
    // nonzero result would stop the walk.
    return remove(path);
}

wlanif_nl_op op(int index)
{
    return wlanif_nl_ops()[index];
}

class WifiSim : public ::testing::Test
{
  protected:
    // The layout is base/air, base/a and base/b: one shared medium and two routers living in the
    // same process.
    std::string base, air, rootA, rootB;

    void SetUp() override
    {
        // mkdtemp() rewrites the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/kwifi.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        air = base + "/air";
        ASSERT_EQ(mkdir(air.c_str(), 0755), 0);
        rootA = make_root("a", kMacA);
        rootB = make_root("b", kMacB);
        mkdir((air + "/" + kMacA).c_str(), 0755);
        mkdir((air + "/" + kMacB).c_str(), 0755);
        // The current router is an environment variable, so a test plays both sides by switching
        // it between calls. Tests start as router A.
        use_root(rootA);
        received.clear();
        on_event = nullptr;
        // Tests run the loop themselves, so the test's own thread is the one that events must
        // arrive on.
        loop_thread = pthread_self();
        // The test reaps its injector children itself.
        uloop_handle_sigchld = false;
        ASSERT_EQ(uloop_init(), 0);
    }

    void TearDown() override
    {
        uloop_done();
        // FTW_DEPTH hands over a directory after its contents, as remove() requires. FTW_PHYS does
        // not follow the sim/air links, so the shared air is deleted once, through its own path.
        nftw(base.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
        unsetenv("KORVEX_WIFI_SIM_ROOT");
    }

    std::string make_root(const char *name, const char *mac)
    {
        std::string root = base + "/" + name;
        // mkdir() creates one level at a time, so parents come before children; the empty string
        // is the root itself.
        for (const char *d : {"", "/etc", "/etc/sim", "/etc/sim/wifi", "/etc/sim/wifi/fail", "/var",
                              "/var/log", "/sim"})
            mkdir((root + d).c_str(), 0755);
        // Both roots link to the same directory, which is how one router's files become visible to
        // the other.
        symlink(air.c_str(), (root + "/sim/air").c_str());
        // The simulated driver reads its own address here; without this file a subscription fails.
        write_file(root + "/etc/sim/wifi/mac", std::string(mac) + "\n");
        return root;
    }

    void use_root(const std::string &root) { setenv("KORVEX_WIFI_SIM_ROOT", root.c_str(), 1); }

    void subscribe()
    {
        // The same order as in the client: resolve the interface first, then set the callback.
        ASSERT_NE(wlanifIfnameToFamilyName("wl0"), 0);
        ASSERT_GE(wlanifNetlinkEvCbSet(record_event), 0);
    }

    // Runs the loop until done() holds or the deadline passes.
    bool run_until(const std::function<bool()> &done, int timeout_ms = 5000)
    {
        // The timeout must stay the first member, because the callback gets a pointer to it and
        // casts that back to the whole Tick.
        struct Tick {
            struct uloop_timeout t = {};
            const std::function<bool()> *done;
            int left;
        } tick;
        tick.done = &done;
        // Counts ticks of 5 ms: the default 5000 allows 1000 of them. Time spent in other handlers
        // comes on top, so the deadline is a lower bound.
        tick.left = timeout_ms / 5;
        // Captures nothing, so that it can serve as a C function pointer; its state travels in
        // Tick.
        tick.t.cb = [](struct uloop_timeout *t) {
            auto *self = reinterpret_cast<Tick *>(t);
            if ((*self->done)() || --self->left <= 0) {
                uloop_end();
                return;
            }
            // A uloop timeout fires once, so it has to be armed again.
            uloop_timeout_set(t, 5);
        };
        // Zero delay makes the first check at once, but already inside the loop.
        uloop_timeout_set(&tick.t, 0);
        uloop_run();
        // tick lives on this stack frame. If something else ended the loop, uloop would keep a
        // pointer to it after the return.
        uloop_timeout_cancel(&tick.t);
        // Asks once more after the loop, so done() must give a steady answer when called again
        // after success.
        return done();
    }

    // Runs the injector while this loop serves its events; returns its exit
    // status and leaves its standard error in *err.
    int inject(const std::vector<std::string> &args, std::string *err = nullptr)
    {
        std::string err_path = base + "/inject.err";
        std::vector<char *> argv;
        // posix_spawn() wants non-const pointers but does not change the strings.
        argv.push_back(const_cast<char *>(KORVEX_WIFI_INJECT));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // O_TRUNC starts the file afresh, so *err holds the output of this run only.
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, KORVEX_WIFI_INJECT, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return -1;
        int status = -1;
        bool exited = false;
        // The injector waits for the subscriber's acknowledgement, and the subscriber is this
        // process. A blocking waitpid() here would keep the loop from answering, and the event
        // would count as dropped.
        run_until(
            [&] {
                // Once the child is reaped, another waitpid() fails. Keeping the flag lets
                // run_until() ask again and leaves status alone.
                exited = exited || waitpid(pid, &status, WNOHANG) == pid;
                return exited;
            },
            10000);
        // A child still running after 10 seconds is killed and reaped, so it cannot disturb a
        // later call.
        if (!exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        if (err)
            *err = read_file(err_path);
        // Death by a signal gives -1, which no expected exit status equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> ops_log(const std::string &root)
    {
        return read_lines(root + "/var/log/wifi-ops");
    }
};

std::vector<uint8_t> probe_record()
{
    // The offsets are MAC at 0, signal at 6, node type at 7, SSID at 8, model at 41, second MAC at
    // 57 and version at 63. Starting from zeros supplies the padding and the terminators.
    std::vector<uint8_t> rec(64, 0);
    const uint8_t mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(&rec[0], mac, 6);
    // -56 as a signed byte: 256 - 56 = 200 = 0xC8.
    rec[6] = 0xC8;
    rec[7] = 2;
    memcpy(&rec[8], "TestMesh", 8);
    memcpy(&rec[41], "KX-1000", 7);
    const uint8_t obssid[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    memcpy(&rec[57], obssid, 6);
    rec[63] = 4;
    return rec;
}

TEST_F(WifiSim, ProbeArrivesOnLoopThreadWithExactBytes)
{
    subscribe();
    EXPECT_EQ(inject({"probe", "--mac", "02:11:22:33:44:55", "--rssi", "-56", "--node-type", "2",
                      "--ssid", "TestMesh", "--model", "KX-1000", "--obssid", "02:11:22:33:44:56",
                      "--mesh-ver", "4"}),
              0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "tarnel_probe");
    EXPECT_FALSE(received[0].null_data);
    EXPECT_EQ(received[0].extra, 64);
    // Compared as hex so that a failure prints readable bytes.
    EXPECT_EQ(hex(received[0].data), hex(probe_record()));
    EXPECT_EQ(received[0].data[6], 0xC8);
    EXPECT_TRUE(received[0].on_loop_thread);
}

TEST_F(WifiSim, ProbeFieldsFillToTheirEnds)
{
    subscribe();
    // The longest values allowed. The SSID fills offsets 8 to 39 and still has its NUL at 40; the
    // model fills 41 to 56 without one, and the next field starts at 57.
    std::string ssid(32, 's'), model(16, 'm');
    EXPECT_EQ(inject({"probe", "--mac", "02:AA:BB:CC:DD:EE", "--rssi", "127", "--node-type", "0",
                      "--ssid", ssid, "--model", model, "--mesh-ver", "3"}),
              0);
    ASSERT_EQ(received.size(), 1u);
    const auto &d = received[0].data;
    ASSERT_EQ(d.size(), 64u);
    EXPECT_EQ(hex({d.begin(), d.begin() + 6}), "02aabbccddee");
    // 127 is the top of the signed byte; 128 is refused in another test.
    EXPECT_EQ(d[6], 127);
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 40), ssid);
    EXPECT_EQ(d[40], 0); // the SSID field keeps its terminator
    EXPECT_EQ(std::string(d.begin() + 41, d.begin() + 57), model);
    EXPECT_EQ(hex({d.begin() + 57, d.begin() + 63}), "000000000000"); // no obssid given
    EXPECT_EQ(d[63], 3);
}

TEST_F(WifiSim, EveryEventKindArrives)
{
    subscribe();
    // Seven bytes are given, and the injector pads them with zeros to the 64 of a probe.
    EXPECT_EQ(inject({"probe-raw", "0211223344557f"}), 0);
    // Mixed case on purpose: hex digits are accepted in either.
    EXPECT_EQ(inject({"probe-rsp", "--cap", "02:AA:bb:cc:dd:01"}), 0);
    EXPECT_EQ(inject({"bh-assoc", "wl0.1 linked"}), 0);
    EXPECT_EQ(inject({"event", "tarnel_probe", "--null"}), 0);
    EXPECT_EQ(inject({"event", "no_such_event", "a1b2"}), 0);
    EXPECT_EQ(inject({"event", "empty_event"}), 0);
    ASSERT_EQ(received.size(), 6u);

    std::vector<uint8_t> raw(64, 0);
    const uint8_t head[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x7f};
    memcpy(raw.data(), head, sizeof(head));
    EXPECT_EQ(received[0].name, "tarnel_probe");
    EXPECT_EQ(hex(received[0].data), hex(raw));

    EXPECT_EQ(received[1].name, "tarnel_probe_rsp");
    EXPECT_EQ(hex(received[1].data), "02aabbccdd01");
    EXPECT_EQ(received[1].extra, 6);

    // The text travels with its NUL. Its 12 characters make 13 bytes, and the explicit length
    // keeps the string constructor from stopping at the NUL.
    EXPECT_EQ(received[2].name, "stabh_assoc");
    EXPECT_EQ(std::string(received[2].data.begin(), received[2].data.end()),
              std::string("wl0.1 linked\0", 13));

    EXPECT_EQ(received[3].name, "tarnel_probe");
    EXPECT_TRUE(received[3].null_data);
    EXPECT_EQ(received[3].extra, 0);

    EXPECT_EQ(received[4].name, "no_such_event");
    EXPECT_EQ(hex(received[4].data), "a1b2");

    // Empty data is not the NULL form.
    EXPECT_EQ(received[5].name, "empty_event");
    EXPECT_FALSE(received[5].null_data);
    EXPECT_EQ(received[5].extra, 0);

    for (const auto &r : received)
        EXPECT_TRUE(r.on_loop_thread) << r.name;
}

TEST_F(WifiSim, InjectorRefusesBadArguments)
{
    subscribe();
    std::string err;
    // Exit status 2 means bad arguments, while a well-formed event that nobody takes gives 1.
    EXPECT_EQ(inject({}, &err), 2);
    EXPECT_NE(err.find("usage:"), std::string::npos);
    EXPECT_EQ(inject({"probe-raw", std::string(130, '0')}), 2); // 65 bytes
    EXPECT_EQ(inject({"probe-raw", "zz"}), 2);
    // An odd number of digits does not make whole bytes.
    EXPECT_EQ(inject({"probe-raw", "123"}), 2);
    EXPECT_EQ(inject({"probe-raw"}), 2);
    EXPECT_EQ(inject({"no-such-event"}), 2);
    // Everything but the required --mac.
    EXPECT_EQ(inject({"probe", "--rssi", "-50", "--node-type", "0", "--mesh-ver", "4"}), 2);
    EXPECT_EQ(inject({"probe", "--mac", "02:11:22:33:44:55", "--rssi", "128", "--node-type", "0",
                      "--mesh-ver", "4"}),
              2);
    // One character more than the SSID field holds.
    EXPECT_EQ(inject({"probe", "--mac", "02:11:22:33:44:55", "--rssi", "-1", "--node-type", "0",
                      "--ssid", std::string(33, 'x'), "--mesh-ver", "4"}),
              2);
    // Five bytes instead of six.
    EXPECT_EQ(inject({"probe", "--mac", "02:11:22:33:44", "--rssi", "-1", "--node-type", "0",
                      "--mesh-ver", "4"}),
              2);
    // A MAC without the --cap option in front of it.
    EXPECT_EQ(inject({"probe-rsp", "02:11:22:33:44:55"}), 2);
    EXPECT_EQ(inject({"bh-assoc"}), 2);
    EXPECT_EQ(inject({"event"}), 2);
    EXPECT_EQ(inject({"event", "x", "0g"}), 2);
    // Subscribed throughout, so this shows that the refused commands sent nothing at all.
    EXPECT_TRUE(received.empty());
    // The exact 64-byte maximum is fine.
    EXPECT_EQ(inject({"probe-raw", std::string(128, 'f')}), 0);
}

TEST_F(WifiSim, NoSubscriberDropsTheEvent)
{
    std::string err;
    // Nobody has subscribed in this test yet, so there is no socket to send to.
    EXPECT_EQ(inject({"probe-rsp", "--cap", kMacB}, &err), 1);
    EXPECT_EQ(err, "event tarnel_probe_rsp dropped: no subscriber\n");

    // A socket file left behind by a subscriber that died.
    std::string path = air + "/" + kMacA + "/event.sock";
    mkdir((air + "/" + kMacA).c_str(), 0755);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Bound but never read: no ack within the deadline.
    EXPECT_EQ(inject({"bh-assoc", "x"}, &err), 1);
    EXPECT_EQ(err, "event stabh_assoc dropped: no subscriber\n");
    // Closing does not remove the file, so the next event meets a path with no reader behind it.
    close(fd);
    EXPECT_EQ(inject({"event", "gone", "--null"}, &err), 1);
    EXPECT_EQ(err, "event gone dropped: no subscriber\n");

    // The library replaces the stale socket.
    subscribe();
    // Binding to an existing path fails, so success here means that the old file was removed
    // first.
    EXPECT_EQ(inject({"event", "back", "--null"}), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "back");
}

TEST_F(WifiSim, SubscriptionFailures)
{
    // The simulation learns of a subscription only once it holds.
    const std::string marker = rootA + "/var/run/sim/wifi-subscriber";
    // A null callback is refused, and next so is a subscription without a MAC, which leaves no
    // directory to put the socket in.
    EXPECT_LT(wlanifNetlinkEvCbSet(nullptr), 0);
    unlink((rootA + "/etc/sim/wifi/mac").c_str());
    EXPECT_LT(wlanifNetlinkEvCbSet(record_event), 0);
    write_file(rootA + "/etc/sim/wifi/mac", kMacA);
    // Without a loop there is nowhere to deliver events.
    uloop_done();
    EXPECT_LT(wlanifNetlinkEvCbSet(record_event), 0);
    // None of the three failed attempts may leave the marker, as a script could take it for a
    // working subscriber.
    EXPECT_EQ(access(marker.c_str(), F_OK), -1);
    // Needed for the next subscription, and it also gives the uloop_done() in TearDown() a loop to
    // end.
    ASSERT_EQ(uloop_init(), 0);
    EXPECT_GE(wlanifNetlinkEvCbSet(record_event), 0);
    // The marker holds the subscriber's process id and a newline.
    EXPECT_EQ(read_file(marker), std::to_string(getpid()) + "\n");

    EXPECT_EQ(wlanifIfnameToFamilyName(nullptr), 0);
    // An empty file named after an operation makes that operation fail until it is removed.
    write_file(rootA + "/etc/sim/wifi/fail/subscribe", "");
    EXPECT_EQ(wlanifIfnameToFamilyName("wl0"), 0);
    unlink((rootA + "/etc/sim/wifi/fail/subscribe").c_str());
    EXPECT_NE(wlanifIfnameToFamilyName("wl2"), 0);
    // The null name leaves no line, the failed "wl0" does, and setting the callback is not logged.
    EXPECT_EQ(ops_log(rootA), (std::vector<std::string>{R"({"op":"subscribe","ifname":"wl0"})",
                                                        R"({"op":"subscribe","ifname":"wl2"})"}));
}

TEST_F(WifiSim, TableHasExactlyTheMeshEntries)
{
    wlanif_nl_op *table = wlanif_nl_ops();
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < KORVEX_WIFI_OPS_COUNT; i++) {
        // The mesh operations have consecutive indexes; outside that range the table must hold
        // null, so a caller has to check before calling another entry.
        bool mesh = i >= KORVEX_WIFI_OP_SET_PUBKEY && i <= KORVEX_WIFI_OP_SET_SUITMACS;
        EXPECT_EQ(table[i] != nullptr, mesh) << i;
    }
}

// Keys whose bytes are easy to tell apart; hex of a public key is no secret.
std::vector<uint8_t> test_key()
{
    // 128 bytes of modulus and 3 of exponent, which the log shows apart as "n" and "e".
    std::vector<uint8_t> key(131);
    for (size_t i = 0; i < 128; i++)
        key[i] = static_cast<uint8_t>(0x80 + i);
    // The exponent 65537, big-endian.
    key[128] = 0x01;
    key[129] = 0x00;
    key[130] = 0x01;
    return key;
}

std::vector<uint8_t> test_block(uint8_t seed)
{
    std::vector<uint8_t> b(128);
    // Steps of 7 modulo 256: seed 3 gives 3, 10, 17 and so on. As 7 is odd, no value repeats
    // within 128 bytes, so shifted or swapped data would show.
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST_F(WifiSim, KeysAndOffersCrossTheAir)
{
    // Router B's daemon listens; router A publishes its key and makes B an offer.
    use_root(rootB);
    // The subscription stays with router B, although the root changes right after it.
    subscribe();

    use_root(rootA);
    std::vector<uint8_t> key = test_key();
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_PUBKEY)("wl0", key.data(), 131), 0);
    // The key file is the raw 131 bytes, under the publisher's own MAC.
    EXPECT_EQ(read_file(air + "/" + kMacA + "/pubkey"), std::string(key.begin(), key.end()));

    std::vector<uint8_t> block = test_block(3);
    // 6 bytes for the receiver's MAC and 128 of data.
    uint8_t cfg[134];
    memcpy(cfg, kMacBBytes, 6);
    memcpy(cfg + 6, block.data(), 128);
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_CONFIGS)("wl0", cfg, 134), 0);
    // An offer lies in the receiver's directory under the sender's name, so each pair of routers
    // has one file for each direction.
    EXPECT_EQ(read_file(air + "/" + kMacB + "/offers/" + kMacA),
              std::string(block.begin(), block.end()));

    // The probe response reaches B's subscriber on B's loop.
    ASSERT_TRUE(run_until([] { return !received.empty(); }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "tarnel_probe_rsp");
    // The payload is router A's MAC, so B learns whose offer to fetch.
    EXPECT_EQ(hex(received[0].data), "02000000"
                                     "0a01");
    EXPECT_TRUE(received[0].on_loop_thread);

    use_root(rootB);
    // 6 + 131 bytes: the peer's MAC goes in, and the key is written behind it.
    uint8_t peer[137] = {};
    memcpy(peer, kMacABytes, 6);
    EXPECT_EQ(op(KORVEX_WIFI_OP_GET_PUBKEY)("wl0", peer, 137), 0);
    EXPECT_EQ(hex({peer + 6, peer + 137}), hex(key));
    // The MAC that was asked for must survive the call.
    EXPECT_EQ(hex({peer, peer + 6}), "020000000a01");

    uint8_t got[134] = {};
    memcpy(got, kMacABytes, 6);
    EXPECT_EQ(op(KORVEX_WIFI_OP_GET_CONFIGS)("wl0", got, 134), 0);
    EXPECT_EQ(hex({got + 6, got + 134}), hex(block));

    // Nothing offered from B to A, and no key published by B.
    uint8_t back[134] = {};
    memcpy(back, kMacBBytes, 6);
    use_root(rootA);
    // Looks for an offer from B in A's own directory, and A's offer to B must not match it.
    EXPECT_LT(op(KORVEX_WIFI_OP_GET_CONFIGS)("wl0", back, 134), 0);
    uint8_t peer_b[137] = {};
    memcpy(peer_b, kMacBBytes, 6);
    EXPECT_LT(op(KORVEX_WIFI_OP_GET_PUBKEY)("wl0", peer_b, 137), 0);

    std::string n = hex({key.begin(), key.begin() + 128});
    std::string d = hex(block);
    // A line goes to the router that was current at the call. Reads carry "ok", also when they
    // fail; the set lines have no such field.
    EXPECT_EQ(ops_log(rootA),
              (std::vector<std::string>{
                  R"({"op":"set_pubkey","ifname":"wl0","n":")" + n + R"(","e":"010001"})",
                  R"({"op":"set_configs","ifname":"wl0","peer":"02:00:00:00:0b:01","data":")" + d +
                      R"("})",
                  R"({"op":"get_configs","ifname":"wl0","cap":"02:00:00:00:0b:01","ok":false})",
                  R"({"op":"get_pubkey","ifname":"wl0","peer":"02:00:00:00:0b:01","ok":false})"}));
    EXPECT_EQ(ops_log(rootB),
              (std::vector<std::string>{
                  R"({"op":"subscribe","ifname":"wl0"})",
                  R"({"op":"get_pubkey","ifname":"wl0","peer":"02:00:00:00:0a:01","ok":true})",
                  R"({"op":"get_configs","ifname":"wl0","cap":"02:00:00:00:0a:01","ok":true})"}));
}

TEST_F(WifiSim, OfferToPeerWithoutSubscriberStillSucceeds)
{
    uint8_t cfg[134] = {};
    const uint8_t peer[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    memcpy(cfg, peer, 6);
    // The event finds nobody, yet the result is 0: storing the offer decides it, and the peer can
    // read it later.
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_CONFIGS)("wl0", cfg, 134), 0);
    EXPECT_EQ(read_file(air + "/02:99:88:77:66:55/offers/" + kMacA).size(), 128u);
}

// One join-list record: action, then the MACs in its slots.
std::array<uint8_t, 62> suit_record(uint8_t action, std::initializer_list<uint8_t> last_bytes)
{
    // 62 bytes: action, count and ten slots of six. Slots that are not used stay zero, which the
    // driver insists on.
    std::array<uint8_t, 62> rec{};
    rec[0] = action;
    rec[1] = static_cast<uint8_t>(last_bytes.size());
    size_t i = 0;
    for (uint8_t b : last_bytes) {
        const uint8_t m[6] = {0x02, 0, 0, 0, 0x0e, b};
        // Slot 0 starts at offset 2, slot 1 at 8.
        memcpy(rec.data() + 2 + 6 * i++, m, 6);
    }
    return rec;
}

// The driver keeps the list the records build, refuses what it would not take
// without changing the list, and shows the list after every operation.
TEST_F(WifiSim, JoinListKeptAndMalformedRecordsRefused)
{
    // Sets a count that differs from the MACs really present.
    auto with_count = [](std::array<uint8_t, 62> r, uint8_t count) {
        r[1] = count;
        return r;
    };
    // Changes one byte anywhere, including in slots the count does not cover.
    auto with_byte = [](std::array<uint8_t, 62> r, size_t at, uint8_t v) {
        r[at] = v;
        return r;
    };
    const char *list12 = R"("macs":["02:00:00:00:0e:01","02:00:00:00:0e:02"])";
    // The cases share one list and run in order, so each list_after builds on the rows above. The
    // refused ones repeat the list of the last accepted row. For "the zero MAC" the count is 2
    // with one MAC present, so the second slot reads as all zeros. Offset 61 is the last byte of
    // the tenth slot.
    struct Case {
        const char *what;
        std::array<uint8_t, 62> rec;
        int result;
        const char *list_after; // the join_list line's tail
    } cases[] = {
        {"ADD of two", suit_record(2, {1, 2}), 0, list12},
        {"ADD again adds no duplicate", suit_record(2, {2}), 0, list12},
        {"DEL of one", suit_record(1, {1}), 0, R"("macs":["02:00:00:00:0e:02"])"},
        {"DEL of one not listed", suit_record(1, {9}), 0, R"("macs":["02:00:00:00:0e:02"])"},
        {"unknown action 0", suit_record(0, {1}), -1, R"("macs":["02:00:00:00:0e:02"])"},
        {"unknown action 4", suit_record(4, {1}), -1, R"("macs":["02:00:00:00:0e:02"])"},
        {"ADD of none", suit_record(2, {}), -1, R"("macs":["02:00:00:00:0e:02"])"},
        {"DEL of none", suit_record(1, {}), -1, R"("macs":["02:00:00:00:0e:02"])"},
        {"a byte in an unused slot", with_byte(suit_record(2, {1}), 61, 1), -1,
         R"("macs":["02:00:00:00:0e:02"])"},
        {"the zero MAC", with_count(suit_record(2, {1}), 2), -1, R"("macs":["02:00:00:00:0e:02"])"},
        {"CLR naming a MAC", suit_record(3, {2}), -1, R"("macs":["02:00:00:00:0e:02"])"},
        {"CLR", suit_record(3, {}), 0, R"("macs":[])"},
    };
    for (const Case &c : cases) {
        // A copy, because the operation takes a pointer to writable data.
        std::array<uint8_t, 62> rec = c.rec;
        EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", rec.data(), 62), c.result) << c.what;
        auto lines = ops_log(rootA);
        ASSERT_FALSE(lines.empty());
        // The join_list line comes last, after the operation's own line, and is written for
        // refused records too.
        EXPECT_EQ(lines.back(), std::string(R"({"op":"join_list","ifname":"wl0","ok":)") +
                                    (c.result == 0 ? "true," : "false,") + c.list_after + "}")
            << c.what;
    }
    // More MACs than the record's ten slots: refused before anything is read.
    std::array<uint8_t, 62> too_many = with_count(suit_record(2, {}), 11);
    // The number of lines must not change, so not even a refusal is logged for this record.
    size_t before = ops_log(rootA).size();
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", too_many.data(), 62), -1);
    EXPECT_EQ(ops_log(rootA).size(), before);
    // The first ADD's own line, with the action number and the MACs it named.
    EXPECT_EQ(
        ops_log(rootA)[0],
        R"({"op":"set_suitmacs","ifname":"wl0","action":2,"macs":["02:00:00:00:0e:01","02:00:00:00:0e:02"]})");
}

// The table is bounded: an ADD that would overflow it is refused whole.
TEST_F(WifiSim, JoinListFullRefusesAnAdd)
{
    // Eight records of eight MACs, ending in 00 to 3f, fill all 64 places. The fifth byte is 0x0f,
    // so they cannot collide with suit_record(), which uses 0x0e.
    for (uint8_t b = 0; b < 64; b += 8) {
        std::array<uint8_t, 62> rec = suit_record(2, {});
        rec[1] = 8;
        for (uint8_t i = 0; i < 8; i++) {
            const uint8_t m[6] = {0x02, 0, 0, 0, 0x0f, static_cast<uint8_t>(b + i)};
            memcpy(rec.data() + 2 + 6 * i, m, 6);
        }
        ASSERT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", rec.data(), 62), 0);
    }
    // Two MACs that are not in the list.
    std::array<uint8_t, 62> more = suit_record(2, {1, 2});
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", more.data(), 62), -1);
    // Already listed MACs take no room.
    std::array<uint8_t, 62> again = suit_record(2, {});
    again[1] = 1;
    const uint8_t listed[6] = {0x02, 0, 0, 0, 0x0f, 0};
    memcpy(again.data() + 2, listed, 6);
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", again.data(), 62), 0);
    std::array<uint8_t, 62> del = suit_record(1, {});
    del[1] = 1;
    memcpy(del.data() + 2, listed, 6);
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", del.data(), 62), 0);
    // After the removal 63 are listed. Two more would make 65, so both are refused, though one
    // would fit; the next call shows that place is still free.
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", more.data(), 62), -1);
    std::array<uint8_t, 62> one = suit_record(2, {1});
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", one.data(), 62), 0);
    // The list outlives the process that set it, as a driver's table does.
    EXPECT_EQ(read_file(rootA + "/var/run/sim/wifi/join-list").size(), 64u * 6);
}

TEST_F(WifiSim, InterfaceNameIsEscapedInTheLog)
{
    EXPECT_NE(wlanifIfnameToFamilyName("w\"l\\0\n"), 0);
    EXPECT_EQ(ops_log(rootA),
              (std::vector<std::string>{R"({"op":"subscribe","ifname":"w\"l\\0\u000a"})"}));
}

TEST_F(WifiSim, InjectedFailures)
{
    // Router B subscribes before the failures are set up, and only A's root gets them.
    use_root(rootB);
    subscribe();
    use_root(rootA);
    std::string fail = rootA + "/etc/sim/wifi/fail/";
    for (const char *o :
         {"set_pubkey", "get_pubkey", "set_configs", "get_configs", "set_suitmacs", "subscribe"})
        write_file(fail + o, "");
    // What a read would find, were the ops not failing.
    write_file(air + "/" + kMacB + "/pubkey", std::string(131, 'k'));
    mkdir((air + "/" + kMacA).c_str(), 0755);
    mkdir((air + "/" + kMacA + "/offers").c_str(), 0755);
    write_file(air + "/" + kMacA + "/offers/" + kMacB, std::string(128, 'o'));

    std::vector<uint8_t> key = test_key();
    EXPECT_LT(op(KORVEX_WIFI_OP_SET_PUBKEY)("wl0", key.data(), 131), 0);
    // A failed publish leaves no key file in the air.
    EXPECT_EQ(access((air + "/" + kMacA + "/pubkey").c_str(), F_OK), -1);

    uint8_t peer[137] = {};
    memcpy(peer, kMacBBytes, 6);
    EXPECT_LT(op(KORVEX_WIFI_OP_GET_PUBKEY)("wl0", peer, 137), 0);
    // A failed read leaves the rest of the record untouched.
    EXPECT_EQ(peer[6], 0);

    uint8_t cfg[134] = {};
    memcpy(cfg, kMacBBytes, 6);
    EXPECT_NE(op(KORVEX_WIFI_OP_SET_CONFIGS)("wl0", cfg, 134), 0);
    // Not even the directory for offers is created.
    EXPECT_EQ(access((air + "/" + kMacB + "/offers").c_str(), F_OK), -1);

    uint8_t got[134] = {};
    memcpy(got, kMacBBytes, 6);
    EXPECT_LT(op(KORVEX_WIFI_OP_GET_CONFIGS)("wl0", got, 134), 0);
    EXPECT_EQ(got[6], 0);

    uint8_t suit[62] = {1, 0};
    EXPECT_EQ(op(KORVEX_WIFI_OP_SET_SUITMACS)("wl0", suit, 62), -1);
    EXPECT_EQ(wlanifIfnameToFamilyName("wl0"), 0);

    // A failed offer sends no probe response.
    use_root(rootB);
    // The marker goes through the same socket. A probe response sent earlier would come out ahead
    // of it and make two events.
    EXPECT_EQ(inject({"event", "marker", "--null"}), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "marker");

    auto lines = ops_log(rootA);
    // Six failing calls give seven lines, because set_suitmacs adds its join_list line.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1],
              R"({"op":"get_pubkey","ifname":"wl0","peer":"02:00:00:00:0b:01","ok":false})");
    EXPECT_EQ(lines[3],
              R"({"op":"get_configs","ifname":"wl0","cap":"02:00:00:00:0b:01","ok":false})");

    // Removing the files mends the driver.
    for (const char *o : {"get_pubkey", "get_configs"})
        unlink((fail + o).c_str());
    // The marker was injected as router B, so A has to become current again.
    use_root(rootA);
    EXPECT_EQ(op(KORVEX_WIFI_OP_GET_PUBKEY)("wl0", peer, 137), 0);
    // The planted key comes through now, with no new setup of the driver.
    EXPECT_EQ(peer[6], 'k');
    EXPECT_EQ(op(KORVEX_WIFI_OP_GET_CONFIGS)("wl0", got, 134), 0);
    EXPECT_EQ(got[6], 'o');
}

TEST_F(WifiSim, WrongLengthsAreRefused)
{
    uint8_t buf[200] = {};
    memcpy(buf, kMacBBytes, 6);
    // A valid key to find, so a read with a wrong length that went ahead would change buf.
    write_file(air + "/" + kMacB + "/pubkey", std::string(131, 'k'));
    struct {
        int index, len;
    } cases[] = {{KORVEX_WIFI_OP_SET_PUBKEY, 131},
                 {KORVEX_WIFI_OP_GET_PUBKEY, 137},
                 {KORVEX_WIFI_OP_SET_CONFIGS, 134},
                 {KORVEX_WIFI_OP_GET_CONFIGS, 134},
                 {KORVEX_WIFI_OP_SET_SUITMACS, 62}};
    for (auto c : cases) {
        // One byte short, one too long, empty and negative. Lengths must match exactly; a longer
        // buffer is not accepted either.
        for (int len : {c.len - 1, c.len + 1, 0, -1}) {
            EXPECT_LT(op(c.index)("wl0", buf, len), 0) << c.index << " len " << len;
            EXPECT_NE(op(c.index)("wl0", buf, len), 0);
        }
        // With the right length, a null record or a null interface name must still be refused.
        EXPECT_LT(op(c.index)("wl0", nullptr, c.len), 0);
        EXPECT_LT(op(c.index)(nullptr, buf, c.len), 0);
    }
    EXPECT_EQ(buf[6], 0);
    // Refusal comes before the log as well as before any file is written.
    EXPECT_TRUE(ops_log(rootA).empty());
    EXPECT_EQ(access((air + "/" + kMacA + "/pubkey").c_str(), F_OK), -1);
}

TEST_F(WifiSim, BadKeyFileIsAFailure)
{
    // One byte short here and one too long below: only a file of exactly 131 bytes counts as a
    // key.
    write_file(air + "/" + kMacB + "/pubkey", std::string(130, 'k'));
    uint8_t peer[137] = {};
    memcpy(peer, kMacBBytes, 6);
    EXPECT_LT(op(KORVEX_WIFI_OP_GET_PUBKEY)("wl0", peer, 137), 0);
    write_file(air + "/" + kMacB + "/pubkey", std::string(132, 'k'));
    EXPECT_LT(op(KORVEX_WIFI_OP_GET_PUBKEY)("wl0", peer, 137), 0);
    // Neither attempt copied part of the file into the record.
    EXPECT_EQ(peer[6], 0);
}

} // namespace

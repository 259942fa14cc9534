// Test doubles for the RE join: a private mount and network namespace (the
// mesh lock file and /tmp are the host's otherwise), a thread-safe recording
// command runner, log capture, a recording driver table, and a test CAP that
// answers init-sync requests on the event loop of the test thread.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/wlanif.h"
#include "mesh/backhaul_config.h"

extern "C" {
#include <libubox/uloop.h>
}

namespace rejoin_test
{

// Called once from main before any thread exists: private /var/run, /tmp and
// loopback network. False (with a reason) when the system refuses.
bool isolate_process(std::string *why);
bool isolated();
const std::string &isolation_error();
// Moves 127.0.0.1 off the loopback (sends to it then fail) and back.
bool loopback_reachable(bool on);

class JoinRunner : public KorvexCmdRunner
{
  public:
    int system(const char *cmd) override;
    std::optional<std::string> capture(const char *cmd, size_t max) override;

    std::vector<std::string> commands();
    size_t count(const std::string &cmd);
    size_t count_prefix(const std::string &prefix);
    std::vector<std::string> with_prefix(const std::string &prefix);

    // Capture answers by exact command text; a missing one prints nothing.
    void answer(const std::string &cmd, const std::string &out);
    // Raw wait status of a command by exact text (default 0).
    void status(const std::string &cmd, int st);
    // Raw wait statuses of successive re-initialisations (default 0).
    void re_init_results(std::deque<int> r);
    // What "uci -q get quorvane.common.INITTED" reports; with initted_on_apply
    // a successful re-initialisation turns it to YES.
    void set_initted(bool yes);
    void set_initted_on_apply(bool on);
    // Runs on the calling (worker) thread before a command is answered.
    void on_command(std::function<void(const std::string &)> hook);

  private:
    std::mutex mu_;
    std::vector<std::string> cmds_;
    std::map<std::string, std::string> answers_;
    std::map<std::string, int> statuses_;
    std::deque<int> re_init_;
    bool initted_ = false;
    bool initted_on_apply_ = false;
    std::function<void(const std::string &)> hook_;
};

// fd 2 into a memory file while alive; syslog copies every line there.
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text();
    size_t count(const std::string &needle);
    bool contains(const std::string &needle) { return count(needle) > 0; }

  private:
    int mem_ = -1;
    int saved_ = -1;
};

// The daemon's key pair (made once) and blocks encrypted for it.
const MeshPubKey &own_pubkey();
std::vector<uint8_t> element_block(const BackhaulConfig &cfg, bool with_locate = true);
std::array<uint8_t, 128> encrypt_for_self(const std::vector<uint8_t> &plain);

// korvex_mesh_ops while installed: get_configs hands out `block`.
struct DriverDouble {
    static inline std::array<uint8_t, 128> block{};
    static inline bool fail = false;
    static inline int calls = 0;
    static inline std::array<uint8_t, 6> last_mac{};
    static WlanifOps ops;
    static void install();
};

enum class Answer { None, Good, WrongType, WrongLen, Short, FromOtherPort, FromOtherAddr };

// The CAP's init-sync server, on the test thread's uloop.
class TestCap
{
  public:
    TestCap();
    ~TestCap();
    TestCap(const TestCap &) = delete;
    TestCap &operator=(const TestCap &) = delete;

    uint16_t port() const { return port_; }
    // Answers to successive REQs; after the script, `otherwise`.
    std::deque<Answer> script;
    Answer otherwise = Answer::Good;
    std::string json; // the RESP text
    std::string evil_json;

    int reqs = 0;
    int fins = 0;
    std::vector<std::array<uint8_t, 6>> req_macs;

  private:
    static void cb(struct uloop_fd *u, unsigned int events);
    void on_datagram(const uint8_t *d, size_t n, const sockaddr_in &from);
    void send_from(int fd, const std::string &bytes, const sockaddr_in &to);

    int fd_ = -1;
    int other_port_fd_ = -1;
    int other_addr_fd_ = -1;
    uint16_t port_ = 0;
    struct Holder {
        struct uloop_fd u;
        TestCap *self;
    } holder_{};
};

std::string resp_bytes(const std::string &text);
// A JSON answer the apply step accepts (two-band-less form); fake values.
std::string good_json(const std::string &marker = "fake");

// The fixture of every join test: isolation, loop, channel, runner, logs,
// driver double and short timings.
class JoinTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the loop on this thread until pred holds; false after ms.
    bool run_until(const std::function<bool()> &pred, int ms);
    bool wait_idle(int ms = 10000);
    uint8_t state();
    uint8_t initted();
    // A CAP offer of cfg for CAP_MAC with band.
    int offer(const BackhaulConfig &cfg, const char *band = "5g");
    BackhaulConfig default_cfg();
    void set_timings(int limit_ms, int pause_ms, int recv_ms);

    static constexpr uint8_t CAP_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    static constexpr uint8_t OWN_MAC[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
    static constexpr const char *OWN_MAC_TEXT = "02:aa:bb:cc:dd:01";

    JoinRunner runner;
    std::optional<LogCapture> log;
    std::optional<TestCap> cap;

  private:
    KorvexCmdRunner *prev_runner_ = nullptr;
    bool ready_ = false;
};

bool file_exists(const char *path);
std::string read_file(const char *path);

} // namespace rejoin_test

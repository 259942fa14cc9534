// Test doubles for the RE join beyond tests/support: the join's command
// scripting, encrypted offers, and a test CAP that answers init-sync
// requests on the event loop of the test thread.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "timebase.h"

#include "mesh/backhaul_config.h"
#include "mesh/sealed_sync.h"

#include "core/ubus_c.h"

namespace rejoin_test
{

// The shared support under the names the join tests use.
using korvex_test::DriverOps;
using korvex_test::file_exists;
using korvex_test::LogCapture;
using korvex_test::read_file;

// Private /var/run, /tmp and loopback network; main asks for it once before
// any thread exists, the fixture skips without it.
inline constexpr korvex_test::Isolation JOIN_ISOLATION = {
    .tmp = true, .network = true, .loopback = true, .user_namespace = true};
// Moves 127.0.0.1 off the loopback (sends to it then fail) and back.
bool loopback_reachable(bool on);

// The shared runner, thread-safe, plus what the join's apply step changes:
// "uci -q get quorvane.common.INITTED" and successive re-initialisations.
class JoinRunner : public korvex_test::RecordingRunner
{
  public:
    // Raw wait statuses of successive re-initialisations (default 0).
    void re_init_results(std::deque<int> r);
    // What "uci -q get quorvane.common.INITTED" reports; with initted_on_apply
    // a successful re-initialisation turns it to YES.
    void set_initted(bool yes);
    void set_initted_on_apply(bool on);

  protected:
    int scripted_status(const std::string &cmd, int status) override;
    std::optional<std::string> scripted_output(const std::string &cmd,
                                               std::optional<std::string> out) override;

  private:
    std::deque<int> re_init_;
    bool initted_ = false;
    bool initted_on_apply_ = false;
};

// The daemon's key pair (made once) and blocks encrypted for it.
const MeshPubKey &own_pubkey();
std::vector<uint8_t> element_block(const BackhaulConfig &cfg, bool with_locate = true);
std::array<uint8_t, 128> encrypt_for_self(const std::vector<uint8_t> &plain);

enum class Answer {
    None,
    // Sealed for a REQ that announces the sealed exchange (as our CAP
    // answers), in clear for a plain one.
    Good,
    // In clear whatever the REQ, as a CAP without the sealed exchange
    // answers. The RE holds it to the end of its answer window: unless
    // clear_refused is set, the test CAP then ends that wait.
    Clear,
    // Sealed answers the RE must refuse: for another nonce, sealed by a
    // forger with the RE's public key and without the backhaul key, one
    // byte of the ciphertext flipped. Their text is evil_json.
    SealedOtherNonce,
    SealedWithoutBhKey,
    SealedTampered,
    // A forged clear answer (evil_json) from the CAP's address and port,
    // then the genuine sealed one.
    ClearThenGood,
    // A forged sealed answer, then the genuine one queued behind it.
    ForgedThenGood,
    WrongType,
    WrongLen,
    Short,
    // 3000 bytes whose header says 2048, what the RE's buffer holds of it.
    Oversize,
    FromOtherPort,
    FromOtherAddr,
    // `foreign_burst` datagrams from another port and another address, then
    // the genuine answer.
    ForeignThenGood,
};

// The CAP's init-sync server on 127.0.0.1:5999, on the test thread's uloop.
// An answer that leaves the REQ unanswered (None, FromOtherPort,
// FromOtherAddr) ends the worker's wait on the timebase: its window runs
// out. The exchange's limit runs on the same time: a REQ that comes 160 s
// or more after the join's first one finds the limit's timer fired first.
class TestCap
{
  public:
    explicit TestCap(korvex_test::VirtualTimebase *tb);
    ~TestCap();
    TestCap(const TestCap &) = delete;
    TestCap &operator=(const TestCap &) = delete;

    uint16_t port() const { return port_; }
    // A datagram waits on the CAP's socket, not yet handled by the loop.
    bool pending() const;
    // Answers to successive REQs; after the script, `otherwise`.
    std::deque<Answer> script;
    Answer otherwise = Answer::Good;
    std::string json; // the RESP text
    std::string evil_json;

    // Copies of the scripted answer sent after it (then reset to 0).
    int extra_copies = 0;
    // Blocks the calling thread until the test CAP has sent everything it
    // sends for its n-th REQ; false after 10 real seconds.
    bool wait_answered(int n);

    // Datagrams of Answer::ForeignThenGood sent ahead of the answer.
    int foreign_burst = 100;
    // Into every window left unanswered: this many others' datagrams before
    // the window runs out.
    int foreign_per_window = 0;
    int foreign_sent = 0;

    // The backhaul key of the offer (the fixture's offer() sets it) and
    // whether the RE refuses clear answers (clear_sync 0).
    std::string bh_key;
    bool clear_refused = false;

    int reqs = 0;
    int fins = 0;
    // FINs of the sealed form whose tag verifies with the FIN key of the
    // last sealed answer, and those of any other form.
    int sealed_fins = 0;
    int plain_fins = 0;
    int bad_fins = 0;
    // Per REQ: whether it announced the sealed exchange (with a valid tag
    // under bh_key) and its nonce.
    std::vector<bool> req_sealed;
    std::vector<std::array<uint8_t, KORVEX_SEAL_NONCE_LEN>> req_nonces;
    std::vector<std::array<uint8_t, 6>> req_macs;
    std::vector<int64_t> req_times; // on the timebase
    int limit_fired = 0;
    // A new join starts: its limit counts from its first REQ.
    void new_join() { join_start_ = -1; }

  private:
    static void cb(struct uloop_fd *u, unsigned int events);
    void send_foreign(const sockaddr_in &to, int i);
    void on_datagram(const uint8_t *d, size_t n, const sockaddr_in &from);
    void send_from(int fd, const std::string &bytes, const sockaddr_in &to);
    // A sealed answer of text for the REQ's mac and nonce under the backhaul
    // key bh and the RE's public key.
    std::string sealed(const std::string &text, const uint8_t *mac, const uint8_t *nonce,
                       const std::string &bh, bool keep_fin);

    KorvexSealDrbg drbg_;
    // As our CAP does, a REQ of the same join gets the same sealed answer.
    std::array<uint8_t, KORVEX_SEAL_NONCE_LEN> sealed_nonce_{};
    std::string sealed_answer_;
    std::mutex answered_mu_;
    std::condition_variable answered_cv_;
    int answered_ = 0;
    KorvexSealFinKey fin_{};
    bool have_fin_ = false;

    int fd_ = -1;
    int other_port_fd_ = -1;
    int other_addr_fd_ = -1;
    uint16_t port_ = 0;
    struct Holder {
        struct uloop_fd u;
        TestCap *self;
    } holder_{};
    korvex_test::VirtualTimebase *tb_;
    int64_t join_start_ = -1;
};

std::string resp_bytes(const std::string &text);
// A JSON answer the apply step accepts (two-band-less form); fake values.
std::string good_json(const std::string &marker = "fake");

// The fixture of every join test: isolation, loop, channel, runner, logs,
// driver double and the virtual timebase.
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
    // The worker reads the answers to each REQ only once the test CAP has
    // sent them all (it waits in the REQ's LED command), so that what it
    // finds queued does not depend on scheduling.
    void reads_wait_for_answers();
    // korvex-discovery.main.clear_sync as the daemon reads it at start
    // (the test CAP is told too).
    void set_clear_sync(int v);
    BackhaulConfig default_cfg();

    static constexpr uint8_t CAP_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    static constexpr uint8_t OWN_MAC[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
    static constexpr const char *OWN_MAC_TEXT = "02:aa:bb:cc:dd:01";

    JoinRunner runner;
    std::optional<korvex_test::VirtualTimebase> tb;
    std::optional<LogCapture> log;
    std::optional<DriverOps> driver;
    std::optional<TestCap> cap;

  private:
    KorvexCmdRunner *prev_runner_ = nullptr;
    bool ready_ = false;
};

} // namespace rejoin_test

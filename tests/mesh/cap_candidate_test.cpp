// The CAP's candidate handling: the encrypted configuration for one
// candidate, CAP initialisation under the mesh lock, and the configuration
// request of an RE.
#include "pairing_fixture.h"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <mbedtls/rsa.h>

#include "core/mac.h"
#include "mesh/backhaul_config.h"
#include "mesh/re_status.h"
#include "mesh/rsa.h"

using namespace pairing_test;

namespace
{

// Drives the CAP side of pairing against a fake driver, a recording command runner and a clock the
// tests move by hand. Offers go from the configuration read through shell commands, via the codec
// and RSA encryption with the candidate's public key, into driver calls that the tests inspect and
// decrypt. CapTest brings the mesh up and installs the peer key before a test starts, and its
// helpers choose what the configuration commands answer. Results are judged by driver calls,
// command order, log lines, timers and the lock file, so many tests clear these records between
// steps.
const uint8_t RE_MAC[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
constexpr const char *RE_TEXT = "02:11:22:aa:bb:cc";
constexpr const char *CAP_SCRIPT = "/usr/sbin/vorlink.sh init_cap 1";
constexpr const char *CAC_OFF = "/usr/sbin/vorlink.sh cac_ctrl disable";
constexpr const char *CAC_ON = "/usr/sbin/vorlink.sh cac_ctrl enable";
// The MAC appears here as RE_MAC in upper case without colons, unlike the lower-case form in the
// log lines.
constexpr const char *STATUS_INIT = "/usr/sbin/vorlink.sh mesh_status '021122AABBCC' 'init'";
// Used as a lookup key for the runner's answers, so it must equal the issued command byte for
// byte. The '\'' sequences are shell quoting, and grep receives ifname='wl0.1' with its quotes.
constexpr const char *SECTION_CMD =
    "uci show wireless | grep -w 'ifname='\\''wl0.1'\\''' | cut -d '.' -f1-2";

// A MAC of a flood of spoofed candidates.
std::array<uint8_t, 6> spoofed(int i)
{
    return {0x02, 0x5f, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

// Follows the mbedtls callback convention of 0 for success. A short read counts as failure, so
// partly filled random data is not used.
int test_rng(void *, unsigned char *out, size_t n)
{
    return getrandom(out, n, 0) == static_cast<ssize_t>(n) ? 0 : -1;
}

// The candidate's own key pair, made here: what the driver hands the CAP as
// the candidate's public key, and what proves the block is for it.
struct PeerKeyPair {
    mbedtls_rsa_context ctx;
    // Value-initialised, then filled by the constructor; tests copy it into FakeDriver::peer_key.
    MeshPubKey pub{};
    PeerKeyPair()
    {
        korvex_rsa_init(&ctx);
        // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a constructor.
        EXPECT_EQ(korvex_rsa_gen_keypair(&ctx), 0);
        // Exports just the public parts, modulus and exponent; the null arguments skip both primes
        // and the private exponent.
        EXPECT_EQ(mbedtls_rsa_export_raw(&ctx, pub.n, sizeof pub.n, nullptr, 0, nullptr, 0, nullptr,
                                         0, pub.e, sizeof pub.e),
                  0);
    }
    ~PeerKeyPair() { mbedtls_rsa_free(&ctx); }
    // The context owns memory that the destructor frees, so a copy would free it twice.
    PeerKeyPair(const PeerKeyPair &) = delete;
    PeerKeyPair &operator=(const PeerKeyPair &) = delete;

    // Decrypts the 128-byte part of a ConfigRecord and decodes the block.
    bool open(const DriverCall &set_configs, BackhaulConfig *out, int *elements)
    {
        // Checked before the pointer is moved past the MAC, so a short record is not read beyond
        // its end.
        if (set_configs.data.size() != sizeof(ConfigRecord))
            return false;
        // Zeroed and larger than the 117 bytes a block can have, so the decoder finds a spare byte
        // after the last value.
        uint8_t plain[128] = {};
        size_t olen = 0;
        // The ciphertext starts after the 6-byte MAC. The random source is for the blinding
        // mbedtls applies to private-key operations. Success here shows that the record was
        // encrypted for this key pair, because another key fails the padding check.
        int ret = korvex_rsa_pkcs1_decrypt(&ctx, test_rng, nullptr, &olen,
                                           set_configs.data.data() + 6, plain, sizeof plain);
        // mbedtls errors are negative, so the message prints the positive code.
        EXPECT_EQ(ret, 0) << "mbedtls error " << -ret;
        if (ret != 0)
            return false;
        *elements = plain[0];
        *out = {};
        // As the RE does: the whole zero-padded plaintext buffer.
        int used = korvex_config_decode(plain, sizeof plain, out);
        EXPECT_GT(used, 0) << "block of " << olen << " bytes";
        return used > 0;
    }
};

PeerKeyPair &peer()
{
    // Shared by the tests and not deleted; a fresh pair for each test would cost a key generation
    // each time.
    static PeerKeyPair *p = new PeerKeyPair; // one key generation per run
    return *p;
}

// The same candidate after its daemon started again: a new key pair.
PeerKeyPair &restarted_peer()
{
    // Generated at the first use, so runs that select no restart test do not pay for it.
    static PeerKeyPair *p = new PeerKeyPair;
    return *p;
}

// A runner whose CAP script initialises the router: the configuration is
// ready only after the script ran.
class CapScriptRunner : public korvex_test::RecordingRunner
{
  public:
    int system(const char *cmd) override
    {
        // The answer changes before the call is passed on for recording, so the configuration
        // check that follows the script already sees YES.
        if (std::strcmp(cmd, CAP_SCRIPT) == 0)
            answers[INITTED_CMD] = "YES\n";
        return RecordingRunner::system(cmd);
    }
};

class CapTest : public PairingTest
{
  protected:
    void SetUp() override
    {
        PairingTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself.
        if (IsSkipped())
            return;
        mesh_up();
        // The fake driver's state is static. Tests that replace the key rely on this line to put
        // the usual one back for the next test.
        FakeDriver::peer_key = peer().pub;
        korvex_node_check_timer_init();
        korvex_cap_init_timer_prepare();
    }
    void TearDown() override
    {
        // A config request arms this global timer for about three minutes, so it is taken out of
        // uloop before the fixture is torn down.
        uloop_timeout_cancel(&korvex_node_check_timer);
        PairingTest::TearDown();
    }

    // Configured, but its backhaul section missing: config_init gives 1.
    void answer_no_backhaul()
    {
        answer_config();
        // Everything else stays configured, which separates "not ready yet" from "cannot be read".
        run->answers.erase(SECTION_CMD);
    }

    // Gives the position of the first match, or the list size when the command never ran. A
    // comparison such as index_of(a) < index_of(b) therefore proves that a ran, but also holds
    // when b did not; b needs a check of its own.
    size_t index_of(const std::string &cmd) const
    {
        const auto &c = run.commands;
        for (size_t i = 0; i < c.size(); i++)
            if (c[i] == cmd)
                return i;
        return c.size();
    }
    bool ran(const std::string &cmd) const { return index_of(cmd) < run.commands.size(); }
    // Substring match, for proving that a whole family of commands is absent.
    bool any_command_with(const std::string &part) const
    {
        for (const auto &c : run.commands)
            if (c.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Loads the configuration, then drops the commands and log lines this caused, so that a test
    // sees just its own. A failed ASSERT in here leaves this helper but not the calling test.
    void make_valid()
    {
        answer_config();
        ASSERT_EQ(korvex_config_init(), 0) << log.dump();
        run->commands.clear();
        log.clear();
    }
};

} // namespace

// --- korvex_send_configs_to_kernel ------------------------------------------

TEST_F(CapTest, SendEncryptsTheSettingsForTheCandidatesKey)
{
    make_valid();
    ASSERT_EQ(korvex_send_configs_to_kernel(RE_MAC), 0) << log.dump();

    // One fetch of the key, then one record handed over, in this order.
    ASSERT_EQ(FakeDriver::calls.size(), 2u);
    const DriverCall &get = FakeDriver::calls[0];
    EXPECT_EQ(get.op, WLANIF_OP_GET_PUBKEY);
    EXPECT_EQ(get.ifname, "wl0");
    // 6 bytes of MAC plus room for the 131-byte public key, which the driver is to fill in.
    ASSERT_EQ(get.data.size(), 137u);
    EXPECT_EQ(std::memcmp(get.data.data(), RE_MAC, 6), 0);
    for (size_t i = 6; i < 137; i++)
        ASSERT_EQ(get.data[i], 0) << "key part zero-filled, byte " << i;

    const DriverCall &set = FakeDriver::calls[1];
    EXPECT_EQ(set.op, WLANIF_OP_SET_CONFIGS);
    EXPECT_EQ(set.ifname, "wl0");
    // The MAC in clear, so the driver knows the receiver, followed by 128 bytes of ciphertext.
    ASSERT_EQ(set.data.size(), 134u);
    EXPECT_EQ(std::memcmp(set.data.data(), RE_MAC, 6), 0);

    BackhaulConfig cfg;
    int elements = 0;
    ASSERT_TRUE(peer().open(set, &cfg, &elements));
    EXPECT_EQ(elements, 5); // no node: no location element
    const uint8_t ip[4] = {192, 168, 77, 1};
    EXPECT_EQ(std::memcmp(cfg.ipaddr, ip, 4), 0);
    EXPECT_STREQ(cfg.ssid_bh, "fake-bh-ssid");
    EXPECT_STREQ(cfg.pswd_bh, "fake-bh-key");
    EXPECT_STREQ(cfg.mgmt_bh, "psk2");
    EXPECT_STREQ(cfg.locate, "");
    EXPECT_EQ(cfg.channel, 36);
    // The backhaul key must not show up in the log, not even on success.
    EXPECT_FALSE(log.contains("fake-bh-key"));
}

TEST_F(CapTest, SendRefusesANullMac)
{
    EXPECT_EQ(korvex_send_configs_to_kernel(nullptr), -1);
    EXPECT_TRUE(FakeDriver::calls.empty());
}

TEST_F(CapTest, SendOfATooLongConfigReachesNoDriver)
{
    make_valid();
    // With 32 and 64 characters the first three elements take 1 + 8 + 37 + 69 = 115 bytes. The 8
    // bytes of the key management element would pass the 117 that fit into one RSA block, so the
    // send ends before any driver call.
    std::memset(korvex_local_config.ssid_bh, 's', 32);
    std::memset(korvex_local_config.pswd_bh, 'p', 64);
    EXPECT_EQ(korvex_send_configs_to_kernel(RE_MAC), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "config is too long!\n")) << log.dump();
    EXPECT_TRUE(FakeDriver::calls.empty());
}

TEST_F(CapTest, SendWithoutPeerKeyStops)
{
    make_valid();
    // The first driver call fails, so there is nothing to encrypt with and no record may follow.
    FakeDriver::results[WLANIF_OP_GET_PUBKEY] = -1;
    EXPECT_EQ(korvex_send_configs_to_kernel(RE_MAC), -1);
    EXPECT_TRUE(
        log.has(LOG_ERR, std::string("get pubkey for ") + RE_TEXT + " from kernel failed!\n"))
        << log.dump();
    EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());
}

TEST_F(CapTest, SendWithAnUnusableKeyFailsToEncrypt)
{
    make_valid();
    // The fetch itself succeeds here, which moves the failure to the encryption step and its own
    // log line.
    FakeDriver::peer_key = {}; // all zero: no RSA key
    EXPECT_EQ(korvex_send_configs_to_kernel(RE_MAC), -1);
    EXPECT_TRUE(log.has(LOG_ERR, std::string("encrypt configs for ") + RE_TEXT + " failed!\n"))
        << log.dump();
    EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());
}

TEST_F(CapTest, SendReportsTheDriverRefusingTheRecord)
{
    make_valid();
    // A positive result is a failure too, and the caller still gets -1.
    FakeDriver::results[WLANIF_OP_SET_CONFIGS] = 1; // any non-zero
    EXPECT_EQ(korvex_send_configs_to_kernel(RE_MAC), -1);
    EXPECT_TRUE(log.has(LOG_ERR, std::string("set encrypted configs to kernel for ") + RE_TEXT +
                                     " failed!\n"))
        << log.dump();
}

// --- korvex_prepare_configs_for_candidate ------------------------------------

TEST_F(CapTest, PrepareWhileNotInittedReachesNoDriverAndLogsNoFailure)
{
    run->answers[INITTED_CMD] = "NO\n";
    korvex_prepare_configs_for_candidate(RE_MAC);
    clock.now += KORVEX_CONFIG_REREAD;
    korvex_prepare_configs_for_candidate(RE_MAC);
    EXPECT_EQ(log.count("current node not initted yet, need init\n"), 2u) << log.dump();
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_FALSE(log.contains("korvex_prepare_configs_for_candidate"));
}

// A node not set up, or a CAP without a backhaul, met by a spoofed
// candidate every second: each read says why, a burst of lines a window,
// then one line with the count.
TEST_F(CapTest, SpoofedCandidatesOfANodeNotSetUpWriteAFewLines)
{
    struct Case {
        const char *what;
        bool initted;
        const char *line;
        const char *summary;
    } cases[] = {
        {"not initted", false, "current node not initted yet, need init\n",
         "7 more lines like \"current node not initted yet, need init\" suppressed (5 per 60 "
         "s are written)\n"},
        {"no backhaul", true, "backhaul not configured!",
         "7 more lines like \"backhaul not configured!\" suppressed (5 per 60 s are written)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvex_candidate_offers_clear();
        log.clear();
        answer_no_backhaul();
        run->answers[INITTED_CMD] = c.initted ? "YES\n" : "NO\n";
        // One read per interval, twelve inside one window of the line.
        for (int i = 0; i < 12 * KORVEX_CONFIG_REREAD; ++i) {
            korvex_prepare_configs_for_candidate(spoofed(i).data());
            clock.now += 1;
        }
        EXPECT_EQ(log.count(c.line), 5u) << log.dump();
        EXPECT_EQ(log.count(c.summary), 0u) << "not yet: the kind is not quiet";
        korvex_candidate_offers_clear();
        EXPECT_TRUE(log.has(LOG_ERR, c.summary)) << log.dump();
        EXPECT_TRUE(FakeDriver::calls.empty());
    }
}

TEST_F(CapTest, PrepareServesAReadyCandidate)
{
    answer_config();
    korvex_prepare_configs_for_candidate(RE_MAC);
    EXPECT_TRUE(log.has(LOG_INFO, std::string("korvex_prepare_configs_for_candidate ") + RE_TEXT +
                                      " succeed!\n"))
        << log.dump();
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u);
    // No LED, lock, CAP initialisation or status for a node-type-1 candidate.
    EXPECT_FALSE(any_command_with("lumask"));
    EXPECT_FALSE(any_command_with("vorlink.sh"));
    EXPECT_FALSE(file_exists(LOCK_FILE));

    // Valid now: the next candidate reads nothing from UCI.
    run->commands.clear();
    korvex_prepare_configs_for_candidate(RE_MAC);
    // The first call left the configuration marked valid, so settings changed in UCI are not
    // picked up by later offers on their own.
    EXPECT_FALSE(any_command_with("uci"));
}

TEST_F(CapTest, PrepareLogsAFailedSend)
{
    answer_config();
    FakeDriver::results[WLANIF_OP_SET_CONFIGS] = -1;
    korvex_prepare_configs_for_candidate(RE_MAC);
    EXPECT_TRUE(log.has(LOG_ERR, std::string("korvex_prepare_configs_for_candidate ") + RE_TEXT +
                                     " failed!\n"))
        << log.dump();
}

// --- korvex_candidate_seen ----------------------------------------------------

TEST_F(CapTest, ChangedKeyGetsANewOfferSameKeyNone)
{
    answer_config();
    korvex_prepare_configs_for_candidate(RE_MAC); // the offer for the new agent
    ASSERT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u) << log.dump();
    FakeDriver::calls.clear();
    log.clear();

    // Reported again a second later with the same key: looked at, not offered.
    clock.now += 1;
    // The key has to be fetched to be compared, so one GET is the cost of a report that changes
    // nothing.
    korvex_candidate_seen(RE_MAC, 1);
    ASSERT_EQ(FakeDriver::calls.size(), 1u);
    EXPECT_EQ(FakeDriver::calls[0].op, WLANIF_OP_GET_PUBKEY);
    EXPECT_EQ(std::memcmp(FakeDriver::calls[0].data.data(), RE_MAC, 6), 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // The RE restarted with a new key pair: the next second's report brings a
    // fresh offer, one that only the new key opens.
    FakeDriver::peer_key = restarted_peer().pub;
    clock.now += 1;
    FakeDriver::calls.clear();
    korvex_candidate_seen(RE_MAC, 1);
    auto sets = FakeDriver::of(WLANIF_OP_SET_CONFIGS);
    ASSERT_EQ(sets.size(), 1u) << log.dump();
    // The key fetched for the comparison is also the one used for encryption. A second fetch could
    // return yet another key than the one compared.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_GET_PUBKEY).size(), 1u) << "the key is fetched once";
    BackhaulConfig cfg;
    int elements = 0;
    // Decrypting with the new pair proves that the offer was not made with the remembered key.
    ASSERT_TRUE(restarted_peer().open(sets[0], &cfg, &elements));
    EXPECT_STREQ(cfg.ssid_bh, "fake-bh-ssid");
    EXPECT_TRUE(log.has(LOG_INFO,
                        std::string("pubkey of ") + RE_TEXT + " changed, preparing a new offer\n"))
        << log.dump();
    EXPECT_TRUE(log.has(LOG_INFO, std::string("korvex_prepare_configs_for_candidate ") + RE_TEXT +
                                      " succeed!\n"))
        << log.dump();
    EXPECT_FALSE(log.contains("fake-bh-key"));

    // Offered for the new key now: the reports after that bring no offer.
    FakeDriver::calls.clear();
    clock.now += 1;
    korvex_candidate_seen(RE_MAC, 1);
    // The new key replaced the old one in the record, otherwise this report would look like
    // another change.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_GET_PUBKEY).size(), 1u);
    EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());
    // Nothing of a node-type-1 offer: no LED, lock, script or status.
    EXPECT_FALSE(any_command_with("lumask"));
    EXPECT_FALSE(any_command_with("vorlink.sh"));
    EXPECT_FALSE(file_exists(LOCK_FILE));
}

TEST_F(CapTest, AtMostOneKeyCheckPerCandidatePerSecond)
{
    // Differs from RE_MAC in the last byte alone, so the limit is shown to hold per candidate and
    // not globally.
    const uint8_t OTHER[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};
    answer_config();
    korvex_prepare_configs_for_candidate(RE_MAC);
    korvex_prepare_configs_for_candidate(OTHER);
    FakeDriver::calls.clear();

    // The second of the offer itself counts as checked.
    for (int i = 0; i < 5; i++)
        korvex_candidate_seen(RE_MAC, 1);
    EXPECT_TRUE(FakeDriver::calls.empty());

    // One second forward opens one new check for both candidates.
    clock.now += 1;
    FakeDriver::peer_key = restarted_peer().pub; // changed, but only one look a second
    for (int i = 0; i < 50; i++) {
        korvex_candidate_seen(RE_MAC, 1);
        korvex_candidate_seen(OTHER, 1);
    }
    // Each candidate: one fetch and one new offer in this second.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_GET_PUBKEY).size(), 2u);
    // 100 reports lead to two offers, one for each MAC, since the further reports fall into the
    // second already checked.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 2u);
    FakeDriver::calls.clear();
    for (int i = 0; i < 50; i++)
        korvex_candidate_seen(RE_MAC, 1);
    // Still the same second, so not even a key fetch is allowed.
    EXPECT_TRUE(FakeDriver::calls.empty());
}

TEST_F(CapTest, FailedNewOfferIsTriedAgainAtTheNextSecond)
{
    answer_config();
    korvex_prepare_configs_for_candidate(RE_MAC);
    FakeDriver::peer_key = restarted_peer().pub;
    // Lets the key fetch pass and the record be refused, so the change is noticed but the offer
    // does not arrive.
    FakeDriver::results[WLANIF_OP_SET_CONFIGS] = -1;
    clock.now += 1;
    korvex_candidate_seen(RE_MAC, 1);
    EXPECT_TRUE(log.has(LOG_ERR, std::string("korvex_prepare_configs_for_candidate ") + RE_TEXT +
                                     " failed!\n"))
        << log.dump();

    FakeDriver::results.erase(WLANIF_OP_SET_CONFIGS);
    FakeDriver::calls.clear();
    // The failed attempt used up this second as well, so a refusing driver is not called again for
    // every report.
    korvex_candidate_seen(RE_MAC, 1); // same second: waits
    EXPECT_TRUE(FakeDriver::calls.empty());
    clock.now += 1;
    korvex_candidate_seen(RE_MAC, 1);
    // The key did not change again in between. The retry happens because a failed offer does not
    // count as made for the new key.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u) << log.dump();

    // The driver without the key for a while: the offer stands, nothing fails.
    FakeDriver::calls.clear();
    // Without a key there is nothing to compare, and this must not be taken for a changed one.
    FakeDriver::results[WLANIF_OP_GET_PUBKEY] = -1;
    log.clear();
    clock.now += 1;
    korvex_candidate_seen(RE_MAC, 1);
    EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A stranded RE (its join timed out, it keeps probing with the same key) is
// offered again once its offer is a period old, unless it is being paired.
TEST_F(CapTest, StrandedCandidateIsOfferedAgainAfterThePeriod)
{
    // Built from the constant, so the expected text follows when the period is changed.
    const std::string again_line = std::string("offer for ") + RE_TEXT + " is " +
                                   std::to_string(KORVEX_REOFFER_PERIOD) +
                                   " s old and it is not being paired, offering again\n";
    // A row sets the node's pairing state. Idle, failed and unlisted candidates are offered again,
    // while those from the configuration request up to success are left in peace.
    struct Case {
        const char *what;
        int listed_status; // -1: not on the node list
        bool offered_again;
    } cases[] = {
        {"not on the node list", -1, true},
        {"added but never heard from", RE_STATUS_IDLE, true},
        {"its join failed", RE_STATUS_FAILED, true},
        {"asked for its configuration", RE_STATUS_INIT, false},
        {"connected", RE_STATUS_CONNECTED, false},
        {"syncd", RE_STATUS_SYNCD, false},
        {"paired", RE_STATUS_SUCCESS, false},
    };
    answer_config();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Offer records and nodes outlive a loop pass, so both are dropped to start the next row
        // from nothing.
        korvex_candidate_offers_clear();
        korvex_mesh_nodes_free();
        if (c.listed_status >= 0) {
            MeshNode *n = korvex_mesh_node_add(RE_MAC, nullptr, "default", MESH_NODE_TEMP);
            ASSERT_NE(n, nullptr);
            n->node_status = static_cast<uint8_t>(c.listed_status);
        }
        // This offer is the start from which the period is counted.
        korvex_prepare_configs_for_candidate(RE_MAC);
        FakeDriver::calls.clear();
        log.clear();
        // Reported often enough to stay remembered, up to one second short.
        int elapsed = 0;
        // Moves in steps of 30 seconds, since a candidate silent for too long would be forgotten.
        // Were the period 120, the loop would stop at 90 and the next step would add 29, landing
        // on 119, one second short.
        for (; elapsed + 30 < KORVEX_REOFFER_PERIOD - 1; elapsed += 30) {
            clock.now += 30;
            korvex_candidate_seen(RE_MAC, 1);
        }
        clock.now += KORVEX_REOFFER_PERIOD - 1 - elapsed;
        korvex_candidate_seen(RE_MAC, 1);
        // At one second before the period no row may produce an offer, including those that will
        // get one next.
        EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty()) << log.dump();

        // Reaches the period exactly: the age has to be equal to it, not greater.
        clock.now += 1;
        korvex_candidate_seen(RE_MAC, 1);
        auto sets = FakeDriver::of(WLANIF_OP_SET_CONFIGS);
        EXPECT_EQ(sets.size(), c.offered_again ? 1u : 0u) << log.dump();
        EXPECT_EQ(log.has(LOG_INFO, again_line), c.offered_again) << log.dump();
        // Rows without a new offer have no record to open.
        if (!c.offered_again)
            continue;
        BackhaulConfig cfg;
        int elements = 0;
        EXPECT_TRUE(peer().open(sets[0], &cfg, &elements));
        // The new offer starts the period again.
        FakeDriver::calls.clear();
        // Reports once a second this time, which shows that reports alone do not push the next
        // offer back.
        for (int t = 0; t < KORVEX_REOFFER_PERIOD - 1; t++) {
            clock.now += 1;
            korvex_candidate_seen(RE_MAC, 1);
        }
        EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());
        clock.now += 1;
        korvex_candidate_seen(RE_MAC, 1);
        EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u);
    }
    // Nothing of a pairing: no LED, lock, script or status.
    EXPECT_FALSE(any_command_with("lumask"));
    EXPECT_FALSE(any_command_with("vorlink.sh"));
    EXPECT_FALSE(file_exists(LOCK_FILE));
}

TEST_F(CapTest, FailedReofferIsTriedAgainAtTheNextSecondThenWaitsAPeriod)
{
    answer_config();
    korvex_prepare_configs_for_candidate(RE_MAC);
    int elapsed = 0;
    // Stops short of the period so that the jump after it lands exactly on it. With a period of
    // 120 it would end at 100 and the jump would be 20.
    for (; elapsed + 20 < KORVEX_REOFFER_PERIOD; elapsed += 20) {
        clock.now += 20;
        korvex_candidate_seen(RE_MAC, 1);
    }
    // Set before the due moment, so it is the repeated offer that fails and not the first one.
    FakeDriver::results[WLANIF_OP_SET_CONFIGS] = -1;
    FakeDriver::calls.clear();
    clock.now += KORVEX_REOFFER_PERIOD - elapsed;
    korvex_candidate_seen(RE_MAC, 1);
    // The refused attempt is counted too, because the fake driver records calls whatever their
    // result.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, std::string("korvex_prepare_configs_for_candidate ") + RE_TEXT +
                                     " failed!\n"))
        << log.dump();
    FakeDriver::results.erase(WLANIF_OP_SET_CONFIGS);
    clock.now += 1;
    korvex_candidate_seen(RE_MAC, 1);
    // The total of both attempts, as the calls were not cleared in between. The retry came one
    // second later, not a whole period.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 2u) << log.dump();
    // Taken: many reports over most of a period bring one key fetch a second
    // and no offer.
    FakeDriver::calls.clear();
    for (int t = 1; t < KORVEX_REOFFER_PERIOD; t++) {
        clock.now += 1;
        // Five reports a second, of which one may look at the key.
        for (int i = 0; i < 5; i++)
            korvex_candidate_seen(RE_MAC, 1);
    }
    EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());
    // One fetch for each second passed, which also shows that the checks went on while no offer
    // was due.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_GET_PUBKEY).size(),
              static_cast<size_t>(KORVEX_REOFFER_PERIOD - 1));
}

TEST_F(CapTest, CandidatesNeverOfferedToAreLeftAlone)
{
    answer_config();
    // The rows differ in node type and in whether an offer was made first. Types 2 and 0 keep out
    // of this path even after an offer.
    struct Case {
        const char *what;
        int node_type;
        bool offered;
    };
    const Case cases[] = {
        {"node type 1, never offered to", 1, false},
        {"node type 2 (its requests have their own rule)", 2, true},
        {"node type 0", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvex_candidate_offers_clear();
        FakeDriver::peer_key = peer().pub;
        if (c.offered)
            korvex_prepare_configs_for_candidate(RE_MAC);
        // A changed key would bring a new offer to a remembered candidate of node type 1, so
        // silence here means the report was ignored.
        FakeDriver::peer_key = restarted_peer().pub;
        FakeDriver::calls.clear();
        run->commands.clear();
        log.clear();
        clock.now += 1;
        korvex_candidate_seen(RE_MAC, c.node_type);
        // Not even the key is fetched, unlike a report with an unchanged key.
        EXPECT_TRUE(FakeDriver::calls.empty());
        EXPECT_TRUE(run->commands.empty());
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    // Has no expectation of its own: a null MAC just has to return without being read.
    korvex_candidate_seen(nullptr, 1);
}

TEST_F(CapTest, OfferRecordsAreBounded)
{
    answer_config();
    // Puts the number into the last two bytes, high byte first, so 300 becomes 0x01 0x2c and the
    // addresses stay distinct up to 65535.
    auto mac_of = [](int i) {
        std::array<uint8_t, 6> m = {
            0x02, 0x33, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        return m;
    };
    // One candidate more than is remembered, each reported a second apart:
    // the least recently reported one makes room.
    for (int i = 0; i <= KORVEX_OFFER_RECORDS; i++) {
        // The different times decide who is dropped: number 0 is the oldest when one record too
        // many is needed.
        clock.now += 1;
        korvex_prepare_configs_for_candidate(mac_of(i).data());
    }
    // With a changed key, a remembered candidate answers with an offer and a forgotten one with
    // nothing, which makes the record table visible from outside.
    FakeDriver::peer_key = restarted_peer().pub;
    clock.now += 1;
    FakeDriver::calls.clear();
    // Also shows that a report does not create a record; that takes an offer.
    korvex_candidate_seen(mac_of(0).data(), 1);
    EXPECT_TRUE(FakeDriver::calls.empty()) << "forgotten";
    korvex_candidate_seen(mac_of(1).data(), 1);
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u) << "still remembered";

    // A candidate silent as long as the agent list keeps a silent agent is
    // forgotten; one second less, it is not.
    korvex_candidate_offers_clear();
    FakeDriver::peer_key = peer().pub;
    korvex_prepare_configs_for_candidate(mac_of(1).data());
    // Two candidates are needed, because the check one second before the limit refreshes the
    // first. The second stays silent up to the limit itself.
    korvex_prepare_configs_for_candidate(mac_of(2).data());
    FakeDriver::peer_key = restarted_peer().pub;
    FakeDriver::calls.clear();
    clock.now += KORVEX_OFFER_FORGET - 1;
    korvex_candidate_seen(mac_of(1).data(), 1);
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u);
    FakeDriver::calls.clear();
    // Brings the second candidate to exactly KORVEX_OFFER_FORGET seconds of silence, where it
    // counts as forgotten.
    clock.now += 1;
    korvex_candidate_seen(mac_of(2).data(), 1);
    EXPECT_TRUE(FakeDriver::calls.empty());
}

TEST_F(CapTest, KnownAgentReportedAgainThroughTheAgentList)
{
    answer_config();
    // A first report for an unknown agent of node type 1 makes the offer by itself, without a
    // direct call from the test.
    AddNewAgentToList(RE_MAC, -40, 1, "re-ssid", "KX-RE", nullptr, 4, 0);
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u) << log.dump();
    FakeDriver::peer_key = restarted_peer().pub;
    clock.now += 1;
    // The same agent again takes the path for known ones, which has to pass the report on for the
    // key to be compared.
    AddNewAgentToList(RE_MAC, -40, 1, "re-ssid", "KX-RE", nullptr, 4, 0);
    auto sets = FakeDriver::of(WLANIF_OP_SET_CONFIGS);
    ASSERT_EQ(sets.size(), 2u) << log.dump();
    BackhaulConfig cfg;
    int elements = 0;
    EXPECT_TRUE(restarted_peer().open(sets[1], &cfg, &elements));
    // This timer is global and the fixture's TearDown above does not cancel it, so the test does
    // it itself.
    uloop_timeout_cancel(&agentDetectTimer);
}

// --- korvex_config_ready ------------------------------------------------------

TEST_F(CapTest, ConfigReadyResults)
{
    // Three results are told apart: 1 for ready, 0 for readable but not set up, -1 for a failed
    // read. A config request starts CAP initialisation for 0 but gives up on -1.
    answer_config();
    EXPECT_EQ(korvex_config_ready(), 1);
    run->commands.clear();
    EXPECT_EQ(korvex_config_ready(), 1);
    EXPECT_TRUE(run->commands.empty()) << "valid: nothing read";

    // Without clearing the flag the next call would answer 1 from memory and read nothing.
    korvex_local_config_valid = 0;
    answer_no_backhaul();
    EXPECT_EQ(korvex_config_ready(), 0);

    answer_config();
    run->answers["uci -q get network.lan.ipaddr"] = "not-an-address\n";
    log.clear();
    EXPECT_EQ(korvex_config_ready(), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_config_init failed!\n")) << log.dump();
}

// --- korvex_cap_init ----------------------------------------------------------

TEST_F(CapTest, CapInitStopsWhenAnotherProcessHoldsTheLock)
{
    foreign_lock(clock.now);
    EXPECT_EQ(korvex_cap_init(), -1);
    EXPECT_TRUE(log.has(LOG_INFO, "do cap init!\n"));
    EXPECT_TRUE(log.has(LOG_ERR, "korvex mesh do lock failed!\n")) << log.dump();
    // The lock comes first, so losing it leaves CAC and the script untouched and there is nothing
    // to undo.
    EXPECT_TRUE(run->commands.empty());
    EXPECT_EQ(korvex_cac_disabled, 0);
    // -1 says that the timer is not pending.
    EXPECT_EQ(remaining(&korvex_cap_init_timer), -1);
}

TEST_F(CapTest, CapInitScriptExitingOneCountsAsRun)
{
    answer_config();
    // A wait status as system() returns it, with the exit code in the second byte. The script did
    // run, so its exit code alone does not fail the initialisation.
    run->statuses[CAP_SCRIPT] = 1 << 8; // exit status 1
    EXPECT_EQ(korvex_cap_init(), 0) << log.dump();
    // CAC goes off before the script, and the configuration is asked for after it, since the
    // script is what sets it up.
    EXPECT_LT(index_of(CAC_OFF), index_of(CAP_SCRIPT));
    EXPECT_LT(index_of(CAP_SCRIPT), index_of(INITTED_CMD));
    EXPECT_GE(FakeIfup::checks["wl0"], 1);
    EXPECT_TRUE(log.has(LOG_INFO, "korvex_cap_init succeed!"));
    // The lock is gone by the time the call returns, so its stamp is the trace that it was held.
    EXPECT_EQ(korvex_mesh_lock_stamp, clock.now) << "the lock was taken";
    EXPECT_FALSE(file_exists(LOCK_FILE)) << "and released";
    int64_t left = remaining(&korvex_cap_init_timer);
    // The timer is set to 160 seconds. uloop counts real time, not the test clock, so up to a
    // second may have passed.
    EXPECT_GT(left, 159000);
    EXPECT_LE(left, 160000);
    // CAC stays off until the node list turns it on again.
    EXPECT_EQ(korvex_cac_disabled, 1);
    EXPECT_FALSE(ran(CAC_ON));
    EXPECT_EQ(korvex_local_config_valid, 1);
}

TEST_F(CapTest, CapInitFailsWhenTheInterfaceStaysDown)
{
    answer_config();
    // Answers "down" to the checks, so the wait for the interface runs out after 11 of them.
    FakeIfup::script["wl0"] = {0};
    EXPECT_EQ(korvex_cap_init(), -1);
    EXPECT_EQ(FakeIfup::checks["wl0"], 11);
    int exec = log.index("exec /usr/sbin/vorlink.sh 1 failed\n");
    // A missing line gives a negative index, and the comparison after it would mean nothing
    // without this check.
    ASSERT_GE(exec, 0) << log.dump();
    EXPECT_GT(log.index("korvex_cap_init failed!"), exec);
    EXPECT_FALSE(ran(INITTED_CMD)) << "the configuration is not read";
    // A failed initialisation has to undo what it changed: CAC is on again, the flag is cleared
    // and the lock is released. On success CAC stays off.
    EXPECT_LT(index_of(CAC_OFF), index_of(CAC_ON));
    EXPECT_EQ(korvex_cac_disabled, 0);
    EXPECT_FALSE(file_exists(LOCK_FILE));
    EXPECT_EQ(remaining(&korvex_cap_init_timer), -1);
}

TEST_F(CapTest, CapInitSkipsTheWaitWhenNoShellStarts)
{
    answer_config();
    // What system() returns when no child process could be created, as opposed to an exit status
    // from the script.
    run->statuses[CAP_SCRIPT] = -1;
    EXPECT_EQ(korvex_cap_init(), -1);
    // Nothing was started that could bring the interface up, so waiting for it would only lose
    // time.
    EXPECT_EQ(FakeIfup::checks["wl0"], 0);
    EXPECT_TRUE(log.has(LOG_ERR, "exec /usr/sbin/vorlink.sh 1 failed\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_cap_init failed!"));
    EXPECT_TRUE(ran(CAC_ON));
    EXPECT_FALSE(file_exists(LOCK_FILE));
}

TEST_F(CapTest, CapInitFailsWhenTheConfigurationIsStillNotReady)
{
    // Script and interface are fine in this case; the failure comes from the configuration check
    // after them.
    answer_no_backhaul();
    EXPECT_EQ(korvex_cap_init(), -1);
    int bh = log.index("backhaul not configured!");
    ASSERT_GE(bh, 0) << log.dump();
    EXPECT_GT(log.index("korvex_cap_init failed!"), bh);
    // Keeps the two failures apart: the script line belongs to a failed start or wait, not to a
    // missing backhaul.
    EXPECT_FALSE(log.contains("exec /usr/sbin/vorlink.sh 1 failed\n"));
    EXPECT_TRUE(ran(CAC_ON));
    EXPECT_FALSE(file_exists(LOCK_FILE));
}

// --- korvex_handle_re_config_request ------------------------------------------

TEST_F(CapTest, RequestOnUnconfiguredBackhaulLightsOnThenOff)
{
    answer_no_backhaul();
    korvex_handle_re_config_request(RE_MAC);

    int on = log.index("add mesh node while bh not initted, light-on before cap init!");
    ASSERT_GE(on, 0) << log.dump();
    // The index found in the log is used again to check the priority of that line.
    EXPECT_EQ(log.lines()[static_cast<size_t>(on)].prio, LOG_INFO);
    EXPECT_GT(log.index("do cap init!\n"), on);
    EXPECT_GT(log.index("korvex_cap_init failed!"), log.index("backhaul not configured!"));
    EXPECT_TRUE(log.has(LOG_INFO, "cap init, light-off!"));

    // LED on, CAC off, script, CAC on, LED off, in this order.
    size_t meshing = index_of(LED_MESHING), cac_off = index_of(CAC_OFF),
           script = index_of(CAP_SCRIPT), cac_on = index_of(CAC_ON), finish = index_of(LED_FINISH);
    // The following comparisons form a chain, and the last one proves that LED_FINISH ran.
    // Together they show that all five commands were issued.
    EXPECT_LT(meshing, cac_off);
    EXPECT_LT(cac_off, script);
    EXPECT_LT(script, cac_on);
    EXPECT_LT(cac_on, finish);
    EXPECT_LT(finish, run->commands.size());

    // Armed for 180 seconds before the initialisation and not cancelled by its failure.
    EXPECT_GT(remaining(&korvex_node_check_timer), 179000) << "the node check stays armed";
    EXPECT_EQ(korvex_bh_initted, 0);
    EXPECT_FALSE(file_exists(LOCK_FILE));
    EXPECT_TRUE(FakeDriver::calls.empty());
}

TEST_F(CapTest, RequestWhileAnotherProcessHoldsTheLock)
{
    answer_no_backhaul();
    foreign_lock(clock.now);
    korvex_handle_re_config_request(RE_MAC);
    int lock = log.index("korvex mesh do lock failed!\n");
    ASSERT_GE(lock, 0) << log.dump();
    EXPECT_GT(log.index("cap init, light-off!"), lock);
    EXPECT_FALSE(any_command_with("vorlink.sh"));
    // The LED was switched on before the lock was tried, so it has to be switched off on this way
    // out too.
    EXPECT_TRUE(ran(LED_FINISH));
}

TEST_F(CapTest, RequestOnceBackhaulInittedChangesNothingBeforeCapInit)
{
    // With the backhaul marked as set up, the request skips the LED and the node check timer. CAP
    // initialisation still runs because the configuration is not ready, and the light-off step
    // follows it regardless.
    korvex_bh_initted = 1;
    answer_no_backhaul();
    korvex_handle_re_config_request(RE_MAC);
    EXPECT_FALSE(log.contains("light-on")) << log.dump();
    EXPECT_FALSE(ran(LED_MESHING));
    EXPECT_EQ(remaining(&korvex_node_check_timer), -1);
    EXPECT_TRUE(log.has(LOG_INFO, "do cap init!\n"));
    EXPECT_TRUE(log.has(LOG_INFO, "cap init, light-off!"));
    EXPECT_TRUE(ran(LED_FINISH));
}

TEST_F(CapTest, RequestInitialisesTheCapThenSendsTheConfig)
{
    answer_config();
    CapScriptRunner script;
    script.answers = run->answers;
    // Starts as not initted, so the request has to go through the script, which turns the answer
    // to YES.
    script.answers[INITTED_CMD] = "NO\n";
    KorvexCmdRunner *prev = korvex_set_cmd_runner(&script);
    // The driver fake points at a runner's command list, so it is switched together with the
    // runner.
    FakeDriver::commands = &script.commands;

    korvex_handle_re_config_request(RE_MAC);
    // Both pointers are put back before the checks, because script is a local object and would
    // leave them dangling.
    korvex_set_cmd_runner(prev);
    FakeDriver::commands = &run->commands;

    EXPECT_TRUE(log.contains("light-on before cap init")) << log.dump();
    EXPECT_TRUE(log.has(LOG_INFO, "korvex_cap_init succeed!"));
    EXPECT_EQ(korvex_bh_initted, 1);
    EXPECT_GT(remaining(&korvex_cap_init_timer), 159000);
    EXPECT_GT(remaining(&korvex_node_check_timer), 179000);
    // One request does both steps: the candidate does not have to ask again after the
    // initialisation.
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u);
    EXPECT_FALSE(file_exists(LOCK_FILE));
    // Not on the node list: no status.
    for (const auto &c : script.commands)
        EXPECT_EQ(c.find("mesh_status"), std::string::npos) << c;
    // Without a node entry no pairing is timed, even though the configuration was sent.
    EXPECT_EQ(korvex_pair_start_time.tv_sec, 0);
}

TEST_F(CapTest, RequestForAnIdleNodeStartsThePairing)
{
    answer_config();
    MeshNode *node = korvex_mesh_node_add(RE_MAC, nullptr, "kitchen", MESH_NODE_TEMP);
    ASSERT_NE(node, nullptr);
    // A recognisable value, so last_seen can be told to come from the test clock.
    clock.now = 1200;

    struct timeval before;
    // The pairing start is taken from the real clock, unlike last_seen, so it is compared with a
    // time read just before and given five seconds of room.
    gettimeofday(&before, nullptr);
    korvex_handle_re_config_request(RE_MAC);

    EXPECT_GE(korvex_pair_start_time.tv_sec, before.tv_sec);
    EXPECT_LE(korvex_pair_start_time.tv_sec, before.tv_sec + 5);
    EXPECT_EQ(node->node_status, RE_STATUS_INIT);
    EXPECT_EQ(node->last_seen, 1200);
    EXPECT_EQ(run->count(STATUS_INIT), 1u);
    // Configuration ready at once: no CAP initialisation, no LED.
    EXPECT_FALSE(log.contains("do cap init!\n"));
    EXPECT_FALSE(any_command_with("lumask"));

    auto sets = FakeDriver::of(WLANIF_OP_SET_CONFIGS);
    ASSERT_EQ(sets.size(), 1u);
    BackhaulConfig cfg;
    int elements = 0;
    ASSERT_TRUE(peer().open(sets[0], &cfg, &elements));
    // One more than for an unlisted candidate, for the label taken from the node.
    EXPECT_EQ(elements, 6);
    EXPECT_STREQ(cfg.locate, "kitchen");

    // Five seconds later, announced again; the start time stays.
    struct timeval start = korvex_pair_start_time;
    clock.now += 5;
    korvex_handle_re_config_request(RE_MAC);
    // The node is no longer idle at the second request, so the time runs from the first one.
    // Status and configuration are sent again nevertheless.
    EXPECT_EQ(korvex_pair_start_time.tv_sec, start.tv_sec);
    EXPECT_EQ(korvex_pair_start_time.tv_usec, start.tv_usec);
    EXPECT_EQ(node->node_status, RE_STATUS_INIT);
    EXPECT_EQ(run->count(STATUS_INIT), 2u);
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 2u);
}

TEST_F(CapTest, RequestForAConnectedNodeKeepsItsStartTimeAndGoesBackToInit)
{
    answer_config();
    MeshNode *node = korvex_mesh_node_add(RE_MAC, nullptr, "hall", MESH_NODE_TEMP);
    node->node_status = RE_STATUS_CONNECTED;
    // An arbitrary mark that would be overwritten if the request counted as a new pairing.
    korvex_pair_start_time = {1234, 56};
    korvex_handle_re_config_request(RE_MAC);
    EXPECT_EQ(korvex_pair_start_time.tv_sec, 1234);
    EXPECT_EQ(korvex_pair_start_time.tv_usec, 56);
    // The request shows that the node is starting over, so its status goes back although it had
    // got further.
    EXPECT_EQ(node->node_status, RE_STATUS_INIT);
}

TEST_F(CapTest, RequestForAnUnlistedMacSendsWithoutLocation)
{
    answer_config();
    korvex_handle_re_config_request(RE_MAC);
    auto sets = FakeDriver::of(WLANIF_OP_SET_CONFIGS);
    ASSERT_EQ(sets.size(), 1u);
    BackhaulConfig cfg;
    int elements = 0;
    ASSERT_TRUE(peer().open(sets[0], &cfg, &elements));
    EXPECT_EQ(elements, 5);
    EXPECT_STREQ(cfg.locate, "");
    // Being unlisted costs the candidate its label and its status report, but not the
    // configuration.
    EXPECT_FALSE(any_command_with("mesh_status"));
    EXPECT_EQ(korvex_pair_start_time.tv_sec, 0);
}

TEST_F(CapTest, RequestWhoseSendFailsRecordsNoStatus)
{
    answer_config();
    MeshNode *node = korvex_mesh_node_add(RE_MAC, nullptr, "den", MESH_NODE_TEMP);
    // Fails at the key fetch, before anything is sent. Status and start time are recorded after a
    // successful send, so the node stays idle and a later request starts the pairing properly.
    FakeDriver::results[WLANIF_OP_GET_PUBKEY] = -1;
    korvex_handle_re_config_request(RE_MAC);
    EXPECT_TRUE(log.has(LOG_ERR,
                        std::string("korvex_send_configs_to_kernel for ") + RE_TEXT + " failed!\n"))
        << log.dump();
    EXPECT_EQ(node->node_status, RE_STATUS_IDLE);
    EXPECT_FALSE(any_command_with("mesh_status"));
    EXPECT_EQ(korvex_pair_start_time.tv_sec, 0);
}

TEST_F(CapTest, RequestIsDroppedWhenTheConfigurationCannotBeRead)
{
    answer_config();
    run->answers["uci -q get network.lan.ipaddr"] = "not-an-address\n";
    korvex_handle_re_config_request(RE_MAC);
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_config_init failed!\n")) << log.dump();
    // An unreadable configuration is not a missing one, so running the script is not attempted.
    EXPECT_FALSE(log.contains("do cap init!\n"));
    EXPECT_TRUE(FakeDriver::calls.empty());
}

// --- without mesh init (mesh version below 4) ---------------------------------

class CapWithoutMeshTest : public PairingTest
{
};

TEST_F(CapWithoutMeshTest, EntryPointsReturnAtOnce)
{
    // The fixture is used without mesh_up(), which is the state these entry points have to
    // recognise first.
    ASSERT_FALSE(korvex_mesh_active());
    answer_config();
    korvex_prepare_configs_for_candidate(RE_MAC);
    korvex_handle_re_config_request(RE_MAC);
    korvex_candidate_seen(RE_MAC, 1);
    EXPECT_TRUE(run->commands.empty());
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // The answers were ready, so a valid flag would mean that the configuration had been read
    // after all.
    EXPECT_EQ(korvex_local_config_valid, 0);
}

// --- no exception into the agent list's C callers -----------------------------

namespace
{

// A runner that cannot allocate: every command fails with bad_alloc.
class OutOfMemoryRunner : public KorvexCmdRunner
{
  public:
    // Both ways of running a command throw, so the failure comes whichever one is used first.
    int system(const char *) override { throw std::bad_alloc(); }
    std::optional<std::string> capture(const char *, size_t) override { throw std::bad_alloc(); }
};

} // namespace

// These run inside the agent list's bus and driver entries, whose guard
// takes what they throw: an allocation failure reaches the caller before
// anything went to the driver, never a half-made offer.
TEST_F(CapTest, OutOfMemoryReachesTheCallerBeforeTheDriver)
{
    OutOfMemoryRunner oom;
    KorvexCmdRunner *prev = korvex_set_cmd_runner(&oom);
    EXPECT_THROW(korvex_prepare_configs_for_candidate(RE_MAC), std::bad_alloc);
    EXPECT_THROW(korvex_handle_re_config_request(RE_MAC), std::bad_alloc);
    // EXPECT_THROW catches the exception, so this line is reached and the local runner does not
    // stay installed.
    korvex_set_cmd_runner(prev);
    EXPECT_TRUE(FakeDriver::calls.empty());
}

// --- what a flood of spoofed candidates costs ----------------------------------

namespace
{

size_t error_lines(const LogCapture &log)
{
    size_t n = 0;
    for (const auto &l : log.lines())
        n += l.level() == LOG_ERR;
    return n;
}

} // namespace

// Every new MAC is a candidate the driver has no key for: of each failure
// kind a burst is written, then one line with how many like it were held.
TEST_F(CapTest, SpoofedCandidateFloodLogsABurstPerKindAndACount)
{
    const int burst = KORVEX_CANDIDATE_LOG_BURST;
    struct Case {
        const char *what;
        void (*entry)(const uint8_t *);
        const char *kind_b; // the caller's failure line, after "get pubkey ..."
    } cases[] = {
        {"node type 1", korvex_prepare_configs_for_candidate,
         "korvex_prepare_configs_for_candidate "},
        {"node type 2", korvex_handle_re_config_request, "korvex_send_configs_to_kernel for "},
    };
    answer_config();
    FakeDriver::results[WLANIF_OP_GET_PUBKEY] = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvex_candidate_offers_clear(); // a fresh window for each case
        log.clear();
        clock.now += 100;
        for (int i = 0; i < 300; i++)
            c.entry(spoofed(i).data());
        // The quiet second after the flood brings the counts.
        korvex_candidate_offers_clear();

        EXPECT_LE(error_lines(log), 30u) << log.dump();
        std::string first = ether_sprintf(spoofed(0).data());
        EXPECT_TRUE(log.has(LOG_ERR, "get pubkey for " + first + " from kernel failed!\n"))
            << log.dump();
        EXPECT_EQ(log.index(std::string(c.kind_b) + first + " failed!\n") >= 0, true) << log.dump();
        EXPECT_EQ(log.occurrences(" from kernel failed!\n"), static_cast<size_t>(burst));
        EXPECT_TRUE(log.has(LOG_ERR, std::to_string(300 - burst) +
                                         " more lines like \"get pubkey for ... from kernel "
                                         "failed!\" suppressed (" +
                                         std::to_string(burst) + " per " +
                                         std::to_string(KORVEX_CANDIDATE_LOG_WINDOW) +
                                         " s are written)\n"))
            << log.dump();
        EXPECT_EQ(log.occurrences(" more lines like "), 2u) << log.dump();
        EXPECT_TRUE(log.contains(std::string(" more lines like \"") + c.kind_b +
                                 "... failed!\" suppressed"))
            << log.dump();
        EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());
    }
}

// A CAP without a backhaul: the first request initialises it (and fails);
// the next ones, whatever their MACs, wait out the pause without a script,
// a UCI read or an LED command; the first after it tries again.
TEST_F(CapTest, UnconfiguredCapIsInitialisedOncePerPauseWhateverTheMacs)
{
    answer_no_backhaul();
    for (int i = 0; i < 30; i++)
        korvex_handle_re_config_request(spoofed(i).data());
    EXPECT_EQ(run->count(CAP_SCRIPT), 1u) << log.dump();
    EXPECT_EQ(log.count("korvex_cap_init failed!"), 1u);
    EXPECT_EQ(log.count("cap init, light-off!"), 1u);
    EXPECT_EQ(run->count(LED_MESHING), 1u);

    run->commands.clear();
    clock.now += KORVEX_CAP_INIT_RETRY - 1;
    korvex_handle_re_config_request(spoofed(40).data());
    EXPECT_TRUE(run->commands.empty()) << "within the pause nothing runs";

    clock.now += 1;
    korvex_handle_re_config_request(spoofed(41).data());
    EXPECT_EQ(run->count(CAP_SCRIPT), 1u) << "the pause is over";
    EXPECT_EQ(log.count("korvex_cap_init failed!"), 2u);

    // Configured meanwhile: the first request after the pause is served at
    // once, and so is every one after it.
    answer_config();
    clock.now += KORVEX_CAP_INIT_RETRY;
    run->commands.clear();
    for (int i = 0; i < 3; i++)
        korvex_handle_re_config_request(RE_MAC);
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 3u) << log.dump();
    EXPECT_EQ(run->count(CAP_SCRIPT), 0u) << "configured: no initialisation";
}

// The first request dropped in a pause says why at info, with the seconds
// left; the others only at debug. The next pause says it again.
TEST_F(CapTest, DroppedRequestsSayWhyOncePerPause)
{
    answer_no_backhaul();
    EXPECT_FALSE(korvex_request_re_config(spoofed(0).data())) << "a failed init serves nothing";
    log.clear();
    clock.now += 4;
    EXPECT_FALSE(korvex_request_re_config(spoofed(1).data()));
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_TRUE(log.has(LOG_INFO, "configuration request of 02:5f:00:00:00:01 dropped: cap init "
                                  "failed, next attempt in 26 s\n"))
        << log.dump();
    korvex_handle_re_config_request(spoofed(2).data());
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    debug = 1;
    korvex_handle_re_config_request(spoofed(3).data());
    EXPECT_TRUE(log.has(LOG_DEBUG, "configuration request of 02:5f:00:00:00:03 dropped: cap init "
                                   "failed moments ago\n"))
        << log.dump();
    debug = 0;

    clock.now += KORVEX_CAP_INIT_RETRY;
    korvex_handle_re_config_request(spoofed(4).data());
    EXPECT_EQ(log.count("korvex_cap_init failed!"), 1u) << "the next pause";
    log.clear();
    korvex_handle_re_config_request(spoofed(5).data());
    EXPECT_TRUE(log.has(LOG_INFO, "configuration request of 02:5f:00:00:00:05 dropped: cap init "
                                  "failed, next attempt in 30 s\n"))
        << log.dump();
}

// One spoofed node-type-2 probe on a CAP without a backhaul fails the CAP
// initialisation; the operator then configures the backhaul. A genuine RE
// reporting every second (each report within 4 s of the previous one) is
// served at its first report after the pause, as one reporting every 5 s
// is: the requests the pause dropped do not count as handled.
TEST_F(CapTest, GenuineReIsServedRightAfterThePauseWhateverItsPeriod)
{
    for (int period : {1, 2, 5}) {
        SCOPED_TRACE("reporting every " + std::to_string(period) + " s");
        AgentListDestory();
        korvex_candidate_offers_clear();
        korvex_local_config_valid = 0;
        FakeDriver::calls.clear();
        log.clear();
        answer_no_backhaul();
        const int32_t failed_at = clock.now;
        AddNewAgentToList(spoofed(0).data(), 50, 2, "spoof", "SP", nullptr, 4, 0);
        ASSERT_EQ(log.count("korvex_cap_init failed!"), 1u) << log.dump();
        answer_config();

        int32_t served_at = -1;
        size_t offers = 0;
        for (int32_t t = period; t <= 40; t += period) {
            clock.now = failed_at + t;
            AddNewAgentToList(RE_MAC, -40, 2, "re-ssid", "KX-RE", nullptr, 4, 0);
            size_t n = FakeDriver::of(WLANIF_OP_SET_CONFIGS).size();
            if (n > offers && served_at < 0)
                served_at = t;
            offers = n;
        }
        EXPECT_EQ(served_at, KORVEX_CAP_INIT_RETRY) << log.dump();
        EXPECT_EQ(log.count("do cap init!\n"), 1u) << "configured: no second initialisation";
        if (period == 1) {
            EXPECT_EQ(offers, 1u) << "then the quiet rule holds";
        }
        uloop_timeout_cancel(&agentDetectTimer);
    }
}

// The platform announces the configured backhaul: the pause ends at once,
// for requests and for candidates' reads alike.
TEST_F(CapTest, BhChangeEndsThePause)
{
    answer_no_backhaul();
    AddNewAgentToList(spoofed(0).data(), 50, 2, "spoof", "SP", nullptr, 4, 0);
    korvex_prepare_configs_for_candidate(spoofed(1).data());
    ASSERT_EQ(log.count("korvex_cap_init failed!"), 1u) << log.dump();
    clock.now += 1;
    AddNewAgentToList(RE_MAC, -40, 2, "re-ssid", "KX-RE", nullptr, 4, 0);
    EXPECT_TRUE(FakeDriver::of(WLANIF_OP_SET_CONFIGS).empty());

    answer_config();
    ASSERT_EQ(korvex_bh_changed("wl0"), 0) << "the same name too";
    clock.now += 1;
    AddNewAgentToList(RE_MAC, -40, 2, "re-ssid", "KX-RE", nullptr, 4, 0);
    auto sets = FakeDriver::of(WLANIF_OP_SET_CONFIGS);
    ASSERT_EQ(sets.size(), 1u) << log.dump();
    EXPECT_EQ(std::memcmp(sets[0].data.data(), RE_MAC, 6), 0);
    uloop_timeout_cancel(&agentDetectTimer);

    // A candidate's read, held back by the last unready one, is due too.
    korvex_local_config_valid = 0;
    answer_no_backhaul();
    korvex_prepare_configs_for_candidate(spoofed(2).data());
    run->commands.clear();
    korvex_prepare_configs_for_candidate(spoofed(3).data());
    EXPECT_TRUE(run->commands.empty()) << "within the interval";
    answer_config();
    ASSERT_EQ(korvex_bh_changed("wl0"), 0);
    korvex_prepare_configs_for_candidate(spoofed(4).data());
    EXPECT_TRUE(log.has(LOG_INFO, "korvex_prepare_configs_for_candidate 02:5f:00:00:00:04 "
                                  "succeed!\n"))
        << log.dump();
}

// A CAP without a backhaul flooded with new node-type-1 MACs reads its
// configuration once per interval, not once per MAC.
TEST_F(CapTest, UnreadyConfigurationIsReadOncePerIntervalWhateverTheMacs)
{
    answer_no_backhaul();
    korvex_prepare_configs_for_candidate(spoofed(0).data());
    const size_t one_read = run->commands.size();
    ASSERT_GT(one_read, 0u);
    for (int i = 1; i < 300; ++i) {
        if (i % 100 == 0)
            clock.now += 1; // 300 probes in under the interval
        korvex_prepare_configs_for_candidate(spoofed(i).data());
    }
    EXPECT_EQ(run->commands.size(), one_read) << "one read for 300 MACs";
    EXPECT_EQ(log.count("backhaul not configured!"), 1u) << log.dump();

    clock.now += KORVEX_CONFIG_REREAD - 2;
    korvex_prepare_configs_for_candidate(spoofed(300).data());
    EXPECT_EQ(run->commands.size(), 2 * one_read) << "the interval is over";

    // Configured meanwhile: the first read after the interval serves, and
    // every candidate after it is served without a read.
    answer_config();
    clock.now += KORVEX_CONFIG_REREAD;
    run->commands.clear();
    korvex_prepare_configs_for_candidate(spoofed(301).data());
    korvex_prepare_configs_for_candidate(spoofed(302).data());
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 2u) << log.dump();
    EXPECT_EQ(run->count(INITTED_CMD), 1u) << "one read, then the valid copy";
}

namespace
{

// A CAP script during which another request comes in, as it would if the
// loop ran meanwhile.
class NestedRequestRunner : public korvex_test::RecordingRunner
{
  public:
    int system(const char *cmd) override
    {
        if (std::strcmp(cmd, CAP_SCRIPT) == 0 && nested++ == 0)
            korvex_handle_re_config_request(spoofed(99).data());
        return RecordingRunner::system(cmd);
    }
    int nested = 0;
};

} // namespace

TEST_F(CapTest, ARequestDuringAnInitialisationIsDropped)
{
    answer_no_backhaul();
    NestedRequestRunner script;
    script.answers = run->answers;
    KorvexCmdRunner *prev = korvex_set_cmd_runner(&script);
    FakeDriver::commands = &script.commands;
    korvex_handle_re_config_request(RE_MAC);
    korvex_set_cmd_runner(prev);
    FakeDriver::commands = &run->commands;
    EXPECT_EQ(script.nested, 1);
    EXPECT_EQ(script.count(CAP_SCRIPT), 1u);
    EXPECT_EQ(log.count("do cap init!\n"), 1u) << log.dump();
}

TEST_F(CapTest, AFailedLockCountsAsAnAttempt)
{
    answer_no_backhaul();
    foreign_lock(clock.now);
    for (int i = 0; i < 10; i++)
        korvex_handle_re_config_request(spoofed(i).data());
    EXPECT_EQ(log.count("korvex mesh do lock failed!\n"), 1u) << log.dump();
    EXPECT_EQ(run->count(LED_MESHING), 1u);
}

// One RSA-1024 block carries 117 bytes: a 32-character SSID with a
// 63-character key never fits. Said once for the configuration with the
// lengths and the room, never per candidate, never with the texts.
TEST_F(CapTest, SettingsTooLongForOneBlockAreSaidOncePerConfiguration)
{
    const std::string ssid(32, 's'), key = std::string(62, 'k') + "K";
    answer_config();
    run->answers["uci -q get 'wireless.bh5.ssid'"] = ssid + "\n";
    run->answers["uci -q get 'wireless.bh5.key'"] = key + "\n";
    const std::string line = "backhaul SSID of 32 and key of 63 characters do not fit one "
                             "encrypted offer: 95 together, room for 85\n";
    for (int i = 0; i < 50; i++)
        korvex_prepare_configs_for_candidate(spoofed(i).data());
    EXPECT_EQ(log.count(line), 1u) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, line));
    EXPECT_LE(log.count("config is too long!\n"), static_cast<size_t>(KORVEX_CANDIDATE_LOG_BURST));
    EXPECT_TRUE(FakeDriver::calls.empty()) << "no key fetched, nothing offered";

    // A node on the list brings its location label: less room, said once.
    ASSERT_NE(korvex_mesh_node_add(RE_MAC, nullptr, "default", MESH_NODE_TEMP), nullptr);
    for (int i = 0; i < 5; i++)
        korvex_handle_re_config_request(RE_MAC);
    EXPECT_EQ(log.count("backhaul SSID of 32 and key of 63 characters do not fit one encrypted "
                        "offer: 95 together, room for 74 beside a location label of 7 "
                        "characters\n"),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(line), 1u);

    // Another configuration is said again.
    korvex_local_config_valid = 0;
    run->answers["uci -q get 'wireless.bh5.key'"] = std::string(54, 'k') + "\n";
    korvex_prepare_configs_for_candidate(spoofed(60).data());
    EXPECT_EQ(log.count("backhaul SSID of 32 and key of 54 characters do not fit one encrypted "
                        "offer: 86 together, room for 85\n"),
              1u)
        << log.dump();
    EXPECT_FALSE(log.contains(key)) << "the key is never logged";
    EXPECT_FALSE(log.contains(std::string(54, 'k')));

    // One character less fits: offered, nothing said.
    korvex_local_config_valid = 0;
    run->answers["uci -q get 'wireless.bh5.key'"] = std::string(53, 'k') + "\n";
    log.clear();
    korvex_prepare_configs_for_candidate(spoofed(61).data());
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_CONFIGS).size(), 1u) << log.dump();
    EXPECT_FALSE(log.contains("do not fit"));
}

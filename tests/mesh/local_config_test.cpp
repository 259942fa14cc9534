/*
 * Checks how the backhaul settings are read through shell commands into korvex_local_config, and
 * how address and interface changes affect that copy. A scripted runner answers commands by their
 * exact text, so the strings built here must match the issued ones character for character. The
 * settings, their valid flag, the interface name and the netmode are globals shared by the tests,
 * and SetUp resets them before each one. Bus handlers are called directly, and their replies are
 * read back from FakeBus.
 */
#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>

#include <syslog.h>

#include <gtest/gtest.h>
#include "core/ubus_c.h"

#include "core/netmode.h"
#include "core/wlanif.h"
#include "mesh/local_config.h"
#include "fake_bus.h"
#include "test_support.h"

using namespace korvex_test;

namespace
{

const std::string kInitted = "uci -q get quorvane.common.INITTED";
const std::string kNetmode = "uci -q get quorvane.common.NETMODE";
const std::string kBand = "ostrel backhaul get band";
const std::string kIp = "uci -q get network.lan.ipaddr";

std::string iface_cmd(const std::string &band)
{
    return "uci -q get 'misc.backhauls.backhaul_" + band + "_ap_iface'";
}
std::string section_cmd(const std::string &ifname)
{
    // Inside single quotes the shell has no escape, so '\'' closes the string, adds a literal
    // quote and opens it again. For wl1 grep gets the pattern ifname='wl1', and cut turns
    // wireless.bh5.ifname='wl1' into wireless.bh5.
    return "uci show wireless | grep -w 'ifname='\\''" + ifname + "'\\''' | cut -d '.' -f1-2";
}

class LocalConfig : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // These globals outlive a test, so a flag or name left by an earlier one would change the
        // results here.
        korvex_local_config_valid = 0;
        memset(&korvex_local_config, 0, sizeof(korvex_local_config));
        snprintf(korvex_mesh_ifname, sizeof(korvex_mesh_ifname), "wl0");
        korvex_netmode_set(NETMODE_CAP);
        FakeBus::reset();
    }

    // A CAP set up completely, backhaul on band 5g, interface wl1.
    void script_cap(const std::string &ssid = "fake-bh-ssid",
                    const std::string &key = "fake-bh-key")
    {
        // The answers form a chain: the band 5g selects the interface query, its answer wl1 the
        // section query, and its answer wireless.bh5 the ssid and key queries. A test that changes
        // one link must script the links that follow from it.
        run.answer(kInitted, "YES\n");
        run.answer(kNetmode, "whc_cap\n");
        run.answer(kBand, "5g\n");
        run.answer(iface_cmd("5g"), "wl1\n");
        run.answer(section_cmd("wl1"), "wireless.bh5\n");
        run.answer("uci -q get 'wireless.bh5.ssid'", ssid + "\n");
        run.answer("uci -q get 'wireless.bh5.key'", key + "\n");
        run.answer(kIp, "192.168.1.1\n");
    }

    ScopedRunner run;
    LogCapture log;
};

TEST_F(LocalConfig, InittedAnswers)
{
    struct {
        // Only the first three letters count, in either case: YESTERDAY passes, while YE is too
        // short.
        const char *answer;
        int initted;
    } cases[] = {{"yes\n", 1}, {"YES\n", 1}, {"Yes", 1}, {"YESTERDAY\n", 1},
                 {"YE\n", 0},  {"NO\n", 0},  {"", 0}};
    for (const auto &c : cases) {
        run.answer(kInitted, c.answer);
        EXPECT_EQ(korvex_is_initted(), c.initted) << c.answer;
    }
    // An empty answer is a command that ran and printed nothing, so it means no without an error.
    // std::nullopt is a capture that failed, and only that is logged.
    EXPECT_FALSE(log.contains("get initted failed"));

    run.answer(kInitted, std::nullopt);
    EXPECT_EQ(korvex_is_initted(), 0);
    EXPECT_TRUE(log.has(LOG_ERR, "get initted failed, maybe not initted yet\n"));
}

TEST_F(LocalConfig, NetmodeAnswers)
{
    run.answer(kNetmode, "whc_re\n");
    EXPECT_EQ(korvex_get_netmode(), 0);
    EXPECT_EQ(korvex_netmode_get(), NETMODE_RE);
    EXPECT_TRUE(log.has(LOG_INFO, "netmode whc_re\n"));

    // The mode is still RE from the step above, so reading CAP shows that lanapmode was mapped to
    // it.
    run.answer(kNetmode, "lanapmode\n");
    EXPECT_EQ(korvex_get_netmode(), 0);
    EXPECT_EQ(korvex_netmode_get(), NETMODE_CAP);

    // Starting from RE keeps the CAP left by the previous step from passing for a result.
    korvex_netmode_set(NETMODE_RE);
    run.answer(kNetmode, "whc_cap\n");
    EXPECT_EQ(korvex_get_netmode(), 0);
    EXPECT_EQ(korvex_netmode_get(), NETMODE_CAP);

    korvex_netmode_set(NETMODE_RE);
    // Unlike the INITTED answer, the netmode is matched with its case. An unknown word returns -1
    // and leaves the stored mode as it was.
    run.answer(kNetmode, "WHC_CAP\n");
    EXPECT_EQ(korvex_get_netmode(), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "unknown netmode: WHC_CAP\n"));
    EXPECT_EQ(korvex_netmode_get(), NETMODE_RE);

    run.answer(kNetmode, "");
    EXPECT_EQ(korvex_get_netmode(), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_get_netmode failed!\n"));

    run.answer(kNetmode, std::nullopt);
    EXPECT_EQ(korvex_get_netmode(), -1);
}

TEST_F(LocalConfig, UpperCaseNetmodeLeavesCapNotSetUp)
{
    script_cap();
    // Answering a command again replaces its scripted answer, so the netmode is the one thing
    // wrong in an otherwise complete setup.
    run.answer(kNetmode, "WHC_CAP\n");
    korvex_netmode_set(NETMODE_RE);
    // korvex_config_init returns 1 for a node that is not set up, 0 for a full read and -1 when a
    // later query fails.
    EXPECT_EQ(korvex_config_init(), 1);
    EXPECT_TRUE(log.has(LOG_ERR, "get netmode failed, maybe not initted!\n"));
    EXPECT_EQ(korvex_netmode_get(), NETMODE_RE);
    EXPECT_EQ(korvex_local_config_valid, 0);
}

TEST_F(LocalConfig, NotInittedIsNotSetUp)
{
    script_cap();
    run.answer(kInitted, "NO\n");
    EXPECT_EQ(korvex_config_init(), 1);
    EXPECT_TRUE(log.has(LOG_ERR, "current node not initted yet, need init\n"));
    EXPECT_EQ(korvex_local_config_valid, 0);
}

TEST_F(LocalConfig, CompleteRead)
{
    script_cap();
    EXPECT_EQ(korvex_config_init(), 0);
    EXPECT_EQ(korvex_local_config_valid, 1);
    EXPECT_STREQ(korvex_local_config.ssid_bh, "fake-bh-ssid");
    EXPECT_STREQ(korvex_local_config.pswd_bh, "fake-bh-key");
    // No scripted command supplies psk2; it does not come from the answers.
    EXPECT_STREQ(korvex_local_config.mgmt_bh, "psk2");
    EXPECT_STREQ(korvex_local_config.locate, "");
    const uint8_t want[4] = {192, 168, 1, 1};
    EXPECT_EQ(memcmp(&korvex_local_config.ipaddr, want, 4), 0);
    // The key never reaches a log.
    EXPECT_FALSE(log.contains("fake-bh-key"));
}

TEST_F(LocalConfig, UciCommandsInOrder)
{
    script_cap();
    BackhaulConfig cfg = {};
    ASSERT_EQ(korvex_get_uci_config(&cfg), 0);
    // The order is fixed because each command is built from the answer to the one before. INITTED,
    // NETMODE and the address are not asked for at this level.
    std::vector<std::string> want = {kBand, iface_cmd("5g"), section_cmd("wl1"),
                                     "uci -q get 'wireless.bh5.ssid'",
                                     "uci -q get 'wireless.bh5.key'"};
    EXPECT_EQ(run.captures, want);
}

TEST_F(LocalConfig, NoWirelessSectionIsNotConfigured)
{
    script_cap();
    run.answer(section_cmd("wl1"), "");
    BackhaulConfig cfg = {};
    // A missing section is reported as 1, not -1, and korvex_config_init passes that on, so
    // callers can tell unconfigured from failed.
    EXPECT_EQ(korvex_get_uci_config(&cfg), 1);
    EXPECT_TRUE(log.has(LOG_ERR, "backhaul not configured!"));
    EXPECT_EQ(korvex_config_init(), 1);
    EXPECT_EQ(korvex_local_config_valid, 0);
}

TEST_F(LocalConfig, NoInterfaceNameIsNotConfigured)
{
    script_cap();
    run.answer(iface_cmd("5g"), "");
    // The section query for an empty name is scripted as well, so the outcome is the same whether
    // or not that query is made.
    run.answer(section_cmd(""), "");
    BackhaulConfig cfg = {};
    EXPECT_EQ(korvex_get_uci_config(&cfg), 1);
}

TEST_F(LocalConfig, LongSsidAndKeyAreCut)
{
    // Both values are longer than their fields take: 40 characters are cut to 32 and 70 to 64. The
    // cut is no error, and the strings stay terminated.
    std::string ssid(40, 's');
    std::string key(70, 'k');
    script_cap(ssid, key);
    BackhaulConfig cfg = {};
    ASSERT_EQ(korvex_get_uci_config(&cfg), 0);
    EXPECT_EQ(std::string(cfg.ssid_bh), ssid.substr(0, 32));
    EXPECT_EQ(std::string(cfg.pswd_bh), key.substr(0, 64));
}

TEST_F(LocalConfig, FailingBandQueryFallsBackTo5g)
{
    script_cap();
    run.answer(kBand, "");
    BackhaulConfig cfg = {};
    EXPECT_EQ(korvex_get_uci_config(&cfg), 0);
    EXPECT_TRUE(run.ran(iface_cmd("5g")));

    // A capture that fails outright takes the same fallback as one that prints nothing. This
    // differs from the key query, where a failure ends the read with -1.
    run.answer(kBand, std::nullopt);
    run.captures.clear();
    EXPECT_EQ(korvex_get_uci_config(&cfg), 0);
    EXPECT_TRUE(run.ran(iface_cmd("5g")));
}

TEST_F(LocalConfig, OtherBandIsUsed)
{
    script_cap();
    run.answer(kBand, "2g\n");
    // The interface and section for 2g need answers of their own, since script_cap covers only 5g.
    // The ssid and key of bh2 have none, and the read still returns 0.
    run.answer(iface_cmd("2g"), "wl0\n");
    run.answer(section_cmd("wl0"), "wireless.bh2\n");
    BackhaulConfig cfg = {};
    EXPECT_EQ(korvex_get_uci_config(&cfg), 0);
    EXPECT_TRUE(run.ran("uci -q get 'wireless.bh2.ssid'"));
}

TEST_F(LocalConfig, ToolTextCannotAddCommands)
{
    script_cap();
    // The band lands inside single quotes, where the shell takes the semicolon as plain text. The
    // interface name holds a quote itself, so that quote must appear as '\'' in the next command,
    // which keeps $(reboot) inside quotes too.
    run.answer(kBand, "5g;reboot\n");
    run.answer(iface_cmd("5g;reboot"), "wl1'$(reboot)\n");
    BackhaulConfig cfg = {};
    korvex_get_uci_config(&cfg);
    EXPECT_TRUE(run.ran("uci -q get 'misc.backhauls.backhaul_5g;reboot_ap_iface'"));
    EXPECT_TRUE(run.ran("uci show wireless | grep -w 'ifname='\\''wl1'\\''$(reboot)'\\''' | cut "
                        "-d '.' -f1-2"));
}

TEST_F(LocalConfig, FailedCaptureNamesTheCommand)
{
    script_cap();
    run.answer("uci -q get 'wireless.bh5.key'", std::nullopt);
    // The fields are filled in the global struct as they are read, ssid before key. A failure in
    // between leaves a partial copy, so korvex_local_config may be relied on only while the valid
    // flag is 1.
    EXPECT_EQ(korvex_config_init(), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "exec uci -q get 'wireless.bh5.key' failed!\n"));
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_get_uci_config failed!\n"));
    EXPECT_STREQ(korvex_local_config.ssid_bh, "fake-bh-ssid"); // written before stays
    EXPECT_EQ(korvex_local_config_valid, 0);
}

TEST_F(LocalConfig, UnsetIpaddr)
{
    script_cap();
    // An unset address is an empty capture that reaches inet_aton and is refused there, hence the
    // log line with nothing after "for". A failed capture below gets the other message.
    run.answer(kIp, "");
    uint32_t ip = 7;
    EXPECT_EQ(korvex_get_localip(&ip), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "inet_aton failed for \n"));
    EXPECT_EQ(korvex_config_init(), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_get_localip failed!\n"));
    EXPECT_EQ(korvex_local_config_valid, 0);

    run.answer(kIp, std::nullopt);
    EXPECT_EQ(korvex_get_localip(&ip), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_get_localip failed!\n"));
}

TEST_F(LocalConfig, IpChanged)
{
    korvex_ip_changed(); // flag 0: nothing runs
    EXPECT_TRUE(run.commands.empty());

    script_cap();
    ASSERT_EQ(korvex_config_init(), 0);
    // Only the address query is scripted anew. The handler compares with the stored address,
    // replaces it and keeps the flag at 1.
    run.answer(kIp, "10.0.0.1\n");
    korvex_ip_changed();
    EXPECT_TRUE(log.has(LOG_INFO, "korvex_ip_changed: old_ip=192.168.1.1, new_ip=10.0.0.1\n"));
    const uint8_t want[4] = {10, 0, 0, 1};
    EXPECT_EQ(memcmp(&korvex_local_config.ipaddr, want, 4), 0);
    EXPECT_EQ(korvex_local_config_valid, 1);

    // Text that is no address clears the flag, so the old settings no longer count as valid.
    run.answer(kIp, "garbage\n");
    korvex_ip_changed();
    EXPECT_EQ(korvex_local_config_valid, 0);
}

TEST_F(LocalConfig, BhChanged)
{
    EXPECT_EQ(korvex_bh_changed(nullptr), -1);

    snprintf(korvex_mesh_ifname, sizeof(korvex_mesh_ifname), "wl10");
    // The flag is set by hand so that the steps below can show which calls clear it.
    korvex_local_config_valid = 1;
    EXPECT_EQ(korvex_bh_changed("wl10"), 0);
    EXPECT_EQ(korvex_local_config_valid, 1);
    // An empty name is accepted but changes nothing, just like the current name.
    EXPECT_EQ(korvex_bh_changed(""), 0);
    EXPECT_EQ(korvex_local_config_valid, 1);
    EXPECT_STREQ(korvex_mesh_ifname, "wl10");

    // A really new name replaces the old one and clears the flag, because the stored settings
    // belonged to the former interface.
    EXPECT_EQ(korvex_bh_changed("wl2"), 0);
    EXPECT_STREQ(korvex_mesh_ifname, "wl2");
    EXPECT_EQ(korvex_local_config_valid, 0);
    EXPECT_TRUE(log.has(LOG_INFO, "korvex_bh_changed: wl10 --> wl2\n"));

    korvex_local_config_valid = 1;
    // The name needs room for its terminator, so 31 characters are the most that fit and 32 are
    // refused. A refusal leaves both name and flag untouched.
    std::string n32(32, 'w');
    EXPECT_EQ(korvex_bh_changed(n32.c_str()), -1);
    EXPECT_TRUE(log.has(LOG_ERR,
                        "korvex_bh_changed: new ifname " + n32 + " is too long, max 32, cur 32\n"));
    EXPECT_STREQ(korvex_mesh_ifname, "wl2");
    EXPECT_EQ(korvex_local_config_valid, 1);

    std::string n31(31, 'w');
    EXPECT_EQ(korvex_bh_changed(n31.c_str()), 0);
    EXPECT_EQ(std::string(korvex_mesh_ifname), n31);
}

// The int32 member "ret" of the reply the handler sent.
int reply_ret(const std::vector<uint8_t> &raw)
{
    static const struct blobmsg_policy pol[] = {{.name = "ret", .type = BLOBMSG_TYPE_INT32}};
    struct blob_attr *tb[1] = {};
    auto *msg = reinterpret_cast<struct blob_attr *>(const_cast<uint8_t *>(raw.data()));
    // blob_data skips the outer header, leaving the members that blobmsg_parse walks. tb[0] stays
    // null if ret is absent or has another type.
    blobmsg_parse(pol, 1, tb, blob_data(msg), blob_len(msg));
    // -1000 marks a missing ret and differs from the 1, 0 and -1 expected by the tests. The cast
    // turns the unsigned 0xffffffff back into -1.
    return tb[0] ? static_cast<int>(blobmsg_get_u32(tb[0])) : -1000;
}

TEST_F(LocalConfig, IpChangedMethodAlwaysRepliesOne)
{
    // Nothing has been read yet and the flag is 0, still the reply carries 1.
    EXPECT_EQ(korvex_ubus_ip_changed(nullptr, nullptr, nullptr, "ip_changed", nullptr), 0);
    ASSERT_EQ(FakeBus::replies.size(), 1u);
    EXPECT_EQ(reply_ret(FakeBus::replies[0]), 1);
}

// A runner whose captures run out of memory.
struct ThrowingRunner : KorvexCmdRunner {
    int system(const char *) override { return 0; }
    std::optional<std::string> capture(const char *, size_t) override { throw std::bad_alloc(); }
};

TEST_F(LocalConfig, IpChangedMethodKeepsExceptionsFromTheBus)
{
    script_cap();
    // The first read uses the normal runner so that the flag is 1 and the handler has a reason to
    // query the address.
    ASSERT_EQ(korvex_config_init(), 0);
    ThrowingRunner thrower;
    KorvexCmdRunner *prev = korvex_set_cmd_runner(&thrower);
    // Starting at -1 shows that the 0 checked below really came from the handler.
    int st = -1;
    EXPECT_NO_THROW(st = korvex_ubus_ip_changed(nullptr, nullptr, nullptr, "ip_changed", nullptr));
    // The runner is put back before any ASSERT can leave the test, since thrower is a local object
    // and the global pointer would outlive it.
    korvex_set_cmd_runner(prev);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(FakeBus::replies.size(), 1u);
    EXPECT_EQ(reply_ret(FakeBus::replies[0]), 1);
    EXPECT_EQ(korvex_local_config_valid, 0);
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_ubus_ip_changed: out of memory\n"));
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_get_localip failed!\n"));
}

TEST_F(LocalConfig, BhChangeMethod)
{
    static struct blob_buf b;
    blob_buf_init(&b, 0);
    // A message without ifname is refused through the bus status alone, and no reply is sent.
    EXPECT_EQ(korvex_ubus_bh_change(nullptr, nullptr, nullptr, "bh_change", b.head),
              UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(LOG_ERR, "Cannot find bh_ifname in message\n"));
    EXPECT_TRUE(FakeBus::replies.empty());

    snprintf(korvex_mesh_ifname, sizeof(korvex_mesh_ifname), "wl10");
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "ifname", "wl2");
    EXPECT_EQ(korvex_ubus_bh_change(nullptr, nullptr, nullptr, "bh_change", b.head), 0);
    ASSERT_EQ(FakeBus::replies.size(), 1u);
    EXPECT_EQ(reply_ret(FakeBus::replies[0]), 0);
    EXPECT_STREQ(korvex_mesh_ifname, "wl2");

    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "ifname", std::string(32, 'x').c_str());
    // A name that is too long is still a well-formed request: the bus status is 0 and the -1
    // travels in ret.
    EXPECT_EQ(korvex_ubus_bh_change(nullptr, nullptr, nullptr, "bh_change", b.head), 0);
    ASSERT_EQ(FakeBus::replies.size(), 2u);
    EXPECT_EQ(reply_ret(FakeBus::replies[1]), -1);

    // An ifname of another type counts as absent.
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "ifname", 5);
    EXPECT_EQ(korvex_ubus_bh_change(nullptr, nullptr, nullptr, "bh_change", b.head),
              UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FakeBus::replies.size(), 2u);
}

} // namespace

// The join start: update_cap, the probe-response event, the checks and
// failures of korvex_handle_cap_config_response and the own-MAC lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "core/ubus_c.h"

#include "core/clock.h"
#include "core/cmd.h"
#include "core/mesh_lock.h"
#include "mesh/re_join.h"
#include "mesh/re_join_start.h"
#include "rejoin_support.h"

using namespace rejoin_test;

namespace
{

// Adds to JoinTest a call of the bus handler with real blobmsg arguments, a driver block that
// decrypts, and a bounded read of the band held in the shared join context.
class StartTest : public JoinTest
{
  protected:
    // Builds the message the way a bus caller would and returns the handler's status. A null
    // argument is left out of the message entirely, which is how the tests make a missing field.
    int update_cap(const char *mac, const char *band)
    {
        // Must start zeroed: blob_buf_init keeps any buffer pointer and grow hook it finds in the
        // struct.
        blob_buf b{};
        blob_buf_init(&b, 0);
        if (mac)
            blobmsg_add_string(&b, "mac", mac);
        if (band)
            blobmsg_add_string(&b, "band", band);
        int st = korvex_update_cap(nullptr, nullptr, nullptr, "update_cap", b.head);
        // Freed only after the call, since b.head points into this buffer while the handler parses
        // it.
        blob_buf_free(&b);
        return st;
    }
    // Must run before the offer: the handler fetches and decrypts the block before it returns, so
    // a block set later is not seen.
    void arm_block() { DriverOps::block = encrypt_for_self(element_block(default_cfg())); }
    std::string ctx_band()
    {
        // strnlen stops at the array's size, so a band that fills the field without a terminator
        // is not read past its end.
        return std::string(korvex_reconn_ctx.band,
                           strnlen(korvex_reconn_ctx.band, sizeof(korvex_reconn_ctx.band)));
    }
};

TEST_F(StartTest, UpdateCapWithBandLooksUpThatBand)
{
    arm_block();
    EXPECT_EQ(update_cap("02:11:22:33:44:55", "5g"), 0);
    EXPECT_NE(state(), RE_JOIN_IDLE); // 1 or already 3: the worker waits for the CAP
    EXPECT_EQ(DriverOps::configs_calls, 1);
    // These addresses are checked before wait_idle because the handler fills the context on the
    // calling thread, before it returns.
    EXPECT_EQ(std::memcmp(DriverOps::configs_mac.data(), CAP_MAC, 6), 0);
    EXPECT_EQ(std::memcmp(korvex_reconn_ctx.cap_mac, CAP_MAC, 6), 0);
    EXPECT_EQ(std::memcmp(korvex_reconn_ctx.own_mac, OWN_MAC, 6), 0);
    ASSERT_TRUE(wait_idle());

    auto cmds = runner.recorded();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "uci -q get misc.wireless.ifname_'5G'");
    EXPECT_EQ(cmds[1], "tolvik 'wl1'");
    auto rc = runner.with_prefix("/usr/sbin/vorlink.sh re_connect ");
    ASSERT_EQ(rc.size(), 1u);
    // The last five characters are a space and '5g' with its quotes. The script gets the band as
    // the caller wrote it; only the interface lookup uses upper case.
    EXPECT_EQ(rc[0].substr(rc[0].size() - 5), " '5g'");
    EXPECT_EQ(initted(), 1);
}

TEST_F(StartTest, UpdateCapWithoutBandIsRefused)
{
    // 2 is UBUS_STATUS_INVALID_ARGUMENT. Each of the two calls lacks a different field, and both
    // log the same line, hence the count of 2 below.
    EXPECT_EQ(update_cap("02:11:22:33:44:55", nullptr), 2);
    EXPECT_EQ(update_cap(nullptr, "5g"), 2);
    EXPECT_EQ(log->occurrences("Cannot find cap mac or band in message\n"), 2u);
    EXPECT_EQ(DriverOps::configs_calls, 0);
    EXPECT_TRUE(runner.recorded().empty());
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(StartTest, UpdateCapArgumentOfAnotherTypeCountsAsMissing)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "mac", "02:11:22:33:44:55");
    // The band is present, but as a number. The handler treats it like an absent one: same status,
    // same log line.
    blobmsg_add_u32(&b, "band", 5);
    EXPECT_EQ(korvex_update_cap(nullptr, nullptr, nullptr, "update_cap", b.head), 2);
    blob_buf_free(&b);
    EXPECT_TRUE(log->contains("Cannot find cap mac or band in message\n"));
}

TEST_F(StartTest, UpdateCapWithBadMacIsRefused)
{
    EXPECT_EQ(update_cap("zz:11:22:33:44:55", "5g"), 2);
    EXPECT_TRUE(log->contains("MAC zz:11:22:33:44:55 in wrong format\n"));
    EXPECT_EQ(DriverOps::configs_calls, 0);
    EXPECT_EQ(state(), RE_JOIN_IDLE);
}

TEST_F(StartTest, BandTextIsQuotedInTheLookup)
{
    arm_block();
    // The bus caller still gets 0 although the join does not start: a failed interface lookup
    // shows only in the log and in the idle state.
    EXPECT_EQ(update_cap("02:11:22:33:44:55", "5g';x"), 0);
    // The quote in the band becomes '\'' (close, escaped quote, reopen), so ;X stays inside the
    // shell word and cannot begin a second command.
    EXPECT_EQ(runner.recorded().at(0), "uci -q get misc.wireless.ifname_'5G'\\'';X'");
    EXPECT_TRUE(log->contains("uci -q get misc.wireless.ifname_'5G'\\'';X' failed!\n"));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(StartTest, LongBandIsCutTo15Characters)
{
    arm_block();
    // The text has 19 characters. The context keeps the first 15, and the lookup uses that cut
    // text in upper case, not the full one.
    EXPECT_EQ(update_cap("02:11:22:33:44:55", "5g-band-name-longer"), 0);
    EXPECT_EQ(ctx_band(), "5g-band-name-lo");
    EXPECT_EQ(runner.recorded().at(0), "uci -q get misc.wireless.ifname_'5G-BAND-NAME-LO'");
}

TEST_F(StartTest, ProbeResponseUsesTheBackhaulBandOr5G)
{
    arm_block();
    uint8_t mac[6];
    std::memcpy(mac, CAP_MAC, 6);
    event_tarnel_proberesp(0, mac);
    EXPECT_TRUE(log->contains("event_tarnel_proberesp macaddr 02:11:22:33:44:55!\n"));
    EXPECT_NE(state(), RE_JOIN_IDLE); // 1 or already 3: the worker waits for the CAP
    // The 5G fallback serves the interface lookup only; it is not written back to the context.
    EXPECT_EQ(ctx_band(), "");
    ASSERT_TRUE(wait_idle());
    auto cmds = runner.recorded();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "ostrel backhaul get band");
    EXPECT_EQ(cmds[1], "uci -q get misc.wireless.ifname_'5G'");
    auto rc = runner.with_prefix("/usr/sbin/vorlink.sh re_connect ");
    ASSERT_EQ(rc.size(), 1u);
    // A space and two quotes: the empty band is still passed, as an empty last argument to the
    // script.
    EXPECT_EQ(rc[0].substr(rc[0].size() - 3), " ''");
}

TEST_F(StartTest, ProbeResponseTakesTheBandTheToolNames)
{
    arm_block();
    // The answer ends in a newline, yet the next command holds '2G' alone, so the line end is
    // stripped before the band is used.
    runner.answer("ostrel backhaul get band", "2g\n");
    runner.answer("uci -q get misc.wireless.ifname_'2G'", "wl0\n");
    runner.answer("tolvik 'wl0'", "02:aa:bb:cc:dd:02\n");
    uint8_t mac[6];
    std::memcpy(mac, CAP_MAC, 6);
    event_tarnel_proberesp(7, mac);
    EXPECT_NE(state(), RE_JOIN_IDLE); // 1 or already 3: the worker waits for the CAP
    // The last byte of wl0's address, which shows that the tool's band, not the 5G fallback, chose
    // the interface.
    EXPECT_EQ(korvex_reconn_ctx.own_mac[5], 0x02);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(runner.count("tolvik 'wl0'"), 1u);
}

TEST_F(StartTest, ProbeResponseWithoutDataIsIgnored)
{
    event_tarnel_proberesp(0, nullptr);
    EXPECT_TRUE(log->contains("event_tarnel_proberesp data = NULL\n"));
    EXPECT_EQ(DriverOps::configs_calls, 0);
    EXPECT_TRUE(runner.recorded().empty());
}

TEST_F(StartTest, SecondOfferWhileAJoinRunsChangesNothing)
{
    // A CAP that never answers keeps the worker in its exchange, so the later offers surely meet a
    // running join.
    cap->otherwise = Answer::None;
    arm_block();
    ASSERT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), 0);
    ASSERT_TRUE(run_until([this] { return state() == RE_JOIN_SYNCING; }, 3000));
    // Only the interface lookups are counted: the worker goes on running commands of its own, so
    // the total may grow without a second join.
    size_t ncmds = runner.count_prefix("uci -q get misc.wireless");
    std::string lock = read_file(KORVEX_MESH_LOCK_FILE);

    const uint8_t other[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    // An ignored offer returns 0, not -1: to the caller it is no failure.
    EXPECT_EQ(korvex_handle_cap_config_response(other, "2g"), 0);
    uint8_t ev[6];
    std::memcpy(ev, other, 6);
    event_tarnel_proberesp(0, ev);
    EXPECT_EQ(DriverOps::configs_calls, 1);
    EXPECT_EQ(std::memcmp(korvex_reconn_ctx.cap_mac, CAP_MAC, 6), 0);
    EXPECT_EQ(ctx_band(), "5g");
    EXPECT_EQ(runner.count_prefix("uci -q get misc.wireless"), ncmds);
    // The stamp is unchanged too, so an ignored offer does not renew the lock of the running join.
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), lock);
    EXPECT_EQ(state(), RE_JOIN_SYNCING);
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(log->contains("init sync timeout\n"));
}

TEST_F(StartTest, InitialisedRouterIgnoresOffers)
{
    korvex_re_join_set_initted(1);
    arm_block();
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), 0);
    EXPECT_EQ(DriverOps::configs_calls, 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
    // The flag is set through a free function, not held in this test object, so it is cleared
    // again; left at 1, it would make later offers be ignored.
    korvex_re_join_set_initted(0);
}

TEST_F(StartTest, ForeignMeshLockRefusesTheOffer)
{
    // Fresh, and not the stamp this process wrote last (that one is its own).
    long foreign = long(uptime()) - 5;
    // With an uptime of 1000 the stamp is 995; had this process last written 995 itself, 994 is
    // used, so that the lock counts as another's.
    if (foreign == korvex_mesh_lock_stamp)
        foreign--;
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%ld\n", foreign);
    FILE *f = std::fopen(KORVEX_MESH_LOCK_FILE, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(stamp, f);
    std::fclose(f);

    arm_block();
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), -1);
    EXPECT_TRUE(log->contains("get mesh lock failed, retry!\n"));
    // The refused offer must neither overwrite nor delete a lock it does not hold.
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp);
    // The lock is tried before the driver is asked, so a refusal costs no driver call.
    EXPECT_EQ(DriverOps::configs_calls, 0);
    EXPECT_EQ(state(), RE_JOIN_IDLE);
}

TEST_F(StartTest, DriverWithoutConfigurationReleasesTheLock)
{
    DriverOps::configs_fail = true;
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), -1);
    EXPECT_TRUE(log->contains("get configs for 02:11:22:33:44:55 from kernel failed!\n"));
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
}

// A runner whose captures run out of memory: the own-MAC lookup throws.
struct OutOfMemoryRunner : KorvexCmdRunner {
    int system(const char *) override { return 0; }
    std::optional<std::string> capture(const char *, size_t) override { throw std::bad_alloc(); }
};

// Out of memory between the lock and the worker's start: both entries
// report it, neither lets it into C, and the lock is released, so the next
// offer may join.
TEST_F(StartTest, OutOfMemoryBeforeTheWorkerReleasesTheLock)
{
    arm_block();
    OutOfMemoryRunner oom;
    // The runner is global and oom is a local, so it must be put back before this scope ends. The
    // checks in between are EXPECT, not ASSERT, so a failing one cannot return early and skip
    // that.
    KorvexCmdRunner *prev = korvex_set_cmd_runner(&oom);
    int st = 0;
    EXPECT_NO_THROW(st = update_cap("02:11:22:33:44:55", "5g"));
    // Noted after each entry, so that a lock left behind is blamed on the right one.
    bool lock_after_bus = file_exists(KORVEX_MESH_LOCK_FILE);
    uint8_t ev[6];
    std::memcpy(ev, CAP_MAC, 6);
    EXPECT_NO_THROW(event_tarnel_proberesp(0, ev));
    bool lock_after_event = file_exists(KORVEX_MESH_LOCK_FILE);
    korvex_set_cmd_runner(prev);

    // Unlike a failed lookup, which the bus caller sees as 0, running out of memory is reported as
    // an error status.
    EXPECT_EQ(st, UBUS_STATUS_UNKNOWN_ERROR);
    EXPECT_TRUE(log->has(LOG_ERR, "korvex_update_cap: out of memory\n"));
    EXPECT_TRUE(log->has(LOG_ERR, "event_tarnel_proberesp: out of memory\n"));
    EXPECT_FALSE(lock_after_bus);
    EXPECT_FALSE(lock_after_event);
    // One driver call for each entry: both got past the lock and the driver before the capture
    // threw, and the second was not taken for an offer during a running join.
    EXPECT_EQ(DriverOps::configs_calls, 2);
    EXPECT_EQ(state(), RE_JOIN_IDLE);

    EXPECT_EQ(update_cap("02:11:22:33:44:55", "5g"), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(initted(), 1);
}

TEST_F(StartTest, BlockForAnotherKeyIsRefused)
{
    // The driver lookup succeeds, but these bytes were not encrypted for this router, so the
    // decrypt step fails.
    DriverOps::block.fill(0x5a);
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), -1);
    EXPECT_TRUE(log->contains("korvex_mesh_rsa_decrypt for 02:11:22:33:44:55 failed!\n"));
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
}

TEST_F(StartTest, UndecodableBlockFailsSilently)
{
    // Encrypted for this router, so decryption passes and the decoding of the content fails. No
    // command is run, which places decoding before the own-MAC lookup.
    DriverOps::block = encrypt_for_self({0, '1', ',', '4', '#', 1, 2, 3, 4});
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), -1);
    EXPECT_FALSE(log->contains("failed"));
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_TRUE(runner.recorded().empty());
    EXPECT_EQ(state(), RE_JOIN_IDLE);
}

TEST_F(StartTest, MissingInterfaceNameFails)
{
    arm_block();
    // An empty answer counts as a failed command, and the log names that command.
    runner.answer("uci -q get misc.wireless.ifname_'5G'", "");
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), -1);
    EXPECT_TRUE(log->contains("uci -q get misc.wireless.ifname_'5G' failed!\n"));
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
}

TEST_F(StartTest, MacTextOfAnotherLengthFails)
{
    arm_block();
    // 16 characters instead of the 17 of a full MAC text, so it is refused by length and logged.
    runner.answer("tolvik 'wl1'", "02:aa:bb:cc:dd:1\n");
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), -1);
    EXPECT_TRUE(log->contains("tolvik 'wl1' failed!\n"));
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(StartTest, UnparsableMacTextFailsWithoutLog)
{
    arm_block();
    // The length is right at 17 characters, so the check above passes and the parser refuses it;
    // this path returns -1 without a log line.
    runner.answer("tolvik 'wl1'", "zz:aa:bb:cc:dd:01\n");
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), -1);
    EXPECT_FALSE(log->contains("failed"));
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(state(), RE_JOIN_IDLE);
}

TEST_F(StartTest, MissingArgumentsAreInvalid)
{
    EXPECT_EQ(korvex_handle_cap_config_response(nullptr, "5g"), -1);
    EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, nullptr), -1);
    EXPECT_EQ(log->occurrences("[korvex_handle_cap_config_response]: invalid param!\n"), 2u);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(StartTest, OwnMacLookupUppercasesAndFallsBackTo5G)
{
    uint8_t out[6] = {0};
    // Success is reported by returning the caller's own buffer. A null band makes the function ask
    // the backhaul tool first.
    EXPECT_EQ(korvex_get_own_mac(out, nullptr), out);
    EXPECT_EQ(std::memcmp(out, OWN_MAC, 6), 0);
    auto cmds = runner.recorded();
    // An exact count is possible here because no join was started and no worker adds commands.
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "ostrel backhaul get band");
    EXPECT_EQ(cmds[1], "uci -q get misc.wireless.ifname_'5G'");
    EXPECT_EQ(cmds[2], "tolvik 'wl1'");
}

} // namespace

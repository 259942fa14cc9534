// Mesh init and shutdown: the interface wait, the key and the join list
// handed to the driver, the suite CAP rule and the order of shutdown.
#include "pairing_fixture.h"

#include <vector>
#include <cstring>

#include "mesh/re_join.h"

using namespace pairing_test;

namespace
{

const uint8_t SUITE1[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
const uint8_t SUITE1_OBS[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x02};
const uint8_t SUITE2[6] = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x01};

SuitMacsRecord suit_record(const DriverCall &c)
{
    SuitMacsRecord rec{};
    EXPECT_EQ(c.data.size(), sizeof rec);
    // Copying avoids reading the record through a pointer that may be misaligned. The length is
    // bounded by both sizes, so a call with the wrong size fails the check above without
    // overrunning, and the rest stays zero.
    std::memcpy(&rec, c.data.data(), std::min(c.data.size(), sizeof rec));
    return rec;
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

class MeshInitTest : public PairingTest
{
  protected:
    void answer_suites()
    {
        // Two suites with three addresses in all: suite 1 answers on wl0 and wl2, suite 2 on wl0
        // only.
        run->answers[SUITES_CMD] = "2\n";
        run->answers["tolvik peer1 wl0 2>/dev/null"] = "02:aa:00:00:00:01\n";
        run->answers["tolvik peer1 wl2 2>/dev/null"] = "02:aa:00:00:00:02\n";
        run->answers["tolvik peer2 wl0 2>/dev/null"] = "02:bb:00:00:00:01\n";
    }
};

} // namespace

TEST_F(MeshInitTest, InterfaceCheckReadsTheKernelFlags)
{
    // A fresh network namespace: its loopback exists and is down.
    EXPECT_EQ(korvex_check_interface_ifup("lo"), 0);
    // A missing interface gives -1, apart from the 0 of one that exists but is down.
    EXPECT_EQ(korvex_check_interface_ifup("nosuch0"), -1);
    FakeIfup::script["wl0"] = {1};
    EXPECT_EQ(korvex_check_interface_ifup("wl0"), 1);
}

TEST_F(MeshInitTest, InterfaceCheckCutsTheNameTo15Characters)
{
    // Linux interface names take 16 bytes with the terminator, so the 26 letters are looked up as
    // the first 15, ending in o.
    FakeIfup::script["abcdefghijklmno"] = {1};
    EXPECT_EQ(korvex_check_interface_ifup("abcdefghijklmnopqrstuvwxyz"), 1);
    EXPECT_EQ(FakeIfup::checks["abcdefghijklmno"], 1);
}

TEST_F(MeshInitTest, WaitReturnsAtOnceWhenUp)
{
    EXPECT_EQ(korvex_wait_interface_ifup("wl0"), 0);
    EXPECT_EQ(FakeIfup::checks["wl0"], 1);
    EXPECT_TRUE(tb.sleeps().empty());
}

TEST_F(MeshInitTest, WaitGoesOnAtTheEighthCheck)
{
    // Up 20 s after start with checks 3 s apart: the eighth check sees it.
    FakeIfup::script["wl0"] = {0, -1, 0, 0, 0, 0, 0, 1};
    // The checks fall at 0, 3, 6 and so on up to 21 s, with seven sleeps between eight checks. The
    // -1 in second place does not end the wait.
    EXPECT_EQ(korvex_wait_interface_ifup("wl0"), 0);
    EXPECT_EQ(FakeIfup::checks["wl0"], 8);
    EXPECT_EQ(tb.sleeps(), std::vector<int>(7, 3000));
    EXPECT_FALSE(log.contains("get interface status error"));
}

TEST_F(MeshInitTest, WaitGivesUpAfterElevenChecks)
{
    // A script with a single value gives that value for every check.
    FakeIfup::script["wl0"] = {-1};
    EXPECT_EQ(korvex_wait_interface_ifup("wl0"), -1);
    EXPECT_EQ(FakeIfup::checks["wl0"], 11);
    // There is no sleep after the last check, so eleven checks make ten sleeps, 30 s in all.
    EXPECT_EQ(tb.sleeps(), std::vector<int>(10, 3000));
    EXPECT_TRUE(log.has(LOG_ERR, "get interface status error<No such device>, korvex_mesh init "
                                 "failed!"))
        << log.dump();
}

TEST_F(MeshInitTest, WaitTreatsDownLikeUnreadable)
{
    // An interface that stays down uses up the same eleven checks as one that cannot be read.
    FakeIfup::script["wl0"] = {0};
    EXPECT_EQ(korvex_wait_interface_ifup("wl0"), -1);
    EXPECT_EQ(FakeIfup::checks["wl0"], 11);
    EXPECT_TRUE(log.contains("korvex_mesh init failed!"));
}

TEST_F(MeshInitTest, InterfaceNeverUpFailsBeforeTheDriver)
{
    FakeIfup::script["wl0"] = {0};
    EXPECT_EQ(korvex_mesh_init("wl0"), -1);
    EXPECT_TRUE(FakeDriver::calls.empty());
    EXPECT_FALSE(korvex_mesh_active());
    // This path has its own message from the wait, so the general failure line is not added.
    EXPECT_FALSE(log.contains("korvex_mesh_init failed!\n"));
}

TEST_F(MeshInitTest, InitHandsKeyAndEmptyJoinListToTheDriver)
{
    ASSERT_EQ(korvex_mesh_init("wl0"), 0) << log.dump();
    EXPECT_TRUE(korvex_mesh_active());
    EXPECT_STREQ(korvex_mesh_ifname, "wl0");

    ASSERT_EQ(FakeDriver::calls.size(), 3u);
    const DriverCall &key = FakeDriver::calls[0];
    EXPECT_EQ(key.op, WLANIF_OP_SET_PUBKEY);
    EXPECT_EQ(key.ifname, "wl0");
    // The 131 bytes are a 128-byte modulus followed by a 3-byte exponent.
    ASSERT_EQ(key.data.size(), 131u);
    // With the top bit of the first byte set, the modulus has its full length and no leading zero
    // bits.
    EXPECT_NE(key.data[0] & 0x80, 0) << "a 1024-bit modulus";
    // The exponent bytes 01 00 01 are 65537, most significant byte first.
    EXPECT_EQ(key.data[128], 0x01);
    EXPECT_EQ(key.data[129], 0x00);
    EXPECT_EQ(key.data[130], 0x01);
    EXPECT_EQ(std::memcmp(key.data.data(), &korvex_mesh_pubkey, 131), 0);

    // "ostrel mesh_suites" answered 0: two CLR records.
    for (int i : {1, 2}) {
        // The first record is the clear that precedes the suite query; the second is the join list
        // itself, which is also a clear when there are no suites.
        const DriverCall &c = FakeDriver::calls[i];
        EXPECT_EQ(c.op, WLANIF_OP_SET_SUITMACS);
        EXPECT_EQ(c.ifname, "wl0");
        SuitMacsRecord rec = suit_record(c);
        EXPECT_EQ(rec.action, SUIT_CLR);
        EXPECT_EQ(rec.count, 0);
        EXPECT_TRUE(all_zero(&rec.macs[0][0], sizeof rec.macs));
    }
    EXPECT_TRUE(log.has(LOG_INFO, "suitmacs is null!\n")) << log.dump();
    EXPECT_FALSE(log.contains("failed"));

    // Timers prepared, none armed; the init-sync server open.
    EXPECT_EQ(korvex_node_check_timer.cb, korvex_mesh_node_valid_check_cb);
    EXPECT_EQ(korvex_cap_init_timer.cb, korvex_cap_init_timeout_cb);
    EXPECT_EQ(korvex_init_sync_timer.cb, korvex_init_sync_timeout_cb);
    EXPECT_EQ(remaining(&korvex_node_check_timer), -1);
    EXPECT_EQ(remaining(&korvex_cap_init_timer), -1);
    EXPECT_EQ(remaining(&korvex_init_sync_timer), -1);
    // The server must be open already, although its timer is not running.
    EXPECT_GT(korvex_init_sync_fd.fd, 0);
}

TEST_F(MeshInitTest, SuiteNodesGoToTheDriverInOneAdd)
{
    answer_suites();
    ASSERT_EQ(korvex_mesh_init("wl0"), 0) << log.dump();
    auto suits = FakeDriver::of(WLANIF_OP_SET_SUITMACS);
    // The clear comes first so that addresses from an earlier run do not stay in the driver beside
    // the new ones.
    ASSERT_EQ(suits.size(), 2u);
    EXPECT_EQ(suit_record(suits[0]).action, SUIT_CLR);
    SuitMacsRecord add = suit_record(suits[1]);
    EXPECT_EQ(add.action, SUIT_ADD);
    // The count is of addresses, not suites. They are ordered by suite and then by interface, so
    // suite 1 fills two entries before suite 2.
    ASSERT_EQ(add.count, 3);
    EXPECT_EQ(std::memcmp(add.macs[0], SUITE1, 6), 0);
    EXPECT_EQ(std::memcmp(add.macs[1], SUITE1_OBS, 6), 0);
    EXPECT_EQ(std::memcmp(add.macs[2], SUITE2, 6), 0);
    // The seven entries after the three in use must be zero, with nothing left over in the record.
    EXPECT_TRUE(all_zero(add.macs[3], 6 * 7));
    // This counts suites, so it is 2 although three addresses were sent.
    EXPECT_EQ(korvex_suit_node_count, 2);
    EXPECT_FALSE(log.contains("suitmacs is null!\n"));
}

TEST_F(MeshInitTest, SuiteCapNotInittedRefusesToRun)
{
    answer_suites();
    // The rule needs all three conditions: CAP mode, suites present and INITTED not yes. The next
    // two tests each drop one of them and init goes through.
    run->answers[INITTED_CMD] = "NO\n";
    EXPECT_EQ(korvex_mesh_init("wl0"), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "cap node at suite mode, not initted, exit!")) << log.dump();
    EXPECT_FALSE(korvex_mesh_active());
    EXPECT_FALSE(log.contains("korvex_mesh_init failed!\n"));
}

TEST_F(MeshInitTest, SuiteReNotInittedRuns)
{
    answer_suites();
    run->answers[INITTED_CMD] = "NO\n";
    // The mode is set before init because the suite rule looks at it while init runs.
    korvex_netmode_set(NETMODE_RE);
    EXPECT_EQ(korvex_mesh_init("wl0"), 0) << log.dump();
    EXPECT_TRUE(korvex_mesh_active());
    EXPECT_FALSE(log.contains("cap node at suite mode"));
}

TEST_F(MeshInitTest, CapWithoutSuitesNeedsNoInitialisation)
{
    run->answers[INITTED_CMD] = "NO\n";
    EXPECT_EQ(korvex_mesh_init("wl0"), 0) << log.dump();
}

TEST_F(MeshInitTest, DriverRejectingTheSuiteListFailsInit)
{
    // The result applies to each call of this operation, so both the first clear and the list are
    // refused.
    FakeDriver::results[WLANIF_OP_SET_SUITMACS] = -1;
    EXPECT_EQ(korvex_mesh_init("wl0"), -1);
    // The clear's failure is logged and passed over; the list's ends init.
    EXPECT_EQ(log.count("set_suitmacs to wifi driver failed!\n"), 2u) << log.dump();
    int fail = log.index("korvex_mesh_init failed!\n");
    // log.index gives a negative value for a line that is absent, so this must hold before the
    // value is used as an index.
    ASSERT_GE(fail, 0);
    EXPECT_EQ(log.lines()[static_cast<size_t>(fail)].prio, LOG_ERR);
    EXPECT_FALSE(korvex_mesh_active());
    EXPECT_EQ(FakeDriver::of(WLANIF_OP_SET_SUITMACS).size(), 2u);
}

TEST_F(MeshInitTest, OnlyMinusOneIsASuiteListFailure)
{
    // The driver result is compared with -1 exactly; -2 is neither logged nor does it stop init.
    FakeDriver::results[WLANIF_OP_SET_SUITMACS] = -2;
    EXPECT_EQ(korvex_mesh_init("wl0"), 0) << log.dump();
    EXPECT_FALSE(log.contains("set_suitmacs to wifi driver failed!\n"));
}

TEST_F(MeshInitTest, DriverRejectingTheKeyFailsInit)
{
    FakeDriver::results[WLANIF_OP_SET_PUBKEY] = -1;
    EXPECT_EQ(korvex_mesh_init("wl0"), -1);
    int key = log.index("set pubkey to wifi driver failed for wl0!\n");
    int fail = log.index("korvex_mesh_init failed!\n");
    ASSERT_GE(key, 0) << log.dump();
    // The specific message comes before the general one, so the log reads from cause to result.
    EXPECT_GT(fail, key);
    // The key is the first thing handed over, and its refusal keeps the clear and the join list
    // from being sent.
    EXPECT_EQ(FakeDriver::calls.size(), 1u);
}

TEST_F(MeshInitTest, LibraryWithoutTableFailsAtTheKey)
{
    // Without a table the fault shows at the first driver operation, which is the key, and no call
    // is recorded.
    FakeDriver::no_table = true;
    EXPECT_EQ(korvex_mesh_init("wl0"), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "set pubkey to wifi driver failed for wl0!\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG_ERR, "korvex_mesh_init failed!\n"));
    EXPECT_TRUE(FakeDriver::calls.empty());
}

TEST_F(MeshInitTest, SuiteQueryFailureFailsInit)
{
    // The suite query cannot run at all. That is an error, unlike an answer of 0 suites, which
    // gives an empty join list.
    run->fail_pipe = true;
    EXPECT_EQ(korvex_mesh_init("wl0"), -1);
    int q = log.index("korvex_get_suitmacs failed!\n");
    ASSERT_GE(q, 0) << log.dump();
    EXPECT_GT(log.index("korvex_mesh_init failed!\n"), q);
    // Only the first clear reached the driver.
    auto suits = FakeDriver::of(WLANIF_OP_SET_SUITMACS);
    ASSERT_EQ(suits.size(), 1u);
    EXPECT_EQ(suit_record(suits[0]).action, SUIT_CLR);
}

TEST_F(MeshInitTest, DeinitTurnsOffClearsAndReleasesInOrder)
{
    // The driver calls made during init must not be on record after mesh_up, as the single call
    // expected below is the one from shutdown.
    mesh_up();
    // A node in the list and a held lock give shutdown something to release.
    ASSERT_NE(korvex_mesh_node_add(SUITE1, nullptr, "den", MESH_NODE_TEMP), nullptr);
    ASSERT_EQ(korvex_mesh_do_lock(), 0);

    korvex_mesh_deinit("ignored");

    EXPECT_FALSE(korvex_mesh_active());
    ASSERT_EQ(run->count(LED_FINISH), 1u);
    ASSERT_EQ(FakeDriver::calls.size(), 1u);
    const DriverCall &clr = FakeDriver::calls[0];
    EXPECT_EQ(clr.op, WLANIF_OP_SET_SUITMACS);
    EXPECT_EQ(suit_record(clr).action, SUIT_CLR);
    EXPECT_EQ(suit_record(clr).count, 0);
    // Each recorded call notes how many commands had run and whether the lock file existed at that
    // moment, which is how the order LED, clear, unlock can be checked afterwards.
    EXPECT_GE(clr.commands_before, 1u) << "LED switched before the clear";
    EXPECT_TRUE(clr.lock_file) << "lock released after the clear";
    EXPECT_FALSE(file_exists(LOCK_FILE));
    EXPECT_TRUE(list_empty(&g_mesh_node_list));
    EXPECT_EQ(remaining(&korvex_node_check_timer), -1);
    EXPECT_EQ(korvex_init_sync_fd.fd, -1);

    // The library table is gone: driver operations fail without reaching it.
    SuitMacsRecord rec{};
    // The operations pointer stays usable after shutdown and returns -1, so a late caller gets an
    // error, not a call into a released library.
    EXPECT_EQ(korvex_mesh_ops->set_suitmacs(korvex_mesh_ifname, &rec), -1);
    EXPECT_EQ(FakeDriver::calls.size(), 1u);
}

TEST_F(MeshInitTest, DeinitLeavesAnotherProcesssLockAndLed)
{
    mesh_up();
    // The lock belongs to another process here, so shutdown may neither remove the file nor switch
    // the LED. The driver is still cleared, since that does not depend on the lock.
    foreign_lock(clock.now);
    std::string before = read_file(LOCK_FILE);

    korvex_mesh_deinit("wl0");

    EXPECT_EQ(run->count(LED_FINISH), 0u);
    EXPECT_EQ(read_file(LOCK_FILE), before);
    auto suits = FakeDriver::of(WLANIF_OP_SET_SUITMACS);
    ASSERT_EQ(suits.size(), 1u);
    EXPECT_EQ(suit_record(suits[0]).action, SUIT_CLR);
}

TEST_F(MeshInitTest, DeinitClearFailureIsLoggedAndShutdownGoesOn)
{
    mesh_up();
    // The refusal is set only after mesh_up, because init itself fails when the suite list is
    // refused.
    FakeDriver::results[WLANIF_OP_SET_SUITMACS] = -1;
    // Holding the lock shows that its release still happens after the failed clear.
    ASSERT_EQ(korvex_mesh_do_lock(), 0);
    korvex_mesh_deinit("wl0");
    EXPECT_TRUE(log.has(LOG_ERR, "set_suitmacs to wifi driver failed!\n"));
    EXPECT_FALSE(file_exists(LOCK_FILE));
    EXPECT_FALSE(korvex_mesh_active());
}

#include "core/c_entry.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/netmode.h"
#include "core/wlanif.h"
#include "libc_text.h"
#include "test_support.h"

#include <netinet/ether.h>
#include <sys/sysinfo.h>

#include <cstring>
#include <stdexcept>

using namespace korvex_test;

TEST(Netmode, DefaultIsCapAndSettable)
{
    // Holds only while no earlier test in this process has left another mode behind, which is why
    // the test ends by going back to NETMODE_CAP.
    EXPECT_EQ(korvex_netmode_get(), NETMODE_CAP);
    korvex_netmode_set(NETMODE_RE);
    EXPECT_EQ(korvex_netmode_get(), NETMODE_RE);
    korvex_netmode_set(NETMODE_CAP);
    EXPECT_EQ(korvex_netmode_get(), NETMODE_CAP);
}

TEST(Clock, KernelUptime)
{
    // The struct keyword is needed because sysinfo is also the name of the function called below.
    struct sysinfo si {
    };
    ASSERT_EQ(sysinfo(&si), 0);
    int32_t u = uptime();
    EXPECT_GE(u, static_cast<int32_t>(si.uptime));
    // The reading comes after sysinfo's, so it may be later but not earlier; two seconds of slack
    // cover a tick or a short delay between the two calls.
    EXPECT_LE(u, static_cast<int32_t>(si.uptime) + 2);
}

// The kernel's clock must give exactly sysinfo's values (the boot-time clock
// rounded up), only without the system call. A sample whose two sysinfo
// readings differ straddles a second and shows only the order; one whose
// readings agree pins the value, however loaded the machine is.
TEST(Clock, KernelUptimeIsSysinfosValue)
{
    int pinned = 0;
    // Stops after 2000 pinned samples or 200000 tries. With readings of 500 and 501 around it,
    // uptime() may give either; with 500 and 500 it must give 500.
    for (int i = 0; i < 200000 && pinned < 2000; ++i) {
        struct sysinfo before {
        }, after{};
        ASSERT_EQ(sysinfo(&before), 0);
        int32_t ours = uptime();
        ASSERT_EQ(sysinfo(&after), 0);
        ASSERT_LE(static_cast<int32_t>(before.uptime), ours);
        ASSERT_LE(ours, static_cast<int32_t>(after.uptime));
        if (before.uptime == after.uptime) {
            ASSERT_EQ(ours, static_cast<int32_t>(before.uptime));
            ++pinned;
        }
    }
    // Without this the test could pass having compared no exact value at all.
    EXPECT_GT(pinned, 0) << "no sample within one second";
}

TEST(Clock, SwappableSource)
{
    {
        ScopedClock c(77);
        EXPECT_EQ(uptime(), 77);
        c.now = 78;
        EXPECT_EQ(uptime(), 78);
    }
    EXPECT_NE(uptime(), 78);
    // nullptr restores the kernel's clock.
    KorvexUptimeSource prev = korvex_set_uptime_source(nullptr);
    // The returned previous source is non-null even though ScopedClock has already ended, so the
    // default clock is itself reported as a source.
    EXPECT_NE(prev, nullptr);
}

TEST(Log, DebugOnlyWhileSet)
{
    debug = 0;
    {
        LogCapture log;
        korvex_log(LOG_DEBUG, "trace %d\n", 1);
        korvex_log(LOG_INFO, "progress %d\n", 2);
        korvex_log(LOG_ERR, "failure %d\n", 3);
        EXPECT_FALSE(log.contains("trace 1"));
        EXPECT_TRUE(log.contains("progress 2"));
        EXPECT_TRUE(log.contains("failure 3"));
    }
    // The second capture shows that the flag is read at each call: the same level that was dropped
    // above now gets through.
    debug = 1;
    {
        LogCapture log;
        korvex_log(LOG_DEBUG, "trace %d\n", 4);
        EXPECT_TRUE(log.contains("trace 4"));
    }
    debug = 0;
}

TEST(Wlanif, EveryMemberFailsWithoutTable)
{
    ASSERT_EQ(korvex_mesh_ops, &korvex_wlanif_rtl_ops);
    ASSERT_EQ(korvex_wlanif_ops(), &korvex_wlanif_rtl_ops);
    // Called with nothing set up before it; it has no result to check and must simply return.
    korvex_mesh_ops->deinit();
    MeshPubKey key{};
    PeerKeyRecord peer{};
    ConfigRecord cfg{};
    SuitMacsRecord suit{};
    EXPECT_EQ(korvex_mesh_ops->set_pubkey("wl0", &key), -1);
    EXPECT_EQ(korvex_mesh_ops->get_pubkey("wl0", &peer), nullptr);
    // For this member any non-zero value means failure; the other two setters are held to exactly
    // -1, and the getters to a null pointer.
    EXPECT_NE(korvex_mesh_ops->set_configs("wl0", &cfg), 0);
    EXPECT_EQ(korvex_mesh_ops->get_configs("wl0", &cfg), nullptr);
    EXPECT_EQ(korvex_mesh_ops->set_suitmacs("wl0", &suit), -1);
}

TEST(MacText, EverySpelling)
{
    const uint8_t m[6] = {0x0a, 0x1b, 0x00, 0xfd, 0x4e, 0x05};
    struct Case {
        MacStyle style;
        const char *text;
    } cases[] = {
        {MacStyle::Upper, "0A:1B:00:FD:4E:05"},
        {MacStyle::Lower, "0a:1b:00:fd:4e:05"},
        {MacStyle::UpperBare, "0A1B00FD4E05"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(korvex_mac_text(m, c.style).c_str(), c.text);
    // ether_ntoa's spelling is the C library's own (glibc "a:1b:0:fd:4e:5",
    // musl "0A:1B:00:FD:4E:05"), whatever library the daemon runs on.
    const uint8_t ff[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (const uint8_t *mac : {m, ff, KORVEX_ZERO_MAC})
        EXPECT_EQ(korvex_mac_text(mac, MacStyle::EtherNtoa).c_str(), libc_ether_ntoa(mac));
    EXPECT_STREQ(ether_sprintf(ff), "ff:ff:ff:ff:ff:ff");
    EXPECT_TRUE(korvex_mac_is_zero(KORVEX_ZERO_MAC));
    EXPECT_FALSE(korvex_mac_is_zero(m));
}

// The one guard between C and our C++: what a C caller gets back and the
// one line logged, for each way a body can end.
TEST(CEntry, ResultsAndLines)
{
    {
        LogCapture log;
        EXPECT_EQ(korvex_c_entry("m", 9, [] { return 0; }), 0);
        EXPECT_EQ(log.dump(), "");
    }
    {
        LogCapture log;
        // The 9 is the result the C caller gets when the body throws; the block above shows that
        // it is ignored when the body returns normally.
        EXPECT_EQ(korvex_c_entry("status", 9, []() -> int { throw std::bad_alloc(); }), 9);
        EXPECT_TRUE(log.has(LOG_ERR, "status: out of memory\n")) << log.dump();
    }
    {
        LogCapture log;
        korvex_c_entry("timer", [] { throw std::runtime_error("boom"); });
        EXPECT_TRUE(log.has(LOG_ERR, "timer: boom\n")) << log.dump();
    }
    {
        LogCapture log;
        int flag = 1;
        // Here the failure result comes from a second callable, which can also undo state: it
        // clears flag, then supplies the -1. A thrown int is no std::exception and has no text, so
        // it is logged with the same words as std::bad_alloc.
        int r = korvex_c_entry_or(
            "ip", []() -> int { throw 42; },
            [&] {
                flag = 0;
                return -1;
            });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(flag, 0);
        EXPECT_TRUE(log.has(LOG_ERR, "ip: out of memory\n")) << log.dump();
    }
}

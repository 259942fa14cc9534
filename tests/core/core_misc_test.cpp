#include "core/clock.h"
#include "core/log.h"
#include "core/netmode.h"
#include "core/wlanif.h"
#include "test_support.h"

#include <sys/sysinfo.h>

using namespace korvex_test;

TEST(Netmode, DefaultIsCapAndSettable)
{
    EXPECT_EQ(korvex_netmode_get(), NETMODE_CAP);
    korvex_netmode_set(NETMODE_RE);
    EXPECT_EQ(korvex_netmode_get(), NETMODE_RE);
    korvex_netmode_set(NETMODE_CAP);
    EXPECT_EQ(korvex_netmode_get(), NETMODE_CAP);
}

TEST(Clock, KernelUptime)
{
    struct sysinfo si {
    };
    ASSERT_EQ(sysinfo(&si), 0);
    int32_t u = uptime();
    EXPECT_GE(u, static_cast<int32_t>(si.uptime));
    EXPECT_LE(u, static_cast<int32_t>(si.uptime) + 2);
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
    korvex_mesh_ops->deinit();
    MeshPubKey key{};
    PeerKeyRecord peer{};
    ConfigRecord cfg{};
    SuitMacsRecord suit{};
    EXPECT_EQ(korvex_mesh_ops->set_pubkey("wl0", &key), -1);
    EXPECT_EQ(korvex_mesh_ops->get_pubkey("wl0", &peer), nullptr);
    EXPECT_NE(korvex_mesh_ops->set_configs("wl0", &cfg), 0);
    EXPECT_EQ(korvex_mesh_ops->get_configs("wl0", &cfg), nullptr);
    EXPECT_EQ(korvex_mesh_ops->set_suitmacs("wl0", &suit), -1);
}

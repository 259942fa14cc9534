// The common fixture: a set clock, a recording command runner, the fake
// driver library behind the daemon's real operation table, syslog capture,
// and a clean slate of the daemon state the pairing code shares.
#pragma once

#include "pairing_support.h"
#include "timebase.h"

#include <unistd.h>

#include "core/ubus_c.h"

#include "core/log.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"
#include "discovery/agent_list.h"
#include "mesh/cap_candidate.h"
#include "mesh/init_sync.h"
#include "mesh/local_config.h"
#include "mesh/mesh_init.h"
#include "mesh/channel.h"
#include "mesh/node_list.h"

namespace pairing_test
{

inline constexpr const char *LOCK_FILE = "/var/run/brisd.lock";
inline constexpr const char *CHAN_CMD = "/sbin/chanvoy.sh get_chan_5g";
inline constexpr const char *SUITES_CMD = "ostrel mesh_suites";
inline constexpr const char *INITTED_CMD = "uci -q get quorvane.common.INITTED";
inline constexpr const char *LED_MESHING = "lumask meshing ";
inline constexpr const char *LED_FINISH = "lumask mesh_finish ";
inline constexpr int STAT_PRIO = LOG_LOCAL1 | LOG_INFO;

// Another process's lock: a stamp this daemon never wrote, not stale.
inline void foreign_lock(int32_t now)
{
    write_file(LOCK_FILE, std::to_string(now - 5) + "\n");
}

// Milliseconds left of a timer armed just now, or -1 when it is idle.
inline int64_t remaining(struct uloop_timeout *t)
{
    return uloop_timeout_remaining64(t);
}

class PairingTest : public testing::Test
{
  protected:
    korvex_test::ScopedClock clock{1000};
    korvex_test::ScopedRunner run;
    korvex_test::VirtualTimebase tb;
    LogCapture log;

    void SetUp() override
    {
        if (!isolated)
            GTEST_SKIP() << isolation_problem;
        FakeDriver::reset();
        FakeDriver::commands = &run->commands;
        FakeIfup::reset();
        debug = 0;
        korvex_netmode_set(NETMODE_CAP);
        unlink(LOCK_FILE);
        korvex_mesh_lock_stamp = 0;
        korvex_mesh_nodes_free();
        korvex_cac_disabled = 0;
        korvex_suit_node_count = 0;
        AgentListDestory();
        korvex_local_config_valid = 0;
        korvex_bh_initted = 0;
        korvex_pair_start_time = {};
        snprintf(korvex_mesh_ifname, sizeof(korvex_mesh_ifname), "wl0");
        FakeIfup::script["wl0"] = {1};
        run->answers[CHAN_CMD] = "36\n";
        run->answers[SUITES_CMD] = "0\n";
        run->answers[INITTED_CMD] = "YES\n";
    }

    void TearDown() override
    {
        if (korvex_mesh_active())
            korvex_mesh_deinit("wl0");
        uloop_timeout_cancel(&korvex_cap_init_timer);
        uloop_timeout_cancel(&ledBlinkTimer);
        korvex_mesh_nodes_free();
        AgentListDestory();
        korvex_local_config_valid = 0;
        korvex_wlanif_rtl_ops.deinit();
        korvex_mesh_ops = &korvex_wlanif_rtl_ops;
        unlink(LOCK_FILE);
        FakeIfup::reset();
    }

    // Mesh init as main runs it for mesh version 4, on a plain CAP without
    // suite nodes; then the records of the start are forgotten.
    void mesh_up()
    {
        ASSERT_EQ(korvex_mesh_init("wl0"), 0) << log.dump();
        FakeDriver::calls.clear();
        FakeIfup::checks.clear();
        run->commands.clear();
        log.clear();
    }

    // A valid local configuration, as korvex_config_init reads it.
    void answer_config()
    {
        run->answers["uci -q get quorvane.common.NETMODE"] = "whc_cap\n";
        run->answers["ostrel backhaul get band"] = "5g\n";
        run->answers["uci -q get 'misc.backhauls.backhaul_5g_ap_iface'"] = "wl0.1\n";
        run->answers["uci show wireless | grep -w 'ifname='\\''wl0.1'\\''' | cut -d '.' -f1-2"] =
            "wireless.bh5\n";
        run->answers["uci -q get 'wireless.bh5.ssid'"] = "fake-bh-ssid\n";
        run->answers["uci -q get 'wireless.bh5.key'"] = "fake-bh-key\n";
        run->answers["uci -q get network.lan.ipaddr"] = "192.168.77.1\n";
    }
};

} // namespace pairing_test

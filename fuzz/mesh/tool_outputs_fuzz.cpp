// What the platform's tools print, as the daemon parses it: the backhaul
// band (ostrel backhaul get band), the suite list (ostrel mesh_suites, then
// tolvik peerN wl0 / wl2), the own MAC (uci, tolvik), the 5 GHz channel
// (chanvoy) and the CAP's local settings from UCI. A scripted runner answers
// every capture in turn from the input; nothing runs.
//
// Input: selector byte, then the script (length byte and text; 0xff: the
// pipe cannot be opened).
#include <string>

#include "fuzz_entry.h"
#include "core/radio.h"
#include "core/netmode.h"
#include "core/wlanif.h"
#include "driver_ops.h"
#include "mesh/local_config.h"
#include "mesh/mesh_init.h"
#include "mesh/channel.h"
#include "mesh/node_list.h"
#include "mesh/re_join_start.h"
#include "mesh_fuzz.h"
#include "shell_words.h"

namespace
{

size_t node_count()
{
    size_t n = 0;
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list) n++;
    return n;
}

void check_commands()
{
    // A word list, kept packed (clang-format would set its words one a line).
    // clang-format off
    for (const std::string &cmd : mesh_fuzz::runner.commands)
        shell_words::require_quoted(
            cmd, {"uci", "-q", "get", "show", "wireless", "|", "grep", "-w", "cut", "-d", "-f1-2",
                  "tolvik", "ostrel", "backhaul", "band", "mesh_suites", "wl0", "wl2",
                  "2>/dev/null", "/sbin/chanvoy.sh", "get_chan_5g", "peer1", "peer2", "peer3",
                  "peer4", "peer5", "peer6", "peer7", "peer8", "peer9", "peer10",
                  "misc.wireless.ifname_", "quorvane.common.INITTED",
                  "quorvane.common.NETMODE", "network.lan.ipaddr"});
    // clang-format on
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Nothing here touches a fixed path: the tools' answers come from the script.
    shell_words::self_check();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mesh_fuzz::init_once();
    static korvex_test::DriverOps driver;
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    mesh_fuzz::runner.reset();
    mesh_fuzz::runner.script = fuzz_env::answers_from(data + 1, size - 1);
    korvex_test::DriverOps::suitmacs.clear();
    korvex_test::DriverOps::ifnames.clear();
    korvex_test::DriverOps::suitmacs_result = sel & 0x80 ? -1 : 0;

    switch (sel % 6) {
    case 0: {
        char band[16];
        size_t n = sel & 0x40 ? sizeof band : 4;
        if (char *b = korvex_get_bh_band(band, n))
            mesh_fuzz::require(strlen(b) < n, "band overran its buffer");
        break;
    }
    case 1: {
        korvex_mesh_nodes_free();
        int ret = korvex_suitmacs_load();
        for (const SuitMacsRecord &r : korvex_test::DriverOps::suitmacs)
            mesh_fuzz::require(r.count <= SUIT_MACS_MAX, "suit record count");
        mesh_fuzz::require(korvex_suit_node_count <= SUIT_MACS_MAX, "suit node count");
        mesh_fuzz::require(node_count() <= SUIT_MACS_MAX, "node list grew past the suite");
        if (ret == 0 && !korvex_test::DriverOps::suitmacs.empty()) {
            const SuitMacsRecord &last = korvex_test::DriverOps::suitmacs.back();
            mesh_fuzz::require(last.action == SUIT_CLR || last.count > 0, "empty ADD");
        }
        korvex_mesh_nodes_free();
        break;
    }
    case 2: {
        uint8_t mac[6];
        // The band is the bus caller's (update_cap) or empty (the driver's event).
        korvex_get_own_mac(mac, sel & 0x40 ? "" : "2g");
        break;
    }
    case 3: {
        int ch = korvex_get_channel();
        mesh_fuzz::require(ch == -1 || (ch >= 36 && ch <= 165), "channel range");
        int dfs = korvex_dfs_channel();
        mesh_fuzz::require(dfs >= -1 && dfs <= 1, "dfs result");
        break;
    }
    case 4: {
        int ret = korvex_config_init();
        mesh_fuzz::require(ret >= -1 && ret <= 1, "config init result");
        mesh_fuzz::require(korvex_local_config_valid == (ret == 0), "valid flag");
        const BackhaulConfig &c = korvex_local_config;
        mesh_fuzz::require(mesh_fuzz::terminated(c.ssid_bh) && mesh_fuzz::terminated(c.pswd_bh) &&
                               mesh_fuzz::terminated(c.mgmt_bh) && mesh_fuzz::terminated(c.locate),
                           "local settings unterminated");
        break;
    }
    default:
        korvex_ip_changed();
        korvex_get_netmode();
        break;
    }
    check_commands();
    return 0;
}

#include "discovery/button.h"

#include <string>
#include <unistd.h>

#include "core/ubus_c.h"

#include "core/c_entry.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "core/led.h"
#include "core/stat_log.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"
#include "discovery/agent_list.h"
#include "mesh/node_list.h"
#include "mesh/re_status.h"

namespace
{
constexpr const char *kScanFile = "/var/run/scanrelist";
constexpr int kRecentSeconds = 121; // first seen at most 120 s ago
constexpr const char *kLocate = "default";

// How far a candidate is from a new pairing: 0 not on the node list, 1 on
// it but not paired (a retry of a failed or stalled join), 2 paired.
int pairing_rank(const AgentInfo *agent)
{
    const MeshNode *node = korvex_mesh_node_peek(agent->mac);
    if (!node)
        node = korvex_mesh_node_peek(agent->obssid);
    if (!node)
        return 0;
    return node->node_status == RE_STATUS_SUCCESS ? 2 : 1;
}

// Each press takes the strongest new candidate: one already on the node list
// would pair nothing new, so it is taken only when no unlisted one is left,
// and a paired one never. Within a rank the recent (first seen at most 120 s
// ago) beat the older ones, then the stronger; among equals the oldest wins.
AgentInfo *choose_candidate(int32_t now)
{
    AgentInfo *best = nullptr, *agent;
    int best_rank = 2;
    bool best_recent = false;
    list_for_each_entry(agent, &agentInfoHead, list)
    {
        int rank = pairing_rank(agent);
        if (rank == 2)
            continue;
        bool recent = now - agent->first_uptime < kRecentSeconds;
        if (best && rank == best_rank && recent == best_recent) {
            // Only a strictly higher RSSI replaces.
            if (agent->rssi <= best->rssi)
                continue;
        } else if (best && (rank > best_rank || (rank == best_rank && !recent))) {
            continue;
        }
        best = agent;
        best_rank = rank;
        best_recent = recent;
    }
    return best;
}

void write_scan_file(const AgentInfo *agent)
{
    MacText mac = korvex_mac_text(agent->mac, MacStyle::EtherNtoa);
    MacText obssid = korvex_mac_text(agent->obssid, MacStyle::EtherNtoa);
    korvex_log(LOG_DEBUG, "mac_str is %s, obssid_str is %s!!!\n", mac.c_str(), obssid.c_str());
    // The line the platform's scripts read. Both texts are ether_ntoa's (hex
    // digits and colons only), so nothing here can leave the quotes.
    std::string cmd = std::string("echo -e '{\"mac\":\"") + mac.c_str() + "\",\"obssid\":\"" +
                      obssid.c_str() + "\",\"mesh_ver\":" + std::to_string(agent->mesh_ver) +
                      "}' > " + kScanFile;
    korvex_exec_cmd(cmd);
    usleep(100000);
}
} // namespace

int korvex_handle_keypress(const uint8_t mac[6], const uint8_t obssid[6], const char *locate)
{
    if (korvex_mesh_lock_check() != 0) {
        korvex_log(LOG_ERR, "maybe wps is meshing, retry!\n");
        return -1;
    }
    if (korvex_addnode(mac, obssid, locate) != 0)
        return -1;
    if (korvex_mesh_do_lock() == -1)
        return -1;
    switch_conning_light(CONN_LIGHT_MESHING);
    return 0;
}

namespace
{

void button_pressed()
{
    int32_t now = uptime();
    int netmode = korvex_netmode_get();
    AgentInfo *agent = choose_candidate(now);
    if (!agent) {
        korvex_log(LOG_DEBUG, "button pressed detected, but no node found\n");
        return;
    }

    unlink(kScanFile);
    if (agent->mesh_ver >= 3)
        write_scan_file(agent);

    const uint8_t *m = agent->mac;
    if (agent->node_type == 1) {
        korvex_log(LOG_DEBUG, "start add out suites RE(" KORVEX_MAC_FMT ") RSSI(%d) into the CAP\n",
                   KORVEX_MAC_ARGS(m), agent->rssi);
        if (korvex_handle_keypress(agent->mac, agent->obssid, kLocate) < 0) {
            korvex_log(LOG_ERR,
                       "add out suites RE(" KORVEX_MAC_FMT ") RSSI(%d) into the CAP failed!\n\n",
                       KORVEX_MAC_ARGS(m), agent->rssi);
            return;
        }
    } else if (agent->node_type == 0 && netmode == NETMODE_CAP) {
        std::string cmd = std::string("/usr/sbin/brisd -m 1 -a ") + korvex_mac_text(m).c_str() +
                          " -l " + korvex_shell_quote(kLocate) + " &";
        korvex_log(LOG_DEBUG, "start add RE(" KORVEX_MAC_FMT ") RSSI(%d) into the CAP\n",
                   KORVEX_MAC_ARGS(m), agent->rssi);
        korvex_exec_cmd(cmd);
    }

    korvex_stat_log("%s=%s:%s", "mesh.re.conn.type", "button", "1");
    uloop_timeout_cancel(&ledBlinkTimer);
}

} // namespace

int start_mesh(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    // The caller hears status 0 whatever happened.
    korvex_c_entry("start_mesh", button_pressed);
    return 0;
}

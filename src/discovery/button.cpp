#include "discovery/button.h"

#include <cstdio>
#include <cstring>
#include <netinet/ether.h>
#include <string>
#include <unistd.h>

#include "core/ubus_c.h"

#include "core/clock.h"
#include "core/cmd.h"
#include "core/log.h"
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

std::string mac_text(const uint8_t mac[6])
{
    ether_addr addr;
    memcpy(addr.ether_addr_octet, mac, 6);
    char buf[32];
    ether_ntoa_r(&addr, buf);
    return buf;
}

void write_scan_file(const AgentInfo *agent)
{
    std::string mac = mac_text(agent->mac), obssid = mac_text(agent->obssid);
    korvex_log(LOG_DEBUG, "mac_str is %s, obssid_str is %s!!!\n", mac.c_str(), obssid.c_str());
    // The line the platform's scripts read. Both texts are ether_ntoa's (hex
    // digits and colons only), so nothing here can leave the quotes.
    std::string cmd = "echo -e '{\"mac\":\"" + mac + "\",\"obssid\":\"" + obssid +
                      "\",\"mesh_ver\":" + std::to_string(agent->mesh_ver) + "}' > " + kScanFile;
    korvex_exec_cmd(cmd);
    usleep(100000);
}

std::string mac_upper(const uint8_t m[6])
{
    char buf[18];
    snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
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
        korvex_log(LOG_DEBUG,
                   "start add out suites RE(%02X:%02X:%02X:%02X:%02X:%02X) RSSI(%d) into the CAP\n",
                   m[0], m[1], m[2], m[3], m[4], m[5], agent->rssi);
        if (korvex_handle_keypress(agent->mac, agent->obssid, kLocate) < 0) {
            korvex_log(LOG_ERR,
                       "add out suites RE(%02X:%02X:%02X:%02X:%02X:%02X) RSSI(%d) into the CAP "
                       "failed!\n\n",
                       m[0], m[1], m[2], m[3], m[4], m[5], agent->rssi);
            return;
        }
    } else if (agent->node_type == 0 && netmode == NETMODE_CAP) {
        std::string cmd =
            "/usr/sbin/brisd -m 1 -a " + mac_upper(m) + " -l " + korvex_shell_quote(kLocate) + " &";
        korvex_log(LOG_DEBUG, "start add RE(%02X:%02X:%02X:%02X:%02X:%02X) RSSI(%d) into the CAP\n",
                   m[0], m[1], m[2], m[3], m[4], m[5], agent->rssi);
        korvex_exec_cmd(cmd);
    }

    korvex_stat_log("%s=%s:%s", "mesh.re.conn.type", "button", "1");
    uloop_timeout_cancel(&ledBlinkTimer);
}

} // namespace

int start_mesh(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    // Commands are built as strings; nothing may unwind into libubus, and
    // the caller hears status 0 whatever happened.
    try {
        button_pressed();
    } catch (...) {
        korvex_log(LOG_ERR, "start_mesh: out of memory\n");
    }
    return 0;
}

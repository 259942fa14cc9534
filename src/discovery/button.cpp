#include "discovery/button.h"

#include <cstring>
#include <string>
#include <tuple>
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

// Each press takes the strongest new candidate being heard. An RE waiting to
// be paired keeps probing; one silent for longer than BUTTON_HEARD_S is gone
// or joined elsewhere, so it is taken only when no candidate is being heard.
// Then one already on the node list would pair nothing new, so it is taken
// only when no unlisted one is left, and a paired one never. Within that the
// recent (first seen at most 120 s ago) beat the older ones, then the
// stronger; among equals the oldest wins.
AgentInfo *choose_candidate(int32_t now)
{
    // Compared in this order, each higher value preferred.
    struct Key {
        bool heard;
        bool unlisted;
        bool recent;
        int rssi;
    };
    auto key = [now](const AgentInfo *a, int rank) {
        return Key{now - a->latest_uptime <= BUTTON_HEARD_S, rank == 0,
                   now - a->first_uptime < kRecentSeconds, a->rssi};
    };
    AgentInfo *best = nullptr, *agent;
    Key best_key{};
    list_for_each_entry(agent, &agentInfoHead, list)
    {
        int rank = pairing_rank(agent);
        if (rank == 2)
            continue;
        Key k = key(agent, rank);
        // Only a strictly better key replaces: among equals the first met.
        if (best && std::tie(k.heard, k.unlisted, k.recent, k.rssi) <=
                        std::tie(best_key.heard, best_key.unlisted, best_key.recent, best_key.rssi))
            continue;
        best = agent;
        best_key = k;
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

struct uloop_timeout buttonPauseTimer;

namespace
{

// A call waiting for its answer: the request as ubus_defer_request copied
// it, and the connection it came on.
struct PressCall {
    ubus_context *ctx = nullptr;
    uint32_t local_id = 0;
    ubus_request_data req{};
};

// What the rest of a press needs after its pause: a copy, since the agent
// may age out of the list meanwhile.
struct PausedPress {
    bool active = false;
    bool has_call = false;
    PressCall call;
    uint8_t mac[6] = {};
    uint8_t obssid[6] = {};
    int rssi = 0;
    int node_type = 0;
    int netmode = 0;
};

PausedPress g_paused;
// The presses waiting behind it, oldest first: a ring in static storage, so
// that queueing a press never allocates.
PressCall g_waiting[BUTTON_QUEUE_MAX];
size_t g_waiting_head, g_waiting_count;

void arm(int ms)
{
    buttonPauseTimer.cb = ButtonPauseDone;
    uloop_timeout_set(&buttonPauseTimer, ms);
}

// The broker gives each connection an id of its own. After a loss of the
// bus a deferred request's peer and sequence belong to the old connection:
// it is never answered on another one.
bool same_connection(const PressCall &c)
{
    return c.ctx && c.ctx->sock.registered && c.ctx->local_id == c.local_id;
}

void defer(ubus_context *ctx, ubus_request_data *req, PressCall &into)
{
    into.ctx = ctx;
    into.local_id = ctx->local_id;
    ubus_defer_request(ctx, req, &into.req);
}

bool answer(PressCall &c, int status)
{
    if (!same_connection(c))
        return false;
    ubus_complete_deferred_request(c.ctx, &c.req, status);
    return true;
}

// The press after its pause.
void press_end(const PausedPress &p)
{
    const uint8_t *m = p.mac;
    if (p.node_type == 1) {
        korvex_log(LOG_DEBUG, "start add out suites RE(" KORVEX_MAC_FMT ") RSSI(%d) into the CAP\n",
                   KORVEX_MAC_ARGS(m), p.rssi);
        if (korvex_handle_keypress(p.mac, p.obssid, kLocate) < 0) {
            korvex_log(LOG_ERR,
                       "add out suites RE(" KORVEX_MAC_FMT ") RSSI(%d) into the CAP failed!\n\n",
                       KORVEX_MAC_ARGS(m), p.rssi);
            return;
        }
    } else if (p.node_type == 0 && p.netmode == NETMODE_CAP) {
        std::string cmd = std::string("/usr/sbin/brisd -m 1 -a ") + korvex_mac_text(m).c_str() +
                          " -l " + korvex_shell_quote(kLocate) + " &";
        korvex_log(LOG_DEBUG, "start add RE(" KORVEX_MAC_FMT ") RSSI(%d) into the CAP\n",
                   KORVEX_MAC_ARGS(m), p.rssi);
        korvex_exec_cmd(cmd);
    }

    korvex_stat_log("%s=%s:%s", "mesh.re.conn.type", "button", "1");
    uloop_timeout_cancel(&ledBlinkTimer);
}

// The press up to its pause: true when the pause is armed (the rest follows
// in ButtonPauseDone), false when the press is done.
bool press_begin()
{
    int32_t now = uptime();
    int netmode = korvex_netmode_get();
    AgentInfo *agent = choose_candidate(now);
    if (!agent) {
        korvex_log(LOG_DEBUG, "button pressed detected, but no node found\n");
        return false;
    }

    unlink(kScanFile);
    PausedPress p;
    std::memcpy(p.mac, agent->mac, sizeof p.mac);
    std::memcpy(p.obssid, agent->obssid, sizeof p.obssid);
    p.rssi = agent->rssi;
    p.node_type = agent->node_type;
    p.netmode = netmode;
    if (agent->mesh_ver < 3) {
        press_end(p);
        return false;
    }
    write_scan_file(agent);
    p.active = true;
    g_paused = p;
    arm(BUTTON_PAUSE_MS);
    return true;
}

// The next waiting press that can still be answered, if any: up to its
// pause, or done and answered, the one after it then in the next pass of
// the loop.
void start_next()
{
    unsigned dropped = 0;
    while (g_waiting_count > 0) {
        PressCall c = g_waiting[g_waiting_head];
        g_waiting_head = (g_waiting_head + 1) % BUTTON_QUEUE_MAX;
        g_waiting_count--;
        if (!same_connection(c)) {
            dropped++;
            continue;
        }
        // The caller hears status 0 whatever happened, as for the first.
        if (korvex_c_entry("start_mesh", false, press_begin)) {
            g_paused.call = c;
            g_paused.has_call = true;
            break;
        }
        answer(c, UBUS_STATUS_OK);
        if (g_waiting_count > 0)
            arm(0);
        break;
    }
    if (dropped)
        korvex_log(LOG_ERR,
                   "start_mesh: %u waiting presses dropped: the bus connection they came on is "
                   "gone\n",
                   dropped);
}

} // namespace

void ButtonPauseDone(struct uloop_timeout *)
{
    if (g_paused.active) {
        PausedPress p = g_paused;
        g_paused.active = false;
        korvex_c_entry("start_mesh", [&] { press_end(p); });
        if (p.has_call && !answer(p.call, UBUS_STATUS_OK))
            korvex_log(LOG_DEBUG, "start_mesh: press done, its bus connection is gone\n");
        // The next press begins in a pass of its own: the commands of two
        // presses never hold the loop together.
        if (g_waiting_count > 0)
            arm(0);
        return;
    }
    start_next();
}

void ButtonPressesStop()
{
    uloop_timeout_cancel(&buttonPauseTimer);
    unsigned n = 0;
    if (g_paused.active) {
        g_paused.active = false;
        if (g_paused.has_call)
            answer(g_paused.call, UBUS_STATUS_UNKNOWN_ERROR);
        n++;
    }
    for (; g_waiting_count > 0; g_waiting_count--, n++) {
        answer(g_waiting[g_waiting_head], UBUS_STATUS_UNKNOWN_ERROR);
        g_waiting_head = (g_waiting_head + 1) % BUTTON_QUEUE_MAX;
    }
    if (n)
        korvex_log(LOG_ERR, "start_mesh: stopping, %u presses not done\n", n);
}

int start_mesh(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
    // Behind a press in its pause, or behind others waiting: in turn.
    if (g_paused.active || g_waiting_count > 0) {
        if (g_waiting_count == BUTTON_QUEUE_MAX) {
            korvex_log(LOG_ERR, "start_mesh: %zu presses waiting, press refused\n",
                       BUTTON_QUEUE_MAX);
            return UBUS_STATUS_UNKNOWN_ERROR;
        }
        defer(ctx, req, g_waiting[(g_waiting_head + g_waiting_count) % BUTTON_QUEUE_MAX]);
        g_waiting_count++;
        return UBUS_STATUS_OK;
    }
    // The caller hears status 0 whatever happened; after a pause, once the
    // press is done.
    if (korvex_c_entry("start_mesh", false, press_begin)) {
        defer(ctx, req, g_paused.call);
        g_paused.has_call = true;
    }
    return UBUS_STATUS_OK;
}

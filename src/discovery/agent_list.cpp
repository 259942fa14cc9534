#include "discovery/agent_list.h"
#include "mesh/cap_candidate.h"

#include "core/clock.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"

#include <cstdlib>
#include <cstring>
#include <new>

LIST_HEAD(agentInfoHead);
struct uloop_timeout agentDetectTimer;
struct uloop_timeout ledBlinkTimer;
long lastMeshLockStatus = 0;

namespace
{

constexpr uint8_t ZERO_MAC[6] = {};

bool is_zero(const uint8_t mac[6])
{
    return memcmp(mac, ZERO_MAC, 6) == 0;
}

AgentInfo *find_agent(const uint8_t mac[6])
{
    AgentInfo *a;
    list_for_each_entry(a, &agentInfoHead, list)
    {
        if (memcmp(a->mac, mac, 6) == 0)
            return a;
    }
    return nullptr;
}

template <size_t N> void copy_text(char (&dst)[N], const char *src)
{
    strncpy(dst, src, N - 1);
    dst[N - 1] = '\0';
}

void start_discovery_led()
{
    korvex_exec_cmd("lumask mesh_discovery");
    uloop_timeout_set(&ledBlinkTimer, LED_BLINK_MS);
}

// The configuration request of a node-type-2 agent goes to the CAP side.
void request_re_config(AgentInfo *agent)
{
    korvex_handle_re_config_request(agent->mac);
    agent->re_config_requested = 1;
}

// A new node-type-1 agent gets an encrypted configuration prepared.
void prepare_candidate(AgentInfo *agent)
{
    korvex_prepare_configs_for_candidate(agent->mac);
}

} // namespace

void update_rssi(AgentInfo *agent, int rssi, long now)
{
    long diff = static_cast<long>(agent->rssi) - rssi;
    // A big jump right after the previous report is more likely a bad
    // reading than a moved router: keep the old value for a while.
    if ((diff >= AGENT_RSSI_JUMP || diff <= -AGENT_RSSI_JUMP) &&
        now - agent->latest_uptime < AGENT_RSSI_SETTLE) {
        const uint8_t *m = agent->mac;
        korvex_log(LOG_DEBUG, "[%02x:%02x:%02x:%02x:%02x:%02x]: rssi=[%d-%d], ts=%ld\n", m[0], m[1],
                   m[2], m[3], m[4], m[5], rssi, agent->rssi, now);
        return;
    }
    agent->rssi = rssi;
}

bool AgentReConfigDue(const AgentInfo *agent, long now)
{
    // A node-type-2 agent asking every second is handled once; only a
    // silence of more than 4 s makes its request count again.
    return !(agent->re_config_requested && agent->latest_uptime + AGENT_RE_REQUEST_QUIET >= now);
}

void AddNewAgentToList(const uint8_t mac[6], int rssi, int node_type, const char *ssid,
                       const char *model, const uint8_t obssid[6], int mesh_ver, int need_sync)
{
    if (!mac)
        return;
    if (node_type == 0 && rssi <= AGENT_RSSI_THRESHOLD) {
        korvex_log(LOG_DEBUG, "RSSI is %d, less than threshold %d, ignore!!!\n", rssi,
                   AGENT_RSSI_THRESHOLD);
        return;
    }
    if (korvex_netmode_get() == NETMODE_RE && node_type == 0)
        return;

    AgentInfo *agent = find_agent(mac);
    if (agent) {
        long now = uptime();
        if (obssid)
            memcpy(agent->obssid, obssid, 6);
        update_rssi(agent, rssi, now);
        agent->mesh_ver = mesh_ver;
        agent->node_type = node_type;
        agent->need_sync = need_sync ? 1 : 0;
        if (ssid)
            copy_text(agent->ssid, ssid);
        if (model)
            copy_text(agent->model, model);
        if (node_type == 2 && AgentReConfigDue(agent, now))
            request_re_config(agent);
        korvex_candidate_seen(agent->mac, node_type);
        agent->latest_uptime = static_cast<int32_t>(now);
    } else {
        agent = new (std::nothrow) AgentInfo{};
        if (!agent) {
            korvex_log(LOG_ERR, "%s calloc failure\n", "AddNewAgentToList");
            return;
        }
        memcpy(agent->mac, mac, 6);
        long now = uptime();
        update_rssi(agent, rssi, now);
        if (obssid)
            memcpy(agent->obssid, obssid, 6);
        agent->mesh_ver = mesh_ver;
        agent->first_uptime = agent->latest_uptime = static_cast<int32_t>(now);
        agent->node_type = node_type;
        agent->re_config_requested = 0;
        agent->need_sync = need_sync ? 1 : 0;
        if (ssid)
            copy_text(agent->ssid, ssid);
        if (model)
            copy_text(agent->model, model);
        list_add_tail(&agent->list, &agentInfoHead);

        if (korvexMeshLockStatus() == 0) {
            korvex_log(LOG_DEBUG,
                       "Find new %02X:%02X:%02X:%02X:%02X:%02X RSSI %d nodetype %d start blink "
                       "led\n",
                       mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], rssi, node_type);
            start_discovery_led();
        }
        if (node_type == 2)
            request_re_config(agent);
        else if (node_type == 1)
            prepare_candidate(agent);
    }

    if (!agentDetectTimer.pending)
        uloop_timeout_set(&agentDetectTimer, AGENT_DETECT_FIRST_MS);
}

void AgentExistDetect(struct uloop_timeout *t)
{
    if (list_empty(&agentInfoHead)) {
        lastMeshLockStatus = 0;
        korvex_log(LOG_DEBUG, "No client detected in list now, stop LED blink again\n");
        stopLEDBlink(nullptr);
        return; // idle until the next accepted report
    }

    long lock = korvexMeshLockStatus();
    long now = uptime();
    int recent = 0;
    AgentInfo *a, *tmp;
    list_for_each_entry_safe(a, tmp, &agentInfoHead, list)
    {
        if (now - a->latest_uptime >= AGENT_TIMEOUT) {
            const uint8_t *m = a->mac;
            korvex_log(LOG_DEBUG,
                       "curent uptime is %ld , node %02X:%02X:%02X:%02X:%02X:%02X last uptime is "
                       "%ld, timeout and removing\n",
                       now, m[0], m[1], m[2], m[3], m[4], m[5],
                       static_cast<long>(a->latest_uptime));
            list_del(&a->list);
            delete a;
        } else if (now - a->first_uptime < AGENT_RECENT) {
            ++recent;
        }
    }

    if (ledBlinkTimer.pending && recent == 0)
        uloop_timeout_set(&ledBlinkTimer, 1);

    // A pairing released the lock since the previous run: candidates remain,
    // so the discovery pattern comes back.
    if (lock == 0 && lastMeshLockStatus > 0 && !list_empty(&agentInfoHead))
        start_discovery_led();

    lastMeshLockStatus = lock;
    if (t)
        uloop_timeout_set(t, AGENT_DETECT_PERIOD_MS);
}

void stopLEDBlink(struct uloop_timeout *)
{
    long s = korvexMeshLockStatus();
    korvex_log(LOG_DEBUG, "Trying stop LED blink... Mesh status %ld\n", s);
    // While a pairing holds the lock the LED is the pairing code's.
    if (s <= 0)
        korvex_exec_cmd("lumask mesh_finish");
}

void AgentListDestory()
{
    AgentInfo *a, *tmp;
    list_for_each_entry_safe(a, tmp, &agentInfoHead, list)
    {
        list_del(&a->list);
        delete a;
    }
}

uint8_t *AgentGetObssid(const uint8_t addr[6])
{
    if (!addr)
        return nullptr;
    int tries = 2;
    AgentInfo *a;
    list_for_each_entry(a, &agentInfoHead, list)
    {
        if (memcmp(a->mac, addr, 6) == 0) {
            if (!is_zero(a->obssid))
                return a->obssid;
            --tries;
        } else if (memcmp(a->obssid, addr, 6) == 0) {
            if (!is_zero(a->mac))
                return a->mac;
            --tries;
        }
        if (tries == 0)
            return nullptr;
    }
    return nullptr;
}

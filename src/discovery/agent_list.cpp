#include "discovery/agent_list.h"

#include "core/bus.h"
#include "core/c_entry.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"
#include "discovery/agent_index.h"

#include <cstring>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

LIST_HEAD(agentInfoHead);
struct uloop_timeout agentDetectTimer;
long lastMeshLockStatus = 0;

namespace
{

// Agents heard once and agents heard more than once, each in the order of
// their latest report: the eviction candidates sit at the heads.
LIST_HEAD(agentsHeardOnce);
LIST_HEAD(agentsHeardAgain);

size_t agentLimit = AGENT_LIST_DEFAULT_MAX;
bool fullLogged = false; // the "list full" line since the list last had room
size_t agentPeak = 0;    // the most agents since memory was last handed back

// After a flood has aged out, memory goes back to the system once the list
// is this far below its peak.
constexpr size_t AGENT_TRIM_PEAK = 256;
constexpr size_t AGENT_TRIM_RATIO = 8;

EvictedMacs evictedMacs;
AgentIndex agentIndex;

AgentInfo *find_agent(const uint8_t mac[6])
{
    return agentIndex.find(AgentMacKey(mac));
}

// Unlinks a record from every structure and frees it.
void remove_agent(AgentInfo *a)
{
    list_del(&a->list);
    if (a->heard.next)
        list_del(&a->heard);
    agentIndex.erase(AgentMacKey(a->mac), a);
    delete a;
    if (agentIndex.size() < agentLimit)
        fullLogged = false;
}

// A known agent reported again moves to the tail of the heard-again list.
void note_heard(AgentInfo *a)
{
    if (!a->heard.next)
        return;
    list_move_tail(&a->heard, &agentsHeardAgain);
    a->heard_again = 1;
}

AgentInfo *eviction_victim()
{
    if (!list_empty(&agentsHeardOnce))
        return list_first_entry(&agentsHeardOnce, AgentInfo, heard);
    if (!list_empty(&agentsHeardAgain))
        return list_first_entry(&agentsHeardAgain, AgentInfo, heard);
    return nullptr;
}

// Evicts by the rule of agent_list.h until at most `limit` agents remain.
void evict_over(size_t limit)
{
    while (agentIndex.size() > limit) {
        AgentInfo *v = eviction_victim();
        if (!v)
            return;
        korvex_log(LOG_DEBUG,
                   "agent list full, evicting " KORVEX_MAC_FMT " heard %s, last at %ld\n",
                   KORVEX_MAC_ARGS(v->mac), v->heard_again ? "again" : "once",
                   static_cast<long>(v->latest_uptime));
        if (!v->heard_again)
            evictedMacs.remember(AgentMacKey(v->mac));
        remove_agent(v);
    }
}

// A new agent is in the index but not yet in the heard lists, so it is
// never its own victim.
void make_room()
{
    if (agentIndex.size() <= agentLimit)
        return;
    if (!fullLogged) {
        korvex_log(LOG_INFO,
                   "Agent list full at %zu agents: new agents replace the least recently heard\n",
                   agentLimit);
        fullLogged = true;
    }
    evict_over(agentLimit);
}

// Hands memory back after a flood: the index's buckets are rebuilt for
// what is left, and glibc returns its free pages. Rare by construction:
// only once the list has fallen far below a high peak.
void release_memory_if_shrunk()
{
    size_t n = agentIndex.size();
    if (agentPeak < AGENT_TRIM_PEAK || n > agentPeak / AGENT_TRIM_RATIO)
        return;
    agentIndex.shrink();
    if (n == 0)
        evictedMacs.release();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    agentPeak = n;
}

template <size_t N> void copy_text(char (&dst)[N], const char *src)
{
    strncpy(dst, src, N - 1);
    dst[N - 1] = '\0';
}

// One report as the bus or the driver gave it.
struct AgentReport {
    const uint8_t *mac;
    int rssi;
    int node_type;
    const char *ssid;
    const char *model;
    const uint8_t *obssid;
    int mesh_ver;
    int need_sync;
};

// The fields a report sets on a new or a known agent, in the order of the
// rules; rssi through the hysteresis, which reads the previous
// latest_uptime (0 on a new record).
void store_report(AgentInfo *agent, const AgentReport &r, long now)
{
    if (r.obssid)
        memcpy(agent->obssid, r.obssid, 6);
    update_rssi(agent, r.rssi, now);
    agent->mesh_ver = r.mesh_ver;
    agent->node_type = r.node_type;
    agent->need_sync = r.need_sync ? 1 : 0;
    if (r.ssid)
        copy_text(agent->ssid, r.ssid);
    if (r.model)
        copy_text(agent->model, r.model);
}

void update_known(AgentInfo *agent, const AgentReport &r)
{
    long now = uptime();
    AgentTriggers t;
    // Read before latest_uptime moves on: the 4 s rule counts from the
    // previous report.
    t.re_config = r.node_type == 2 && AgentReConfigDue(agent, now);
    t.seen = true;
    store_report(agent, r, now);
    AgentPairingFire(agent, t, r.rssi);
    agent->latest_uptime = static_cast<int32_t>(now);
    note_heard(agent);
}

// False when no record could be had (logged).
bool add_new(const AgentReport &r)
{
    auto *agent = new (std::nothrow) AgentInfo{};
    if (!agent || !agentIndex.insert(AgentMacKey(r.mac), agent)) {
        delete agent;
        korvex_log(LOG_ERR, "%s calloc failure\n", "AddNewAgentToList");
        return false;
    }
    make_room();
    memcpy(agent->mac, r.mac, 6);
    long now = uptime();
    AgentTriggers t;
    // The LED is decided against the lock before a node-type-2 request
    // may take it.
    t.led = korvexMeshLockStatus() == 0;
    t.re_config = r.node_type == 2;
    t.prepare = r.node_type == 1;
    store_report(agent, r, now);
    agent->first_uptime = agent->latest_uptime = static_cast<int32_t>(now);
    agent->re_config_requested = 0;
    list_add_tail(&agent->list, &agentInfoHead);
    // Evicted before while heard once: this report is its second.
    agent->heard_again = evictedMacs.contains(AgentMacKey(r.mac)) ? 1 : 0;
    list_add_tail(&agent->heard, agent->heard_again ? &agentsHeardAgain : &agentsHeardOnce);
    if (agentIndex.size() > agentPeak)
        agentPeak = agentIndex.size();
    AgentPairingFire(agent, t, r.rssi);
    return true;
}

} // namespace

void update_rssi(AgentInfo *agent, int rssi, long now)
{
    long diff = static_cast<long>(agent->rssi) - rssi;
    // A big jump right after the previous report is more likely a bad
    // reading than a moved router: keep the old value for a while.
    if ((diff >= AGENT_RSSI_JUMP || diff <= -AGENT_RSSI_JUMP) &&
        now - agent->latest_uptime < AGENT_RSSI_SETTLE) {
        korvex_log(LOG_DEBUG, "[" KORVEX_MAC_FMT_LOWER "]: rssi=[%d-%d], ts=%ld\n",
                   KORVEX_MAC_ARGS(agent->mac), rssi, agent->rssi, now);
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

    AgentReport r{mac, rssi, node_type, ssid, model, obssid, mesh_ver, need_sync};
    if (AgentInfo *agent = find_agent(mac))
        update_known(agent, r);
    else if (!add_new(r))
        return;

    if (!agentDetectTimer.pending)
        uloop_timeout_set(&agentDetectTimer, AGENT_DETECT_FIRST_MS);
}

namespace
{

void stop_led_blink()
{
    long s = korvexMeshLockStatus();
    korvex_log(LOG_DEBUG, "Trying stop LED blink... Mesh status %ld\n", s);
    // While a pairing holds the lock the LED is the pairing code's.
    if (s <= 0)
        korvex_exec_cmd_queued("lumask mesh_finish");
}

// One ageing pass; false once the list is empty (the timer then idles until
// the next accepted report).
bool agent_exist_detect()
{
    if (list_empty(&agentInfoHead)) {
        lastMeshLockStatus = 0;
        korvex_log(LOG_DEBUG, "No client detected in list now, stop LED blink again\n");
        stop_led_blink();
        return false;
    }

    long lock = korvexMeshLockStatus();
    long now = uptime();
    int recent = 0;
    AgentInfo *a, *tmp;
    list_for_each_entry_safe(a, tmp, &agentInfoHead, list)
    {
        if (now - a->latest_uptime >= AGENT_TIMEOUT) {
            korvex_log(LOG_DEBUG,
                       "curent uptime is %ld , node " KORVEX_MAC_FMT
                       " last uptime is %ld, timeout and removing\n",
                       now, KORVEX_MAC_ARGS(a->mac), static_cast<long>(a->latest_uptime));
            remove_agent(a);
        } else if (now - a->first_uptime < AGENT_RECENT) {
            ++recent;
        }
    }

    release_memory_if_shrunk();

    if (ledBlinkTimer.pending && recent == 0)
        uloop_timeout_set(&ledBlinkTimer, 1);

    // A pairing released the lock since the previous run: candidates remain,
    // so the discovery pattern comes back.
    if (lock == 0 && lastMeshLockStatus > 0 && !list_empty(&agentInfoHead))
        AgentDiscoveryLedStart();

    lastMeshLockStatus = lock;
    return true;
}

} // namespace

void AgentExistDetect(struct uloop_timeout *t)
{
    // A pass cut short by a failure keeps the timer: ageing must go on.
    bool again = korvex_c_entry("AgentExistDetect", true, agent_exist_detect);
    if (again && t)
        uloop_timeout_set(t, AGENT_DETECT_PERIOD_MS);
}

void stopLEDBlink(struct uloop_timeout *)
{
    korvex_c_entry("stopLEDBlink", stop_led_blink);
}

void AgentListDestory()
{
    AgentInfo *a, *tmp;
    list_for_each_entry_safe(a, tmp, &agentInfoHead, list)
    {
        list_del(&a->list);
        delete a;
    }
    INIT_LIST_HEAD(&agentsHeardOnce);
    INIT_LIST_HEAD(&agentsHeardAgain);
    agentIndex.release();
    evictedMacs.release();
    fullLogged = false;
    agentPeak = 0;
}

void AgentListSetLimit(size_t n)
{
    if (n == 0) {
        korvex_log(LOG_WARNING, "agent list limit 0 refused, keeping %zu\n", agentLimit);
        return;
    }
    if (n > DISCOVERY_REPLY_AGENTS_MAX)
        korvex_log(LOG_WARNING,
                   "agent list limit %zu: status and relist fail above %zu agents (bus message "
                   "limit)\n",
                   n, DISCOVERY_REPLY_AGENTS_MAX);
    agentLimit = n;
    evict_over(agentLimit);
    if (agentIndex.size() < agentLimit)
        fullLogged = false;
}

size_t AgentListGetLimit()
{
    return agentLimit;
}

size_t AgentListCount()
{
    return agentIndex.size();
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
            if (!korvex_mac_is_zero(a->obssid))
                return a->obssid;
            --tries;
        } else if (memcmp(a->obssid, addr, 6) == 0) {
            if (!korvex_mac_is_zero(a->mac))
                return a->mac;
            --tries;
        }
        if (tries == 0)
            return nullptr;
    }
    return nullptr;
}

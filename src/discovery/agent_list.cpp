#include "discovery/agent_list.h"
#include "mesh/cap_candidate.h"

#include "core/bus.h"
#include "core/c_entry.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

LIST_HEAD(agentInfoHead);
struct uloop_timeout agentDetectTimer;
struct uloop_timeout ledBlinkTimer;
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

uint64_t mac_key(const uint8_t mac[6])
{
    uint64_t k = 0;
    for (int i = 0; i < 6; ++i)
        k = k << 8 | mac[i];
    return k;
}

// MACs evicted while heard once, so that one of them reported again counts
// as heard more than once: a genuine candidate that first probes during a
// flood is evicted before its second probe, and that second probe must not
// make it a newcomer again. A Bloom filter of two generations, each of
// 2^20 bits (128 KiB) for 2^16 evictions; when the current one is full
// the older is cleared and takes its place, so every eviction is
// remembered for at least 65,536 later ones. False positives (about 0.5 %)
// only let a flood MAC join the agents heard again, where it is still the
// least recently heard. Allocated at the first eviction, freed with the
// index once a flood has aged out.
class EvictedMacs
{
  public:
    void remember(uint64_t key)
    {
        if (!gen_[0] && !allocate())
            return;
        if (count_ == GEN_MACS) {
            cur_ ^= 1;
            memset(gen_[cur_].get(), 0, WORDS * sizeof(uint64_t));
            count_ = 0;
        }
        for_each_bit(key, [&](size_t bit) { gen_[cur_][bit / 64] |= uint64_t{1} << (bit % 64); });
        ++count_;
    }
    bool contains(uint64_t key) const
    {
        if (!gen_[0])
            return false;
        for (const auto &g : gen_) {
            bool all = true;
            for_each_bit(key, [&](size_t bit) { all = all && (g[bit / 64] >> (bit % 64) & 1); });
            if (all)
                return true;
        }
        return false;
    }
    void release()
    {
        gen_[0].reset();
        gen_[1].reset();
        cur_ = 0;
        count_ = 0;
    }

  private:
    static constexpr size_t BITS = size_t{1} << 20;
    static constexpr size_t WORDS = BITS / 64;
    static constexpr size_t GEN_MACS = size_t{1} << 16;
    static constexpr int HASHES = 4;

    static uint64_t mix(uint64_t x)
    {
        x += 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    template <typename F> static void for_each_bit(uint64_t key, F f)
    {
        uint64_t h1 = mix(key), h2 = mix(h1) | 1;
        for (int i = 0; i < HASHES; ++i)
            f(static_cast<size_t>((h1 + static_cast<uint64_t>(i) * h2) % BITS));
    }
    bool allocate()
    {
        gen_[0].reset(new (std::nothrow) uint64_t[WORDS]());
        gen_[1].reset(new (std::nothrow) uint64_t[WORDS]());
        if (gen_[0] && gen_[1])
            return true;
        release(); // without it eviction works, only less kindly
        return false;
    }

    std::unique_ptr<uint64_t[]> gen_[2];
    size_t cur_ = 0;
    size_t count_ = 0;
};
EvictedMacs evictedMacs;

// The index by MAC: open addressing with linear probing, at most half full,
// so that a probe report finds its agent in one or two adjacent slots
// without chasing a node per entry. Slots come from calloc: a failed
// allocation is a refused insert (or a kept table), never an exception.
class AgentIndex
{
  public:
    AgentIndex() = default;
    AgentIndex(const AgentIndex &) = delete;
    AgentIndex &operator=(const AgentIndex &) = delete;
    ~AgentIndex() { std::free(slots_); }

    size_t size() const { return count_; }

    AgentInfo *find(uint64_t key) const
    {
        if (!slots_)
            return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.agent)
                return nullptr;
            if (s.key == key)
                return s.agent;
        }
    }

    // False when the table could not grow; the key must not be present.
    bool insert(uint64_t key, AgentInfo *agent)
    {
        if ((count_ + 1) * 2 > capacity() && !rehash(capacity_for(count_ + 1)))
            return false;
        place(key, agent);
        ++count_;
        return true;
    }

    // Removes key's slot if it holds agent.
    void erase(uint64_t key, const AgentInfo *agent)
    {
        if (!slots_)
            return;
        size_t i = home(key);
        while (slots_[i].agent && !(slots_[i].key == key && slots_[i].agent == agent))
            i = (i + 1) & mask_;
        if (!slots_[i].agent)
            return;
        // Backward-shift deletion: every later entry of the run that may sit
        // in the hole moves into it, so lookups need no tombstones.
        for (size_t j = (i + 1) & mask_; slots_[j].agent; j = (j + 1) & mask_) {
            size_t h = home(slots_[j].key);
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --count_;
    }

    // Rebuilds the table for its current size; on a failed allocation the
    // larger table stays, which is harmless.
    void shrink()
    {
        if (count_ == 0)
            release();
        else
            rehash(capacity_for(count_));
    }

    void release()
    {
        std::free(slots_);
        slots_ = nullptr;
        mask_ = 0;
        shift_ = 64;
        count_ = 0;
    }

  private:
    struct Slot {
        uint64_t key;
        AgentInfo *agent; // null: empty
    };
    static constexpr size_t MIN_CAPACITY = 16;

    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
    static size_t capacity_for(size_t n)
    {
        size_t c = MIN_CAPACITY;
        while (c < 2 * n)
            c *= 2;
        return c;
    }
    // Fibonacci hashing: the top bits of the product mix all 48 bits.
    size_t home(uint64_t key) const
    {
        return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    void place(uint64_t key, AgentInfo *agent)
    {
        size_t i = home(key);
        while (slots_[i].agent)
            i = (i + 1) & mask_;
        slots_[i] = Slot{key, agent};
    }
    bool rehash(size_t cap)
    {
        auto *fresh = static_cast<Slot *>(std::calloc(cap, sizeof(Slot)));
        if (!fresh)
            return false;
        Slot *old = slots_;
        size_t old_cap = capacity();
        slots_ = fresh;
        mask_ = cap - 1;
        shift_ = 64;
        for (size_t c = cap; c > 1; c /= 2)
            --shift_;
        for (size_t i = 0; i < old_cap; ++i)
            if (old[i].agent)
                place(old[i].key, old[i].agent);
        std::free(old);
        return true;
    }

    Slot *slots_ = nullptr;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};
AgentIndex agentIndex;

AgentInfo *find_agent(const uint8_t mac[6])
{
    return agentIndex.find(mac_key(mac));
}

// Unlinks a record from every structure and frees it.
void remove_agent(AgentInfo *a)
{
    list_del(&a->list);
    if (a->heard.next)
        list_del(&a->heard);
    agentIndex.erase(mac_key(a->mac), a);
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
            evictedMacs.remember(mac_key(v->mac));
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

void start_discovery_led()
{
    // Queued: a flood of new agents must not wait on the LED tool.
    korvex_exec_cmd_queued("lumask mesh_discovery");
    uloop_timeout_set(&ledBlinkTimer, LED_BLINK_MS);
}

// The configuration request of a node-type-2 agent goes to the CAP side.
// One the CAP dropped (its initialisation pause) is not counted: the next
// report asks again, or an RE reporting within 4 s would never be served.
void request_re_config(AgentInfo *agent)
{
    agent->re_config_requested = korvex_request_re_config(agent->mac) ? 1 : 0;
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
        note_heard(agent);
    } else {
        agent = new (std::nothrow) AgentInfo{};
        if (!agent || !agentIndex.insert(mac_key(mac), agent)) {
            delete agent;
            korvex_log(LOG_ERR, "%s calloc failure\n", "AddNewAgentToList");
            return;
        }
        make_room();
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
        // Evicted before while heard once: this report is its second.
        agent->heard_again = evictedMacs.contains(mac_key(mac)) ? 1 : 0;
        list_add_tail(&agent->heard, agent->heard_again ? &agentsHeardAgain : &agentsHeardOnce);
        if (agentIndex.size() > agentPeak)
            agentPeak = agentIndex.size();

        if (korvexMeshLockStatus() == 0) {
            korvex_log(LOG_DEBUG,
                       "Find new " KORVEX_MAC_FMT " RSSI %d nodetype %d start blink led\n",
                       KORVEX_MAC_ARGS(mac), rssi, node_type);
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
        start_discovery_led();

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

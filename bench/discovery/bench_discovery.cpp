// Cost of the discovery hot paths with the daemon's real clock, next to the
// floor of what each path must do at least:
//   - a probe report of a known agent (wlanProbeEventCb -> AddNewAgentToList),
//     at 16, 256, 2048 and 4945 agents listed (4945 is the most a status
//     reply carries, so the most the daemon lists);
//   - a report of a new agent into a full list (an eviction each);
//   - the status handler, building its reply and sending it on a context
//     connected to this tree's broker, to a client that calls it.
// Prints one summary line per target and README lines for bench/run-all.sh.
//
//   bench_discovery [--quick]
#include "core/clock.h"
#include "core/cmd.h"
#include "discovery/agent_list.h"
#include "discovery/bus_object.h"
#include "discovery/probe_events.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;

class NullRunner final : public KorvexCmdRunner
{
  public:
    int system(const char *) override { return 0; }
    std::optional<std::string> capture(const char *, size_t) override { return std::string(); }
};

constexpr int SIZES[] = {16, 256, 2048, 4945};
static_assert(4945 == DISCOVERY_REPLY_AGENTS_MAX, "the largest list the daemon allows");
bool g_quick = false;

ProbeReqInfo probe_for(int i)
{
    ProbeReqInfo p{};
    const uint8_t mac[6] = {0x02,
                            0x10,
                            static_cast<uint8_t>(i >> 16),
                            static_cast<uint8_t>(i >> 8),
                            static_cast<uint8_t>(i),
                            0x30};
    memcpy(p.mac, mac, 6);
    p.rssi = -50;
    p.node_type = 1;
    strcpy(p.ssid, "bench-ssid");
    memcpy(p.model, "BENCH-MODEL", 11);
    p.mesh_ver = 4;
    return p;
}

std::vector<ProbeReqInfo> fill(int n)
{
    AgentListDestory();
    AgentListSetLimit(std::max<size_t>(static_cast<size_t>(n), AGENT_LIST_DEFAULT_MAX));
    std::vector<ProbeReqInfo> probes;
    for (int i = 0; i < n; ++i) {
        probes.push_back(probe_for(i));
        wlanProbeEventCb(0, "tarnel_probe", &probes.back(), sizeof(ProbeReqInfo));
    }
    return probes;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median over rounds of the mean time per call, in µs; each round calls
// body(i) for i = 0..calls-1.
template <typename F> double per_call_us(int calls, F body)
{
    std::vector<double> rounds;
    for (int r = 0; r < (g_quick ? 3 : 9); ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i)
            body(i);
        auto t1 = Clock::now();
        rounds.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
    }
    return median(rounds);
}

// The probe path's floor: the driver's 64 bytes copied once, and the MAC
// looked up in an open-addressed table of the same number of 6-byte keys
// (linear probing, at most half full), nothing else.
class FloorTable
{
  public:
    explicit FloorTable(const std::vector<ProbeReqInfo> &probes)
    {
        size_t cap = 16;
        while (cap < 2 * probes.size())
            cap *= 2;
        keys_.assign(cap, 0);
        vals_.assign(cap, -1);
        mask_ = cap - 1;
        for (unsigned c = static_cast<unsigned>(cap); c > 1; c /= 2)
            --shift_;
        for (size_t i = 0; i < probes.size(); ++i) {
            uint64_t k = key(probes[i].mac);
            size_t s = home(k);
            while (vals_[s] >= 0)
                s = (s + 1) & mask_;
            keys_[s] = k;
            vals_[s] = static_cast<int>(i);
        }
    }
    int find(const uint8_t *mac) const
    {
        uint64_t k = key(mac);
        for (size_t s = home(k);; s = (s + 1) & mask_) {
            if (vals_[s] < 0)
                return -1;
            if (keys_[s] == k)
                return vals_[s];
        }
    }

  private:
    static uint64_t key(const uint8_t *mac)
    {
        uint64_t k = 0;
        memcpy(&k, mac, 6);
        return k;
    }
    size_t home(uint64_t k) const
    {
        return static_cast<size_t>((k * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    std::vector<uint64_t> keys_;
    std::vector<int> vals_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

struct Figure {
    double us, floor_us;
    bool ok; // every report found its agent
};

Figure probe_known(int n)
{
    std::vector<ProbeReqInfo> probes = fill(n);
    const int calls = g_quick ? 20000 : 200000;
    const int32_t start = uptime();
    // Every listed agent in turn, as reports of many routers arrive.
    double us = per_call_us(calls, [&](int i) {
        ProbeReqInfo &p = probes[static_cast<size_t>(i % n)];
        wlanProbeEventCb(0, "tarnel_probe", &p, sizeof p);
    });
    // Every agent was reported during the rounds: none was dropped.
    bool ok = AgentListCount() == static_cast<size_t>(n);
    const AgentInfo *a;
    list_for_each_entry(a, &agentInfoHead, list)
    {
        ok = ok && a->latest_uptime >= start;
    }
    FloorTable table(probes);
    volatile int sink = 0;
    double floor_us = per_call_us(calls, [&](int i) {
        alignas(16) unsigned char copy[sizeof(ProbeReqInfo)];
        memcpy(copy, &probes[static_cast<size_t>(i % n)], sizeof copy);
        asm volatile("" : : "r"(copy) : "memory");
        sink = sink + table.find(copy);
    });
    AgentListDestory();
    return {us, floor_us, ok};
}

double probe_new_into_full_list()
{
    fill(static_cast<int>(AGENT_LIST_DEFAULT_MAX));
    int next = 1 << 20;
    double us = per_call_us(g_quick ? 5000 : 50000, [&](int) {
        ProbeReqInfo p = probe_for(next++);
        wlanProbeEventCb(0, "tarnel_probe", &p, sizeof p);
    });
    AgentListDestory();
    return us;
}

// --- the status reply on the bus

void ignore_reply(struct ubus_request *, int, struct blob_attr *) {}

// The client: `calls` calls of METHOD on the benchmark's object, one after
// the other.
int run_client(const char *sock, const char *method, int calls)
{
    struct ubus_context *ctx = ubus_connect(sock);
    uint32_t id = 0;
    if (!ctx || ubus_lookup_id(ctx, "korvex-discovery-bench", &id) != 0)
        return 1;
    int failed = 0;
    for (int i = 0; i < calls; ++i)
        failed += ubus_invoke(ctx, id, method, nullptr, ignore_reply, nullptr, 10000) != 0;
    ubus_free(ctx);
    return failed ? 1 : 0;
}

struct StatusFigure {
    bool ok;
    double us, floor_us;
    size_t bytes;
};

#ifdef UBUSD_BIN

pid_t spawn(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

bool wait_path(const std::string &path)
{
    struct stat st;
    for (int i = 0; i < 2500 && stat(path.c_str(), &st) != 0; i++)
        usleep(2000);
    return stat(path.c_str(), &st) == 0;
}

std::vector<double> g_samples; // µs per handler call
int g_handler_failures = 0;
struct blob_buf g_floorBuf;
std::vector<std::vector<unsigned char>> g_replyAttrs; // the status reply's members

template <typename F> int timed(F body)
{
    auto t0 = Clock::now();
    int r = body();
    auto t1 = Clock::now();
    g_samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    g_handler_failures += r != 0;
    return r;
}

// The daemon's handler, on the request the broker delivered.
int bench_status(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg)
{
    return timed([&] { return DiscoveryStatus(ctx, obj, req, method, msg); });
}

// The status floor: the same reply's members, pre-formatted, copied into a
// blob_buf one by one and sent on the same request path.
int bench_floor(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                const char *, struct blob_attr *)
{
    return timed([&] {
        blob_buf_init(&g_floorBuf, 0);
        for (const auto &a : g_replyAttrs)
            blob_put_raw(&g_floorBuf, a.data(), static_cast<unsigned>(a.size()));
        return ubus_send_reply(ctx, req, g_floorBuf.head);
    });
}

const struct ubus_method benchMethods[] = {
    UBUS_METHOD_NOARG("status", bench_status),
    UBUS_METHOD_NOARG("floor", bench_floor),
};
struct ubus_object_type benchType = UBUS_OBJECT_TYPE("korvex-discovery-bench", benchMethods);
struct ubus_object benchObject = [] {
    struct ubus_object o {
    };
    o.name = "korvex-discovery-bench";
    o.type = &benchType;
    o.methods = benchMethods;
    o.n_methods = benchType.n_methods;
    return o;
}();

struct uloop_process g_client;
struct uloop_timeout g_giveUp;
int g_clientStatus = -1;

void client_done(struct uloop_process *, int status)
{
    g_clientStatus = status;
    uloop_end();
}
void give_up(struct uloop_timeout *)
{
    uloop_end();
}

// Median µs of the handler over `calls` calls from a client process (the
// first tenth, warming up, left out); negative when the round failed.
double serve_round(const std::string &self, const std::string &sock, const char *method, int calls)
{
    g_samples.clear();
    g_handler_failures = 0;
    g_clientStatus = -1;
    pid_t pid = spawn({self, "--client", sock, method, std::to_string(calls)});
    if (pid < 0)
        return -1;
    g_client = {};
    g_client.pid = pid;
    g_client.cb = client_done;
    uloop_process_add(&g_client);
    g_giveUp = {};
    g_giveUp.cb = give_up;
    uloop_timeout_set(&g_giveUp, 60000);
    uloop_run();
    uloop_timeout_cancel(&g_giveUp);
    if (g_clientStatus == -1) {
        uloop_process_delete(&g_client);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    if (!WIFEXITED(g_clientStatus) || WEXITSTATUS(g_clientStatus) != 0 || g_handler_failures ||
        g_samples.size() != static_cast<size_t>(calls))
        return -1;
    g_samples.erase(g_samples.begin(), g_samples.begin() + calls / 10);
    return median(g_samples);
}

// The reply's top-level members, as the floor copies them.
void keep_reply_members()
{
    g_replyAttrs.clear();
    DiscoveryBuildStatusReply();
    struct blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, discoveryReplyBuf.head, rem)
    {
        auto *p = reinterpret_cast<const unsigned char *>(cur);
        g_replyAttrs.emplace_back(p, p + blob_raw_len(cur));
    }
}

std::vector<StatusFigure> status_on_bus(const std::string &self)
{
    std::vector<StatusFigure> out;
    char dir[] = "/tmp/korvex-bench-disc-XXXXXX";
    if (!mkdtemp(dir))
        return out;
    std::string sock = std::string(dir) + "/ubus.sock";
    pid_t broker = spawn({UBUSD_BIN, "-s", sock});
    struct ubus_context *ctx = nullptr;
    if (broker > 0 && wait_path(sock)) {
        uloop_init();
        ctx = ubus_connect(sock.c_str());
    }
    if (ctx && ubus_add_object(ctx, &benchObject) == 0) {
        ubus_add_uloop(ctx);
        for (int n : SIZES) {
            fill(n);
            keep_reply_members();
            size_t bytes = blob_len(discoveryReplyBuf.head);
            int calls = n >= 2048 ? (g_quick ? 20 : 100) : (g_quick ? 100 : 1000);
            double us = serve_round(self, sock, "status", calls);
            double floor_us = serve_round(self, sock, "floor", calls);
            out.push_back({us >= 0 && floor_us >= 0, us, floor_us, bytes});
        }
        AgentListDestory();
    }
    if (ctx)
        ubus_free(ctx);
    if (broker > 0) {
        kill(broker, SIGTERM);
        waitpid(broker, nullptr, 0);
    }
    unlink(sock.c_str());
    rmdir(dir);
    return out;
}
#else
// No broker in this tree: the status reply is not measured.
std::vector<StatusFigure> status_on_bus(const std::string &)
{
    return {};
}
#endif

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--client") == 0)
        return run_client(argv[2], argv[3], atoi(argv[4]));
    g_quick = argc > 1 && strcmp(argv[1], "--quick") == 0;

    // Commands go nowhere; the clock is the kernel's, as in the daemon.
    NullRunner runner;
    korvex_set_cmd_runner(&runner);

    printf("probe report of a known agent (wlanProbeEventCb -> AddNewAgentToList), real clock\n");
    printf("floor: a 64-byte copy and an open-addressed lookup of the 6-byte MAC, same size\n");
    Figure probe[4];
    for (int k = 0; k < 4; ++k) {
        probe[k] = probe_known(SIZES[k]);
        if (!probe[k].ok) {
            printf("  %5d agents: reports did not reach the list\n", SIZES[k]);
            return 1;
        }
        printf("  %5d agents: %.3f us (floor %.3f us, ratio %.1f)\n", SIZES[k], probe[k].us,
               probe[k].floor_us, probe[k].us / probe[k].floor_us);
    }
    printf("  10000 agents: cannot be listed (a status reply carries at most %zu)\n",
           DISCOVERY_REPLY_AGENTS_MAX);
    double fresh = probe_new_into_full_list();
    printf("probe report of a new agent into a full list of %zu (an eviction each): %.3f us\n",
           AGENT_LIST_DEFAULT_MAX, fresh);

    std::string self = argc > 0 ? argv[0] : "";
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len > 0)
        self.assign(exe, static_cast<size_t>(len));
    std::vector<StatusFigure> status = status_on_bus(self);
    printf("status handler (build and send on a context connected to the broker)\n");
    printf("floor: the same reply's members pre-formatted, copied into a blob_buf and sent\n");
    bool status_ok = status.size() == 4;
    for (size_t k = 0; k < status.size(); ++k) {
        status_ok = status_ok && status[k].ok;
        if (status[k].ok)
            printf("  %5d agents, %7zu bytes: %.1f us (floor %.1f us, ratio %.1f)\n", SIZES[k],
                   status[k].bytes, status[k].us, status[k].floor_us,
                   status[k].us / status[k].floor_us);
        else
            printf("  %5d agents: round failed\n", SIZES[k]);
    }
    if (status.empty())
        printf("  not measured: no broker in this tree\n");

    printf("\n");
    printf("probe known agent @256: %.3f µs (target 0.5 µs, floor %.3f µs, ratio %.1f)\n",
           probe[1].us, probe[1].floor_us, probe[1].us / probe[1].floor_us);
    printf("probe known agent @4945: %.3f µs (target 0.6 µs, floor %.3f µs, ratio %.1f)\n",
           probe[3].us, probe[3].floor_us, probe[3].us / probe[3].floor_us);
    if (status.size() > 1 && status[1].ok)
        printf("status reply @256: %.3f ms (target 0.2 ms, floor %.3f ms, ratio %.1f)\n",
               status[1].us / 1000, status[1].floor_us / 1000, status[1].us / status[1].floor_us);
    printf("README: probe report of a known agent, 256 agents listed | %.3f µs (floor %.3f µs, "
           "ratio %.0f; target 0.5 µs)\n",
           probe[1].us, probe[1].floor_us, probe[1].us / probe[1].floor_us);
    printf("README: probe report of a known agent, 4945 agents listed | %.3f µs (floor %.3f µs, "
           "ratio %.0f; target 0.6 µs)\n",
           probe[3].us, probe[3].floor_us, probe[3].us / probe[3].floor_us);
    if (status.size() > 1 && status[1].ok)
        printf("README: status reply built and sent, 256 agents | %.3f ms (floor %.3f ms, ratio "
               "%.1f; target 0.2 ms)\n",
               status[1].us / 1000, status[1].floor_us / 1000, status[1].us / status[1].floor_us);
    if (status.size() > 3 && status[3].ok)
        printf("README: status reply built and sent, 4945 agents | %.2f ms (floor %.2f ms, "
               "ratio %.1f)\n",
               status[3].us / 1000, status[3].floor_us / 1000, status[3].us / status[3].floor_us);
    return status.empty() || status_ok ? 0 : 1;
}

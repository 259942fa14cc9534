// In-process cost of the discovery hot paths: one probe report of a known
// agent (looked up through the MAC index), one report of a new agent into a
// full list (an eviction each), and one status reply over the whole list.
#include "core/clock.h"
#include "core/cmd.h"
#include "discovery/agent_list.h"
#include "discovery/bus_object.h"
#include "discovery/probe_events.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{

class NullRunner final : public KorvexCmdRunner
{
  public:
    int system(const char *) override { return 0; }
    std::optional<std::string> capture(const char *, size_t) override { return std::string(); }
};

int32_t g_now = 5000;
int32_t bench_clock()
{
    return g_now;
}

ProbeReqInfo probe_for(int i)
{
    ProbeReqInfo p{};
    const uint8_t mac[6] = {
        0x02, 0x10, 0x20, 0x30, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    memcpy(p.mac, mac, 6);
    p.rssi = -50;
    p.node_type = 1;
    strcpy(p.ssid, "bench-ssid");
    memcpy(p.model, "BENCH-MODEL", 11);
    p.mesh_ver = 4;
    return p;
}

void fill(int n)
{
    AgentListDestory();
    for (int i = 0; i < n; ++i) {
        ProbeReqInfo p = probe_for(i);
        wlanProbeEventCb(0, "tarnel_probe", &p, sizeof p);
    }
}

struct Setup {
    NullRunner runner;
    Setup()
    {
        korvex_set_cmd_runner(&runner);
        korvex_set_uptime_source(bench_clock);
    }
} g_setup;

void BM_ProbeKnownAgent(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    fill(n);
    ProbeReqInfo p = probe_for(n - 1);
    for (auto _ : state) {
        wlanProbeEventCb(0, "tarnel_probe", &p, sizeof p);
        benchmark::ClobberMemory();
    }
    AgentListDestory();
}
BENCHMARK(BM_ProbeKnownAgent)->Arg(16)->Arg(256)->Arg(AGENT_LIST_DEFAULT_MAX);

// A flood of never-repeated MACs into a full list of the default bound.
void BM_ProbeNewAgentFullList(benchmark::State &state)
{
    fill(static_cast<int>(AGENT_LIST_DEFAULT_MAX));
    g_now = 5000; // one second for the whole run: nothing ages
    int i = 1 << 16;
    for (auto _ : state) {
        ProbeReqInfo p = probe_for(i++);
        p.mac[2] = static_cast<uint8_t>(i >> 16);
        wlanProbeEventCb(0, "tarnel_probe", &p, sizeof p);
        benchmark::ClobberMemory();
    }
    state.counters["agents"] = static_cast<double>(AgentListCount());
    AgentListDestory();
}
BENCHMARK(BM_ProbeNewAgentFullList);

void BM_StatusReply(benchmark::State &state)
{
    fill(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        discovery_build_status_reply();
        benchmark::DoNotOptimize(discoveryReplyBuf.head);
    }
    AgentListDestory();
}
BENCHMARK(BM_StatusReply)->Arg(256)->Arg(AGENT_LIST_DEFAULT_MAX);

} // namespace

BENCHMARK_MAIN();

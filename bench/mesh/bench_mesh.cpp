// Costs of the pairing's cryptography and of the element block: key
// generation (once per start, median and p99 of 50), one encryption and
// one decryption of a full block, and encode + decode of a 117-byte block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/cmd.h"
#include "mesh/backhaul_config.h"
#include "mesh/node_list.h"
#include "mesh/rsa.h"

namespace
{

// The channel query is the only command the encoder runs.
struct ChannelRunner : KorvexCmdRunner {
    int system(const char *) override { return 0; }
    std::optional<std::string> capture(const char *, size_t) override { return "36\n"; }
};

double p99(const std::vector<double> &v)
{
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    size_t i = (s.size() * 99 + 99) / 100;
    return s[std::min(i, s.size()) - 1];
}

void BM_KeyGeneration(benchmark::State &state)
{
    for (auto _ : state) {
        mbedtls_rsa_context ctx;
        korvex_rsa_init(&ctx);
        if (korvex_rsa_gen_keypair(&ctx) != 0)
            state.SkipWithError("key generation failed");
        mbedtls_rsa_free(&ctx);
    }
}
BENCHMARK(BM_KeyGeneration)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(50)
    ->ComputeStatistics("p99", p99)
    ->ReportAggregatesOnly(true);

struct KeyPair {
    MeshPubKey pub{};
    KeyPair()
    {
        korvex_mesh_rsa_pairkey_init();
        korvex_mesh_rsa_pairkey_create(&pub);
    }
};
KeyPair &keys()
{
    static KeyPair k;
    return k;
}

void BM_Encrypt(benchmark::State &state)
{
    uint8_t in[117];
    std::memset(in, 'x', sizeof(in));
    uint8_t out[128];
    for (auto _ : state) {
        if (korvex_mesh_rsa_encrypt(&keys().pub, in, sizeof(in), out, sizeof(out)) != 0)
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Decrypt(benchmark::State &state)
{
    uint8_t in[117];
    std::memset(in, 'x', sizeof(in));
    uint8_t ct[128];
    korvex_mesh_rsa_encrypt(&keys().pub, in, sizeof(in), ct, sizeof(ct));
    uint8_t out[128];
    for (auto _ : state) {
        if (korvex_mesh_rsa_decrypt(ct, sizeof(ct), out, sizeof(out)) != 0)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_EncodeDecode117(benchmark::State &state)
{
    ChannelRunner runner;
    KorvexCmdRunner *prev = korvex_set_cmd_runner(&runner);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    korvex_mesh_node_add(mac, nullptr, std::string(30, 'L').c_str(), MESH_NODE_TEMP);
    BackhaulConfig cfg{};
    cfg.ipaddr[0] = 192;
    std::memset(cfg.ssid_bh, 'S', 20);
    std::memset(cfg.pswd_bh, 'k', 30);
    std::memcpy(cfg.mgmt_bh, "psk2", 4);
    uint8_t block[128] = {};
    // The encoder's trace line goes to /dev/null, not into the report.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        int n = korvex_config_encode(mac, block, KORVEX_CONFIG_BLOCK_MAX, &cfg);
        BackhaulConfig out{};
        int m = korvex_config_decode(block, sizeof(block), &out);
        if (n != 117 || m != 117)
            state.SkipWithError("block is not 117 bytes");
        benchmark::DoNotOptimize(out);
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    korvex_mesh_nodes_free();
    korvex_set_cmd_runner(prev);
}
BENCHMARK(BM_EncodeDecode117)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();

// Costs of the pairing's cryptography and of the element block: key
// generation (once per start), one encryption and one decryption of a full
// block, each timed sample by sample (median, p99 and max with their n), the
// means of the latter two, and of encode + decode of a 117-byte block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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
    // The reply carries a newline as a shell command's output would, and no process is started
    // inside the timed loop.
    std::optional<std::string> capture(const char *, size_t) override { return "36\n"; }
};

struct KeyPair {
    MeshPubKey pub{};
    // The init call comes before the create call, which fills pub. The private half isn't held
    // here: decryption below is called without a key argument.
    KeyPair()
    {
        korvex_mesh_rsa_pairkey_init();
        korvex_mesh_rsa_pairkey_create(&pub);
    }
};
// Built at the first call and kept until exit, so all users share one pair and a ciphertext made
// with pub can be decrypted later.
KeyPair &keys()
{
    static KeyPair k;
    return k;
}

void BM_Encrypt(benchmark::State &state)
{
    uint8_t in[117];
    std::memset(in, 'x', sizeof(in));
    // RSA output is as long as the modulus, 1024 bits or 128 bytes, whatever the input length.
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
    // Encrypted once ahead of the loop, so the iterations time decryption alone, on the same
    // ciphertext.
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
    // runner lives on this stack frame, so the previous runner must be back in place before the
    // function returns.
    KorvexCmdRunner *prev = korvex_set_cmd_runner(&runner);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    korvex_mesh_node_add(mac, nullptr, std::string(30, 'L').c_str(), MESH_NODE_TEMP);
    BackhaulConfig cfg{};
    // The loop accepts 117 bytes only, so changes to these field lengths or to the node's
    // 30-character string must keep that total.
    cfg.ipaddr[0] = 192;
    std::memset(cfg.ssid_bh, 'S', 20);
    std::memset(cfg.pswd_bh, 'k', 30);
    std::memcpy(cfg.mgmt_bh, "psk2", 4);
    uint8_t block[128] = {};
    // The encoder's trace line goes to /dev/null, not into the report.
    std::fflush(stdout);
    // The duplicate keeps the real stdout reachable while descriptor 1 points to /dev/null; the
    // flush before it sends earlier buffered text to the report.
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        int n = korvex_config_encode(mac, block, KORVEX_CONFIG_BLOCK_MAX, &cfg);
        BackhaulConfig out{};
        // The decoder is given all 128 bytes, not n, so it has to find the 117-byte end by itself.
        int m = korvex_config_decode(block, sizeof(block), &out);
        if (n != 117 || m != 117)
            state.SkipWithError("block is not 117 bytes");
        benchmark::DoNotOptimize(out);
    }
    // Flushed before stdout is restored, or trace text still in the buffer would land in the
    // report.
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

// Percentiles of single runs: p99 needs enough samples that it is not the
// maximum (the 99th percentile of 50 samples is their largest).
struct Spread {
    double median, p99, max;
    size_t n;
};

// Needs n of at least 1, as an empty vector has no back(). *ok is only ever cleared, so one flag
// can gather several series; a failed run's time still counts.
Spread sample(size_t n, const std::function<bool()> &op, bool *ok)
{
    std::vector<double> us;
    us.reserve(n);
    for (size_t i = 0; i < n; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (!op())
            *ok = false;
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With n = 200, q = 0.99 gives index 198, the second largest; with n = 1000 it gives 990,
    // leaving nine larger samples. The min() keeps q = 1 inside the vector.
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    return {at(0.50), at(0.99), us.back(), n};
}

bool print_spreads()
{
    bool ok = true;
    Spread gen = sample(
        200,
        [] {
            // Each sample makes and frees its own context, apart from the shared pair, so init and
            // free are timed too.
            mbedtls_rsa_context ctx;
            korvex_rsa_init(&ctx);
            bool good = korvex_rsa_gen_keypair(&ctx) == 0;
            mbedtls_rsa_free(&ctx);
            return good;
        },
        &ok);
    uint8_t in[117];
    std::memset(in, 'x', sizeof(in));
    uint8_t ct[128], out[128];
    Spread enc = sample(
        1000,
        [&] { return korvex_mesh_rsa_encrypt(&keys().pub, in, sizeof(in), ct, sizeof(ct)) == 0; },
        &ok);
    // Must follow the encryption series, which leaves in ct the block decrypted here.
    Spread dec = sample(
        1000, [&] { return korvex_mesh_rsa_decrypt(ct, sizeof(ct), out, sizeof(out)) == 0; }, &ok);
    std::printf("README: RSA-1024 key generation | median %.0f ms, p99 %.0f ms, max %.0f ms "
                "(n=%zu)\n",
                gen.median / 1000, gen.p99 / 1000, gen.max / 1000, gen.n);
    std::printf("README: RSA-1024 encryption of a 117-byte block | median %.0f µs, p99 %.0f µs, "
                "max %.0f µs (n=%zu)\n",
                enc.median, enc.p99, enc.max, enc.n);
    std::printf("README: RSA-1024 decryption of a block | median %.0f µs, p99 %.0f µs, max %.0f µs "
                "(n=%zu)\n",
                dec.median, dec.p99, dec.max, dec.n);
    std::fflush(stdout);
    if (!ok)
        std::fprintf(stderr, "bench_mesh: a key generation, encryption or decryption failed\n");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Runs before the library parses its flags, so the README lines are printed whatever benchmark
    // filter is given.
    bool ok = print_spreads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ok ? 0 : 1;
}

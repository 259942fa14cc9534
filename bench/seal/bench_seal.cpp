// CPU of the sealed init-sync exchange: the CAP's seal of a 2,039-character
// configuration (fresh secret, RSA-1024 wrap, HKDF, AES-128-GCM) and the RE's
// open of it (RSA-1024 private unwrap with blinding, HKDF, AES-128-GCM), each
// with a generator seeded afresh as the daemon does per operation, timed
// sample by sample on the thread's CPU clock (median, p99 and max with their
// n); then the same through Google Benchmark's means, and the REQ and FIN
// checks.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>

#include "mesh/rsa.h"
#include "mesh/sealed_sync.h"

namespace
{

const uint8_t RE_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// One RE key pair, its public half as the CAP would use it, and one shared answer buffer: seal()
// writes it and open() reads it, so an open always works on the most recent seal.
struct Fixture {
    mbedtls_rsa_context priv;
    MeshPubKey pub{};
    KorvexBhDigest bh{};
    uint8_t nonce[KORVEX_SEAL_NONCE_LEN] = {};
    std::string text;
    std::vector<uint8_t> answer;
    bool ok = true;

    Fixture() : text(KORVEX_SEAL_TEXT_MAX, 'c'), answer(KORVEX_SEAL_ANSWER_MAX)
    {
        // Comes before any step that can fail, because the destructor frees the context whatever
        // ok says.
        korvex_rsa_init(&priv);
        mbedtls_mpi n, e;
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        // The chain stops at the first failure, and both numbers are freed below either way.
        // mbedtls_mpi_write_binary writes big-endian and pads with leading zeros to the field's
        // full width, so 65537 in a 4-byte field would be 00 01 00 01.
        ok = korvex_rsa_gen_keypair(&priv) == 0 &&
             mbedtls_rsa_export(&priv, &n, nullptr, nullptr, nullptr, &e) == 0 &&
             mbedtls_mpi_write_binary(&n, pub.n, sizeof(pub.n)) == 0 &&
             mbedtls_mpi_write_binary(&e, pub.e, sizeof(pub.e)) == 0;
        mbedtls_mpi_free(&n);
        mbedtls_mpi_free(&e);
        const char bh_key[] = "bench-backhaul-key";
        // The terminating NUL is left out: the array has 19 bytes and 18 are digested.
        ok = ok && korvex_seal_bh_digest(bh_key, sizeof(bh_key) - 1, &bh) == 0;
        for (size_t i = 0; i < text.size(); i++)
            text[i] = static_cast<char>('a' + i % 26);
        // Leaves a valid answer in the buffer, so open() has something to work on from the start.
        ok = ok && seal();
    }
    ~Fixture() { mbedtls_rsa_free(&priv); }
    // The RSA context owns heap memory, which a copy would free a second time.
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // Success means exactly KORVEX_SEAL_ANSWER_MAX bytes, since the text has the maximum length.
    // Seeding is part of the call, so its cost is in each sample.
    bool seal()
    {
        KorvexSealDrbg drbg;
        if (drbg.seed("bench seal") != 0)
            return false;
        KorvexSealFinKey fin{};
        return korvex_seal_answer(pub, bh, RE_MAC, nonce, text.data(), text.size(), drbg.rng(),
                                  answer.data(), answer.size(),
                                  &fin) == static_cast<int>(KORVEX_SEAL_ANSWER_MAX);
    }
    bool open()
    {
        KorvexSealDrbg drbg;
        if (drbg.seed("bench open") != 0)
            return false;
        // Static, so open() must not run on two threads at once.
        static char out[KORVEX_SEAL_TEXT_MAX + 1];
        size_t len = 0;
        KorvexSealFinKey fin{};
        return korvex_seal_open(&priv, bh, RE_MAC, nonce, answer.data(), answer.size(), drbg.rng(),
                                out, sizeof(out), &len, &fin) == KorvexSealOpen::Ok &&
               len == KORVEX_SEAL_TEXT_MAX;
    }
};

// Built on the first call and then shared. print_spreads() makes that call before it samples,
// which keeps key generation out of the timings.
Fixture &fx()
{
    static Fixture f;
    return f;
}

void BM_SealAnswer(benchmark::State &state)
{
    for (auto _ : state)
        if (!fx().seal())
            state.SkipWithError("seal failed");
}
BENCHMARK(BM_SealAnswer)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OpenAnswer(benchmark::State &state)
{
    // Outside the loop, so this seal is not timed.
    fx().seal();
    for (auto _ : state)
        if (!fx().open())
            state.SkipWithError("open failed");
}
BENCHMARK(BM_OpenAnswer)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReqAndFinChecks(benchmark::State &state)
{
    uint8_t req[KORVEX_SEAL_TAIL_MSG_LEN], fin_msg[KORVEX_SEAL_TAIL_MSG_LEN], got[16];
    KorvexSealFinKey fin{};
    // Both messages are encoded once, untimed; the loop measures only decoding and verifying. The
    // FIN is verified with the same key it was encoded with.
    korvex_seal_req_encode(RE_MAC, fx().nonce, fx().bh, req, sizeof(req));
    korvex_seal_fin_encode(RE_MAC, fx().nonce, fin, fin_msg, sizeof(fin_msg));
    for (auto _ : state) {
        if (korvex_seal_req_decode(req, sizeof(req), fx().bh, got) != KorvexSealReq::Sealed ||
            !korvex_seal_fin_verify(fin_msg, sizeof(fin_msg), fin))
            state.SkipWithError("check failed");
    }
}
BENCHMARK(BM_ReqAndFinChecks)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// CPU time of the calling thread in µs, so time spent preempted or blocked does not count. For
// example, 2 s and 500 ns give 2000000.5.
double thread_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Percentiles of single runs: p99 needs enough samples that it is not the
// maximum (the 99th percentile of 50 samples is their largest).
struct Spread {
    double median, p99, max;
    size_t n;
};

// Needs n > 0, as the percentiles index into the samples. *ok is only ever cleared, so one flag
// can collect failures over several calls; a failed run's time is still kept.
Spread sample(size_t n, const std::function<bool()> &op, bool *ok)
{
    std::vector<double> us;
    us.reserve(n);
    for (size_t i = 0; i < n; i++) {
        const double t0 = thread_cpu_us();
        if (!op())
            *ok = false;
        us.push_back(thread_cpu_us() - t0);
    }
    std::sort(us.begin(), us.end());
    // Relies on the sort above. With 1000 samples p99 is index 990, which leaves nine larger ones;
    // the min keeps q = 1 inside the vector.
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    return {at(0.50), at(0.99), us.back(), n};
}

bool print_spreads()
{
    bool ok = fx().ok;
    if (!ok) {
        std::fprintf(stderr, "bench_seal: the key pair or the first seal failed\n");
        return false;
    }
    Spread seal = sample(
        1000, [] { return fx().seal(); }, &ok);
    Spread open = sample(
        1000, [] { return fx().open(); }, &ok);
    std::printf("README: CAP CPU per sealed answer (2,039-character text, %zu bytes) | median %.0f "
                "µs, p99 %.0f µs, max %.0f µs (n=%zu)\n",
                KORVEX_SEAL_ANSWER_MAX, seal.median, seal.p99, seal.max, seal.n);
    std::printf("README: RE CPU to open that sealed answer | median %.0f µs, p99 %.0f µs, max %.0f "
                "µs (n=%zu)\n",
                open.median, open.p99, open.max, open.n);
    // Gets the figures out ahead of the error message below, even when stdout is a pipe.
    std::fflush(stdout);
    if (!ok)
        std::fprintf(stderr, "bench_seal: a seal or an open failed\n");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Runs before the benchmark flags are parsed, so the README lines do not depend on them.
    bool ok = print_spreads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The exit status carries the result of the sampled runs.
    return ok ? 0 : 1;
}

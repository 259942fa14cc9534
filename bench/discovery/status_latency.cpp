// status_latency SOCKET N: calls korvex-discovery status N times over the
// bus at SOCKET, one after the other, and prints the latency of the calls
// (p50, p99, max in ms) and the last count. Used by flood_bench.sh.
#include <libubus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace
{

long g_count = -1;

void on_reply(struct ubus_request *, int, struct blob_attr *msg)
{
    struct blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, msg, rem)
    {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32 &&
            std::string_view(blobmsg_name(cur)) == "count")
            g_count = static_cast<int32_t>(blobmsg_get_u32(cur));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: status_latency SOCKET N\n");
        return 2;
    }
    long n = strtol(argv[2], nullptr, 10);
    struct ubus_context *ctx = ubus_connect(argv[1]);
    if (!ctx) {
        fprintf(stderr, "status_latency: cannot connect to %s\n", argv[1]);
        return 1;
    }
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, "korvex-discovery", &id) != 0) {
        fprintf(stderr, "status_latency: korvex-discovery not on the bus\n");
        return 1;
    }
    std::vector<double> ms;
    int failed = 0;
    for (long i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int r = ubus_invoke(ctx, id, "status", nullptr, on_reply, nullptr, 5000);
        auto t1 = std::chrono::steady_clock::now();
        if (r != 0)
            ++failed;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    ubus_free(ctx);
    if (ms.empty())
        return 1;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    printf("p50=%.2f p99=%.2f max=%.2f calls=%zu failed=%d last_count=%ld\n", at(0.50), at(0.99),
           ms.back(), ms.size(), failed, g_count);
    return failed ? 1 : 0;
}

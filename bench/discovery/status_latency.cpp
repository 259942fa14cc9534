// status_latency SOCKET N [MS]: calls korvex-discovery status over the bus
// at SOCKET, N times one after the other, or with MS for MS milliseconds
// with a pause of 5 ms between calls, and prints the latency of the calls
// (p50, p99, max in ms) and the last count. Used by flood_bench.sh.
#include "core/ubus_c.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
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
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: status_latency SOCKET N [MS]\n");
        return 2;
    }
    long n = strtol(argv[2], nullptr, 10);
    long for_ms = argc == 4 ? strtol(argv[3], nullptr, 10) : 0;
    // A simulation directory deep in a build tree can make the socket's
    // path longer than a socket address holds: connect from its folder.
    std::string path = argv[1];
    if (path.size() >= sizeof(sockaddr_un::sun_path) && path.find('/') != std::string::npos) {
        std::string dir = path.substr(0, path.rfind('/'));
        if (chdir(dir.empty() ? "/" : dir.c_str()) != 0) {
            fprintf(stderr, "status_latency: cannot enter %s\n", dir.c_str());
            return 1;
        }
        path = path.substr(path.rfind('/') + 1);
    }
    auto start = std::chrono::steady_clock::now();
    struct ubus_context *ctx = ubus_connect(path.c_str());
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
    for (long i = 0;
         for_ms ? std::chrono::steady_clock::now() - start < std::chrono::milliseconds(for_ms)
                : i < n;
         ++i) {
        if (for_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    printf("p50=%.2f p99=%.2f max=%.2f calls=%zu failed=%d last_count=%ld\n", at(0.50), at(0.99),
           ms.back(), ms.size(), failed, g_count);
    return failed ? 1 : 0;
}

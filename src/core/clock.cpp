#include "core/clock.h"

#include <atomic>
#include <sys/sysinfo.h>

static int32_t kernel_uptime()
{
    struct sysinfo si {
    };
    if (sysinfo(&si) != 0)
        return 0;
    return static_cast<int32_t>(si.uptime);
}

// Atomic because the RE join worker reads the clock too.
static std::atomic<KorvexUptimeSource> g_source{kernel_uptime};

int32_t uptime()
{
    return g_source.load(std::memory_order_relaxed)();
}

KorvexUptimeSource korvex_set_uptime_source(KorvexUptimeSource src)
{
    return g_source.exchange(src ? src : kernel_uptime);
}

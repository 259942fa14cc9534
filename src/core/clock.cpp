#include "core/clock.h"

#include <atomic>
#include <ctime>

// sysinfo(2)'s uptime without the system call: the kernel fills it from the
// boot-time clock, rounded up to the next second when there is a fraction,
// and clock_gettime(CLOCK_BOOTTIME) is answered in user space (vDSO). The
// probe path reads the clock on every report.
static int32_t kernel_uptime()
{
    struct timespec ts {
    };
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return 0;
    return static_cast<int32_t>(ts.tv_sec + (ts.tv_nsec ? 1 : 0));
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

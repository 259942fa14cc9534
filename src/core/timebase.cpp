/*
 * Sends each clock reading, sleep and wait through one atomic pointer, which leads to the kernel's
 * implementation until another is installed.
 */
#include "core/timebase.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace
{

class KernelTimebase final : public KorvexTimebase
{
  public:
    int64_t monotonic_ms() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    void sleep_ms(int ms) override
    {
        if (ms <= 0)
            return;
        // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000
        // ns. An interrupted nanosleep writes the remainder back into ts, so the loop sleeps only
        // what is left.
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }

    int wait_readable(int fd, int ms) override
    {
        struct pollfd p = {fd, POLLIN, 0};
        // A negative timeout would make poll wait without end; here it becomes an immediate check.
        int r = poll(&p, 1, ms < 0 ? 0 : ms);
        if (r < 0)
            return -1;
        // A hang-up or error on fd also counts as 1, and the caller's read then reports it.
        return r > 0 ? 1 : 0;
    }
};

KernelTimebase kernel;
std::atomic<KorvexTimebase *> current{&kernel};

KorvexTimebase *timebase()
{
    return current.load(std::memory_order_acquire);
}

} // namespace

KorvexTimebase *korvex_set_timebase(KorvexTimebase *tb)
{
    return current.exchange(tb ? tb : &kernel, std::memory_order_acq_rel);
}

int64_t korvex_monotonic_ms()
{
    return timebase()->monotonic_ms();
}

void korvex_sleep_ms(int ms)
{
    timebase()->sleep_ms(ms);
}

int korvex_wait_readable(int fd, int ms)
{
    return timebase()->wait_readable(fd, ms);
}

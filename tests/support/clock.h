// uptime() reads a value the test sets.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace korvex_test
{

// uptime() reads `now` while a ScopedClock is alive.
struct ScopedClock {
    static inline int32_t now = 1000;
    static int32_t read() { return now; }
    KorvexUptimeSource prev;
    explicit ScopedClock(int32_t start = 1000) : prev(korvex_set_uptime_source(read))
    {
        now = start;
    }
    ~ScopedClock() { korvex_set_uptime_source(prev); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;
};

} // namespace korvex_test

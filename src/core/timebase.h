// Where the daemon's waits of seconds take their time: the interface wait at
// mesh start, and the join worker's pauses and answer windows. The daemon
// runs on the kernel's clock; a test installs a timebase of its own (as it
// does a command runner) so that waits of seconds pass in no time.
#pragma once

#include <cstdint>

struct KorvexTimebase {
    virtual ~KorvexTimebase() = default;
    // Milliseconds on a clock that never goes back.
    virtual int64_t monotonic_ms() = 0;
    virtual void sleep_ms(int ms) = 0;
    // Until fd is readable or ms have passed: 1 readable, 0 the time passed,
    // -1 with errno set (EINTR: interrupted, the caller waits again).
    virtual int wait_readable(int fd, int ms) = 0;
};

// Installs tb (nullptr: the kernel's) and returns the previous one. Only
// while no worker runs; every thread then reads the one installed.
KorvexTimebase *korvex_set_timebase(KorvexTimebase *tb);

int64_t korvex_monotonic_ms();
void korvex_sleep_ms(int ms);
int korvex_wait_readable(int fd, int ms);

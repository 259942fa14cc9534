// A timebase on which time passes only when the code under test sleeps or
// waits, so that waits of seconds take none.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/timebase.h"

namespace korvex_test
{

// Installed while alive. A sleep adds its length at once. A wait polls the
// descriptor for real: a datagram ends it at once (after datagram_delay(),
// 0 unless set: how long into the wait it arrived); it ends
// as "time passed", adding what was left of it, when the test says that no
// datagram will come (end_wait: one call ends one wait, the current or the
// next). A wait nobody ends gives up after 20 real seconds and is counted in
// unended_waits(): a test that forgot an end_wait fails instead of hanging.
class VirtualTimebase final : public KorvexTimebase
{
  public:
    VirtualTimebase()
        : efd_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)),
          prev_(korvex_set_timebase(this))
    {
    }
    ~VirtualTimebase() override
    {
        korvex_set_timebase(prev_);
        if (efd_ >= 0)
            close(efd_);
    }
    VirtualTimebase(const VirtualTimebase &) = delete;
    VirtualTimebase &operator=(const VirtualTimebase &) = delete;

    int64_t monotonic_ms() override { return now_.load(); }

    void sleep_ms(int ms) override
    {
        std::lock_guard<std::mutex> l(mu_);
        sleeps_.push_back(ms);
        if (ms > 0)
            now_ += ms;
    }

    int wait_readable(int fd, int ms) override
    {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {efd_, POLLIN, 0}};
        int r = poll(p, 2, 20000);
        if (r < 0)
            return -1;
        // Datagrams first: what the test sent before its end_wait is read
        // before the wait ends.
        if (p[0].revents) {
            now_ += std::min<int64_t>(delay_.load(), ms > 0 ? ms : 0);
            return 1;
        }
        uint64_t one;
        if (r == 0 || read(efd_, &one, sizeof(one)) != sizeof(one))
            unended_++;
        if (ms > 0)
            now_ += ms;
        return 0;
    }

    void end_wait()
    {
        uint64_t one = 1;
        if (write(efd_, &one, sizeof(one)) != sizeof(one))
            unended_++;
    }
    // Every datagram a wait sees comes this long into it (on the waiting
    // thread, so that it counts from the moment the wait began).
    void datagram_delay(int ms) { delay_ = ms; }
    int64_t now() const { return now_.load(); }
    std::vector<int> sleeps() const
    {
        std::lock_guard<std::mutex> l(mu_);
        return sleeps_;
    }
    int unended_waits() const { return unended_.load(); }

  private:
    std::atomic<int64_t> now_{1000000};
    std::atomic<int> unended_{0};
    std::atomic<int> delay_{0};
    int efd_;
    KorvexTimebase *prev_;
    mutable std::mutex mu_;
    std::vector<int> sleeps_;
};

} // namespace korvex_test

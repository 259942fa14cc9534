// The daemon's one owner of a file descriptor, and its one write loop.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace korvex
{

// Closes what it holds at scope end. release() hands the descriptor on to an
// owner that closes it itself (a uloop_fd registration, for instance).
class UniqueFd
{
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        int old = std::exchange(fd_, fd);
        if (old >= 0)
            ::close(old);
    }
    // Closes now and reports close's result: a deferred write error shows
    // only here. 0 when nothing was held.
    int close() noexcept
    {
        int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

  private:
    int fd_;
};

// Writes all len bytes, across short writes and interruptions. false with
// errno set (EIO for a write that wrote nothing) otherwise.
inline bool write_all(int fd, const void *buf, size_t len) noexcept
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(fd, p + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

} // namespace korvex

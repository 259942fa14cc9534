#include "core/mesh_lock.h"

#include "core/clock.h"
#include "core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

std::atomic<long> korvex_mesh_lock_stamp{0};

namespace
{

constexpr size_t LOCK_FILE_SIZE = 32;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

int f_string_read(const char *path, char *buf, size_t len)
{
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return 0;
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(f.fd, buf + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got == len ? 1 : 0;
}

int f_string_write(const char *path, const char *buf, size_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, buf + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    // A failing close (deferred write error) is a failed write too.
    if (close(fd) != 0)
        return 0;
    return done == len ? 1 : 0;
}

int korvexAddMeshLock(long stamp)
{
    char buf[LOCK_FILE_SIZE] = {};
    snprintf(buf, sizeof buf, "%ld", stamp);
    return f_string_write(KORVEX_MESH_LOCK_FILE, buf, sizeof buf) ? 0 : 1;
}

void korvexRemoveMeshLock()
{
    unlink(KORVEX_MESH_LOCK_FILE);
}

long korvexMeshLockStatus()
{
    // One byte beyond what is read keeps a file of 32 digits terminated.
    char buf[LOCK_FILE_SIZE + 1] = {};
    f_string_read(KORVEX_MESH_LOCK_FILE, buf, LOCK_FILE_SIZE);
    if (buf[0] == '\0')
        return 0;
    long stamp = strtol(buf, nullptr, 10);
    long now = uptime();
    // Held for 240 s inclusive: at stamp + 240 still held, free from stamp + 241.
    // Written as a subtraction from now so that no stamp can overflow.
    if (stamp < now - KORVEX_MESH_LOCK_HOLD)
        return 0;
    return stamp;
}

int korvex_mesh_lock_check()
{
    long s = korvexMeshLockStatus();
    return (s == 0 || s == korvex_mesh_lock_stamp) ? 0 : -1;
}

int korvex_mesh_do_lock()
{
    if (korvex_mesh_lock_check() != 0)
        return -1;
    long stamp = uptime();
    korvex_mesh_lock_stamp = stamp;
    if (korvexAddMeshLock(stamp) == 0)
        return 0;
    korvex_log(LOG_ERR, "set mesh lock to %ld failed!\n", stamp);
    // Leave no partial file behind: others would read it as a lock.
    korvexRemoveMeshLock();
    return -1;
}

int korvex_mesh_unlock()
{
    // Another process's lock is never removed.
    if (korvex_mesh_lock_check() != 0)
        return -1;
    korvexRemoveMeshLock();
    return 0;
}

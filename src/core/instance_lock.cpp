#include "core/instance_lock.h"

#include "core/fd.h"
#include "core/log.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr mode_t PID_FILE_MODE = 0644;
constexpr size_t PID_TEXT_SIZE = 24;
// Room for any error text (korvex_strerror's buffer) or reason of ours.
constexpr size_t WHY_SIZE = 160;

korvex::UniqueFd held;

// Why the descriptor's file is no pid file of ours, or nullptr when it is:
// only a regular file with one link that this user owns is written or
// believed. A hard link would make the write land in someone else's file.
const char *not_ours(int fd, char *why, size_t n)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        snprintf(why, n, "%s", korvex_strerror(errno).c_str());
    else if (!S_ISREG(st.st_mode))
        snprintf(why, n, "not a regular file");
    else if (st.st_nlink != 1)
        snprintf(why, n, "a file with %lu links", static_cast<unsigned long>(st.st_nlink));
    else if (st.st_uid != geteuid())
        snprintf(why, n, "owned by uid %lu", static_cast<unsigned long>(st.st_uid));
    else
        return nullptr;
    return why;
}

// Opens the pid file without following a link and without blocking (a FIFO
// planted there would hold a plain open forever).
korvex::UniqueFd open_record(int flags, char *why, size_t n)
{
    korvex::UniqueFd fd(open(KORVEX_INSTANCE_LOCK_FILE,
                             flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             PID_FILE_MODE));
    if (!fd) {
        if (errno == ELOOP)
            snprintf(why, n, "a symbolic link");
        else
            snprintf(why, n, "%s", korvex_strerror(errno).c_str());
    } else if (not_ours(fd.get(), why, n)) {
        fd.reset();
    }
    return fd;
}

// The holder's pid as its pid file tells it, 0 when it does not (yet, or
// the file is not one the holder could have written).
long holder_pid()
{
    char why[WHY_SIZE];
    korvex::UniqueFd fd = open_record(O_RDONLY, why, sizeof why);
    if (!fd)
        return 0;
    char buf[PID_TEXT_SIZE] = {};
    ssize_t r = pread(fd.get(), buf, sizeof buf - 1, 0);
    if (r <= 0)
        return 0;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(buf, &end, 10);
    if (end == buf || (*end != '\n' && *end != '\0') || errno != 0 || pid <= 0)
        return 0;
    return pid;
}

void write_record()
{
    char why[WHY_SIZE];
    korvex::UniqueFd fd = open_record(O_RDWR | O_CREAT, why, sizeof why);
    if (!fd) {
        korvex_log(LOG_ERR, "pid file %s: %s, left as it is\n", KORVEX_INSTANCE_LOCK_FILE, why);
        return;
    }
    char text[PID_TEXT_SIZE];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), text, static_cast<size_t>(n), 0) != n)
        korvex_log(LOG_ERR, "write %s failed: %s\n", KORVEX_INSTANCE_LOCK_FILE,
                   korvex_strerror(errno).c_str());
}

int unguarded(const char *why)
{
    korvex_log(LOG_ERR, "instance lock %s: %s, starting without it\n", KORVEX_INSTANCE_GUARD_NAME,
               why);
    return KORVEX_INSTANCE_UNGUARDED;
}

int elsewhere()
{
    char line[128];
    if (long pid = holder_pid())
        snprintf(line, sizeof line, "another korvex-discovery holds %s (pid %ld), exiting\n",
                 KORVEX_INSTANCE_LOCK_FILE, pid);
    else
        snprintf(line, sizeof line, "another korvex-discovery holds %s, exiting\n",
                 KORVEX_INSTANCE_LOCK_FILE);
    korvex_log(LOG_ERR, "%s", line);
    // Started by hand, as this one usually is: the person sees it too.
    (void)fputs(line, stderr); // nothing to do if stderr is gone
    return KORVEX_INSTANCE_ELSEWHERE;
}

} // namespace

int korvex_instance_lock()
{
    korvex::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return unguarded(korvex_strerror(errno).c_str());
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays NUL: the name lives in the kernel, not on disk.
    const char *name = KORVEX_INSTANCE_GUARD_NAME + 1;
    size_t len = strlen(name);
    memcpy(addr.sun_path + 1, name, len);
    auto addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + len);
    if (bind(sock.get(), reinterpret_cast<struct sockaddr *>(&addr), addr_len) != 0) {
        if (errno == EADDRINUSE)
            return elsewhere();
        return unguarded(korvex_strerror(errno).c_str());
    }
    held = std::move(sock);
    write_record();
    return KORVEX_INSTANCE_OWN;
}

void korvex_instance_unlock()
{
    held.reset();
}

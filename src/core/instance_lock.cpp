#include "core/instance_lock.h"

#include "core/fd.h"
#include "core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr mode_t PID_FILE_MODE = 0644;
constexpr size_t PID_TEXT_SIZE = 24;

korvex::UniqueFd held;

// The holder's pid as its file tells it, 0 when it does not (yet): the
// holder writes it just after taking the lock.
long holder_pid(int fd)
{
    char buf[PID_TEXT_SIZE] = {};
    ssize_t r = pread(fd, buf, sizeof buf - 1, 0);
    if (r <= 0)
        return 0;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(buf, &end, 10);
    if (end == buf || (*end != '\n' && *end != '\0') || errno != 0 || pid <= 0)
        return 0;
    return pid;
}

int unguarded(const char *why)
{
    korvex_log(LOG_ERR, "instance lock %s: %s, starting without it\n", KORVEX_INSTANCE_LOCK_FILE,
               why);
    return KORVEX_INSTANCE_UNGUARDED;
}

} // namespace

int korvex_instance_lock()
{
    // Non-blocking: a FIFO planted at the path would hold a plain open
    // forever. No link is followed.
    korvex::UniqueFd fd(open(KORVEX_INSTANCE_LOCK_FILE,
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             PID_FILE_MODE));
    if (!fd)
        return unguarded(korvex_strerror(errno).c_str());
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return unguarded(korvex_strerror(errno).c_str());
    if (!S_ISREG(st.st_mode))
        return unguarded("not a regular file");
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return unguarded(korvex_strerror(errno).c_str());
        char line[128];
        if (long pid = holder_pid(fd.get()))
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
    // The pid is for people and for the message above; the lock is the flock.
    char text[PID_TEXT_SIZE];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), text, static_cast<size_t>(n), 0) != n)
        korvex_log(LOG_ERR, "write %s failed: %s\n", KORVEX_INSTANCE_LOCK_FILE,
                   korvex_strerror(errno).c_str());
    held = std::move(fd);
    return KORVEX_INSTANCE_OWN;
}

void korvex_instance_unlock()
{
    held.reset();
}

#include "core/mesh_lock.h"

#include "core/clock.h"
#include "core/cmd.h"
#include "core/fd.h"
#include "core/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<long> korvex_mesh_lock_stamp{0};

namespace
{

constexpr size_t LOCK_FILE_SIZE = 32;
constexpr mode_t LOCK_FILE_MODE = 0644;   // the other pairing processes read it
constexpr mode_t RECORD_FILE_MODE = 0600; // ours alone
constexpr size_t RECORD_SIZE = 48;

// Writes a fresh temporary file beside path and renames it over path, rather
// than opening path itself (even with O_NOFOLLOW):
// - the other pairing processes read the lock at any moment; a rename shows
//   them the old file or the whole new one, never an empty or partial file,
//   which they would take for a free lock;
// - whatever was planted at path (a symbolic link, a hard link to another
//   file) is replaced as a name and never written through; O_NOFOLLOW would
//   stop a symbolic link only, and turn it into a lock nobody can take;
// - a failed write removes the temporary file, and path keeps what it had.
// mkostemp creates the temporary name exclusively, with an unguessable suffix.
bool replace_file(const char *path, const char *buf, size_t len, mode_t mode)
{
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return false;
    }
    korvex::UniqueFd fd(mkostemp(tmp, O_CLOEXEC));
    if (!fd)
        return false;
    bool ok = fchmod(fd.get(), mode) == 0 && korvex::write_all(fd.get(), buf, len);
    int err = errno;
    // A failing close (deferred write error) is a failed write too.
    if (fd.close() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp, path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp);
        errno = err;
    }
    return ok;
}

// What stands at a path that is read as a small file.
enum class PathKind { Absent, Link, Regular, Other };

// Opens path for reading only when it is a regular file, without ever
// waiting: a FIFO there would hold a plain open() until someone writes to it,
// and the lock is read on the event loop. No link is followed. *kind says
// what stands there; the descriptor is invalid unless it is Regular.
korvex::UniqueFd open_regular(const char *path, PathKind *kind, struct stat *odd = nullptr)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        *kind = PathKind::Absent;
        return korvex::UniqueFd();
    }
    // Looked at before the open, so that no device or FIFO is opened at all.
    if (S_ISLNK(st.st_mode)) {
        *kind = PathKind::Link;
        return korvex::UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        *kind = PathKind::Other;
        if (odd)
            *odd = st;
        return korvex::UniqueFd();
    }
    // Replaced in between: O_NONBLOCK and the second look keep it harmless.
    korvex::UniqueFd f(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!f) {
        *kind = errno == ELOOP ? PathKind::Link : PathKind::Absent;
        return f;
    }
    if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *kind = PathKind::Other;
        if (odd)
            *odd = st;
        return korvex::UniqueFd();
    }
    *kind = PathKind::Regular;
    return f;
}

// Reads up to len bytes: the number read.
size_t read_some(int fd, char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Said once for each thing other than a file that appears at the lock's
// path, not at every look (the detect timer looks every 2 s): the key of the
// last one said, 0 once the path holds a file or nothing again. Both threads
// look (the loop, and the join worker's unlock); a race costs a second line
// at most.
std::atomic<unsigned long long> lock_path_odd_said{0};

unsigned long long odd_key(const struct stat &st)
{
    // The top bit keeps it from 0; a reused inode of another type differs.
    const unsigned long long type = st.st_mode & S_IFMT;
    const unsigned long long where = (static_cast<unsigned long long>(st.st_dev) << 32) ^
                                     static_cast<unsigned long long>(st.st_ino);
    return (1ULL << 63) | ((type << 44) ^ where);
}

// The stamp in the lock file as it stands, stale or not; 0 for none, and
// LOCK_NOT_A_FILE for a path that holds something other than a regular file
// or a link.
long lock_file_stamp()
{
    PathKind kind;
    struct stat odd {
    };
    korvex::UniqueFd f = open_regular(KORVEX_MESH_LOCK_FILE, &kind, &odd);
    if (kind == PathKind::Other) {
        if (lock_path_odd_said.exchange(odd_key(odd)) != odd_key(odd))
            korvex_log(LOG_ERR,
                       "mesh lock %s is not a regular file, taken as held by another process\n",
                       KORVEX_MESH_LOCK_FILE);
        return KORVEX_MESH_LOCK_NOT_A_FILE;
    }
    lock_path_odd_said = 0;
    // A link is nothing a pairing process writes: it reads as free, and
    // taking the lock replaces it (replace_file) without writing through.
    if (!f)
        return 0;
    // One byte beyond what is read keeps a file of 32 digits terminated.
    char buf[LOCK_FILE_SIZE + 1] = {};
    read_some(f.get(), buf, LOCK_FILE_SIZE);
    if (buf[0] == '\0')
        return 0;
    return strtol(buf, nullptr, 10);
}

void write_record(long stamp)
{
    char buf[RECORD_SIZE];
    int n = snprintf(buf, sizeof buf, "%ld %ld\n", stamp, static_cast<long>(getpid()));
    if (!replace_file(KORVEX_MESH_LOCK_RECORD, buf, static_cast<size_t>(n), RECORD_FILE_MODE))
        korvex_log(LOG_ERR, "write %s failed: %s\n", KORVEX_MESH_LOCK_RECORD,
                   korvex_strerror(errno).c_str());
}

void remove_record()
{
    unlink(KORVEX_MESH_LOCK_RECORD);
}

// The record, when it is a regular file of this user: anything else at its
// path was not written by this daemon and names nothing.
bool read_record(long *stamp, long *pid)
{
    PathKind kind;
    korvex::UniqueFd f = open_regular(KORVEX_MESH_LOCK_RECORD, &kind);
    struct stat st;
    if (!f || fstat(f.get(), &st) != 0 || st.st_uid != geteuid())
        return false;
    char buf[RECORD_SIZE] = {};
    ssize_t r = read(f.get(), buf, sizeof buf - 1);
    if (r <= 0)
        return false;
    // "<stamp> <pid>": two decimal numbers, nothing else.
    char *end = nullptr;
    errno = 0;
    *stamp = strtol(buf, &end, 10);
    if (end == buf || *end != ' ' || errno != 0)
        return false;
    const char *p = end + 1;
    *pid = strtol(p, &end, 10);
    if (end == p || (*end != '\0' && *end != '\n') || errno != 0)
        return false;
    return *stamp != 0;
}

// Whether pid is another live process running this same program: then the
// recorded lock is that instance's, not a leftover.
bool runs_this_program(long pid)
{
    if (pid <= 0 || pid > INT_MAX || pid == getpid())
        return false;
    char self[PATH_MAX], other[PATH_MAX], link[32];
    ssize_t ns = readlink("/proc/self/exe", self, sizeof self - 1);
    snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    // A zombie or a vanished process has no executable any more.
    ssize_t no = readlink(link, other, sizeof other - 1);
    if (no < 0)
        return false;
    if (ns < 0)
        return true; // cannot tell: keep the lock
    return ns == no && memcmp(self, other, static_cast<size_t>(ns)) == 0;
}

} // namespace

int f_string_read(const char *path, char *buf, size_t len)
{
    PathKind kind;
    korvex::UniqueFd f = open_regular(path, &kind);
    if (!f)
        return 0;
    return read_some(f.get(), buf, len) == len ? 1 : 0;
}

int f_string_write(const char *path, const char *buf, size_t len)
{
    return replace_file(path, buf, len, LOCK_FILE_MODE) ? 1 : 0;
}

int korvexAddMeshLock(long stamp)
{
    // The router's other pairing processes act on the lock and light the
    // LED themselves: ours, still queued, must come before they can.
    korvex_cmd_queue_wait();
    char buf[LOCK_FILE_SIZE] = {};
    snprintf(buf, sizeof buf, "%ld", stamp);
    return f_string_write(KORVEX_MESH_LOCK_FILE, buf, sizeof buf) ? 0 : 1;
}

void korvexRemoveMeshLock()
{
    korvex_cmd_queue_wait();
    unlink(KORVEX_MESH_LOCK_FILE);
}

long korvexMeshLockStatus()
{
    long stamp = lock_file_stamp();
    if (stamp == 0 || stamp == KORVEX_MESH_LOCK_NOT_A_FILE)
        return stamp;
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
    // The record first: a lock file of ours is never without one.
    write_record(stamp);
    if (korvexAddMeshLock(stamp) == 0)
        return 0;
    korvex_log(LOG_ERR, "set mesh lock to %ld failed!\n", stamp);
    // Leave no partial file behind: others would read it as a lock.
    korvexRemoveMeshLock();
    remove_record();
    return -1;
}

int korvex_mesh_unlock()
{
    // Another process's lock is never removed.
    if (korvex_mesh_lock_check() != 0)
        return -1;
    // The record goes first: once the lock file is gone the loop thread may
    // take a new lock (and write its record) while the worker is still here.
    remove_record();
    korvexRemoveMeshLock();
    return 0;
}

void korvex_mesh_lock_recover()
{
    long recorded = 0, pid = 0;
    if (!read_record(&recorded, &pid)) {
        remove_record(); // not ours, or empty: it names no lock
        return;
    }
    if (runs_this_program(pid)) {
        korvex_log(LOG_INFO, "mesh lock %ld belongs to running pid %ld, kept\n", recorded, pid);
        return;
    }
    if (lock_file_stamp() == recorded) {
        korvexRemoveMeshLock();
        korvex_log(LOG_INFO, "mesh lock %ld left by an earlier run (pid %ld) released\n", recorded,
                   pid);
    }
    remove_record();
}

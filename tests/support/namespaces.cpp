/*
 * Gives the test process its own mounts, and on request its own network, by leaving the host's
 * namespaces and mounting a tmpfs over the fixed paths. The first attempt's outcome stays in
 * g_state and g_reason, and later calls report it without trying again. The first caller's options
 * therefore hold for the whole process.
 */
#include "namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvex_test
{

namespace
{

constexpr const char *VAR_RUN_OPTIONS = "size=256k,mode=755";

int g_state = -1; // -1 undecided, 0 refused, 1 isolated
std::string g_reason;

std::string failed(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel wants an id map in a single write, so a short write is a failure.
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

bool loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof(r.ifr_name), "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    if (ok) {
        r.ifr_flags |= IFF_UP;
        ok = ioctl(s, SIOCSIFFLAGS, &r) == 0;
    }
    close(s);
    return ok;
}

bool isolate(const Isolation &how, std::string *why)
{
    int flags = CLONE_NEWNS | (how.network ? CLONE_NEWNET : 0);
    // Read before unshare: in a new user namespace without a map, getuid and getgid no longer give
    // these ids.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() != 0 && !how.user_namespace) {
        *why = "needs root for a private mount namespace";
        return false;
    }
    if (unshare(flags) != 0) {
        if (!how.user_namespace || unshare(CLONE_NEWUSER | flags) != 0) {
            *why = failed("unshare");
            return false;
        }
        // An unprivileged process may write gid_map only after setgroups is denied. With uid 1000
        // the uid map reads "0 1000 1": root inside is that user outside.
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *why = "user namespace id maps refused";
            return false;
        }
    }
    // Must come before the tmpfs mounts, which could otherwise propagate to the host's mount
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failed("making mounts private");
        return false;
    }
    if (mount("tmpfs", "/var/run", "tmpfs", 0, VAR_RUN_OPTIONS) != 0) {
        *why = failed("tmpfs on /var/run");
        return false;
    }
    if (how.tmp && mount("tmpfs", "/tmp", "tmpfs", 0, "size=4m,mode=1777") != 0) {
        *why = failed("tmpfs on /tmp");
        return false;
    }
    if (how.loopback && !loopback_up()) {
        *why = "loopback cannot be brought up";
        return false;
    }
    return true;
}

} // namespace

bool isolate_process(const Isolation &how, std::string *why)
{
    if (g_state < 0)
        g_state = isolate(how, &g_reason) ? 1 : 0;
    if (g_state == 0 && why)
        *why = g_reason;
    return g_state == 1;
}

bool fresh_private_var_run(std::string *why)
{
    // Taken before isolate_process sets g_state; on the first call the tmpfs is already new and
    // empty.
    bool first = g_state < 0;
    if (!isolate_process(Isolation{}, why))
        return false;
    if (first)
        return true;
    umount2("/var/run", MNT_DETACH); // the previous test's tmpfs
    if (mount("tmpfs", "/var/run", "tmpfs", 0, VAR_RUN_OPTIONS) != 0) {
        if (why)
            *why = failed("tmpfs on /var/run");
        return false;
    }
    return true;
}

} // namespace korvex_test

#include "fuzz_env.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "namespaces.h"

// No fuzz target writes to the host's log. The C library's prototypes are
// written here in place of <syslog.h>'s, whose fortified forms would clash.
extern "C" {
void vsyslog(int, const char *, va_list);
void syslog(int, const char *, ...);
void __vsyslog_chk(int, int, const char *, va_list);
void __syslog_chk(int, int, const char *, ...);
void openlog(const char *, int, int);
void closelog();
}

extern "C" {
void vsyslog(int, const char *, va_list) {}
void syslog(int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}
void openlog(const char *, int, int) {}
void closelog() {}
}

namespace fuzz_env
{

namespace
{

[[noreturn]] void refuse(const char *target, const std::string &why)
{
    fprintf(stderr,
            "%s: refusing to run: %s. It writes fixed paths (/var/run/brisd.lock, "
            "/var/run/scanrelist, /tmp/extra_wifi_param) and runs only in a private mount "
            "namespace, as root.\n",
            target, why.c_str());
    exit(2);
}

bool under_tmp(const std::string &real)
{
    return real == "/tmp" || real.compare(0, 5, "/tmp/") == 0;
}

// The existing folder that value names (value itself, or the text
// up to its last '/'), resolved; empty when there is none.
std::string folder_of(const std::string &value, size_t *split)
{
    char real[PATH_MAX];
    struct stat st;
    if (stat(value.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && realpath(value.c_str(), real)) {
        *split = value.size();
        return real;
    }
    size_t slash = value.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    std::string dir = slash == 0 ? "/" : value.substr(0, slash);
    if (!realpath(dir.c_str(), real))
        return std::string();
    *split = slash;
    return real;
}

// Rewrites one argv word whose path lies under /tmp to /proc/self/fd/N: the
// descriptor keeps the host's folder reachable under the private tmpfs.
// Relative paths need nothing, the working directory stays the host's.
bool rewrite_tmp_path(char **word, std::string *why)
{
    std::string w(*word);
    std::string prefix, value = w;
    if (!w.empty() && w[0] == '-') {
        size_t eq = w.find('=');
        if (eq == std::string::npos)
            return true;
        prefix = w.substr(0, eq + 1);
        value = w.substr(eq + 1);
    }
    // Already a kept descriptor: a child that libFuzzer's -fork or -jobs
    // starts inherits it and this command line.
    if (value.empty() || value.compare(0, 14, "/proc/self/fd/") == 0)
        return true;
    size_t split = 0;
    std::string real = folder_of(value, &split);
    if (real.empty() || !under_tmp(real))
        return true;
    int fd = open(real.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) {
        *why = "cannot keep " + real + " reachable: " + strerror(errno);
        return false;
    }
    std::string out = prefix + "/proc/self/fd/" + std::to_string(fd) + value.substr(split);
    *word = strdup(out.c_str()); // lives as long as argv
    return *word != nullptr;
}

std::string mount_namespace()
{
    char link[64] = {};
    ssize_t n = readlink("/proc/self/ns/mnt", link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

bool on_tmpfs(const char *path)
{
    struct statfs fs;
    return statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Set once the mounts are made. A child that libFuzzer's -fork or -jobs
// starts shares the namespace and must see the parent's /tmp (its work files
// are there), so it stays where it is when its namespace is that one.
constexpr const char *ISOLATED_ENV = "KORVEX_FUZZ_PRIVATE_MNT";

} // namespace

void isolate(const char *target, int paths, int *argc, char ***argv)
{
    const char *inherited = getenv(ISOLATED_ENV);
    std::string ns = mount_namespace();
    if (inherited && !ns.empty() && ns == inherited && on_tmpfs("/var/run") &&
        (!(paths & TMP) || on_tmpfs("/tmp")))
        return;
    std::string why;
    if (paths & TMP) {
        for (int i = 1; argc && argv && i < *argc; i++)
            if (!rewrite_tmp_path(&(*argv)[i], &why))
                refuse(target, why);
    }
    korvex_test::Isolation how;
    how.tmp = (paths & TMP) != 0;
    if (!korvex_test::isolate_process(how, &why))
        refuse(target, why);
    ns = mount_namespace();
    if (ns.empty())
        refuse(target, "no mount namespace to record");
    setenv(ISOLATED_ENV, ns.c_str(), 1);
}

void quiet_stdout()
{
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        fflush(stdout);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

std::vector<std::optional<std::string>> answers_from(const uint8_t *data, size_t size)
{
    std::vector<std::optional<std::string>> out;
    size_t i = 0;
    while (i < size) {
        uint8_t n = data[i++];
        if (n == 0xff) {
            out.emplace_back(std::nullopt);
            continue;
        }
        size_t take = n < size - i ? n : size - i;
        out.emplace_back(std::string(reinterpret_cast<const char *>(data + i), take));
        i += take;
    }
    return out;
}

} // namespace fuzz_env

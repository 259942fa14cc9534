// korvex-bench-events --pid PID --count N NAME HEX
//
// Hands the driver event NAME with the data HEX to this router's subscriber
// N times over one socket, each acknowledged (the subscriber's callback
// returned) before the next is sent: the pace of the daemon's loop. Around
// the series it reads the CPU time of every thread of PID from
// /proc/PID/task/*/schedstat (nanoseconds on a CPU), so the daemon's whole
// cost of the events is measured, not this process's; and its split into
// user and system time (/proc/PID/task/*/stat, in clock ticks: coarse, so
// give enough events for many ticks).
//
// Prints: events=N acked=A wall_us=W events_per_s=R cpu_us=C cpu_us_per_event=E
//         user_us_per_event=U sys_us_per_event=S
// Exit 0 when every event was acknowledged, 1 otherwise, 2 for a bad call.
#include "sim_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace korvex_wifi;

namespace
{

constexpr int kAckTimeoutMs = 2000;

[[noreturn]] void usage(const char *why)
{
    if (why)
        fprintf(stderr, "korvex-bench-events: %s\n", why);
    fputs("usage: korvex-bench-events --pid PID --count N NAME HEX\n", stderr);
    exit(2);
}

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Nanoseconds on a CPU of every thread of pid; -1 when unreadable.
int64_t cpu_ns(long pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int64_t sum = 0;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "re");
        if (!f)
            continue; // a thread that ended meanwhile
        long long ns = 0;
        if (fscanf(f, "%lld", &ns) == 1) {
            sum += ns;
            any = true;
        }
        fclose(f);
    }
    closedir(d);
    return any ? sum : -1;
}

// User and system clock ticks of every thread of pid; false when unreadable.
bool ticks(long pid, long long &user, long long &sys)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    user = sys = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/stat").c_str(), "re");
        if (!f)
            continue;
        char buf[1024] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        // The fields after the command name, which may hold spaces.
        const char *p = strrchr(buf, ')');
        long long u = 0, s = 0;
        if (p &&
            sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &u, &s) == 2) {
            user += u;
            sys += s;
        }
    }
    closedir(d);
    return true;
}

int open_subscriber(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // An autobound address, so the subscriber can answer.
    sockaddr_un self = {};
    self.sun_family = AF_UNIX;
    if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_acked(int fd, const std::vector<uint8_t> &dgram)
{
    if (send(fd, dgram.data(), dgram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(dgram.size()))
        return false;
    pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, kAckTimeoutMs);
    } while (r < 0 && errno == EINTR);
    uint8_t answer = 0;
    return r > 0 && recv(fd, &answer, 1, MSG_DONTWAIT) == 1 && answer == kAck;
}

} // namespace

int main(int argc, char **argv)
{
    long pid = 0, count = 0;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string opt = argv[i];
        char *end = nullptr;
        long v = strtol(argv[i + 1], &end, 10);
        if (end == argv[i + 1] || *end || v < 1)
            usage(("bad value for " + opt).c_str());
        if (opt == "--pid")
            pid = v;
        else if (opt == "--count" && v <= 10000000)
            count = v;
        else
            usage(("bad option " + opt).c_str());
    }
    if (pid == 0 || count == 0 || argc - i != 2)
        usage(nullptr);
    Event ev;
    ev.name = argv[i];
    ev.has_data = true;
    auto data = hex_decode(argv[i + 1]);
    if (ev.name.empty() || ev.name.size() > kMaxEventName || !data || data->size() > kMaxEventData)
        usage("bad NAME or HEX");
    ev.data = *data;
    auto own = read_own_mac();
    if (!own) {
        fprintf(stderr, "korvex-bench-events: no MAC in %s\n",
                sim_path("/etc/sim/wifi/mac").c_str());
        return 1;
    }
    int fd = open_subscriber(event_sock_path(own->data()));
    if (fd < 0) {
        fprintf(stderr, "korvex-bench-events: no subscriber at %s\n",
                event_sock_path(own->data()).c_str());
        return 1;
    }
    std::vector<uint8_t> dgram = encode_event(ev);
    long long u0 = 0, s0 = 0, u1 = 0, s1 = 0;
    bool have_ticks = ticks(pid, u0, s0);
    int64_t c0 = cpu_ns(pid);
    int64_t t0 = now_ns();
    long acked = 0;
    while (acked < count && send_acked(fd, dgram))
        acked++;
    int64_t t1 = now_ns();
    int64_t c1 = cpu_ns(pid);
    have_ticks = ticks(pid, u1, s1) && have_ticks;
    close(fd);
    if (c0 < 0 || c1 < 0) {
        fprintf(stderr, "korvex-bench-events: cannot read the CPU time of %ld\n", pid);
        return 1;
    }
    double wall_us = double(t1 - t0) / 1000;
    double cpu_us = double(c1 - c0) / 1000;
    double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    double per = acked ? 1.0 / static_cast<double>(acked) : 0.0;
    printf("events=%ld acked=%ld wall_us=%.0f events_per_s=%.0f cpu_us=%.0f cpu_us_per_event=%.2f",
           count, acked, wall_us, wall_us > 0 ? acked * 1e6 / wall_us : 0.0, cpu_us, cpu_us * per);
    if (have_ticks)
        printf(" user_us_per_event=%.2f sys_us_per_event=%.2f",
               static_cast<double>(u1 - u0) * tick_us * per,
               static_cast<double>(s1 - s0) * tick_us * per);
    printf("\n");
    if (acked != count) {
        fprintf(stderr, "korvex-bench-events: %ld of %ld events acknowledged\n", acked, count);
        return 1;
    }
    return 0;
}

// korvex-bench-startup [options] -- DAEMON [ARG...]
//
// Start-up of the daemon up to its bus object, timed from the moment just
// before exec to the first lookup that finds the object, both read from
// CLOCK_MONOTONIC in this process (the child stores its clock reading in
// shared memory right before execv). The bus is polled with ubus_lookup_id
// every --poll-us (1000) microseconds on an absolute schedule, so a figure
// is late by at most one period plus one lookup's round trip; both are
// printed. Then one `status` call, answered once the daemon's loop runs
// (also printed: the start-up until the daemon serves). Only then SIGTERM:
// the loop's entry forgets a stop that came before it, as uloop does. The
// daemon must exit with status 0 and leave the bus before the next start.
//
// Options: --runs N (5), --poll-us US (1000), --socket PATH (the library's
// default), --object NAME (korvex-discovery), --out FILE (the daemon's
// standard output and error, appended to; /dev/null),
// --timeout S (20, for each start and each stop).
//
// Prints one line per start and a summary line:
//   startup_us median=M min=A max=B n=N poll_us=P lookup_us=L
//   served_us median=M min=A max=B n=N
// Exit 0, 1 when a start or stop failed, 2 for a bad call.
#include "core/ubus_c.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Options {
    long runs = 5;
    long poll_us = 1000;
    long timeout_s = 20;
    const char *socket = nullptr;
    const char *object = "korvex-discovery";
    const char *out = "/dev/null";
    char **argv = nullptr;
};

[[noreturn]] void usage(const char *why)
{
    if (why)
        fprintf(stderr, "korvex-bench-startup: %s\n", why);
    fputs("usage: korvex-bench-startup [--runs N] [--poll-us US] [--socket PATH] [--object NAME]\n"
          "                            [--out FILE] [--timeout S] -- DAEMON [ARG...]\n",
          stderr);
    exit(2);
}

long need_long(const char *text, long lo, long hi, const char *what)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        usage((std::string(what) + " out of range").c_str());
    return v;
}

Options parse(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (i + 1 >= argc)
            usage(("missing value for " + std::string(a)).c_str());
        const char *v = argv[++i];
        if (a == "--runs")
            o.runs = need_long(v, 1, 1000, "--runs");
        else if (a == "--poll-us")
            o.poll_us = need_long(v, 50, 1000000, "--poll-us");
        else if (a == "--timeout")
            o.timeout_s = need_long(v, 1, 600, "--timeout");
        else if (a == "--socket")
            o.socket = v;
        else if (a == "--object")
            o.object = v;
        else if (a == "--out")
            o.out = v;
        else
            usage(("unknown option " + std::string(a)).c_str());
    }
    if (i >= argc)
        usage("no daemon to start");
    o.argv = argv + i;
    return o;
}

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until(int64_t t_ns)
{
    timespec ts{static_cast<time_t>(t_ns / 1000000000), static_cast<long>(t_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// 0 when the object is on the bus (its id in *id), 1 when not, -1 when the
// bus failed.
int present(ubus_context *ctx, const char *object, uint32_t *id = nullptr)
{
    uint32_t found = 0;
    int r = ubus_lookup_id(ctx, object, id ? id : &found);
    if (r == 0)
        return 0;
    if (r == UBUS_STATUS_NOT_FOUND)
        return 1;
    fprintf(stderr, "korvex-bench-startup: lookup of %s: %s\n", object, ubus_strerror(r));
    return -1;
}

// Waits for the object to leave the bus (the previous daemon's connection
// closing), polling like the start does.
bool gone(ubus_context *ctx, const Options &o)
{
    int64_t end = now_ns() + int64_t(o.timeout_s) * 1000000000;
    for (;;) {
        int r = present(ctx, o.object);
        if (r == 1)
            return true;
        if (r < 0)
            return false;
        if (now_ns() > end) {
            fprintf(stderr, "korvex-bench-startup: %s still on the bus after %ld s\n", o.object,
                    o.timeout_s);
            return false;
        }
        sleep_until(now_ns() + o.poll_us * 1000);
    }
}

// Closes every descriptor from `first` on, in a child between fork and exec
// (nothing that allocates): close_range where the kernel has it, else each
// number below the limit. closefrom is glibc's alone.
void close_from(int first, long limit)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (long fd = first; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

pid_t launch(const Options &o, volatile int64_t *t_exec)
{
    long fd_limit = sysconf(_SC_OPEN_MAX);
    if (fd_limit < 0)
        fd_limit = 1024;
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int in = open("/dev/null", O_RDONLY);
    int out = open(o.out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(126);
    // Nothing of this process (its bus connection) leaks into the daemon.
    close_from(3, fd_limit);
    if (chdir("/") != 0)
        _exit(126);
    *t_exec = now_ns();
    execv(o.argv[0], o.argv);
    _exit(127);
}

// SIGTERM, then the exit status; -1 when the daemon did not end in time.
int stop(pid_t pid, const Options &o)
{
    kill(pid, SIGTERM);
    int64_t end = now_ns() + int64_t(o.timeout_s) * 1000000000;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0)
            return -1;
        if (now_ns() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        sleep_until(now_ns() + 1000000);
    }
}

long median_of(std::vector<long> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    ubus_context *ctx = ubus_connect(o.socket);
    if (!ctx) {
        fprintf(stderr, "korvex-bench-startup: cannot connect to the bus\n");
        return 1;
    }
    void *shared =
        mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("korvex-bench-startup: mmap");
        return 1;
    }
    auto *t_exec = static_cast<volatile int64_t *>(shared);
    std::vector<long> times, served, lookups;
    blob_buf empty{};
    blob_buf_init(&empty, 0);
    int rc = 0;
    for (long run = 1; run <= o.runs && rc == 0; run++) {
        if (!gone(ctx, o)) {
            rc = 1;
            break;
        }
        *t_exec = 0;
        pid_t pid = launch(o, t_exec);
        if (pid < 0) {
            perror("korvex-bench-startup: fork");
            rc = 1;
            break;
        }
        int64_t t0 = now_ns();
        int64_t end = t0 + int64_t(o.timeout_s) * 1000000000;
        int64_t next = t0;
        int64_t last_miss = 0, t_found = 0, t_served = 0;
        uint32_t id = 0;
        for (;;) {
            int64_t before = now_ns();
            int r = present(ctx, o.object, &id);
            int64_t after = now_ns();
            lookups.push_back(static_cast<long>((after - before) / 1000));
            if (r == 0) {
                t_found = after;
                break;
            }
            if (r < 0) {
                rc = 1;
                break;
            }
            last_miss = after;
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                fprintf(stderr,
                        "korvex-bench-startup: start %ld: the daemon exited (%s %d) before %s was "
                        "on the bus\n",
                        run, WIFEXITED(st) ? "status" : "signal",
                        WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st), o.object);
                pid = -1;
                rc = 1;
                break;
            }
            if (after > end) {
                fprintf(stderr, "korvex-bench-startup: start %ld: %s not on the bus within %ld s\n",
                        run, o.object, o.timeout_s);
                rc = 1;
                break;
            }
            next += o.poll_us * 1000;
            if (next > after)
                sleep_until(next);
            else
                next = after; // a late wake-up: poll at once, then keep the period
        }
        if (t_found) {
            int r = ubus_invoke(ctx, id, "status", empty.head, nullptr, nullptr,
                                static_cast<int>(o.timeout_s * 1000));
            if (r == 0) {
                t_served = now_ns();
            } else {
                fprintf(stderr, "korvex-bench-startup: start %ld: status call: %s\n", run,
                        ubus_strerror(r));
                rc = 1;
            }
        }
        if (pid > 0) {
            int st = stop(pid, o);
            if (st != 0) {
                fprintf(stderr, "korvex-bench-startup: start %ld: exit status after SIGTERM: %d\n",
                        run, st);
                rc = 1;
            }
        }
        if (t_served == 0 || *t_exec == 0) {
            if (rc == 0) {
                fprintf(stderr, "korvex-bench-startup: start %ld: no exec time\n", run);
                rc = 1;
            }
            break;
        }
        long us = static_cast<long>((t_found - *t_exec) / 1000);
        long serve_us = static_cast<long>((t_served - *t_exec) / 1000);
        times.push_back(us);
        served.push_back(serve_us);
        printf("start %ld: on the bus %ld us after exec (previous lookup without it ended %ld us "
               "earlier), first status answered at %ld us\n",
               run, us, last_miss ? static_cast<long>((t_found - last_miss) / 1000) : 0L, serve_us);
        fflush(stdout);
    }
    blob_buf_free(&empty);
    ubus_free(ctx);
    if (times.empty())
        return 1;
    printf("startup_us median=%ld min=%ld max=%ld n=%zu poll_us=%ld lookup_us=%ld\n",
           median_of(times), *std::min_element(times.begin(), times.end()),
           *std::max_element(times.begin(), times.end()), times.size(), o.poll_us,
           median_of(lookups));
    printf("served_us median=%ld min=%ld max=%ld n=%zu\n", median_of(served),
           *std::min_element(served.begin(), served.end()),
           *std::max_element(served.begin(), served.end()), served.size());
    return rc;
}

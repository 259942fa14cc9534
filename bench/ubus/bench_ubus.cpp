// Round-trip latency of `sample big` (a reply of 256 tables of 8 members)
// through a private ubusd. Prints the median and the 99th percentile in µs.
//
//   bench_ubus [ITERATIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ubus_c.h"

// Starts a broker and a sample server as child processes on a socket in a fresh temporary folder,
// then connects as a client and times blocking calls one after another. The order matters: the
// server is started once the broker's socket exists, and the client looks the object up once the
// server has printed its ready line. After the folder is made, failures jump to one exit path,
// which also serves success and undoes whatever was set up.
extern char **environ;

namespace
{

// Takes args by value so that argv can point into the strings' own writable storage. No PATH
// search is done, so args[0] has to be a path. With out_fd, the caller owns the read end of the
// child's stdout.
pid_t spawn(std::vector<std::string> args, int *out_fd)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int p[2] = {-1, -1};
    if (out_fd) {
        if (pipe(p) < 0)
            return -1;
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addclose(&fa, p[0]);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd) {
        // While the parent held this write end, a child that died would never show up as end of
        // file on the read end.
        close(p[1]);
        *out_fd = p[0];
    }
    return pid;
}

bool wait_ready(int fd)
{
    std::string got;
    char buf[256];
    // Text is gathered across reads because the line may arrive in pieces, such as "rea" and then
    // "dy\n". The 5000 ms limit applies to each poll, not to the whole wait.
    while (got.find("ready\n") == std::string::npos) {
        pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0)
            return false;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool wait_path(const std::string &path)
{
    struct stat st;
    // 2500 tries 2 ms apart give up after roughly 5 seconds.
    for (int i = 0; i < 2500 && stat(path.c_str(), &st) != 0; i++)
        usleep(2000);
    return stat(path.c_str(), &st) == 0;
}

void count_reply(struct ubus_request *req, int, struct blob_attr *msg)
{
    *static_cast<size_t *>(req->priv) += blob_len(msg);
}

} // namespace

int main(int argc, char **argv)
{
    int iterations = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    char dir[] = "/tmp/ubus-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string sock = std::string(dir) + "/ubus.sock";

    pid_t broker = spawn({UBUSD_BIN, "-s", sock}, nullptr);
    // Declared ahead of the first goto, since C++ forbids jumping forward past an initialised
    // variable that is still in scope at the label.
    int out = -1;
    pid_t server = -1;
    int rc = 1;
    struct ubus_context *ctx = nullptr;
    uint32_t id = 0;
    std::vector<double> us;
    size_t bytes = 0;

    if (broker < 0 || !wait_path(sock))
        goto out;
    server = spawn({SAMPLE_SERVER_BIN, "-s", sock}, &out);
    if (server < 0 || !wait_ready(out))
        goto out;
    ctx = ubus_connect(sock.c_str());
    if (!ctx || ubus_lookup_id(ctx, "sample", &id) != 0)
        goto out;

    for (int i = 0; i < std::min(50, iterations); i++)
        ubus_invoke(ctx, id, "big", nullptr, count_reply, &bytes, 5000);
    // Drops the warm-up replies, so that dividing by iterations gives the size of one reply.
    bytes = 0;
    us.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < iterations; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (ubus_invoke(ctx, id, "big", nullptr, count_reply, &bytes, 5000) != 0)
            goto out;
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    printf("ubus call round trip, reply of 256 tables x 8 members (%zu bytes), %d calls\n",
           bytes / static_cast<size_t>(iterations), iterations);
    printf("median %.1f us\n", us[us.size() / 2]);
    // With 2000 samples this is index 1980 of the sorted times; with one sample it is index 0.
    printf("p99    %.1f us\n", us[std::min(us.size() - 1, us.size() * 99 / 100)]);
    printf("README: ubus call round trip through our broker, reply of 256 tables x 8 members "
           "(%zu bytes) | median %.1f µs, p99 %.1f µs (n=%d)\n",
           bytes / static_cast<size_t>(iterations), us[us.size() / 2],
           us[std::min(us.size() - 1, us.size() * 99 / 100)], iterations);
    rc = 0;
out:
    if (rc)
        fprintf(stderr, "benchmark setup or call failed\n");
    if (ctx)
        ubus_free(ctx);
    for (pid_t p : {server, broker}) {
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }
    if (out >= 0)
        close(out);
    // rmdir removes only an empty folder, so the socket has to go first.
    unlink(sock.c_str());
    rmdir(dir);
    return rc;
}

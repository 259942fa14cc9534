/*
 * Runs child processes for the bus tests, collects their output and waits for them against
 * steady-clock deadlines. Proc does the groundwork: its constructor forks with stdout and stderr
 * connected to the parent, drain and wait_line move bytes into buffers, and wait reaps the child
 * and keeps its status. Broker and Server hold a Proc for a long-running process and return from
 * construction once it is reachable or a failure has been recorded. run and ubus start a process,
 * collect everything and return one Result.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ubustest
{

namespace
{

// Clamped at 0, because poll() takes a negative timeout as "wait forever".
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so it needs this writable string. path_ takes
    // the result afterwards.
    std::string tmpl = "/tmp/ubus-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits the contents before their directory, which remove() needs to find empty.
    // FTW_PHYS does not follow symbolic links, so their targets are left alone.
    nftw(path_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Proc::Proc(const std::vector<std::string> &argv, bool pty_stderr)
{
    int out[2], err[2] = {-1, -1};
    int master = -1, slave = -1;
    // Close-on-exec keeps these ends out of programs started later. An inherited write end would
    // hold back end of file after this child has exited.
    if (pipe2(out, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");
    if (pty_stderr) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
            throw std::runtime_error("openpty failed");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) < 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive execv while
        // the originals vanish.
        dup2(out[1], 1);
        dup2(pty_stderr ? slave : err[1], 2);
        execv(args[0], args.data());
        // Reached when execv fails; the caller sees exit code 127, as from a shell.
        _exit(127);
    }
    // The parent must drop its own write end, or reading would never reach end of file.
    close(out[1]);
    out_ = out[0];
    if (pty_stderr) {
        close(slave);
        err_ = master;
    } else {
        close(err[1]);
        err_ = err[0];
    }
}

Proc::~Proc()
{
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

void Proc::drain(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_ >= 0 || err_ >= 0) {
        // A finished stream has descriptor -1, which poll() ignores, so one loop serves two, one
        // or no open streams.
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int r = poll(p, 2, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        for (int i = 0; i < 2; i++) {
            int &fd = i == 0 ? out_ : err_;
            if (fd < 0 || !p[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? outbuf_ : errbuf_).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fd); // EOF; a pty master reports EIO instead
                fd = -1;
            }
        }
        // A zero timeout means one pass over what is ready, not reading until end of file.
        if (timeout_ms == 0)
            return;
    }
}

// consumed_ moves past every complete line, matching or not, so a later call does not find an
// earlier line again. With "a\nready\n" buffered, waiting for "ready" skips "a". An unfinished
// line stays buffered until its newline arrives.
bool Proc::wait_line(const std::string &line, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl;
        while ((nl = outbuf_.find('\n', consumed_)) != std::string::npos) {
            std::string got = outbuf_.substr(consumed_, nl - consumed_);
            consumed_ = nl + 1;
            if (got == line)
                return true;
        }
        if (out_ < 0 || Clock::now() >= deadline)
            return false;
        pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) > 0) {
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof(buf));
            if (n > 0) {
                outbuf_.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(out_);
                out_ = -1;
            }
        }
    }
}

void Proc::kill_now(int sig)
{
    if (!reaped_)
        ::kill(pid_, sig);
}

int Proc::wait(int timeout_ms)
{
    if (reaped_)
        return status_;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A pidfd becomes readable when the process ends, so poll() can sleep until then. If the call
    // fails, the loop falls back to checking every 2 ms.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // A child killed by SIGKILL (9) gives 137, out of the way of small exit codes.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (Clock::now() >= deadline)
            break;
        if (pfd >= 0) {
            pollfd p = {pfd, POLLIN, 0};
            poll(&p, 1, ms_left(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (pfd >= 0)
        close(pfd);
    return reaped_ ? status_ : -1;
}

Result Proc::finish(int timeout_ms)
{
    // Output is drained before waiting, because a child blocked on a full pipe would never exit.
    // The timeout applies to both steps separately.
    drain(timeout_ms);
    Result r;
    r.code = wait(timeout_ms);
    drain(0);
    r.out = outbuf_;
    r.err = errbuf_;
    return r;
}

bool wait_for_path(const std::string &path, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Result run(const std::vector<std::string> &argv, int timeout_ms, bool pty_stderr)
{
    Proc p(argv, pty_stderr);
    return p.finish(timeout_ms);
}

Broker::Broker(const std::string &socket) : socket_(socket)
{
    start();
}

Broker::~Broker()
{
    stop();
}

void Broker::start()
{
    // A leftover socket file would make wait_for_path succeed before the new broker is listening.
    unlink(socket_.c_str());
    proc_ = new Proc({UBUSD_BIN, "-s", socket_});
    if (!wait_for_path(socket_))
        ADD_FAILURE() << "ubusd did not create " << socket_;
}

void Broker::stop()
{
    if (!proc_)
        return;
    proc_->kill_now(SIGKILL);
    proc_->wait();
    delete proc_;
    proc_ = nullptr;
    unlink(socket_.c_str());
}

// Unlike stop(), this lets the broker shut down by itself, so its exit code means something.
// Returns -1 when none is running.
int Broker::terminate()
{
    if (!proc_)
        return -1;
    proc_->kill_now(SIGTERM);
    Result r = proc_->finish();
    delete proc_;
    proc_ = nullptr;
    if (r.code != 0)
        ADD_FAILURE() << "ubusd stderr: " << r.err;
    return r.code;
}

Server::Server(const std::string &socket, const std::string &name)
    : proc_({SAMPLE_SERVER_BIN, "-s", socket, "-n", name})
{
    if (!proc_.wait_line("ready"))
        ADD_FAILURE() << "sample server did not get ready";
}

Result ubus(const std::string &socket, const std::vector<std::string> &args, bool pty_stderr)
{
    std::vector<std::string> argv = {UBUS_BIN, "-s", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 20000, pty_stderr);
}

} // namespace ubustest

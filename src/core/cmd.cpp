#include "core/cmd.h"

#include "core/c_entry.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/ubus_c.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;

std::atomic<int> g_timeout_s{KORVEX_CMD_TIMEOUT_DEFAULT};

int ms_left(Clock::time_point end)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// How a stopped command is named in the log: at most its first two words,
// each cut where quoting, expansion, an assignment or an operator begins
// (what follows is data, often a password). A fixed buffer: the time-out
// path of korvex_exec_cmd allocates nothing and so cannot throw.
struct CommandName {
    char text[2 * 64 + 2] = {};
};

CommandName command_name(const char *cmd)
{
    CommandName name;
    size_t at = 0;
    const char *p = cmd;
    for (int words = 0; words < 2; ++words) {
        p += strspn(p, " \t\n");
        size_t len = strcspn(p, " \t\n");
        size_t clean = strcspn(p, "'\"`$\\=#;&|<>()");
        if (len == 0 || clean == 0)
            break;
        if (at)
            name.text[at++] = ' ';
        size_t take = std::min({len, clean, static_cast<size_t>(64)});
        memcpy(name.text + at, p, take);
        at += take;
        if (clean < len)
            break;
        p += len;
    }
    name.text[at] = '\0';
    return name;
}

// One run of /bin/sh -c CMD as the leader of a process group of its own, so
// that a command that outlives its limit is stopped together with every
// process it started.
class Shell
{
  public:
    enum Event { READABLE, EXITED, TIMED_OUT };

    Shell() = default;
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;
    ~Shell()
    {
        if (pid_ > 0 && !reaped_)
            stop();
    }

    // out_fd >= 0 becomes the command's standard output; otherwise the
    // daemon's is inherited, as with system(3). false with errno set when no
    // shell could start.
    bool start(const char *cmd, int out_fd)
    {
        posix_spawnattr_t attr;
        posix_spawn_file_actions_t acts;
        int err = posix_spawnattr_init(&attr);
        if (err) {
            errno = err;
            return false;
        }
        err = posix_spawn_file_actions_init(&acts);
        if (err) {
            posix_spawnattr_destroy(&attr);
            errno = err;
            return false;
        }
        // Nothing blocked: main holds SIGINT and SIGTERM back until its loop
        // runs, and a command must stop on SIGTERM as under any shell.
        sigset_t none, dfl;
        sigemptyset(&none);
        // The loop ignores SIGPIPE; a command writing into a closed pipe ends
        // as it would under a shell instead of looping on EPIPE.
        sigemptyset(&dfl);
        sigaddset(&dfl, SIGPIPE);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &dfl);
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&acts, out_fd, STDOUT_FILENO);
        char sh[] = "sh", dash_c[] = "-c";
        char *argv[] = {sh, dash_c, const_cast<char *>(cmd), nullptr};
        err = posix_spawn(&pid_, "/bin/sh", &acts, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&acts);
        posix_spawnattr_destroy(&attr);
        if (err) {
            pid_ = -1;
            errno = err;
            return false;
        }
#ifdef SYS_pidfd_open
        // Where the kernel has it, the wait sleeps until the exit itself;
        // elsewhere it polls waitpid with a short backoff.
        // (A pidfd is close-on-exec by itself.)
        pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
#endif
        return true;
    }

    // Until fd (when >= 0) is readable or at its end, the shell has exited
    // (and is reaped), or the deadline has passed.
    Event wait(int fd, Clock::time_point end)
    {
        for (;;) {
            if (reap(WNOHANG))
                return EXITED;
            int left = ms_left(end);
            if (left == 0)
                return TIMED_OUT;
            struct pollfd p[2] = {};
            nfds_t n = 0;
            if (fd >= 0)
                p[n++] = {fd, POLLIN, 0};
            if (pidfd_)
                p[n++] = {pidfd_.get(), POLLIN, 0};
            int r = poll(p, n, pidfd_ ? left : std::min(left, backoff_ms_));
            if (r < 0 && errno != EINTR)
                usleep(1000); // out of memory for the poll: do not spin
            if (r > 0 && fd >= 0 && p[0].revents)
                return READABLE;
            if (r == 0 && !pidfd_)
                backoff_ms_ = std::min(2 * backoff_ms_, 32);
        }
    }

    // The whole group gets SIGKILL; the shell is reaped.
    void stop()
    {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL); // in case the shell left its group
        reap(0);
    }

    int status() const
    {
        return status_;
    }

    // The descriptor that becomes readable when the shell exits, -1 where
    // the kernel has none (the caller then polls exited()).
    int exit_fd() const
    {
        return pidfd_.get();
    }

    // Reaps the shell if it has exited; never waits.
    bool exited()
    {
        return reap(WNOHANG);
    }

  private:
    bool reap(int flags)
    {
        if (reaped_)
            return true;
        int st = 0;
        pid_t r;
        do
            r = waitpid(pid_, &st, flags);
        while (r < 0 && errno == EINTR);
        if (r == pid_) {
            status_ = st;
        } else if (r == 0) {
            return false;
        } else {
            status_ = -1; // someone else reaped it: no status to give
        }
        reaped_ = true;
        return true;
    }

    pid_t pid_ = -1;
    korvex::UniqueFd pidfd_;
    bool reaped_ = false;
    int status_ = -1;
    int backoff_ms_ = 1;
};

void log_timeout_name(const char *name, int limit)
{
    korvex_log(LOG_ERR, "command '%s' timed out after %d s, stopped\n", name, limit);
}

void log_timeout(const char *cmd, int limit)
{
    log_timeout_name(command_name(cmd).text, limit);
}

class ShellRunner final : public KorvexCmdRunner
{
  public:
    int system(const char *cmd) override
    {
        int limit = korvex_cmd_timeout();
        Clock::time_point end = Clock::now() + std::chrono::seconds(limit);
        Shell sh;
        if (!sh.start(cmd, -1))
            return -1;
        if (sh.wait(-1, end) == Shell::TIMED_OUT) {
            sh.stop();
            log_timeout(cmd, limit);
            errno = ETIMEDOUT;
            return KORVEX_CMD_TIMED_OUT_STATUS;
        }
        return sh.status();
    }

    std::optional<std::string> capture(const char *cmd, size_t max) override
    {
        return run(cmd, max, false);
    }

    std::optional<std::string> capture_line(const char *cmd, size_t max) override
    {
        return run(cmd, max, true);
    }

  private:
    // popen + one fread (or fgets when line) + pclose, under the time limit.
    static std::optional<std::string> run(const char *cmd, size_t max, bool line)
    {
        int limit = korvex_cmd_timeout();
        Clock::time_point end = Clock::now() + std::chrono::seconds(limit);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return std::nullopt;
        korvex::UniqueFd rd(fds[0]);
        Shell sh;
        {
            korvex::UniqueFd wr(fds[1]);
            if (!sh.start(cmd, wr.get()))
                return std::nullopt;
        }
        // Give the command a moment to produce its answer before reading.
        if (!line)
            usleep(5000);
        std::string out;
        out.reserve(max);
        bool exited = false;
        while (out.size() < max) {
            Shell::Event ev = sh.wait(rd.get(), end);
            if (ev == Shell::TIMED_OUT) {
                rd.reset();
                sh.stop();
                log_timeout(cmd, limit);
                errno = ETIMEDOUT;
                return std::nullopt;
            }
            if (ev == Shell::EXITED && !exited) {
                // Everything the shell wrote is in the pipe now; what its
                // background children may write later is not waited for.
                exited = true;
                fcntl(rd.get(), F_SETFL, fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
            }
            char chunk[512];
            ssize_t n = read(rd.get(), chunk, std::min(sizeof chunk, max - out.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the end of the output, or nothing more after the exit
            size_t from = out.size();
            out.append(chunk, static_cast<size_t>(n));
            if (line) {
                size_t nl = out.find('\n', from);
                if (nl != std::string::npos) {
                    out.resize(nl + 1);
                    break;
                }
            }
        }
        // Closed before the wait, as pclose does: a command still writing
        // ends on the closed pipe.
        rd.reset();
        if (sh.wait(-1, end) == Shell::TIMED_OUT) {
            sh.stop();
            log_timeout(cmd, limit);
            errno = ETIMEDOUT;
            return std::nullopt;
        }
        return out;
    }
};

ShellRunner g_shell;
std::atomic<KorvexCmdRunner *> g_runner{&g_shell};

KorvexCmdRunner *runner()
{
    return g_runner.load(std::memory_order_acquire);
}

// The loop's queue of commands whose result nobody uses. Touched on the
// loop's thread only; other threads see only whether it is open.
std::atomic<bool> g_queue_open{false};
pthread_t g_loop_thread;

bool on_loop_thread()
{
    return g_queue_open.load(std::memory_order_acquire) &&
           pthread_equal(pthread_self(), g_loop_thread);
}

class CmdQueue
{
  public:
    void open();
    void check() noexcept;

    // false: run it the usual way (the queue is full, or no memory for it:
    // logged).
    bool add(const char *cmd) noexcept
    {
        if (!running_ && waiting_.empty()) {
            start(cmd);
            return true;
        }
        if (!waiting_.empty() && waiting_.back() == cmd)
            return true;
        if (waiting_.size() >= KORVEX_CMD_QUEUE_MAX)
            return false;
        return korvex_c_entry_or(
            "korvex_exec_cmd_queued",
            [&] {
                waiting_.emplace_back(cmd);
                return true;
            },
            [] { return false; });
    }

    // Waits for the running command and runs every waiting one, in order.
    void drain() noexcept
    {
        if (running_) {
            if (running_->wait(-1, deadline_) == Shell::TIMED_OUT)
                stop_running();
            finish();
        }
        while (!waiting_.empty()) {
            std::string cmd = std::move(waiting_.front());
            waiting_.pop_front();
            (void)g_shell.system(cmd.c_str()); // nobody uses its result
        }
    }

  private:
    void start(const char *cmd) noexcept
    {
        running_.emplace();
        if (!running_->start(cmd, -1)) {
            // As system(3) returning -1: nothing to say, nobody looks.
            running_.reset();
            return;
        }
        // Named only if it outlives its limit; a copy of at most two words.
        name_ = command_name(cmd);
        limit_ = korvex_cmd_timeout();
        deadline_ = Clock::now() + std::chrono::seconds(limit_);
        backoff_ms_ = 1;
        if (running_->exit_fd() >= 0) {
            exit_watch_.fd = running_->exit_fd();
            uloop_fd_add(&exit_watch_, ULOOP_READ);
        }
        arm();
    }

    // The deadline, or the next look where no exit descriptor tells.
    void arm() noexcept
    {
        int left = ms_left(deadline_);
        if (!exit_watch_.registered) {
            left = std::min(left, backoff_ms_);
            backoff_ms_ = std::min(2 * backoff_ms_, 32);
        }
        uloop_timeout_set(&tick_, left);
    }

    void stop_running() noexcept
    {
        running_->stop();
        log_timeout_name(name_.text, limit_);
    }

    void finish() noexcept
    {
        if (exit_watch_.registered)
            uloop_fd_delete(&exit_watch_);
        uloop_timeout_cancel(&tick_);
        running_.reset();
    }

    std::deque<std::string> waiting_;
    std::optional<Shell> running_;
    CommandName name_;
    int limit_ = 0;
    Clock::time_point deadline_;
    int backoff_ms_ = 1;
    struct uloop_fd exit_watch_ = {};
    struct uloop_timeout tick_ = {};
};

CmdQueue g_queue;

void CmdQueue::open()
{
    exit_watch_.cb = [](struct uloop_fd *, unsigned int) noexcept { g_queue.check(); };
    tick_.cb = [](struct uloop_timeout *) noexcept { g_queue.check(); };
}

// The running command exited, or its deadline (or the next look) came.
void CmdQueue::check() noexcept
{
    if (!running_)
        return;
    if (!running_->exited()) {
        if (ms_left(deadline_) > 0) {
            arm();
            return;
        }
        stop_running();
    }
    finish();
    while (!running_ && !waiting_.empty()) {
        std::string cmd = std::move(waiting_.front());
        waiting_.pop_front();
        start(cmd.c_str());
    }
}

} // namespace

std::optional<std::string> KorvexCmdRunner::capture_line(const char *cmd, size_t max)
{
    auto out = capture(cmd, max);
    if (out) {
        size_t nl = out->find('\n');
        if (nl != std::string::npos)
            out->resize(nl + 1);
    }
    return out;
}

void korvex_cmd_set_timeout(int seconds)
{
    g_timeout_s.store(seconds < 1 ? 1 : seconds, std::memory_order_relaxed);
}

int korvex_cmd_timeout()
{
    return g_timeout_s.load(std::memory_order_relaxed);
}

KorvexCmdRunner *korvex_set_cmd_runner(KorvexCmdRunner *r)
{
    return g_runner.exchange(r ? r : &g_shell, std::memory_order_acq_rel);
}

void korvex_cmd_queue_open()
{
    g_loop_thread = pthread_self();
    g_queue.open();
    g_queue_open.store(true, std::memory_order_release);
}

void korvex_cmd_queue_close()
{
    if (!on_loop_thread())
        return;
    g_queue.drain();
    g_queue_open.store(false, std::memory_order_release);
}

void korvex_cmd_queue_wait()
{
    if (on_loop_thread())
        g_queue.drain();
}

void korvex_exec_cmd_queued(const char *cmd)
{
    if (!cmd)
        return;
    // Another runner (a test's) sees each command as it comes.
    if (on_loop_thread() && runner() == &g_shell && g_queue.add(cmd))
        return;
    korvex_exec_cmd(cmd);
}

int korvex_exec_cmd(const char *cmd)
{
    if (!cmd)
        return -1;
    if (on_loop_thread())
        g_queue.drain();
    int st = runner()->system(cmd);
    if (st == -1)
        return -1;
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
        return 1;
    // Exit status 0, and also a command ended by a signal.
    return 0;
}

char *get_cmd_result(const char *cmd, char *buf, size_t n)
{
    if (!cmd || !buf || n == 0)
        return nullptr;
    if (on_loop_thread())
        g_queue.drain();
    // A runner that fails without saying why still gets the popen line.
    errno = 0;
    auto out = runner()->capture(cmd, n);
    if (!out) {
        // A command stopped at its time limit is logged by the runner, by
        // name only: the whole command may carry a password.
        if (errno != ETIMEDOUT)
            korvex_log(LOG_ERR, "  popen %s fail! \n", cmd);
        return nullptr;
    }
    size_t len = out->size() < n ? out->size() : n;
    memcpy(buf, out->data(), len);
    if (len > 0 && buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    if (len < n)
        buf[len] = '\0';
    // A full buffer loses its last byte to the terminator.
    buf[n - 1] = '\0';
    return buf;
}

int korvex_cmd_read_line(const char *cmd, char *buf, size_t n)
{
    if (!cmd || !buf || n == 0)
        return -1;
    if (on_loop_thread())
        g_queue.drain();
    auto line = runner()->capture_line(cmd, n - 1);
    if (!line)
        return -1;
    size_t len = line->size() < n - 1 ? line->size() : n - 1;
    memcpy(buf, line->data(), len);
    buf[len] = '\0';
    if (len == 0)
        return 0;
    buf[strcspn(buf, "\n")] = '\0';
    return 1;
}

std::string korvex_shell_quote(std::string_view text)
{
    std::string q;
    q.reserve(text.size() + 2);
    q += '\'';
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

#include "core/cmd.h"

#include "core/fd.h"
#include "core/log.h"
#include "core/settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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

void log_timeout(const char *cmd, int limit)
{
    korvex_log(LOG_ERR, "command '%s' timed out after %d s, stopped\n", command_name(cmd).text,
               limit);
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

int korvex_exec_cmd(const char *cmd)
{
    if (!cmd)
        return -1;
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

int korvex_atoi(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int korvex_hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char *korvex_str_upper(char *s)
{
    if (!s)
        return nullptr;
    for (char *p = s; *p; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
    return s;
}

char *korvex_get_bh_band(char *buf, size_t size)
{
    if (!buf || size == 0)
        return nullptr;
    static constexpr const char *cmd = "ostrel backhaul get band";
    char answer[128] = {};
    if (!get_cmd_result(cmd, answer, sizeof answer) || answer[0] == '\0') {
        korvex_log(LOG_ERR, "korvex_exec_cmd: %s failed!\n", cmd);
        return nullptr;
    }
    size_t len = strlen(answer);
    if (len >= size) {
        korvex_log(LOG_ERR, "bufsize too small, need: %ld, current: %d, content: %s\n",
                   static_cast<long>(len), static_cast<int>(size), answer);
        return nullptr;
    }
    memcpy(buf, answer, len + 1);
    return buf;
}

int korvex_ch2freq(int channel)
{
    if (channel >= 1 && channel <= 13)
        return 2412 + 5 * (channel - 1);
    if (channel >= 36 && channel <= 165)
        return 5000 + 5 * channel;
    return 0;
}

void switch_conning_light(int state)
{
    // The LED tool's words end in one blank; every unknown state means "finished".
    const char *cmd = "lumask mesh_finish ";
    if (state == CONN_LIGHT_MESHING)
        cmd = "lumask meshing ";
    else if (state == CONN_LIGHT_JOIN)
        cmd = "lumask mesh_join ";
    korvex_exec_cmd(cmd);
}

void korvex_stat_log(const char *fmt, ...)
{
    // procd relays stdout line by line: text without a final newline waits
    // for the next line, is glued to it or lost at a restart. So the stdout
    // copy always ends its line; the text itself is kept as formatted.
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof(line)) {
        (void)fputs(line, stdout);
        if (n == 0 || line[n - 1] != '\n')
            (void)fputc('\n', stdout);
    } else if (n >= 0) {
        // Longer than any line the daemon writes: printed whole, ended here.
        va_start(ap, fmt);
        (void)vprintf(fmt, ap);
        va_end(ap);
        (void)fputc('\n', stdout);
    }
    // Best effort: stdout may be closed (procd); the syslog copy below is the record.
    (void)fflush(stdout);
    // local1.info whatever facility syslog was opened with.
    va_start(ap, fmt);
    vsyslog(LOG_LOCAL1 | LOG_INFO, fmt, ap);
    va_end(ap);
}

// Process helpers for the bus tests: a private broker per test, the sample
// server, the ubus tool, all waited for by condition, never by fixed sleeps.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ubustest
{

using Clock = std::chrono::steady_clock;

struct Result {
    int code = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// A temp dir removed with its contents at the end of the test.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A child process with its stdout readable line by line.
class Proc
{
  public:
    Proc(const std::vector<std::string> &argv, bool pty_stderr = false);
    ~Proc();
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;

    // Reads stdout until a line equal to `line` arrives; false on EOF or deadline.
    bool wait_line(const std::string &line, int timeout_ms = 5000);
    void kill_now(int sig = 9);
    // Exit code, or 128 + signal; -1 when it did not end in time.
    int wait(int timeout_ms = 10000);
    // Everything read from stdout/stderr once the process ended.
    Result finish(int timeout_ms = 10000);
    int pid() const { return pid_; }

  private:
    void drain(int timeout_ms);
    int pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string outbuf_;
    std::string errbuf_;
    size_t consumed_ = 0;
};

bool wait_for_path(const std::string &path, int timeout_ms = 5000);
Result run(const std::vector<std::string> &argv, int timeout_ms = 20000, bool pty_stderr = false);

// ubusd on a private socket.
class Broker
{
  public:
    explicit Broker(const std::string &socket);
    ~Broker();
    void stop();
    void start();
    // SIGTERM, then the exit code (leak checkers turn leaks into a failure code).
    int terminate();
    const std::string &socket() const { return socket_; }

  private:
    std::string socket_;
    Proc *proc_ = nullptr;
};

// The sample server, registered and ready.
class Server
{
  public:
    Server(const std::string &socket, const std::string &name = "sample");
    Proc &proc() { return proc_; }

  private:
    Proc proc_;
};

Result ubus(const std::string &socket, const std::vector<std::string> &args,
            bool pty_stderr = false);

} // namespace ubustest

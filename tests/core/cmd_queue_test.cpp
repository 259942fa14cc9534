// Commands whose result nobody uses, queued beside the loop: what runs, in
// which order and when, seen in the files the commands write. The real shell
// and a real loop; the test is the loop's thread.
#include "core/cmd.h"
#include "core/mesh_lock.h"
#include "core/ubus_c.h"

#include "seccomp_thread.h"
#include "test_support.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace korvex_test;

namespace
{

// The bound of every wait below: a run that hangs fails instead of
// blocking the suite. No figure is asserted on time.
constexpr auto BOUND = std::chrono::seconds(20);

class QueueLoop
{
  public:
    QueueLoop()
    {
        char tmpl[] = "/tmp/korvex-cmd-queue-XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "/tmp";
        EXPECT_EQ(mkfifo(path("gate").c_str(), 0600), 0);
        // As in main: the runner reaps its own children.
        uloop_handle_sigchld = false;
        uloop_init();
        korvex_cmd_queue_open();
    }
    ~QueueLoop()
    {
        korvex_cmd_queue_close();
        uloop_done();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    QueueLoop(const QueueLoop &) = delete;
    QueueLoop &operator=(const QueueLoop &) = delete;

    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string log() const { return read_file(path("log").c_str()); }
    // A command that appends word to the log.
    std::string note(const std::string &word) const
    {
        return "echo " + word + " >>'" + path("log") + "'";
    }
    // The same once the gate is opened (bounded, should the test never open it).
    std::string gated(const std::string &word) const
    {
        return "timeout 20 cat '" + path("gate") + "' >/dev/null; " + note(word);
    }
    // Lets the gated command on: it holds the gate open for reading.
    bool open_gate() const
    {
        auto end = std::chrono::steady_clock::now() + BOUND;
        while (std::chrono::steady_clock::now() < end) {
            int fd = open(path("gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    // Runs the loop until done() holds; false at the bound.
    static bool loop_until(const std::function<bool()> &done)
    {
        auto end = std::chrono::steady_clock::now() + BOUND;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            uloop_run_timeout(10);
        }
        return true;
    }

  private:
    std::string dir_;
};

void expect_order_kept_and_repeats_folded()
{
    QueueLoop q;
    // The first starts at once and waits at its gate; the call does not.
    korvex_exec_cmd_queued(q.gated("a").c_str());
    // A repeat of the last waiting one is not queued again; one that only
    // matches an earlier waiting one is (the last state asked for stays last).
    for (const char *w : {"b", "b", "b", "c", "c", "b"})
        korvex_exec_cmd_queued(q.note(w).c_str());
    EXPECT_EQ(q.log(), "");
    ASSERT_TRUE(q.open_gate());
    EXPECT_TRUE(QueueLoop::loop_until([&] { return q.log() == "a\nb\nc\nb\n"; })) << q.log();
    EXPECT_EQ(korvex_exec_cmd(q.note("end").c_str()), 0);
    EXPECT_EQ(q.log(), "a\nb\nc\nb\nend\n");
}

} // namespace

TEST(CmdQueue, OrderKeptRepeatsFoldedLoopNotHeld)
{
    expect_order_kept_and_repeats_folded();
}

// Where the kernel has no pidfd the loop looks for the exit itself.
TEST(CmdQueue, WithoutPidfd)
{
    bool filtered = on_thread_where_failing(SYS_pidfd_open, SYS_pidfd_open, ENOSYS,
                                            [] { expect_order_kept_and_repeats_folded(); });
    if (!filtered)
        GTEST_SKIP() << "no seccomp filter on this machine";
}

// Every command the loop waits on runs after those queued before it.
TEST(CmdQueue, CommandsWaitedOnRunAfterTheQueuedOnes)
{
    struct Case {
        const char *what;
        std::function<std::string(QueueLoop &)> run; // what the caller got
    };
    const Case cases[] = {
        {"korvex_exec_cmd",
         [](QueueLoop &q) { return std::to_string(korvex_exec_cmd(q.note("s").c_str())); }},
        {"get_cmd_result",
         [](QueueLoop &q) {
             char buf[64];
             const char *r =
                 get_cmd_result(("cat '" + q.path("log") + "'").c_str(), buf, sizeof buf);
             return std::string(r ? r : "<null>");
         }},
        {"korvex_cmd_read_line",
         [](QueueLoop &q) {
             char buf[64];
             int r = korvex_cmd_read_line(("tail -n 1 '" + q.path("log") + "'").c_str(), buf,
                                          sizeof buf);
             return std::to_string(r) + " " + buf;
         }},
    };
    const char *got[] = {"0", "q1\nq2\nq3", "1 q3"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        QueueLoop q;
        for (const char *w : {"q1", "q2", "q3"})
            korvex_exec_cmd_queued(q.note(w).c_str());
        EXPECT_EQ(cases[i].run(q), got[i]);
        EXPECT_EQ(q.log(), i == 0 ? "q1\nq2\nq3\ns\n" : "q1\nq2\nq3\n");
    }
}

// With the queue full, a command runs at once after all that wait: slower
// for the caller, but nothing is dropped and the order stands.
TEST(CmdQueue, AtItsBoundTheCallerRunsItAfterTheWaitingOnes)
{
    QueueLoop q;
    std::string want;
    for (size_t i = 0; i <= KORVEX_CMD_QUEUE_MAX; ++i) {
        // Appended, not "c" + ...: GCC 12 at -O2 warns (-Wrestrict) on that form.
        std::string name("c");
        name.append(std::to_string(i));
        korvex_exec_cmd_queued(q.note(name).c_str());
        want.append(name).append("\n");
    }
    // c0 ran; the rest wait for the loop, which has not run.
    EXPECT_EQ(q.log().find("c1\n"), std::string::npos) << q.log();
    std::string last("c");
    last.append(std::to_string(KORVEX_CMD_QUEUE_MAX + 1));
    korvex_exec_cmd_queued(q.note(last).c_str());
    EXPECT_EQ(q.log(), want + last + "\n");
}

TEST(CmdQueue, QueuedCommandStoppedAtTheTimeLimitTheNextRuns)
{
    korvex_cmd_set_timeout(1);
    {
        QueueLoop q;
        LogCapture log;
        korvex_exec_cmd_queued("sleep 30");
        korvex_exec_cmd_queued(q.note("after").c_str());
        EXPECT_TRUE(QueueLoop::loop_until([&] { return q.log() == "after\n"; })) << q.log();
        EXPECT_TRUE(log.has(LOG_ERR, "command 'sleep 30' timed out after 1 s, stopped\n"))
            << log.dump();
    }
    korvex_cmd_set_timeout(KORVEX_CMD_TIMEOUT_DEFAULT);
}

TEST(CmdQueue, CloseRunsWhatWaitsThenCommandsRunAtOnce)
{
    QueueLoop q;
    for (const char *w : {"q1", "q2", "q3"})
        korvex_exec_cmd_queued(q.note(w).c_str());
    korvex_cmd_queue_close();
    EXPECT_EQ(q.log(), "q1\nq2\nq3\n");
    korvex_exec_cmd_queued(q.note("q4").c_str());
    EXPECT_EQ(q.log(), "q1\nq2\nq3\nq4\n");
}

// The join worker's commands run on its thread as ever: never queued, never
// waiting for the loop's queue.
TEST(CmdQueue, OtherThreadsRunTheirsAtOnce)
{
    QueueLoop q;
    korvex_exec_cmd_queued(q.gated("held").c_str());
    korvex_exec_cmd_queued(q.note("waits").c_str());
    const std::string other = q.path("other");
    std::thread worker([&] {
        korvex_exec_cmd_queued(("echo w >>'" + other + "'").c_str());
        EXPECT_EQ(korvex_exec_cmd(("echo x >>'" + other + "'").c_str()), 0);
    });
    worker.join();
    EXPECT_EQ(read_file(other.c_str()), "w\nx\n");
    EXPECT_EQ(q.log(), ""); // the loop's queue still held at its gate
    ASSERT_TRUE(q.open_gate());
    EXPECT_TRUE(QueueLoop::loop_until([&] { return q.log() == "held\nwaits\n"; })) << q.log();
}

// A test's runner sees each command as it comes.
TEST(CmdQueue, AnotherRunnerRunsItAtOnce)
{
    QueueLoop q;
    ScopedRunner r;
    korvex_exec_cmd_queued("lumask mesh_discovery");
    korvex_exec_cmd_queued("lumask mesh_discovery");
    EXPECT_EQ(r->commands,
              (std::vector<std::string>{"lumask mesh_discovery", "lumask mesh_discovery"}));
}

// Other pairing processes act on the mesh lock: the LED commands queued
// before a change of it have run when it changes.
TEST(CmdQueue, MeshLockChangesComeAfterTheQueuedCommands)
{
    std::string why;
    if (!fresh_private_var_run(&why))
        GTEST_SKIP() << why;
    QueueLoop q;
    // What the command saw of the lock when it ran.
    auto seen = [&](const char *word) {
        return std::string("if [ -e ") + KORVEX_MESH_LOCK_FILE + " ]; then " +
               q.note(std::string(word) + "-locked") + "; else " +
               q.note(std::string(word) + "-free") + "; fi";
    };
    korvex_exec_cmd_queued(q.note("first").c_str());
    korvex_exec_cmd_queued(seen("meshing").c_str()); // waits for the loop
    ASSERT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(q.log(), "first\nmeshing-free\n");
    korvex_exec_cmd_queued(q.note("second").c_str());
    korvex_exec_cmd_queued(seen("finish").c_str());
    ASSERT_EQ(korvex_mesh_unlock(), 0);
    EXPECT_EQ(q.log(), "first\nmeshing-free\nsecond\nfinish-locked\n");
}

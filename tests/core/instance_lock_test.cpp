// The instance lock over a private tmpfs /var/run (its path is fixed). The
// "other instance" is a child process that takes the lock and holds it until
// it is told to go, or is killed.
#include "core/instance_lock.h"

#include "core/cmd.h"
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvex_test;

namespace
{

// A process that took the instance lock (or failed to) and then waits for
// its end: a byte on its pipe ends it normally, the destructor kills it.
struct OtherInstance {
    pid_t pid = -1;
    int go = -1;
    int result = -2; // what its korvex_instance_lock returned
    OtherInstance()
    {
        int ready[2], stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(stop[1]);
            char r = static_cast<char>(korvex_instance_lock());
            (void)!write(ready[1], &r, 1);
            char c;
            (void)!read(stop[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        go = stop[1];
        char r = 0;
        if (read(ready[0], &r, 1) == 1)
            result = r;
        close(ready[0]);
    }
    void kill_hard()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~OtherInstance()
    {
        kill_hard();
        if (go >= 0)
            close(go);
    }
    OtherInstance(const OtherInstance &) = delete;
    OtherInstance &operator=(const OtherInstance &) = delete;
};

class InstanceLock : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!fresh_private_var_run(&why))
            GTEST_SKIP() << "instance lock tests: " << why;
    }
    void TearDown() override { korvex_instance_unlock(); }
};

} // namespace

TEST_F(InstanceLock, SecondInstanceIsRefusedWithTheHoldersPid)
{
    OtherInstance first;
    ASSERT_EQ(first.result, KORVEX_INSTANCE_OWN);
    EXPECT_EQ(read_file(KORVEX_INSTANCE_LOCK_FILE), std::to_string(first.pid) + "\n");
    struct stat st;
    ASSERT_EQ(lstat(KORVEX_INSTANCE_LOCK_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    LogCapture log;
    EXPECT_EQ(korvex_instance_lock(), KORVEX_INSTANCE_ELSEWHERE);
    EXPECT_TRUE(log.has(LOG_ERR, "another korvex-discovery holds " +
                                     std::string(KORVEX_INSTANCE_LOCK_FILE) + " (pid " +
                                     std::to_string(first.pid) + "), exiting\n"))
        << log.dump();
    // The running one's file is left as it was.
    EXPECT_EQ(read_file(KORVEX_INSTANCE_LOCK_FILE), std::to_string(first.pid) + "\n");
}

TEST_F(InstanceLock, HolderWithoutPidYet)
{
    OtherInstance first;
    ASSERT_EQ(first.result, KORVEX_INSTANCE_OWN);
    // As in the moment between the holder's lock and its pid.
    ASSERT_EQ(truncate(KORVEX_INSTANCE_LOCK_FILE, 0), 0);
    LogCapture log;
    EXPECT_EQ(korvex_instance_lock(), KORVEX_INSTANCE_ELSEWHERE);
    EXPECT_TRUE(log.has(LOG_ERR, "another korvex-discovery holds " +
                                     std::string(KORVEX_INSTANCE_LOCK_FILE) + ", exiting\n"))
        << log.dump();
}

TEST_F(InstanceLock, ALockLeftByAKilledInstanceDoesNotBlock)
{
    {
        OtherInstance crashed;
        ASSERT_EQ(crashed.result, KORVEX_INSTANCE_OWN);
        crashed.kill_hard(); // SIGKILL: no clean-up of its own
    }
    // Its file with its pid stays; the kernel released the lock.
    EXPECT_TRUE(file_exists(KORVEX_INSTANCE_LOCK_FILE));
    LogCapture log;
    EXPECT_EQ(korvex_instance_lock(), KORVEX_INSTANCE_OWN);
    EXPECT_EQ(read_file(KORVEX_INSTANCE_LOCK_FILE), std::to_string(getpid()) + "\n");
    EXPECT_EQ(log.dump(), "");
    // Now this process is the running one.
    {
        // (Gone before the unlock: a fork shares the holder's descriptor.)
        OtherInstance second;
        EXPECT_EQ(second.result, KORVEX_INSTANCE_ELSEWHERE);
    }
    korvex_instance_unlock();
    OtherInstance third;
    EXPECT_EQ(third.result, KORVEX_INSTANCE_OWN);
}

TEST_F(InstanceLock, CommandsTheHolderRunsDoNotKeepIt)
{
    // A command the holder ran outlives it (a hung script in the
    // background): the lock is close-on-exec, so the next start is not
    // blocked by it.
    ASSERT_EQ(korvex_instance_lock(), KORVEX_INSTANCE_OWN);
    ASSERT_EQ(korvex_exec_cmd("sleep 30 </dev/null >/dev/null 2>&1 & echo $! >/var/run/sleeper"),
              0);
    const long sleeper = std::stol(read_file("/var/run/sleeper"));
    korvex_instance_unlock(); // the holder ends; its command still runs
    ASSERT_EQ(kill(static_cast<pid_t>(sleeper), 0), 0);
    {
        OtherInstance next;
        EXPECT_EQ(next.result, KORVEX_INSTANCE_OWN);
    }
    kill(static_cast<pid_t>(sleeper), SIGKILL);
}

TEST_F(InstanceLock, NoRegularFileAtThePathNeverWaits)
{
    struct Case {
        const char *what;
        int (*plant)();
        const char *reason;
    };
    const Case cases[] = {
        {"a FIFO", [] { return mkfifo(KORVEX_INSTANCE_LOCK_FILE, 0644); }, "not a regular file"},
        {"a directory", [] { return mkdir(KORVEX_INSTANCE_LOCK_FILE, 0755); }, nullptr},
        {"a link", [] { return symlink("/var/run/target", KORVEX_INSTANCE_LOCK_FILE); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(KORVEX_INSTANCE_LOCK_FILE);
        rmdir(KORVEX_INSTANCE_LOCK_FILE);
        ASSERT_EQ(c.plant(), 0);
        LogCapture log;
        // A blocking open of the FIFO would hang here for good.
        EXPECT_EQ(korvex_instance_lock(), KORVEX_INSTANCE_UNGUARDED);
        std::string reason = c.reason ? c.reason : "";
        if (!c.reason) {
            int fd = open(KORVEX_INSTANCE_LOCK_FILE,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
            reason = strerror(errno);
            if (fd >= 0)
                close(fd);
        }
        EXPECT_TRUE(log.has(LOG_ERR, "instance lock " + std::string(KORVEX_INSTANCE_LOCK_FILE) +
                                         ": " + reason + ", starting without it\n"))
            << log.dump();
        EXPECT_FALSE(file_exists("/var/run/target")); // no link followed
    }
}

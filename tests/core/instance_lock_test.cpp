// The instance lock over a private tmpfs /var/run (the pid file's path is
// fixed) in a network namespace of each test's own (the guard's abstract
// name belongs to one). The "other instance" is a child process that takes
// the lock and holds it until it is told to go, or is killed.
#include "core/instance_lock.h"

#include "core/cmd.h"
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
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
        // A fresh one per test: no guard of an earlier test (or of a daemon
        // on this machine) is seen.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "instance lock tests: no network namespace: " << strerror(errno);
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

// Whatever stands at the pid file's path, the guard holds: the first
// instance runs and says why it left the path alone, a second one is still
// refused, and nothing planted there is written, followed or replaced.
TEST_F(InstanceLock, WhateverIsPlantedAtThePidFileTheGuardHolds)
{
    const std::string path = KORVEX_INSTANCE_LOCK_FILE;
    const char *victim = "/var/run/victim";
    struct Case {
        const char *what;
        int (*plant)();
        std::string reason; // empty: strerror of the open's errno
    };
    const Case cases[] = {
        {"a link to a file", [] { return symlink("/var/run/victim", KORVEX_INSTANCE_LOCK_FILE); },
         "a symbolic link"},
        {"a dangling link", [] { return symlink("/var/run/none", KORVEX_INSTANCE_LOCK_FILE); },
         "a symbolic link"},
        {"a FIFO", [] { return mkfifo(KORVEX_INSTANCE_LOCK_FILE, 0644); }, "not a regular file"},
        {"a directory", [] { return mkdir(KORVEX_INSTANCE_LOCK_FILE, 0755); }, ""},
        {"a hard link", [] { return link("/var/run/victim", KORVEX_INSTANCE_LOCK_FILE); },
         "a file with 2 links"},
        {"another user's file",
         [] {
             int fd = open(KORVEX_INSTANCE_LOCK_FILE, O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd < 0)
                 return -1;
             close(fd);
             return chown(KORVEX_INSTANCE_LOCK_FILE, 4321, 4321);
         },
         "owned by uid 4321"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(KORVEX_INSTANCE_LOCK_FILE);
        rmdir(KORVEX_INSTANCE_LOCK_FILE);
        write_file(victim, "precious\n");
        if (c.plant() != 0) {
            // Another uid needs a mapping that a user namespace may not give.
            if (c.reason.starts_with("owned by") && (errno == EINVAL || errno == EPERM)) {
                unlink(KORVEX_INSTANCE_LOCK_FILE);
                continue;
            }
            ADD_FAILURE() << "cannot plant it: " << strerror(errno);
            continue;
        }
        struct stat before;
        ASSERT_EQ(lstat(KORVEX_INSTANCE_LOCK_FILE, &before), 0);
        std::string reason = c.reason;
        if (reason.empty()) {
            int fd = open(KORVEX_INSTANCE_LOCK_FILE, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
            reason = strerror(errno);
            if (fd >= 0)
                close(fd);
        }

        LogCapture log;
        // A blocking open of the FIFO would hang here for good.
        ASSERT_EQ(korvex_instance_lock(), KORVEX_INSTANCE_OWN);
        EXPECT_TRUE(log.has(LOG_ERR, "pid file " + path + ": " + reason + ", left as it is\n"))
            << log.dump();
        EXPECT_EQ(log.occurrences("starting without it"), 0u) << log.dump();
        {
            OtherInstance second;
            EXPECT_EQ(second.result, KORVEX_INSTANCE_ELSEWHERE);
        }

        struct stat after;
        ASSERT_EQ(lstat(KORVEX_INSTANCE_LOCK_FILE, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_FALSE(file_exists("/var/run/none")); // no link followed
        korvex_instance_unlock();
    }
}

TEST_F(InstanceLock, RefusalWithoutAPidWhenThePidFileIsNotTheHolders)
{
    // The holder found a hard link and left it; the second instance does
    // not take the victim's text for a pid either.
    write_file("/var/run/victim", "4242\n");
    ASSERT_EQ(link("/var/run/victim", KORVEX_INSTANCE_LOCK_FILE), 0);
    OtherInstance first;
    ASSERT_EQ(first.result, KORVEX_INSTANCE_OWN);
    LogCapture log;
    EXPECT_EQ(korvex_instance_lock(), KORVEX_INSTANCE_ELSEWHERE);
    EXPECT_TRUE(log.has(LOG_ERR, "another korvex-discovery holds " +
                                     std::string(KORVEX_INSTANCE_LOCK_FILE) + ", exiting\n"))
        << log.dump();
    EXPECT_EQ(read_file("/var/run/victim"), "4242\n");
}

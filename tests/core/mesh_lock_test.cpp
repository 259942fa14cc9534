// The lock file's path is fixed (shared with the router's other pairing
// processes), so these tests run over a private tmpfs /var/run.
#include "core/mesh_lock.h"
#include "emulation.h"
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <fcntl.h>
#include <string>
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvex_test;

namespace
{

// Pads the decimal stamp with zero bytes to 32, so 10000 becomes five digits and 27 zero bytes.
// Comparing a lock file with this checks the padding and the length as well as the number.
std::string stamp_file(long stamp)
{
    std::string s = std::to_string(stamp);
    s.resize(32, '\0');
    return s;
}

// The record's exact text: stamp, one space, process id, newline, so stamp 9000 and pid 123 give
// "9000 123" and a newline.
std::string record(long stamp, long pid)
{
    return std::to_string(stamp) + " " + std::to_string(pid) + "\n";
}

// A process id that no process has any more.
pid_t dead_pid()
{
    pid_t pid = fork();
    // The child leaves with _exit, so it neither runs the test program's exit handlers nor flushes
    // output buffers copied from the parent.
    if (pid == 0)
        _exit(0);
    // Reaping matters: until it is waited for, an ended child is a zombie that still has its
    // process id and its /proc entry.
    waitpid(pid, nullptr, 0);
    return pid;
}

// A child that runs until killed: this test binary itself (a second instance
// of the same program) or another program.
struct Child {
    pid_t pid;
    // With same_program the forked child just pauses, so its /proc/PID/exe is this test binary.
    // Otherwise it becomes sleep, and the constructor returns once /proc shows that, or after 2000
    // tries a millisecond apart.
    explicit Child(bool same_program)
    {
        pid = fork();
        if (pid == 0) {
            if (!same_program)
                execl("/bin/sleep", "sleep", "300", static_cast<char *>(nullptr));
            // Also reached if the exec fails; the child then waits here instead of running on into
            // the parent's tests.
            pause();
            _exit(0);
        }
        // Until the exec is done the child still runs this program.
        for (int i = 0; !same_program && i < 2000; i++) {
            // readlink writes no terminating zero. The zeroed buffer and the size less one keep
            // strstr within a proper string.
            char buf[64] = {};
            std::string link = "/proc/" + std::to_string(pid) + "/exe";
            if (readlink(link.c_str(), buf, sizeof buf - 1) > 0 && strstr(buf, "sleep"))
                break;
            usleep(1000);
        }
    }
    // Kills and reaps the child, so neither a running process nor a zombie outlives the object.
    ~Child()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // A copy would kill and wait for the same process id a second time, when it may already belong
    // to another process.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
};

class MeshLock : public testing::Test
{
  protected:
    // Takes are stamped 10000 until a test moves the clock, and the age of a planted stamp is
    // counted from there.
    ScopedClock clock{10000};
    void SetUp() override
    {
        std::string why;
        if (!fresh_private_var_run(&why))
            GTEST_SKIP() << "lock tests: " << why;
        // The stamp is a global that stays set after an unlock. Without this reset, a number left
        // by an earlier test could make a planted lock look like our own.
        korvex_mesh_lock_stamp = 0;
    }
};

} // namespace

// f_string_read returns 1 only if it got as many bytes as asked for. A short file and a missing
// one both give 0, so the result alone does not tell them apart.
TEST(FileHelpers, ReadAndWrite)
{
    char path[] = "/tmp/korvex-fstr-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(f_string_write(path, "hello", 5), 1);
    char buf[8] = {};
    EXPECT_EQ(f_string_read(path, buf, 5), 1);
    EXPECT_STREQ(buf, "hello");
    // Zeroed, so that the five bytes read from the short file end as a string.
    char big[16] = {};
    // Shorter file: 0, but its bytes are there.
    EXPECT_EQ(f_string_read(path, big, sizeof big), 0);
    EXPECT_STREQ(big, "hello");
    unlink(path);
    EXPECT_EQ(f_string_read(path, big, sizeof big), 0);
    EXPECT_EQ(f_string_write("/nonexistent-dir/x", "a", 1), 0);
}

// Status gives the stamp of a lock in force, or 0 when free. Check gives 0 both for a free lock
// and for our own, so a 0 from check does not mean that nobody holds it.
TEST_F(MeshLock, FreeOwnRelease)
{
    EXPECT_EQ(korvexMeshLockStatus(), 0);
    EXPECT_EQ(korvex_mesh_lock_check(), 0);
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(korvex_mesh_lock_stamp, 10000);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(10000));
    EXPECT_EQ(korvexMeshLockStatus(), 10000);
    EXPECT_EQ(korvex_mesh_lock_check(), 0);
    // Re-stamping the own lock.
    clock.now = 10005;
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(10005));
    EXPECT_EQ(korvex_mesh_unlock(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(korvex_mesh_lock_stamp, 10005); // kept after unlock
    EXPECT_EQ(korvex_mesh_unlock(), 0);       // no file: still 0
}

// A foreign stamp holds the lock up to and including an age of 240 s: 9000 still holds at 9240 and
// is free at 9241. While it holds, take and unlock both return -1 and change nothing.
TEST_F(MeshLock, ForeignHeldThrough240Inclusive)
{
    const long s = 9000;
    write_file(KORVEX_MESH_LOCK_FILE, stamp_file(s));
    clock.now = s + 240;
    EXPECT_EQ(korvexMeshLockStatus(), s);
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    EXPECT_EQ(korvex_mesh_do_lock(), -1);
    EXPECT_EQ(korvex_mesh_unlock(), -1);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(s));
    // The refused take left our stamp alone; had it been set, a later look could confuse it with a
    // lock we hold.
    EXPECT_EQ(korvex_mesh_lock_stamp, 0);
    clock.now = s + 241;
    EXPECT_EQ(korvexMeshLockStatus(), 0);
    EXPECT_EQ(korvex_mesh_lock_check(), 0);
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(s + 241));
}

// Our stamp is 0, so this lock is not ours, but at 10000 its age is 9900 s. Unlock treats it as
// free, removes the file and returns 0.
TEST_F(MeshLock, StaleFileRemovedByUnlock)
{
    write_file(KORVEX_MESH_LOCK_FILE, stamp_file(100));
    EXPECT_EQ(korvex_mesh_unlock(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

// Ownership is decided by the number alone: a file holding the same stamp as
// korvex_mesh_lock_stamp is ours, whoever wrote it. The missing padding and the newline make no
// difference.
TEST_F(MeshLock, SameNumberCountsAsOwn)
{
    korvex_mesh_lock_stamp = 9990;
    write_file(KORVEX_MESH_LOCK_FILE, "9990\n");
    EXPECT_EQ(korvexMeshLockStatus(), 9990);
    EXPECT_EQ(korvex_mesh_lock_check(), 0);
    EXPECT_EQ(korvex_mesh_unlock(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

TEST_F(MeshLock, ShortFilesOfOthers)
{
    // Another writer need not pad to 32 bytes. The number counts up to the newline, and at an age
    // of 50 s it still holds.
    write_file(KORVEX_MESH_LOCK_FILE, "9950\n");
    EXPECT_EQ(korvexMeshLockStatus(), 9950);
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    // Content without a usable number is a free lock: an empty file, a leading zero byte, a word,
    // or a plain 0.
    write_file(KORVEX_MESH_LOCK_FILE, "");
    EXPECT_EQ(korvexMeshLockStatus(), 0);
    // The length 5 is given because a string built from the bare pointer would end at the leading
    // zero byte and be empty.
    write_file(KORVEX_MESH_LOCK_FILE, std::string("\0"
                                                  "9950",
                                                  5));
    EXPECT_EQ(korvexMeshLockStatus(), 0);
    write_file(KORVEX_MESH_LOCK_FILE, "busy");
    EXPECT_EQ(korvexMeshLockStatus(), 0);
    write_file(KORVEX_MESH_LOCK_FILE, "0");
    EXPECT_EQ(korvex_mesh_lock_check(), 0);
    // Only the first 32 bytes count; 32 digits and more stay in bounds.
    write_file(KORVEX_MESH_LOCK_FILE, std::string(40, '9'));
    // The number lies far beyond the clock and must count as held, not as stale or free. The
    // negative one below is free.
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    write_file(KORVEX_MESH_LOCK_FILE, "-99999999999999999999999999999999");
    EXPECT_EQ(korvexMeshLockStatus(), 0);
}

// The second take comes 100 s later, well within the 240 s. It succeeds because the lock is our
// own, and moves the stamp on to 10100.
TEST_F(MeshLock, DoLockTwice)
{
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    clock.now = 10100;
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(korvexMeshLockStatus(), 10100);
}

TEST_F(MeshLock, ReadOnlyFileSystemLeavesNoFile)
{
    // Remounting changes the private tmpfs that the fixture mounted; from here on no file can be
    // created or removed in it.
    ASSERT_EQ(mount(nullptr, "/var/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    LogCapture log;
    EXPECT_EQ(korvex_mesh_do_lock(), -1);
    EXPECT_TRUE(log.contains("set mesh lock to 10000 failed!\n")) << log.text();
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    // The stamp stays set although the take failed, so success is told by the return value and not
    // by this variable.
    EXPECT_EQ(korvex_mesh_lock_stamp, 10000);
}

// The take must clean up after a write that fails halfway: a partial lock file could be read by
// the other pairing processes as a stamp.
TEST_F(MeshLock, FullFileSystemLeavesNoPartialFile)
{
    // Fill the tmpfs so that creating the file works but writing fails.
    int fd = open("/var/run/filler", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    // Whole blocks first, until a write fails, then single bytes to use up what a block could not,
    // so that no room is left for even a short stamp.
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
    LogCapture log;
    EXPECT_EQ(korvex_mesh_do_lock(), -1);
    EXPECT_TRUE(log.contains("set mesh lock to 10000 failed!\n")) << log.text();
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

// Each successful take writes a second file with the stamp and our process id, which
// korvex_mesh_lock_recover reads at the next start. Lock and record must change together, or the
// recovery would compare stamps that do not match.
TEST_F(MeshLock, RecordFollowsTheLock)
{
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_RECORD), record(10000, getpid()));
    struct stat st;
    // lstat looks at the name itself, so a symbolic link to a regular file would not pass as one.
    ASSERT_EQ(lstat(KORVEX_MESH_LOCK_RECORD, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(KORVEX_MESH_LOCK_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // the other pairing processes read it

    clock.now = 10007; // re-stamped: the record follows
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_RECORD), record(10007, getpid()));
    EXPECT_EQ(korvex_mesh_unlock(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_RECORD));

    // A foreign lock is neither taken nor recorded, and its release fails.
    write_file(KORVEX_MESH_LOCK_FILE, stamp_file(10001));
    // The lock at 10001 is 6 s old and differs from our kept stamp 10007, so it is foreign and in
    // force.
    EXPECT_EQ(korvex_mesh_do_lock(), -1);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_RECORD));

    // A failed take leaves neither file.
    unlink(KORVEX_MESH_LOCK_FILE);
    ASSERT_EQ(mount(nullptr, "/var/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    LogCapture log;
    EXPECT_EQ(korvex_mesh_do_lock(), -1);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_RECORD));
    EXPECT_TRUE(log.has(LOG_ERR, std::string("write ") + KORVEX_MESH_LOCK_RECORD +
                                     " failed: Read-only file system\n"))
        << log.dump();
}

// A lock is released only if a record that is a regular file names the same stamp and its process
// id is not that of another running copy of this program. Stamps 9100 and 9000 differ, so that
// lock stays. The record goes in every row except the one where a second instance still runs, as
// that instance needs it.
TEST_F(MeshLock, RecoverAtStart)
{
    struct Case {
        const char *what;
        long lock;          // stamp in the lock file, 0: no lock file
        long recorded;      // 0: no record
        // Our own process id counts as an earlier run, since a new run has taken no lock yet when
        // it recovers and may have been given the old number again.
        int pid;            // 0 dead, 1 this process, 2 a running copy of us, 3 another program
        bool as_symlink;    // the record is a link to a file holding it
        bool lock_released; // the lock file is removed
        bool record_kept;
    };
    // At clock 10000 each lock stamp here is more than 240 s old, so these rows do not depend on a
    // fresh stamp. RecoveredLockCanBeTakenAtOnce covers one of 10 s.
    const Case cases[] = {
        {"own lock of a killed run", 9000, 9000, 0, false, true, false},
        {"own lock, stale by now", 9000 - 400, 9000 - 400, 0, false, true, false},
        {"own lock of an earlier run with this pid", 9000, 9000, 1, false, true, false},
        {"pid reused by another program", 9000, 9000, 3, false, true, false},
        {"taken over by another process since", 9100, 9000, 0, false, false, false},
        {"no record", 9000, 0, 0, false, false, false},
        {"record planted as a link", 9000, 9000, 0, true, false, false},
        {"a second instance of this daemon runs", 9000, 9000, 2, false, false, true},
        {"record but no lock", 0, 9000, 0, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.pid == 2 && korvex_test::emulator()) {
            // The daemon compares /proc/PID/exe with its own; under qemu-user
            // a child's is the emulator.
            std::printf("case \"%s\" skipped under %s: /proc/PID/exe of a child is the emulator\n",
                        c.what, korvex_test::emulator());
            continue;
        }
        // The fixture gives a new /var/run for each test, not for each row, so the files of the
        // row before are removed here. They may not exist, and the results are ignored.
        unlink(KORVEX_MESH_LOCK_FILE);
        unlink(KORVEX_MESH_LOCK_RECORD);
        unlink("/var/run/planted");
        // Declared inside the loop so that its destructor ends the child before the next row
        // starts.
        std::optional<Child> child;
        long pid = dead_pid();
        if (c.pid == 1)
            pid = getpid();
        if (c.pid >= 2) {
            child.emplace(c.pid == 2);
            pid = child->pid;
        }
        if (c.lock)
            write_file(KORVEX_MESH_LOCK_FILE, stamp_file(c.lock));
        if (c.recorded && c.as_symlink) {
            write_file("/var/run/planted", record(c.recorded, pid));
            ASSERT_EQ(symlink("/var/run/planted", KORVEX_MESH_LOCK_RECORD), 0);
        } else if (c.recorded) {
            write_file(KORVEX_MESH_LOCK_RECORD, record(c.recorded, pid));
            // The mode that a real take gives the record, so that these rows differ from a true
            // one only in what the table says.
            chmod(KORVEX_MESH_LOCK_RECORD, 0600);
        }

        LogCapture log;
        korvex_mesh_lock_recover();
        // The file must be there exactly when the row had a lock and does not release it; if it
        // stays, its bytes must be unchanged too.
        EXPECT_EQ(file_exists(KORVEX_MESH_LOCK_FILE), c.lock != 0 && !c.lock_released);
        if (c.lock && !c.lock_released) {
            EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(c.lock));
        }
        struct stat st;
        // lstat again, so that a planted link left in place would count as a record still present.
        EXPECT_EQ(lstat(KORVEX_MESH_LOCK_RECORD, &st) == 0, c.record_kept);
        // Built for each row, also where nothing is released; there the log must not hold it.
        std::string line = "mesh lock " + std::to_string(c.recorded) +
                           " left by an earlier run (pid " + std::to_string(pid) + ") released\n";
        EXPECT_EQ(log.has(LOG_INFO, line), c.lock_released) << log.dump();
        if (!c.lock_released) {
            EXPECT_FALSE(log.contains("released")) << log.dump();
        }
        if (c.pid == 2) {
            EXPECT_TRUE(log.has(LOG_INFO, "mesh lock 9000 belongs to running pid " +
                                              std::to_string(pid) + ", kept\n"))
                << log.dump();
        }
        if (c.as_symlink) {
            // Only the link is removed; the file it points to keeps its content.
            EXPECT_EQ(read_file("/var/run/planted"), record(c.recorded, pid));
        }
    }
}

TEST_F(MeshLock, RecoveredLockCanBeTakenAtOnce)
{
    // As the RE's daemon after a SIGKILL mid-join: its new run takes the lock
    // the first time it asks, within the 240 s of the old stamp.
    write_file(KORVEX_MESH_LOCK_FILE, stamp_file(9990));
    write_file(KORVEX_MESH_LOCK_RECORD, record(9990, dead_pid()));
    // A new run starts with stamp 0, so the lock of its own earlier run looks foreign. At an age
    // of 10 s it would block for up to 240 s.
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    korvex_mesh_lock_recover();
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(10000));
}

// A link planted under the lock's or the record's name must not lead a write to another file. The
// take has to put a new file in place of the name; opening the name and writing would overwrite
// the victim.
TEST_F(MeshLock, PlantedLinksAreReplacedNotWrittenThrough)
{
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        const char *victim = "/var/run/victim";
        write_file(victim, "precious\n");
        unlink(KORVEX_MESH_LOCK_FILE);
        if (hard)
            ASSERT_EQ(link(victim, KORVEX_MESH_LOCK_FILE), 0);
        else
            ASSERT_EQ(symlink(victim, KORVEX_MESH_LOCK_FILE), 0);
        // "precious" reads as no number: a free lock.
        EXPECT_EQ(korvex_mesh_do_lock(), 0);
        EXPECT_EQ(read_file(victim), "precious\n");
        struct stat st;
        ASSERT_EQ(lstat(KORVEX_MESH_LOCK_FILE, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A count of 1 shows a new file: the victim's own would still have two names in the hard
        // link case.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(10000));
        EXPECT_EQ(korvex_mesh_unlock(), 0);
        EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
        EXPECT_EQ(read_file(victim), "precious\n");
        unlink(victim);
    }
    // The record too is a name replaced, never a file written through.
    write_file("/var/run/victim", "precious\n");
    ASSERT_EQ(symlink("/var/run/victim", KORVEX_MESH_LOCK_RECORD), 0);
    // The loop ended with an unlock, so the lock is free and this take gets as far as writing the
    // record.
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(read_file("/var/run/victim"), "precious\n");
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_RECORD), record(10000, getpid()));
}

// Both outcomes of a take are covered: two that succeed and one that fails for lack of space,
// where a temporary file is most easily forgotten.
TEST_F(MeshLock, NoTemporaryFileIsLeftBehind)
{
    // Taking, re-stamping, failing on a full file system: /var/run holds
    // nothing but the lock, the record and the filler.
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    clock.now = 10001;
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    int fd = open("/var/run/filler", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
    clock.now = 10002;
    EXPECT_EQ(korvex_mesh_do_lock(), -1);
    std::string names;
    if (DIR *d = opendir("/var/run")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names += std::string(e->d_name) + " ";
        closedir(d);
    }
    // The trailing dot picks out names that carry a suffix after the base name; the lock and the
    // record themselves may remain.
    EXPECT_EQ(names.find("brisd.lock."), std::string::npos) << names;
    EXPECT_EQ(names.find("lock-stamp."), std::string::npos) << names;
}

// Anything but a regular file at the lock's path is held by someone else, with no stamp and so no
// age after which it becomes free. Each call must also return at once, since these run in a
// daemon's flow.
TEST_F(MeshLock, NoRegularFileCountsAsForeignAndNeverBlocks)
{
    struct Case {
        const char *what;
        // Plain function pointers suffice, as the lambdas capture nothing.
        int (*plant)();
        bool (*still_there)();
    };
    const Case cases[] = {
        {"a FIFO", [] { return mkfifo(KORVEX_MESH_LOCK_FILE, 0644); },
         [] {
             struct stat st;
             return lstat(KORVEX_MESH_LOCK_FILE, &st) == 0 && S_ISFIFO(st.st_mode);
         }},
        {"a directory", [] { return mkdir(KORVEX_MESH_LOCK_FILE, 0755); },
         [] {
             struct stat st;
             return lstat(KORVEX_MESH_LOCK_FILE, &st) == 0 && S_ISDIR(st.st_mode);
         }},
    };
    const std::string line = std::string("mesh lock ") + KORVEX_MESH_LOCK_FILE +
                             " is not a regular file, taken as held by another process\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The row before ended with a successful take that set the stamp to 10000, while this row
        // expects it to be still 0 after the refused one.
        korvex_mesh_lock_stamp = 0;
        ASSERT_EQ(c.plant(), 0);
        LogCapture log;
        // A blocking open of the FIFO would wait here for a writer forever.
        alarm(20);
        EXPECT_EQ(korvexMeshLockStatus(), KORVEX_MESH_LOCK_NOT_A_FILE);
        EXPECT_EQ(korvex_mesh_lock_check(), -1);
        EXPECT_EQ(korvex_mesh_do_lock(), -1);
        EXPECT_EQ(korvex_mesh_unlock(), -1);
        char buf[8] = {};
        EXPECT_EQ(f_string_read(KORVEX_MESH_LOCK_FILE, buf, sizeof buf), 0);
        // Many looks at the same thing, to show that the log line is not repeated with each of
        // them.
        for (int i = 0; i < 50; i++)
            korvex_mesh_lock_check();
        // Cancels the alarm; otherwise its signal would end the whole test program 20 s later, in
        // some other test.
        alarm(0);
        EXPECT_TRUE(c.still_there());
        EXPECT_EQ(korvex_mesh_lock_stamp, 0); // no take was tried
        EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_RECORD));
        EXPECT_EQ(log.occurrences(line), 1u) << log.dump(); // once, not per look
        EXPECT_FALSE(log.contains("set mesh lock")) << log.dump();

        // Gone: the lock is free and taken as ever; planted again: said again.
        ASSERT_EQ(remove(KORVEX_MESH_LOCK_FILE), 0);
        EXPECT_EQ(korvex_mesh_do_lock(), 0);
        EXPECT_EQ(korvex_mesh_unlock(), 0);
        ASSERT_EQ(c.plant(), 0);
        // The looks in between found the path free, so the same kind of thing counts as new and
        // brings a second line.
        EXPECT_EQ(korvex_mesh_lock_check(), -1);
        EXPECT_EQ(log.occurrences(line), 2u) << log.dump();
        // remove deletes both the FIFO and the empty directory, so one call serves both rows.
        ASSERT_EQ(remove(KORVEX_MESH_LOCK_FILE), 0);
        EXPECT_EQ(korvex_mesh_lock_check(), 0);
    }
}

TEST_F(MeshLock, FifoAtTheRecordPathDoesNotHoldTheStart)
{
    ASSERT_EQ(mkfifo(KORVEX_MESH_LOCK_RECORD, 0600), 0);
    write_file(KORVEX_MESH_LOCK_FILE, stamp_file(9990));
    // Opening a FIFO for reading normally waits for a writer. Should the recovery do so, the alarm
    // ends the program instead of letting it hang.
    alarm(20);
    korvex_mesh_lock_recover();
    alarm(0);
    // Not a record of ours: it names no lock, so the lock stays.
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(9990));
}

// What was already said belongs to the thing found, not just to the state of being no regular
// file. The FIFO is looked at twice and gives one line, then the directory gives one more, which
// makes 2.
TEST_F(MeshLock, EachThingPlantedIsSaidOnce)
{
    // One thing replaced by another with no look in between: said again.
    const std::string line = std::string("mesh lock ") + KORVEX_MESH_LOCK_FILE +
                             " is not a regular file, taken as held by another process\n";
    LogCapture log;
    ASSERT_EQ(mkfifo(KORVEX_MESH_LOCK_FILE, 0644), 0);
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    ASSERT_EQ(unlink(KORVEX_MESH_LOCK_FILE), 0);
    ASSERT_EQ(mkdir(KORVEX_MESH_LOCK_FILE, 0755), 0);
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    EXPECT_EQ(korvexMeshLockStatus(), KORVEX_MESH_LOCK_NOT_A_FILE);
    EXPECT_EQ(log.occurrences(line), 2u) << log.dump();
    ASSERT_EQ(rmdir(KORVEX_MESH_LOCK_FILE), 0);
    EXPECT_EQ(korvexMeshLockStatus(), 0);
}

// The lock file's path is fixed (shared with the router's other pairing
// processes), so these tests run over a private tmpfs /var/run.
#include "core/mesh_lock.h"
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvex_test;

namespace
{

std::string stamp_file(long stamp)
{
    std::string s = std::to_string(stamp);
    s.resize(32, '\0');
    return s;
}

class MeshLock : public testing::Test
{
  protected:
    ScopedClock clock{10000};
    void SetUp() override
    {
        std::string why;
        if (!fresh_private_var_run(&why))
            GTEST_SKIP() << "lock tests: " << why;
        korvex_mesh_lock_stamp = 0;
    }
};

} // namespace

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
    char big[16] = {};
    // Shorter file: 0, but its bytes are there.
    EXPECT_EQ(f_string_read(path, big, sizeof big), 0);
    EXPECT_STREQ(big, "hello");
    unlink(path);
    EXPECT_EQ(f_string_read(path, big, sizeof big), 0);
    EXPECT_EQ(f_string_write("/nonexistent-dir/x", "a", 1), 0);
}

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
    EXPECT_EQ(korvex_mesh_lock_stamp, 0);
    clock.now = s + 241;
    EXPECT_EQ(korvexMeshLockStatus(), 0);
    EXPECT_EQ(korvex_mesh_lock_check(), 0);
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(read_file(KORVEX_MESH_LOCK_FILE), stamp_file(s + 241));
}

TEST_F(MeshLock, StaleFileRemovedByUnlock)
{
    write_file(KORVEX_MESH_LOCK_FILE, stamp_file(100));
    EXPECT_EQ(korvex_mesh_unlock(), 0);
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
}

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
    write_file(KORVEX_MESH_LOCK_FILE, "9950\n");
    EXPECT_EQ(korvexMeshLockStatus(), 9950);
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    write_file(KORVEX_MESH_LOCK_FILE, "");
    EXPECT_EQ(korvexMeshLockStatus(), 0);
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
    EXPECT_EQ(korvex_mesh_lock_check(), -1);
    write_file(KORVEX_MESH_LOCK_FILE, "-99999999999999999999999999999999");
    EXPECT_EQ(korvexMeshLockStatus(), 0);
}

TEST_F(MeshLock, DoLockTwice)
{
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    clock.now = 10100;
    EXPECT_EQ(korvex_mesh_do_lock(), 0);
    EXPECT_EQ(korvexMeshLockStatus(), 10100);
}

TEST_F(MeshLock, ReadOnlyFileSystemLeavesNoFile)
{
    ASSERT_EQ(mount(nullptr, "/var/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    LogCapture log;
    EXPECT_EQ(korvex_mesh_do_lock(), -1);
    EXPECT_TRUE(log.contains("set mesh lock to 10000 failed!\n")) << log.text();
    EXPECT_FALSE(file_exists(KORVEX_MESH_LOCK_FILE));
    EXPECT_EQ(korvex_mesh_lock_stamp, 10000);
}

TEST_F(MeshLock, FullFileSystemLeavesNoPartialFile)
{
    // Fill the tmpfs so that creating the file works but writing fails.
    int fd = open("/var/run/filler", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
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

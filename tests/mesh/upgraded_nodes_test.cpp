// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"

#include "core/log.h"
#include "mesh/upgraded_nodes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using korvex_test::LogCapture;
using korvex_test::read_file;
using korvex_test::write_file;

namespace
{

// A is all decimal digits and B all letters after its first nibble, so B is the one that shows the
// letter case of what is written and accepted.
const uint8_t A[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t B[6] = {0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Gives each test a fresh private directory and a record path inside it. The record itself is not
// created, so a test starts from a missing file unless it writes one.
class UpgradedNodes : public testing::Test
{
  protected:
    void SetUp() override
    {
        const char *t = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it needs this
        // writable string, and dir may be copied from it only afterwards.
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/upgraded-test.XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir = tmpl;
        path = dir + "/korvex-discovery.upgraded";
    }
    void TearDown() override
    {
        // rmdir takes only an empty directory, so the entries go first. unlink removes a symbolic
        // link itself, not its target, and does not remove a subdirectory.
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    // The names in the directory other than the record and the given ones.
    size_t stray_files(const std::string &besides = "")
    {
        size_t n = 0;
        DIR *d = opendir(dir.c_str());
        // If the directory cannot be opened the loop does not run and the count is 0.
        while (dirent *e = d ? readdir(d) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "korvex-discovery.upgraded" &&
                name != besides)
                n++;
        }
        if (d)
            closedir(d);
        return n;
    }

    std::string dir, path;
};

TEST_F(UpgradedNodes, RoundTripThroughTheFile)
{
    KorvexUpgradedNodes rec(path);
    // A missing file is an empty record, not an error: 0 here, against -1 for a path that is no
    // regular file.
    EXPECT_EQ(rec.load(), 0) << "no file yet";
    EXPECT_EQ(rec.add(A), 0);
    EXPECT_EQ(rec.add(B), 0);
    EXPECT_EQ(rec.add(A), 0) << "already there";
    // One line per node in the order added, in upper case; the second add of A left no second
    // line.
    EXPECT_EQ(read_file(path.c_str()), "02:11:22:33:44:55\n0A:BB:CC:DD:EE:FF\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(stray_files(), 0u) << "no temporary file left";

    // A new object on the same path knows only what reached the disk, so it stands for a restarted
    // daemon.
    KorvexUpgradedNodes again(path);
    EXPECT_EQ(again.load(), 2);
    EXPECT_TRUE(again.contains(A));
    EXPECT_TRUE(again.contains(B));
    EXPECT_EQ(again.remove(A), 0);
    // 0 means removed, 1 that the node was not in the record.
    EXPECT_EQ(again.remove(A), 1);
    EXPECT_FALSE(again.contains(A));
    EXPECT_EQ(read_file(path.c_str()), "0A:BB:CC:DD:EE:FF\n");

    // The documented removal by hand, then a restart.
    write_file(path.c_str(), "0A:BB:CC:DD:EE:FF\n02:11:22:33:44:55\n");
    // The pattern is anchored at both ends, so only a line that is exactly B goes.
    ASSERT_EQ(std::system(("sed -i '/^0A:BB:CC:DD:EE:FF$/d' " + path).c_str()), 0);
    KorvexUpgradedNodes restarted(path);
    EXPECT_EQ(restarted.load(), 1);
    EXPECT_FALSE(restarted.contains(B));
    EXPECT_TRUE(restarted.contains(A));
}

TEST_F(UpgradedNodes, LinkAtThePathIsNeitherReadNorWrittenThrough)
{
    const std::string target = dir + "/elsewhere";
    // The target holds a valid line for A, so a load that followed the link would show up as
    // contains(A).
    write_file(target.c_str(), "02:11:22:33:44:55\n");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    KorvexUpgradedNodes rec(path);
    LogCapture log;
    EXPECT_EQ(rec.load(), -1);
    EXPECT_FALSE(rec.contains(A));
    EXPECT_TRUE(log.has(LOG_ERR, path + " is not a regular file, not read\n")) << log.dump();

    EXPECT_EQ(rec.add(B), 0);
    EXPECT_EQ(read_file(target.c_str()), "02:11:22:33:44:55\n") << "the link's target is untouched";
    struct stat st;
    // lstat looks at the path itself. stat would follow a link left in place and report its
    // regular target, hiding the failure.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by the record";
    // Only B is there: nothing of the target's content was carried into the new record.
    EXPECT_EQ(read_file(path.c_str()), "0A:BB:CC:DD:EE:FF\n");

    // A directory at the path: said, and nothing read.
    const std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    KorvexUpgradedNodes in_dir(sub);
    log.clear();
    EXPECT_EQ(in_dir.load(), -1);
    EXPECT_TRUE(log.has(LOG_ERR, sub + " is not a regular file, not read\n")) << log.dump();
    // TearDown only unlinks entries, so a subdirectory left here would make its rmdir fail.
    rmdir(sub.c_str());
}

TEST_F(UpgradedNodes, MalformedLinesAreSkippedAndSaid)
{
    write_file(path.c_str(), "# nodes that sealed\n"
                             "\n"
                             "02:11:22:33:44:55\n"      // 3
                             "02:11:22:33:44:5\n"       // 4: short
                             "02:11:22:33:44:55:66\n"   // 5: long
                             "zz:11:22:33:44:55\n"      // 6: not hex
                             "02-11-22-33-44-56\n"      // 7: other separator
                             "00:00:00:00:00:00\n"      // 8: no node
                             "  0a:bb:cc:dd:ee:ff \r\n" // 9: lower case, blanks, CR
                             "02:11:22:33:44:55\n"      // 10: again
                             "021122334457\n"           // 11: bare
                             "02:11:22:33:44:58");      // 12: no final newline
    KorvexUpgradedNodes rec(path);
    LogCapture log;
    EXPECT_EQ(rec.load(), 3);
    EXPECT_TRUE(rec.contains(A));
    EXPECT_TRUE(rec.contains(B));
    const uint8_t last[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x58};
    EXPECT_TRUE(rec.contains(last));
    for (int line : {4, 5, 6, 7, 8, 11})
        EXPECT_TRUE(
            log.has(LOG_ERR, path + " line " + std::to_string(line) + " is not a MAC, skipped\n"))
            << line << "\n"
            << log.dump();
    // One message for each bad line and no more, so the comment, the blank line and the duplicate
    // pass in silence.
    EXPECT_EQ(log.lines().size(), 6u) << log.dump();
}

TEST_F(UpgradedNodes, BoundedInNodesAndBytes)
{
    auto mac_of = [](size_t i, uint8_t out[6]) {
        // The index fills bytes 3 and 4, which keeps the addresses distinct up to 65535. Index 256
        // gives 02:00:00:01:00:01, the address in the message expected below.
        const uint8_t m[6] = {0x02, 0, 0, uint8_t(i >> 8), uint8_t(i), 1};
        std::memcpy(out, m, 6);
    };
    {
        KorvexUpgradedNodes rec(path);
        uint8_t m[6];
        for (size_t i = 0; i < KORVEX_UPGRADED_MAX; i++) {
            mac_of(i, m);
            ASSERT_EQ(rec.add(m), 0) << i;
        }
        const std::string full = read_file(path.c_str());
        // A line is 17 characters and a newline, so 256 nodes make 4608 bytes.
        EXPECT_EQ(full.size(), KORVEX_UPGRADED_MAX * 18);
        LogCapture log;
        mac_of(KORVEX_UPGRADED_MAX, m);
        EXPECT_EQ(rec.add(m), -1);
        // A node refused for lack of room is not kept in memory either, unlike one whose write
        // fails.
        EXPECT_FALSE(rec.contains(m));
        EXPECT_TRUE(
            log.has(LOG_ERR, path + " is full (256 nodes): 02:00:00:01:00:01 not recorded\n"))
            << log.dump();
        EXPECT_EQ(read_file(path.c_str()), full);
    }
    {
        // More lines than the bound, written by hand.
        std::string text;
        for (size_t i = 0; i < KORVEX_UPGRADED_MAX + 10; i++) {
            uint8_t m[6];
            mac_of(i, m);
            char line[32];
            snprintf(line, sizeof line, "%02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3],
                     m[4], m[5]);
            text += line;
        }
        write_file(path.c_str(), text);
        KorvexUpgradedNodes rec(path);
        LogCapture log;
        EXPECT_EQ(rec.load(), static_cast<int>(KORVEX_UPGRADED_MAX));
        EXPECT_TRUE(
            log.has(LOG_ERR, path + " holds more than 256 nodes, from line 257 on not read\n"))
            << log.dump();
    }
    {
        // Bytes beyond the bound are not read; the line they cut is no line.
        std::string text(KORVEX_UPGRADED_FILE_MAX - 10, '#');
        // The 16374 '#' and the newline make 16375 bytes, so 9 remain below the limit of 16384.
        // They hold "02:11:22:", the start of A's line, and B's line lies wholly beyond.
        text += "\n02:11:22:33:44:55\n0A:BB:CC:DD:EE:FF\n";
        write_file(path.c_str(), text);
        KorvexUpgradedNodes rec(path);
        LogCapture log;
        EXPECT_EQ(rec.load(), 0);
        EXPECT_FALSE(rec.contains(A));
        EXPECT_TRUE(log.has(LOG_ERR, path + " is longer than 16384 bytes, the rest is not read\n"))
            << log.dump();
        // The cut line gets no malformed-line message of its own; the length message is the only
        // one.
        EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    }
}

TEST_F(UpgradedNodes, UnwritableFileKeepsTheNodeForThisRun)
{
    // A missing parent directory makes the write fail with ENOENT even for root, whom file
    // permissions would not stop.
    const std::string missing = dir + "/no-such-dir/korvex-discovery.upgraded";
    KorvexUpgradedNodes rec(missing);
    LogCapture log;
    // -1 says the node did not reach the disk; it can still be held in memory, as the next check
    // shows.
    EXPECT_EQ(rec.add(A), -1);
    EXPECT_TRUE(rec.contains(A)) << "still never answered in clear while the daemon runs";
    EXPECT_TRUE(log.has(LOG_ERR, "cannot write " + missing + ": " +
                                     korvex_strerror(ENOENT).c_str() +
                                     "; 02:11:22:33:44:55 recorded until restart only\n"))
        << log.dump();
}

} // namespace

/*
 * Feeds JSON answers to korvex_init_sync_response_handle and checks what each one leaves behind:
 * the script commands, the log lines and the parameter file. Answer builds a complete message, a
 * test changes single members, and the fixture passes the text on. The tests pin down an order:
 * members are checked first, then the locale script runs and the file is written, then forbidden
 * characters are looked for, and the re_init command comes last. A message with a missing member
 * therefore leaves no trace, while one with a forbidden character has already had some effect. The
 * fixture needs a private /tmp, because the file has a fixed path there.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <syslog.h>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "mesh/re_apply.h"
#include "fake_bus.h"
#include "test_support.h"

using namespace korvex_test;

namespace
{

const char *kFile = KORVEX_EXTRA_WIFI_PARAM_FILE;
// Ends with a space because the tests append the quoted argument directly and cut it out again by
// the length of this string.
const std::string kLocaleCmd = "/usr/bin/lua /usr/sbin/pelomar.lua locale ";

// A file that cannot be opened reads as an empty string, so tests that care whether it exists use
// access() as well.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An answer with every member set to obviously fake values.
struct Answer {
    // locale is left out because it is optional. The 5 GHz members are added for bsd 0 alone, so
    // an Answer(1) also shows that the other form does without them.
    Answer(int bsd = 0)
    {
        obj = json_object_new_object();
        json_object_object_add(obj, "bsd", json_object_new_int(bsd));
        set("ssid_2g", "fake-2g");
        set("pswd_2g", "fake-pass-2g");
        set("mgmt_2g", "psk2");
        if (bsd == 0) {
            set("ssid_5g", "fake-5g");
            set("pswd_5g", "fake-pass-5g");
            set("mgmt_5g", "psk2");
        }
        set("ssid_bh", "fake-bh");
        set("pswd_bh", "fake-pass-bh");
        set("mgmt_bh", "psk2");
        set("initbuf", "abc");
    }
    // Drops the one reference held here, which frees the members too, since the object took them
    // over when they were added. A copy would release the same object twice, hence the deleted
    // copy operations.
    ~Answer() { json_object_put(obj); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;

    void set(const char *k, const std::string &v)
    {
        // Adding a key that exists replaces its value, so set() also overrides what the
        // constructor put in.
        json_object_object_add(obj, k, json_object_new_string(v.c_str()));
    }
    // json-c represents a JSON null as a null pointer, so the key is present here, whereas drop()
    // removes it.
    void set_null(const char *k) { json_object_object_add(obj, k, nullptr); }
    void drop(const char *k) { json_object_object_del(obj, k); }
    std::string text() const { return json_object_to_json_string(obj); }

    json_object *obj;
};

class ReApply : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!isolate_process({.tmp = true}, &why))
            GTEST_SKIP() << why;
        // With the old file gone, a file found later was written by the running test.
        unlink(kFile);
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a skipped SetUp, so isolation is confirmed again before a
        // path in /tmp is deleted.
        if (!isolate_process({.tmp = true}, nullptr))
            return;
        unlink(kFile);
        // Neither the answer nor any password reaches the log.
        for (const char *secret : {"fake-pass-2g", "fake-pass-5g", "fake-pass-bh"})
            EXPECT_FALSE(log.contains(secret)) << secret;
    }
    int apply(const Answer &a) { return korvex_init_sync_response_handle(a.text().c_str()); }

    ScopedRunner run;
    LogCapture log;
};

// Comparing the whole list also shows that nothing else ran, the locale script included. The file
// gets initbuf and a newline.
TEST_F(ReApply, TwoBandForm)
{
    Answer a(0);
    EXPECT_EQ(apply(a), 0);
    std::vector<std::string> want = {
        "/usr/sbin/vorlink.sh re_init 'fake-2g' 'fake-pass-2g' 'psk2' 'fake-5g' 'fake-pass-5g' "
        "'psk2' 'fake-bh' 'fake-pass-bh' 'psk2' 0 'apsta'"};
    EXPECT_EQ(run.commands, want);
    EXPECT_EQ(read_file(kFile), "abc\n");
}

TEST_F(ReApply, BsdForm)
{
    Answer a(1);
    EXPECT_EQ(apply(a), 0);
    std::vector<std::string> want = {"/usr/sbin/vorlink.sh re_init_bsd 'fake-2g' 'fake-pass-2g' "
                                     "'psk2' 'fake-bh' 'fake-pass-bh' 'psk2' 0 'apsta'"};
    EXPECT_EQ(run.commands, want);
}

TEST_F(ReApply, BsdZeroNeedsFiveGhzMembers)
{
    Answer a(1);
    // The message was built without 5 GHz members, so changing bsd to 0 makes ssid_5g the first
    // one missing.
    json_object_object_add(a.obj, "bsd", json_object_new_int(0));
    EXPECT_EQ(apply(a), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "format error, no ssid_5g"));
    EXPECT_TRUE(run.commands.empty());
}

TEST_F(ReApply, EveryNeededMemberInTurn)
{
    const char *members[] = {"bsd",     "ssid_2g", "pswd_2g", "mgmt_2g", "ssid_5g", "pswd_5g",
                             "mgmt_5g", "ssid_bh", "pswd_bh", "mgmt_bh", "initbuf"};
    for (const char *m : members) {
        for (bool as_null : {false, true}) {
            Answer a(0);
            // With a locale set, a script started before the member check was complete would show
            // up in the command list.
            a.set("locale", "Kitchen");
            if (as_null)
                a.set_null(m);
            else
                a.drop(m);
            log.clear();
            EXPECT_EQ(apply(a), -1) << m;
            EXPECT_TRUE(log.has(LOG_ERR, std::string("format error, no ") + m)) << m;
            EXPECT_TRUE(run.commands.empty()) << m;
            EXPECT_NE(access(kFile, F_OK), 0) << m;
        }
    }
    // Only the first missing one is reported.
    Answer a(0);
    a.drop("pswd_bh");
    a.drop("ssid_2g");
    log.clear();
    EXPECT_EQ(apply(a), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "format error, no ssid_2g"));
    EXPECT_FALSE(log.contains("pswd_bh"));
}

TEST_F(ReApply, NotJson)
{
    // The cut text carries a password on purpose: TearDown then checks that a parse error does not
    // log it.
    EXPECT_EQ(korvex_init_sync_response_handle("{\"bsd\": 1, \"pswd_2g\": \"fake-pass-2g\""), -1);
    EXPECT_EQ(korvex_init_sync_response_handle(""), -1);
    EXPECT_EQ(korvex_init_sync_response_handle(nullptr), -1);
    // An array and null are valid JSON but not objects, and are refused as well.
    EXPECT_EQ(korvex_init_sync_response_handle("[1,2]"), -1);
    EXPECT_EQ(korvex_init_sync_response_handle("null"), -1);
    EXPECT_TRUE(run.commands.empty());
}

// The mode counts as open when it is "none" or any beginning of it, the empty string included, and
// the password is then sent as 'null'. "nonex" is longer than "none" and keeps its password. The
// mode itself is passed on unchanged.
TEST_F(ReApply, NoneRule)
{
    struct {
        const char *mode;
        bool replaced;
    } cases[] = {{"none", true}, {"", true},       {"n", true},    {"no", true},
                 {"non", true},  {"nonex", false}, {"psk2", false}};
    for (const auto &c : cases) {
        Answer a(1);
        a.set("mgmt_2g", c.mode);
        run.commands.clear();
        EXPECT_EQ(apply(a), 0);
        ASSERT_EQ(run.commands.size(), 1u);
        std::string want = std::string("/usr/sbin/vorlink.sh re_init_bsd 'fake-2g' ") +
                           (c.replaced ? "'null'" : "'fake-pass-2g'") + " '" + c.mode +
                           "' 'fake-bh' 'fake-pass-bh' 'psk2' 0 'apsta'";
        EXPECT_EQ(run.commands[0], want) << c.mode;
    }

    // The 5 GHz band follows its own mode; the backhaul password never changes.
    Answer a(0);
    a.set("mgmt_5g", "none");
    a.set("mgmt_bh", "none");
    run.commands.clear();
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(run.commands.at(0),
              "/usr/sbin/vorlink.sh re_init 'fake-2g' 'fake-pass-2g' 'psk2' 'fake-5g' 'null' "
              "'none' 'fake-bh' 'fake-pass-bh' 'none' 0 'apsta'");
}

TEST_F(ReApply, EachForbiddenCharacter)
{
    const char forbidden[] = "@`$#,;'\\\"[]&*()|<>";
    // Guards the escapes in the literal above; sizeof also counts the closing null byte, hence the
    // - 1.
    ASSERT_EQ(sizeof(forbidden) - 1, 18u);
    for (char c : std::string(forbidden)) {
        Answer a(0);
        a.set("pswd_2g", std::string("fake") + c + "pw");
        a.set("locale", "Kitchen");
        // The previous round wrote this file before it failed, so it has to go for the read below
        // to prove a new write.
        unlink(kFile);
        run.commands.clear();
        log.clear();
        EXPECT_EQ(apply(a), -1) << c;
        EXPECT_TRUE(log.has(LOG_ERR, std::string("check injection failed: forbidden character '") +
                                         c + "'\n"))
            << c;
        EXPECT_TRUE(log.has(LOG_ERR, "init check params failed: func[korvex_init_sync_response_"
                                     "handle] line[555].\n"));
        // The locale script and the parameter file were handled before the check.
        ASSERT_EQ(run.commands.size(), 1u) << c;
        // rfind with position 0 tests whether the command starts with the locale script. As it is
        // the sole command, re_init did not run.
        EXPECT_EQ(run.commands[0].rfind(kLocaleCmd, 0), 0u);
        EXPECT_EQ(read_file(kFile), "abc\n");
    }
    for (char c : std::string(forbidden))
        EXPECT_EQ(check_injection((std::string("x") + c).c_str()), -1) << c;
    EXPECT_EQ(check_injection(""), 0);
    EXPECT_EQ(check_injection("plain text-_.:/!?%+=~^{}"), 0);
}

// The number in the message tells the two forms apart: 555 for re_init and 563 for re_init_bsd.
// With no locale set, no command runs at all.
TEST_F(ReApply, BsdFormCheckLine)
{
    Answer a(1);
    a.set("ssid_bh", "fake#bh");
    EXPECT_EQ(apply(a), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "check injection failed: forbidden character '#'\n"));
    EXPECT_TRUE(log.has(
        LOG_ERR, "init check params failed: func[korvex_init_sync_response_handle] line[563].\n"));
    EXPECT_TRUE(run.commands.empty());
}

TEST_F(ReApply, FirstInListIsReported)
{
    // The ';' comes first in the text, but '@' comes first in the list of forbidden characters,
    // and that order decides.
    EXPECT_EQ(check_injection("a;b@c"), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "check injection failed: forbidden character '@'\n"));
    EXPECT_FALSE(log.contains("';'"));

    log.clear();
    // Between arguments their own order counts: "x>y" is reported before "a@b" is looked at, so
    // there is a single log line.
    EXPECT_EQ(check_injection_args("%s%s%s", "ok", "x>y", "a@b"), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "check injection failed: forbidden character '>'\n"));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(check_injection_args("%s%s", "ok", "fine"), 0);
}

// The locale is passed in base64, which keeps its characters away from the shell. An empty one
// still runs the script with '', while an absent or null one does not run it.
TEST_F(ReApply, Locale)
{
    Answer a(1);
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(run.count_prefix(kLocaleCmd), 0u);

    a.set("locale", "Kitchen");
    run.commands.clear();
    EXPECT_EQ(apply(a), 0);
    ASSERT_EQ(run.commands.size(), 2u);
    EXPECT_EQ(run.commands[0], kLocaleCmd + "'S2l0Y2hlbg=='");

    a.set("locale", "");
    run.commands.clear();
    apply(a);
    EXPECT_EQ(run.commands.at(0), kLocaleCmd + "''");

    a.set("locale", std::string(66, 'L'));
    run.commands.clear();
    apply(a);
    std::string arg = run.commands.at(0).substr(kLocaleCmd.size());
    // 66 bytes make 66 / 3 * 4 = 88 base64 characters, plus the two quotes. One byte more would
    // need 92, and the argument is then sent empty.
    EXPECT_EQ(arg.size(), 88u + 2);

    a.set("locale", std::string(67, 'L'));
    run.commands.clear();
    apply(a);
    EXPECT_EQ(run.commands.at(0), kLocaleCmd + "''");

    a.set_null("locale");
    run.commands.clear();
    apply(a);
    EXPECT_EQ(run.count_prefix(kLocaleCmd), 0u);
}

// A number is accepted where text is expected and is used in its written form.
TEST_F(ReApply, NumberMember)
{
    Answer a(1);
    json_object_object_add(a.obj, "ssid_bh", json_object_new_int(123));
    EXPECT_EQ(apply(a), 0);
    EXPECT_NE(run.commands.at(0).find(" '123' "), std::string::npos);
}

// The handler does not pass the exit code on: 3 becomes 1, and a script that could not be run
// gives -1.
TEST_F(ReApply, ScriptResults)
{
    Answer a(1);
    std::string cmd = "/usr/sbin/vorlink.sh re_init_bsd 'fake-2g' 'fake-pass-2g' 'psk2' 'fake-bh' "
                      "'fake-pass-bh' 'psk2' 0 'apsta'";
    run.exit_status(cmd, 3);
    EXPECT_EQ(apply(a), 1);
    run.exit_status(cmd, -1);
    EXPECT_EQ(apply(a), -1);
}

TEST_F(ReApply, ExtraWifiParamReplaced)
{
    {
        std::ofstream f(kFile);
        // Longer than the new content, so any rest of it would show if the file were overwritten
        // without being cut.
        f << "old content that is longer\n";
    }
    Answer a(1);
    a.set("initbuf", "abc");
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(read_file(kFile), "abc\n");

    // Shell characters in initbuf reach the file literally.
    a.set("initbuf", "x=$(reboot); `id` 'q' \"d\"");
    // These characters would fail the check in other members, but initbuf goes straight to the
    // file and not onto a command line.
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(read_file(kFile), "x=$(reboot); `id` 'q' \"d\"\n");
    EXPECT_EQ(run.commands.size(), 2u);
}

// korvex_write_new_file refuses any path that exists, so the handler has to remove the link before
// it writes. That removes the link alone and leaves its target as it was.
TEST_F(ReApply, PlantedSymlinkIsNotFollowed)
{
    std::string target = "/tmp/korvex-initsync-target-" + std::to_string(getpid());
    {
        std::ofstream f(target);
        f << "precious\n";
    }
    ASSERT_EQ(symlink(target.c_str(), kFile), 0);

    // The create itself never follows a link or reuses a file at the path.
    EXPECT_EQ(korvex_write_new_file(kFile, "evil"), -1);
    EXPECT_EQ(read_file(target), "precious\n");

    Answer a(1);
    EXPECT_EQ(apply(a), 0);
    struct stat st;
    // lstat looks at the path itself, while stat would follow a link and describe its target.
    ASSERT_EQ(lstat(kFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(kFile), "abc\n");
    EXPECT_EQ(read_file(target), "precious\n");
    unlink(target.c_str());
}

TEST_F(ReApply, ParameterFileThatCannotBeWrittenIsLoggedAndTheApplyGoesOn)
{
    enum Fill { NOTHING, SPACE, INODES };
    struct Case {
        const char *what;
        const char *options; // of a tmpfs over /tmp for this case
        unsigned long flags;
        Fill fill;
        const char *error;
    };
    const Case cases[] = {
        {"full /tmp: the write fails", "size=16k,mode=1777", 0, SPACE, "No space left on device"},
        {"no inode left: the create fails", "size=64k,nr_inodes=8,mode=1777", 0, INODES,
         "No space left on device"},
        {"read-only /tmp: the create fails", "size=16k,mode=1777", MS_RDONLY, NOTHING,
         "Read-only file system"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case covers /tmp with a small file system of its own, which works because the
        // fixture has isolated the process.
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", c.flags, c.options), 0) << strerror(errno);
        if (c.fill == SPACE) {
            int fd = open("/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            char block[1024] = {};
            // Whole blocks fill most of the space and single bytes then use up what is left, so
            // that even a short text finds no room.
            while (write(fd, block, sizeof block) > 0) {
            }
            while (write(fd, block, 1) > 0) {
            }
            close(fd);
        }
        // Only eight inodes exist, so a create fails well before 16 and ends the loop.
        for (int i = 0; c.fill == INODES && i < 16; i++) {
            int fd = open(("/tmp/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0)
                break;
            close(fd);
        }
        Answer a(1);
        a.set("initbuf", "fake-initbuf-text");
        log.clear();
        run.commands.clear();
        EXPECT_EQ(apply(a), 0);
        EXPECT_EQ(run.commands.size(), 1u) << "re_init_bsd ran";
        EXPECT_TRUE(log.has(LOG_ERR, std::string("write ") + kFile + " failed: " + c.error + "\n"))
            << log.dump();
        EXPECT_FALSE(log.contains("fake-initbuf-text"));
        // On a full file system the create succeeds and the write fails, so the new file has to be
        // removed again.
        EXPECT_NE(access(kFile, F_OK), 0) << "no empty or cut file is left";
        ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0);
    }
    // With room again, the file is written and nothing is logged about it.
    log.clear();
    Answer a(1);
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(read_file(kFile), "abc\n");
    EXPECT_FALSE(log.contains(kFile)) << log.dump();
}

} // namespace

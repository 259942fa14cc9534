// The subscription against the simulated Wi-Fi library, run on the host
// with its files under a private root (KORVEX_WIFI_SIM_ROOT).
#include "discovery_fixture.h"

#include "discovery/probe_events.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace korvex_test;

namespace
{

// Gives each test its own root directory and points the simulated library at it through the
// environment. The library records its operations under that root, where ops() reads them back.
class Subscribe : public DiscoveryTest
{
  protected:
    std::string root;
    void SetUp() override
    {
        DiscoveryTest::SetUp();
        char tmpl[] = "/tmp/korvex-subscribe-XXXXXX";
        // mkdtemp writes the final name into the array, so it must be writable and is copied to
        // root only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::filesystem::create_directories(root + "/var/log");
        setenv("KORVEX_WIFI_SIM_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KORVEX_WIFI_SIM_ROOT");
        std::filesystem::remove_all(root);
        DiscoveryTest::TearDown();
    }
    // A file that was never written reads as an empty string, which PipeFailure relies on.
    std::string ops()
    {
        std::ifstream f(root + "/var/log/wifi-ops");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Must run before the subscription, as the file it plants makes the simulated library refuse
    // the call.
    void fail_subscribe()
    {
        std::string dir = root + "/etc/sim/wifi/fail";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/subscribe").put('\n');
    }
};

// Answers are looked up by the whole command text, so this must match the command run exactly.
const std::string UCI = "uci -q get misc.wireless.ifname_5G";

} // namespace

TEST_F(Subscribe, AsksForTheConfiguredInterface)
{
    // Only the first line counts as the name.
    cmds->answers[UCI] = "wl7\nignored\n";
    wlanSubscribeProbeEvent();
    EXPECT_EQ(cmds->count(UCI), 1u);
    EXPECT_NE(ops().find("{\"op\":\"subscribe\",\"ifname\":\"wl7\"}"), std::string::npos) << ops();
}

TEST_F(Subscribe, NothingPrintedMeansWl0)
{
    wlanSubscribeProbeEvent();
    EXPECT_NE(ops().find("\"ifname\":\"wl0\""), std::string::npos) << ops();
}

TEST_F(Subscribe, EmptyLineIsAnEmptyName)
{
    // A bare newline is a line with an empty name, so the wl0 default does not apply.
    cmds->answers[UCI] = std::string(1, '\n');
    wlanSubscribeProbeEvent();
    EXPECT_NE(ops().find("\"ifname\":\"\""), std::string::npos) << ops();
}

TEST_F(Subscribe, LongNameCutAt15)
{
    cmds->answers[UCI] = "abcdefghijklmnopqrstuvwxyz\n";
    wlanSubscribeProbeEvent();
    // 26 letters go in and the first 15, a to o, remain.
    EXPECT_NE(ops().find("\"ifname\":\"abcdefghijklmno\""), std::string::npos) << ops();
}

TEST_F(Subscribe, LibraryRejectsInterface)
{
    cmds->answers[UCI] = "wl7\n";
    fail_subscribe();
    LogCapture log;
    EXPECT_EQ(wlanSubscribeProbeEvent(), -1);
    EXPECT_TRUE(log.contains("wlanifIfnameToFamilyName failed ifname: wl7\n")) << log.text();
}

TEST_F(Subscribe, PipeFailure)
{
    cmds->fail_pipe = true;
    LogCapture log;
    EXPECT_EQ(wlanSubscribeProbeEvent(), -1);
    // EMFILE in the C library's words (glibc and musl differ).
    EXPECT_TRUE(log.contains(std::string("Can't pipe 'uci -q get misc.wireless.ifname_5G': ") +
                             std::strerror(EMFILE) + "\n"))
        << log.text();
    EXPECT_EQ(ops(), "");
}

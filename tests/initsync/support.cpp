/*
 * Replaces the command runner, the libubus entry points and the uptime source with versions that
 * tests script and read back. A RecordingRunner is active for as long as it exists, while FakeBus
 * and the clock are static and keep their state until a test sets them again. The private mounts
 * are made at most once and last for the rest of the process.
 */
#include "support.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <libubus.h>

#include "core/clock.h"

// Runners nest like a stack: each puts back the one it found, so they must be destroyed in reverse
// order.
RecordingRunner::RecordingRunner() : previous_(korvex_set_cmd_runner(this)) {}
RecordingRunner::~RecordingRunner()
{
    korvex_set_cmd_runner(previous_);
}

int RecordingRunner::system(const char *cmd)
{
    commands.emplace_back(cmd);
    systems.emplace_back(cmd);
    auto it = statuses_.find(cmd);
    if (it == statuses_.end())
        return 0;
    // Encodes the result as system() does, with the exit code in the second byte: 3 becomes 768,
    // which WEXITSTATUS turns back into 3.
    return it->second < 0 ? -1 : it->second << 8;
}

std::optional<std::string> RecordingRunner::capture(const char *cmd, size_t max)
{
    commands.emplace_back(cmd);
    captures.emplace_back(cmd);
    auto it = answers_.find(cmd);
    if (it == answers_.end())
        return std::string();
    if (!it->second)
        return std::nullopt;
    return it->second->substr(0, max);
}

bool RecordingRunner::ran(const std::string &cmd) const
{
    for (const auto &c : commands)
        if (c == cmd)
            return true;
    return false;
}

size_t RecordingRunner::count_prefix(const std::string &prefix) const
{
    size_t n = 0;
    // A command shorter than the prefix simply compares unequal.
    for (const auto &c : commands)
        if (c.compare(0, prefix.size(), prefix) == 0)
            n++;
    return n;
}

bool FakeBus::fail_invoke = false;
int FakeBus::invokes = 0;
std::vector<std::vector<uint8_t>> FakeBus::replies;

void FakeBus::reset()
{
    fail_invoke = false;
    invokes = 0;
    replies.clear();
}

// The test binary's own libubus entry points: the status reports reach this
// fake bus instead of a broker, and handler replies are kept for the tests.
namespace
{
struct ubus_context g_fake_ctx;
}

extern "C" {
struct ubus_context *ubus_connect(const char *)
{
    return &g_fake_ctx;
}
// The context is a static object, so there is nothing to release.
void ubus_free(struct ubus_context *) {}
int ubus_lookup_id(struct ubus_context *, const char *, uint32_t *id)
{
    *id = 42;
    return 0;
}
int ubus_invoke_fd(struct ubus_context *, uint32_t, const char *, struct blob_attr *,
                   ubus_data_handler_t, void *, int, int)
{
    // Counted before the result is chosen, so failed calls count too.
    FakeBus::invokes++;
    return FakeBus::fail_invoke ? UBUS_STATUS_NOT_FOUND : 0;
}
int ubus_send_reply(struct ubus_context *, struct ubus_request_data *, struct blob_attr *msg)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(msg);
    FakeBus::replies.emplace_back(p, p + blob_raw_len(msg));
    return 0;
}
}

static int32_t g_now;
static int32_t test_uptime()
{
    return g_now;
}
void set_test_uptime(int32_t now)
{
    g_now = now;
    korvex_set_uptime_source(test_uptime);
}

bool private_run_and_tmp(std::string *why)
{
    // -1 is undecided, 0 impossible, 1 mounted. Mounting again would hide the files already
    // written under an empty tmpfs.
    static int state = -1; // decided once per process
    static std::string reason;
    if (state < 0) {
        state = 0;
        if (geteuid() != 0)
            reason = "needs root for a private mount namespace";
        else if (unshare(CLONE_NEWNS) != 0)
            reason = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            reason = std::string("making mounts private: ") + strerror(errno);
        else if (mount("tmpfs", "/var/run", "tmpfs", 0, "size=64k,mode=755") != 0)
            reason = std::string("tmpfs on /var/run: ") + strerror(errno);
        else if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,mode=1777") != 0)
            reason = std::string("tmpfs on /tmp: ") + strerror(errno);
        else
            state = 1;
    }
    if (state == 0 && why)
        *why = reason;
    return state == 1;
}

/*
 * Answers the syslog, driver library and interface-flag calls of the code under test, by defining
 * vsyslog, wlanif_nl_ops and ioctl in the test binary. The table's entries lead to one function
 * that records the call in FakeDriver and returns a scripted result; flag requests take their
 * answers from FakeIfup's queues. Log lines, calls and scripts are static and outlive a test, so
 * the reset functions have to run before a test sets its own answers. Nothing here locks, so two
 * threads must not use this state at once.
 */
#include "pairing_support.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
std::vector<pairing_test::LogLine> g_lines;

// The record is copied before the key is written into it, so the log shows what the caller passed.
// If the runner has three commands by now, commands_before is 3: the call fell between the third
// and the fourth.
int driver_op(int op, const char *ifname, void *data, int len)
{
    using pairing_test::FakeDriver;
    const auto *p = static_cast<const uint8_t *>(data);
    FakeDriver::calls.push_back({op, ifname ? ifname : "(null)",
                                 std::vector<uint8_t>(p, p + (len > 0 ? len : 0)),
                                 FakeDriver::commands ? FakeDriver::commands->size() : 0,
                                 pairing_test::file_exists("/var/run/brisd.lock")});
    auto it = FakeDriver::results.find(op);
    int r = it == FakeDriver::results.end() ? 0 : it->second;
    // The key goes in only when the scripted result is not negative and the length is exactly that
    // of the record; the first six bytes stay as the caller set them.
    if (op == WLANIF_OP_GET_PUBKEY && r >= 0 && len == sizeof(PeerKeyRecord))
        std::memcpy(static_cast<uint8_t *>(data) + 6, &FakeDriver::peer_key, sizeof(MeshPubKey));
    return r;
}

template <int N> int entry(const char *ifname, void *data, int len)
{
    return driver_op(N, ifname, data, len);
}

// A table function gets no index, so each slot needs its own instantiation, and entry<N> must sit
// at position N or calls are recorded under the wrong op.
wlanif_nl_op g_table[22] = {
    entry<0>,  entry<1>,  entry<2>,  entry<3>,  entry<4>,  entry<5>,  entry<6>,  entry<7>,
    entry<8>,  entry<9>,  entry<10>, entry<11>, entry<12>, entry<13>, entry<14>, entry<15>,
    entry<16>, entry<17>, entry<18>, entry<19>, entry<20>, entry<21>,
};
} // namespace

extern "C" void vsyslog(int prio, const char *fmt, va_list ap)
{
    char buf[2048];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    g_lines.push_back({prio, buf});
}

extern "C" wlanif_nl_op *wlanif_nl_ops(void)
{
    return pairing_test::FakeDriver::no_table ? nullptr : g_table;
}

// The interface check's flags request; every other request goes to the kernel.
extern "C" int ioctl(int fd, unsigned long req, ...) noexcept
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    using pairing_test::FakeIfup;
    if (req == SIOCGIFFLAGS && arg) {
        auto *ifr = static_cast<struct ifreq *>(arg);
        auto it = FakeIfup::script.find(ifr->ifr_name);
        if (it != FakeIfup::script.end() && !it->second.empty()) {
            FakeIfup::checks[ifr->ifr_name]++;
            int answer = it->second.front();
            // Keeps the last answer: {0, -1, 1} gives down, then ENODEV, then up for that check
            // and each later one.
            if (it->second.size() > 1)
                it->second.pop_front();
            if (answer < 0) {
                errno = ENODEV;
                return -1;
            }
            ifr->ifr_flags = answer ? static_cast<short>(IFF_UP | IFF_RUNNING) : 0;
            return 0;
        }
    }
    // Calling ioctl here would re-enter this function; syscall reaches the kernel and sets errno
    // as usual.
    return static_cast<int>(syscall(SYS_ioctl, fd, req, arg));
}

namespace pairing_test
{

bool isolated = false;
std::string isolation_problem = "not isolated";

bool isolate_process(std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root for private mount and network namespaces";
        return false;
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // Mounts are made private first: with shared propagation the tmpfs would also appear in the
    // parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var/run", "tmpfs", 0, "size=64k,mode=755") != 0) {
        *why = std::string("tmpfs on /var/run: ") + std::strerror(errno);
        return false;
    }
    return true;
}

Syslog::Syslog()
{
    g_lines.clear();
}
Syslog::~Syslog()
{
    g_lines.clear();
}
const std::vector<LogLine> &Syslog::lines() const
{
    return g_lines;
}
void Syslog::clear()
{
    g_lines.clear();
}
// Compares the whole text, including a trailing newline if the caller logged one.
bool Syslog::has(int prio, const std::string &text) const
{
    for (const auto &l : g_lines)
        if (l.prio == prio && l.text == text)
            return true;
    return false;
}
bool Syslog::contains(const std::string &part) const
{
    for (const auto &l : g_lines)
        if (l.text.find(part) != std::string::npos)
            return true;
    return false;
}
int Syslog::index(const std::string &text) const
{
    for (size_t i = 0; i < g_lines.size(); i++)
        if (g_lines[i].text == text)
            return static_cast<int>(i);
    return -1;
}
size_t Syslog::count(const std::string &text) const
{
    size_t n = 0;
    for (const auto &l : g_lines)
        n += l.text == text;
    return n;
}
std::string Syslog::dump() const
{
    std::string s;
    for (const auto &l : g_lines)
        s += "<" + std::to_string(l.prio) + "> " + l.text + (l.text.ends_with('\n') ? "" : "\n");
    return s;
}

void FakeDriver::reset()
{
    calls.clear();
    results.clear();
    no_table = false;
    peer_key = {};
    commands = nullptr;
}

std::vector<DriverCall> FakeDriver::of(int op)
{
    std::vector<DriverCall> out;
    for (const auto &c : calls)
        if (c.op == op)
            out.push_back(c);
    return out;
}

void FakeIfup::reset()
{
    script.clear();
    checks.clear();
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// A missing file and an empty one both give an empty string; file_exists tells them apart.
std::string read_file(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return {};
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

void write_file(const char *path, const std::string &text)
{
    FILE *f = std::fopen(path, "wb");
    // The assertion returns from this function only, so the calling test runs on after it.
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

} // namespace pairing_test

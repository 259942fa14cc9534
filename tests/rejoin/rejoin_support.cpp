/*
 * Lets the join code run inside a test process against private namespaces, a scripted command
 * runner, captured logs, a driver double and a UDP peer on loopback. isolate_process has to
 * succeed before the fixture starts, or SetUp skips the test. offer() puts an encrypted config
 * block into DriverDouble and calls the response handler; commands then land in JoinRunner and
 * datagrams in TestCap. TestCap answers from a uloop callback, so a test has to wait through
 * run_until, which drives the loop. JoinRunner guards its state with a mutex because commands may
 * come from another thread.
 */
#include "rejoin_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/mesh_lock.h"
#include "mesh/re_join.h"
#include "mesh/re_join_start.h"
#include "mesh/rsa.h"

namespace rejoin_test
{

namespace
{

bool g_isolated = false;
std::string g_isolation_error = "not isolated";

// Opens without O_CREAT, for files that already exist, and uses a single write because the kernel
// accepts an id map only once and in one piece.
bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

bool ifreq_call(unsigned long req, ifreq *r)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    bool ok = ioctl(s, req, r) == 0;
    close(s);
    return ok;
}

// The address goes first, since setting it also resets the mask. Address and mask share a union in
// ifreq, so the same pointer fills both requests.
bool set_lo_addr(const char *ip, const char *mask)
{
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof(r.ifr_name), "lo");
    auto *sa = reinterpret_cast<sockaddr_in *>(&r.ifr_addr);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa->sin_addr);
    if (!ifreq_call(SIOCSIFADDR, &r))
        return false;
    inet_pton(AF_INET, mask, &sa->sin_addr);
    return ifreq_call(SIOCSIFNETMASK, &r);
}

} // namespace

bool isolate_process(std::string *why)
{
    // Read before unshare: inside a new user namespace the ids are unmapped and would read as the
    // overflow id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        // Without privilege a user namespace grants what the two need.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
            *why = std::string("unshare: ") + strerror(errno);
            return false;
        }
        // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this has
        // to come first.
        write_text("/proc/self/setgroups", "deny");
        // For uid 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for a range of
        // one id.
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *why = "user namespace id maps refused";
            return false;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var/run", "tmpfs", 0, "size=256k,mode=755") != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=4m,mode=1777") != 0) {
        *why = std::string("private /var/run and /tmp: ") + strerror(errno);
        return false;
    }
    // A new network namespace starts with loopback down. Its flags are read first so that setting
    // IFF_UP keeps the others.
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof(r.ifr_name), "lo");
    if (!ifreq_call(SIOCGIFFLAGS, &r)) {
        *why = "loopback flags unreadable";
        return false;
    }
    r.ifr_flags |= IFF_UP;
    if (!ifreq_call(SIOCSIFFLAGS, &r)) {
        *why = "loopback cannot be brought up";
        return false;
    }
    // Set only after the last step, so a process that got part of the way still counts as not
    // isolated.
    g_isolated = true;
    g_isolation_error.clear();
    return true;
}

bool isolated()
{
    return g_isolated;
}
const std::string &isolation_error()
{
    return g_isolation_error;
}

// The change holds for the whole process, so a test that turns loopback off has to turn it on
// again before later tests use 127.0.0.1.
bool loopback_reachable(bool on)
{
    // A /32 elsewhere removes the 127/8 local route, so sends to 127.0.0.1
    // fail with "Network is unreachable" until the address is back.
    return on ? set_lo_addr("127.0.0.1", "255.0.0.0")
              : set_lo_addr("10.255.255.1", "255.255.255.255");
}

// ---- runner ----

int JoinRunner::system(const char *cmd)
{
    std::string c(cmd);
    std::function<void(const std::string &)> hook;
    int st = 0;
    {
        std::lock_guard<std::mutex> l(mu_);
        cmds_.push_back(c);
        // Copied under the lock and called after it is released, so a hook may itself call
        // commands() or answer() without deadlocking on mu_.
        hook = hook_;
        if (auto it = statuses_.find(c); it != statuses_.end())
            st = it->second;
        if (c.rfind("/usr/sbin/vorlink.sh re_init", 0) == 0) {
            // Queued results override a status set for the same command. With {1, 0} the first
            // apply fails and leaves initted_ alone, the second succeeds and may set it, and later
            // ones fall back to the status, or 0.
            if (!re_init_.empty()) {
                st = re_init_.front();
                re_init_.pop_front();
            }
            if (st == 0 && initted_on_apply_)
                initted_ = true;
        }
    }
    // The hook runs before the caller gets its result but after the state changed, so a capture
    // made from it already sees the new INITTED value.
    if (hook)
        hook(c);
    return st;
}

// An unknown command gives an empty string, not nullopt. The INITTED query is answered from
// initted_ before answers_ is searched, so answer() has no effect on it.
std::optional<std::string> JoinRunner::capture(const char *cmd, size_t max)
{
    std::string c(cmd);
    std::function<void(const std::string &)> hook;
    std::string out;
    {
        std::lock_guard<std::mutex> l(mu_);
        cmds_.push_back(c);
        hook = hook_;
        if (c == "uci -q get quorvane.common.INITTED")
            out = initted_ ? "YES\n" : "NO\n";
        else if (auto it = answers_.find(c); it != answers_.end())
            out = it->second;
    }
    if (hook)
        hook(c);
    return out.substr(0, max);
}

// Returns a copy, which lets the counting methods below walk the list without holding the lock.
std::vector<std::string> JoinRunner::commands()
{
    std::lock_guard<std::mutex> l(mu_);
    return cmds_;
}

size_t JoinRunner::count(const std::string &cmd)
{
    size_t n = 0;
    for (const auto &c : commands())
        n += c == cmd;
    return n;
}

size_t JoinRunner::count_prefix(const std::string &prefix)
{
    return with_prefix(prefix).size();
}

std::vector<std::string> JoinRunner::with_prefix(const std::string &prefix)
{
    std::vector<std::string> r;
    for (const auto &c : commands())
        if (c.rfind(prefix, 0) == 0)
            r.push_back(c);
    return r;
}

void JoinRunner::answer(const std::string &cmd, const std::string &out)
{
    std::lock_guard<std::mutex> l(mu_);
    answers_[cmd] = out;
}

void JoinRunner::status(const std::string &cmd, int st)
{
    std::lock_guard<std::mutex> l(mu_);
    statuses_[cmd] = st;
}

void JoinRunner::re_init_results(std::deque<int> r)
{
    std::lock_guard<std::mutex> l(mu_);
    re_init_ = std::move(r);
}

void JoinRunner::set_initted(bool yes)
{
    std::lock_guard<std::mutex> l(mu_);
    initted_ = yes;
}

void JoinRunner::set_initted_on_apply(bool on)
{
    std::lock_guard<std::mutex> l(mu_);
    initted_on_apply_ = on;
}

// The hook runs on whichever thread issues the command, and one already copied by a running
// command can still be called after it is replaced here.
void JoinRunner::on_command(std::function<void(const std::string &)> hook)
{
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(hook);
}

// ---- logs ----

LogCapture::LogCapture()
{
    // LOG_PERROR makes syslog write to stderr as well, and fd 2 now leads to this memory file. The
    // old fd 2 is saved first so that the destructor can put it back.
    mem_ = memfd_create("rejoin-log", MFD_CLOEXEC);
    saved_ = dup(2);
    dup2(mem_, 2);
    openlog("korvex-discovery", LOG_PID | LOG_PERROR, LOG_DAEMON);
}

LogCapture::~LogCapture()
{
    // Whatever else reached fd 2 meanwhile (sanitizer reports above all)
    // belongs in the test's output.
    std::string all = text();
    std::string other;
    for (size_t p = 0; p < all.size();) {
        size_t e = all.find('\n', p);
        e = e == std::string::npos ? all.size() : e + 1;
        // 17 is the length of "korvex-discovery[", the ident given to openlog plus the bracket
        // that LOG_PID adds; lines that start otherwise are passed on.
        if (all.compare(p, 17, "korvex-discovery[") != 0)
            other.append(all, p, e - p);
        p = e;
    }
    // Has to precede the write below, which would otherwise go back into the memory file.
    dup2(saved_, 2);
    if (!other.empty() && write(2, other.data(), other.size()) < 0)
        perror("log capture");
    close(saved_);
    close(mem_);
}

// fd 2 shares its file position with mem_, so pread with an offset of its own is needed: a plain
// read would move the place where the next log line lands.
std::string LogCapture::text()
{
    std::string s;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(mem_, buf, sizeof(buf), off)) > 0) {
        s.append(buf, size_t(n));
        off += n;
    }
    return s;
}

size_t LogCapture::count(const std::string &needle)
{
    std::string s = text();
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1))
        n++;
    return n;
}

// ---- keys and blocks ----

const MeshPubKey &own_pubkey()
{
    // Made on the first call and kept for the process, so blocks encrypted in later tests use the
    // same pair.
    static MeshPubKey key = [] {
        MeshPubKey k{};
        korvex_mesh_rsa_pairkey_init();
        if (korvex_mesh_rsa_pairkey_create(&k) != 0)
            ADD_FAILURE() << "key pair not created";
        return k;
    }();
    return key;
}

// The first byte counts the elements, each written as "type,length#" and then the raw value. The
// SSID "fake-bh-ssid" becomes "2,12#fake-bh-ssid", and channel 36 becomes "6,1#" and the byte
// 0x24. The count is 6 with the location and 5 without.
std::vector<uint8_t> element_block(const BackhaulConfig &cfg, bool with_locate)
{
    std::vector<uint8_t> b{0};
    auto add = [&](int type, const void *v, size_t n) {
        std::string h = std::to_string(type) + "," + std::to_string(n) + "#";
        b.insert(b.end(), h.begin(), h.end());
        auto *p = static_cast<const uint8_t *>(v);
        b.insert(b.end(), p, p + n);
        b[0]++;
    };
    add(1, cfg.ipaddr, 4);
    add(2, cfg.ssid_bh, strlen(cfg.ssid_bh));
    add(3, cfg.pswd_bh, strlen(cfg.pswd_bh));
    add(4, cfg.mgmt_bh, strlen(cfg.mgmt_bh));
    if (with_locate)
        add(5, cfg.locate, strlen(cfg.locate));
    add(6, &cfg.channel, 1);
    return b;
}

// The whole block goes through one call into 128 bytes, so long names can make it too big; the
// block of default_cfg() takes 66 bytes.
std::array<uint8_t, 128> encrypt_for_self(const std::vector<uint8_t> &plain)
{
    std::array<uint8_t, 128> out{};
    EXPECT_EQ(korvex_mesh_rsa_encrypt(&own_pubkey(), plain.data(), uint16_t(plain.size()),
                                      out.data(), uint16_t(out.size())),
              0);
    return out;
}

// ---- driver ----

namespace
{
// The call and the MAC are recorded even when a failure is scripted, so a test can count failed
// attempts too.
uint8_t *double_get_configs(const char *, ConfigRecord *rec)
{
    DriverDouble::calls++;
    std::memcpy(DriverDouble::last_mac.data(), rec->mac, 6);
    if (DriverDouble::fail)
        return nullptr;
    std::memcpy(rec->data, DriverDouble::block.data(), sizeof(rec->data));
    return rec->data;
}
} // namespace

// Only the sixth slot is filled; a call through another one would jump to a null pointer.
WlanifOps DriverDouble::ops = {nullptr, nullptr, nullptr, nullptr, nullptr, double_get_configs,
                               nullptr};

void DriverDouble::install()
{
    fail = false;
    calls = 0;
    last_mac = {};
    korvex_mesh_ops = &ops;
}

// ---- CAP ----

std::string resp_bytes(const std::string &text)
{
    // The length counts the 8 header bytes and is stored high byte first: 300 bytes of text give
    // 308, so bytes 4 to 7 are 0, 0, 1 and 0x34.
    uint32_t len = uint32_t(8 + text.size());
    std::string m(8, '\0');
    m[0] = 17;
    m[4] = char(len >> 24);
    m[5] = char(len >> 16);
    m[6] = char(len >> 8);
    m[7] = char(len);
    return m + text;
}

// The marker ends up in both SSIDs, which shows which answer was applied. It is not escaped, so it
// must not contain quotes or backslashes.
std::string good_json(const std::string &marker)
{
    return "{\"bsd\":1,\"ssid_2g\":\"" + marker +
           "-2g\",\"pswd_2g\":\"fakepass2g\",\"mgmt_2g\":\"psk2\",\"ssid_bh\":\"" + marker +
           "-bh\",\"pswd_bh\":\"fakepassbh\",\"mgmt_bh\":\"psk2\",\"initbuf\":\"fake-initbuf\"}";
}

namespace
{
// Port 0 lets the kernel choose. A failure is reported to the test, but the descriptor is still
// returned and the caller goes on with it.
int udp_bound(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ADD_FAILURE() << "bind " << ip << ":" << port << ": " << strerror(errno);
        return fd;
    }
    return fd;
}
} // namespace

TestCap::TestCap()
{
    fd_ = udp_bound("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    other_port_fd_ = udp_bound("127.0.0.1", 0);
    // Same port on another loopback address, so an answer from here differs from a genuine one
    // only in its source address; the socket above differs only in its port.
    other_addr_fd_ = udp_bound("127.0.0.2", port_);
    json = good_json();
    evil_json = good_json("EVIL");
    holder_.self = this;
    holder_.u.fd = fd_;
    holder_.u.cb = cb;
    EXPECT_EQ(uloop_fd_add(&holder_.u, ULOOP_READ), 0);
}

TestCap::~TestCap()
{
    // Unregistered before the close, so uloop is not left watching a descriptor number that may be
    // reused.
    uloop_fd_delete(&holder_.u);
    close(fd_);
    close(other_port_fd_);
    close(other_addr_fd_);
}

void TestCap::cb(struct uloop_fd *u, unsigned int)
{
    // Valid only while u is the first member of Holder.
    auto *h = reinterpret_cast<Holder *>(u);
    uint8_t buf[4096];
    // uloop_fd_add without ULOOP_BLOCKING made the socket non-blocking, so recvfrom fails once the
    // queue is empty and ends the loop.
    for (;;) {
        sockaddr_in from{};
        socklen_t l = sizeof(from);
        ssize_t n = recvfrom(u->fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &l);
        if (n < 0)
            return;
        h->self->on_datagram(buf, size_t(n), from);
    }
}

void TestCap::send_from(int fd, const std::string &bytes, const sockaddr_in &to)
{
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof(to)),
              ssize_t(bytes.size()));
}

void TestCap::on_datagram(const uint8_t *d, size_t n, const sockaddr_in &from)
{
    // Both messages are 14 bytes, an 8-byte header and a MAC: type 18 is a FIN, 16 a request. Byte
    // 7 is the low byte of the length field.
    if (n == 14 && d[0] == 18) {
        fins++;
        return;
    }
    if (n != 14 || d[0] != 16 || d[7] != 14) {
        ADD_FAILURE() << "unexpected datagram of " << n << " bytes, type " << int(d[0]);
        return;
    }
    reqs++;
    std::array<uint8_t, 6> mac;
    std::memcpy(mac.data(), d + 8, 6);
    req_macs.push_back(mac);

    // Each request uses up one script entry; once the script is empty, otherwise decides.
    Answer a = otherwise;
    if (!script.empty()) {
        a = script.front();
        script.pop_front();
    }
    std::string good = resp_bytes(json);
    switch (a) {
    case Answer::None:
        break;
    case Answer::Good:
        send_from(fd_, good, from);
        break;
    case Answer::WrongType: {
        std::string m = good;
        m[0] = 16;
        send_from(fd_, m, from);
        break;
    }
    case Answer::WrongLen: {
        std::string m = good;
        // Only the low byte changes. 0xff would wrap to 0 without a carry, which is still a wrong
        // length.
        m[7] = char(m[7] + 1);
        send_from(fd_, m, from);
        break;
    }
    case Answer::Short:
        // The type byte is right (0x11 is 17), but 3 bytes are less than a header. The explicit
        // size keeps the zero bytes in the string.
        send_from(fd_, std::string("\x11\0\0", 3), from);
        break;
    case Answer::FromOtherPort:
        send_from(other_port_fd_, resp_bytes(evil_json), from);
        break;
    case Answer::FromOtherAddr:
        send_from(other_addr_fd_, resp_bytes(evil_json), from);
        break;
    }
}

// ---- fixture ----

void JoinTest::SetUp()
{
    if (!isolated())
        GTEST_SKIP() << "needs a private mount and network namespace: " << isolation_error();
    ASSERT_EQ(uloop_init(), 0);
    ASSERT_EQ(korvex_re_join_prepare(), 0);
    {
        pthread_mutex_lock(&korvex_reconn_ctx.mutex);
        ASSERT_EQ(korvex_reconn_ctx.state, RE_JOIN_IDLE) << "a worker of an earlier test runs";
        korvex_reconn_ctx.initted = 0;
        pthread_mutex_unlock(&korvex_reconn_ctx.mutex);
    }
    unlink(KORVEX_MESH_LOCK_FILE);
    own_pubkey();
    DriverDouble::install();
    log.emplace();
    cap.emplace();
    // Reads the port from cap, so it has to follow cap.emplace().
    set_timings(3000, 30, 150);
    runner.answer("uci -q get misc.wireless.ifname_'5G'", "wl1\n");
    runner.answer("tolvik 'wl1'", std::string(OWN_MAC_TEXT) + "\n");
    runner.set_initted_on_apply(true);
    prev_runner_ = korvex_set_cmd_runner(&runner);
    // Set last: after a skip or a failed assertion above, TearDown finds it false and returns at
    // once.
    ready_ = true;
}

void JoinTest::TearDown()
{
    if (!ready_)
        return;
    // The worker may still use the runner, the driver double and cap, so they stay in place until
    // it is idle. EXPECT rather than ASSERT lets the cleanup run even after a timeout.
    EXPECT_TRUE(wait_idle()) << "the worker did not end";
    // Let the loop take the worker's last request.
    run_until([] { return false; }, 20);
    korvex_set_cmd_runner(prev_runner_);
    korvex_re_join_release();
    korvex_re_join_set_timings(nullptr);
    cap.reset();
    log.reset();
    korvex_mesh_ops = &korvex_wlanif_rtl_ops;
}

// The predicate is tested before the clock, so it gets one look even with ms at 0 and a last one
// after the deadline. Each pass runs the loop for up to 10 ms, so the wait can overshoot by about
// that much.
bool JoinTest::run_until(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        uloop_run_timeout(10);
    }
}

bool JoinTest::wait_idle(int ms)
{
    return run_until([this] { return state() == RE_JOIN_IDLE; }, ms);
}

uint8_t JoinTest::state()
{
    pthread_mutex_lock(&korvex_reconn_ctx.mutex);
    uint8_t s = korvex_reconn_ctx.state;
    pthread_mutex_unlock(&korvex_reconn_ctx.mutex);
    return s;
}

uint8_t JoinTest::initted()
{
    pthread_mutex_lock(&korvex_reconn_ctx.mutex);
    uint8_t s = korvex_reconn_ctx.initted;
    pthread_mutex_unlock(&korvex_reconn_ctx.mutex);
    return s;
}

BackhaulConfig JoinTest::default_cfg()
{
    BackhaulConfig c{};
    inet_pton(AF_INET, "127.0.0.1", c.ipaddr);
    std::snprintf(c.ssid_bh, sizeof(c.ssid_bh), "%s", "fake-bh-ssid");
    std::snprintf(c.pswd_bh, sizeof(c.pswd_bh), "%s", "fake-bh-key");
    std::snprintf(c.mgmt_bh, sizeof(c.mgmt_bh), "%s", "psk2");
    std::snprintf(c.locate, sizeof(c.locate), "%s", "Kitchen");
    c.channel = 36;
    return c;
}

// The block has to be in place before the handler is called. The result is the handler's own; the
// join may still be running, so follow with wait_idle() or run_until().
int JoinTest::offer(const BackhaulConfig &cfg, const char *band)
{
    DriverDouble::block = encrypt_for_self(element_block(cfg));
    return korvex_handle_cap_config_response(CAP_MAC, band);
}

void JoinTest::set_timings(int limit_ms, int pause_ms, int recv_ms)
{
    KorvexReJoinTimings t{limit_ms, pause_ms, recv_ms, cap->port()};
    korvex_re_join_set_timings(&t);
}

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace rejoin_test

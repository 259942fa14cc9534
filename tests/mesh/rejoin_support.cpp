/*
 * Runs RE joins against a scripted CAP, with the commands, driver and time around them replaced by
 * doubles. offer() encrypts a backhaul config for our own key, leaves it with the driver double
 * and calls the join's entry point. A worker then runs its commands through JoinRunner, while
 * TestCap answers its REQs on the test thread's uloop. The CAP therefore only answers while
 * run_until() turns the loop, so a test that stops turning it also stops the answers. Unanswered
 * windows are ended on the virtual timebase instead of being waited out. TearDown() lets the
 * worker go idle before it takes the doubles away.
 */
#include "rejoin_support.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/mesh_lock.h"
#include "core/settings.h"
#include "mesh/init_sync.h"
#include "mesh/re_join.h"
#include "mesh/re_join_start.h"
#include "mesh/rsa.h"

namespace rejoin_test
{

namespace
{

bool ifreq_call(unsigned long req, ifreq *r)
{
    // The socket carries no traffic; interface ioctls just need some socket descriptor to go
    // through. A failure to open it and a failed request both give false.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    bool ok = ioctl(s, req, r) == 0;
    close(s);
    return ok;
}

bool set_lo_addr(const char *ip, const char *mask)
{
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof(r.ifr_name), "lo");
    auto *sa = reinterpret_cast<sockaddr_in *>(&r.ifr_addr);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa->sin_addr);
    if (!ifreq_call(SIOCSIFADDR, &r))
        return false;
    // ifr_addr and ifr_netmask share storage in the ifreq union, so writing through sa again fills
    // in the mask, with name and family still in place.
    inet_pton(AF_INET, mask, &sa->sin_addr);
    return ifreq_call(SIOCSIFNETMASK, &r);
}

} // namespace

bool loopback_reachable(bool on)
{
    // A /32 elsewhere removes the 127/8 local route, so sends to 127.0.0.1
    // fail with "Network is unreachable" until the address is back.
    return on ? set_lo_addr("127.0.0.1", "255.0.0.0")
              : set_lo_addr("10.255.255.1", "255.255.255.255");
}

// ---- runner ----

int JoinRunner::scripted_status(const std::string &cmd, int status)
{
    // rfind with position 0 is a prefix test, so the command's arguments do not matter. Each match
    // uses up one scripted status: with {256, 0} queued the first re-initialisation reports exit
    // code 1 (raw wait status 256), the second success, and later ones keep the status passed in.
    if (cmd.rfind("/usr/sbin/vorlink.sh re_init", 0) == 0) {
        if (!re_init_.empty()) {
            status = re_init_.front();
            re_init_.pop_front();
        }
        // Tested after the scripted status has replaced the given one, so a re-initialisation
        // scripted to fail leaves INITTED as it was.
        if (status == 0 && initted_on_apply_)
            initted_ = true;
    }
    return status;
}

std::optional<std::string> JoinRunner::scripted_output(const std::string &cmd,
                                                       std::optional<std::string> out)
{
    // This one query is answered from initted_ whatever answer was scripted for it; other commands
    // keep the output passed in.
    if (cmd == "uci -q get quorvane.common.INITTED")
        return initted_ ? "YES\n" : "NO\n";
    return out;
}

void JoinRunner::re_init_results(std::deque<int> r)
{
    std::lock_guard<std::mutex> l(mu_);
    // Replaces statuses still queued from before; it does not append to them.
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
    // Affects later re-initialisations only: an INITTED that already turned to YES stays so until
    // set_initted(false).
    initted_on_apply_ = on;
}

// ---- keys and blocks ----

const MeshPubKey &own_pubkey()
{
    // A function-local static: the pair is made on the first call, and later calls in the process
    // encrypt for the same key. SetUp() calls this early, so that this happens before any join of
    // the test.
    static MeshPubKey key = [] {
        MeshPubKey k{};
        korvex_mesh_rsa_pairkey_init();
        if (korvex_mesh_rsa_pairkey_create(&k) != 0)
            ADD_FAILURE() << "key pair not created";
        return k;
    }();
    return key;
}

std::vector<uint8_t> element_block(const BackhaulConfig &cfg, bool with_locate)
{
    // The block starts with a count byte, which add() raises once per element: 6 with the locate
    // element, 5 without.
    std::vector<uint8_t> b{0};
    auto add = [&](int type, const void *v, size_t n) {
        // Each element is its type and length in decimal text, a '#', then the raw value. The SSID
        // "fake-bh-ssid" becomes "2,12#fake-bh-ssid", and channel 36 becomes "6,1#" followed by
        // the single byte 0x24.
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

std::array<uint8_t, 128> encrypt_for_self(const std::vector<uint8_t> &plain)
{
    std::array<uint8_t, 128> out{};
    EXPECT_EQ(korvex_mesh_rsa_encrypt(&own_pubkey(), plain.data(), uint16_t(plain.size()),
                                      out.data(), uint16_t(out.size())),
              0);
    return out;
}

// ---- CAP ----

std::string resp_bytes(const std::string &text)
{
    // The length field counts the 8-byte header too and is stored big-endian. A text of 300 bytes
    // gives 308 = 0x134, so m[6] is 0x01 and m[7] is 0x34.
    uint32_t len = uint32_t(8 + text.size());
    std::string m(8, '\0');
    m[0] = 17;
    m[4] = char(len >> 24);
    m[5] = char(len >> 16);
    m[6] = char(len >> 8);
    m[7] = char(len);
    return m + text;
}

std::string good_json(const std::string &marker)
{
    // The marker goes into both SSIDs, so the content shows which answer it came from: "EVIL"
    // yields "EVIL-2g" and "EVIL-bh".
    return "{\"bsd\":1,\"ssid_2g\":\"" + marker +
           "-2g\",\"pswd_2g\":\"fakepass2g\",\"mgmt_2g\":\"psk2\",\"ssid_bh\":\"" + marker +
           "-bh\",\"pswd_bh\":\"fakepassbh\",\"mgmt_bh\":\"psk2\",\"initbuf\":\"fake-initbuf\"}";
}

namespace
{
int udp_bound(const char *ip, uint16_t port)
{
    // Port 0 lets the kernel pick a free port. A failed bind is recorded as a test failure, and
    // the caller still gets the descriptor.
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

TestCap::TestCap(korvex_test::VirtualTimebase *tb) : tb_(tb)
{
    port_ = KORVEX_INIT_SYNC_PORT;
    // The two other sockets each differ from the genuine one in a single respect: one has the same
    // address with another port, the other the same port with another address. The RE's check of
    // each part can thus be tested separately.
    fd_ = udp_bound("127.0.0.1", port_);
    other_port_fd_ = udp_bound("127.0.0.1", 0);
    other_addr_fd_ = udp_bound("127.0.0.2", port_);
    json = good_json();
    evil_json = good_json("EVIL");
    EXPECT_EQ(drbg_.seed("rejoin test cap"), 0);
    // The fixture's default offer, for the tests that make it themselves.
    bh_key = "fake-bh-key";
    holder_.self = this;
    holder_.u.fd = fd_;
    holder_.u.cb = cb;
    // Without ULOOP_BLOCKING, uloop_fd_add switches the socket to non-blocking mode, which the
    // receive loop in cb() relies on to come to an end.
    EXPECT_EQ(uloop_fd_add(&holder_.u, ULOOP_READ), 0);
}

TestCap::~TestCap()
{
    // Deregistered before the close, so that the loop never watches a descriptor number that is
    // closed or already reused.
    uloop_fd_delete(&holder_.u);
    close(fd_);
    close(other_port_fd_);
    close(other_addr_fd_);
}

bool TestCap::pending() const
{
    // A zero timeout makes this a pure look at the queue: it neither blocks nor takes the datagram
    // out.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void TestCap::cb(struct uloop_fd *u, unsigned int)
{
    // The cast back is valid because u is the first member of Holder; keep it there.
    auto *h = reinterpret_cast<Holder *>(u);
    uint8_t buf[4096];
    for (;;) {
        sockaddr_in from{};
        socklen_t l = sizeof(from);
        ssize_t n = recvfrom(u->fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &l);
        // Drains the queue in one callback and returns once the non-blocking receive finds nothing
        // more. An empty datagram gives 0, not a negative value, and is still passed on.
        if (n < 0)
            return;
        h->self->on_datagram(buf, size_t(n), from);
    }
}

// Alternately a well-formed answer with other content from another port,
// the same from another address, and a short junk datagram.
void TestCap::send_foreign(const sockaddr_in &to, int i)
{
    foreign_sent++;
    // The caller's counter picks the kind, so a burst of 100 holds 34 datagrams from the other
    // port, 33 from the other address and 33 of junk.
    switch (i % 3) {
    case 0:
        send_from(other_port_fd_, resp_bytes(evil_json), to);
        break;
    case 1:
        send_from(other_addr_fd_, resp_bytes(evil_json), to);
        break;
    default:
        send_from(other_port_fd_, std::string("\x10junk", 5), to);
        break;
    }
}

void TestCap::send_from(int fd, const std::string &bytes, const sockaddr_in &to)
{
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof(to)),
              ssize_t(bytes.size()));
}

std::string TestCap::sealed(const std::string &text, const uint8_t *mac, const uint8_t *nonce,
                            const std::string &bh, bool keep_fin)
{
    // The answer is bound to the RE's public key, the backhaul key's digest and the REQ's MAC and
    // nonce. Callers forge by changing one of these inputs while the rest stays right.
    KorvexBhDigest d{};
    EXPECT_EQ(korvex_seal_bh_digest(bh.data(), bh.size(), &d), 0);
    std::string out(KORVEX_SEAL_ANSWER_MAX, '\0');
    KorvexSealFinKey fin{};
    int n = korvex_seal_answer(own_pubkey(), d, mac, nonce, text.data(), text.size(), drbg_.rng(),
                               reinterpret_cast<uint8_t *>(out.data()), out.size(), &fin);
    EXPECT_GT(n, 0);
    // The buffer is cut to the sealed length. A negative result becomes 0 first, as it would
    // otherwise turn into a huge size.
    out.resize(size_t(std::max(n, 0)));
    // Only the genuine answer may replace the stored FIN key. If a forged one did, the worker's
    // proper FIN would be counted in bad_fins.
    if (keep_fin) {
        fin_ = fin;
        have_fin_ = true;
    }
    return out;
}

void TestCap::on_datagram(const uint8_t *d, size_t n, const sockaddr_in &from)
{
    // FINs are counted and get no answer. They return before the script is touched, so they use up
    // no entry and do not raise answered_.
    if (n >= 8 && d[0] == 18) {
        fins++;
        if (n == 14 && d[7] == 14)
            plain_fins++;
        else if (have_fin_ && korvex_seal_fin_verify(d, n, fin_))
            sealed_fins++;
        else
            bad_fins++;
        return;
    }
    KorvexBhDigest bh{};
    EXPECT_EQ(korvex_seal_bh_digest(bh_key.data(), bh_key.size(), &bh), 0);
    std::array<uint8_t, KORVEX_SEAL_NONCE_LEN> nonce{};
    KorvexSealReq kind = korvex_seal_req_decode(d, n, bh, nonce.data());
    if (kind == KorvexSealReq::Malformed) {
        ADD_FAILURE() << "unexpected datagram of " << n << " bytes, type " << int(d[0]);
        return;
    }
    const bool announced = kind == KorvexSealReq::Sealed;
    reqs++;
    req_sealed.push_back(announced);
    req_nonces.push_back(nonce);
    std::array<uint8_t, 6> mac;
    std::memcpy(mac.data(), d + 8, 6);
    req_macs.push_back(mac);
    const int64_t now = tb_->now();
    req_times.push_back(now);
    // new_join() sets the start to -1, so the first REQ after it marks virtual time zero for the
    // limit.
    if (join_start_ < 0)
        join_start_ = now;

    Answer a = otherwise;
    if (!script.empty()) {
        a = script.front();
        script.pop_front();
    }
    // The limit's timer fires as the loop would once its time has come; the
    // worker, waiting for this REQ's answer, then finds its exchange over.
    if (now - join_start_ >= KORVEX_INIT_SYNC_LIMIT_MS && korvex_init_sync_timer.pending) {
        // Cancelled before the direct call, so that the loop does not fire the same timer again
        // later.
        uloop_timeout_cancel(&korvex_init_sync_timer);
        korvex_init_sync_timer.cb(&korvex_init_sync_timer);
        limit_fired++;
        // The REQ's script entry has already been taken and is dropped here; the next REQ
        // continues with the one after it.
        a = Answer::None;
    }
    std::string good = resp_bytes(json);
    if (announced) {
        // A repeated nonce gets the very same bytes back and the FIN key stays matched to them; a
        // new nonce seals afresh and replaces both.
        if (sealed_answer_.empty() || sealed_nonce_ != nonce) {
            sealed_answer_ = sealed(json, mac.data(), nonce.data(), bh_key, true);
            sealed_nonce_ = nonce;
        }
        good = sealed_answer_;
    }
    std::string clear = resp_bytes(json);
    // A clear answer to an announcing REQ is held to the window's end.
    auto held = [&] {
        if (announced && !clear_refused)
            tb_->end_wait();
    };
    std::array<uint8_t, KORVEX_SEAL_NONCE_LEN> other = nonce;
    // Flipping one bit is enough to guarantee a nonce that differs from the REQ's.
    other[0] ^= 1;
    switch (a) {
    case Answer::None:
        // The foreign datagrams go out before the wait is ended, so they arrive while the window
        // is still open.
        for (int i = 0; i < foreign_per_window; i++)
            send_foreign(from, i);
        tb_->end_wait();
        break;
    case Answer::Good:
        send_from(fd_, good, from);
        break;
    case Answer::Clear:
        send_from(fd_, clear, from);
        held();
        break;
    case Answer::SealedOtherNonce:
        send_from(fd_, sealed(evil_json, mac.data(), other.data(), bh_key, false), from);
        break;
    case Answer::SealedWithoutBhKey: {
        std::string m = sealed(evil_json, mac.data(), nonce.data(), "forger-guess", false);
        // The bound is inclusive: extra_copies of 2 sends three datagrams, and 0 sends just the
        // answer itself. The reset below returns later REQs to a single copy.
        for (int i = 0; i <= extra_copies; i++)
            send_from(fd_, m, from);
        extra_copies = 0;
        break;
    }
    case Answer::SealedTampered: {
        std::string m = sealed(evil_json, mac.data(), nonce.data(), bh_key, false);
        // The flip comes after sealing with the right key and nonce, so the damaged ciphertext is
        // the only thing wrong with this answer.
        m[KORVEX_SEAL_ANSWER_CT_OFFSET + 3] ^= 0x20;
        send_from(fd_, m, from);
        break;
    }
    case Answer::ClearThenGood:
        send_from(fd_, resp_bytes(evil_json), from);
        send_from(fd_, good, from);
        break;
    case Answer::ForgedThenGood:
        send_from(fd_, sealed(evil_json, mac.data(), nonce.data(), "forger-guess", false), from);
        send_from(fd_, good, from);
        break;
    case Answer::WrongType: {
        std::string m = clear;
        // Only the type changes, from 17 to 16; length and text stay valid.
        m[0] = 16;
        send_from(fd_, m, from);
        break;
    }
    case Answer::WrongLen: {
        std::string m = clear;
        // Changes the low length byte alone, so the header no longer agrees with the datagram's
        // real size.
        m[7] = char(m[7] + 1);
        send_from(fd_, m, from);
        break;
    }
    case Answer::Short:
        // Starts with the right type, 0x11 = 17, but ends after 3 bytes, inside the 8-byte header.
        send_from(fd_, std::string("\x11\0\0", 3), from);
        break;
    case Answer::Oversize: {
        // The text is 3000 - 8 = 2992 bytes, which makes 3000 with the header. The length written
        // over it is 2048, so m[6] is 8 and m[7] is 0.
        std::string m = resp_bytes(std::string(3000 - 8, 'x'));
        m[4] = m[5] = 0;
        m[6] = char(2048 >> 8);
        m[7] = char(2048 & 0xff);
        send_from(fd_, m, from);
        break;
    }
    case Answer::ForeignThenGood:
        for (int i = 0; i < foreign_burst; i++)
            send_foreign(from, i);
        send_from(fd_, good, from);
        break;
    case Answer::FromOtherPort:
        send_from(other_port_fd_, resp_bytes(evil_json), from);
        tb_->end_wait();
        break;
    case Answer::FromOtherAddr:
        send_from(other_addr_fd_, resp_bytes(evil_json), from);
        tb_->end_wait();
        break;
    }
    {
        std::lock_guard<std::mutex> l(answered_mu_);
        // Raised only after the sends above, so a thread that sees the new count knows this REQ's
        // datagrams have gone out. A REQ answered with nothing counts as well.
        answered_++;
    }
    answered_cv_.notify_all();
}

bool TestCap::wait_answered(int n)
{
    std::unique_lock<std::mutex> l(answered_mu_);
    // The count runs over the whole life of the test CAP, and new_join() does not reset it. A
    // caller whose n has already been reached returns at once.
    return answered_cv_.wait_for(l, std::chrono::seconds(10), [&] { return answered_ >= n; });
}

// ---- fixture ----

void JoinTest::SetUp()
{
    std::string why;
    if (!korvex_test::isolate_process(JOIN_ISOLATION, &why))
        GTEST_SKIP() << "needs a private mount and network namespace: " << why;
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
    driver.emplace();
    log.emplace();
    tb.emplace();
    // The CAP keeps a pointer to the timebase, so it is created after it and destroyed before it
    // in TearDown().
    cap.emplace(&*tb);
    runner.answer("uci -q get misc.wireless.ifname_'5G'", "wl1\n");
    runner.answer("tolvik 'wl1'", std::string(OWN_MAC_TEXT) + "\n");
    runner.set_initted_on_apply(true);
    prev_runner_ = korvex_set_cmd_runner(&runner);
    // Needs both the installed runner, which answers the settings query, and the CAP, which is
    // told the value.
    set_clear_sync(1);
    ready_ = true;
}

void JoinTest::TearDown()
{
    // TearDown() also runs after a skipped or aborted SetUp(), when the doubles may not exist.
    if (!ready_)
        return;
    // The worker still uses the runner, log and timebase until it is idle, so this has to come
    // before anything is put back.
    EXPECT_TRUE(wait_idle()) << "the worker did not end";
    // Let the loop take the worker's last request.
    run_until([] { return false; }, 20);
    korvex_set_cmd_runner(prev_runner_);
    korvex_re_join_release();
    EXPECT_EQ(tb->unended_waits(), 0) << "a wait of the worker ran out in real time";
    cap.reset();
    log.reset();
    driver.reset();
    tb.reset();
    korvex_mesh_ops = &korvex_wlanif_rtl_ops;
}

bool JoinTest::run_until(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The predicate is tested before the deadline, so it runs at least once even with ms = 0.
        // The deadline is real time, not the virtual timebase.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Each turn is limited to 10 ms, so that a change made by the worker alone, which wakes no
        // descriptor here, is still noticed soon.
        uloop_run_timeout(10);
    }
}

// The limit applies to each of the two waits, so the default of 10000 can take up to about 20 s.
// The second wait is skipped when the first fails.
bool JoinTest::wait_idle(int ms)
{
    // The worker's last datagram (its FIN) was sent before it went idle:
    // the test CAP has it once the loop handled what waits on its socket.
    return run_until([this] { return state() == RE_JOIN_IDLE; }, ms) &&
           run_until([this] { return !cap || !cap->pending(); }, ms);
}

// The value is a copy taken under the lock; a running worker may have moved on by the time the
// caller looks at it.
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

void JoinTest::reads_wait_for_answers()
{
    // The counter is shared because the callback lives on after this function returns. It starts
    // at 0 and is compared with the CAP's total, so install the callback before the first REQ: the
    // n-th matching command then waits for the n-th answer.
    auto joins = std::make_shared<std::atomic<int>>(0);
    TestCap *c = &*cap;
    runner.on_command([joins, c](const std::string &cmd) {
        if (cmd.rfind("lumask mesh_join ", 0) == 0) {
            EXPECT_TRUE(c->wait_answered(++*joins)) << "the test CAP did not answer";
        }
    });
}

void JoinTest::set_clear_sync(int v)
{
    runner.answer("uci -q get korvex-discovery.main.clear_sync", std::to_string(v) + "\n");
    // The daemon reads its settings before any join: those reads are not
    // among the commands a test looks at. No worker runs here.
    const size_t ran = runner.commands.size();
    const size_t captured = runner.captures.size();
    const size_t systems = runner.systems.size();
    korvex_settings_load();
    // Cutting back to the sizes noted above removes just what the settings load recorded and keeps
    // earlier entries.
    runner.commands.resize(ran);
    runner.captures.resize(captured);
    runner.systems.resize(systems);
    cap->clear_refused = v == 0;
}

BackhaulConfig JoinTest::default_cfg()
{
    BackhaulConfig c{};
    inet_pton(AF_INET, "127.0.0.1", c.ipaddr);
    std::snprintf(c.ssid_bh, sizeof(c.ssid_bh), "%s", "fake-bh-ssid");
    // The same key as the test CAP's initial bh_key, so a test that hands over this config without
    // offer() still gets its REQs recognised.
    std::snprintf(c.pswd_bh, sizeof(c.pswd_bh), "%s", "fake-bh-key");
    std::snprintf(c.mgmt_bh, sizeof(c.mgmt_bh), "%s", "psk2");
    std::snprintf(c.locate, sizeof(c.locate), "%s", "Kitchen");
    c.channel = 36;
    return c;
}

int JoinTest::offer(const BackhaulConfig &cfg, const char *band)
{
    // The block, the limit's start and the CAP's key are all in place before the offer is handed
    // over, since the call may start the worker. The key is taken from cfg because the CAP checks
    // REQs and seals answers with it.
    DriverOps::block = encrypt_for_self(element_block(cfg));
    cap->new_join();
    cap->bh_key = cfg.pswd_bh;
    return korvex_handle_cap_config_response(CAP_MAC, band);
}

} // namespace rejoin_test

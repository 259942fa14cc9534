// Pairings over a link that loses datagrams both ways: the share that ends
// with the CAP's success, and how often that success is reported.
//
// Both ends are the daemon's own code in one process, on the test clock:
// the RE's join worker (offer, backhaul script, REQs, apply, FINs) on its
// thread, against the CAP's init-sync handling of datagrams on the loop of
// this thread, with a node listed for the RE. Between them a lossy link
// loses each datagram (REQ and FIN towards the CAP, the answer back) with
// the given chance, seeded per pairing, so every run gives the same
// figures. Waits of the worker pass on a test clock that both ends read: a
// lost datagram ends the worker's receive window at once, in no real time,
// and a pause of the worker begins once the CAP has handled what came
// before it. The CAP's success
// is its status report "success" (its mesh_status script with 'success').
//
//   bench_link [--pairings N] [--loss PCT] [--seed S]
// Prints the figures, and README lines for bench/run-all.sh. Exit 0 when at
// least 99 % of the pairings end with the CAP's success, reported exactly
// once each; 1 otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "core/mesh_lock.h"
#include "core/timebase.h"
#include "mesh/init_sync.h"
#include "mesh/node_list.h"
#include "mesh/re_join.h"
#include "mesh/re_join_start.h"
#include "clock.h"
#include "fake_bus.h"
#include "rejoin_support.h"

using namespace rejoin_test;

namespace
{

// The test clock of the join tests, with one difference: a pause of the
// worker begins only once the CAP has handled what the worker sent before
// it, so that the CAP sees each datagram at the time it was sent (the FIN's
// copies a second apart, not all at once).
class LinkTimebase final : public KorvexTimebase
{
  public:
    explicit LinkTimebase(std::function<bool()> settled)
        : settled_(std::move(settled)),
          efd_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)),
          prev_(korvex_set_timebase(this))
    {
    }
    ~LinkTimebase() override
    {
        korvex_set_timebase(prev_);
        close(efd_);
    }
    LinkTimebase(const LinkTimebase &) = delete;
    LinkTimebase &operator=(const LinkTimebase &) = delete;

    int64_t monotonic_ms() override { return now_.load(); }
    void sleep_ms(int ms) override
    {
        while (!settled_())
            usleep(50);
        if (ms > 0)
            now_ += ms;
    }
    int wait_readable(int fd, int ms) override
    {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {efd_, POLLIN, 0}};
        int r = poll(p, 2, 20000);
        if (r < 0)
            return -1;
        if (p[0].revents)
            return 1;
        uint64_t one;
        if (r == 0 || read(efd_, &one, sizeof(one)) != sizeof(one))
            unended_++;
        if (ms > 0)
            now_ += ms;
        return 0;
    }
    // No answer will come to the wait running or next.
    void end_wait()
    {
        uint64_t one = 1;
        if (write(efd_, &one, sizeof(one)) != sizeof(one))
            unended_++;
    }
    int64_t now() const { return now_.load(); }
    void advance(int64_t ms) { now_ += ms; }
    int unended() const { return unended_.load(); }

  private:
    std::function<bool()> settled_;
    std::atomic<int64_t> now_{1000000};
    std::atomic<int> unended_{0};
    int efd_;
    KorvexTimebase *prev_;
};

int g_pairings = 1000;
double g_loss = 30;
unsigned g_seed = 1;

class LossyLink : public JoinTest
{
  protected:
    void SetUp() override
    {
        JoinTest::SetUp();
        if (IsSkipped())
            return;
        cap.reset(); // this link takes the CAP's port
        clock_.emplace([this] { return !busy_.load() && !pending(); });
        re_side_ = bound(KORVEX_INIT_SYNC_PORT);
        tap_ = bound(0);
        socklen_t l = sizeof(tap_addr_);
        ASSERT_EQ(getsockname(tap_, reinterpret_cast<sockaddr *>(&tap_addr_), &l), 0);
        holder_.self = this;
        holder_.u.fd = re_side_;
        holder_.u.cb = cb;
        ASSERT_EQ(uloop_fd_add(&holder_.u, ULOOP_READ), 0);
        runner.answer("ostrel init_sync 2>/dev/null", good_json() + "\n");
        runner.on_command([this](const std::string &c) {
            if (c.find("mesh_status") != std::string::npos &&
                c.find("'success'") != std::string::npos)
                successes_++;
        });
    }
    void TearDown() override
    {
        if (re_side_ >= 0) {
            uloop_fd_delete(&holder_.u);
            close(re_side_);
            close(tap_);
        }
        runner.on_command(nullptr);
        EXPECT_EQ(clock_ ? clock_->unended() : 0, 0) << "a wait of the worker ran out in real time";
        clock_.reset();
        korvex_mesh_nodes_free();
        uloop_timeout_cancel(&korvex_cap_init_timer);
        JoinTest::TearDown();
    }

    static int bound(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            ADD_FAILURE() << "bind: " << strerror(errno);
        return fd;
    }

    bool lost() { return std::uniform_real_distribution<double>(0, 100)(rng_) < g_loss; }

    static void cb(struct uloop_fd *u, unsigned int)
    {
        auto *self = reinterpret_cast<Holder *>(u)->self;
        uint8_t buf[4096];
        self->busy_ = true;
        struct Done {
            std::atomic<bool> &b;
            ~Done() { b = false; }
        } done{self->busy_};
        for (;;) {
            sockaddr_in from{};
            socklen_t l = sizeof(from);
            ssize_t n = recvfrom(u->fd, buf, sizeof(buf), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &l);
            if (n < 0)
                return;
            self->on_datagram(buf, size_t(n), from);
        }
    }

    // One datagram from the RE: lost on the way, or handled by the CAP as
    // if it came from the tap, whose answer (if any) crosses the link back.
    void on_datagram(const uint8_t *d, size_t n, const sockaddr_in &re)
    {
        const bool is_req = n > 0 && d[0] == INIT_SYNC_MSG_REQ;
        const int64_t now = clock_->now();
        if (is_req) {
            reqs_++;
            if (join_start_ < 0)
                join_start_ = now;
            // The exchange's limit fires as the loop would once its time has
            // come (the worker's limit is a loop timer, not on the test
            // clock); the worker then finds its exchange over.
            if (now - join_start_ >= KORVEX_INIT_SYNC_LIMIT_MS && korvex_init_sync_timer.pending) {
                uloop_timeout_cancel(&korvex_init_sync_timer);
                korvex_init_sync_timer.cb(&korvex_init_sync_timer);
            }
        } else if (n > 0 && d[0] == INIT_SYNC_MSG_FIN) {
            fins_++;
        }
        if (lost()) {
            if (is_req)
                clock_->end_wait();
            return;
        }
        korvex_init_sync_handle_datagram(tap_, d, n, &tap_addr_);
        uint8_t ans[4096];
        ssize_t m = recv(tap_, ans, sizeof(ans), MSG_DONTWAIT);
        if (m < 0) {
            if (is_req)
                clock_->end_wait(); // the CAP gave no answer
            return;
        }
        if (lost()) {
            clock_->end_wait();
            return;
        }
        sendto(re_side_, ans, size_t(m), 0, reinterpret_cast<const sockaddr *>(&re), sizeof(re));
    }

    struct Result {
        int successes;
        bool re_joined;
        int reqs;
        int fins;
    };

    Result pair_once(unsigned seed)
    {
        rng_.seed(seed);
        successes_ = 0;
        reqs_ = fins_ = 0;
        join_start_ = -1;
        korvex_mesh_nodes_free();
        korvex_mesh_node_add(OWN_MAC, nullptr, nullptr, MESH_NODE_TEMP);
        runner.set_initted(false);
        korvex_re_join_set_initted(0);
        log->clear();
        // Each pairing far from the last one on the CAP's clocks.
        korvex_test::ScopedClock::now += 1000;
        clock_->advance(1000000);
        EXPECT_EQ(korvex_handle_cap_config_response(CAP_MAC, "5g"), 0);
        EXPECT_TRUE(wait_idle(60000));
        run_until([this] { return !pending(); }, 2000);
        Result r{successes_.load(), initted() == 1, reqs_, fins_};
        return r;
    }

    bool pending() const
    {
        pollfd p{re_side_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    korvex_test::ScopedClock uptime_{1000};
    std::optional<LinkTimebase> clock_;
    std::atomic<bool> busy_{false};
    std::mt19937 rng_;
    std::atomic<int> successes_{0};
    int reqs_ = 0, fins_ = 0;
    int64_t join_start_ = -1;
    int re_side_ = -1, tap_ = -1;
    sockaddr_in tap_addr_{};
    struct Holder {
        struct uloop_fd u;
        LossyLink *self;
    } holder_{};
};

TEST_F(LossyLink, Pairings)
{
    DriverOps::block = encrypt_for_self(element_block(default_cfg()));
    // The CAP's statistics lines go to standard output: kept out of the
    // figures.
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    std::map<int, int> reports; // success reports per pairing -> pairings
    int joined = 0, succeeded = 0, once = 0;
    long reqs = 0, fins = 0;
    for (int i = 0; i < g_pairings; i++) {
        Result r = pair_once(g_seed * 100003u + unsigned(i));
        reports[r.successes]++;
        joined += r.re_joined;
        succeeded += r.successes > 0;
        once += r.successes == 1;
        reqs += r.reqs;
        fins += r.fins;
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);

    auto pct = [](int a, int b) { return b ? 100.0 * a / b : 0.0; };
    std::printf("%d pairings at %.0f %% loss both ways (seed %u):\n", g_pairings, g_loss, g_seed);
    std::printf("  RE joined (initialised):             %d\n", joined);
    std::printf("  CAP reported success:                %d (%.2f %%)\n", succeeded,
                pct(succeeded, g_pairings));
    std::printf("  ... exactly once:                    %d (%.2f %%)\n", once,
                pct(once, g_pairings));
    for (auto [k, v] : reports)
        std::printf("  pairings with %d success report(s):  %d\n", k, v);
    std::printf("  REQs per pairing %.2f, FINs per pairing %.2f\n", double(reqs) / g_pairings,
                double(fins) / g_pairings);
    std::printf("README: pairings ending with the CAP's success at %.0f %% loss both ways | "
                "%.2f %% of %d, %.2f %% reported exactly once\n",
                g_loss, pct(succeeded, g_pairings), g_pairings, pct(once, g_pairings));
    EXPECT_GE(pct(succeeded, g_pairings), 99.0);
    EXPECT_EQ(once, succeeded) << "a success reported more than once";
}

} // namespace

int main(int argc, char **argv)
{
    std::string why;
    if (!korvex_test::isolate_process(JOIN_ISOLATION, &why)) {
        std::fprintf(stderr, "bench_link: needs private namespaces (%s): skipped\n", why.c_str());
        return 77;
    }
    uloop_handle_sigchld = false;
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i++) {
        std::string a = argv[i];
        if (a == "--pairings")
            g_pairings = std::atoi(argv[++i]);
        else if (a == "--loss")
            g_loss = std::atof(argv[++i]);
        else if (a == "--seed")
            g_seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
    }
    return RUN_ALL_TESTS();
}

// uloop behaviour: timers, descriptors, cancellation, signals, child reaping.
#include <gtest/gtest.h>

#include "core/ubus_c.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Fixture for the tests that need an initialised loop. Locals of a test body are destroyed before
// TearDown runs, so a Watchdog on the test's stack cancels its timer while the loop still exists.
class Loop : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override
    {
        // The loop goes first, so it is never left watching a descriptor number that has already
        // been closed.
        uloop_done();
        for (int fd : fds_)
            close(fd);
    }
    // A pipe whose ends are closed at teardown unless the test closed them (-1).
    void make_pipe(int p[2])
    {
        ASSERT_EQ(pipe(p), 0);
        fds_.push_back(p[0]);
        fds_.push_back(p[1]);
    }
    // A test that closes a pipe end itself must call this. Otherwise TearDown closes the same
    // number again, and by then it may belong to a newer descriptor: after closing 5, the next
    // pipe() can hand out 5 again.
    void forget(int fd) { std::erase(fds_, fd); }
    std::vector<int> fds_;
};

// Safety net so a broken loop fails the test instead of hanging it.
struct Watchdog {
    uloop_timeout t = {};
    bool fired = false;
    explicit Watchdog(int ms)
    {
        // A lambda without captures converts to the plain function pointer the loop wants, so the
        // object is reached by casting the timer's address back to the Watchdog that contains it.
        t.cb = [](uloop_timeout *self) {
            reinterpret_cast<Watchdog *>(self)->fired = true;
            uloop_end();
        };
        uloop_timeout_set(&t, ms);
    }
    // The object lives on the test's stack. Without the cancel, the loop would keep a pointer to a
    // dead timer.
    ~Watchdog() { uloop_timeout_cancel(&t); }
};
// The cast in the callback is right only while the timer is the first member. This stops the build
// if someone puts a field before it.
static_assert(offsetof(Watchdog, t) == 0);

// A timer that writes its tag to a shared log, so the order of the callbacks can be compared as a
// vector. The log must be set before the timer can fire.
struct Tagged {
    uloop_timeout t = {};
    int tag = 0;
    std::vector<int> *log = nullptr;
    bool end = false;
};
static_assert(offsetof(Tagged, t) == 0);

void tagged_cb(uloop_timeout *t)
{
    auto *self = reinterpret_cast<Tagged *>(t);
    // The loop clears pending before it calls back, which is what lets a callback arm its own
    // timer again.
    EXPECT_FALSE(t->pending);
    self->log->push_back(self->tag);
    // Set on the timer expected last. Ending on an earlier one could leave later entries out of
    // the log.
    if (self->end)
        uloop_end();
}

TEST_F(Loop, TimersFireInDeadlineOrder)
{
    std::vector<int> log;
    // The timers are armed as 30, 5, 15 and must fire as 5, 15, 30, so a loop that kept arming
    // order would fail. The 30 ms timer ends the run.
    Tagged a{.tag = 30, .log = &log, .end = true}, b{.tag = 5, .log = &log},
        c{.tag = 15, .log = &log};
    for (Tagged *x : {&a, &b, &c})
        x->t.cb = tagged_cb;
    uloop_timeout_set(&a.t, 30);
    uloop_timeout_set(&b.t, 5);
    uloop_timeout_set(&c.t, 15);
    Watchdog w(2000);
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(log, (std::vector<int>{5, 15, 30}));
    EXPECT_FALSE(w.fired);
}

TEST_F(Loop, EqualDeadlinesFireInArmingOrder)
{
    std::vector<int> log;
    Tagged t[4];
    timeval when = {};
    uloop_timeout probe = {};
    // Arming a probe is a way to obtain one absolute deadline. Four separate uloop_timeout_set
    // calls could read the clock at different moments, and then the deadlines would not be equal.
    uloop_timeout_set(&probe, 1);
    when = probe.time;
    uloop_timeout_cancel(&probe);
    // The arming order 2, 0, 3, 1 differs from the array order, so sorting ties by address or by
    // tag would not pass.
    for (int i : {2, 0, 3, 1}) {
        t[i].tag = i;
        t[i].log = &log;
        t[i].t.cb = tagged_cb;
        t[i].t.time = when;
        ASSERT_EQ(uloop_timeout_add(&t[i].t), 0);
    }
    // Timer 1 is armed last, so it is the one that should fire last and end the loop.
    t[1].end = true;
    Watchdog w(2000);
    uloop_run();
    EXPECT_EQ(log, (std::vector<int>{2, 0, 3, 1}));
}

TEST_F(Loop, TimerStateRules)
{
    uloop_timeout t = {};
    t.cb = [](uloop_timeout *) {};
    // A timer that was never armed gives -1 from both calls. The next-timeout query also gives -1
    // when no timer is armed.
    EXPECT_EQ(uloop_timeout_cancel(&t), -1);
    EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
    EXPECT_EQ(uloop_get_next_timeout(), -1);

    EXPECT_EQ(uloop_timeout_set(&t, 100000), 0);
    EXPECT_TRUE(t.pending);
    int64_t r = uloop_timeout_remaining64(&t);
    // The lower bound leaves up to a second for slow execution between arming and reading. The
    // upper bound is the full delay.
    EXPECT_GT(r, 99000);
    EXPECT_LE(r, 100000);
    EXPECT_GT(uloop_get_next_timeout(), 99000);

    // Adding a pending timer is refused and changes nothing.
    timeval before = t.time;
    // The refused add does not touch this field, so the test puts the real deadline back by hand
    // before going on.
    t.time.tv_sec = 0;
    EXPECT_EQ(uloop_timeout_add(&t), -1);
    t.time = before;

    // Setting a pending timer re-arms it with the new deadline.
    EXPECT_EQ(uloop_timeout_set(&t, 50), 0);
    r = uloop_timeout_remaining64(&t);
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 50);

    EXPECT_EQ(uloop_timeout_cancel(&t), 0);
    EXPECT_FALSE(t.pending);
    EXPECT_EQ(uloop_timeout_cancel(&t), -1);
    EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
}

TEST_F(Loop, CallbackMayRearmItselfForTheNextIteration)
{
    struct Counter {
        uloop_timeout t = {};
        int n = 0;
    } c;
    c.t.cb = [](uloop_timeout *t) {
        auto *self = reinterpret_cast<Counter *>(t);
        EXPECT_FALSE(t->pending);
        self->n++;
        // A zero delay is due at once, yet it must wait for the next iteration. If the loop ran it
        // in the same pass, a callback like this one would keep that pass going forever. Here n
        // becomes 1 after the first run and 2 after the second.
        uloop_timeout_set(t, 0);
        EXPECT_TRUE(t->pending);
    };
    uloop_timeout_set(&c.t, 0);
    EXPECT_EQ(uloop_run_timeout(0), 0);
    EXPECT_EQ(c.n, 1);
    EXPECT_EQ(uloop_run_timeout(0), 0);
    EXPECT_EQ(c.n, 2);
    // The last callback left the timer armed, and c is about to go out of scope.
    uloop_timeout_cancel(&c.t);
}

// Records what each callback saw at the moment it ran, since the loop and later calls change the
// same fields of the uloop_fd. Entry i of the three vectors belongs to call i.
struct FdProbe {
    uloop_fd u = {};
    std::vector<unsigned> events;
    std::vector<bool> errors;
    std::vector<bool> registered;
    int read_bytes = 0; // bytes to consume per callback
    bool end = true;
    FdProbe *victim = nullptr; // deleted from inside the callback
    bool delete_self = false;
};
static_assert(offsetof(FdProbe, u) == 0);

// Records first and acts afterwards, so the stored values show the state the loop delivered and
// not the effect of the deletes below.
void probe_cb(uloop_fd *u, unsigned events)
{
    auto *p = reinterpret_cast<FdProbe *>(u);
    p->events.push_back(events);
    p->errors.push_back(u->error);
    p->registered.push_back(u->registered);
    char buf[64];
    if (p->read_bytes > 0) {
        // The test must have written at least read_bytes bytes before the callback runs, and the
        // count must fit the 64-byte buffer.
        EXPECT_EQ(read(u->fd, buf, p->read_bytes), p->read_bytes);
    }
    if (p->victim)
        uloop_fd_delete(&p->victim->u);
    if (p->delete_self)
        uloop_fd_delete(u);
    if (p->end)
        uloop_end();
}

TEST_F(Loop, ReadablePipeIsReportedAndMadeNonBlocking)
{
    int p[2];
    make_pipe(p);
    FdProbe probe;
    probe.u.fd = p[0];
    probe.u.cb = probe_cb;
    probe.read_bytes = 1;
    ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ), 0);
    EXPECT_TRUE(probe.u.registered);
    // Without ULOOP_BLOCKING, adding a descriptor changes the mode of the open pipe end itself, so
    // the test's own reads stop blocking as well.
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    Watchdog w(2000);
    uloop_run();
    ASSERT_EQ(probe.events.size(), 1u);
    EXPECT_EQ(probe.events[0], unsigned(ULOOP_READ));
    EXPECT_FALSE(probe.u.eof);
    EXPECT_EQ(uloop_fd_delete(&probe.u), 0);
    EXPECT_FALSE(probe.u.registered);
    EXPECT_EQ(probe.u.flags, 0);
    // Deleting an unregistered descriptor still returns 0, unlike uloop_timeout_cancel, which
    // returns -1 for an idle timer.
    EXPECT_EQ(uloop_fd_delete(&probe.u), 0);
}

TEST_F(Loop, BlockingFlagKeepsDescriptorBlocking)
{
    int p[2];
    make_pipe(p);
    FdProbe probe;
    probe.u.fd = p[0];
    probe.u.cb = probe_cb;
    ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ | ULOOP_BLOCKING), 0);
    EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    // Flags without READ or WRITE delete the descriptor.
    EXPECT_EQ(uloop_fd_add(&probe.u, ULOOP_BLOCKING), 0);
    EXPECT_FALSE(probe.u.registered);
}

TEST_F(Loop, HangUpSetsErrorAndUnregistersUnlessErrorCb)
{
    for (bool error_cb : {false, true}) {
        SCOPED_TRACE(error_cb ? "ULOOP_ERROR_CB" : "default");
        int p[2];
        make_pipe(p);
        FdProbe probe;
        probe.u.fd = p[0];
        probe.u.cb = probe_cb;
        ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ | (error_cb ? ULOOP_ERROR_CB : 0)), 0);
        // Closing the only write end of an empty pipe gives a hang-up without data, so the
        // callback gets an event mask of 0 and has to look at the error field.
        close(p[1]);
        forget(p[1]);
        Watchdog w(2000);
        uloop_run();
        ASSERT_EQ(probe.events.size(), 1u);
        EXPECT_EQ(probe.events[0], 0u);
        EXPECT_TRUE(probe.errors[0]);
        // By default the loop unregisters the descriptor before the callback, so false is
        // recorded. With ULOOP_ERROR_CB it is still registered and true is recorded.
        EXPECT_EQ(probe.registered[0], error_cb);
        // In the ULOOP_ERROR_CB round the descriptor is still registered here, and probe is
        // destroyed at the end of the round.
        uloop_fd_delete(&probe.u);
    }
}

TEST_F(Loop, PeerShutdownSetsEofWithRead)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    FdProbe probe;
    probe.u.fd = sv[0];
    probe.u.cb = probe_cb;
    ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ | ULOOP_WRITE), 0);
    // Writable at once.
    uloop_run_timeout(100);
    ASSERT_EQ(probe.events.size(), 1u);
    EXPECT_EQ(probe.events[0], unsigned(ULOOP_WRITE));
    // An idle socket stays writable, so keeping ULOOP_WRITE would add that bit to the next event.
    // Adding again with READ alone replaces the old interest.
    ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ), 0);
    // Closing one direction makes sv[0] readable with end of file. That is reported as READ plus
    // eof, with no error, and the descriptor stays registered.
    ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
    uloop_run_timeout(100);
    ASSERT_EQ(probe.events.size(), 2u);
    EXPECT_EQ(probe.events[1], unsigned(ULOOP_READ));
    EXPECT_TRUE(probe.u.eof);
    EXPECT_FALSE(probe.errors[1]);
    EXPECT_TRUE(probe.u.registered);
    uloop_fd_delete(&probe.u);
}

TEST_F(Loop, ReAddChangesFlagsAndResetsErrorState)
{
    int p[2];
    make_pipe(p);
    FdProbe probe;
    probe.u.fd = p[0];
    probe.u.cb = probe_cb;
    ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ), 0);
    // Stale state is planted by hand, so the checks below can show that adding again clears it.
    probe.u.eof = probe.u.error = true;
    ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
    EXPECT_EQ(probe.u.flags, ULOOP_READ | ULOOP_EDGE_TRIGGER);
    EXPECT_FALSE(probe.u.eof);
    EXPECT_FALSE(probe.u.error);
    uloop_fd_delete(&probe.u);
}

TEST_F(Loop, OneDescriptorCallbackPerIterationAndDeleteDropsEvents)
{
    int a[2], b[2];
    make_pipe(a);
    make_pipe(b);
    FdProbe pa, pb;
    pa.u.fd = a[0];
    pb.u.fd = b[0];
    pa.u.cb = pb.u.cb = probe_cb;
    pa.end = pb.end = false;
    pa.read_bytes = pb.read_bytes = 1;
    // Each probe deletes the other, so the total is one callback whichever descriptor epoll
    // reports first.
    pa.victim = &pb;
    pb.victim = &pa;
    ASSERT_EQ(uloop_fd_add(&pa.u, ULOOP_READ), 0);
    ASSERT_EQ(uloop_fd_add(&pb.u, ULOOP_READ), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    // Both are fetched by one epoll_wait; the first callback deletes the other.
    uloop_run_timeout(100);
    EXPECT_EQ(pa.events.size() + pb.events.size(), 1u);
    // Two more passes give a kept event the chance to be delivered. The sum must still be 1.
    uloop_run_timeout(0);
    uloop_run_timeout(0);
    EXPECT_EQ(pa.events.size() + pb.events.size(), 1u);
    uloop_fd_delete(&pa.u);
    uloop_fd_delete(&pb.u);
}

TEST_F(Loop, DeleteSelfInsideCallbackStopsCallbacks)
{
    int p[2];
    make_pipe(p);
    FdProbe probe;
    probe.u.fd = p[0];
    probe.u.cb = probe_cb;
    probe.end = false;
    probe.delete_self = true;
    ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ), 0);
    // read_bytes is 0, so both bytes stay in the pipe and it remains readable. A second callback
    // can therefore be ruled out only by the delete.
    ASSERT_EQ(write(p[1], "xx", 2), 2);
    uloop_run_timeout(100);
    uloop_run_timeout(0);
    EXPECT_EQ(probe.events.size(), 1u);
    EXPECT_FALSE(probe.u.registered);
}

TEST_F(Loop, LevelAndEdgeTriggering)
{
    for (bool edge : {false, true}) {
        SCOPED_TRACE(edge ? "edge" : "level");
        int p[2];
        make_pipe(p);
        FdProbe probe;
        probe.u.fd = p[0];
        probe.u.cb = probe_cb;
        probe.end = false;
        probe.read_bytes = 1;
        ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ | (edge ? ULOOP_EDGE_TRIGGER : 0)), 0);
        // One write of two bytes, with one byte read per callback. Level triggering sees 'y' still
        // waiting in the second pass and calls again, which makes 2. The edge case had a single
        // edge, which makes 1.
        ASSERT_EQ(write(p[1], "xy", 2), 2);
        uloop_run_timeout(100);
        uloop_run_timeout(0);
        // Level triggering reports the byte left over; edge triggering does not.
        EXPECT_EQ(probe.events.size(), edge ? 1u : 2u);
        uloop_fd_delete(&probe.u);
    }
}

// Counts calls and how many of them are active at once; max_depth above 1 would mean that the
// callback was entered again before it returned.
struct Nester {
    uloop_fd u = {};
    int wfd = -1;
    int calls = 0;
    int depth = 0;
    int max_depth = 0;
};
static_assert(offsetof(Nester, u) == 0);

TEST_F(Loop, EdgeEventsDuringCallbackAreBufferedAndRerun)
{
    int p[2];
    make_pipe(p);
    Nester n;
    n.u.fd = p[0];
    n.wfd = p[1];
    n.u.cb = [](uloop_fd *u, unsigned events) {
        auto *self = reinterpret_cast<Nester *>(u);
        EXPECT_EQ(events, unsigned(ULOOP_READ));
        self->calls++;
        self->depth++;
        self->max_depth = std::max(self->max_depth, self->depth);
        char c;
        // Empties the pipe. The descriptor was made non-blocking when it was added, so the last
        // read fails instead of hanging, and the write below is a fresh edge.
        while (read(u->fd, &c, 1) == 1) {
        }
        // Limited to the first call, or every rerun would write again and cause another rerun.
        if (self->calls == 1) {
            // A new edge while this callback still runs, seen by a nested loop.
            EXPECT_EQ(write(self->wfd, "z", 1), 1);
            uloop_run_timeout(100);
        }
        self->depth--;
    };
    ASSERT_EQ(uloop_fd_add(&n.u, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    uloop_run_timeout(100);
    // The nested loop fetched the edge but did not enter the running callback. The event was held
    // back and delivered after the first call returned: two calls, never deeper than one.
    EXPECT_EQ(n.calls, 2);
    EXPECT_EQ(n.max_depth, 1);
    uloop_fd_delete(&n.u);
}

TEST_F(Loop, EndBeforeRunIsLostAndEndInsideReturnsZero)
{
    struct Ender {
        uloop_timeout t = {};
        bool fired = false;
        bool cancelling = false;
    } e;
    e.t.cb = [](uloop_timeout *t) {
        auto *self = reinterpret_cast<Ender *>(t);
        self->fired = true;
        // The uloop_end() made before the run has been forgotten by now, so the loop does not
        // count as cancelling until the call below.
        EXPECT_FALSE(uloop_cancelling());
        uloop_end();
        self->cancelling = uloop_cancelling();
    };
    uloop_timeout_set(&e.t, 10);
    // This sets uloop_cancelled, but uloop_run clears it on entry, so the 10 ms timer still fires.
    uloop_end();
    EXPECT_TRUE(uloop_cancelled);
    // Cancelling means that a running loop has been told to end. With no loop running it stays
    // false even though the flag is set.
    EXPECT_FALSE(uloop_cancelling());
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_TRUE(e.fired);
    EXPECT_TRUE(e.cancelling);
    EXPECT_FALSE(uloop_cancelling());
}

TEST_F(Loop, FdAddBeforeInitFails)
{
    // Undoes SetUp to reach the uninitialised state. The loop is initialised again below, so
    // TearDown finds it as usual.
    uloop_done();
    int p[2];
    make_pipe(p);
    uloop_fd u = {};
    u.fd = p[0];
    EXPECT_EQ(uloop_fd_add(&u, ULOOP_READ), -1);
    EXPECT_FALSE(u.registered);
    ASSERT_EQ(uloop_init(), 0);
    // A second init on a live loop succeeds.
    EXPECT_EQ(uloop_init(), 0);
}

// Does not use the Loop fixture, because the signal's disposition has to be settled before
// uloop_init runs.
class Signals : public ::testing::TestWithParam<int>
{
};

TEST_P(Signals, RunReturnsSignalNumberAndProcessSurvives)
{
    const int sig = GetParam();
    // signal() returns the previous handler, so this also proves that no earlier test left one
    // behind. A handler that is not the default would be kept by the loop.
    ASSERT_EQ(signal(sig, SIG_DFL), SIG_DFL);
    ASSERT_EQ(uloop_init(), 0);
    struct sigaction sa = {};
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    sigaction(sig, nullptr, &sa);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    // Without SA_RESTART, an interrupted system call returns with EINTR instead of resuming, so
    // control gets back to the loop.
    EXPECT_FALSE(sa.sa_flags & SA_RESTART);

    struct Raiser {
        uloop_timeout t = {};
        int sig = 0;
    } r;
    r.sig = sig;
    // raise() returns after the handler has run, so the signal arrives while the loop is running
    // its timers.
    r.t.cb = [](uloop_timeout *t) { raise(reinterpret_cast<Raiser *>(t)->sig); };
    uloop_timeout_set(&r.t, 5);
    EXPECT_EQ(uloop_run(), sig);
    EXPECT_TRUE(uloop_cancelled);
    uloop_done();
    sigaction(sig, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Loop, Signals, ::testing::Values(SIGTERM, SIGINT));

void own_handler(int) {}

TEST(LoopSignals, DaemonsOwnHandlerIsKept)
{
    struct sigaction sa = {};
    sa.sa_handler = own_handler;
    sigaction(SIGTERM, &sa, nullptr);
    ASSERT_EQ(uloop_init(), 0);
    struct sigaction now = {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, own_handler);
    uloop_done();
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, own_handler);
    // Gives the default back to later tests in the same process; the Signals tests assert SIG_DFL
    // at their start.
    signal(SIGTERM, SIG_DFL);
}

struct Child {
    uloop_process p = {};
    int status = -1;
    bool done = false;
};
static_assert(offsetof(Child, p) == 0);

// Forks a child that exits with the given code. With wait_fd it first stays alive until that
// descriptor reaches end of file; close_fd lets it drop an inherited write end that would hold the
// end of file back. -1 skips either step, and a failed fork is returned as -1.
pid_t spawn_exit(int code, int wait_fd = -1, int close_fd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (close_fd >= 0)
            close(close_fd);
        if (wait_fd >= 0)
            while (read(wait_fd, &c, 1) > 0) {
            }
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(code);
    }
    return pid;
}

TEST(LoopChildren, ReapsEveryChildAndReportsRegisteredOnes)
{
    // Has to be set before uloop_init, which decides then whether SIGCHLD is handled.
    uloop_handle_sigchld = true;
    ASSERT_EQ(uloop_init(), 0);
    // Both children have exited before the loop runs (seen as zombies, not
    // reaped), whatever order the kernel ran them in: the loop's one SIGCHLD
    // round must reap both and report the registered one.
    pid_t registered = spawn_exit(7);
    pid_t unregistered = spawn_exit(0);
    ASSERT_GT(registered, 0);
    ASSERT_GT(unregistered, 0);
    for (pid_t pid : {registered, unregistered}) {
        siginfo_t info{};
        int rc;
        // WNOWAIT leaves the child as a zombie for the loop to reap. SIGCHLD from either child can
        // interrupt the wait, hence the retry.
        while ((rc = waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(info.si_pid, pid);
    }

    Child c;
    c.p.pid = registered;
    c.p.cb = [](uloop_process *p, int ret) {
        auto *self = reinterpret_cast<Child *>(p);
        EXPECT_FALSE(p->pending);
        self->status = ret;
        self->done = true;
        uloop_end();
    };
    ASSERT_EQ(uloop_process_add(&c.p), 0);
    EXPECT_EQ(uloop_process_add(&c.p), -1);
    Watchdog w(5000);
    uloop_run();
    ASSERT_TRUE(c.done);
    // The callback gets the raw wait status, not the exit code: exit 7 arrives as 7 << 8 = 1792
    // and needs the W macros.
    EXPECT_TRUE(WIFEXITED(c.status));
    EXPECT_EQ(WEXITSTATUS(c.status), 7);
    // The loop has already reaped the child nobody registered, so there is nothing left to wait
    // for.
    EXPECT_EQ(waitpid(unregistered, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The entry was taken off the list before its callback ran, so there is nothing to delete.
    EXPECT_EQ(uloop_process_delete(&c.p), -1);
    uloop_done();
}

TEST(LoopChildren, NoReapingWhenDisabledBeforeInit)
{
    uloop_handle_sigchld = false;
    ASSERT_EQ(uloop_init(), 0);
    pid_t pid = spawn_exit(3);
    ASSERT_GT(pid, 0);
    Child c;
    c.p.pid = pid;
    c.p.cb = [](uloop_process *p, int) { reinterpret_cast<Child *>(p)->done = true; };
    ASSERT_EQ(uloop_process_add(&c.p), 0);
    // Here the watchdog is the expected way out: with reaping off, nothing else ends the loop.
    Watchdog w(200);
    uloop_run();
    EXPECT_TRUE(w.fired);
    EXPECT_FALSE(c.done);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // No callback ran, so the entry is still pending and deleting it succeeds.
    EXPECT_EQ(uloop_process_delete(&c.p), 0);
    uloop_done();
    // The setting is global and outlives uloop_done, so it is restored for tests that run later.
    uloop_handle_sigchld = true;
}

} // namespace

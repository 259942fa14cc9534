// The RE join: the context shared by the event loop and the join worker, the
// worker itself and the init-sync time-out that bounds it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "mesh/backhaul_config.h"

#include "core/ubus_c.h"

enum {
    RE_JOIN_IDLE = 0,
    RE_JOIN_CONNECTING = 1,
    RE_JOIN_SYNCING = 3,
    RE_JOIN_DONE = 4,
    RE_JOIN_FAILED = 5,
};

// `mutex` guards `state` and `initted` only. The other fields are written on
// the event-loop thread while no worker exists (state 0) and only read by the
// worker it then starts, so they need no lock.
struct ReConnectCtx {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint8_t state;
    uint8_t initted;
    uint8_t cap_mac[6];
    uint8_t own_mac[6];
    char band[16];
    BackhaulConfig cfg;
};

// Holds ctx->mutex for its scope.
class CtxLock
{
  public:
    explicit CtxLock(ReConnectCtx *c) : m(&c->mutex) { pthread_mutex_lock(m); }
    ~CtxLock() { pthread_mutex_unlock(m); }
    CtxLock(const CtxLock &) = delete;
    CtxLock &operator=(const CtxLock &) = delete;

  private:
    pthread_mutex_t *m;
};

extern ReConnectCtx korvex_reconn_ctx;
extern struct uloop_timeout korvex_init_sync_timer;

// Body of the detached join worker; ctx is &korvex_reconn_ctx.
void *korvex_re_connect_handle(void *ctx);
// Loop thread: the 160 s limit of the init-sync exchange has passed. Takes
// the mutex and reads the channel only: it cannot throw.
void korvex_init_sync_timeout_cb(struct uloop_timeout *t) noexcept;

// Loop thread, after uloop_init (mesh init): prepares korvex_init_sync_timer
// and registers the descriptor through which the worker asks the loop to arm
// and cancel it. 0, or -1 when the descriptor cannot be made or registered.
int korvex_re_join_prepare();
// Loop thread (mesh shutdown): cancels the timer and unregisters the channel.
void korvex_re_join_release();
// Mesh init's record of whether the router is initialised.
void korvex_re_join_set_initted(int initted);

// The worker's times: the whole init-sync exchange (a loop timer), the pause
// after a failed send or an unanswered request, the window for one answer,
// and the pauses after an answer that was refused (wrong type or length, not
// applicable) or whose re-initialisation script failed. All but the first
// run on the timebase (core/timebase.h).
inline constexpr int KORVEX_INIT_SYNC_LIMIT_MS = 160000;
inline constexpr int KORVEX_RE_JOIN_PAUSE_MS = 3000;
inline constexpr int KORVEX_RE_JOIN_ANSWER_MS = 5000;
// A CAP that answers every REQ at once but wrongly would otherwise be asked
// again at once, hundreds of times a second, for the whole window: paced,
// it costs both sides one REQ, one LED command and a few log lines a
// second, and a single bad answer still costs only a second.
inline constexpr int KORVEX_RE_JOIN_REFUSED_PAUSE_MS = 1000;
// A failing re-initialisation script (a full flash, a broken script) rarely
// heals within a second, and each retry costs the CAP a full answer (two
// status reports, the tool, the LED, its script): two seconds, still well
// inside the silent CAP's eight.
inline constexpr int KORVEX_RE_JOIN_APPLY_FAILED_PAUSE_MS = 2000;
// The FIN is never acknowledged, and a lost one leaves the CAP at syncd
// although the RE has joined: it goes out this many times, this far apart.
// At 30 % loss all copies are lost once in about 400 joins; a CAP that
// takes each copy as a success only repeats a report. A failed send still
// costs the 3 s pause, at most KORVEX_RE_JOIN_FIN_SEND_FAILURES times.
inline constexpr int KORVEX_RE_JOIN_FIN_COPIES = 5;
inline constexpr int KORVEX_RE_JOIN_FIN_GAP_MS = 1000;
inline constexpr int KORVEX_RE_JOIN_FIN_SEND_FAILURES = 6;

// The framing check of one datagram from the CAP's server: type 17, a whole
// header, and `len` equal to n, the datagram's real length, which may exceed
// the 2048-byte answer buffer (then the datagram was cut and is refused).
// data holds its first min(n, 2048) bytes. 0 for an answer; otherwise -1
// after the worker's type or length log.
int korvex_re_join_answer_check(const uint8_t *data, size_t n);

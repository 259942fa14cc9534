#include "mesh/re_join.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/c_entry.h"
#include "core/cmd.h"
#include "core/led.h"
#include "core/mac.h"
#include "core/radio.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/mesh_lock.h"
#include "core/timebase.h"
#include "mesh/init_sync.h"
#include "mesh/local_config.h"
#include "mesh/re_apply.h"

ReConnectCtx korvex_reconn_ctx = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};
struct uloop_timeout korvex_init_sync_timer;

namespace
{

// Worker -> loop requests, one byte each, in order.
constexpr char REQ_ARM = 'A';
constexpr char REQ_CANCEL = 'C';

// Both ends stay open for the life of the process once made: a worker still
// running at shutdown must never write into a recycled descriptor number.
int chan_rd = -1;
int chan_wr = -1;
struct uloop_fd chan_fd;

constexpr const char *RE_CONNECT_CLEAN = "/usr/sbin/vorlink.sh re_connect_clean";

void set_state(ReConnectCtx *c, uint8_t s)
{
    CtxLock l(c);
    c->state = s;
}

uint8_t get_state(ReConnectCtx *c)
{
    CtxLock l(c);
    return c->state;
}

void request(char op)
{
    if (chan_wr < 0 || write(chan_wr, &op, 1) != 1)
        korvex_log(LOG_ERR, "init sync timer request %c lost: %s\n", op,
                   chan_wr < 0 ? "no channel" : korvex_strerror(errno).c_str());
}

// Applies every queued request to the timer; returns how many there were.
// Both ends are non-blocking: the read ends at the empty pipe (EAGAIN) and
// never waits, and the level-triggered registration reports the channel
// again should a read be cut short by a signal.
int drain_requests()
{
    int n = 0;
    char ops[64];
    ssize_t got;
    while (chan_rd >= 0 && (got = read(chan_rd, ops, sizeof(ops))) > 0) {
        for (ssize_t i = 0; i < got; i++, n++) {
            if (ops[i] == REQ_ARM)
                uloop_timeout_set(&korvex_init_sync_timer, KORVEX_INIT_SYNC_LIMIT_MS);
            else if (korvex_init_sync_timer.pending)
                uloop_timeout_cancel(&korvex_init_sync_timer);
        }
    }
    return n;
}

// Reads and timer calls only: nothing here can throw, so no guard.
void chan_cb(struct uloop_fd *, unsigned int) noexcept
{
    drain_requests();
}

std::string cap_text(const uint8_t mac[6])
{
    return ether_sprintf(mac);
}

} // namespace

int korvex_re_join_answer_check(const uint8_t *data, size_t n)
{
    // The header as received: bytes missing from a shorter datagram read as
    // zero, never as what an earlier datagram left in the caller's buffer.
    uint8_t hdr[INIT_SYNC_HDR_LEN] = {};
    if (data)
        std::memcpy(hdr, data, std::min(n, sizeof(hdr)));
    else
        n = 0;
    InitSyncMsg msg = korvex_init_sync_msg_decode(hdr);
    if (msg.type != INIT_SYNC_MSG_RESP) {
        korvex_log(LOG_ERR, "client not support msg type %d\n", msg.type);
        return -1;
    }
    // A datagram shorter than the header never matches (its length bytes
    // read as zero); a longer one than the buffer was cut and never counts,
    // whatever its header says.
    if (n < INIT_SYNC_HDR_LEN || n > INIT_SYNC_RESP_BUF || msg.len != n) {
        korvex_log(LOG_ERR, "invalid msglen, recvd len: %d, msg->len: %d\n",
                   static_cast<int>(std::min<size_t>(n, INT_MAX)), static_cast<int>(msg.len));
        return -1;
    }
    return 0;
}

int korvex_re_join_prepare()
{
    if (korvex_init_sync_timer.pending)
        uloop_timeout_cancel(&korvex_init_sync_timer);
    std::memset(&korvex_init_sync_timer, 0, sizeof(korvex_init_sync_timer));
    korvex_init_sync_timer.cb = korvex_init_sync_timeout_cb;
    if (chan_rd < 0) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            korvex_log(LOG_ERR, "init sync timer channel: %s\n", korvex_strerror(errno).c_str());
            return -1;
        }
        chan_rd = fds[0];
        chan_wr = fds[1];
    }
    if (chan_fd.registered)
        return 0;
    std::memset(&chan_fd, 0, sizeof(chan_fd));
    chan_fd.fd = chan_rd;
    chan_fd.cb = chan_cb;
    if (uloop_fd_add(&chan_fd, ULOOP_READ) != 0) {
        korvex_log(LOG_ERR, "init sync timer channel not registered\n");
        return -1;
    }
    return 0;
}

void korvex_re_join_release()
{
    if (korvex_init_sync_timer.pending)
        uloop_timeout_cancel(&korvex_init_sync_timer);
    uloop_fd_delete(&chan_fd);
}

void korvex_re_join_set_initted(int initted)
{
    CtxLock l(&korvex_reconn_ctx);
    korvex_reconn_ctx.initted = initted ? 1 : 0;
}

void korvex_init_sync_timeout_cb(struct uloop_timeout *) noexcept
{
    CtxLock l(&korvex_reconn_ctx);
    // A request still queued means this expiry is stale: either a newer join
    // has re-armed the timer or the join that armed it has already asked for
    // the cancel. Draining under the mutex orders this against the worker,
    // which queues its requests before it next takes the mutex. Only a join in
    // its exchange can time out; marking an idle context failed would refuse
    // every later offer until restart.
    if (drain_requests() > 0 || korvex_reconn_ctx.state != RE_JOIN_SYNCING)
        return;
    korvex_reconn_ctx.state = RE_JOIN_FAILED;
    pthread_cond_signal(&korvex_reconn_ctx.cond);
}

namespace
{

// Waits up to window_ms for one datagram from the CAP's server (its address
// and port) into buf; its real length (which may exceed cap: MSG_TRUNC), or
// -1 when the window closed or the socket failed. The client socket is
// unbound and unconnected, so anyone on the LAN may write to it: others'
// datagrams are dropped without a log and neither end nor extend the window,
// so a flood costs no extra REQ.
ssize_t recv_from_cap(int fd, uint8_t *buf, size_t cap, const struct sockaddr_in &cap_addr,
                      int window_ms)
{
    const int64_t deadline = korvex_monotonic_ms() + window_ms;
    for (;;) {
        int64_t left = deadline - korvex_monotonic_ms();
        if (left <= 0)
            return -1;
        int r = korvex_wait_readable(fd, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        struct sockaddr_in from {
        };
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return -1;
        }
        if (fromlen < sizeof(from) || from.sin_family != AF_INET ||
            from.sin_addr.s_addr != cap_addr.sin_addr.s_addr || from.sin_port != cap_addr.sin_port)
            continue;
        return n;
    }
}

// The join from the start to the end state; returns what becomes `initted`.
uint8_t join(ReConnectCtx *ctx)
{
    char cap_ip[INET_ADDRSTRLEN] = {0};
    struct sockaddr_in cap_addr {
    };
    korvex::UniqueFd sock;
    std::string cmd;
    const std::string cap = cap_text(ctx->cap_mac);
    const char *ssid = ctx->cfg.ssid_bh;

    {
        CtxLock l(ctx);
        korvex_log(LOG_INFO, "Start connectting to %s[%s], status=%d, initted=%d\n", ssid,
                   cap.c_str(), ctx->state, ctx->initted);
    }

    if (korvex_is_initted() == 1) {
        korvex_log(LOG_INFO, "RE has inited, exit...");
        return 1;
    }

    if (ctx->cfg.locate[0] == '\0')
        std::strcpy(ctx->cfg.locate, "default");
    korvex_run_locale_script(
        std::string_view(ctx->cfg.locate, strnlen(ctx->cfg.locate, sizeof(ctx->cfg.locate))));

    struct in_addr in;
    std::memcpy(&in, ctx->cfg.ipaddr, sizeof(in));
    inet_ntop(AF_INET, &in, cap_ip, sizeof(cap_ip));

    // Every text stands in single quotes, apostrophes escaped, so that no
    // SSID, key or band from the CAP or the bus can end its argument early.
    cmd = "/usr/sbin/vorlink.sh re_connect ";
    cmd += korvex_shell_quote(ssid);
    cmd += ' ';
    cmd += korvex_shell_quote(ctx->cfg.pswd_bh);
    cmd += ' ';
    cmd += korvex_shell_quote(ctx->cfg.mgmt_bh);
    cmd += ' ';
    cmd += korvex_shell_quote(cap_ip);
    cmd += ' ';
    cmd += korvex_shell_quote(std::to_string(korvex_ch2freq(ctx->cfg.channel)));
    cmd += ' ';
    cmd += korvex_shell_quote(ctx->band);
    if (korvex_exec_cmd(cmd) != 0) {
        korvex_exec_cmd(RE_CONNECT_CLEAN);
        korvex_log(LOG_ERR, "Connectted to %s[%s] failed!\n", ssid, cap.c_str());
        return 0;
    }

    sock.reset(korvex_socket_init(KORVEX_SOCK_CLIENT, cap_ip, KORVEX_INIT_SYNC_PORT, &cap_addr));
    if (sock.get() < 0) {
        korvex_log(LOG_ERR, "init init_sync_client socket failed!\n");
        return 0;
    }

    korvex_log(LOG_INFO, "Connectted to %s[%s] succeed, starting init_sync!\n", ssid, cap.c_str());
    request(REQ_ARM);
    set_state(ctx, RE_JOIN_SYNCING);

    // What the window saw, said at its end: a silent CAP, lost datagrams
    // and an answer that never arrives whole (in IP fragments over a link
    // that drops them) all look alike from a single receive.
    int sent = 0;
    int answered = 0;
    int refused = 0;
    for (;;) {
        if (get_state(ctx) != RE_JOIN_SYNCING) {
            korvex_log(LOG_ERR, "init sync timeout\n");
            korvex_log(LOG_ERR,
                       "init sync: %d requests sent to %s:%d, %d answered, %d answers refused, "
                       "%d unanswered\n",
                       sent, cap_ip, KORVEX_INIT_SYNC_PORT, answered, refused, sent - answered);
            switch_conning_light(CONN_LIGHT_FINISH);
            sock.reset();
            korvex_exec_cmd(RE_CONNECT_CLEAN);
            return 0;
        }
        if (korvex_init_sync_send(sock.get(), &cap_addr, INIT_SYNC_MSG_REQ, ctx->own_mac, 6) < 0) {
            korvex_log(LOG_ERR, "send INIT_SYNC_MSG_REQ failed, retry!!!\n");
            korvex_sleep_ms(KORVEX_RE_JOIN_PAUSE_MS);
            continue;
        }
        sent++;
        switch_conning_light(CONN_LIGHT_JOIN);

        // One byte beyond the largest answer keeps the text terminated.
        char buf[INIT_SYNC_RESP_BUF + 1] = {0};
        auto *u = reinterpret_cast<uint8_t *>(buf);
        ssize_t n =
            recv_from_cap(sock.get(), u, INIT_SYNC_RESP_BUF, cap_addr, KORVEX_RE_JOIN_ANSWER_MS);
        if (n < 0) {
            korvex_log(LOG_ERR, "recvfrom %s:%d failed, retry!!!\n", cap_ip, KORVEX_INIT_SYNC_PORT);
            korvex_sleep_ms(KORVEX_RE_JOIN_PAUSE_MS);
            continue;
        }
        answered++;
        if (korvex_re_join_answer_check(u, static_cast<size_t>(n)) != 0) {
            refused++;
            korvex_sleep_ms(KORVEX_RE_JOIN_REFUSED_PAUSE_MS);
            continue;
        }
        buf[n] = '\0';
        korvex_log(LOG_INFO, "recv INIT_SYNC_MSG_RESP from %s, applying the configuration\n",
                   cap_ip);
        int applied = korvex_init_sync_response_handle(buf + INIT_SYNC_HDR_LEN);
        if (applied == 0)
            break;
        refused++;
        // A refusal has been logged with its reason by the apply step; a
        // failing script says nothing itself, so its line here is the one.
        if (applied == 1) {
            korvex_log(LOG_ERR,
                       "handle INIT_SYNC_MSG_RESP from %s failed: the re-initialisation script "
                       "exited non-zero, retry!!!\n",
                       cap_ip);
            korvex_sleep_ms(KORVEX_RE_JOIN_APPLY_FAILED_PAUSE_MS);
        } else {
            korvex_log(LOG_ERR, "handle INIT_SYNC_MSG_RESP from %s failed, retry!!!\n", cap_ip);
            korvex_sleep_ms(KORVEX_RE_JOIN_REFUSED_PAUSE_MS);
        }
    }

    switch_conning_light(CONN_LIGHT_FINISH);
    for (int copies = 0, failures = 0;
         copies < KORVEX_RE_JOIN_FIN_COPIES && failures < KORVEX_RE_JOIN_FIN_SEND_FAILURES;) {
        if (korvex_init_sync_send(sock.get(), &cap_addr, INIT_SYNC_MSG_FIN, ctx->own_mac, 6) >= 0) {
            copies++;
            korvex_log(LOG_DEBUG, "sent INIT_SYNC_MSG_FIN to %s:%d (%d of %d)\n", cap_ip,
                       KORVEX_INIT_SYNC_PORT, copies, KORVEX_RE_JOIN_FIN_COPIES);
            if (copies < KORVEX_RE_JOIN_FIN_COPIES)
                korvex_sleep_ms(KORVEX_RE_JOIN_FIN_GAP_MS);
            continue;
        }
        int err = errno;
        failures++;
        korvex_log(LOG_ERR, "send INIT_SYNC_MSG_FIN to %s:%d failed: %s, retry a later!\n", cap_ip,
                   KORVEX_INIT_SYNC_PORT, korvex_strerror(err).c_str());
        korvex_sleep_ms(KORVEX_RE_JOIN_PAUSE_MS);
    }
    sock.reset();
    request(REQ_CANCEL);

    if (korvex_is_initted() == 1) {
        set_state(ctx, RE_JOIN_DONE);
        korvex_log(LOG_INFO, "Connectted to %s[%s] succeed!\n", ssid, cap.c_str());
        return 1;
    }
    set_state(ctx, RE_JOIN_FAILED);
    korvex_log(LOG_ERR, "Connectted to %s[%s] succeed, but init_sync failed!\n", ssid, cap.c_str());
    korvex_exec_cmd(RE_CONNECT_CLEAN);
    return 0;
}

} // namespace

void *korvex_re_connect_handle(void *arg)
{
    auto *ctx = static_cast<ReConnectCtx *>(arg);
    // Only allocation can throw; the join then ends as a failed one, cleaned
    // up as a timed-out one (the commands are literals), so that the lock is
    // released and the next offer may try again.
    uint8_t flag = korvex_c_entry_or(
        "korvex_re_connect_handle", [&] { return join(ctx); },
        []() -> uint8_t {
            request(REQ_CANCEL);
            switch_conning_light(CONN_LIGHT_FINISH);
            korvex_exec_cmd(RE_CONNECT_CLEAN);
            return 0;
        });
    korvex_mesh_unlock();
    {
        CtxLock l(ctx);
        ctx->state = RE_JOIN_IDLE;
        ctx->initted = flag;
    }
    return nullptr;
}

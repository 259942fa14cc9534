#include "mesh/init_sync.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/c_entry.h"
#include "core/cmd.h"
#include "core/led.h"
#include "core/mac.h"
#include "core/stat_log.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/mesh_lock.h"
#include "core/timebase.h"
#include "mesh/node_list.h"
#include "mesh/re_status.h"

struct uloop_fd korvex_init_sync_fd = {.cb = nullptr, .fd = -1};
struct timeval korvex_pair_start_time;
struct timeval korvex_pair_fin_time;
// The callback is set from the start, so that a REQ arriving before mesh init
// prepared the timer can never arm a timer without one.
struct uloop_timeout korvex_cap_init_timer = {.cb = korvex_cap_init_timeout_cb};

void korvex_init_sync_msg_encode(const InitSyncMsg &msg, uint8_t out[INIT_SYNC_HDR_LEN])
{
    out[0] = msg.type;
    out[1] = out[2] = out[3] = 0;
    out[4] = static_cast<uint8_t>(msg.len >> 24);
    out[5] = static_cast<uint8_t>(msg.len >> 16);
    out[6] = static_cast<uint8_t>(msg.len >> 8);
    out[7] = static_cast<uint8_t>(msg.len);
}

InitSyncMsg korvex_init_sync_msg_decode(const uint8_t in[INIT_SYNC_HDR_LEN])
{
    InitSyncMsg msg;
    msg.type = in[0];
    msg.len = static_cast<uint32_t>(in[4]) << 24 | static_cast<uint32_t>(in[5]) << 16 |
              static_cast<uint32_t>(in[6]) << 8 | static_cast<uint32_t>(in[7]);
    return msg;
}

int korvex_socket_init(int kind, const char *host, uint16_t port, struct sockaddr_in *out)
{
    if (kind != KORVEX_SOCK_SERVER && kind != KORVEX_SOCK_CLIENT) {
        korvex_log(LOG_ERR, "invalid socket type: %d\n", kind);
        return -1;
    }
    if (!host) {
        korvex_log(LOG_ERR, "invalid host or port\n");
        return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        korvex_log(LOG_ERR, "invalid ip format: %s\n", host);
        return -1;
    }
    addr.sin_port = htons(port);

    // Close-on-exec keeps the socket out of the shell commands the daemon runs.
    korvex::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        korvex_log(LOG_ERR, "create socket fail: %s!\n", korvex_strerror(errno).c_str());
        return -1;
    }
    struct timeval tv = {.tv_sec = 5, .tv_usec = 0};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        korvex_log(LOG_ERR, "Can't set timeout: %s\n", korvex_strerror(errno).c_str());
        return -1;
    }
    int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return -1;
    if (kind == KORVEX_SOCK_SERVER &&
        bind(fd.get(), reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        korvex_log(LOG_ERR, "socket bind fail: %s!\n", korvex_strerror(errno).c_str());
        return -1;
    }
    if (out)
        *out = addr;
    return fd.release();
}

int korvex_init_sync_send(int fd, const struct sockaddr_in *dst, uint8_t type, const void *payload,
                          size_t payload_len)
{
    if (!dst)
        return -1;
    if (payload && payload_len > INIT_SYNC_SEND_PAYLOAD_MAX) {
        korvex_log(LOG_ERR, "init sync payload too long: %zu, max: %zu\n", payload_len,
                   INIT_SYNC_SEND_PAYLOAD_MAX);
        return -1;
    }
    uint8_t buf[INIT_SYNC_SEND_BUF] = {};
    size_t len = INIT_SYNC_HDR_LEN;
    if (payload && payload_len >= 1) {
        memcpy(buf + INIT_SYNC_HDR_LEN, payload, payload_len);
        len += payload_len;
    }
    korvex_init_sync_msg_encode({type, static_cast<uint32_t>(len)}, buf);

    ssize_t sent =
        sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(dst), sizeof(*dst));
    if (sent < 0) {
        int err = errno;
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &dst->sin_addr, host, sizeof(host));
        korvex_log(LOG_ERR, "sendto %s:%d failed: %s\n", host, ntohs(dst->sin_port),
                   korvex_strerror(err).c_str());
        return -1;
    }
    return static_cast<int>(sent);
}

namespace
{

// Per-datagram lines, each kind limited on its own (rule in init_sync.h).
KorvexLogLimit recv_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);
KorvexLogLimit len_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);
KorvexLogLimit node_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);
KorvexLogLimit type_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);
KorvexLogLimit req_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);
KorvexLogLimit wait_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);
KorvexLogLimit fin_copy_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);
KorvexLogLimit fin_stray_log(INIT_SYNC_LOG_BURST, INIT_SYNC_LOG_WINDOW);

// The budget of full handlings for the whole CAP: a virtual schedule that
// runs INIT_SYNC_HANDLING_GAP_MS per handling, of which up to
// INIT_SYNC_HANDLING_BURST - 1 may be ahead of the clock.
struct Budget {
    bool started = false;
    int64_t next_ms = 0;
    int64_t wait_ms(int64_t now) const
    {
        if (!started)
            return 0;
        return std::max<int64_t>(
            0, next_ms - (INIT_SYNC_HANDLING_BURST - 1) * INIT_SYNC_HANDLING_GAP_MS - now);
    }
    void take(int64_t now)
    {
        next_ms = (started ? std::max(next_ms, now) : now) + INIT_SYNC_HANDLING_GAP_MS;
        started = true;
    }
};
Budget budget;

// Bytes of stored answers sent in the current second.
struct StoreBudget {
    bool started = false;
    int64_t second_ms = 0;
    size_t used = 0;
};
StoreBudget store_budget;

// The notice that a flood is being limited.
struct FloodNote {
    bool active = false;
    int64_t last_ms = 0;  // last datagram limited
    int64_t noted_ms = 0; // last notice
    unsigned count = 0;   // limited since that notice
};
FloodNote flood;

uint32_t wait_seq_next = 1;
// The socket the waiting entries are answered through.
int wait_fd = -1;

std::string source_text(const struct sockaddr_in *src)
{
    if (!src)
        return "?";
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &src->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(src->sin_port));
}

// A datagram limited (its line held back, or refused an answer): says so
// once when it starts and then once per INIT_SYNC_FLOOD_NOTE_MS.
void note_limited(const char *what, const struct sockaddr_in *src)
{
    int64_t now = korvex_monotonic_ms();
    if (!flood.active || now - flood.last_ms >= INIT_SYNC_FLOOD_NOTE_MS) {
        flood.active = true;
        flood.last_ms = flood.noted_ms = now;
        flood.count = 0;
        korvex_log(LOG_NOTICE, "init sync: limiting a flood on UDP %u: %s, from %s\n",
                   KORVEX_INIT_SYNC_PORT, what, source_text(src).c_str());
        return;
    }
    flood.last_ms = now;
    flood.count++;
    if (now - flood.noted_ms < INIT_SYNC_FLOOD_NOTE_MS)
        return;
    korvex_log(LOG_NOTICE,
               "init sync: still limiting a flood on UDP %u: %u datagrams limited in %lld s, the "
               "last %s, from %s\n",
               KORVEX_INIT_SYNC_PORT, flood.count,
               static_cast<long long>((now - flood.noted_ms) / 1000), what,
               source_text(src).c_str());
    flood.noted_ms = now;
    flood.count = 0;
}

// After a limited line: a held-back one is a datagram limited.
void note_if_held(const KorvexLogLimit &l, unsigned before, const char *what,
                  const struct sockaddr_in *src)
{
    if (l.held() > before)
        note_limited(what, src);
}

int egress_mtu(const struct sockaddr_in *dst)
{
#ifdef IP_MTU
    korvex::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s || connect(s.get(), reinterpret_cast<const struct sockaddr *>(dst), sizeof(*dst)) != 0)
        return -1;
    int mtu = 0;
    socklen_t l = sizeof(mtu);
    if (getsockopt(s.get(), IPPROTO_IP, IP_MTU, &mtu, &l) != 0)
        return -1;
    return mtu;
#else
    (void)dst;
    return -1;
#endif
}

// Once per node: an answer that a link may not carry in one frame.
void say_size(MeshNode *node, size_t len, const struct sockaddr_in *dst)
{
    if (node->req.big_said)
        return;
    size_t packet = len + INIT_SYNC_IP_UDP_HDR;
    int mtu = egress_mtu(dst);
    if (mtu > 0 && packet > static_cast<size_t>(mtu)) {
        korvex_log(LOG_WARNING,
                   "init sync answer to %s is %zu bytes as an IP packet, above the egress MTU of "
                   "%d: it goes out in IP fragments, which a link may drop\n",
                   ether_sprintf(node->mac), packet, mtu);
    } else if (packet > INIT_SYNC_SAFE_PACKET) {
        korvex_log(LOG_WARNING,
                   "init sync answer to %s is %zu bytes as an IP packet, above %zu: a link may "
                   "drop frames of that size silently\n",
                   ether_sprintf(node->mac), packet, INIT_SYNC_SAFE_PACKET);
    } else {
        return;
    }
    node->req.big_said = 1;
}

// A REQ handled in full; the bytes of the answer it sent (0: none went out)
// are left in answer.
size_t handle_req_in_full(int fd, const uint8_t mac[6], const char *locate, uint8_t kind,
                          const struct sockaddr_in *src, uint8_t answer[INIT_SYNC_RESP_BUF])
{
    korvex_log(LOG_INFO, "recv INIT_SYNC_MSG_REQ from %s\n", ether_sprintf(mac));
    if (kind == MESH_NODE_SUITE)
        korvex_stat_log("%s=%s:%s", "mesh.re.conn.type", "wireless", "1");
    // An unreported connection is not answered; the RE asks again.
    if (korvex_re_status_change(mac, RE_STATUS_CONNECTED) != 0)
        return 0;

    // Read beyond what an answer holds, so that a longer text is told from
    // one that fits instead of going out cut. Static: too big for the stack
    // of a small router, and only the loop's thread comes here.
    static char config[INIT_SYNC_CONFIG_READ_MAX + 1];
    if (!get_cmd_result("ostrel init_sync 2>/dev/null", config, sizeof(config))) {
        korvex_log(LOG_ERR, "get_cmd_result for <ostrel init_sync> failed!\n");
        return 0;
    }
    size_t size = strlen(config);
    if (size > INIT_SYNC_RESP_TEXT_MAX) {
        // Its size only: the text carries the Wi-Fi passwords.
        korvex_log(LOG_ERR,
                   "init sync configuration too long: %zu%s characters, max: %zu, not sent to %s\n",
                   size, size >= INIT_SYNC_CONFIG_READ_MAX ? " or more" : "",
                   INIT_SYNC_RESP_TEXT_MAX, ether_sprintf(mac));
        memset(config, 0, size);
        return 0;
    }
    char *text = reinterpret_cast<char *>(answer + INIT_SYNC_HDR_LEN);
    memcpy(text, config, size + 1);
    memset(config, 0, size);

    korvex_mesh_do_lock();
    switch_conning_light(CONN_LIGHT_MESHING);
    uloop_timeout_set(&korvex_cap_init_timer, KORVEX_CAP_INIT_TIMEOUT_MS);
    if (locate[0])
        korvex_json_append(text, INIT_SYNC_RESP_TEXT_CAP, "locale", locate);

    size_t len = strlen(text) + INIT_SYNC_HDR_LEN;
    korvex_init_sync_msg_encode({INIT_SYNC_MSG_RESP, static_cast<uint32_t>(len)}, answer);
    if (sendto(fd, answer, len, 0, reinterpret_cast<const struct sockaddr *>(src), sizeof(*src)) <
        0) {
        int err = errno;
        korvex_log(LOG_ERR, "send msg INIT_SYNC_MSG_RESP to %s failed: %s\n", ether_sprintf(mac),
                   korvex_strerror(err).c_str());
        return 0;
    }
    korvex_re_status_change(mac, RE_STATUS_SYNCD);
    korvex_log(LOG_INFO, "init sync configuration sent to %s\n", ether_sprintf(mac));
    korvex_exec_cmd("/usr/sbin/vorlink.sh meshed");
    return len;
}

static_assert(KORVEX_NODE_ANSWER_MAX == INIT_SYNC_RESP_BUF - 1, "a node keeps one whole answer");

// The node's record of src, or NULL.
MeshNodeSource *source_of(MeshNodeReq &r, const struct sockaddr_in *src)
{
    for (MeshNodeSource &s : r.sent)
        if (s.addr != 0 && s.addr == src->sin_addr.s_addr && s.port == src->sin_port)
            return &s;
    return nullptr;
}

// A free record, or the one sent to longest ago.
MeshNodeSource *source_room(MeshNodeReq &r)
{
    MeshNodeSource *room = &r.sent[0];
    for (MeshNodeSource &s : r.sent) {
        if (s.addr == 0)
            return &s;
        if (s.sent_ms < room->sent_ms)
            room = &s;
    }
    return room;
}

// A REQ for node while its stored answer serves (rule in init_sync.h). No
// status, command, lock, LED or timer.
void answer_from_store(int fd, MeshNode *node, int64_t now, const struct sockaddr_in *src)
{
    MeshNodeReq &r = node->req;
    long long since = static_cast<long long>(now - r.done_ms);
    MeshNodeSource *slot = source_of(r, src);
    const char *dropped = nullptr;
    if (slot && now - slot->sent_ms < INIT_SYNC_REQ_INTERVAL_MS) {
        dropped = "answered enough, dropped";
    } else {
        if (!store_budget.started || now - store_budget.second_ms >= 1000) {
            store_budget = {true, now, 0};
        }
        if (store_budget.used + r.answer_len > INIT_SYNC_STORE_BYTES_PER_S)
            dropped = "store budget spent, dropped";
    }
    unsigned before = req_log.held();
    if (dropped) {
        req_log.log(LOG_DEBUG, "INIT_SYNC_MSG_REQ from %s %lld ms after the last handled, %s\n",
                    ether_sprintf(node->mac), since, dropped);
        note_if_held(req_log, before, "REQs answered from the store or dropped", src);
        return;
    }
    if (sendto(fd, r.answer, r.answer_len, 0, reinterpret_cast<const struct sockaddr *>(src),
               sizeof(*src)) < 0) {
        std::string why = std::string("resend failed: ") + korvex_strerror(errno).c_str();
        req_log.log(LOG_DEBUG, "INIT_SYNC_MSG_REQ from %s %lld ms after the last handled, %s\n",
                    ether_sprintf(node->mac), since, why.c_str());
        return;
    }
    if (!slot)
        slot = source_room(r);
    *slot = {src->sin_addr.s_addr, src->sin_port, now};
    store_budget.used += r.answer_len;
    req_log.log(LOG_DEBUG, "INIT_SYNC_MSG_REQ from %s %lld ms after the last handled, %s\n",
                ether_sprintf(node->mac), since, "answer resent");
    note_if_held(req_log, before, "REQs answered from the store or dropped", src);
}

MeshNode *oldest_waiting()
{
    MeshNode *best = nullptr;
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list)
    {
        if ((node->req.wait_req || node->req.wait_fin) &&
            (!best || node->req.wait_seq < best->req.wait_seq))
            best = node;
    }
    return best;
}

int waiting_count()
{
    int n = 0;
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list) n +=
        node->req.wait_req || node->req.wait_fin;
    return n;
}

void arm_wait_timer(int64_t now)
{
    if (!oldest_waiting())
        return;
    uloop_timeout_set(&korvex_init_sync_wait_timer,
                      static_cast<int>(std::max<int64_t>(1, budget.wait_ms(now))));
}

// The node's entry joins the waiting ones (or keeps its place).
void enqueue(int fd, MeshNode *node, bool fin, const struct sockaddr_in *src)
{
    MeshNodeReq &r = node->req;
    if (!r.wait_req && !r.wait_fin)
        r.wait_seq = wait_seq_next++;
    if (fin) {
        r.wait_fin = 1;
    } else {
        r.wait_req = 1;
        r.wait_addr = src->sin_addr.s_addr;
        r.wait_port = src->sin_port;
    }
    wait_fd = fd;
    unsigned before = wait_log.held();
    wait_log.log(LOG_DEBUG, "%s from %s waits for its turn, %d nodes waiting\n",
                 fin ? "INIT_SYNC_MSG_FIN" : "INIT_SYNC_MSG_REQ", ether_sprintf(node->mac),
                 waiting_count());
    note_if_held(wait_log, before, "handlings over the budget waiting", src);
    arm_wait_timer(korvex_monotonic_ms());
}

// A REQ handled in full, and what the node keeps of it.
void run_req(int fd, MeshNode *node, const struct sockaddr_in *src)
{
    budget.take(korvex_monotonic_ms());
    // Copies: the status reports below look the node up again.
    uint8_t mac[6];
    memcpy(mac, node->mac, sizeof(mac));
    char locate[sizeof(node->locate) + 1] = {};
    memcpy(locate, node->locate, sizeof(node->locate));
    uint8_t kind = node->node_kind;

    uint8_t answer[INIT_SYNC_RESP_BUF] = {};
    size_t len = handle_req_in_full(fd, mac, locate, kind, src, answer);

    // The interval counts from the end, so that REQs queued while this one
    // was handled fall into it; a handling that sent nothing counts too.
    node = korvex_mesh_node_find(mac);
    if (!node)
        return;
    MeshNodeReq &r = node->req;
    int64_t now = korvex_monotonic_ms();
    r.done = 1;
    r.done_ms = now;
    r.answer_len = static_cast<uint16_t>(len);
    memcpy(r.answer, answer, len);
    if (len == 0)
        return;
    memset(r.sent, 0, sizeof(r.sent));
    r.sent[0] = {src->sin_addr.s_addr, src->sin_port, now};
    r.answer_ms = now;
    r.fin_due = 1;
    r.fin_overdue = 0;
    r.succeeded = 0;
    say_size(node, len, src);
}

void handle_fin(const uint8_t mac[6])
{
    korvex_log(LOG_INFO, "recv INIT_SYNC_MSG_FIN from %s\n", ether_sprintf(mac));
    gettimeofday(&korvex_pair_fin_time, nullptr);
    // A pairing that never recorded its start (the button's path) has no
    // duration: the difference would be the time of day itself.
    if (korvex_pair_start_time.tv_sec != 0)
        korvex_stat_log(
            "%s=%s:%d", "mesh.re.conn.duration", "wireless",
            static_cast<int>(korvex_pair_fin_time.tv_sec - korvex_pair_start_time.tv_sec));
    korvex_re_status_change(mac, RE_STATUS_SUCCESS);
    if (korvex_mesh_nodes_idle() == 0)
        return;
    if (korvex_mesh_lock_check() == -1)
        return;
    switch_conning_light(CONN_LIGHT_FINISH);
    korvex_mesh_unlock();
}

const char FIN_COPY[] = "for a node already at success, ignored";
const char FIN_STRAY[] = "with no answer sent to it in the last 160 s, ignored";

// Why a FIN for node does not count now, or NULL when it does.
const char *fin_refused(const MeshNode *node, int64_t now)
{
    const MeshNodeReq &r = node->req;
    if (node->node_status == RE_STATUS_SUCCESS || (r.succeeded && !r.fin_due))
        return FIN_COPY;
    if (!r.fin_due || now - r.answer_ms >= KORVEX_NODE_FIN_WINDOW_MS)
        return FIN_STRAY;
    return nullptr;
}

void say_fin_refused(const MeshNode *node, const char *why, const struct sockaddr_in *src)
{
    // A genuine RE repeats its FIN: copies after the one that counted are
    // expected, a FIN for no answer is not.
    bool copy = why == FIN_COPY;
    KorvexLogLimit &l = copy ? fin_copy_log : fin_stray_log;
    unsigned before = l.held();
    l.log(LOG_DEBUG, "INIT_SYNC_MSG_FIN from %s %s\n", ether_sprintf(node->mac), why);
    if (!copy)
        note_if_held(l, before, "FINs with no answer sent, ignored", src);
}

void run_fin(MeshNode *node)
{
    budget.take(korvex_monotonic_ms());
    MeshNodeReq &r = node->req;
    r.fin_due = 0;
    r.succeeded = 1;
    r.success_ms = korvex_monotonic_ms();
    // A copy: the status report looks the node up again.
    uint8_t mac[6];
    memcpy(mac, node->mac, sizeof(mac));
    handle_fin(mac);
}

// True when the REQ was handled in full.
bool handle_req(int fd, MeshNode *node, const struct sockaddr_in *src)
{
    MeshNodeReq &r = node->req;
    int64_t now = korvex_monotonic_ms();
    if (r.done && r.answer_len &&
        (now - r.done_ms < INIT_SYNC_ANSWER_REUSE_MS ||
         (r.succeeded && now - r.success_ms < INIT_SYNC_SUCCESS_HOLD_MS))) {
        answer_from_store(fd, node, now, src);
        return false;
    }
    if (r.done && !r.answer_len && now - r.done_ms < INIT_SYNC_REQ_INTERVAL_MS) {
        unsigned before = req_log.held();
        req_log.log(LOG_DEBUG, "INIT_SYNC_MSG_REQ from %s %lld ms after the last handled, %s\n",
                    ether_sprintf(node->mac), static_cast<long long>(now - r.done_ms),
                    "which sent no answer, dropped");
        note_if_held(req_log, before, "REQs answered from the store or dropped", src);
        return false;
    }
    if (r.wait_req || r.wait_fin || oldest_waiting() || budget.wait_ms(now) > 0) {
        enqueue(fd, node, false, src);
        return false;
    }
    run_req(fd, node, src);
    return true;
}

// True when the FIN counted and was handled.
bool handle_fin_msg(int fd, MeshNode *node, const struct sockaddr_in *src)
{
    int64_t now = korvex_monotonic_ms();
    if (const char *why = fin_refused(node, now)) {
        say_fin_refused(node, why, src);
        return false;
    }
    MeshNodeReq &r = node->req;
    if (r.wait_fin)
        return false; // a copy of one waiting
    if (r.wait_req || oldest_waiting() || budget.wait_ms(now) > 0) {
        enqueue(fd, node, true, src);
        return false;
    }
    run_fin(node);
    return true;
}

// One waiting entry, when the budget allows; the timer again while others wait.
void serve_waiting()
{
    int64_t now = korvex_monotonic_ms();
    while (MeshNode *node = oldest_waiting()) {
        if (budget.wait_ms(now) > 0 || wait_fd < 0)
            break;
        MeshNodeReq &r = node->req;
        if (r.wait_fin) {
            r.wait_fin = 0;
            if (const char *why = fin_refused(node, now)) {
                say_fin_refused(node, why, nullptr);
                continue;
            }
            run_fin(node);
            break;
        }
        r.wait_req = 0;
        struct sockaddr_in src = {};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = r.wait_addr;
        src.sin_port = r.wait_port;
        run_req(wait_fd, node, &src);
        break;
    }
    arm_wait_timer(korvex_monotonic_ms());
}

void wait_timeout_cb(struct uloop_timeout *)
{
    korvex_c_entry("init sync waiting entry dropped", serve_waiting);
}

KorvexLogLimit *const limits[] = {&recv_log, &len_log,  &node_log,     &type_log,
                                  &req_log,  &wait_log, &fin_copy_log, &fin_stray_log};

void reset_server_state()
{
    for (KorvexLogLimit *l : limits)
        l->reset();
    uloop_timeout_cancel(&korvex_init_sync_wait_timer);
    budget = {};
    store_budget = {};
    flood = {};
    wait_fd = -1;
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list)
    {
        node->req.wait_req = 0;
        node->req.wait_fin = 0;
    }
}

} // namespace

struct uloop_timeout korvex_init_sync_wait_timer = {.cb = wait_timeout_cb};

void korvex_init_sync_logs_flush()
{
    for (KorvexLogLimit *l : limits)
        l->flush();
}

bool korvex_init_sync_handle_datagram(int fd, const uint8_t *data, size_t n,
                                      const struct sockaddr_in *src)
{
    // As recvfrom into the server's buffer: the bytes after a shorter
    // datagram read as zero. A longer one was cut; it is refused whatever its
    // header says, so a cut datagram can never pass as a whole one.
    uint8_t buf[INIT_SYNC_SERVER_RECV_MAX] = {};
    if (!data)
        n = 0;
    size_t got = std::min(n, sizeof(buf));
    if (got)
        memcpy(buf, data, got);

    InitSyncMsg msg = korvex_init_sync_msg_decode(buf);
    if (n > sizeof(buf) || msg.len != n) {
        unsigned before = len_log.held();
        len_log.log(LOG_ERR, "invalid msg len, recvd len: %d, msg->len: %d\n",
                    static_cast<int>(std::min<size_t>(n, INT_MAX)), static_cast<int>(msg.len));
        note_if_held(len_log, before, "datagrams of a wrong length dropped", src);
        return false;
    }

    // A message too short to carry a MAC, or carrying the zero MAC, names no
    // node: the zero bytes would otherwise match any node whose second
    // address is unknown (all zero).
    const uint8_t *mac = buf + INIT_SYNC_HDR_LEN;
    MeshNode *node = nullptr;
    if (got >= INIT_SYNC_HDR_LEN + INIT_SYNC_MAC_LEN && !korvex_mac_is_zero(mac))
        node = korvex_mesh_node_find(mac);
    if (!node) {
        unsigned before = node_log.held();
        node_log.log(LOG_ERR, "invalid node %s\n", ether_sprintf(mac));
        note_if_held(node_log, before, "datagrams for no listed node dropped", src);
        return false;
    }

    switch (msg.type) {
    case INIT_SYNC_MSG_REQ:
        return src && handle_req(fd, node, src);
    case INIT_SYNC_MSG_FIN:
        return handle_fin_msg(fd, node, src);
    default: {
        unsigned before = type_log.held();
        type_log.log(LOG_INFO, "unsupport msg type %d from %s\n", msg.type,
                     ether_sprintf(node->mac));
        note_if_held(type_log, before, "datagrams of an unknown type dropped", src);
        return false;
    }
    }
}

int korvex_init_sync_server_open(const char *host, uint16_t port)
{
    korvex::UniqueFd fd(korvex_socket_init(KORVEX_SOCK_SERVER, host, port, nullptr));
    if (!fd) {
        korvex_log(LOG_ERR, "init socket failed");
        return -1;
    }
    // From here the uloop_fd owns the descriptor (a C struct: closed by hand
    // in korvex_init_sync_server_stop).
    reset_server_state();
    korvex_init_sync_fd.fd = fd.release();
    korvex_init_sync_fd.cb = korvex_init_sync_server_cb;
    // Level-triggered: the callback reads a bounded batch and returns, and
    // the loop reports the socket again while datagrams remain queued. An
    // edge-triggered registration would report nothing for what is already
    // queued, so one burst would leave the queue full and every later REQ
    // lost. The real uloop and ours both map this to plain EPOLLIN.
    uloop_fd_add(&korvex_init_sync_fd, ULOOP_READ);
    return 0;
}

int korvex_init_sync_server_start()
{
    return korvex_init_sync_server_open("0.0.0.0", KORVEX_INIT_SYNC_PORT);
}

void korvex_init_sync_server_stop()
{
    if (korvex_init_sync_fd.fd < 0)
        return;
    uloop_fd_delete(&korvex_init_sync_fd);
    // What was held back is said now; nothing waits for a closed socket.
    reset_server_state();
    // The registration owned the descriptor since the open handed it over.
    close(korvex_init_sync_fd.fd);
    korvex_init_sync_fd.cb = nullptr;
    korvex_init_sync_fd.fd = -1;
}

void korvex_init_sync_server_cb(struct uloop_fd *u, unsigned int events)
{
    if (!(events & ULOOP_READ))
        return;
    // A datagram's handling builds strings; nothing may unwind into the loop.
    korvex_c_entry("init sync datagram dropped", [&] {
        for (int i = 0; i < INIT_SYNC_SERVER_READS_PER_CALL && u->fd >= 0; i++) {
            uint8_t buf[INIT_SYNC_SERVER_RECV_MAX] = {};
            struct sockaddr_in src = {};
            socklen_t srclen = sizeof(src);
            // The socket carries a 5 s receive time-out; the loop must never
            // wait on it. MSG_TRUNC returns the datagram's real length.
            ssize_t n = recvfrom(u->fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<struct sockaddr *>(&src), &srclen);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    recv_log.log(LOG_ERR, "recv from client failed: %s\n",
                                 korvex_strerror(errno).c_str());
                return;
            }
            // One handling that ran commands per wake-up: the loop's other
            // descriptors get their turn before the next.
            if (korvex_init_sync_handle_datagram(u->fd, buf, static_cast<size_t>(n), &src))
                return;
        }
    });
}

char *korvex_json_append(char *text, size_t capacity, const char *key, const char *value)
{
    if (!text || !key || !value || capacity == 0)
        return nullptr;

    korvex::JsonPtr obj(json_tokener_parse(text));
    // Only an object can take a member; anything else counts as unparsable.
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        korvex_log(LOG_ERR, "json_tokener_parse failed, no JSON object to append %s to\n", key);
        return nullptr;
    }
    json_object_object_add(obj.get(), key, json_object_new_string(value));
    const char *out = json_object_to_json_string(obj.get());
    if (!out) {
        korvex_log(LOG_ERR, "json_object_to_json_string failed!\n");
        return nullptr;
    }
    size_t len = strlen(out);
    if (len < capacity) {
        memcpy(text, out, len + 1);
        return text;
    }
    korvex_log(LOG_ERR, "jstr append %s:%s failed, too long: %ld, max: %d\n", key, value,
               static_cast<long>(len), static_cast<int>(capacity));
    return text;
}

void korvex_cap_init_timer_prepare()
{
    korvex_cap_init_timer = {};
    korvex_cap_init_timer.cb = korvex_cap_init_timeout_cb;
}

void korvex_cap_init_timeout_cb(struct uloop_timeout *) noexcept
{
    // Nothing here allocates (the LED command is a literal, the runner's
    // time-out line and the missing FIN's line use fixed buffers): no guard
    // needed. Every answer went out before this timer's last start.
    korvex_mesh_nodes_say_missing_fin(0);
    if (korvex_mesh_lock_check() == -1)
        return;
    switch_conning_light(CONN_LIGHT_FINISH);
    korvex_mesh_unlock();
}

#include "mesh/init_sync.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/c_entry.h"
#include "core/cmd.h"
#include "core/led.h"
#include "core/mac.h"
#include "core/stat_log.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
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

int korvex_init_sync_server_open(const char *host, uint16_t port)
{
    korvex::UniqueFd fd(korvex_socket_init(KORVEX_SOCK_SERVER, host, port, nullptr));
    if (!fd) {
        korvex_log(LOG_ERR, "init socket failed");
        return -1;
    }
    // From here the uloop_fd owns the descriptor (a C struct: closed by hand
    // in korvex_init_sync_server_stop).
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
                    korvex_log(LOG_ERR, "recv from client failed: %s\n",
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

// A REQ handled in full; the bytes of the answer it sent (0: none went out)
// are left in answer.
static size_t handle_req_in_full(int fd, const uint8_t mac[6], const char *locate, uint8_t kind,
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

// A REQ for node inside its interval (rule in init_sync.h): the answer kept,
// or nothing. No status, command, lock, LED or timer.
static void resend_answer(int fd, MeshNode *node, int64_t since_ms, const struct sockaddr_in *src)
{
    MeshNodeReq &r = node->req;
    if (r.answer_len == 0 || r.resent >= INIT_SYNC_REQ_RESENDS) {
        korvex_log(LOG_DEBUG, "INIT_SYNC_MSG_REQ from %s %lld ms after the last handled, %s\n",
                   ether_sprintf(node->mac), static_cast<long long>(since_ms),
                   r.answer_len ? "answered enough, dropped" : "which sent no answer, dropped");
        return;
    }
    r.resent++;
    if (sendto(fd, r.answer, r.answer_len, 0, reinterpret_cast<const struct sockaddr *>(src),
               sizeof(*src)) < 0) {
        int err = errno;
        korvex_log(LOG_DEBUG, "resend of INIT_SYNC_MSG_RESP to %s failed: %s\n",
                   ether_sprintf(node->mac), korvex_strerror(err).c_str());
        return;
    }
    korvex_log(LOG_DEBUG,
               "INIT_SYNC_MSG_REQ from %s %lld ms after the last handled, answer resent\n",
               ether_sprintf(node->mac), static_cast<long long>(since_ms));
}

// True when the REQ was handled in full.
static bool handle_req(int fd, MeshNode *node, const struct sockaddr_in *src)
{
    MeshNodeReq &r = node->req;
    int64_t now = korvex_monotonic_ms();
    if (r.done && now >= r.done_ms && now - r.done_ms < INIT_SYNC_REQ_INTERVAL_MS) {
        resend_answer(fd, node, now - r.done_ms, src);
        return false;
    }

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
        return true;
    node->req.done = 1;
    node->req.done_ms = korvex_monotonic_ms();
    node->req.resent = 0;
    node->req.answer_len = static_cast<uint16_t>(len);
    memcpy(node->req.answer, answer, len);
    return true;
}

static void handle_fin(const uint8_t mac[6])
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
        korvex_log(LOG_ERR, "invalid msg len, recvd len: %d, msg->len: %d\n",
                   static_cast<int>(std::min<size_t>(n, INT_MAX)), static_cast<int>(msg.len));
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
        korvex_log(LOG_ERR, "invalid node %s\n", ether_sprintf(mac));
        return false;
    }

    switch (msg.type) {
    case INIT_SYNC_MSG_REQ:
        return src && handle_req(fd, node, src);
    case INIT_SYNC_MSG_FIN: {
        int64_t now = korvex_monotonic_ms();
        MeshNodeReq &r = node->req;
        if (r.fin_done && now >= r.fin_ms && now - r.fin_ms < INIT_SYNC_REQ_INTERVAL_MS) {
            korvex_log(LOG_DEBUG,
                       "INIT_SYNC_MSG_FIN from %s %lld ms after the last handled, dropped\n",
                       ether_sprintf(node->mac), static_cast<long long>(now - r.fin_ms));
            return false;
        }
        // A copy: the status report looks the node up again.
        uint8_t node_mac[6];
        memcpy(node_mac, node->mac, sizeof(node_mac));
        handle_fin(node_mac);
        node = korvex_mesh_node_find(node_mac);
        if (node) {
            node->req.fin_done = 1;
            node->req.fin_ms = korvex_monotonic_ms();
        }
        return true;
    }
    default:
        korvex_log(LOG_INFO, "unsupport msg type %d from %s\n", msg.type, ether_sprintf(node->mac));
        return false;
    }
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
    // Nothing here allocates (the LED command is a literal, and the runner's
    // time-out line uses a fixed buffer): no guard needed.
    if (korvex_mesh_lock_check() == -1)
        return;
    switch_conning_light(CONN_LIGHT_FINISH);
    korvex_mesh_unlock();
}

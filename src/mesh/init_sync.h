// The init-sync protocol on UDP port 5999: an RE asks for the CAP's Wi-Fi
// configuration (REQ), the CAP answers with JSON (RESP), the RE reports that
// it applied it (FIN). Message layout, the socket helpers both sides use, and
// the CAP's server on the event loop.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "core/ubus_c.h"

enum { INIT_SYNC_MSG_REQ = 16, INIT_SYNC_MSG_RESP = 17, INIT_SYNC_MSG_FIN = 18 };
enum { KORVEX_SOCK_SERVER = 1, KORVEX_SOCK_CLIENT = 2 };

inline constexpr uint16_t KORVEX_INIT_SYNC_PORT = 5999;
inline constexpr size_t INIT_SYNC_HDR_LEN = 8;
inline constexpr size_t INIT_SYNC_MAC_LEN = 6;
// What the server reads of one datagram; longer ones are refused.
inline constexpr size_t INIT_SYNC_SERVER_RECV_MAX = 256;
// Datagrams the server reads per wake-up: a burst is worked off across loop
// iterations, and the bus, the driver and the timers get their turns between.
// A wake-up also ends after the first datagram that ran platform commands (a
// REQ handled in full, a FIN), so that the bus waits for at most one such
// handling at a time.
inline constexpr int INIT_SYNC_SERVER_READS_PER_CALL = 64;
// The RESP is built in place: header, then at most 2039 characters of text.
inline constexpr size_t INIT_SYNC_RESP_BUF = 2048;
inline constexpr size_t INIT_SYNC_RESP_TEXT_CAP = INIT_SYNC_RESP_BUF - INIT_SYNC_HDR_LEN;
inline constexpr size_t INIT_SYNC_RESP_TEXT_MAX = INIT_SYNC_RESP_TEXT_CAP - 1;
// How much of the mesh tool's configuration is read to tell its size. A text
// longer than INIT_SYNC_RESP_TEXT_MAX is never sent cut: the REQ gets no
// answer (the RE would refuse cut JSON) and one line at priority 3 gives the
// size, or "or more" beyond this much, and the limit.
inline constexpr size_t INIT_SYNC_CONFIG_READ_MAX = 16384;

// REQs per node. A REQ for a listed node is handled in full (status reports,
// capture, lock, LED, timer, answer, meshed script) at most once per
// INIT_SYNC_REQ_INTERVAL_MS, counted from the end of that handling. A REQ
// for the node inside the interval runs none of it: it gets the answer that
// handling sent, the same bytes, at its own source address, at most
// INIT_SYNC_REQ_RESENDS times per interval; beyond that, or when that
// handling sent no answer, it is dropped with a line at priority 7. A
// genuine RE asks again 8 s after a lost or missing answer (a new handling)
// and soon after one it refused (the same answer again), so its pace is
// served as before, while a burst costs one handling per second and a few
// answers, whatever its size or source addresses. add_node for the node
// ends its interval (its label may have changed).
inline constexpr int64_t INIT_SYNC_REQ_INTERVAL_MS = 1000;
inline constexpr uint8_t INIT_SYNC_REQ_RESENDS = 3;
// FINs per node likewise: one handled (status report, LED, lock) per
// INIT_SYNC_REQ_INTERVAL_MS from the end of the last, the rest dropped with
// a line at priority 7. A genuine RE repeats its FIN 3 s apart.
// korvex_init_sync_send builds messages in 512 bytes.
inline constexpr size_t INIT_SYNC_SEND_BUF = 512;
inline constexpr size_t INIT_SYNC_SEND_PAYLOAD_MAX = INIT_SYNC_SEND_BUF - INIT_SYNC_HDR_LEN;
inline constexpr int KORVEX_CAP_INIT_TIMEOUT_MS = 160000;

// The 8-byte header: type, three reserved bytes, then `len`, the length of the
// whole datagram, big-endian. Encoded and decoded byte by byte.
struct InitSyncMsg {
    uint8_t type;
    uint32_t len; // host order
};
void korvex_init_sync_msg_encode(const InitSyncMsg &msg, uint8_t out[INIT_SYNC_HDR_LEN]);
InitSyncMsg korvex_init_sync_msg_decode(const uint8_t in[INIT_SYNC_HDR_LEN]);

// An IPv4 UDP socket with a 5 s receive time-out; kind 1 is bound to
// host:port, kind 2 is not. `out` (may be NULL) receives host:port.
int korvex_socket_init(int kind, const char *host, uint16_t port, struct sockaddr_in *out);
// Sends one message; bytes sent or -1.
int korvex_init_sync_send(int fd, const struct sockaddr_in *dst, uint8_t type, const void *payload,
                          size_t payload_len);

// The server socket; fd is -1 while closed.
extern struct uloop_fd korvex_init_sync_fd;
int korvex_init_sync_server_start(); // 0.0.0.0:5999
// The same on any address and port (port 0: one the system picks).
int korvex_init_sync_server_open(const char *host, uint16_t port);
void korvex_init_sync_server_stop();
// Reads and handles up to INIT_SYNC_SERVER_READS_PER_CALL datagrams, and
// none after one that ran platform commands, never waiting; what is left is
// handled on the loop's next iterations.
void korvex_init_sync_server_cb(struct uloop_fd *u, unsigned int events);
// Handles one received datagram from src; answers through fd. n is its real
// length and may exceed INIT_SYNC_SERVER_RECV_MAX (then only that many bytes
// are held at data, and the datagram is refused). True when the handling ran
// platform commands (a REQ handled in full, a FIN).
bool korvex_init_sync_handle_datagram(int fd, const uint8_t *data, size_t n,
                                      const struct sockaddr_in *src);

// Adds (or replaces in place) the string member key to the JSON object text
// held in a buffer of `capacity` bytes. The text, or NULL when it cannot be
// parsed or printed; a result that does not fit leaves the text unchanged.
char *korvex_json_append(char *text, size_t capacity, const char *key, const char *value);

// Time of day of the last pairing start (set by the CAP side) and last FIN.
extern struct timeval korvex_pair_start_time;
extern struct timeval korvex_pair_fin_time;

// LED off and lock released 160 s after a CAP initialisation or a REQ.
extern struct uloop_timeout korvex_cap_init_timer;
void korvex_cap_init_timer_prepare(); // zero-filled, callback set, not armed
void korvex_cap_init_timeout_cb(struct uloop_timeout *t) noexcept;

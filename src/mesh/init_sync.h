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
// REQ handled in full, a FIN that counted), so that the bus waits for at
// most one such handling at a time.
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

// What a datagram may cost. The exchange carries nothing that proves who
// sent it, so every rule is about work and results, not about trust.
//
// Full handlings. A REQ handled in full runs the steps of the exchange
// (status reports, capture, lock, LED, timer, answer, meshed script: five
// commands and two cloud-sync reports) and a FIN that counts runs its own
// (status report, LED, lock). Both draw on one budget for the whole CAP:
// INIT_SYNC_HANDLING_BURST at once, then one per INIT_SYNC_HANDLING_GAP_MS,
// so a flood over any number of nodes costs at most about 1.7 handlings, 8.5
// commands and 3.4 reports a second. A handling the budget does not allow
// waits: one waiting entry per node (a REQ with the latest source it came
// from, a FIN), served in the order the nodes began to wait, one per turn of
// the budget, so a genuine RE among 64 forged nodes waits about 40 s at most
// and is served within its 160 s.
//
// The stored answer. A REQ handled in full keeps the answer it sent. While
// that answer is fresh (less than INIT_SYNC_ANSWER_REUSE_MS after the
// handling) or the node has just succeeded (less than
// INIT_SYNC_SUCCESS_HOLD_MS after the FIN that counted), a REQ for the node
// runs none of the steps: it gets the stored answer, the same bytes, at its
// own source address, unless that source (address and port) was sent it
// less than INIT_SYNC_REQ_INTERVAL_MS ago, or the CAP's store budget of
// INIT_SYNC_STORE_BYTES_PER_S in the current second is spent; then it is
// dropped with a line at priority 7. So a host forging a node's REQs from a
// fixed source gets one answer a second and cannot use up the genuine RE's:
// the genuine REQ, from another source, is answered from the store at once.
// A handling that sent no answer holds the node's REQs off for
// INIT_SYNC_REQ_INTERVAL_MS, then the next is handled in full again (the RE
// asks again 8 s after a lost answer). add_node for the node forgets the
// stored answer (its label may have changed).
//
// FINs. A FIN counts once per answer sent by a full handling, within
// KORVEX_NODE_FIN_WINDOW_MS of it, and not for a node already at success:
// success is reported once per pairing, whatever the RE repeats or the link
// copies. Any other FIN (no answer sent lately, one that counted already, a
// node at success) is a line at priority 7 and nothing else. An answered
// node whose FIN never comes is said once, by the CAP's timer or the node
// check.
inline constexpr int64_t INIT_SYNC_REQ_INTERVAL_MS = 1000;
inline constexpr int INIT_SYNC_HANDLING_BURST = 2;
inline constexpr int64_t INIT_SYNC_HANDLING_GAP_MS = 600;
inline constexpr int64_t INIT_SYNC_ANSWER_REUSE_MS = 10000;
inline constexpr int64_t INIT_SYNC_SUCCESS_HOLD_MS = 60000;
inline constexpr size_t INIT_SYNC_STORE_BYTES_PER_S = 32768;
// An answer above this (as an IPv4 packet) may be lost on a link that drops
// frames over the least MTU every link carries, or IP fragments; said once
// per node, like one above the egress MTU.
inline constexpr size_t INIT_SYNC_SAFE_PACKET = 1280;
inline constexpr size_t INIT_SYNC_IP_UDP_HDR = 28;
// Per-datagram failure lines (and the drops above) go through a log limit:
// the first INIT_SYNC_LOG_BURST of each kind per INIT_SYNC_LOG_WINDOW s, then
// a line with the count. While datagrams are being dropped or held back a
// line at priority 5 says so, at most once per INIT_SYNC_FLOOD_NOTE_MS.
inline constexpr int INIT_SYNC_LOG_BURST = 5;
inline constexpr int INIT_SYNC_LOG_WINDOW = 60;
inline constexpr int64_t INIT_SYNC_FLOOD_NOTE_MS = 10000;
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
// platform commands (a REQ handled in full, a FIN that counted).
bool korvex_init_sync_handle_datagram(int fd, const uint8_t *data, size_t n,
                                      const struct sockaddr_in *src);

// Adds (or replaces in place) the string member key to the JSON object text
// held in a buffer of `capacity` bytes. The text, or NULL when it cannot be
// parsed or printed; a result that does not fit leaves the text unchanged.
char *korvex_json_append(char *text, size_t capacity, const char *key, const char *value);

// Time of day of the last pairing start (set by the CAP side) and last FIN.
extern struct timeval korvex_pair_start_time;
extern struct timeval korvex_pair_fin_time;

// Writes the count lines of what the per-datagram limits held back (the
// server's stop does too).
void korvex_init_sync_logs_flush();

// Serves the waiting entries as the budget allows, through the server's
// socket; armed while a node waits.
extern struct uloop_timeout korvex_init_sync_wait_timer;

// LED off and lock released 160 s after a CAP initialisation or a REQ; the
// nodes answered and never heard from again are said.
extern struct uloop_timeout korvex_cap_init_timer;
void korvex_cap_init_timer_prepare(); // zero-filled, callback set, not armed
void korvex_cap_init_timeout_cb(struct uloop_timeout *t) noexcept;

// The CAP's mesh node list: temporary nodes being paired and the platform's
// suite nodes, kept in step with the driver's join list, and the 180 s node
// check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ubus_c.h"

enum { MESH_NODE_TEMP = 1, MESH_NODE_SUITE = 2 };

// Room for one init-sync answer: its 8-byte header and at most 2039
// characters of configuration.
inline constexpr size_t KORVEX_NODE_ANSWER_MAX = 2047;

// How long an answer's FIN may come: the RE's own time-out for the exchange.
inline constexpr int64_t KORVEX_NODE_FIN_WINDOW_MS = 160000;
// Sources a node's stored answer was sent to lately (init_sync.h).
inline constexpr int KORVEX_NODE_ANSWER_SOURCES = 8;

struct MeshNodeSource {
    uint32_t addr;   // IPv4, network order; 0: free
    uint16_t port;   // network order
    int64_t sent_ms; // monotonic ms of the last answer sent there
};

// The init-sync server's memory of the node (rules in init_sync.h). Zero at
// creation: no REQ handled yet, nothing waiting.
struct MeshNodeReq {
    int64_t done_ms;     // monotonic ms at the end of the last full handling
    uint8_t done;        // 1 once a REQ was handled in full
    uint8_t big_said;    // the answer's size was said to pass a link's limit
    uint16_t answer_len; // bytes of the answer it sent; 0: none went out
    uint8_t answer[KORVEX_NODE_ANSWER_MAX];
    MeshNodeSource sent[KORVEX_NODE_ANSWER_SOURCES];
    // The FIN the answer asks for: one counts, within the window.
    int64_t answer_ms;   // monotonic ms at which that answer went out
    uint8_t fin_due;     // 1 until a FIN counted for it
    uint8_t fin_overdue; // 1 once its missing FIN was said
    uint8_t succeeded;   // 1 once a FIN counted for it
    int64_t success_ms;  // monotonic ms of that FIN
    // One waiting entry for the CAP's budget of handlings.
    uint32_t wait_seq; // order among waiting nodes
    uint8_t wait_req;  // a REQ waits; its latest source below
    uint8_t wait_fin;  // a FIN that counts waits
    uint32_t wait_addr;
    uint16_t wait_port;
};

struct MeshNode {
    struct list_head list;
    uint8_t mac[6];
    uint8_t obssid[6]; // all zero when unknown
    char locate[64];
    int32_t last_seen; // uptime of creation or of the last lookup
    uint8_t node_kind;
    uint8_t node_status; // RE status
    MeshNodeReq req;
};

// Newest first.
extern struct list_head g_mesh_node_list;
extern uint8_t korvex_suit_node_count;
extern struct uloop_timeout korvex_node_check_timer;

inline constexpr int KORVEX_NODE_CHECK_MS = 180000;
// A node older than this many seconds at a check is gone.
inline constexpr int32_t KORVEX_NODE_MAX_SILENCE = 179;

// The first node whose mac or obssid is mac; a hit is a sign of life.
MeshNode *korvex_mesh_node_find(const uint8_t *mac);
// The same match without the sign of life: a query that does not keep a
// silent node alive.
const MeshNode *korvex_mesh_node_peek(const uint8_t *mac);
MeshNode *korvex_mesh_node_add(const uint8_t *mac, const uint8_t *obssid, const char *locate,
                               uint8_t kind);
void korvex_mesh_node_del(const uint8_t *mac);
void korvex_mesh_nodes_free();
int korvex_mesh_nodes_idle();

// macs: count MACs of 6 bytes each.
int korvex_set_suitmacs(const uint8_t *macs, int count, int action);
int korvex_suit_node_ctrl(MeshNode *node, int action);
int korvex_get_suitmacs(uint8_t *buf, uint8_t size);

int korvex_addnode(const uint8_t *mac, const uint8_t *obssid, const char *locate);
int korvex_delnode(const uint8_t *mac);

// Prepares korvex_node_check_timer (cancelled, callback set); mesh init calls it.
void korvex_node_check_timer_init();
void korvex_mesh_node_valid_check_cb(struct uloop_timeout *t);

// One line for each node whose answer went out at least min_age_ms ago and
// whose FIN never came (once per answer); the CAP's timer and the node
// check call it.
void korvex_mesh_nodes_say_missing_fin(int64_t min_age_ms);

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

// The init-sync server's memory of the node's last REQ handled in full, so
// that REQs right after it are not handled again (rule in init_sync.h).
// Zero at creation: no REQ handled yet.
struct MeshNodeReq {
    int64_t done_ms;     // monotonic ms at the end of that handling
    uint8_t done;        // 1 once a REQ was handled in full
    uint8_t resent;      // answers resent from it since
    uint16_t answer_len; // bytes of the answer it sent; 0: none went out
    uint8_t answer[KORVEX_NODE_ANSWER_MAX];
    int64_t fin_ms; // monotonic ms at the end of the last FIN handled
    uint8_t fin_done;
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

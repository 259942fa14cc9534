#include "mesh/node_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ubus_c.h"

#include "core/c_entry.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "core/led.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/mesh_lock.h"
#include "core/timebase.h"
#include "core/wlanif.h"
#include "mesh/channel.h"

LIST_HEAD(g_mesh_node_list);
uint8_t korvex_suit_node_count = 0;
struct uloop_timeout korvex_node_check_timer = {.cb = korvex_mesh_node_valid_check_cb};

namespace
{

// Clears the whole field first, so no tail of a longer old label remains. A label over 63
// characters is cut, and NULL leaves it empty.
void set_locate(MeshNode *node, const char *locate)
{
    std::memset(node->locate, 0, sizeof(node->locate));
    if (locate)
        std::snprintf(node->locate, sizeof(node->locate), "%s", locate);
}

// Unlinks and frees one node; an emptied list needs no node check.
void unlink_node(MeshNode *node)
{
    list_del(&node->list);
    std::free(node);
    if (list_empty(&g_mesh_node_list))
        uloop_timeout_cancel(&korvex_node_check_timer);
}

const char *suit_action_name(int action)
{
    switch (action) {
    case SUIT_DEL:
        return "DEL";
    case SUIT_ADD:
        return "ADD";
    default:
        return "CLR";
    }
}

} // namespace

// The cast only removes the const that the peek adds; the nodes themselves are writable. A caller
// that must not prolong a node's life has to use the peek.
MeshNode *korvex_mesh_node_find(const uint8_t *mac)
{
    auto *node = const_cast<MeshNode *>(korvex_mesh_node_peek(mac));
    if (node)
        node->last_seen = uptime();
    return node;
}

const MeshNode *korvex_mesh_node_peek(const uint8_t *mac)
{
    // The zero address names no node: it would match every node whose
    // second address is unknown (all zero).
    if (mac == nullptr || korvex_mac_is_zero(mac))
        return nullptr;
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list)
    {
        if (std::memcmp(node->mac, mac, 6) == 0 || std::memcmp(node->obssid, mac, 6) == 0)
            return node;
    }
    return nullptr;
}

// Does not look for an existing entry, so callers search first to avoid duplicates. It neither
// informs the driver nor arms the node check; korvex_addnode does both. The calloc leaves obssid
// all zero, which means unknown, when none is given.
MeshNode *korvex_mesh_node_add(const uint8_t *mac, const uint8_t *obssid, const char *locate,
                               uint8_t kind)
{
    if (mac == nullptr)
        return nullptr;
    auto *node = static_cast<MeshNode *>(std::calloc(1, sizeof(MeshNode)));
    if (node == nullptr) {
        korvex_log(LOG_ERR, "malloc failed: %s\n", korvex_strerror(errno).c_str());
        return nullptr;
    }
    node->last_seen = uptime();
    node->node_kind = kind;
    node->node_status = 0;
    std::memcpy(node->mac, mac, 6);
    set_locate(node, locate);
    if (obssid)
        std::memcpy(node->obssid, obssid, 6);
    list_add(&node->list, &g_mesh_node_list);
    return node;
}

// Changes the list only; the driver's join list keeps the node's MACs.
void korvex_mesh_node_del(const uint8_t *mac)
{
    if (MeshNode *node = korvex_mesh_node_find(mac))
        unlink_node(node);
}

void korvex_mesh_nodes_free()
{
    uloop_timeout_cancel(&korvex_node_check_timer);
    MeshNode *node, *tmp;
    // The safe form fetches the next node before the body runs, since the current one is freed
    // there.
    list_for_each_entry_safe(node, tmp, &g_mesh_node_list, list)
    {
        list_del(&node->list);
        std::free(node);
    }
}

// Status 2 and 3 count as connecting. An empty list is idle too.
int korvex_mesh_nodes_idle()
{
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list)
    {
        if (node->node_status == 2 || node->node_status == 3)
            return 0;
    }
    return 1;
}

int korvex_set_suitmacs(const uint8_t *macs, int count, int action)
{
    if (macs == nullptr || count <= 0)
        return -1;
    SuitMacsRecord rec{};
    rec.action = static_cast<uint8_t>(action);
    // Anything beyond SUIT_MACS_MAX is dropped, which also keeps the copy below inside rec.macs.
    rec.count = static_cast<uint8_t>(count < SUIT_MACS_MAX ? count : SUIT_MACS_MAX);
    std::memcpy(rec.macs, macs, static_cast<size_t>(rec.count) * 6);

    // Stays -1 when no driver table is set, so a call before mesh init reports failure instead of
    // following a null pointer.
    int ret = -1;
    if (korvex_mesh_ops && korvex_mesh_ops->set_suitmacs)
        ret = korvex_mesh_ops->set_suitmacs(korvex_mesh_ifname, &rec);
    if (ret == -1) {
        korvex_log(LOG_ERR, "set_suitmacs to wifi driver failed!\n");
        return -1;
    }
    korvex_log(LOG_INFO, "ctrl[%d] temporary suit node %s succeed!\n", action, ether_sprintf(macs));
    return 0;
}

// Sends the node's one or two addresses as a single record, so both are added or removed by one
// driver call. The list itself is not touched.
int korvex_suit_node_ctrl(MeshNode *node, int action)
{
    if (node == nullptr)
        return -1;
    if (action != SUIT_DEL && action != SUIT_ADD && action != SUIT_CLR) {
        korvex_log(LOG_ERR, "Invalid action=%d\n", action);
        return -1;
    }
    uint8_t slots[2][6] = {};
    int count = 1;
    std::memcpy(slots[0], node->mac, 6);
    if (!korvex_mac_is_zero(node->obssid)) {
        std::memcpy(slots[1], node->obssid, 6);
        count = 2;
    }
    int ret = korvex_set_suitmacs(&slots[0][0], count, action);
    korvex_log(LOG_INFO,
               "%s suit node: " KORVEX_MAC_FMT_LOWER ", obssid " KORVEX_MAC_FMT_LOWER " %s!\n",
               suit_action_name(action), KORVEX_MAC_ARGS(slots[0]), KORVEX_MAC_ARGS(slots[1]),
               ret == 0 ? "succeed" : "failed");
    return ret;
}

// Adds each suite node to the list and packs its addresses into buf without gaps. The result is
// the number of MACs, while korvex_suit_node_count gets the number of nodes: two peers, one of
// them with a second address, fill 18 bytes and give 3 and 2.
int korvex_get_suitmacs(uint8_t *buf, uint8_t size)
{
    if (buf == nullptr || size == 0)
        return -1;
    char answer[128] = {};
    if (!get_cmd_result("ostrel mesh_suites", answer, sizeof(answer))) {
        korvex_log(LOG_ERR, "ostrel mesh_suites, failed!\n");
        return -1;
    }
    // Output that does not start with a number parses as 0 and is treated as no suite.
    long total = std::strtol(answer, nullptr, 10);
    if (total <= 0) {
        korvex_log(LOG_INFO, "Not meshSuites, return!\n");
        return 0;
    }

    // The driver's join list takes ten MACs; a larger buffer holds no more.
    const size_t room = size < SUIT_MACS_MAX * 6 ? size : SUIT_MACS_MAX * 6;
    size_t used = 0;
    int nodes = 0;
    for (long peer = 1; peer <= total && peer <= SUIT_MACS_MAX && used + 6 <= room; peer++) {
        std::string cmd = "tolvik peer" + std::to_string(peer) + " wl0 2>/dev/null";
        std::memset(answer, 0, sizeof(answer));
        if (!get_cmd_result(cmd, answer, sizeof(answer)) || std::strlen(answer) < 17) {
            korvex_log(LOG_ERR, "%s failed, maybe suitmacs not set!\n", cmd.c_str());
            // An absent or short answer ends the scan, so peers after a gap are not read; a
            // malformed or duplicate MAC skips just that peer.
            break;
        }
        uint8_t mac[6] = {};
        if (!korvex_parse_mac(answer, mac)) {
            korvex_log(LOG_ERR, "Invalid macstr in suitmacs<%s>, not add to suits!\n", answer);
            continue;
        }
        // Matches either address of a listed node, so a peer already known by its second address
        // is skipped as well.
        if (korvex_mesh_node_find(mac)) {
            korvex_log(LOG_ERR, "duplicate suit mac: %s\n", answer);
            continue;
        }
        // used moves on only after the second address is settled, by 6 or by 12. With room for 60
        // bytes and 54 used, this MAC fills bytes 54 to 59; 54 + 12 exceeds 60, so the second
        // address is left out.
        std::memcpy(buf + used, mac, 6);

        cmd = "tolvik peer" + std::to_string(peer) + " wl2 2>/dev/null";
        std::memset(answer, 0, sizeof(answer));
        uint8_t obssid[6] = {};
        bool has_obssid = false;
        if (get_cmd_result(cmd, answer, sizeof(answer)) && std::strlen(answer) == 17) {
            if (korvex_parse_mac(answer, obssid))
                has_obssid = true;
            else
                korvex_log(LOG_ERR, "Invalid macstr in suitmacs<%s>, not add to suits!\n", answer);
        }
        // A peer whose MAC takes the last free slot joins by that MAC alone.
        if (has_obssid && used + 12 > room)
            has_obssid = false;

        korvex_mesh_node_add(mac, has_obssid ? obssid : nullptr, nullptr, MESH_NODE_SUITE);
        if (has_obssid) {
            std::memcpy(buf + used + 6, obssid, 6);
            korvex_log(LOG_INFO,
                       "suit mac[%d] = " KORVEX_MAC_FMT_LOWER ", obssid = " KORVEX_MAC_FMT_LOWER
                       "\n",
                       static_cast<int>(peer - 1), KORVEX_MAC_ARGS(mac), KORVEX_MAC_ARGS(obssid));
            used += 12;
        } else {
            korvex_log(LOG_INFO, "suit mac[%d] = " KORVEX_MAC_FMT_LOWER ", obssid = null\n",
                       static_cast<int>(peer - 1), KORVEX_MAC_ARGS(mac));
            used += 6;
        }
        nodes++;
    }
    korvex_log(LOG_INFO, "Suit nodes %d\n", nodes);
    korvex_suit_node_count = static_cast<uint8_t>(nodes);
    return static_cast<int>(used / 6);
}

int korvex_addnode(const uint8_t *mac, const uint8_t *obssid, const char *locate)
{
    if (mac == nullptr || locate == nullptr)
        return -1;
    MeshNode *node = korvex_mesh_node_find(mac);
    if (node) {
        std::memcpy(node->mac, mac, 6);
        std::memcpy(node->obssid, obssid ? obssid : KORVEX_ZERO_MAC, 6);
        set_locate(node, locate);
        // Its next REQ is handled in full: the answer kept may carry the
        // old label.
        node->req.done = 0;
    } else {
        node = korvex_mesh_node_add(mac, obssid, locate, MESH_NODE_TEMP);
        if (node == nullptr) {
            const uint8_t *o = obssid ? obssid : KORVEX_ZERO_MAC;
            korvex_log(LOG_ERR,
                       "add new node " KORVEX_MAC_FMT_LOWER ", obssid = " KORVEX_MAC_FMT_LOWER
                       " failed!\n",
                       KORVEX_MAC_ARGS(mac), KORVEX_MAC_ARGS(o));
            return -1;
        }
    }
    if (korvex_dfs_channel() == 1) {
        korvex_cac_ctrl("disable");
        korvex_channel_modify();
    }
    uloop_timeout_set(&korvex_node_check_timer, KORVEX_NODE_CHECK_MS);
    return korvex_suit_node_ctrl(node, SUIT_ADD);
}

// Deleting an unknown node counts as success. A suite node stays in both the list and the driver,
// with only its status reset.
int korvex_delnode(const uint8_t *mac)
{
    if (mac == nullptr)
        return -1;
    MeshNode *node = korvex_mesh_node_find(mac);
    if (node == nullptr) {
        korvex_log(LOG_INFO, "%s is not exist don't del!", ether_sprintf(mac));
        return 0;
    }
    // Must precede the idle test, or this node's own status 2 or 3 would keep the light and the
    // lock as they are.
    node->node_status = 0;
    if (korvex_mesh_nodes_idle() == 1 && korvex_mesh_lock_check() != -1) {
        korvex_log(LOG_INFO, "%s: no node is connecting, led off\n", "korvex_delnode");
        switch_conning_light(CONN_LIGHT_FINISH);
        korvex_cac_ctrl("enable");
        korvex_mesh_unlock();
    }
    if (node->node_kind == MESH_NODE_SUITE) {
        korvex_log(LOG_INFO, "%s is not tmp node, don't del!", ether_sprintf(mac));
        return 0;
    }
    // The driver call reads the addresses from the node, so it has to come before the node is
    // freed.
    int ret = korvex_suit_node_ctrl(node, SUIT_DEL);
    unlink_node(node);
    return ret;
}

void korvex_node_check_timer_init()
{
    uloop_timeout_cancel(&korvex_node_check_timer);
    korvex_node_check_timer.cb = korvex_mesh_node_valid_check_cb;
}

namespace
{

void node_check()
{
    korvex_mesh_nodes_say_missing_fin(KORVEX_NODE_FIN_WINDOW_MS);
    int32_t now = uptime();
    int connecting = 0;
    MeshNode *node, *tmp;
    list_for_each_entry_safe(node, tmp, &g_mesh_node_list, list)
    {
        // 179, not 180: a node silent for exactly 180 s at a check is gone.
        if (node->last_seen + KORVEX_NODE_MAX_SILENCE < now) {
            if (node->node_kind == MESH_NODE_TEMP) {
                korvex_suit_node_ctrl(node, SUIT_DEL);
                list_del(&node->list);
                std::free(node);
            } else {
                node->node_status = 0;
            }
        } else if (node->node_status == 2 || node->node_status == 3) {
            connecting++;
        }
    }
    if (connecting == 0 && korvex_mesh_lock_check() != -1) {
        korvex_log(LOG_DEBUG, "%s: no node is connecting, led off\n",
                   "korvex_mesh_node_valid_check_cb");
        switch_conning_light(CONN_LIGHT_FINISH);
        korvex_mesh_unlock();
        korvex_cac_ctrl("enable");
    }
}

} // namespace

void korvex_mesh_nodes_say_missing_fin(int64_t min_age_ms)
{
    int64_t now = korvex_monotonic_ms();
    MeshNode *node;
    list_for_each_entry(node, &g_mesh_node_list, list)
    {
        MeshNodeReq &r = node->req;
        if (!r.fin_due || r.fin_overdue || now - r.answer_ms < min_age_ms)
            continue;
        r.fin_overdue = 1;
        korvex_log(LOG_WARNING,
                   "no INIT_SYNC_MSG_FIN from %s: its configuration went out %lld s ago\n",
                   ether_sprintf(node->mac), static_cast<long long>((now - r.answer_ms) / 1000));
    }
}

void korvex_mesh_node_valid_check_cb(struct uloop_timeout *)
{
    // A check cut short by a failed allocation still re-arms the timer.
    korvex_c_entry("node check", node_check);
    // A uloop timeout fires once, so each run must set the next one. This happens even when the
    // check has emptied the list.
    uloop_timeout_set(&korvex_node_check_timer, KORVEX_NODE_CHECK_MS);
}

#include "discovery/bus_object.h"

#include "core/c_entry.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/utf8.h"
#include "discovery/agent_list.h"
#include "discovery/button.h"
#include "mesh/local_config.h"
#include "mesh/re_join_start.h"

#include <cstring>
#include <netinet/ether.h>

// This covers the built-in default only. AgentListSetLimit may raise the bound at run time, and
// then reply_too_large stops the oversized reply.
static_assert(AGENT_LIST_DEFAULT_MAX <= DISCOVERY_REPLY_AGENTS_MAX / 2,
              "KORVEX_AGENT_LIST_MAX: a full list's status reply must stay well inside the bus "
              "message limit");

// Methods in the object's published order.
static const struct ubus_method discoveryMethods[] = {
    UBUS_METHOD("update_agent", DiscoveryUpdateAgent, updateAgentPolicy),
    UBUS_METHOD_NOARG("start_mesh", start_mesh),
    UBUS_METHOD_NOARG("status", DiscoveryStatus),
    UBUS_METHOD_NOARG("debug", DiscoveryDebug),
    UBUS_METHOD("update_cap", korvex_update_cap, updateCapPolicy),
    UBUS_METHOD_NOARG("relist", DiscoveryRelist),
    UBUS_METHOD("add_node", DiscoveryAddNode, meshNodePolicy),
    UBUS_METHOD("del_node", DiscoveryDelNode, meshNodePolicy),
    UBUS_METHOD_NOARG("ip_changed", korvex_ubus_ip_changed),
    UBUS_METHOD("bh_change", korvex_ubus_bh_change, bhChangePolicy),
};

struct ubus_object_type discoveryObjectType =
    UBUS_OBJECT_TYPE("korvex-discovery", discoveryMethods);

struct ubus_object discoveryObject = [] {
    // The empty braces zero the object, so the fields not assigned below start at zero or null.
    struct ubus_object o {
    };
    o.name = "korvex-discovery";
    o.type = &discoveryObjectType;
    o.methods = discoveryMethods;
    o.n_methods = discoveryObjectType.n_methods;
    return o;
}();

namespace
{

// 32-bit uptimes go out as int64, sign-extended.
int add_s64(const char *name, int32_t v)
{
    // For example, -1 becomes 0xffffffffffffffff, which a reader taking the value as int64 sees as
    // -1 again.
    return blobmsg_add_u64(&discoveryReplyBuf, name,
                           static_cast<uint64_t>(static_cast<int64_t>(v)));
}

int add_s32(const char *name, int32_t v)
{
    // The cast keeps the bit pattern: -56 travels as 4294967240, and the reader has to take it as
    // a signed 32-bit value.
    return blobmsg_add_u32(&discoveryReplyBuf, name, static_cast<uint32_t>(v));
}

// Text that came from a probe or a bus caller: valid UTF-8 goes out as it
// is, anything else repaired (core/utf8.h), so that the reply stays JSON.
// The agent list keeps the bytes as they came.
int add_outside_text(const char *name, const char *text)
{
    if (korvex_utf8_valid(text))
        return blobmsg_add_string(&discoveryReplyBuf, name, text);
    return blobmsg_add_string(&discoveryReplyBuf, name, korvex_utf8_repair(text).c_str());
}

} // namespace

const struct blobmsg_policy updateAgentPolicy[__UPDATE_AGENT_MAX] = {
    {"mac", BLOBMSG_TYPE_STRING},      {"rssi", BLOBMSG_TYPE_INT32},
    {"node_type", BLOBMSG_TYPE_INT32}, {"ssid", BLOBMSG_TYPE_STRING},
    {"model", BLOBMSG_TYPE_STRING},    {"obssid", BLOBMSG_TYPE_STRING},
    {"mesh_ver", BLOBMSG_TYPE_INT32},  {"need_sync", BLOBMSG_TYPE_INT32},
};

namespace
{

int update_agent(struct blob_attr *msg)
{
    struct blob_attr *tb[__UPDATE_AGENT_MAX];
    // tb needs no initialiser because blobmsg_parse clears it first. A null message therefore
    // leaves every entry null and is refused by the test below.
    blobmsg_parse(updateAgentPolicy, __UPDATE_AGENT_MAX, tb, msg ? blob_data(msg) : nullptr,
                  msg ? blob_len(msg) : 0);
    // obssid and mesh_ver are left out here because they are optional and get zero defaults
    // further down.
    if (!tb[UPDATE_AGENT_MAC] || !tb[UPDATE_AGENT_RSSI] || !tb[UPDATE_AGENT_NODE_TYPE] ||
        !tb[UPDATE_AGENT_SSID] || !tb[UPDATE_AGENT_MODEL] || !tb[UPDATE_AGENT_NEED_SYNC]) {
        korvex_log(LOG_ERR, "Invalid argument\n");
        return UBUS_STATUS_INVALID_ARGUMENT;
    }

    int rssi = static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_AGENT_RSSI]));
    const char *mac_str = blobmsg_get_string(tb[UPDATE_AGENT_MAC]);
    struct ether_addr mac;
    // The zero test is on the text: other spellings of the zero address pass.
    if (!ether_aton_r(mac_str, &mac) || strncmp(mac_str, "00:00:00:00:00:00", 17) == 0) {
        korvex_log(LOG_ERR, "MAC %s in wrong format\n", mac_str);
        return UBUS_STATUS_INVALID_ARGUMENT;
    }

    // Always an obssid, all zero when absent or malformed.
    struct ether_addr obssid {
    };
    if (tb[UPDATE_AGENT_OBSSID]) {
        // Parsed into a separate variable so that a malformed text cannot leave part of an address
        // in obssid.
        struct ether_addr parsed;
        if (ether_aton_r(blobmsg_get_string(tb[UPDATE_AGENT_OBSSID]), &parsed))
            obssid = parsed;
    }
    int mesh_ver = tb[UPDATE_AGENT_MESH_VER]
                       ? static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_AGENT_MESH_VER]))
                       : 0;

    AddNewAgentToList(mac.ether_addr_octet, rssi,
                      static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_AGENT_NODE_TYPE])),
                      blobmsg_get_string(tb[UPDATE_AGENT_SSID]),
                      blobmsg_get_string(tb[UPDATE_AGENT_MODEL]), obssid.ether_addr_octet, mesh_ver,
                      static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_AGENT_NEED_SYNC])));
    // OK means only that the message was well formed. The list may still drop the report without
    // telling, for example one of node type 0 with RSSI 40, which is not above the threshold.
    return UBUS_STATUS_OK;
}

} // namespace

int DiscoveryUpdateAgent(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                         const char *, struct blob_attr *msg)
{
    return korvex_c_entry("update_agent", static_cast<int>(UBUS_STATUS_UNKNOWN_ERROR),
                          [&] { return update_agent(msg); });
}

namespace
{

// One agent's table of the status reply; false when a blobmsg call failed.
bool add_status_agent(const AgentInfo *a)
{
    // The table has no name because agents sit directly at the top level of the status reply. t is
    // a cookie holding an offset, not an address, so it stays valid when the adds below make the
    // buffer grow and move.
    void *t = blobmsg_open_table(&discoveryReplyBuf, nullptr);
    if (!t)
        return false;
    int err = 0;
    err |= blobmsg_add_string(&discoveryReplyBuf, "mac", korvex_mac_text(a->mac).c_str());
    err |= add_s32("rssi", a->rssi);
    err |= blobmsg_add_string(&discoveryReplyBuf, "obssid", korvex_mac_text(a->obssid).c_str());
    err |= add_s32("mesh_ver", a->mesh_ver);
    err |= add_s32("need_sync", a->need_sync);
    err |= blobmsg_add_string(&discoveryReplyBuf, "status", "idle");
    err |= add_s64("first_uptime", a->first_uptime);
    err |= add_s64("latest_uptime", a->latest_uptime);
    // Closed even after a failed add, so that the buffer's head returns to the enclosing level;
    // the collected err still reports the failure.
    blobmsg_close_table(&discoveryReplyBuf, t);
    return err == 0;
}

bool add_relist_agent(const AgentInfo *a)
{
    void *t = blobmsg_open_table(&discoveryReplyBuf, nullptr);
    if (!t)
        return false;
    int err = 0;
    err |= blobmsg_add_string(&discoveryReplyBuf, "mac", korvex_mac_text(a->mac).c_str());
    // The driver's scale to dBm; any 32-bit value from the bus wraps, never overflows.
    err |= add_s32("rssi", static_cast<int32_t>(static_cast<int64_t>(a->rssi) - 96));
    err |= add_outside_text("ssid", a->ssid);
    err |= blobmsg_add_string(&discoveryReplyBuf, "obssid", korvex_mac_text(a->obssid).c_str());
    err |= add_outside_text("model", a->model);
    err |= add_s32("nodetype", a->node_type);
    err |= add_s32("mesh_ver", a->mesh_ver);
    blobmsg_close_table(&discoveryReplyBuf, t);
    return err == 0;
}

bool reply_too_large()
{
    // blobmsg keeps head at the innermost open table or array. Inside relist's loop this measures
    // the array so far, and the whole reply only once the array is closed. A length of exactly
    // DISCOVERY_REPLY_MAX still passes.
    return blob_len(discoveryReplyBuf.head) > DISCOVERY_REPLY_MAX;
}

} // namespace

int DiscoveryBuildStatusReply()
{
    if (blob_buf_init(&discoveryReplyBuf, 0) != 0)
        return DISCOVERY_REPLY_BUILD_FAILED;
    int count = 0;
    const AgentInfo *a;
    list_for_each_entry(a, &agentInfoHead, list)
    {
        if (!add_status_agent(a))
            return DISCOVERY_REPLY_BUILD_FAILED;
        if (reply_too_large())
            return DISCOVERY_REPLY_TOO_LARGE;
        ++count;
    }
    if (add_s32("count", count) != 0 || add_s64("current_uptime", uptime()) != 0)
        return DISCOVERY_REPLY_BUILD_FAILED;
    return reply_too_large() ? DISCOVERY_REPLY_TOO_LARGE : DISCOVERY_REPLY_OK;
}

int DiscoveryStatus(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                    const char *, struct blob_attr *)
{
    return korvex_c_entry("status", static_cast<int>(UBUS_STATUS_UNKNOWN_ERROR), [&] {
        return korvex_bus_send_reply(ctx, req, "status", DiscoveryBuildStatusReply());
    });
}

int DiscoveryBuildRelistReply()
{
    if (blob_buf_init(&discoveryReplyBuf, 0) != 0)
        return DISCOVERY_REPLY_BUILD_FAILED;
    void *arr = blobmsg_open_array(&discoveryReplyBuf, "relist");
    if (!arr)
        return DISCOVERY_REPLY_BUILD_FAILED;
    const AgentInfo *a;
    list_for_each_entry(a, &agentInfoHead, list)
    {
        if (a->node_type == 0 || !a->need_sync)
            continue;
        if (!add_relist_agent(a))
            return DISCOVERY_REPLY_BUILD_FAILED;
        if (reply_too_large())
            return DISCOVERY_REPLY_TOO_LARGE;
    }
    blobmsg_close_array(&discoveryReplyBuf, arr);
    return reply_too_large() ? DISCOVERY_REPLY_TOO_LARGE : DISCOVERY_REPLY_OK;
}

int DiscoveryRelist(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                    const char *, struct blob_attr *)
{
    return korvex_c_entry("relist", static_cast<int>(UBUS_STATUS_UNKNOWN_ERROR), [&] {
        return korvex_bus_send_reply(ctx, req, "relist", DiscoveryBuildRelistReply());
    });
}

int DiscoveryDebug(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                   const char *, struct blob_attr *)
{
    return korvex_c_entry("debug", static_cast<int>(UBUS_STATUS_UNKNOWN_ERROR), [&] {
        debug = debug ? 0 : 1;
        int built = DISCOVERY_REPLY_BUILD_FAILED;
        if (blob_buf_init(&discoveryReplyBuf, 0) == 0 &&
            blobmsg_add_string(&discoveryReplyBuf, "debug", debug ? "enable" : "disable") == 0)
            built = DISCOVERY_REPLY_OK;
        return korvex_bus_send_reply(ctx, req, "debug", built);
    });
}

int wlanNewAgnetEventInit(struct ubus_context *ctx)
{
    int ret = ubus_add_object(ctx, &discoveryObject);
    // On failure the timers are left as they were, without the callbacks set below.
    if (ret != 0) {
        korvex_log(LOG_ERR, "Failed to add object: %s\n", ubus_strerror(ret));
        return -1;
    }
    // Clearing also resets pending, which AddNewAgentToList tests before arming the timer. It must
    // not happen while a timer is armed, because uloop would still have it linked in its list.
    memset(&agentDetectTimer, 0, sizeof agentDetectTimer);
    memset(&ledBlinkTimer, 0, sizeof ledBlinkTimer);
    // Neither timer is started here: the first accepted report arms ageing, which then re-arms
    // itself while agents remain.
    agentDetectTimer.cb = AgentExistDetect;
    ledBlinkTimer.cb = stopLEDBlink;
    return 1;
}

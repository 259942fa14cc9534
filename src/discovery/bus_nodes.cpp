// The bus methods add_node and del_node: a node is named by the bus, the
// node list (mesh) keeps it, and the agent list supplies an obssid the
// caller did not give.
#include "discovery/bus_object.h"

#include <cstring>
#include <netinet/ether.h>

#include "core/c_entry.h"
#include "core/stat_log.h"
#include "core/log.h"
#include "core/mac.h"
#include "discovery/agent_list.h"
#include "mesh/node_list.h"

const struct blobmsg_policy meshNodePolicy[__MESH_NODE_MAX] = {
    {"mac", BLOBMSG_TYPE_STRING},
    {"locate", BLOBMSG_TYPE_STRING},
    {"obssid", BLOBMSG_TYPE_STRING},
};

namespace
{

// The members of an add_node or del_node message and its node MAC. 0, or
// the status to answer once the reason is logged: the MAC (and with
// need_locate the locate) missing, or the MAC malformed.
int parse_node_msg(struct blob_attr *msg, bool need_locate, struct blob_attr **tb, uint8_t *mac)
{
    if (msg)
        blobmsg_parse(meshNodePolicy, __MESH_NODE_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[MESH_NODE_MAC] || (need_locate && !tb[MESH_NODE_LOCATE])) {
        korvex_log(LOG_ERR, need_locate ? "Cannot find node mac or locate in message\n"
                                        : "Cannot find node mac in message\n");
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    const char *text = blobmsg_get_string(tb[MESH_NODE_MAC]);
    struct ether_addr ea;
    if (ether_aton_r(text, &ea) == nullptr) {
        korvex_log(LOG_ERR, "mac:%s format error\n", text);
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    std::memcpy(mac, ea.ether_addr_octet, 6);
    return 0;
}

int add_node(struct blob_attr *msg)
{
    struct blob_attr *tb[__MESH_NODE_MAX] = {};
    uint8_t mac[6];
    if (int st = parse_node_msg(msg, true, tb, mac))
        return st;

    uint8_t obssid[6] = {};
    struct ether_addr given;
    if (tb[MESH_NODE_OBSSID] && ether_aton_r(blobmsg_get_string(tb[MESH_NODE_OBSSID]), &given))
        std::memcpy(obssid, given.ether_addr_octet, 6);
    if (korvex_mac_is_zero(obssid)) {
        if (const uint8_t *known = AgentGetObssid(mac))
            std::memcpy(obssid, known, 6);
    }
    const char *locate = blobmsg_get_string(tb[MESH_NODE_LOCATE]);
    if (locate[0] == '\0')
        locate = "default";

    korvex_addnode(mac, obssid, locate);
    korvex_stat_log("%s=%s:%s", "mesh.re.conn.type", "wireless", "1");
    return 0;
}

int del_node(struct blob_attr *msg)
{
    struct blob_attr *tb[__MESH_NODE_MAX] = {};
    uint8_t mac[6];
    if (int st = parse_node_msg(msg, false, tb, mac))
        return st;
    korvex_delnode(mac);
    return 0;
}

} // namespace

int DiscoveryAddNode(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                     const char *, struct blob_attr *msg)
{
    return korvex_c_entry("add_node", static_cast<int>(UBUS_STATUS_UNKNOWN_ERROR),
                          [&] { return add_node(msg); });
}

int DiscoveryDelNode(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                     const char *, struct blob_attr *msg)
{
    return korvex_c_entry("del_node", static_cast<int>(UBUS_STATUS_UNKNOWN_ERROR),
                          [&] { return del_node(msg); });
}

// The bus object "korvex-discovery": the method table with every argument
// policy, the shared reply buffer and the discovery handlers.
#pragma once

#include <libubus.h>
#include <libubox/blobmsg.h>

extern struct blob_buf discoveryReplyBuf;
extern struct ubus_object discoveryObject;
extern struct ubus_object_type discoveryObjectType;

// Argument policies, in the order of their members. Handlers of other areas
// parse their messages with these same tables.
enum {
    UPDATE_AGENT_MAC,
    UPDATE_AGENT_RSSI,
    UPDATE_AGENT_NODE_TYPE,
    UPDATE_AGENT_SSID,
    UPDATE_AGENT_MODEL,
    UPDATE_AGENT_OBSSID,
    UPDATE_AGENT_MESH_VER,
    UPDATE_AGENT_NEED_SYNC,
    __UPDATE_AGENT_MAX
};
extern const struct blobmsg_policy updateAgentPolicy[__UPDATE_AGENT_MAX];

enum { UPDATE_CAP_MAC, UPDATE_CAP_BAND, __UPDATE_CAP_MAX };
extern const struct blobmsg_policy updateCapPolicy[__UPDATE_CAP_MAX];

// add_node and del_node share one table.
enum { MESH_NODE_MAC, MESH_NODE_LOCATE, MESH_NODE_OBSSID, __MESH_NODE_MAX };
extern const struct blobmsg_policy meshNodePolicy[__MESH_NODE_MAX];

enum { BH_CHANGE_IFNAME, __BH_CHANGE_MAX };
extern const struct blobmsg_policy bhChangePolicy[__BH_CHANGE_MAX];

int discovery_update_agent(struct ubus_context *ctx, struct ubus_object *obj,
                           struct ubus_request_data *req, const char *method,
                           struct blob_attr *msg);
int discovery_status(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int discovery_debug(struct ubus_context *ctx, struct ubus_object *obj,
                    struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int discovery_relist(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);

// Fills discoveryReplyBuf with the reply of status / relist (used by the
// handlers, and by tests and benchmarks that look at the bytes).
void discovery_build_status_reply();
void discovery_build_relist_reply();

// Registers the object and prepares the two discovery timers: 1, or -1.
int wlanNewAgnetEventInit(struct ubus_context *ctx);

// The bus object "korvex-discovery": the method table and the discovery
// handlers with their argument policies (the reply buffer is in core/bus.h).
#pragma once

#include "core/bus.h"

// Argument policies, in the order of their members.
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

// add_node and del_node share one table.
enum { MESH_NODE_MAC, MESH_NODE_LOCATE, MESH_NODE_OBSSID, __MESH_NODE_MAX };
extern const struct blobmsg_policy meshNodePolicy[__MESH_NODE_MAX];

extern struct ubus_object discoveryObject;
extern struct ubus_object_type discoveryObjectType;

int DiscoveryUpdateAgent(struct ubus_context *ctx, struct ubus_object *obj,
                         struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int DiscoveryStatus(struct ubus_context *ctx, struct ubus_object *obj,
                    struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int DiscoveryDebug(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                   const char *method, struct blob_attr *msg);
int DiscoveryRelist(struct ubus_context *ctx, struct ubus_object *obj,
                    struct ubus_request_data *req, const char *method, struct blob_attr *msg);

// add_node (the MAC and locate required; without an obssid the agent list's
// is taken) and del_node (the MAC required): status 0, or 2 when the MAC is
// missing or malformed.
int DiscoveryAddNode(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int DiscoveryDelNode(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);

// status, relist and debug reply through korvex_bus_send_reply. Each handler
// declared here answers UBUS_STATUS_UNKNOWN_ERROR, with one line at
// priority 3 ("<method>: out of memory"), when its body threw.

// Fills discoveryReplyBuf with the reply of status / relist (used by the
// handlers, and by tests and benchmarks that look at the bytes). Building
// stops, leaving a partial reply, at the first blobmsg call that fails or
// once the reply has passed DISCOVERY_REPLY_MAX.
int DiscoveryBuildStatusReply();
int DiscoveryBuildRelistReply();

// Registers the object and prepares the two discovery timers: 1, or -1.
int wlanNewAgnetEventInit(struct ubus_context *ctx);

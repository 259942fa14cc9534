// The bus object "korvex-discovery": the method table and the discovery
// handlers (the policies and the reply buffer are in core/bus.h).
#pragma once

#include "core/bus.h"

extern struct ubus_object discoveryObject;
extern struct ubus_object_type discoveryObjectType;

int discovery_update_agent(struct ubus_context *ctx, struct ubus_object *obj,
                           struct ubus_request_data *req, const char *method,
                           struct blob_attr *msg);
int discovery_status(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int discovery_debug(struct ubus_context *ctx, struct ubus_object *obj,
                    struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int discovery_relist(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);

// add_node (the MAC and locate required; without an obssid the agent list's
// is taken) and del_node (the MAC required): status 0, or 2 when the MAC is
// missing or malformed.
int korvex_ubus_add_node(struct ubus_context *ctx, struct ubus_object *obj,
                         struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int korvex_ubus_del_node(struct ubus_context *ctx, struct ubus_object *obj,
                         struct ubus_request_data *req, const char *method, struct blob_attr *msg);

// status, relist and debug reply through discovery_send_reply. Each handler
// declared here answers UBUS_STATUS_UNKNOWN_ERROR, with one line at
// priority 3 ("<method>: out of memory"), when its body threw.

// Fills discoveryReplyBuf with the reply of status / relist (used by the
// handlers, and by tests and benchmarks that look at the bytes). Building
// stops, leaving a partial reply, at the first blobmsg call that fails or
// once the reply has passed DISCOVERY_REPLY_MAX.
int discovery_build_status_reply();
int discovery_build_relist_reply();

// Registers the object and prepares the two discovery timers: 1, or -1.
int wlanNewAgnetEventInit(struct ubus_context *ctx);

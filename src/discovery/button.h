// The pairing button: the bus method start_mesh picks the strongest recent
// candidate that is not yet on the node list (one listed but not paired only
// when no other is left, a paired one never) and starts adding it, so quick
// presses for several new REs add each of them once.
#pragma once

#include <cstdint>

struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

int korvex_handle_keypress(const uint8_t mac[6], const uint8_t obssid[6], const char *locate);
int start_mesh(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
               blob_attr *msg);

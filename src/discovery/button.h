// The pairing button: the bus method start_mesh picks the strongest recent
// candidate and starts adding it.
#pragma once

#include <cstdint>

struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

int korvex_handle_keypress(const uint8_t mac[6], const uint8_t obssid[6], const char *locate);
int start_mesh(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
               blob_attr *msg);

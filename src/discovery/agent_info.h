// The record of one agent, shared by the list, its index and its pairing
// triggers.
#pragma once

#include "core/ubus_c.h"

#include <cstdint>

struct AgentInfo {
    uint8_t mac[6];
    int32_t rssi;
    uint8_t obssid[6];
    int32_t mesh_ver;
    int32_t first_uptime;
    int32_t latest_uptime;
    int32_t node_type;
    char ssid[33];
    char model[17];
    uint8_t re_config_requested;
    uint8_t need_sync;
    struct list_head list;
    // Place in the report-order list of its kind (heard once, or again);
    // unlinked (null) only for a record that this module did not create.
    struct list_head heard;
    uint8_t heard_again;
};

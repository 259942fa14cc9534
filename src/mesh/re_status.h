// RE status values of a node being paired, and their report to the mesh
// script and to the cloud sync service on the bus.
#pragma once

#include <cstdint>

#include "core/ubus_c.h"

enum {
    RE_STATUS_IDLE = 0,
    RE_STATUS_INIT = 1,
    RE_STATUS_CONNECTED = 2,
    RE_STATUS_SYNCD = 3,
    RE_STATUS_SUCCESS = 4,
    RE_STATUS_FAILED = 5,
};

struct ReStatusEntry {
    uint32_t status;
    const char *text;
};
// Ends with the sentinel {0xFFFFFFFF, "null"}.
extern const ReStatusEntry re_status_table[];

inline constexpr const char *KORVEX_MQTT_OBJECT = "qv_info_sync_mqtt";
inline constexpr const char *KORVEX_MQTT_METHOD = "re_status";
inline constexpr int KORVEX_MQTT_TIMEOUT_MS = 5000;

const char *re_status2str(uint32_t status);
int korvex_re_status_change(const uint8_t *mac, uint8_t status);
int korvex_mqtt_ubus_re_status_send(const uint8_t *mac, int32_t status);

// The socket of every bus connection the daemon opens, its own and the
// status reports': the build's KORVEX_UBUS_SOCKET, or nullptr (libubus's own
// default) when the build names none.
const char *korvex_ubus_socket();

// One call of another object's method over a connection of its own;
// -1, or the call's status code (0 success).
int ubus_call(const char *path, const char *method, struct blob_attr *msg, int timeout,
              ubus_data_handler_t cb);

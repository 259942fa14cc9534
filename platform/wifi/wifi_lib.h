// Internals of the simulated library shared by its operation and event parts.
#pragma once

#include "sim_common.h"

#define KORVEX_WIFI_EXPORT __attribute__((visibility("default")))

namespace korvex_wifi
{

// True while /etc/sim/wifi/fail/<op> exists.
bool op_fails(const char *op);
// Appends one line (already JSON) to /var/log/wifi-ops.
void log_op(const std::string &line);
// Hands an event to another router's subscriber without waiting for its ack:
// a driver operation must not stall on a peer that is busy or absent.
bool send_event_nowait(const std::string &sock_path, const Event &ev);

} // namespace korvex_wifi

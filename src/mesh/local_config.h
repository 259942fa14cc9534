// The CAP's own backhaul settings, read from UCI, and the two bus methods
// through which other processes report that they changed.
#pragma once

#include <cstdint>

#include "core/ubus_c.h"

#include "mesh/backhaul_config.h"

// Filled by korvex_config_init; `channel` is written by the encoder.
extern BackhaulConfig korvex_local_config;
// 1 only while korvex_local_config holds a complete read.
extern uint8_t korvex_local_config_valid;

// 0: valid; 1: the CAP is not set up yet; -1: a read failed.
// "current node not initted yet" and "backhaul not configured!" are each
// written at most KORVEX_CONFIG_LOG_BURST times per KORVEX_CONFIG_LOG_WINDOW
// seconds, then counted.
int korvex_config_init();
inline constexpr int KORVEX_CONFIG_LOG_BURST = 5;
inline constexpr int KORVEX_CONFIG_LOG_WINDOW = 60;
// Says what was held back; the next line starts a new window (mesh shutdown).
void korvex_config_log_reset();
// 1 when quorvane.common.INITTED starts with "YES" in any case. Thread-safe.
int korvex_is_initted();
// 0 after setting the netmode from quorvane.common.NETMODE, -1 otherwise.
int korvex_get_netmode();
// Fills ssid_bh, pswd_bh and mgmt_bh. 0, 1 (no backhaul configured) or -1.
int korvex_get_uci_config(BackhaulConfig *cfg);
// network.lan.ipaddr as 4 bytes in network byte order. 0 or -1.
int korvex_get_localip(uint32_t *addr);
void korvex_ip_changed();
// 0, or -1 for a NULL name or one of 32 characters or more.
int korvex_bh_changed(const char *ifname);
// How many korvex_bh_changed calls returned 0: the platform said the
// backhaul changed (with the same name too), so whatever waits for the
// backhaul to be configured may try again at once.
uint32_t korvex_bh_change_count();

// Bus methods "ip_changed" (no policy) and "bh_change" (bhChangePolicy of
// the discovery object) of the object korvex-discovery.

int korvex_ubus_ip_changed(struct ubus_context *ctx, struct ubus_object *obj,
                           struct ubus_request_data *req, const char *method,
                           struct blob_attr *msg);
int korvex_ubus_bh_change(struct ubus_context *ctx, struct ubus_object *obj,
                          struct ubus_request_data *req, const char *method, struct blob_attr *msg);

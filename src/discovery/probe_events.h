// Driver events from the Wi-Fi library: the subscription at start-up, the
// dispatch by event name, probe requests of routers not yet in the mesh
// (fed to the agent list) and the backhaul station's association.
#pragma once

#include <cstddef>
#include <cstdint>

// The 64-byte data of "tarnel_probe", byte for byte as the driver sends it.
struct ProbeReqInfo {
    uint8_t mac[6];
    int8_t rssi;
    uint8_t node_type;
    char ssid[33];  // zero-padded, at most 32 characters
    char model[16]; // zero-padded, no terminator when full
    uint8_t obssid[6];
    uint8_t mesh_ver;
};
static_assert(sizeof(ProbeReqInfo) == 64);
static_assert(offsetof(ProbeReqInfo, rssi) == 6);
static_assert(offsetof(ProbeReqInfo, ssid) == 8);
static_assert(offsetof(ProbeReqInfo, model) == 41);
static_assert(offsetof(ProbeReqInfo, obssid) == 57);
static_assert(offsetof(ProbeReqInfo, mesh_ver) == 63);

using ProbeEventHandler = void (*)(int arg, void *data);

struct ProbeEventEntry {
    const char *name;
    ProbeEventHandler handler;
    // Event data shorter than this (as the library reports its length) is
    // zero-padded before the handler sees it, and text data is always
    // terminated, so no handler reads past what the driver delivered.
    size_t min_len;
};
extern const ProbeEventEntry probeEventTable[];

int wlanSubscribeProbeEvent();
int wlanProbeEventCb(int arg, const char *event, void *data, int extra);

void event_tarnel_probereq(int arg, void *data);
void event_tarnel_bhsta_assoc(int arg, void *data);

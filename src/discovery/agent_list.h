// The agent list: routers seen nearby that are not yet in the mesh, fed by
// the driver's probe reports and the bus method update_agent, aged out after
// 46 s of silence, and the discovery LED pattern while fresh ones are around.
// Everything here belongs to the event-loop thread.
#pragma once

// The libubox headers of a router carry no extern "C" of their own.
extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
}

#include <cstdint>

inline constexpr int AGENT_RSSI_THRESHOLD = 40;   // node type 0 needs more than this
inline constexpr int AGENT_RSSI_JUMP = 16;        // a jump this big ...
inline constexpr long AGENT_RSSI_SETTLE = 3;      // ... is believed only after this many s
inline constexpr long AGENT_RE_REQUEST_QUIET = 4; // node type 2 re-requests after > 4 s
inline constexpr long AGENT_TIMEOUT = 46;         // removed at this age
inline constexpr long AGENT_RECENT = 120;         // keeps the LED pattern this long
inline constexpr int AGENT_DETECT_FIRST_MS = 10000;
inline constexpr int AGENT_DETECT_PERIOD_MS = 2000;
inline constexpr int LED_BLINK_MS = 120000;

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
};

extern struct list_head agentInfoHead;
extern struct uloop_timeout agentDetectTimer;
extern struct uloop_timeout ledBlinkTimer;
extern long lastMeshLockStatus;

void AddNewAgentToList(const uint8_t mac[6], int rssi, int node_type, const char *ssid,
                       const char *model, const uint8_t obssid[6], int mesh_ver, int need_sync);
void update_rssi(AgentInfo *agent, int rssi, long now);
// Whether a report of a known node-type-2 agent at `now` hands its
// configuration request on again: not within 4 s of a handled one.
bool AgentReConfigDue(const AgentInfo *agent, long now);
void AgentExistDetect(struct uloop_timeout *t);
void stopLEDBlink(struct uloop_timeout *t);
void AgentListDestory();
uint8_t *AgentGetObssid(const uint8_t addr[6]);

// The agent list: routers seen nearby that are not yet in the mesh, fed by
// the driver's probe reports and the bus method update_agent, aged out after
// 46 s of silence, and the discovery LED pattern while fresh ones are around.
// Everything here belongs to the event-loop thread.
//
// The list is bounded (AgentListSetLimit; the default is the build setting
// KORVEX_AGENT_LIST_MAX) so that a flood of probing MACs can neither grow
// the daemon without end nor make the status and relist replies larger
// than a bus message. When a new agent arrives and the list is full, one
// agent makes room, chosen so that a person pairing keeps the candidates
// that keep probing:
//   1. among the agents heard only once, the least recently heard;
//   2. only when every agent was heard more than once, the least recently
//      heard of all.
// "Least recently heard" is the order of the latest accepted reports (not of
// their uptime stamps, which share whole seconds). An agent evicted while
// heard once and then reported again is a new record (first seen now) but
// counts as heard more than once: the daemon remembers the MACs of the last
// 65,536 or more such evictions (a Bloom filter, 256 KiB while a flood
// lasts). A flood of never-repeated MACs thus only replaces its own kind,
// while a genuine candidate is safe from its second probe on, even when a
// fast flood pushed it out before that probe. Eviction is O(1): two lists in report order,
// one per kind, run beside agentInfoHead, whose order (first seen, the
// order of the replies and of the button's tie-break) eviction leaves
// alone. Lookup by MAC goes through a hash index (agent_index.h) kept in step with the list
// by every removal: ageing, eviction, a lowered limit, AgentListDestory.
#pragma once

#include "core/ubus_c.h"
#include "discovery/agent_info.h"
#include "discovery/agent_pairing.h"

#include <cstddef>
#include <cstdint>

// Default bound of the agent list. Each agent costs 212 bytes in the status
// reply and at most 212 bytes in the relist reply (mac and obssid as 17
// characters, ssid at most 32, model at most 16; blobmsg headers and padding
// included), plus 48 and 16 bytes for the rest of those replies. 2048 agents
// give replies of at most 434,224 bytes, 41 % of the bus's 1 MiB message
// limit; a bound above 4,945 could not be replied at all.
#ifndef KORVEX_AGENT_LIST_MAX
#define KORVEX_AGENT_LIST_MAX 2048
#endif
inline constexpr size_t AGENT_LIST_DEFAULT_MAX = KORVEX_AGENT_LIST_MAX;
static_assert(AGENT_LIST_DEFAULT_MAX > 0, "the agent list needs room for one agent");

inline constexpr int AGENT_RSSI_THRESHOLD = 40;   // node type 0 needs more than this
inline constexpr int AGENT_RSSI_JUMP = 16;        // a jump this big ...
inline constexpr long AGENT_RSSI_SETTLE = 3;      // ... is believed only after this many s
inline constexpr long AGENT_RE_REQUEST_QUIET = 4; // node type 2 re-requests after > 4 s
inline constexpr long AGENT_TIMEOUT = 46;         // removed at this age
inline constexpr long AGENT_RECENT = 120;         // keeps the LED pattern this long
inline constexpr int AGENT_DETECT_FIRST_MS = 10000;
inline constexpr int AGENT_DETECT_PERIOD_MS = 2000;

extern struct list_head agentInfoHead;
extern struct uloop_timeout agentDetectTimer;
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

// The bound of the list, at least 1; 0 is refused with a log line and the
// bound stays. A bound below the current size evicts at once by the rule
// above. A bound above what a reply can carry is taken, with a warning:
// status and relist then fail with an error status once the list is that
// long.
void AgentListSetLimit(size_t n);
size_t AgentListGetLimit();
// Number of agents in the list.
size_t AgentListCount();

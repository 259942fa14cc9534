// What an accepted report of an agent sets off for pairing: the discovery
// LED, and the hand-over of the candidate to the mesh side (its
// configuration request, its prepared offer, a known candidate heard
// again). The only place where the agent list reaches into mesh/.
#pragma once

#include "core/ubus_c.h"

struct AgentInfo;

// Ends the discovery pattern (stopLEDBlink) this long after its start.
inline constexpr int LED_BLINK_MS = 120000;
extern struct uloop_timeout ledBlinkTimer;

// Decided by the list before it stores the report, so that each decision
// sees the agent (and the lock) as they were.
struct AgentTriggers {
    bool led = false;       // a new agent while no pairing holds the lock
    bool re_config = false; // a node-type-2 request to hand on
    bool prepare = false;   // a new node-type-1 agent: prepare its offer
    bool seen = false;      // a known agent reported again
};

// Fires t for agent, whose record holds the report by now, in this order:
// the LED, the configuration request (setting re_config_requested from its
// result), the offer, the candidate seen. rssi is the report's.
void AgentPairingFire(AgentInfo *agent, const AgentTriggers &t, int rssi);

// The discovery pattern, for 120 s.
void AgentDiscoveryLedStart();

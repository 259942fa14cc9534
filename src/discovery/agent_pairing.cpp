#include "discovery/agent_pairing.h"

#include "core/cmd.h"
#include "core/log.h"
#include "core/mac.h"
#include "discovery/agent_info.h"
#include "mesh/cap_candidate.h"

struct uloop_timeout ledBlinkTimer;

void AgentDiscoveryLedStart()
{
    // Queued: a flood of new agents must not wait on the LED tool.
    korvex_exec_cmd_queued("lumask mesh_discovery");
    uloop_timeout_set(&ledBlinkTimer, LED_BLINK_MS);
}

void AgentPairingFire(AgentInfo *agent, const AgentTriggers &t, int rssi)
{
    if (t.led) {
        korvex_log(LOG_DEBUG, "Find new " KORVEX_MAC_FMT " RSSI %d nodetype %d start blink led\n",
                   KORVEX_MAC_ARGS(agent->mac), rssi, agent->node_type);
        AgentDiscoveryLedStart();
    }
    // A request the CAP dropped (its initialisation pause) is not counted:
    // the next report asks again, or an RE reporting within 4 s would never
    // be served.
    if (t.re_config)
        agent->re_config_requested = korvex_request_re_config(agent->mac) ? 1 : 0;
    if (t.prepare)
        korvex_prepare_configs_for_candidate(agent->mac);
    if (t.seen)
        korvex_candidate_seen(agent->mac, agent->node_type);
}

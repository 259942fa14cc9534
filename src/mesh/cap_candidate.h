// The CAP's handling of candidates reported by the agent list: an encrypted
// copy of the backhaul settings for each one, and CAP initialisation for an
// RE that asks for its configuration.
#pragma once

#include <cstdint>

extern uint8_t korvex_bh_initted;

// A configuration request that finds the CAP not set up initialises it, one
// at a time; after a failed initialisation (the backhaul is not configured,
// say) requests are dropped for this many seconds of uptime, however many
// MACs ask: each attempt runs the CAP script, waits for the interface and
// reads UCI, all on the loop. A genuine RE asks again and is served at its
// next request after the pause.
inline constexpr int KORVEX_CAP_INIT_RETRY = 30;
// Failures a spoofed probe brings (no key in the driver, say): of each kind
// the first KORVEX_CANDIDATE_LOG_BURST lines of KORVEX_CANDIDATE_LOG_WINDOW
// seconds are written, then one line with how many were held back.
inline constexpr int KORVEX_CANDIDATE_LOG_BURST = 5;
inline constexpr int KORVEX_CANDIDATE_LOG_WINDOW = 60;

// Called from the agent list's bus and driver entries, whose guard takes
// what they throw (std::bad_alloc building commands).
void korvex_prepare_configs_for_candidate(const uint8_t mac[6]);
void korvex_handle_re_config_request(const uint8_t mac[6]);
int korvex_send_configs_to_kernel(const uint8_t mac[6]);
int korvex_config_ready();
int korvex_cap_init();

// Offers follow the candidate's key and outlive a failed join. Every offer
// handed to the driver (any successful korvex_send_configs_to_kernel) is
// remembered with a digest of the public key it was encrypted for and its
// time. A later report of a known agent comes here: for node type 1, at most
// once per candidate per second of uptime, the driver is asked for the
// candidate's key, and a fresh offer is prepared as for a new candidate when
// - the key differs from the one last encrypted for (the RE started again
//   with a new key pair, say after its daemon was killed mid-join), or
// - the last offer is KORVEX_REOFFER_PERIOD seconds old or more and the
//   candidate is not being paired: not on the node list, or on it idle or
//   failed. An RE takes an offer only while no join runs, and its join ends
//   at most 160 s (the init-sync limit) plus the backhaul connect after the
//   offer it took; an RE still probing after that was stranded (its join
//   timed out, say before the button was pressed for it) and needs a new
//   offer to try again. A node joining (init, connected, syncd) or paired
//   gets none.
// So each candidate costs at most one key fetch a second and one offer per
// period, besides one per key change. A failed offer keeps the old digest and
// time, so the next report (a second later at the earliest) tries again. A candidate never offered
// to is left alone: its first offer is the one for a new agent. Bounded: at most
// KORVEX_OFFER_RECORDS candidates are remembered; a record is forgotten once
// its candidate has not been reported for KORVEX_OFFER_FORGET seconds (the
// agent list drops such an agent too), and when all are taken the least
// recently reported one makes room. Nothing happens without mesh init.
inline constexpr int KORVEX_OFFER_RECORDS = 32;
inline constexpr int KORVEX_OFFER_FORGET = 46;
inline constexpr int KORVEX_REOFFER_PERIOD = 180;
// The agent list calls it for every report of a known agent, whatever its
// node type; only node type 1 is acted on.
void korvex_candidate_seen(const uint8_t mac[6], int node_type);
// Forgets every offer (mesh shutdown: the driver and the keys go), says what
// its failure logs held back and forgets the CAP initialisation pause.

void korvex_candidate_offers_clear();

// The CAP's handling of candidates reported by the agent list: an encrypted
// copy of the backhaul settings for each one, and CAP initialisation for an
// RE that asks for its configuration.
#pragma once

#include <cstdint>

extern uint8_t korvex_bh_initted;

void korvex_prepare_configs_for_candidate(const uint8_t mac[6]);
void korvex_handle_re_config_request(const uint8_t mac[6]);
int korvex_send_configs_to_kernel(const uint8_t mac[6]);
int korvex_config_ready();
int korvex_cap_init();

// Offers follow the candidate's key. Every offer handed to the driver (any
// successful korvex_send_configs_to_kernel) is remembered with a digest of
// the public key it was encrypted for. A later report of a known agent comes
// here: for node type 1, at most once per candidate per second of uptime,
// the driver is asked for the candidate's key, and when it differs from the
// one last encrypted for (the RE started again with a new key pair, say after
// its daemon was killed mid-join) a fresh offer is prepared as for a new
// candidate. A failed offer keeps the old digest, so the next report (a
// second later at the earliest) tries again. A candidate never offered to is
// left alone: its first offer is the one for a new agent. Bounded: at most
// KORVEX_OFFER_RECORDS candidates are remembered; a record is forgotten once
// its candidate has not been reported for KORVEX_OFFER_FORGET seconds (the
// agent list drops such an agent too), and when all are taken the least
// recently reported one makes room. Nothing happens without mesh init.
inline constexpr int KORVEX_OFFER_RECORDS = 32;
inline constexpr int KORVEX_OFFER_FORGET = 46;
// The agent list calls it for every report of a known agent, whatever its
// node type; only node type 1 is acted on.
void korvex_candidate_seen(const uint8_t mac[6], int node_type);
// Forgets every offer (mesh shutdown: the driver and the keys go).
void korvex_candidate_offers_clear();

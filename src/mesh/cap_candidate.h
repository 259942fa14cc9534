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
// reads UCI, all on the loop. A bh_change ends the pause at once. The first
// request dropped in a pause says so at info with the seconds left; the rest
// only at debug. A dropped request is not handled: the agent list asks again
// at the RE's next report, so a genuine RE is served at its first request
// after the pause however often it reports.
inline constexpr int KORVEX_CAP_INIT_RETRY = 30;
// While the CAP's configuration is not ready, node-type-1 candidates read it
// again at most once per this many seconds of uptime, however many MACs
// come (a read is six platform commands); a bh_change allows the next read at
// once. A candidate met in between is listed but gets no offer, as one met
// while the CAP is not set up.
inline constexpr int KORVEX_CONFIG_REREAD = 5;
// Failures a spoofed probe brings (no key in the driver, say): of each kind
// the first KORVEX_CANDIDATE_LOG_BURST lines of KORVEX_CANDIDATE_LOG_WINDOW
// seconds are written, then one line with how many were held back.
inline constexpr int KORVEX_CANDIDATE_LOG_BURST = 5;
inline constexpr int KORVEX_CANDIDATE_LOG_WINDOW = 60;

// Called from the agent list's bus and driver entries, whose guard takes
// what they throw (std::bad_alloc building commands).
void korvex_prepare_configs_for_candidate(const uint8_t mac[6]);
void korvex_handle_re_config_request(const uint8_t mac[6]);
// The same request, saying whether it was handled: false when the CAP
// initialisation pause (or one running) dropped it, or when the
// initialisation it started failed. The agent list counts only a handled
// request.
bool korvex_request_re_config(const uint8_t mac[6]);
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
// its failure logs held back and forgets the CAP initialisation pause and the
// last read of an unready configuration.
void korvex_candidate_offers_clear();

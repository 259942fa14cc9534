// The CAP's record of the nodes it handed a backhaul offer to: whom it may
// answer on the init-sync port, and the public key that offer was made for
// (the driver's copy may be gone by the time the node asks). An offer counts
// for KORVEX_OFFER_WINDOW_MS on the monotonic timebase; the record holds at
// most as many offers as the agent list holds candidates, the oldest going
// first. Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/wlanif.h"

#ifndef KORVEX_AGENT_LIST_MAX
#define KORVEX_AGENT_LIST_MAX 2048
#endif

// A genuine RE asks within seconds of its offer; five minutes leave room for
// a slow backhaul connection and the whole 160 s of its init-sync attempts.
inline constexpr int64_t KORVEX_OFFER_WINDOW_MS = int64_t(300) * 1000;
inline constexpr size_t KORVEX_OFFER_RECORD_MAX = KORVEX_AGENT_LIST_MAX;

struct KorvexOffer {
    uint8_t mac[6];
    uint8_t obssid[6]; // all zero while not known
    MeshPubKey key;    // the node's key as the offer used it
    int64_t at_ms;     // korvex_monotonic_ms() when handed
};

class KorvexOfferRecord
{
  public:
    explicit KorvexOfferRecord(size_t max = KORVEX_OFFER_RECORD_MAX,
                               int64_t window_ms = KORVEX_OFFER_WINDOW_MS);

    // An offer handed to mac now, for key; obssid may be nullptr (not
    // known). A node's earlier offer is replaced. When the record is full,
    // the oldest offer goes.
    void add(const uint8_t mac[6], const uint8_t *obssid, const MeshPubKey &key);
    // The offer, within the window, to the node whose MAC or obssid is id;
    // nullptr when there is none (the all-zero id matches nothing). Valid
    // until the next call that changes the record.
    const KorvexOffer *find(const uint8_t id[6]);
    // Drops the offers to the node whose MAC or obssid is id.
    void forget(const uint8_t id[6]);
    void clear() { offers_.clear(); }
    // Offers still within the window.
    size_t size();

  private:
    void expire();

    std::deque<KorvexOffer> offers_; // oldest first
    size_t max_;
    int64_t window_ms_;
};

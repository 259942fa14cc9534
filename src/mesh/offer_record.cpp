#include "mesh/offer_record.h"

#include <algorithm>
#include <cstring>

#include "core/mac.h"
#include "core/timebase.h"

namespace
{

bool names(const KorvexOffer &o, const uint8_t id[6])
{
    return std::memcmp(o.mac, id, 6) == 0 || std::memcmp(o.obssid, id, 6) == 0;
}

} // namespace

KorvexOfferRecord::KorvexOfferRecord(size_t max, int64_t window_ms)
    : max_(max == 0 ? 1 : max), window_ms_(window_ms)
{
}

// Offers are kept in the order they were handed, so the expired ones are
// always at the front.
void KorvexOfferRecord::expire()
{
    const int64_t now = korvex_monotonic_ms();
    while (!offers_.empty() && now - offers_.front().at_ms > window_ms_)
        offers_.pop_front();
}

void KorvexOfferRecord::add(const uint8_t mac[6], const uint8_t *obssid, const MeshPubKey &key)
{
    if (mac == nullptr || korvex_mac_is_zero(mac))
        return;
    expire();
    offers_.erase(
        std::remove_if(offers_.begin(), offers_.end(),
                       [mac](const KorvexOffer &o) { return std::memcmp(o.mac, mac, 6) == 0; }),
        offers_.end());
    while (offers_.size() >= max_)
        offers_.pop_front();
    KorvexOffer o{};
    std::memcpy(o.mac, mac, 6);
    if (obssid != nullptr)
        std::memcpy(o.obssid, obssid, 6);
    o.key = key;
    o.at_ms = korvex_monotonic_ms();
    offers_.push_back(o);
}

const KorvexOffer *KorvexOfferRecord::find(const uint8_t id[6])
{
    if (id == nullptr || korvex_mac_is_zero(id))
        return nullptr;
    expire();
    // The newest first: a node that got two offers (under its MAC and under
    // its obssid) answers with the key of the last one.
    for (auto it = offers_.rbegin(); it != offers_.rend(); ++it)
        if (names(*it, id))
            return &*it;
    return nullptr;
}

void KorvexOfferRecord::forget(const uint8_t id[6])
{
    if (id == nullptr || korvex_mac_is_zero(id))
        return;
    offers_.erase(std::remove_if(offers_.begin(), offers_.end(),
                                 [id](const KorvexOffer &o) { return names(o, id); }),
                  offers_.end());
}

size_t KorvexOfferRecord::size()
{
    expire();
    return offers_.size();
}

/*
 * Stores sealed answers in an unordered vector so that a repeated REQ can be answered again and a
 * FIN checked. made_ms decides when an entry expires and used_ms which one is evicted; a repeated
 * request renews only the latter. Removal moves the last entry into the gap, so indexes and
 * references do not survive a drop.
 */
#include "mesh/seal_cache.h"

#include <cstring>

#include <mbedtls/platform_util.h>

#include "core/timebase.h"

namespace
{

bool same_node(const KorvexSealed &e, const uint8_t node[6])
{
    return std::memcmp(e.node, node, 6) == 0;
}

} // namespace

// A bound of 0 becomes 1: with 0, put would look for an entry to evict where none exists and drop
// index -1.
KorvexSealCache::KorvexSealCache(size_t per_node, size_t max)
    : per_node_(per_node == 0 ? 1 : per_node), max_(max == 0 ? 1 : max)
{
    // put never holds more than max_ entries, so the vector does not reallocate and leave stale
    // copies of FIN keys in freed memory.
    entries_.reserve(max_);
}

KorvexSealCache::~KorvexSealCache()
{
    while (!entries_.empty())
        drop(entries_.size() - 1);
}

// The FIN keys are secrets: wiped as their entry goes.
void KorvexSealCache::drop(size_t i)
{
    mbedtls_platform_zeroize(&entries_[i].fin, sizeof(entries_[i].fin));
    // Dropping index 1 of 4 moves entry 3 into slot 1; the old last slot is then wiped too, as it
    // still holds that key.
    if (i + 1 != entries_.size())
        entries_[i] = entries_.back();
    mbedtls_platform_zeroize(&entries_.back().fin, sizeof(entries_.back().fin));
    entries_.pop_back();
}

void KorvexSealCache::expire()
{
    const int64_t now = korvex_monotonic_ms();
    // Runs backwards because drop fills slot i with the last entry, which has been examined by
    // then. An entry aged exactly the limit stays.
    for (size_t i = entries_.size(); i-- > 0;)
        if (now - entries_[i].made_ms > KORVEX_SEAL_CACHE_TTL_MS)
            drop(i);
}

const KorvexSealed *KorvexSealCache::find(const uint8_t node[6],
                                          const uint8_t nonce[KORVEX_SEAL_NONCE_LEN])
{
    if (node == nullptr || nonce == nullptr)
        return nullptr;
    expire();
    for (KorvexSealed &e : entries_)
        if (same_node(e, node) && std::memcmp(e.nonce, nonce, KORVEX_SEAL_NONCE_LEN) == 0) {
            e.used_ms = korvex_monotonic_ms();
            return &e;
        }
    return nullptr;
}

bool KorvexSealCache::put(const uint8_t node[6], const uint8_t nonce[KORVEX_SEAL_NONCE_LEN],
                          const uint8_t *answer, size_t len, const KorvexSealFinKey &fin)
{
    if (node == nullptr || nonce == nullptr || answer == nullptr || len > KORVEX_SEAL_ANSWER_MAX)
        return false;
    // Expired entries go first, so they cannot cost a live answer its place.
    expire();
    // The least recently asked entry among those pred accepts, or -1.
    auto lru = [this](auto pred) {
        long best = -1;
        for (size_t i = 0; i < entries_.size(); i++)
            if (pred(entries_[i]) &&
                (best < 0 || entries_[i].used_ms < entries_[static_cast<size_t>(best)].used_ms))
                best = static_cast<long>(i);
        return best;
    };
    long same = lru([&](const KorvexSealed &e) {
        return same_node(e, node) && std::memcmp(e.nonce, nonce, KORVEX_SEAL_NONCE_LEN) == 0;
    });
    // The replaced answer leaves before the bounds are tested, so a replacement evicts nothing
    // else.
    if (same >= 0)
        drop(static_cast<size_t>(same));
    // A node at its bound of, say, 4 gives up one of its own answers, never another node's.
    if (size_of(node) >= per_node_)
        drop(static_cast<size_t>(lru([&](const KorvexSealed &e) { return same_node(e, node); })));
    else if (entries_.size() >= max_)
        drop(static_cast<size_t>(lru([](const KorvexSealed &) { return true; })));

    entries_.emplace_back();
    KorvexSealed &e = entries_.back();
    std::memcpy(e.node, node, 6);
    std::memcpy(e.nonce, nonce, KORVEX_SEAL_NONCE_LEN);
    e.fin = fin;
    e.made_ms = e.used_ms = korvex_monotonic_ms();
    e.len = len;
    std::memcpy(e.answer, answer, len);
    return true;
}

bool KorvexSealCache::take_fin(const uint8_t node[6], const uint8_t *msg, size_t n)
{
    uint8_t nonce[KORVEX_SEAL_NONCE_LEN];
    if (node == nullptr || korvex_seal_fin_peek(msg, n, nonce) != KorvexSealFin::Announced)
        return false;
    expire();
    for (size_t i = 0; i < entries_.size(); i++) {
        const KorvexSealed &e = entries_[i];
        if (!same_node(e, node) || std::memcmp(e.nonce, nonce, KORVEX_SEAL_NONCE_LEN) != 0)
            continue;
        // put keeps one entry per node and nonce, so no other can match; the entry stays for a
        // later FIN with the right tag.
        if (!korvex_seal_fin_verify(msg, n, e.fin))
            return false;
        drop(i);
        return true;
    }
    return false;
}

void KorvexSealCache::forget(const uint8_t node[6])
{
    for (size_t i = entries_.size(); i-- > 0;)
        if (same_node(entries_[i], node))
            drop(i);
}

size_t KorvexSealCache::size()
{
    expire();
    return entries_.size();
}

size_t KorvexSealCache::size_of(const uint8_t node[6])
{
    size_t n = 0;
    for (const KorvexSealed &e : entries_)
        n += same_node(e, node) ? 1 : 0;
    return n;
}

// The CAP's sealed answers, one per (node, nonce). A REQ repeated within a
// join gets the answer it was sent before, with no new RSA work, and the
// join's FIN is verified with the key kept beside it. Bounded per node and
// in total; the least recently asked answer goes first, so a genuine RE that
// keeps asking keeps its own. Entries last as long as an offer counts (on
// the monotonic timebase). Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/offer_record.h"
#include "mesh/sealed_sync.h"

inline constexpr size_t KORVEX_SEAL_CACHE_PER_NODE = 4;
// 16 answers of at most 2,220 bytes: about 37 KiB when full.
inline constexpr size_t KORVEX_SEAL_CACHE_MAX = 16;
inline constexpr int64_t KORVEX_SEAL_CACHE_TTL_MS = KORVEX_OFFER_WINDOW_MS;

struct KorvexSealed {
    uint8_t node[6]; // the node's MAC as the node list has it
    uint8_t nonce[KORVEX_SEAL_NONCE_LEN];
    KorvexSealFinKey fin;
    int64_t made_ms, used_ms;
    size_t len;
    uint8_t answer[KORVEX_SEAL_ANSWER_MAX];
};

class KorvexSealCache
{
  public:
    KorvexSealCache(size_t per_node = KORVEX_SEAL_CACHE_PER_NODE,
                    size_t max = KORVEX_SEAL_CACHE_MAX);
    ~KorvexSealCache();
    KorvexSealCache(const KorvexSealCache &) = delete;
    KorvexSealCache &operator=(const KorvexSealCache &) = delete;

    // The answer made for (node, nonce), counted as asked again; nullptr
    // when there is none (or it expired). Valid until the next put.
    const KorvexSealed *find(const uint8_t node[6], const uint8_t nonce[KORVEX_SEAL_NONCE_LEN]);
    // Keeps a new answer (len at most KORVEX_SEAL_ANSWER_MAX) and the FIN
    // key it was sealed with, replacing one of the same (node, nonce); when
    // the node already has its bound, its least recently asked answer goes,
    // when the cache is full, the least recently asked of all. false for a
    // length over the bound.
    bool put(const uint8_t node[6], const uint8_t nonce[KORVEX_SEAL_NONCE_LEN],
             const uint8_t *answer, size_t len, const KorvexSealFinKey &fin);
    // true when msg is a sealed FIN naming an answer kept for node and its
    // tag verifies with that answer's key. The answer is then dropped: one
    // FIN counts once.
    bool take_fin(const uint8_t node[6], const uint8_t *msg, size_t n);
    // Drops every answer of node.
    void forget(const uint8_t node[6]);
    size_t size();
    size_t size_of(const uint8_t node[6]);

  private:
    void expire();
    void drop(size_t i);

    std::vector<KorvexSealed> entries_;
    size_t per_node_, max_;
};

// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"
#include "timebase.h"

#include "mesh/seal_cache.h"

#include <cstring>

namespace
{

using korvex_test::VirtualTimebase;

// The two addresses differ in the last byte alone, so a lookup that compared fewer than all six
// bytes would mix them up.
const uint8_t RE[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
const uint8_t OTHER[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02};

struct Nonce {
    uint8_t b[KORVEX_SEAL_NONCE_LEN];
};
// Fills the whole nonce with i: equal arguments give equal nonces, so put() and has() meet on the
// same entry without sharing state.
Nonce nonce_of(uint8_t i)
{
    Nonce n{};
    std::memset(n.b, i, sizeof(n.b));
    return n;
}
KorvexSealFinKey key_of(uint8_t i)
{
    KorvexSealFinKey k{};
    std::memset(k.k, i, sizeof(k.k));
    return k;
}

// A kept answer is told apart by its first byte.
bool put(KorvexSealCache &c, const uint8_t *node, uint8_t i)
{
    const uint8_t answer[3] = {i, 0x41, 0};
    Nonce n = nonce_of(i);
    return c.put(node, n.b, answer, sizeof(answer), key_of(i));
}
bool has(KorvexSealCache &c, const uint8_t *node, uint8_t i)
{
    Nonce n = nonce_of(i);
    // The lookup is also an ask: it marks the entry as recently used, which the eviction test
    // below relies on, though it does not lengthen its life.
    const KorvexSealed *e = c.find(node, n.b);
    return e != nullptr && e->len == 3 && e->answer[0] == i;
}

TEST(SealCache, SameAnswerForTheSameJoinOnly)
{
    VirtualTimebase tb;
    KorvexSealCache c;
    ASSERT_TRUE(put(c, RE, 1));
    EXPECT_TRUE(has(c, RE, 1));
    EXPECT_FALSE(has(c, RE, 2)) << "another nonce";
    EXPECT_FALSE(has(c, OTHER, 1)) << "another node";
    // Sealed again for the same join: replaced, not added.
    const uint8_t again[5] = {9, 9, 9, 9, 9};
    Nonce n1 = nonce_of(1);
    ASSERT_TRUE(c.put(RE, n1.b, again, sizeof(again), key_of(1)));
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.find(RE, n1.b)->len, 5u);

    // One byte over the limit. The pair of calls pins the limit as inclusive:
    // KORVEX_SEAL_ANSWER_MAX bytes fit, one more is refused.
    std::vector<uint8_t> big(KORVEX_SEAL_ANSWER_MAX + 1);
    EXPECT_FALSE(c.put(RE, n1.b, big.data(), big.size(), key_of(1)));
    EXPECT_TRUE(c.put(RE, n1.b, big.data(), KORVEX_SEAL_ANSWER_MAX, key_of(1)));
}

TEST(SealCache, AnswersLastAsLongAsAnOffer)
{
    VirtualTimebase tb;
    KorvexSealCache c;
    ASSERT_TRUE(put(c, RE, 1));
    // An answer exactly as old as the TTL is still served; one millisecond later it is gone and no
    // longer counted in size().
    tb.sleep_ms(KORVEX_SEAL_CACHE_TTL_MS);
    EXPECT_TRUE(has(c, RE, 1));
    tb.sleep_ms(1);
    EXPECT_FALSE(has(c, RE, 1)) << "asking again does not extend it";
    EXPECT_EQ(c.size(), 0u);
}

// A sender with fresh nonces for the genuine RE's node pushes out only that
// node's least recently asked answers: the RE that keeps asking keeps its own,
// and other nodes keep theirs.
TEST(SealCache, BoundPerNodeAndInTotal)
{
    VirtualTimebase tb;
    KorvexSealCache c;
    ASSERT_TRUE(put(c, OTHER, 100));
    ASSERT_TRUE(put(c, RE, 1));
    // i runs from 2 to 19, so with answer 1 the node is given 19 entries in all. Answer 1 is asked
    // 10 ms before each put, which leaves some other entry as the oldest.
    for (uint8_t i = 2; i < 20; i++) {
        tb.sleep_ms(10);
        ASSERT_TRUE(has(c, RE, 1)) << "the genuine RE asks again";
        tb.sleep_ms(10);
        ASSERT_TRUE(put(c, RE, i));
        EXPECT_LE(c.size_of(RE), KORVEX_SEAL_CACHE_PER_NODE);
    }
    EXPECT_TRUE(has(c, RE, 1));
    EXPECT_TRUE(has(c, RE, 19));
    EXPECT_FALSE(has(c, RE, 2));
    EXPECT_TRUE(has(c, OTHER, 100));

    // Many nodes: the least recently asked of all goes.
    KorvexSealCache all;
    // The counter is a uint8_t and also the node's last byte, so KORVEX_SEAL_CACHE_MAX has to stay
    // at or below 255 for the loop to end.
    for (uint8_t i = 0; i < KORVEX_SEAL_CACHE_MAX; i++) {
        const uint8_t node[6] = {0x02, 0, 0, 0, 1, i};
        ASSERT_TRUE(put(all, node, i));
        // Gives each entry its own age. Node 0 is the oldest until it is asked for below, which
        // leaves node 1 to make room for extra.
        tb.sleep_ms(1);
    }
    const uint8_t n0[6] = {0x02, 0, 0, 0, 1, 0}, n1[6] = {0x02, 0, 0, 0, 1, 1};
    EXPECT_TRUE(has(all, n0, 0));
    tb.sleep_ms(1);
    const uint8_t extra[6] = {0x02, 0, 0, 0, 2, 0};
    ASSERT_TRUE(put(all, extra, 50));
    EXPECT_EQ(all.size(), KORVEX_SEAL_CACHE_MAX);
    EXPECT_TRUE(has(all, n0, 0));
    EXPECT_FALSE(has(all, n1, 1));
    EXPECT_TRUE(has(all, extra, 50));
}

TEST(SealCache, FinCountsOnceWithTheKeyOfItsAnswer)
{
    VirtualTimebase tb;
    KorvexSealCache c;
    ASSERT_TRUE(put(c, RE, 1));
    ASSERT_TRUE(put(c, RE, 2));
    Nonce n1 = nonce_of(1), n3 = nonce_of(3);
    uint8_t fin[KORVEX_SEAL_TAIL_MSG_LEN], wrong_key[KORVEX_SEAL_TAIL_MSG_LEN],
        unknown[KORVEX_SEAL_TAIL_MSG_LEN];
    ASSERT_EQ(korvex_seal_fin_encode(RE, n1.b, key_of(1), fin, sizeof(fin)), 47);
    ASSERT_EQ(korvex_seal_fin_encode(RE, n1.b, key_of(2), wrong_key, sizeof(wrong_key)), 47);
    ASSERT_EQ(korvex_seal_fin_encode(RE, n3.b, key_of(3), unknown, sizeof(unknown)), 47);

    // The refused FINs come before the good one to show that a refusal uses nothing up: fin still
    // counts afterwards.
    EXPECT_FALSE(c.take_fin(RE, wrong_key, sizeof(wrong_key))) << "another answer's key";
    EXPECT_FALSE(c.take_fin(RE, unknown, sizeof(unknown))) << "no answer for its nonce";
    EXPECT_FALSE(c.take_fin(OTHER, fin, sizeof(fin))) << "kept for another node";
    EXPECT_FALSE(c.take_fin(RE, fin, 14)) << "a clear FIN";
    EXPECT_TRUE(c.take_fin(RE, fin, sizeof(fin)));
    EXPECT_FALSE(c.take_fin(RE, fin, sizeof(fin))) << "the same FIN again";
    // Taking a FIN drops the answer it confirms; the node's other answer stays until forget()
    // clears the node.
    EXPECT_FALSE(has(c, RE, 1));
    EXPECT_TRUE(has(c, RE, 2));

    c.forget(RE);
    EXPECT_EQ(c.size(), 0u);
}

} // namespace

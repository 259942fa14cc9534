// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"
#include "timebase.h"

#include "core/mac.h"
#include "mesh/offer_record.h"

#include <cstring>

namespace
{

using korvex_test::VirtualTimebase;

MeshPubKey key_of(uint8_t b)
{
    MeshPubKey k{};
    std::memset(k.n, b, sizeof(k.n));
    k.e[2] = 1;
    return k;
}

struct Mac {
    uint8_t b[6];
};
Mac mac_of(unsigned i)
{
    return {{0x02, 0x00, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0x01}};
}

const uint8_t RE[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
const uint8_t RE_OBSSID[6] = {0x06, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};

TEST(OfferRecord, FoundByMacOrObssidWithItsKey)
{
    VirtualTimebase tb;
    KorvexOfferRecord rec;
    rec.add(RE, RE_OBSSID, key_of(0x11));
    const uint8_t other[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02};
    rec.add(other, nullptr, key_of(0x22));

    for (const uint8_t *id : {RE, RE_OBSSID}) {
        const KorvexOffer *o = rec.find(id);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(std::memcmp(o->mac, RE, 6), 0);
        EXPECT_EQ(o->key.n[0], 0x11);
        EXPECT_EQ(o->at_ms, tb.now());
    }
    const KorvexOffer *o = rec.find(other);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->key.n[0], 0x22);
    // An unknown obssid is all zeros: it names nobody.
    EXPECT_EQ(rec.find(KORVEX_ZERO_MAC), nullptr);
    const uint8_t stranger[6] = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
    EXPECT_EQ(rec.find(stranger), nullptr);
    EXPECT_EQ(rec.size(), 2u);
}

TEST(OfferRecord, CountsForItsWindowOnly)
{
    VirtualTimebase tb;
    KorvexOfferRecord rec;
    rec.add(RE, RE_OBSSID, key_of(0x11));
    tb.sleep_ms(KORVEX_OFFER_WINDOW_MS);
    EXPECT_NE(rec.find(RE), nullptr) << "300 s old: still within the window";
    tb.sleep_ms(1);
    EXPECT_EQ(rec.find(RE), nullptr);
    EXPECT_EQ(rec.find(RE_OBSSID), nullptr);
    EXPECT_EQ(rec.size(), 0u);
}

TEST(OfferRecord, ANewOfferReplacesTheNodesLastOne)
{
    VirtualTimebase tb;
    KorvexOfferRecord rec;
    rec.add(RE, nullptr, key_of(0x11));
    tb.sleep_ms(200 * 1000);
    rec.add(RE, RE_OBSSID, key_of(0x33));
    EXPECT_EQ(rec.size(), 1u);
    tb.sleep_ms(200 * 1000);
    // 400 s after the first offer, 200 s after the second.
    const KorvexOffer *o = rec.find(RE_OBSSID);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->key.n[0], 0x33);

    rec.forget(RE_OBSSID);
    EXPECT_EQ(rec.find(RE), nullptr);
}

TEST(OfferRecord, FullRecordDropsTheOldest)
{
    VirtualTimebase tb;
    KorvexOfferRecord rec;
    for (unsigned i = 0; i < KORVEX_OFFER_RECORD_MAX; i++) {
        Mac m = mac_of(i);
        rec.add(m.b, nullptr, key_of(1));
        tb.sleep_ms(1);
    }
    EXPECT_EQ(rec.size(), KORVEX_OFFER_RECORD_MAX);
    // A node offered again moves to the newest place and survives.
    Mac first = mac_of(0), second = mac_of(1), third = mac_of(2);
    rec.add(first.b, nullptr, key_of(2));
    Mac extra = mac_of(KORVEX_OFFER_RECORD_MAX);
    rec.add(extra.b, nullptr, key_of(3));
    EXPECT_EQ(rec.size(), KORVEX_OFFER_RECORD_MAX);
    EXPECT_NE(rec.find(first.b), nullptr);
    EXPECT_EQ(rec.find(second.b), nullptr) << "the oldest went";
    EXPECT_NE(rec.find(third.b), nullptr);
    EXPECT_NE(rec.find(extra.b), nullptr);
}

} // namespace

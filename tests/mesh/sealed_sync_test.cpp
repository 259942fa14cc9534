// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"

#include "mesh/rsa.h"
#include "mesh/sealed_sync.h"

#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time, so "3cb2" becomes the bytes 0x3c, 0xb2. An empty string gives an
// empty vector, and an odd last digit is dropped.
Bytes unhex(const char *s)
{
    Bytes out;
    for (size_t i = 0; s[i] != '\0' && s[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
    return out;
}

// Counts upwards from `from`, one per byte: range(0xb0, 80) runs from 0xb0 to 0xff, the last value
// before the cast would wrap to 0.
Bytes range(uint8_t from, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(from + i);
    return out;
}

std::string hexs(const Bytes &b)
{
    return korvex_test::hex(b.data(), b.size());
}

// ---- HKDF-SHA256: the test cases of RFC 5869, appendix A.1 to A.3.

struct HkdfCase {
    // The expected output stays in hex, and its length also sets how many bytes are asked for: 84
    // digits in the first case mean 42 bytes.
    const char *name;
    Bytes ikm, salt, info;
    const char *okm;
};

TEST(SealHkdf, Rfc5869Vectors)
{
    const HkdfCase cases[] = {
        {"basic", Bytes(22, 0x0b), range(0x00, 13), range(0xf0, 10),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"long inputs", range(0x00, 80), range(0x60, 80), range(0xb0, 80),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c"
         "65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"no salt, no info",
         Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    using Fn = int (*)(const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *, size_t,
                       uint8_t *, size_t);
    // Both functions share one signature and run through the same vectors, so they cannot drift
    // apart without one of them failing here.
    const struct {
        const char *path;
        Fn fn;
    } paths[] = {{"the one the daemon uses", korvex_hkdf_sha256},
                 {"the construction on HMAC", korvex_hkdf_sha256_hmac}};
    for (const auto &p : paths) {
        for (const auto &c : cases) {
            const Bytes want = unhex(c.okm);
            // Filled with 0xEE beforehand, so a function that returned 0 without writing its
            // output could not pass.
            Bytes okm(want.size(), 0xEE);
            // An absent salt or info goes in as a null pointer with length 0, since data() of an
            // empty vector need not be null.
            ASSERT_EQ(p.fn(c.salt.empty() ? nullptr : c.salt.data(), c.salt.size(), c.ikm.data(),
                           c.ikm.size(), c.info.empty() ? nullptr : c.info.data(), c.info.size(),
                           okm.data(), okm.size()),
                      0)
                << p.path << ", " << c.name;
            EXPECT_EQ(hexs(okm), c.okm) << p.path << ", " << c.name;
        }
        uint8_t big[1];
        const Bytes ikm(22, 0x0b);
        // Asking for zero bytes of output is an error, not an empty success.
        EXPECT_EQ(p.fn(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, big, 0), -1) << p.path;
    }
    // The longest output the construction allows, and one byte more.
    Bytes okm(255 * 32 + 1);
    const Bytes ikm(22, 0x0b);
    // HKDF numbers its 32-byte blocks with a single byte starting at 1, so it stops after 255
    // blocks: 255 * 32 = 8160 bytes pass and 8161 fail.
    EXPECT_EQ(korvex_hkdf_sha256_hmac(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, okm.data(),
                                      255 * 32),
              0);
    EXPECT_EQ(korvex_hkdf_sha256_hmac(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, okm.data(),
                                      okm.size()),
              -1);
}

// ---- AES-128-GCM: test cases 1 to 4 of McGrew and Viega's GCM paper,
// through the calls the answer uses.

struct GcmCase {
    // All fields but the name are hex. They are plain pointers, so the strings behind them have to
    // outlive the table.
    const char *name, *key, *iv, *ad, *plain, *cipher, *tag;
};

TEST(SealAead, GcmSpecVectors)
{
    const char *p3 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    const char *c3 = "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
    // 120 digits are 60 bytes, three full blocks and 12 bytes of a fourth. Case 4 has the key and
    // IV of case 3, and GCM encrypts with a counter keystream, so its ciphertext is the start of
    // the longer one. The extra data changes only the tag.
    const std::string p4 = std::string(p3).substr(0, 120);
    const std::string c4 = std::string(c3).substr(0, 120);
    const GcmCase cases[] = {
        {"1: empty", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"2: one block", "00000000000000000000000000000000", "000000000000000000000000", "",
         "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"3: four blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "", p3,
         c3, "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"4: partial block, data", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2", p4.c_str(), c4.c_str(),
         "5bc94fbc3221a5db94fae95ae7121a47"},
    };
    for (const auto &c : cases) {
        // The empty strings of case 1 become empty vectors, so that case also covers calls with
        // zero lengths for both data and text.
        const Bytes key = unhex(c.key), iv = unhex(c.iv), ad = unhex(c.ad), plain = unhex(c.plain);
        Bytes ct(plain.size()), tag(16);
        ASSERT_EQ(korvex_seal_aead_encrypt(key.data(), iv.data(), ad.data(), ad.size(),
                                           plain.data(), plain.size(), ct.data(), tag.data()),
                  0)
            << c.name;
        EXPECT_EQ(hexs(ct), c.cipher) << c.name;
        EXPECT_EQ(hexs(tag), c.tag) << c.name;

        Bytes back(plain.size(), 0xEE);
        ASSERT_EQ(korvex_seal_aead_decrypt(key.data(), iv.data(), ad.data(), ad.size(), ct.data(),
                                           ct.size(), back.data(), tag.data()),
                  0)
            << c.name;
        EXPECT_EQ(back, plain) << c.name;

        // A wrong tag gives nothing: the output is wiped.
        tag[15] ^= 1;
        Bytes none(plain.size(), 0xEE);
        EXPECT_EQ(korvex_seal_aead_decrypt(key.data(), iv.data(), ad.data(), ad.size(), ct.data(),
                                           ct.size(), none.data(), tag.data()),
                  -1)
            << c.name;
        // The buffer held 0xEE before the call, so zeros here must have been written by it. In
        // case 1 there is no output and the return value alone counts.
        EXPECT_EQ(none, Bytes(plain.size(), 0)) << c.name;
    }
}

// ---- the exchange

// An RSA-1024 key pair as the daemon makes one.
struct KeyPair {
    // Owned by this object and freed in the destructor. Copying is deleted because two copies
    // would free the same key material twice.
    mbedtls_rsa_context priv;
    MeshPubKey pub{};
    // Generates the pair, then exports modulus and exponent into the fixed-width public form that
    // korvex_seal_answer() takes. The checks are EXPECT because gtest's ASSERT macros return from
    // the function and cannot be used in a constructor.
    KeyPair()
    {
        korvex_rsa_init(&priv);
        EXPECT_EQ(korvex_rsa_gen_keypair(&priv), 0);
        mbedtls_mpi n, e;
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        EXPECT_EQ(mbedtls_rsa_export(&priv, &n, nullptr, nullptr, nullptr, &e), 0);
        // Writes big-endian and pads with leading zeros to the field's full size, so a short
        // exponent sits at the end of pub.e. The table in SealRefusesWhatItCannotSeal depends on
        // this order.
        EXPECT_EQ(mbedtls_mpi_write_binary(&n, pub.n, sizeof(pub.n)), 0);
        EXPECT_EQ(mbedtls_mpi_write_binary(&e, pub.e, sizeof(pub.e)), 0);
        mbedtls_mpi_free(&n);
        mbedtls_mpi_free(&e);
    }
    ~KeyPair() { mbedtls_rsa_free(&priv); }
    KeyPair(const KeyPair &) = delete;
    KeyPair &operator=(const KeyPair &) = delete;
};

// Follows the mbedTLS generator signature, where a non-zero result means failure. It leaves the
// buffer unwritten.
int failing_rng(void *, unsigned char *, size_t)
{
    return -1;
}

// Hashes the key's characters without the terminating NUL. Both sealing and opening get their
// backhaul key through here.
KorvexBhDigest digest(const char *key)
{
    KorvexBhDigest d{};
    EXPECT_EQ(korvex_seal_bh_digest(key, std::strlen(key), &d), 0);
    return d;
}

const uint8_t RE_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Made-up backhaul keys, clearly not anyone's.
const char *const BH_KEY = "example-backhaul-key";
const char *const OTHER_BH_KEY = "another-example-key";

// Plays both ends of the exchange: seal() is the side that answers, open() the RE that asked. The
// key pairs are shared by the whole suite, while generator and nonce are set up anew for each
// test.
class SealedSync : public testing::Test
{
  protected:
    // Made once for the suite, because generating RSA keys is slow. Tests that need a damaged
    // public key change a copy, so the shared pairs stay intact from test to test.
    static inline KeyPair *re = nullptr;
    static inline KeyPair *stranger = nullptr;

    static void SetUpTestSuite()
    {
        re = new KeyPair;
        stranger = new KeyPair;
    }
    static void TearDownTestSuite()
    {
        delete re;
        delete stranger;
        re = stranger = nullptr;
    }

    void SetUp() override
    {
        // Seeding has to come first, since the nonce on the next line is drawn from this
        // generator. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_EQ(drbg.seed("sealed sync test"), 0);
        ASSERT_EQ(korvex_seal_nonce_new(drbg.rng(), nonce), 0);
    }

    // A sealed answer for the RE's REQ (RE_MAC, nonce).
    Bytes seal(const std::string &text, const char *bh_key = BH_KEY,
               KorvexSealFinKey *fin_out = nullptr)
    {
        Bytes out(KORVEX_SEAL_ANSWER_MAX);
        KorvexSealFinKey fin{};
        int n = korvex_seal_answer(re->pub, digest(bh_key), RE_MAC, nonce, text.data(), text.size(),
                                   drbg.rng(), out.data(), out.size(), &fin);
        EXPECT_EQ(n, static_cast<int>(KORVEX_SEAL_ANSWER_OVERHEAD + text.size()));
        // A failed seal returns a negative count, which would turn into a huge size if cast. It
        // becomes an empty message instead, and the EXPECT above has already recorded the failure.
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        if (fin_out)
            *fin_out = fin;
        return out;
    }

    // What one call to korvex_seal_open() left behind. The text is filled in only on Ok;
    // fin_touched tells whether the call wrote to the caller's FIN key.
    struct Opened {
        KorvexSealOpen outcome;
        std::string text;
        KorvexSealFinKey fin;
        bool fin_touched;
    };
    // With the defaults this is the RE that sent the REQ: a null priv means its own key and a null
    // n the fixture's nonce. A test overrides one argument to open the message as somebody else.
    Opened open(const Bytes &msg, mbedtls_rsa_context *priv = nullptr, const char *bh_key = BH_KEY,
                const uint8_t *mac = RE_MAC, const uint8_t *n = nullptr)
    {
        std::vector<char> text(KORVEX_SEAL_TEXT_MAX + 1, 'x');
        size_t len = 12345;
        KorvexSealFinKey fin;
        // A known pattern over the whole struct, copied to untouched, lets a later memcmp show any
        // change the call made to it.
        std::memset(&fin, 0xA5, sizeof(fin));
        KorvexSealFinKey untouched = fin;
        KorvexSealOpen r = korvex_seal_open(priv ? priv : &re->priv, digest(bh_key), mac,
                                            n ? n : nonce, msg.data(), msg.size(), drbg.rng(),
                                            text.data(), text.size(), &len, &fin);
        Opened o{r, {}, fin, std::memcmp(&fin, &untouched, sizeof(fin)) != 0};
        // The buffer starts out full of 'x', so a NUL in front on refusal was put there by the
        // call.
        if (r == KorvexSealOpen::Ok)
            o.text.assign(text.data(), len);
        else
            EXPECT_EQ(text[0], '\0') << "a refused answer leaves no text";
        return o;
    }

    KorvexSealDrbg drbg;
    uint8_t nonce[KORVEX_SEAL_NONCE_LEN] = {};
};

// Rewrites the header's `len` to the datagram's size, as a sender would.
void fix_len(Bytes &m)
{
    // Anything shorter than 8 bytes has no complete length field to rewrite, so it is left alone.
    if (m.size() < 8)
        return;
    // The field is big-endian at bytes 4 to 7: a 47-byte message gets 00 00 00 2f.
    const auto n = static_cast<uint32_t>(m.size());
    m[4] = static_cast<uint8_t>(n >> 24);
    m[5] = static_cast<uint8_t>(n >> 16);
    m[6] = static_cast<uint8_t>(n >> 8);
    m[7] = static_cast<uint8_t>(n);
}

// What a CAP that speaks only the clear exchange checks of a REQ or FIN.
void expect_clear_peer_accepts(const uint8_t *m, size_t n, uint8_t type)
{
    EXPECT_LT(n, 256u) << "the clear server reads at most 256 bytes";
    EXPECT_EQ(m[0], type);
    // The casts come before the shifts because a byte promotes to int, and a value of 0x80 or more
    // shifted by 24 would not fit in one.
    EXPECT_EQ((uint32_t(m[4]) << 24) | (uint32_t(m[5]) << 16) | (uint32_t(m[6]) << 8) | m[7], n);
    EXPECT_EQ(std::memcmp(m + 8, RE_MAC, 6), 0);
}

TEST_F(SealedSync, ReqAnnouncesAndAClearPeerStillReadsIt)
{
    uint8_t req[64];
    const KorvexBhDigest bh = digest(BH_KEY);
    // The 47 bytes are a 14-byte clear message (type, reserved bytes, length, MAC), then the
    // version at 14, the nonce at 15 to 30 and a 16-byte tag at 31 to 46.
    ASSERT_EQ(korvex_seal_req_encode(RE_MAC, nonce, bh, req, sizeof(req)), 47);
    expect_clear_peer_accepts(req, 47, 16);
    EXPECT_EQ(req[14], KORVEX_SEAL_VERSION);
    EXPECT_EQ(std::memcmp(req + 15, nonce, 16), 0);

    uint8_t got[16] = {};
    EXPECT_EQ(korvex_seal_req_decode(req, 47, bh, got), KorvexSealReq::Sealed);
    EXPECT_EQ(std::memcmp(got, nonce, 16), 0);
    EXPECT_EQ(korvex_seal_req_decode(req, 14, bh, got), KorvexSealReq::Malformed)
        << "`len` still says 47";
    // The same first 14 bytes become a valid clear REQ once the length field says 14. A cut
    // message is therefore told from a clear one by that field.
    Bytes plain(req, req + 14);
    fix_len(plain);
    EXPECT_EQ(korvex_seal_req_decode(plain.data(), plain.size(), bh, got), KorvexSealReq::Plain);

    EXPECT_EQ(korvex_seal_req_encode(RE_MAC, nonce, bh, req, 46), -1);
}

TEST_F(SealedSync, ReqTailOfEveryOtherLengthIsMalformed)
{
    uint8_t req[47];
    const KorvexBhDigest bh = digest(BH_KEY);
    ASSERT_EQ(korvex_seal_req_encode(RE_MAC, nonce, bh, req, sizeof(req)), 47);
    for (size_t n = 0; n <= 256; n++) {
        // These two are the legal sizes, clear and sealed; any size from 0 to 256 besides them has
        // to be refused.
        if (n == 14 || n == 47)
            continue;
        // Shorter sizes cut the REQ and longer ones pad it with zeros. From 8 bytes up the length
        // field is corrected too, so a mismatch there cannot be what causes the refusal.
        Bytes m(req, req + std::min<size_t>(n, 47));
        m.resize(n, 0);
        fix_len(m);
        EXPECT_EQ(korvex_seal_req_decode(m.data(), m.size(), bh, nullptr), KorvexSealReq::Malformed)
            << n << " bytes";
    }
}

TEST_F(SealedSync, ReqWithAnyByteChangedOrAnotherKeyIsMalformed)
{
    uint8_t req[47];
    const KorvexBhDigest bh = digest(BH_KEY);
    ASSERT_EQ(korvex_seal_req_encode(RE_MAC, nonce, bh, req, sizeof(req)), 47);
    // The reserved bytes 1-3 too: the tag covers the whole header.
    for (size_t i = 0; i < 47; i++) {
        uint8_t m[47];
        std::memcpy(m, req, 47);
        // m is copied afresh from req on each round, so exactly one bit differs. Byte 0 spoils the
        // type and bytes 4 to 7 the length; the MAC, nonce and tag get their turn as well.
        m[i] ^= 0x01;
        EXPECT_EQ(korvex_seal_req_decode(m, 47, bh, nullptr), KorvexSealReq::Malformed)
            << "byte " << i;
    }
    EXPECT_EQ(korvex_seal_req_decode(req, 47, digest(OTHER_BH_KEY), nullptr),
              KorvexSealReq::Malformed);
    // A later version with a valid tag is still one this side cannot speak.
    uint8_t v2[47];
    std::memcpy(v2, req, 47);
    v2[14] = 2;
    ASSERT_EQ(korvex_seal_req_decode(v2, 47, bh, nullptr), KorvexSealReq::Malformed);
}

TEST_F(SealedSync, AnswerRoundTripAtEverySize)
{
    // The sizes cover no text, one byte, one AES block, several blocks with a partial last one,
    // and the limit. A braced list needs a single element type, hence the size_t casts beside the
    // constant.
    for (size_t len : {size_t(0), size_t(1), size_t(16), size_t(100), KORVEX_SEAL_TEXT_MAX}) {
        std::string text(len, 'j');
        for (size_t i = 0; i < len; i++)
            text[i] = static_cast<char>('a' + i % 26);
        KorvexSealFinKey cap_fin{};
        Bytes msg = seal(text, BH_KEY, &cap_fin);
        ASSERT_EQ(msg.size(), KORVEX_SEAL_ANSWER_OVERHEAD + len);
        EXPECT_EQ(msg[0], KORVEX_SEAL_MSG_ANSWER);
        EXPECT_EQ(msg[8], KORVEX_SEAL_VERSION);
        // An answer puts the version at byte 8, where a REQ has its MAC, and the nonce at 9 to 24.
        // The wrapped secret follows from byte 25.
        EXPECT_EQ(std::memcmp(msg.data() + 9, nonce, 16), 0);
        // Shorter texts are left out because one byte could turn up in the ciphertext by chance.
        if (len >= 16) { // no text in clear
            EXPECT_EQ(std::string(msg.begin(), msg.end()).find(text.substr(0, 16)),
                      std::string::npos);
        }
        Opened o = open(msg);
        ASSERT_EQ(o.outcome, KorvexSealOpen::Ok) << len;
        EXPECT_EQ(o.text, text);
        EXPECT_EQ(std::memcmp(&o.fin, &cap_fin, sizeof(cap_fin)), 0)
            << "both ends derive the same FIN key";
    }
    // Ties the three constants together: the longest text plus the overhead is exactly the largest
    // answer.
    EXPECT_EQ(seal(std::string(KORVEX_SEAL_TEXT_MAX, 'x')).size(), KORVEX_SEAL_ANSWER_MAX);
}

TEST_F(SealedSync, EachAnswerHasItsOwnSecret)
{
    KorvexSealFinKey f1{}, f2{};
    // Text, nonce and both keys are the same for the two calls, so what differs can only come from
    // the random generator.
    Bytes a = seal("{\"k\":\"v\"}", BH_KEY, &f1);
    Bytes b = seal("{\"k\":\"v\"}", BH_KEY, &f2);
    ASSERT_EQ(a.size(), b.size());
    // The first 25 bytes (type, length, version, nonce) are equal in both answers, so the
    // comparison starts behind them.
    EXPECT_NE(Bytes(a.begin() + 25, a.end()), Bytes(b.begin() + 25, b.end()));
    EXPECT_NE(std::memcmp(&f1, &f2, sizeof(f1)), 0);
}

TEST_F(SealedSync, SealRefusesWhatItCannotSeal)
{
    const KorvexBhDigest bh = digest(BH_KEY);
    // One byte more than the largest answer, so that the over-long text would have had room and is
    // refused for its own length.
    Bytes out(KORVEX_SEAL_ANSWER_MAX + 1);
    KorvexSealFinKey fin{};
    const std::string longest(KORVEX_SEAL_TEXT_MAX + 1, 'x');
    MeshPubKey exp1 = re->pub;
    exp1.e[0] = exp1.e[1] = 0;
    // The exponent is big-endian, so 00 00 01 is the value 1. RSA with that exponent would leave
    // the padded secret readable in the message.
    exp1.e[2] = 1;
    MeshPubKey short_mod = stranger->pub;
    short_mod.n[0] = 0; // a 1016-bit modulus at most
    const MeshPubKey zero{};
    // Each row spoils one input and keeps the rest valid, so a refusal points to that one check.
    const struct {
        const char *what;
        const MeshPubKey *key;
        size_t text_len, out_size;
        KorvexSealRng rng;
    } cases[] = {
        {"a text over 2,039 characters", &re->pub, KORVEX_SEAL_TEXT_MAX + 1, out.size(),
         drbg.rng()},
        {"an output one byte short", &re->pub, 10, KORVEX_SEAL_ANSWER_OVERHEAD + 9, drbg.rng()},
        {"an exponent of 1", &exp1, 10, out.size(), drbg.rng()},
        {"a modulus under 1024 bits", &short_mod, 10, out.size(), drbg.rng()},
        {"a key of zeros", &zero, 10, out.size(), drbg.rng()},
        {"a failing generator", &re->pub, 10, out.size(), {failing_rng, nullptr}},
    };
    // The text pointer is the same for all rows and text_len decides how much of it is used: the
    // whole string in the first row, ten characters in the others.
    for (const auto &c : cases)
        EXPECT_EQ(korvex_seal_answer(*c.key, bh, RE_MAC, nonce, longest.data(), c.text_len, c.rng,
                                     out.data(), c.out_size, &fin),
                  -1)
            << c.what;
}

TEST_F(SealedSync, EveryTamperedByteIsRefusedAlike)
{
    KorvexSealFinKey cap_fin{};
    const Bytes msg = seal("{\"ssid_2g\":\"made-up-name\",\"n\":1}", BH_KEY, &cap_fin);
    // Shows that the untouched message opens, without which the refusals below would prove
    // nothing.
    ASSERT_EQ(open(msg).outcome, KorvexSealOpen::Ok);
    // The reserved bytes 1-3 too: the header is authenticated data.
    for (size_t i = 0; i < msg.size(); i++) {
        // Tries the lowest and the highest bit of each byte, so a check that masks off either end
        // would be noticed.
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
            Bytes m = msg;
            m[i] ^= flip;
            Opened o = open(m);
            EXPECT_EQ(o.outcome, KorvexSealOpen::Refused) << "byte " << i << " ^ " << int(flip);
            EXPECT_FALSE(o.fin_touched) << "byte " << i;
        }
    }
    // Cut or grown, with a `len` that matches: refused too.
    for (size_t n = 0; n < msg.size() + 40; n++) {
        if (n == msg.size())
            continue;
        Bytes m(msg.begin(), msg.begin() + std::min(n, msg.size()));
        // The loop goes up to 39 bytes past the real size, and the added bytes are zeros. Below
        // the real size the cut falls in turn in the header, the wrapped secret and the encrypted
        // part.
        m.resize(n, 0);
        fix_len(m);
        EXPECT_EQ(open(m).outcome, KorvexSealOpen::Refused) << n << " bytes";
    }
}

TEST_F(SealedSync, AnswerForAnotherExchangeIsRefused)
{
    uint8_t other_nonce[16];
    std::memcpy(other_nonce, nonce, 16);
    other_nonce[0] ^= 1;
    // Differs from RE_MAC in the last byte only, 0x56 instead of 0x55.
    const uint8_t other_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    const Bytes msg = seal("{\"a\":\"b\"}");
    ASSERT_EQ(open(msg).outcome, KorvexSealOpen::Ok);
    // A null key or nonce makes open() fall back to the fixture's, so each row differs from the
    // successful call above in one ingredient.
    const struct {
        const char *what;
        mbedtls_rsa_context *priv;
        const char *bh;
        const uint8_t *mac, *nonce;
    } cases[] = {
        {"replayed to a later join (another nonce)", nullptr, BH_KEY, RE_MAC, other_nonce},
        {"another RE's private key", &stranger->priv, BH_KEY, RE_MAC, nullptr},
        {"another backhaul key", nullptr, OTHER_BH_KEY, RE_MAC, nullptr},
        {"a REQ of another MAC", nullptr, BH_KEY, other_mac, nullptr},
    };
    for (const auto &c : cases) {
        Opened o = open(msg, c.priv, c.bh, c.mac, c.nonce);
        EXPECT_EQ(o.outcome, KorvexSealOpen::Refused) << c.what;
        EXPECT_FALSE(o.fin_touched) << c.what;
    }
}

// Someone who holds the RE's public key (it is public) but not the backhaul
// key: a well-formed answer of its own, in two forms.
TEST_F(SealedSync, ForgeryWithTheRePublicKeyIsRefused)
{
    // seal() wraps the secret for the RE's real public key, so the RE can unwrap it. The refusal
    // comes from the backhaul key, which goes into the answer as well.
    Bytes forged = seal("{\"forged\":\"1\"}", OTHER_BH_KEY);
    EXPECT_EQ(open(forged).outcome, KorvexSealOpen::Refused);

    // A wrapped secret of the wrong length under the RE's key: unwraps, yet
    // is refused like a bad padding.
    mbedtls_rsa_context pub;
    // Builds a context with the public half only, from the 128-byte modulus and 3-byte exponent.
    // mbedTLS needs import and then complete before the key can be used.
    korvex_rsa_init(&pub);
    mbedtls_mpi n, e;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    ASSERT_EQ(mbedtls_mpi_read_binary(&n, re->pub.n, 128), 0);
    ASSERT_EQ(mbedtls_mpi_read_binary(&e, re->pub.e, 3), 0);
    ASSERT_EQ(mbedtls_rsa_import(&pub, &n, nullptr, nullptr, nullptr, &e), 0);
    ASSERT_EQ(mbedtls_rsa_complete(&pub), 0);
    // Starts from a genuine answer and overwrites just the wrapped secret at byte 25; the RSA-1024
    // result is 128 bytes long, so it covers bytes 25 to 152.
    Bytes msg = seal("{\"a\":\"b\"}");
    const uint8_t short_secret[31] = {7};
    ASSERT_EQ(korvex_rsa_pkcs1_encrypt(&pub, drbg.rng().f, drbg.rng().p, sizeof(short_secret),
                                       short_secret, msg.data() + 25),
              0);
    // The outcome is the same Refused as for any other bad answer, so the caller cannot tell which
    // step failed.
    EXPECT_EQ(open(msg).outcome, KorvexSealOpen::Refused);
    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&e);
    mbedtls_rsa_free(&pub);
}

TEST_F(SealedSync, OpenRefusesWithoutRoomOrGenerator)
{
    const Bytes msg = seal("{\"a\":\"b\"}");
    const KorvexBhDigest bh = digest(BH_KEY);
    char text[KORVEX_SEAL_TEXT_MAX + 1];
    size_t len = 0;
    KorvexSealFinKey fin{};
    // The text needs its length and a NUL.
    EXPECT_EQ(korvex_seal_open(&re->priv, bh, RE_MAC, nonce, msg.data(), msg.size(), drbg.rng(),
                               text, 9, &len, &fin),
              KorvexSealOpen::Refused);
    EXPECT_EQ(korvex_seal_open(&re->priv, bh, RE_MAC, nonce, msg.data(), msg.size(), drbg.rng(),
                               text, 10, &len, &fin),
              KorvexSealOpen::Ok);
    EXPECT_STREQ(text, "{\"a\":\"b\"}");
    // Opening depends on the generator too: the message that opened a moment ago is refused when
    // no random bytes can be had.
    EXPECT_EQ(korvex_seal_open(&re->priv, bh, RE_MAC, nonce, msg.data(), msg.size(),
                               {failing_rng, nullptr}, text, sizeof(text), &len, &fin),
              KorvexSealOpen::Refused);
}

TEST_F(SealedSync, FinCarriesATagOnlyTheAnswerKeyMakes)
{
    KorvexSealFinKey fin{};
    const Bytes msg = seal("{\"a\":\"b\"}", BH_KEY, &fin);
    Opened o = open(msg);
    ASSERT_EQ(o.outcome, KorvexSealOpen::Ok);

    uint8_t f[64];
    // The FIN is made with the key the RE got from open() and checked below with the one seal()
    // returned, so it passes only if both ends hold the same key.
    ASSERT_EQ(korvex_seal_fin_encode(RE_MAC, nonce, o.fin, f, sizeof(f)), 47);
    expect_clear_peer_accepts(f, 47, 18);
    uint8_t got[16] = {};
    // Peek takes no key: it checks the form and hands out the nonce, by which the right key can be
    // looked up. Announced does not mean the tag is good; that is for verify.
    ASSERT_EQ(korvex_seal_fin_peek(f, 47, got), KorvexSealFin::Announced);
    EXPECT_EQ(std::memcmp(got, nonce, 16), 0);
    EXPECT_TRUE(korvex_seal_fin_verify(f, 47, fin));

    KorvexSealFinKey wrong = fin;
    // Changes a single bit in byte 31 of the key, so a tag made from just the first bytes would be
    // caught.
    wrong.k[31] ^= 1;
    EXPECT_FALSE(korvex_seal_fin_verify(f, 47, wrong));
    for (size_t i = 0; i < 47; i++) {
        uint8_t m[47];
        std::memcpy(m, f, 47);
        m[i] ^= 0x01;
        EXPECT_FALSE(korvex_seal_fin_verify(m, 47, fin)) << "byte " << i;
    }
    // A FIN of a REQ's type, or a REQ's tail under the FIN key, is no FIN.
    uint8_t as_req[47];
    std::memcpy(as_req, f, 47);
    // 16 is the type of a REQ and 18 that of a FIN, and everything else in the message stays the
    // same.
    as_req[0] = 16;
    EXPECT_EQ(korvex_seal_fin_peek(as_req, 47, nullptr), KorvexSealFin::Malformed);
    EXPECT_FALSE(korvex_seal_fin_verify(as_req, 47, fin));

    Bytes plain(f, f + 14);
    fix_len(plain);
    EXPECT_EQ(korvex_seal_fin_peek(plain.data(), plain.size(), nullptr), KorvexSealFin::Plain);
    // These sizes lie just beside the legal 14 and 47, plus an empty message and one that ends
    // right after the length field.
    for (size_t n : {size_t(0), size_t(8), size_t(13), size_t(15), size_t(46), size_t(48)}) {
        Bytes m(f, f + std::min<size_t>(n, 47));
        m.resize(n, 0);
        fix_len(m);
        EXPECT_EQ(korvex_seal_fin_peek(m.data(), m.size(), nullptr), KorvexSealFin::Malformed) << n;
        EXPECT_FALSE(korvex_seal_fin_verify(m.data(), m.size(), fin)) << n;
    }
    uint8_t v2[47];
    std::memcpy(v2, f, 47);
    v2[14] = 2;
    // Since peek has no key to check the tag with, the version byte alone leads to this refusal.
    EXPECT_EQ(korvex_seal_fin_peek(v2, 47, nullptr), KorvexSealFin::Malformed);
}

} // namespace

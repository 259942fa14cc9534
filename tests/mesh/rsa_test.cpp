// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"

#include "mesh/rsa.h"

#include <cstring>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

using korvex_test::LogCapture;

namespace
{

// One key pair serves the whole suite, because making one is slow. pub matches the private half
// held by the mesh code, so a test here that created another pair would leave pub stale for the
// tests after it.
class RsaTest : public testing::Test
{
  protected:
    static inline MeshPubKey pub{};

    static void SetUpTestSuite()
    {
        korvex_mesh_rsa_pairkey_init();
        ASSERT_EQ(korvex_mesh_rsa_pairkey_create(&pub), 0);
    }
    static void TearDownTestSuite() { korvex_mesh_rsa_pairkey_deinit(); }

    static std::vector<uint8_t> plain(size_t n)
    {
        std::vector<uint8_t> v(n);
        // Gives 3, 10, 17 and so on, cut to a byte. As 7 is odd, no value repeats within 256
        // bytes, so shifted or swapped data shows in a comparison.
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint8_t>(i * 7 + 3);
        return v;
    }
};

// A key of the given size made by the library directly, as a peer would send it.
MeshPubKey foreign_key(unsigned bits)
{
    mbedtls_entropy_context ent;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_rsa_context rsa;
    mbedtls_entropy_init(&ent);
    mbedtls_ctr_drbg_init(&drbg);
    korvex_rsa_init(&rsa);
    MeshPubKey k{};
    EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &ent, nullptr, 0), 0);
    EXPECT_EQ(mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &drbg, bits, 65537), 0);
    mbedtls_mpi n, e;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    // Only the modulus and the exponent are asked for; the null arguments leave out the primes and
    // the private exponent.
    EXPECT_EQ(mbedtls_rsa_export(&rsa, &n, nullptr, nullptr, nullptr, &e), 0);
    // Written big-endian and padded with zeros in front, so a shorter modulus would start with
    // zero bytes and one too long for the field would fail.
    EXPECT_EQ(mbedtls_mpi_write_binary(&n, k.n, sizeof(k.n)), 0);
    EXPECT_EQ(mbedtls_mpi_write_binary(&e, k.e, sizeof(k.e)), 0);
    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&e);
    mbedtls_rsa_free(&rsa);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&ent);
    return k;
}

TEST_F(RsaTest, PublicKeyImage)
{
    // The exponent is 65537, or 0x010001, with its most significant byte first.
    EXPECT_EQ(pub.e[0], 0x01);
    EXPECT_EQ(pub.e[1], 0x00);
    EXPECT_EQ(pub.e[2], 0x01);
    EXPECT_NE(pub.n[0] & 0x80, 0) << "modulus must be a full 1024 bits";
    EXPECT_EQ(pub.n[127] & 1, 1) << "an RSA modulus is odd";
}

TEST_F(RsaTest, CreateWithNullOutputMakesNoKey)
{
    LogCapture log;
    EXPECT_EQ(korvex_mesh_rsa_pairkey_create(nullptr), -1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(RsaTest, RoundTrip)
{
    auto in = plain(60);
    uint8_t ct[128] = {};
    ASSERT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 60, ct, sizeof(ct)), 0);
    uint8_t out[128];
    // The fill value shows where writing stops: byte 60, the first after the plaintext, must still
    // be 0xAA.
    std::memset(out, 0xAA, sizeof(out));
    ASSERT_EQ(korvex_mesh_rsa_decrypt(ct, sizeof(ct), out, sizeof(out)), 0);
    EXPECT_EQ(std::memcmp(out, in.data(), 60), 0);
    EXPECT_EQ(out[60], 0xAA);
}

TEST_F(RsaTest, TwoEncryptionsDiffer)
{
    auto in = plain(40);
    uint8_t a[128], b[128];
    ASSERT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 40, a, sizeof(a)), 0);
    ASSERT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 40, b, sizeof(b)), 0);
    // The padding holds fresh random bytes, so the same text under the same key gives another
    // block each time.
    EXPECT_NE(std::memcmp(a, b, 128), 0);
}

TEST_F(RsaTest, PlaintextLimits)
{
    // As long as the largest length passed below, so that no call is given a length beyond its
    // input.
    auto in = plain(129);
    uint8_t ct[128];
    {
        LogCapture log;
        // The longest text that fits: 128 bytes less the 11 that PKCS#1 v1.5 padding needs.
        EXPECT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 117, ct, sizeof(ct)), 0);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    // These lengths pass the function's own check and are refused by mbedtls for lack of room for
    // the padding, hence the log line.
    for (uint16_t n : {118, 128}) {
        LogCapture log;
        EXPECT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), n, ct, sizeof(ct)), -1) << n;
        EXPECT_TRUE(log.has(LOG_ERR, "mbedtls_rsa_pkcs1_encrypt failed!\n")) << log.dump();
    }
    // Here the function itself refuses, before it calls the library, and logs nothing.
    for (uint16_t n : {0, 129}) {
        LogCapture log;
        EXPECT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), n, ct, sizeof(ct)), -1) << n;
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

TEST_F(RsaTest, EncryptArgumentChecks)
{
    auto in = plain(10);
    uint8_t ct[128];
    LogCapture log;
    EXPECT_EQ(korvex_mesh_rsa_encrypt(nullptr, in.data(), 10, ct, sizeof(ct)), -1);
    EXPECT_EQ(korvex_mesh_rsa_encrypt(&pub, nullptr, 10, ct, sizeof(ct)), -1);
    EXPECT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 10, nullptr, sizeof(ct)), -1);
    // A size of 0 counts as a missing argument and is refused silently, whereas a size that is
    // merely too small, such as 127, is logged.
    EXPECT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 10, ct, 0), -1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(RsaTest, OutputOf127Bytes)
{
    auto in = plain(10);
    uint8_t ct[128];
    LogCapture log;
    EXPECT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 10, ct, 127), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "buffer to store encrypted data is too small, at least 128\n"))
        << log.dump();
}

TEST_F(RsaTest, BlockForAnotherKey)
{
    // The block is well formed but made for a modulus whose private half the mesh code does not
    // hold, so the failure comes from the decryption itself and not from an argument check.
    MeshPubKey other = foreign_key(1024);
    auto in = plain(50);
    uint8_t ct[128];
    ASSERT_EQ(korvex_mesh_rsa_encrypt(&other, in.data(), 50, ct, sizeof(ct)), 0);
    uint8_t out[128] = {};
    LogCapture log;
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, sizeof(ct), out, sizeof(out)), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "mbedtls_rsa_pkcs1_decrypt failed!\n")) << log.dump();
}

TEST_F(RsaTest, DecryptOutputRules)
{
    auto in = plain(100);
    uint8_t ct[128];
    ASSERT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 100, ct, sizeof(ct)), 0);
    {
        uint8_t out[64];
        // The needed size is known only after decrypting, so the log can name it. The caller's
        // buffer must come back untouched, not filled with the first 64 of the 100 bytes.
        std::memset(out, 0x5C, sizeof(out));
        LogCapture log;
        EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, sizeof(ct), out, sizeof(out)), -1);
        EXPECT_TRUE(
            log.has(LOG_ERR, "buffer to store decrypt content too small, cur: 64, need: 100\n"))
            << log.dump();
        for (uint8_t b : out)
            ASSERT_EQ(b, 0x5C);
    }
    {
        uint8_t out[128];
        std::memset(out, 0x5C, sizeof(out));
        EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, sizeof(ct), out, sizeof(out)), 0);
        EXPECT_EQ(std::memcmp(out, in.data(), 100), 0);
        // On success only the plaintext is copied; the rest of the buffer is neither cleared nor
        // filled with padding.
        for (size_t i = 100; i < 128; i++)
            ASSERT_EQ(out[i], 0x5C) << i;
    }
}

TEST_F(RsaTest, WeakPeerKeysRefused)
{
    auto in = plain(20);
    uint8_t ct[128];
    {
        MeshPubKey e1 = pub;
        // An exponent of 1 would leave the padded text as it is, since raising it to the power 1
        // changes nothing. The key is refused at import, before anything is encrypted.
        e1.e[0] = 0;
        e1.e[1] = 0;
        e1.e[2] = 1;
        LogCapture log;
        EXPECT_EQ(korvex_mesh_rsa_encrypt(&e1, in.data(), 20, ct, sizeof(ct)), -1);
        EXPECT_TRUE(log.has(LOG_ERR, "mbedtls_rsa_import failed!\n")) << log.dump();
    }
    {
        // A 512-bit modulus: mbedtls 3 makes no keys under 1024 bits, so
        // the low half of a real one stands in (odd, as a modulus is).
        MeshPubKey small = foreign_key(1024);
        // The modulus is big-endian, so clearing its first 64 bytes removes the high half. Setting
        // the top bit of byte 64 then makes the rest exactly 512 bits long.
        std::memset(small.n, 0, sizeof(small.n) / 2);
        small.n[sizeof(small.n) / 2] |= 0x80;
        LogCapture log;
        EXPECT_EQ(korvex_mesh_rsa_encrypt(&small, in.data(), 20, ct, sizeof(ct)), -1);
        EXPECT_TRUE(log.has(LOG_ERR, "mbedtls_rsa_import failed!\n")) << log.dump();
    }
    {
        MeshPubKey zero{};
        LogCapture log;
        EXPECT_EQ(korvex_mesh_rsa_encrypt(&zero, in.data(), 20, ct, sizeof(ct)), -1);
        EXPECT_TRUE(log.has(LOG_ERR, "mbedtls_rsa_import failed!\n")) << log.dump();
    }
}

TEST_F(RsaTest, DecryptRefusesOtherInputLengths)
{
    auto in = plain(30);
    // One byte longer than a block, so that the call with length 129 stays inside the array.
    uint8_t ct[129] = {};
    ASSERT_EQ(korvex_mesh_rsa_encrypt(&pub, in.data(), 30, ct, 128), 0);
    uint8_t out[128];
    LogCapture log;
    // Only a length of exactly 128 is accepted, one block of a 1024-bit key. The other lengths,
    // null pointers and an empty output are refused without a log line.
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, 127, out, sizeof(out)), -1);
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, 129, out, sizeof(out)), -1);
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, 1, out, sizeof(out)), -1);
    EXPECT_EQ(korvex_mesh_rsa_decrypt(nullptr, 128, out, sizeof(out)), -1);
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, 128, nullptr, sizeof(out)), -1);
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, 128, out, 0), -1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(RsaKeyPair, GenKeypairCompletesAContext)
{
    mbedtls_rsa_context ctx;
    korvex_rsa_init(&ctx);
    EXPECT_EQ(korvex_rsa_gen_keypair(&ctx), 0);
    // 128 bytes are 1024 bits. The private key check then shows that the parts of the key agree
    // with each other.
    EXPECT_EQ(mbedtls_rsa_get_len(&ctx), 128u);
    EXPECT_EQ(mbedtls_rsa_check_privkey(&ctx), 0);
    mbedtls_rsa_free(&ctx);
}

TEST(RsaKeyPair, DecryptWithoutKeyFails)
{
    // Covers both states without a key: first after the pair was released, then after an init that
    // no create followed.
    korvex_mesh_rsa_pairkey_deinit();
    uint8_t ct[128] = {1};
    uint8_t out[128];
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, 128, out, sizeof(out)), -1);
    korvex_mesh_rsa_pairkey_init();
    EXPECT_EQ(korvex_mesh_rsa_decrypt(ct, 128, out, sizeof(out)), -1);
    korvex_mesh_rsa_pairkey_deinit();
}

TEST(RsaKeyPair, EachCreateMakesANewKey)
{
    MeshPubKey a{}, b{};
    korvex_mesh_rsa_pairkey_init();
    ASSERT_EQ(korvex_mesh_rsa_pairkey_create(&a), 0);
    korvex_mesh_rsa_pairkey_init();
    ASSERT_EQ(korvex_mesh_rsa_pairkey_create(&b), 0);
    // Comparing the moduli is enough, since the exponent is the same fixed value in both keys.
    EXPECT_NE(std::memcmp(a.n, b.n, 128), 0);
    korvex_mesh_rsa_pairkey_deinit();
}

} // namespace

/*
 * Keeps the daemon's one RSA key pair in a global context and does the RSA encryption and
 * decryption on top of mbedtls. Init prepares the context, create fills it and hands out the
 * public half, and decrypt, copy and the pointer accessor depend on it until deinit frees it.
 * Encryption never touches that context: it builds its own from the peer's public key on each
 * call. Nothing here locks the shared context.
 */
#include "mesh/rsa.h"

#include <cerrno>
#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>

#include "core/log.h"
#include "mesh/drbg.h"
#include "mesh/mbedtls_raii.h"

namespace
{

// Valid for mbedtls calls only while g_pairkey_ready is true. The flag says the context is
// prepared, not that it holds a key; a prepared context without one reports a modulus length of 0.
mbedtls_rsa_context g_pairkey;
bool g_pairkey_ready = false;

// One text per operation, so that no two operations ever seed alike.
constexpr char PERS_GENKEY[] = "korvex-mesh rsa key generation";
constexpr char PERS_ENCRYPT[] = "korvex-mesh rsa encryption";
constexpr char PERS_DECRYPT[] = "korvex-mesh rsa decryption";

using Mpi = KorvexMpi;
using RsaCtx = KorvexRsaCtx;

using Drbg = KorvexDrbg;

template <size_t N> using SecretBuf = KorvexSecret<N>;

} // namespace

void korvex_mesh_rsa_pairkey_init()
{
    // Preparing over a live context without freeing it would leak the old key's numbers.
    if (g_pairkey_ready)
        mbedtls_rsa_free(&g_pairkey);
    korvex_rsa_init(&g_pairkey);
    g_pairkey_ready = true;
}

mbedtls_rsa_context *korvex_mesh_rsa_pairkey()
{
    // Non-null from init on, even before a key is made; korvex_seal_open turns such an empty
    // context away by its modulus length.
    return g_pairkey_ready ? &g_pairkey : nullptr;
}

void korvex_mesh_rsa_pairkey_deinit()
{
    if (!g_pairkey_ready)
        return;
    mbedtls_rsa_free(&g_pairkey);
    g_pairkey_ready = false;
}

int korvex_mesh_rsa_pairkey_copy(mbedtls_rsa_context *dst)
{
    // A context that is prepared but still empty has length 0 and fails here, so a copy is made
    // only of a full 128-byte key.
    if (dst == nullptr || !g_pairkey_ready ||
        mbedtls_rsa_get_len(&g_pairkey) != KORVEX_RSA_KEY_BYTES)
        return -1;
    return mbedtls_rsa_copy(dst, &g_pairkey) == 0 ? 0 : -1;
}

int korvex_rsa_gen_keypair(mbedtls_rsa_context *ctx)
{
    if (ctx == nullptr)
        return -1;
    Mpi N, P, Q, D, E, DP, DQ, QP;
    Drbg rng;

    if (rng.seed(PERS_GENKEY) != 0) {
        korvex_log(LOG_ERR, "mbedtls_ctr_drbg_seed failed!\n");
        return -1;
    }
    int ret = mbedtls_rsa_gen_key(ctx, mbedtls_ctr_drbg_random, rng.ctx(), KORVEX_RSA_KEY_BITS,
                                  KORVEX_RSA_EXPONENT);
    if (ret != 0) {
        korvex_log(LOG_ERR, "mbedtls_rsa_gen_key returned failed, ret = %d!\n", ret);
        return ret;
    }
    // The exported copies only prove that the new key is complete.
    ret = mbedtls_rsa_export(ctx, &N.v, &P.v, &Q.v, &D.v, &E.v);
    if (ret == 0)
        ret = mbedtls_rsa_export_crt(ctx, &DP.v, &DQ.v, &QP.v);
    if (ret != 0) {
        korvex_log(LOG_ERR, "could not export RSA parameters, ret = %d!\n", ret);
        return ret;
    }
    return 0;
}

int korvex_mesh_rsa_pairkey_create(MeshPubKey *out)
{
    if (out == nullptr)
        return -1;
    if (!g_pairkey_ready)
        korvex_mesh_rsa_pairkey_init();
    if (korvex_rsa_gen_keypair(&g_pairkey) != 0) {
        korvex_log(LOG_ERR, "korvex mesh create rsa pairkey failed!\n");
        return -1;
    }
    Mpi N, E;
    if (mbedtls_rsa_export(&g_pairkey, &N.v, nullptr, nullptr, nullptr, &E.v) != 0) {
        korvex_log(LOG_ERR, "store pubkey_n to tarnel_rsa failed!\n");
        return -1;
    }
    // The size is in bytes: 1024 bits give 128. The write below would also refuse a short buffer;
    // testing first lets the log give both sizes.
    size_t nlen = mbedtls_mpi_size(&N.v);
    if (nlen > sizeof(out->n)) {
        korvex_log(LOG_ERR, "buffer to store key_n is too small, cur: %ld, need: %ld!\n",
                   static_cast<long>(sizeof(out->n)), static_cast<long>(nlen));
        return -1;
    }
    // Both numbers are written big-endian and filled with zeros on the left, so 65537 ends e with
    // the bytes 01 00 01. korvex_mesh_rsa_encrypt reads the fields back the same way.
    if (mbedtls_mpi_write_binary(&N.v, out->n, sizeof(out->n)) != 0 ||
        mbedtls_mpi_write_binary(&E.v, out->e, sizeof(out->e)) != 0) {
        korvex_log(LOG_ERR, "store pubkey_n to tarnel_rsa failed!\n");
        return -1;
    }
    return 0;
}

int korvex_mesh_rsa_encrypt(const MeshPubKey *peer, const uint8_t *in, uint16_t in_len,
                            uint8_t *out, uint16_t out_size)
{
    // PKCS#1 v1.5 padding takes at least 11 of the 128 bytes, so 117 is the longest input that
    // fits; 118 to 128 pass this test and fail in the encryption call.
    if (peer == nullptr || in == nullptr || out == nullptr || in_len == 0 || out_size == 0 ||
        in_len > KORVEX_RSA_KEY_BYTES)
        return -1;

    Mpi N, E;
    RsaCtx rsa;
    Drbg rng;

    if (rng.seed(PERS_ENCRYPT) != 0) {
        korvex_log(LOG_ERR, "mbedtls_ctr_drbg_seed failed\n");
        return -1;
    }
    if (mbedtls_mpi_read_binary(&N.v, peer->n, sizeof(peer->n)) != 0 ||
        mbedtls_mpi_read_binary(&E.v, peer->e, sizeof(peer->e)) != 0) {
        korvex_log(LOG_ERR, "mbedtls_mpi_read_binary failed!\n");
        return -1;
    }
    // The key comes from the air: an exponent of 1 (or any key the library
    // calls unsound) would send the settings as good as in clear, and every
    // key of this system has a full 1024-bit modulus.
    if (mbedtls_rsa_import(&rsa.v, &N.v, nullptr, nullptr, nullptr, &E.v) != 0 ||
        mbedtls_rsa_complete(&rsa.v) != 0 || mbedtls_rsa_check_pubkey(&rsa.v) != 0 ||
        mbedtls_mpi_bitlen(&N.v) != KORVEX_RSA_KEY_BITS) {
        korvex_log(LOG_ERR, "mbedtls_rsa_import failed!\n");
        return -1;
    }
    size_t klen = mbedtls_rsa_get_len(&rsa.v);
    // The encryption call is given no output size and writes a whole modulus, 128 bytes even for a
    // 1-byte input.
    if (out_size < klen) {
        korvex_log(LOG_ERR, "buffer to store encrypted data is too small, at least %ld\n",
                   static_cast<long>(klen));
        return -1;
    }
    if (korvex_rsa_pkcs1_encrypt(&rsa.v, mbedtls_ctr_drbg_random, rng.ctx(), in_len, in, out) !=
        0) {
        korvex_log(LOG_ERR, "mbedtls_rsa_pkcs1_encrypt failed!\n");
        return -1;
    }
    return 0;
}

int korvex_mesh_rsa_decrypt(const uint8_t *in, uint16_t in_len, uint8_t *out, uint16_t out_size)
{
    if (in == nullptr || out == nullptr || in_len == 0 || out_size == 0)
        return -1;
    // The private operation reads exactly one modulus worth of input; a
    // shorter block would make it read past the caller's buffer.
    if (!g_pairkey_ready || in_len != mbedtls_rsa_get_len(&g_pairkey))
        return -1;

    Drbg rng;
    if (rng.seed(PERS_DECRYPT) != 0) {
        korvex_log(LOG_ERR, "mbedtls_ctr_drbg_seed failed\n");
        return -1;
    }
    // A whole modulus of room holds any plaintext, so the length is known before the caller's
    // buffer is touched.
    SecretBuf<KORVEX_RSA_KEY_BYTES> plain;
    size_t olen = 0;
    if (korvex_rsa_pkcs1_decrypt(&g_pairkey, mbedtls_ctr_drbg_random, rng.ctx(), &olen, in, plain.b,
                                 sizeof(plain.b)) != 0) {
        korvex_log(LOG_ERR, "mbedtls_rsa_pkcs1_decrypt failed!\n");
        return -1;
    }
    // With out_size 64, a 100-byte plaintext ends in -1 and out stays as it was.
    if (olen > out_size) {
        korvex_log(LOG_ERR, "buffer to store decrypt content too small, cur: %d, need: %ld\n",
                   static_cast<int>(out_size), static_cast<long>(olen));
        return -1;
    }
    std::memcpy(out, plain.b, olen);
    return 0;
}

// The one place that tells mbedtls 2.28 from 3.x: the daemon and its tests
// call these, never the calls whose signatures changed. mbedtls 3 moved the
// padding out of mbedtls_rsa_init, dropped the public/private mode argument
// of the PKCS#1 calls (the key half follows from the call) and renamed
// mbedtls_sha256_ret to mbedtls_sha256.
#pragma once

#include <cstddef>

#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#define KORVEX_MBEDTLS_3 1
#elif MBEDTLS_VERSION_NUMBER < 0x02100000
#error "mbedtls 2.16 or newer is needed (RSA import/export, mbedtls_platform_zeroize)"
#endif

using korvex_rng_fn = int (*)(void *, unsigned char *, size_t);

// An RSA context for PKCS#1 v1.5, no hash bound.
inline void korvex_rsa_init(mbedtls_rsa_context *ctx)
{
#ifdef KORVEX_MBEDTLS_3
    mbedtls_rsa_init(ctx);
    (void)mbedtls_rsa_set_padding(ctx, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
#else
    mbedtls_rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
#endif
}

// Encrypts ilen bytes with the context's public key into mbedtls_rsa_get_len bytes.
inline int korvex_rsa_pkcs1_encrypt(mbedtls_rsa_context *ctx, korvex_rng_fn f_rng, void *p_rng,
                                    size_t ilen, const unsigned char *in, unsigned char *out)
{
#ifdef KORVEX_MBEDTLS_3
    return mbedtls_rsa_pkcs1_encrypt(ctx, f_rng, p_rng, ilen, in, out);
#else
    return mbedtls_rsa_pkcs1_encrypt(ctx, f_rng, p_rng, MBEDTLS_RSA_PUBLIC, ilen, in, out);
#endif
}

// Decrypts one modulus worth of in with the context's private key.
inline int korvex_rsa_pkcs1_decrypt(mbedtls_rsa_context *ctx, korvex_rng_fn f_rng, void *p_rng,
                                    size_t *olen, const unsigned char *in, unsigned char *out,
                                    size_t out_max)
{
#ifdef KORVEX_MBEDTLS_3
    return mbedtls_rsa_pkcs1_decrypt(ctx, f_rng, p_rng, olen, in, out, out_max);
#else
    return mbedtls_rsa_pkcs1_decrypt(ctx, f_rng, p_rng, MBEDTLS_RSA_PRIVATE, olen, in, out,
                                     out_max);
#endif
}

// SHA-256 of len bytes into out[32]; 0 or the library's error code.
inline int korvex_sha256(const unsigned char *in, size_t len, unsigned char out[32])
{
#ifdef KORVEX_MBEDTLS_3
    return mbedtls_sha256(in, len, out, 0);
#else
    return mbedtls_sha256_ret(in, len, out, 0);
#endif
}

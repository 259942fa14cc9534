#pragma once
// Owners of the mbedtls objects that the key pair, the offer and the seal
// share, and a buffer that is wiped when it goes, for plaintext and secrets.

#include <cstddef>
#include <cstdint>

#include <mbedtls/bignum.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include "mesh/mbedtls_compat.h"

struct KorvexMpi {
    mbedtls_mpi v;
    KorvexMpi() { mbedtls_mpi_init(&v); }
    ~KorvexMpi() { mbedtls_mpi_free(&v); }
    KorvexMpi(const KorvexMpi &) = delete;
    KorvexMpi &operator=(const KorvexMpi &) = delete;
};

// An RSA context set up for PKCS#1 v1.5.
struct KorvexRsaCtx {
    mbedtls_rsa_context v;
    KorvexRsaCtx() { korvex_rsa_init(&v); }
    ~KorvexRsaCtx() { mbedtls_rsa_free(&v); }
    KorvexRsaCtx(const KorvexRsaCtx &) = delete;
    KorvexRsaCtx &operator=(const KorvexRsaCtx &) = delete;
};

template <size_t N> struct KorvexSecret {
    uint8_t b[N] = {};
    KorvexSecret() = default;
    KorvexSecret(const KorvexSecret &) = delete;
    KorvexSecret &operator=(const KorvexSecret &) = delete;
    ~KorvexSecret() { mbedtls_platform_zeroize(b, N); }
};

#pragma once
// The random generator of every key and seal: an entropy collector and a
// CTR-DRBG that live for one operation, fed from getrandom() where the C
// library has it (besides mbedtls's own sources).

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

class KorvexDrbg
{
  public:
    KorvexDrbg();
    ~KorvexDrbg();
    KorvexDrbg(const KorvexDrbg &) = delete;
    KorvexDrbg &operator=(const KorvexDrbg &) = delete;

    // 0, or the library's error code.
    int seed(const char *personalization);
    mbedtls_ctr_drbg_context *ctx() { return &drbg_; }

  private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
};

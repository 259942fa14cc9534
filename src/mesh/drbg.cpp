#include "mesh/drbg.h"

#include <cerrno>
#include <cstring>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define KORVEX_HAVE_GETRANDOM 1
#endif

namespace
{

#ifdef KORVEX_HAVE_GETRANDOM
// getrandom() without GRND_NONBLOCK waits until the kernel pool is ready, so
// a key made right after boot still comes from a seeded pool.
int getrandom_source(void *, unsigned char *out, size_t len, size_t *olen)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = getrandom(out + got, len - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
        }
        got += static_cast<size_t>(r);
    }
    *olen = got;
    return 0;
}
#endif

} // namespace

KorvexDrbg::KorvexDrbg()
{
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
#ifdef KORVEX_HAVE_GETRANDOM
    mbedtls_entropy_add_source(&entropy_, getrandom_source, nullptr, 32,
                               MBEDTLS_ENTROPY_SOURCE_STRONG);
#endif
}

KorvexDrbg::~KorvexDrbg()
{
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

int KorvexDrbg::seed(const char *personalization)
{
    const char *p = personalization ? personalization : "";
    return mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                 reinterpret_cast<const unsigned char *>(p), std::strlen(p));
}

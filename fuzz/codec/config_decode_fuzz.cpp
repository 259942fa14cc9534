// The decoder over arbitrary bytes: it must read nothing beyond the input
// (the input sits in a heap buffer of exactly its size) and must leave every
// text of the record terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_entry.h"
#include "mesh/backhaul_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto buf = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size)
        std::memcpy(buf.get(), data, size);
    BackhaulConfig r{};
    int n = korvex_config_decode(size ? buf.get() : nullptr, size, &r);
    if (n > static_cast<int>(size))
        std::abort();
    if (r.ssid_bh[sizeof(r.ssid_bh) - 1] || r.pswd_bh[sizeof(r.pswd_bh) - 1] ||
        r.mgmt_bh[sizeof(r.mgmt_bh) - 1] || r.locate[sizeof(r.locate) - 1])
        std::abort();
    return 0;
}

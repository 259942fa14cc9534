// The test binary's own libubus entry points (connect, lookup, invoke, send
// reply): status reports reach this fake bus instead of a broker, and the
// replies of bus handlers are kept for the tests. Link korvex_test_fake_bus
// only into binaries that must never reach a broker.
#pragma once

#include <cstdint>
#include <vector>

namespace korvex_test
{

struct FakeBus {
    static inline bool fail_invoke = false; // invokes fail with NOT_FOUND
    static inline bool keep_replies = true;
    static inline long invokes = 0;
    static inline std::vector<std::vector<uint8_t>> replies; // raw blob of each reply
    static void reset();
};

} // namespace korvex_test

// Whether this test program runs under a user-mode emulator (qemu-user, as
// the musl stage runs the 32-bit MIPS build): CTest starts it through the
// emulator with KORVEX_EMULATOR naming it. A few answers of the emulator are
// its own (no fault of the code), and the tests that would read them say so.
#pragma once

#include <cstdlib>

namespace korvex_test
{

// The emulator's path, or nullptr when the program runs on its own machine.
inline const char *emulator()
{
    const char *e = std::getenv("KORVEX_EMULATOR"); // NOLINT(concurrency-mt-unsafe)
    return e && *e ? e : nullptr;
}

} // namespace korvex_test

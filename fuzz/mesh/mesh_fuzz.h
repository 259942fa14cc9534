// Shared by the mesh fuzz targets: commands are recorded and answered from
// a script (nothing runs), the driver table records (tests/support), the
// clock is fixed, and the fixed paths live in a private mount namespace.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/cmd.h"
#include "core/mesh_lock.h"
#include "fuzz_env.h"

namespace mesh_fuzz
{

inline fuzz_env::ScriptRunner runner;
inline int32_t g_now = 100000;
inline int32_t fixed_clock()
{
    return g_now;
}

inline void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    korvex_set_cmd_runner(&runner);
    korvex_set_uptime_source(fixed_clock);
    fuzz_env::quiet_stdout();
}

inline void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        abort();
    }
}

// A text field of a fixed-size record ends inside the field.
template <size_t N> bool terminated(const char (&field)[N])
{
    return memchr(field, 0, N) != nullptr;
}

} // namespace mesh_fuzz

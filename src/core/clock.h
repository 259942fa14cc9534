// Seconds since boot, the clock of every age, time stamp and the mesh lock.
#pragma once

#include <cstdint>

int32_t uptime();

// The clock is the kernel's by default; unit tests install one they set.
using KorvexUptimeSource = int32_t (*)();
KorvexUptimeSource korvex_set_uptime_source(KorvexUptimeSource src);

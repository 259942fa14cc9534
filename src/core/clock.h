// Seconds since boot, the clock of every age, time stamp and the mesh lock.
#pragma once

#include <cstdint>

int32_t uptime();

// The clock is the kernel's by default; unit tests install one they set.
// Returns the previous source; nullptr puts the kernel's back.
using KorvexUptimeSource = int32_t (*)();
KorvexUptimeSource korvex_set_uptime_source(KorvexUptimeSource src);

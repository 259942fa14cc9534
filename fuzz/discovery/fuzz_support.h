// Shared set-up of the discovery fuzz targets: no command runs for real,
// the clock is fixed per input, and the agent list stays bounded.
#pragma once

#include "core/clock.h"
#include "core/cmd.h"
#include "core/log.h"
#include "discovery/agent_list.h"

namespace fuzz_support
{

class NullRunner final : public KorvexCmdRunner
{
  public:
    int system(const char *) override { return 0; }
    std::optional<std::string> capture(const char *, size_t) override { return std::string(); }
};

inline int32_t g_now = 1000;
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
    static NullRunner runner;
    korvex_set_cmd_runner(&runner);
    korvex_set_uptime_source(fixed_clock);
    debug = 1; // exercise the trace lines' formats too
}

// Advances the clock and, now and then, ages and empties the list.
inline void step(uint8_t tick)
{
    g_now += tick % 8;
    if (tick % 16 == 0)
        AgentExistDetect(&agentDetectTimer);
    static unsigned calls = 0;
    if (++calls % 256 == 0)
        AgentListDestory();
}

} // namespace fuzz_support

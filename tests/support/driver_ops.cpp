/*
 * Swaps the global driver table for a recording one while an object lives; the lambdas capture
 * nothing, so what they record and hand out lives in statics.
 */
#include "driver_ops.h"

#include <cstring>

namespace korvex_test
{

DriverOps::DriverOps() : prev_(korvex_mesh_ops)
{
    // Statics outlive an earlier object, so its records and script would leak into the next test
    // without this reset.
    suitmacs.clear();
    ifnames.clear();
    suitmacs_result = 0;
    block = {};
    configs_fail = false;
    configs_calls = 0;
    configs_mac = {};
    ops_.set_suitmacs = [](const char *ifname, SuitMacsRecord *rec) {
        ifnames.emplace_back(ifname);
        suitmacs.push_back(*rec);
        return suitmacs_result;
    };
    ops_.get_configs = [](const char *, ConfigRecord *rec) -> uint8_t * {
        configs_calls++;
        std::memcpy(configs_mac.data(), rec->mac, configs_mac.size());
        if (configs_fail)
            return nullptr;
        static_assert(sizeof(rec->data) == sizeof(block));
        std::memcpy(rec->data, block.data(), sizeof(rec->data));
        return rec->data;
    };
    korvex_mesh_ops = &ops_;
}

DriverOps::~DriverOps()
{
    korvex_mesh_ops = prev_;
}

} // namespace korvex_test

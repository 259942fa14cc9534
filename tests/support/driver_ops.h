// A driver table double in place of korvex_mesh_ops: set_suitmacs records
// what it gets, get_configs hands out a scripted block; the other members
// are empty.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/wlanif.h"

namespace korvex_test
{

// Installs itself while alive and starts from a clean record.
class DriverOps
{
  public:
    DriverOps();
    ~DriverOps();
    DriverOps(const DriverOps &) = delete;
    DriverOps &operator=(const DriverOps &) = delete;

    // set_suitmacs: every record and interface name, and what it returns.
    static inline std::vector<SuitMacsRecord> suitmacs;
    static inline std::vector<std::string> ifnames;
    static inline int suitmacs_result = 0;

    // get_configs: copies `block` into the record (or fails), counting calls.
    static inline std::array<uint8_t, 128> block{};
    static inline bool configs_fail = false;
    static inline int configs_calls = 0;
    static inline std::array<uint8_t, 6> configs_mac{};

  private:
    WlanifOps ops_{};
    WlanifOps *prev_;
};

} // namespace korvex_test

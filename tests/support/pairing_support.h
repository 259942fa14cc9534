// Test doubles of the pairing tests (mesh init, CAP candidates, the button)
// beyond the shared ones: a driver library table that records what the
// daemon hands it and scripted interface flags.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

#include "core/wlanif.h"

namespace pairing_test
{

// The shared support under the names the pairing tests use.
using korvex_test::file_exists;
using korvex_test::hex;
using korvex_test::LogCapture;
using korvex_test::read_file;
using korvex_test::write_file;

// True once main() put the process in private mount and network namespaces
// with a tmpfs over /var/run; tests that touch the lock file, the scan file
// or port 5999 skip otherwise, with `isolation_problem` as the reason.
extern bool isolated;
extern std::string isolation_problem;

// One call of a library table entry: its index, the interface name and the
// bytes of the record as the daemon passed them.
struct DriverCall {
    int op;
    std::string ifname;
    std::vector<uint8_t> data;
    size_t commands_before; // commands the runner had recorded by then
    bool lock_file;         // whether the mesh lock file existed then
};

// The library's table (wlanif_nl_ops is defined by the test binary, so the
// daemon's real korvex_wlanif_rtl_ops wraps this table).
struct FakeDriver {
    static inline std::vector<DriverCall> calls;
    static inline std::map<int, int> results; // op -> result (missing: 0)
    static inline bool no_table = false;      // wlanif_nl_ops() gives NULL
    static inline MeshPubKey peer_key{};      // what get_pubkey fills in
    static inline const std::vector<std::string> *commands = nullptr;
    static void reset();
    static std::vector<DriverCall> of(int op);
};

// Scripted answers of SIOCGIFFLAGS per interface name: 1 up, 0 down, -1 the
// request fails (ENODEV). Each check takes the next answer; the last one
// stays. Names without a script go to the kernel.
struct FakeIfup {
    static inline std::map<std::string, std::deque<int>> script;
    static inline std::map<std::string, int> checks;
    static void reset();
};

} // namespace pairing_test

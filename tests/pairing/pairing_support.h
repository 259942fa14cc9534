// Test doubles of the pairing tests: syslog lines with their priorities, a
// driver library table that records what the daemon hands it, scripted
// interface flags, and the process isolation the lock file needs.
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

// True once main() put the process in private namespaces with a tmpfs over
// /var/run; tests that touch the lock file, the scan file or port 5999 skip
// otherwise, with `isolation_problem` as the reason.
extern bool isolated;
extern std::string isolation_problem;
bool isolate_process(std::string *why);

struct LogLine {
    int prio;
    std::string text;
};

// Every syslog line of the process: the test binary defines vsyslog, so the
// daemon's logging lands here with its priority.
class Syslog
{
  public:
    Syslog();
    ~Syslog();
    Syslog(const Syslog &) = delete;
    Syslog &operator=(const Syslog &) = delete;

    const std::vector<LogLine> &lines() const;
    bool has(int prio, const std::string &text) const;
    bool contains(const std::string &part) const;
    // Index of the first line equal to text, or -1.
    int index(const std::string &text) const;
    size_t count(const std::string &text) const;
    std::string dump() const;
    void clear();
};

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

std::string hex(const uint8_t *p, size_t n);
bool file_exists(const char *path);
std::string read_file(const char *path);
void write_file(const char *path, const std::string &text);

} // namespace pairing_test

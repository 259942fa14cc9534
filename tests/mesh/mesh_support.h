// Test doubles of the mesh tests: syslog lines with their priorities, a
// recording driver table, and a clean node list.
#pragma once

#include <cstdint>
#include <string>
#include <syslog.h>
#include <vector>

#include "test_support.h"

#include "core/wlanif.h"

namespace mesh_test
{

struct LogLine {
    int prio;
    std::string text;
};

// Every syslog line of the process while alive. The test binaries define
// vsyslog themselves, so the daemon's own logging lands here with its
// priority instead of in the system log.
class SyslogRecorder
{
  public:
    SyslogRecorder();
    ~SyslogRecorder();
    SyslogRecorder(const SyslogRecorder &) = delete;
    SyslogRecorder &operator=(const SyslogRecorder &) = delete;

    const std::vector<LogLine> &lines() const;
    bool has(int prio, const std::string &text) const;
    bool contains(const std::string &part) const;
    size_t count(const std::string &text) const;
    std::string dump() const;
    void clear();
};

// A driver table whose set_suitmacs records the records it gets.
class RecordingOps
{
  public:
    RecordingOps();
    ~RecordingOps();
    RecordingOps(const RecordingOps &) = delete;
    RecordingOps &operator=(const RecordingOps &) = delete;

    static inline std::vector<SuitMacsRecord> suitmacs;
    static inline std::vector<std::string> ifnames;
    static inline int suitmacs_result = 0;

  private:
    WlanifOps ops_{};
    WlanifOps *prev_;
};

// Empties the node list and the CAC state before and after a test.
struct CleanNodes {
    CleanNodes();
    ~CleanNodes();
};

std::string hex(const uint8_t *p, size_t n);

} // namespace mesh_test

namespace mesh_test
{
// Puts this process in a private mount namespace with a tmpfs over /var/run,
// so the mesh lock file the code under test removes is never the host's.
// False (with the reason) when that is not possible.
bool private_var_run(std::string *why);
std::string read_file(const char *path, bool *exists = nullptr);
void write_file(const char *path, const std::string &text);
} // namespace mesh_test

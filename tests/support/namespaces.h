// The lock file (/var/run/brisd.lock), the scan file and /tmp/extra_wifi_param
// have fixed paths and port 5999 is fixed, so tests that touch them run in
// private namespaces of the test process: the host's files and ports are
// never touched. No GoogleTest here: the fuzz targets use it too.
#pragma once

#include <string>

namespace korvex_test
{

struct Isolation {
    bool tmp = false;      // a tmpfs over /tmp too (/var/run always gets one)
    bool network = false;  // a private network namespace
    bool loopback = false; // with the loopback up (needs network)
    // Without privilege, try a user namespace that maps the caller to root.
    bool user_namespace = false;
};

// Puts the process in a private mount namespace (and what `how` asks for).
// Decided once per process: later calls give the first call's answer, false
// with the reason in *why (may be null) when the system refuses. Call it
// before any thread is started.
bool isolate_process(const Isolation &how, std::string *why);

// A fresh, empty tmpfs over /var/run for each call (the previous one is
// detached), after isolating the process with the defaults if needed.
bool fresh_private_var_run(std::string *why);

} // namespace korvex_test

// The daemon's command line: -i ifname, -m netmode, -v mesh version, -d
// debug log from the start (as the bus method "debug" turns it on), -h.
#pragma once

#include <cstddef>

inline constexpr size_t KORVEX_IFNAME_SIZE = 32;

struct KorvexOptions {
    char ifname[KORVEX_IFNAME_SIZE] = {}; // "wl0" when not given
    int mesh_ver = 1;
    int netmode = 0;    // NETMODE_CAP or NETMODE_RE of the last -m, 0 without -m
    bool debug = false; // -d given
};

// Parses argv with getopt from its first option on (optind is reset). On a
// word it refuses, prints the message and usage text to stdout and returns
// -1, the status the daemon then exits with; otherwise 0. Sets nothing
// outside *out.
int korvex_parse_options(int argc, char **argv, KorvexOptions *out);

// The command line: any argv (the input split at NUL bytes) through the
// option parser. It returns, never exits; an accepted line names an
// interface of at most 31 characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_entry.h"
#include "core/netmode.h"
#include "core/options.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env::quiet_stdout(); // usage and refusals go to stdout
    // getopt would name every refused option on stderr, where libFuzzer
    // reports; the parser leaves opterr as it finds it, the daemon keeps 1.
    opterr = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Each word in its own heap block of exactly its size, so that a read
    // past a word's end is caught.
    std::vector<char *> argv;
    size_t start = 0;
    for (size_t i = 0; i <= size && argv.size() < 64; i++) {
        if (i == size || data[i] == 0) {
            size_t n = i - start;
            char *w = static_cast<char *>(malloc(n + 1));
            memcpy(w, data + start, n);
            w[n] = '\0';
            argv.push_back(w);
            start = i + 1;
        }
    }
    std::vector<char *> words = argv; // getopt permutes argv
    argv.push_back(nullptr);

    KorvexOptions o;
    int ret = korvex_parse_options(static_cast<int>(words.size()), argv.data(), &o);
    if (ret != 0 && ret != -1)
        abort();
    if (ret == 0) {
        size_t n = strnlen(o.ifname, sizeof o.ifname);
        if (n == 0 || n >= sizeof o.ifname)
            abort();
        if (o.netmode != 0 && o.netmode != NETMODE_CAP && o.netmode != NETMODE_RE)
            abort();
    }
    for (char *w : words)
        free(w);
    return 0;
}

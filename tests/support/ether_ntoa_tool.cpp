// korvex-ether-ntoa MAC...: each MAC as this build's C library's ether_ntoa
// spells it, one a line, for the system tests (the daemon writes the scan
// file in that spelling). Exit 2 for a text that is no MAC.
#include <netinet/ether.h>

#include <cstdio>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        ether_addr a{};
        char buf[32];
        if (!ether_aton_r(argv[i], &a)) {
            std::fprintf(stderr, "korvex-ether-ntoa: not a MAC: %s\n", argv[i]);
            return 2;
        }
        std::puts(ether_ntoa_r(&a, buf));
    }
    return 0;
}

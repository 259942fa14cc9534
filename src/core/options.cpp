#include "core/options.h"

#include "core/text.h"

#include "core/netmode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace
{

void usage(const char *prog)
{
    printf("%s [OPTION]\n", prog);
    printf("\t -i: ifname used by mesh optimize \n");
    printf("\t -m: netmode, whc_cap/whc_re or others\n");
    printf("\t -v: mesh version\n");
    printf("\t -h: print this message\n");
    printf("\t -d: debug log from the start\n");
}

} // namespace

int korvex_parse_options(int argc, char **argv, KorvexOptions *out)
{
    *out = KorvexOptions{};
    // 0 makes getopt (glibc and musl alike) start afresh, so the parse can run more than once.
    optind = 0;
    // An int, because getopt ends with -1, which a char could not hold on platforms where char is
    // unsigned.
    int opt;
    // Runs before any thread exists.
    while ((opt = getopt(argc, argv, "i:m:v:dh")) != -1) { // NOLINT(concurrency-mt-unsafe)
        switch (opt) {
        case 'm':
            // Case is ignored, and "lanapmode" is a second spelling for the CAP.
            if (strcasecmp(optarg, "whc_cap") == 0 || strcasecmp(optarg, "lanapmode") == 0) {
                out->netmode = NETMODE_CAP;
            } else if (strcasecmp(optarg, "whc_re") == 0) {
                out->netmode = NETMODE_RE;
            } else {
                printf("Unknown netmode %s\n", optarg);
                return -1;
            }
            break;
        case 'd':
            out->debug = true;
            break;
        case 'v':
            out->mesh_ver = korvex_atoi(optarg);
            break;
        case 'i':
            // Refused rather than cut: a cut name would silently be another interface.
            if (strlen(optarg) >= KORVEX_IFNAME_SIZE) {
                printf("ifname %s too long, at most %zu characters\n", optarg,
                       KORVEX_IFNAME_SIZE - 1);
                usage(argv[0]);
                return -1;
            }
            // Fits: at most 31 characters passed the check, plus the terminator, in 32 bytes.
            strcpy(out->ifname, optarg);
            break;
        // -h has no case of its own: it lands here with unknown options and missing arguments, so
        // asking for help also returns -1.
        default:
            usage(argv[0]);
            return -1;
        }
    }
    if (out->ifname[0] == '\0')
        strcpy(out->ifname, "wl0");
    return 0;
}

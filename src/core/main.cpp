// korvex-discovery: node discovery and mesh pairing for the router's mesh.
#include <libubus.h> // first: the libubox headers of a router have no extern "C"
#include <libubox/uloop.h>

#include "core/log.h"
#include "core/netmode.h"
#include "core/settings.h"
#include "discovery/agent_list.h"
#include "discovery/bus_object.h"
#include "discovery/probe_events.h"
#include "mesh/mesh_init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr size_t IFNAME_SIZE = 32;

void usage(const char *prog)
{
    printf("%s [OPTION]\n", prog);
    printf("\t -i: ifname used by mesh optimize \n");
    printf("\t -m: netmode, whc_cap/whc_re or others\n");
    printf("\t -v: mesh version\n");
    printf("\t -h: print this message\n");
}

} // namespace

int main(int argc, char **argv)
{
    char ifname[IFNAME_SIZE] = {};
    int mesh_ver = 1;
    int ret = -1;

    openlog("korvex-discovery", LOG_PID, LOG_DAEMON);

    int opt;
    while ((opt = getopt(argc, argv, "i:m:v:h")) != -1) {
        switch (opt) {
        case 'm':
            if (strcasecmp(optarg, "whc_cap") == 0 || strcasecmp(optarg, "lanapmode") == 0) {
                korvex_netmode_set(NETMODE_CAP);
            } else if (strcasecmp(optarg, "whc_re") == 0) {
                korvex_netmode_set(NETMODE_RE);
            } else {
                printf("Unknown netmode %s\n", optarg);
                return -1;
            }
            break;
        case 'v':
            mesh_ver = atoi(optarg);
            break;
        case 'i':
            // Refused rather than cut: a cut name would silently be another interface.
            if (strlen(optarg) >= IFNAME_SIZE) {
                printf("ifname %s too long, at most %zu characters\n", optarg, IFNAME_SIZE - 1);
                usage(argv[0]);
                return -1;
            }
            strcpy(ifname, optarg);
            break;
        default:
            usage(argv[0]);
            return -1;
        }
    }
    if (ifname[0] == '\0')
        strcpy(ifname, "wl0");

    // The command runner collects its own children's statuses.
    uloop_handle_sigchld = false;
    uloop_init();

    // Before the first platform command that could hang: the time limit.
    korvex_settings_load();

    if (mesh_ver >= 4) {
        korvex_log(LOG_INFO, "support mesh_ver4, do korvex_mesh_init\n");
        // Nothing is released and syslog stays open: the process just ends.
        if (korvex_mesh_init(ifname) != 0)
            return -1;
    }

    struct ubus_context *ctx = ubus_connect(nullptr);
    if (!ctx) {
        korvex_log(LOG_ERR, "Failed to connect to ubus\n");
    } else {
        ubus_add_uloop(ctx);
        if (wlanNewAgnetEventInit(ctx) < 0) {
            korvex_log(LOG_ERR, "Fail to init new agent event\n");
        } else if (wlanSubscribeProbeEvent() < 0) {
            korvex_log(LOG_ERR, "Failed to subscribe probe event\n");
        } else {
            uloop_run_timeout(-1);
            ret = 0;
        }
        ubus_free(ctx);
        uloop_done();
        if (ret == 0)
            stopLEDBlink(nullptr);
    }

    AgentListDestory();
    if (mesh_ver >= 4) {
        korvex_log(LOG_INFO, "support mesh_ver4, do korvex_mesh_deinit\n");
        korvex_mesh_deinit(ifname);
    }
    korvex_log(LOG_DEBUG, "exiting...\n");
    closelog();
    return ret;
}

// korvex-discovery: node discovery and mesh pairing for the router's mesh.
#include "core/ubus_c.h"

#include "core/cmd.h"
#include "core/instance_lock.h"
#include "core/log.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"
#include "core/options.h"
#include "core/settings.h"
#include "discovery/agent_list.h"
#include "discovery/bus_object.h"
#include "discovery/button.h"
#include "discovery/probe_events.h"
#include "mesh/mesh_init.h"
#include "mesh/re_status.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// The bus connection. When ubusd goes away (a restart, a crash) the daemon
// keeps its state and registers its object again once the broker is back.
struct ubus_context *bus_ctx;
struct uloop_timeout bus_retry;

// Both callbacks call C only: nothing here can throw, so no guard.
void bus_retry_cb(struct uloop_timeout *t) noexcept
{
    // Failed attempts say nothing: the loss was logged once.
    if (ubus_reconnect(bus_ctx, korvex_ubus_socket()) != 0) {
        uloop_timeout_set(t, 1000);
        return;
    }
    ubus_add_uloop(bus_ctx);
    korvex_log(LOG_INFO, "ubus connection restored\n");
}

void bus_connection_lost(struct ubus_context *ctx) noexcept
{
    // A socket that only reported end of file is still in the loop; a dead
    // one would wake it for nothing until the retry.
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    if (bus_retry.pending)
        return;
    korvex_log(LOG_ERR, "ubus connection lost, reconnecting\n");
    uloop_timeout_set(&bus_retry, 1000);
}

// A stop (procd's SIGTERM, a Ctrl-C) can come at any point of start-up, but
// uloop_run clears a cancel made before it. Both signals stay blocked, so
// pending and not lost, until the loop runs; threads started meanwhile keep
// them blocked. The loop's first pass lifts the block through this timer, the
// pending signal's handler runs there and the loop ends as for any stop.
struct uloop_timeout stop_signals_open;

void stop_signals_mask(int how) noexcept
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    pthread_sigmask(how, &s, nullptr);
}

void stop_signals_open_cb(struct uloop_timeout * /*t*/) noexcept
{
    stop_signals_mask(SIG_UNBLOCK);
}

} // namespace

int main(int argc, char **argv)
{
    int ret = -1;

    stop_signals_mask(SIG_BLOCK);
    openlog("korvex-discovery", LOG_PID, LOG_DAEMON);

    KorvexOptions opts;
    if (korvex_parse_options(argc, argv, &opts) != 0)
        return -1;
    if (opts.netmode != 0)
        korvex_netmode_set(opts.netmode);
    if (opts.debug)
        debug = 1;
    const int mesh_ver = opts.mesh_ver;
    char *const ifname = opts.ifname;

    // A second instance stops here, before it touches the driver, the lock
    // files or the bus: all of them belong to the one that runs.
    if (korvex_instance_lock() == KORVEX_INSTANCE_ELSEWHERE)
        return -1;

    // A join killed mid-way left this daemon's lock behind; released before
    // anything here can take the lock.
    korvex_mesh_lock_recover();

    // The command runner collects its own children's statuses.
    uloop_handle_sigchld = false;
    uloop_init();
    // LED commands from here on run beside the loop, not in its way.
    korvex_cmd_queue_open();

    // Before the first platform command that could hang: the time limit.
    korvex_settings_load();
    // The agent list's bound from UCI, at most what one status reply carries.
    AgentListSetLimit(static_cast<size_t>(
        korvex_setting_int(KORVEX_SETTING_MAX_AGENTS, static_cast<int>(AGENT_LIST_DEFAULT_MAX), 1,
                           static_cast<int>(DISCOVERY_REPLY_AGENTS_MAX))));

    if (mesh_ver >= 4) {
        korvex_log(LOG_INFO, "support mesh_ver4, do korvex_mesh_init\n");
        // Nothing is released and syslog stays open: the process just ends.
        if (korvex_mesh_init(ifname) != 0)
            return -1;
    }

    struct ubus_context *ctx = ubus_connect(korvex_ubus_socket());
    if (!ctx) {
        korvex_log(LOG_ERR, "Failed to connect to ubus\n");
    } else {
        bus_ctx = ctx;
        bus_retry.cb = bus_retry_cb;
        ctx->connection_lost = bus_connection_lost;
        ubus_add_uloop(ctx);
        if (wlanNewAgnetEventInit(ctx) < 0) {
            korvex_log(LOG_ERR, "Fail to init new agent event\n");
        } else if (wlanSubscribeProbeEvent() < 0) {
            korvex_log(LOG_ERR, "Failed to subscribe probe event\n");
        } else {
            stop_signals_open.cb = stop_signals_open_cb;
            uloop_timeout_set(&stop_signals_open, 0);
            uloop_run_timeout(-1);
            ret = 0;
        }
        // A stop while the bus is away ends the retries too.
        uloop_timeout_cancel(&bus_retry);
        // Presses not done are answered while their connection still stands.
        ButtonPressesStop();
        ubus_free(ctx);
        // What the loop still had queued runs now, in order, before the
        // last LED command below.
        korvex_cmd_queue_close();
        uloop_done();
        if (ret == 0)
            stopLEDBlink(nullptr);
    }

    korvex_cmd_queue_close(); // (after a failed start: the loop never ran)
    AgentListDestory();
    if (mesh_ver >= 4) {
        korvex_log(LOG_INFO, "support mesh_ver4, do korvex_mesh_deinit\n");
        korvex_mesh_deinit(ifname);
    }
    korvex_log(LOG_DEBUG, "exiting...\n");
    closelog();
    korvex_instance_unlock();
    return ret;
}

/*
 * korvex-cloudsync-sim: the cloud sync service of a simulated router.
 *
 * Registers qv_info_sync_mqtt with the method re_status, appends every
 * call's message as one JSON line to /var/log/mqtt-calls and answers with
 * status 0, or the number in /etc/sim/mqtt/status while that file exists,
 * so that a test can make the service fail at any time.
 *
 * SIM_ROOT (default empty) prefixes both paths for runs outside a router.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <libubus.h>
#include <libubox/blobmsg_json.h>

#include "sim_bus.h"

enum {
    RE_STATUS_MAC,
    RE_STATUS_STATUS,
    __RE_STATUS_MAX,
};

static const struct blobmsg_policy re_status_policy[__RE_STATUS_MAX] = {
    [RE_STATUS_MAC] = {.name = "mac", .type = BLOBMSG_TYPE_STRING},
    [RE_STATUS_STATUS] = {.name = "status", .type = BLOBMSG_TYPE_INT32},
};

static char calls_path[512];
static char status_path[512];

static void sim_path(char *dst, size_t len, const char *path)
{
    const char *root = getenv("SIM_ROOT");

    snprintf(dst, len, "%s%s", root ? root : "", path);
}

/* The call's time and the line's length go to a companion file, so that the
 * log's own lines keep their format (sim/trace orders by it). */
static void log_time(size_t len)
{
    char path[sizeof(calls_path) + 4];
    char stamp[64];
    struct timespec ts;
    int fd;
    int n;

    clock_gettime(CLOCK_REALTIME, &ts);
    n = snprintf(stamp, sizeof(stamp), "%lld.%06ld %zu\n", (long long)ts.tv_sec, ts.tv_nsec / 1000,
                 len);
    snprintf(path, sizeof(path), "%s.ts", calls_path);
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (n > 0 && write(fd, stamp, (size_t)n) != n)
        syslog(LOG_ERR, "cannot append to %s", path);
    close(fd);
}

/* One write per line keeps lines whole when several writers append. */
static void log_call(struct blob_attr *msg)
{
    char *json = blobmsg_format_json(msg, true);
    char *line;
    size_t n;
    int fd;

    if (!json)
        return;
    n = strlen(json);
    line = malloc(n + 2);
    if (line) {
        memcpy(line, json, n);
        line[n] = '\n';
        fd = open(calls_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, line, n + 1) != (ssize_t)(n + 1))
                syslog(LOG_ERR, "cannot append to %s", calls_path);
            close(fd);
        }
        free(line);
        log_time(n);
    }
    free(json);
}

/* The configured answer: 0 without a file, else the number in it. */
static int configured_status(void)
{
    FILE *f = fopen(status_path, "r");
    int status = 0;

    if (!f)
        return 0;
    if (fscanf(f, "%d", &status) != 1)
        status = UBUS_STATUS_UNKNOWN_ERROR;
    fclose(f);
    return status;
}

static int re_status_handler(struct ubus_context *ctx, struct ubus_object *obj,
                             struct ubus_request_data *req, const char *method,
                             struct blob_attr *msg)
{
    struct blob_attr *tb[__RE_STATUS_MAX];

    (void)ctx;
    (void)obj;
    (void)req;
    (void)method;
    log_call(msg);
    blobmsg_parse(re_status_policy, __RE_STATUS_MAX, tb, blob_data(msg), blob_len(msg));
    if (tb[RE_STATUS_MAC] && tb[RE_STATUS_STATUS])
        syslog(LOG_INFO, "re_status mac %s status %d", blobmsg_get_string(tb[RE_STATUS_MAC]),
               (int)blobmsg_get_u32(tb[RE_STATUS_STATUS]));
    return configured_status();
}

static const struct ubus_method cloudsync_methods[] = {
    UBUS_METHOD("re_status", re_status_handler, re_status_policy),
};

static struct ubus_object_type cloudsync_type =
    UBUS_OBJECT_TYPE("qv_info_sync_mqtt", cloudsync_methods);

static struct ubus_object cloudsync_object = {
    .name = "qv_info_sync_mqtt",
    .type = &cloudsync_type,
    .methods = cloudsync_methods,
    .n_methods = ARRAY_SIZE(cloudsync_methods),
};

int main(int argc, char **argv)
{
    sim_path(calls_path, sizeof(calls_path), "/var/log/mqtt-calls");
    sim_path(status_path, sizeof(status_path), "/etc/sim/mqtt/status");
    openlog("korvex-cloudsync-sim", LOG_PID, LOG_DAEMON);
    return sim_bus_serve(argc, argv, "korvex-cloudsync-sim", &cloudsync_object);
}

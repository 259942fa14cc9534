/*
 * korvex-procd-sim: the bus side of a simulated router's procd.
 *
 * Registers the object "service" with the method "list" (arguments "name",
 * "verbose"), answering from the state the procd stand-in keeps under
 * /var/run/procd-sim/SERVICE/: a service exists once its init script sent
 * a description (file "service"), until it is stopped; each described
 * instance is inst/NAME/ with its command, params, pid and, once it ended,
 * status. As on a router, a service whose start_service refused has no
 * "instances" member at all.
 *
 * SIM_ROOT (default empty) prefixes the path for runs outside a router.
 */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <libubus.h>
#include <libubox/blobmsg.h>

#include "sim_bus.h"

enum {
    LIST_NAME,
    LIST_VERBOSE,
    __LIST_MAX,
};

static const struct blobmsg_policy list_policy[__LIST_MAX] = {
    [LIST_NAME] = {.name = "name", .type = BLOBMSG_TYPE_STRING},
    [LIST_VERBOSE] = {.name = "verbose", .type = BLOBMSG_TYPE_BOOL},
};

static char state_dir[512];
static struct blob_buf reply;

static int is_file(const char *path)
{
    struct stat st;

    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* path_join: DIR/NAME into OUT; 0 when it does not fit. */
static int path_join(char *out, size_t n, const char *dir, const char *name)
{
    int len = snprintf(out, n, "%s/%s", dir, name);

    return len >= 0 && (size_t)len < n;
}

/* A name of the state directory that can be a path part. */
static int plain_name(const char *name)
{
    return name[0] && strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/');
}

/* The first number in PATH; 0 when there is none. */
static int read_number(const char *path, long *out)
{
    FILE *f = fopen(path, "r");
    int ok;

    if (!f)
        return 0;
    ok = fscanf(f, "%ld", out) == 1;
    fclose(f);
    return ok;
}

/* The instance's command, one word a line, as procd's "command" array. */
static void add_command(const char *dir)
{
    char path[1024];
    char line[4096];
    void *arr;
    FILE *f;

    f = path_join(path, sizeof(path), dir, "command") ? fopen(path, "r") : NULL;
    arr = blobmsg_open_array(&reply, "command");
    if (f) {
        while (fgets(line, sizeof(line), f)) {
            line[strcspn(line, "\n")] = 0;
            blobmsg_add_string(&reply, NULL, line);
        }
        fclose(f);
    }
    blobmsg_close_array(&reply, arr);
}

/* "respawn THRESHOLD TIMEOUT RETRY" of the params, as procd's table. */
static void add_params(const char *dir)
{
    char path[1024];
    char line[1024];
    FILE *f;
    unsigned long a, b, c;

    f = path_join(path, sizeof(path), dir, "params") ? fopen(path, "r") : NULL;
    if (!f)
        return;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "respawn %lu %lu %lu", &a, &b, &c) == 3) {
            void *t = blobmsg_open_table(&reply, "respawn");

            blobmsg_add_u32(&reply, "threshold", (uint32_t)a);
            blobmsg_add_u32(&reply, "timeout", (uint32_t)b);
            blobmsg_add_u32(&reply, "retry", (uint32_t)c);
            blobmsg_close_table(&reply, t);
        }
    }
    fclose(f);
}

static void add_instance(const char *dir, const char *name)
{
    char status_path[1024];
    char pid_path[1024];
    long pid = 0, status = 0;
    int running;
    void *t;

    if (!path_join(status_path, sizeof(status_path), dir, "status") ||
        !path_join(pid_path, sizeof(pid_path), dir, "pid"))
        return;
    running =
        !is_file(status_path) && read_number(pid_path, &pid) && pid > 0 && kill((pid_t)pid, 0) == 0;
    t = blobmsg_open_table(&reply, name);
    blobmsg_add_u8(&reply, "running", running);
    if (running)
        blobmsg_add_u32(&reply, "pid", (uint32_t)pid);
    add_command(dir);
    if (!running && read_number(status_path, &status))
        blobmsg_add_u32(&reply, "exit_code", (uint32_t)status);
    add_params(dir);
    blobmsg_close_table(&reply, t);
}

static void add_triggers(const char *path)
{
    char line[256];
    FILE *f = fopen(path, "r");
    void *arr;

    if (!f)
        return;
    arr = blobmsg_open_array(&reply, "triggers");
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\n")] = 0;
        blobmsg_add_string(&reply, NULL, line);
    }
    blobmsg_close_array(&reply, arr);
    fclose(f);
}

static void add_service(const char *name, int verbose)
{
    char dir[1024];
    char mark[1024];
    char insts_dir[1024];
    char triggers[1024];
    struct dirent *e;
    void *svc, *insts = NULL;
    DIR *d;

    if (!path_join(dir, sizeof(dir), state_dir, name) ||
        !path_join(mark, sizeof(mark), dir, "service") ||
        !path_join(insts_dir, sizeof(insts_dir), dir, "inst") ||
        !path_join(triggers, sizeof(triggers), dir, "triggers") || !is_file(mark))
        return;
    svc = blobmsg_open_table(&reply, name);
    d = opendir(insts_dir);
    while (d && (e = readdir(d))) {
        char inst[1024 + 256];
        char cmd[sizeof(inst) + 16];

        /* An instance no longer described keeps only its last state. */
        if (!plain_name(e->d_name) || !path_join(inst, sizeof(inst), insts_dir, e->d_name) ||
            !path_join(cmd, sizeof(cmd), inst, "command") || !is_file(cmd))
            continue;
        if (!insts)
            insts = blobmsg_open_table(&reply, "instances");
        add_instance(inst, e->d_name);
    }
    if (d)
        closedir(d);
    if (insts)
        blobmsg_close_table(&reply, insts);
    if (verbose)
        add_triggers(triggers);
    blobmsg_close_table(&reply, svc);
}

static int list_handler(struct ubus_context *ctx, struct ubus_object *obj,
                        struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
    struct blob_attr *tb[__LIST_MAX];
    int verbose;

    (void)obj;
    (void)method;
    blobmsg_parse(list_policy, __LIST_MAX, tb, blob_data(msg), blob_len(msg));
    verbose = tb[LIST_VERBOSE] && blobmsg_get_u8(tb[LIST_VERBOSE]);
    blob_buf_init(&reply, 0);
    if (tb[LIST_NAME]) {
        const char *name = blobmsg_get_string(tb[LIST_NAME]);

        if (plain_name(name))
            add_service(name, verbose);
    } else {
        DIR *d = opendir(state_dir);
        struct dirent *e;

        while (d && (e = readdir(d)))
            if (plain_name(e->d_name))
                add_service(e->d_name, verbose);
        if (d)
            closedir(d);
    }
    return ubus_send_reply(ctx, req, reply.head);
}

static const struct ubus_method service_methods[] = {
    UBUS_METHOD("list", list_handler, list_policy),
};

static struct ubus_object_type service_type = UBUS_OBJECT_TYPE("service", service_methods);

static struct ubus_object service_object = {
    .name = "service",
    .type = &service_type,
    .methods = service_methods,
    .n_methods = ARRAY_SIZE(service_methods),
};

int main(int argc, char **argv)
{
    const char *root = getenv("SIM_ROOT");

    snprintf(state_dir, sizeof(state_dir), "%s/var/run/procd-sim", root ? root : "");
    openlog("procd", LOG_PID, LOG_DAEMON);
    return sim_bus_serve(argc, argv, "korvex-procd-sim", &service_object);
}

#include "sim_bus.h"

#include <stdio.h>
#include <unistd.h>

#include <libubox/uloop.h>

int sim_bus_serve(int argc, char **argv, const char *prog, struct ubus_object *obj)
{
    const char *socket_path = NULL;
    struct ubus_context *ctx;
    int opt;
    int ret;

    while ((opt = getopt(argc, argv, "s:")) != -1) {
        if (opt == 's') {
            socket_path = optarg;
        } else {
            fprintf(stderr, "usage: %s [-s SOCKET]\n", argv[0]);
            return 2;
        }
    }
    ctx = ubus_connect(socket_path);
    if (!ctx) {
        fprintf(stderr, "%s: cannot connect to the bus\n", prog);
        return 1;
    }
    ubus_add_uloop(ctx);
    ret = ubus_add_object(ctx, obj);
    if (ret) {
        fprintf(stderr, "%s: cannot register %s: %d\n", prog, obj->name, ret);
        ubus_free(ctx);
        return 1;
    }
    uloop_run();
    ubus_free(ctx);
    uloop_done();
    return 0;
}

// A C++ consumer of the installed headers: JSON round trip through blobmsg,
// and a compact-printing bus call.
//
//   installed_json_tool JSON
//   installed_json_tool --call SOCKET OBJECT METHOD
#include <cstdio>
#include <cstdlib>
#include <cstring>

// libubus.h wraps the libubox headers in extern "C".
#include <libubus.h>
#include <libubox/blobmsg_json.h>

static void print_reply(struct ubus_request *, int, struct blob_attr *msg)
{
    char *s = blobmsg_format_json(msg, true);
    if (s)
        printf("%s\n", s);
    free(s);
}

int main(int argc, char **argv)
{
    static struct blob_buf b;
    if (argc == 2) {
        blob_buf_init(&b, 0);
        if (!blobmsg_add_json_from_string(&b, argv[1]))
            return 2;
        char *s = blobmsg_format_json(b.head, true);
        printf("%s\n", s);
        free(s);
        blob_buf_free(&b);
        return 0;
    }
    if (argc != 5 || strcmp(argv[1], "--call") != 0)
        return 2;
    struct ubus_context *ctx = ubus_connect(argv[2]);
    if (!ctx)
        return 1;
    uint32_t id;
    int ret = ubus_lookup_id(ctx, argv[3], &id);
    if (ret == 0)
        ret = ubus_invoke(ctx, id, argv[4], nullptr, print_reply, nullptr, 5000);
    ubus_free(ctx);
    return ret;
}

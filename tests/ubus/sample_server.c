/*
 * A small bus service written only against the public libubox/libubus API,
 * the way a firmware service would be. The tests drive it through ubusd and
 * the ubus tool.
 *
 *   sample_server [-s SOCKET] [-n NAME]
 *
 * Registers NAME and NAME.mixed; NAME.any, whose only method is a catch-all,
 * is refused by the broker ("any refused: <status text>"). Prints "ready"
 * once registered, "never called" each time the method that never answers is
 * called, and "connection lost" when the broker drops it.
 */
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Shared by the handlers that build a reply. blob_buf_init discards the previous content, so a
   reply has to be sent before the next one is started. */
static struct blob_buf b;
/* Global because deferred_done is called with nothing but its timer and still needs the
   connection. */
static struct ubus_context *ctx;

/* The last enumerator is the number of entries and sizes the tb array, so new fields go before it. */
enum { HELLO_NAME, __HELLO_MAX };
static const struct blobmsg_policy hello_policy[] = {
    [HELLO_NAME] = {.name = "name", .type = BLOBMSG_TYPE_STRING},
};

enum { ERR_CODE, ERR_DATA, __ERR_MAX };
static const struct blobmsg_policy err_policy[] = {
    [ERR_CODE] = {.name = "code", .type = BLOBMSG_TYPE_INT32},
    [ERR_DATA] = {.name = "data", .type = BLOBMSG_TYPE_BOOL},
};

/* Published as the signature of "types". Its handler ignores the message, so this table is there
   to be listed, with one entry per type. */
static const struct blobmsg_policy types_policy[] = {
    {.name = "i8", .type = BLOBMSG_TYPE_INT8},   {.name = "i16", .type = BLOBMSG_TYPE_INT16},
    {.name = "i32", .type = BLOBMSG_TYPE_INT32}, {.name = "i64", .type = BLOBMSG_TYPE_INT64},
    {.name = "s", .type = BLOBMSG_TYPE_STRING},  {.name = "d", .type = BLOBMSG_TYPE_DOUBLE},
    {.name = "a", .type = BLOBMSG_TYPE_ARRAY},   {.name = "t", .type = BLOBMSG_TYPE_TABLE},
    {.name = "u", .type = BLOBMSG_TYPE_UNSPEC},  {.name = "c", .type = BLOBMSG_CAST_INT64},
};

static int hello(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method;
    struct blob_attr *tb[__HELLO_MAX];
    char text[128];

    /* A field that is missing or has another type leaves its tb slot NULL, so each slot is tested
       before use. */
    blobmsg_parse(hello_policy, __HELLO_MAX, tb, blob_data(msg), blob_len(msg));
    /* Longer names are cut by snprintf: "Hello, " takes 7 of the 128 bytes and the terminator 1,
       which leaves 120 for the name. */
    snprintf(text, sizeof(text), "Hello, %s",
             tb[HELLO_NAME] ? blobmsg_get_string(tb[HELLO_NAME]) : "world");
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "message", text);
    blobmsg_add_u32(&b, "n", 1);
    /* The returned cookie must go to the matching close call, which fixes the array's length.
       Anything added in between becomes an element. */
    void *l = blobmsg_open_array(&b, "l");
    blobmsg_add_u8(&b, NULL, 0);
    blobmsg_add_u8(&b, NULL, 1);
    blobmsg_close_array(&b, l);
    void *t = blobmsg_open_table(&b, "t");
    blobmsg_close_table(&b, t);
    ubus_send_reply(c, req, b.head);
    return 0;
}

/* Replies {"code":N} when asked for data, then returns N as the status. */
static int err(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
               const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method;
    struct blob_attr *tb[__ERR_MAX];
    blobmsg_parse(err_policy, __ERR_MAX, tb, blob_data(msg), blob_len(msg));
    /* A missing code counts as 0, which is success. */
    int code = tb[ERR_CODE] ? (int)blobmsg_get_u32(tb[ERR_CODE]) : 0;
    /* The data goes out before the status. For {"code":5,"data":true} the caller gets {"code":5}
       and then status 5, so an error can come with data. */
    if (tb[ERR_DATA] && blobmsg_get_bool(tb[ERR_DATA])) {
        blob_buf_init(&b, 0);
        blobmsg_add_u32(&b, "code", (uint32_t)code);
        ubus_send_reply(c, req, b.head);
    }
    return code;
}

static int noreply(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                   const char *method, struct blob_attr *msg)
{
    (void)c, (void)obj, (void)req, (void)method, (void)msg;
    /* Success without any data message; compare empty(), which sends a message that has no fields. */
    return 0;
}

static int empty(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method, (void)msg;
    blob_buf_init(&b, 0);
    ubus_send_reply(c, req, b.head);
    return 0;
}

static int multi(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method, (void)msg;
    for (int i = 1; i <= 2; i++) {
        /* Started afresh in each pass, so the second reply holds {"part":2} alone and not both
           parts. */
        blob_buf_init(&b, 0);
        blobmsg_add_u32(&b, "part", (uint32_t)i);
        ubus_send_reply(c, req, b.head);
    }
    return 0;
}

static int echo(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method;
    /* Sends the received message back as it is, without going through the shared buffer. */
    ubus_send_reply(c, req, msg);
    return 0;
}

/* Reports what the handler was handed, for checks of the message container. */
static int inspect(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                   const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method;
    struct blob_attr *tb[__HELLO_MAX];
    /* The result is 0 when parsing succeeded. It is sent along so that a test can see it next to
       the container's id, flag and length. */
    int parsed = blobmsg_parse(hello_policy, __HELLO_MAX, tb, blob_data(msg), blob_len(msg));
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "parse", (uint32_t)parsed);
    blobmsg_add_u32(&b, "id", blob_id(msg));
    blobmsg_add_u8(&b, "extended", blob_is_extended(msg));
    blobmsg_add_u32(&b, "len", (uint32_t)blob_len(msg));
    ubus_send_reply(c, req, b.head);
    return 0;
}

/* 256 small tables of eight members: the benchmark's reply. */
static int big(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
               const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method, (void)msg;
    char text[32];
    blob_buf_init(&b, 0);
    void *arr = blobmsg_open_array(&b, "entries");
    for (int i = 0; i < 256; i++) {
        /* Array elements have no name, hence NULL. Each table is closed before the next one is
           opened, or they would nest. */
        void *t = blobmsg_open_table(&b, NULL);
        /* The index fills the last two bytes, so the strings differ: 255 gives 02:00:00:00:00:ff. */
        snprintf(text, sizeof(text), "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        blobmsg_add_string(&b, "mac", text);
        /* Runs from -40 down to -89 and then repeats; i = 60 gives -50. The cast keeps the bit
           pattern, so a reader taking it as signed gets the negative value back. */
        blobmsg_add_u32(&b, "rssi", (uint32_t)(-40 - i % 50));
        blobmsg_add_string(&b, "ssid", "sample-net");
        blobmsg_add_string(&b, "model", "SR-100");
        blobmsg_add_u32(&b, "mesh_ver", 4);
        blobmsg_add_u32(&b, "need_sync", (uint32_t)(i & 1));
        blobmsg_add_u64(&b, "first_uptime", 1000000000ull + (uint64_t)i);
        blobmsg_add_u64(&b, "latest_uptime", 1000000100ull + (uint64_t)i);
        blobmsg_close_table(&b, t);
    }
    blobmsg_close_array(&b, arr);
    ubus_send_reply(c, req, b.head);
    return 0;
}

/* Holds the one request that waits for its answer. It is static because it is used after the
   handler has returned. */
static struct ubus_request_data deferred_req;
static bool deferred_busy;
static struct uloop_timeout deferred_timer;

static void deferred_done(struct uloop_timeout *t)
{
    (void)t;
    blob_buf_init(&b, 0);
    blobmsg_add_u8(&b, "deferred", 1);
    /* The data must go out before the request is completed, since completion sends the final
       status. The slot is freed last, for the next call. */
    ubus_send_reply(ctx, &deferred_req, b.head);
    ubus_complete_deferred_request(ctx, &deferred_req, 0);
    deferred_busy = false;
}

static int deferred(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                    const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method, (void)msg;
    /* A second call within the 20 ms would overwrite the request still waiting in the slot, so it
       is turned down. */
    if (deferred_busy)
        return UBUS_STATUS_UNKNOWN_ERROR;
    /* Moves the request into the static slot and marks it deferred, so the return value below is
       not sent as its status. */
    ubus_defer_request(c, req, &deferred_req);
    deferred_busy = true;
    deferred_timer.cb = deferred_done;
    uloop_timeout_set(&deferred_timer, 20);
    return 0;
}

/* A reply over the 1 MiB message limit: the broker disconnects us for it. */
static int huge(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method, (void)msg;
    /* 1100 * 1024 is 1,126,400 bytes, above the limit of 1,048,576. Static storage keeps that off
       the stack and starts out zeroed. */
    static char text[1100 * 1024];
    /* The last byte is left at zero and ends the string. */
    memset(text, 'z', sizeof(text) - 1);
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "s", text);
    ubus_send_reply(c, req, b.head);
    return 0;
}

/* Takes the call and never answers it. */
static int never(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method, (void)msg;
    /* Filled so that the library treats the call as deferred, but never used to reply; the caller
       is left to its own timeout. */
    static struct ubus_request_data forgotten;
    ubus_defer_request(c, req, &forgotten);
    printf("never called\n");
    /* Stdout is fully buffered when it is a pipe, so without the flush a test waiting for this
       line would not see it. */
    fflush(stdout);
    return 0;
}

/* The names here are what callers use. "types" and "masked" share noreply, since they differ in
   their policy and not in behaviour. The mask 1 << ERR_DATA is 2, the bit of "data" alone. */
static const struct ubus_method sample_methods[] = {
    UBUS_METHOD("hello", hello, hello_policy),
    UBUS_METHOD("err", err, err_policy),
    UBUS_METHOD_NOARG("noreply", noreply),
    UBUS_METHOD_NOARG("empty", empty),
    UBUS_METHOD_NOARG("multi", multi),
    UBUS_METHOD_NOARG("echo", echo),
    UBUS_METHOD_NOARG("big", big),
    UBUS_METHOD_NOARG("deferred", deferred),
    UBUS_METHOD_NOARG("never", never),
    UBUS_METHOD("types", noreply, types_policy),
    UBUS_METHOD_NOARG("inspect", inspect),
    UBUS_METHOD_MASK("masked", noreply, err_policy, 1 << ERR_DATA),
    UBUS_METHOD_NOARG("huge", huge),
};

/* The type carries the signature sent to the broker, while the object's own table is used to
   dispatch calls. Here both point to the same array. */
static struct ubus_object_type sample_type = UBUS_OBJECT_TYPE("sample", sample_methods);

static struct ubus_object sample_obj = {
    .type = &sample_type,
    .methods = sample_methods,
    .n_methods = ARRAY_SIZE(sample_methods),
};

/* Answers every method name with the name it was called by. */
static int any(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
               const char *method, struct blob_attr *msg)
{
    (void)obj, (void)msg;
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "method", method);
    ubus_send_reply(c, req, b.head);
    return 0;
}

/* An entry without a name matches whatever method is called. */
static const struct ubus_method any_methods[] = {
    {.name = NULL, .handler = any},
};

static struct ubus_object_type any_type = UBUS_OBJECT_TYPE("sample.any", any_methods);

static struct ubus_object any_obj = {
    .type = &any_type,
    .methods = any_methods,
    .n_methods = ARRAY_SIZE(any_methods),
};

/* The type publishes a named method; dispatch falls through to the catch-all. */
static const struct ubus_method mixed_methods[] = {
    UBUS_METHOD_NOARG("known", any),
    {.name = NULL, .handler = any},
};

/* Written out by hand because UBUS_OBJECT_TYPE would count both entries. With n_methods = 1 the
   broker is told about "known", while the object below still dispatches through both. */
static struct ubus_object_type mixed_type = {
    .name = "sample.mixed", .id = 0, .methods = mixed_methods, .n_methods = 1};

static struct ubus_object mixed_obj = {
    .type = &mixed_type,
    .methods = mixed_methods,
    .n_methods = ARRAY_SIZE(mixed_methods),
};

/* Without the broker there is nothing left to serve. */
static void connection_lost(struct ubus_context *c)
{
    (void)c;
    printf("connection lost\n");
    fflush(stdout);
    /* Ending the loop lets main continue to its cleanup and return 0. */
    uloop_end();
}

int main(int argc, char **argv)
{
    const char *socket_path = NULL;
    const char *name = "sample";
    char any_name[128], mixed_name[128];
    int ch;

    while ((ch = getopt(argc, argv, "s:n:")) != -1) {
        switch (ch) {
        case 's':
            socket_path = optarg;
            break;
        case 'n':
            name = optarg;
            break;
        default:
            fprintf(stderr, "usage: %s [-s SOCKET] [-n NAME]\n", argv[0]);
            return 2;
        }
    }

    /* The loop has to exist before ubus_add_uloop registers the connection with it. */
    uloop_init();
    /* Without -s the path is NULL and the library picks its default socket. */
    ctx = ubus_connect(socket_path);
    if (!ctx) {
        fprintf(stderr, "Failed to connect to ubus\n");
        return 1;
    }
    ctx->connection_lost = connection_lost;
    ubus_add_uloop(ctx);

    sample_obj.name = name;
    int ret = ubus_add_object(ctx, &sample_obj);
    if (ret) {
        fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));
        ubus_free(ctx);
        return 1;
    }
    snprintf(mixed_name, sizeof(mixed_name), "%s.mixed", name);
    /* The object keeps this pointer, so the buffer belongs to main and stays valid until the loop
       has ended. */
    mixed_obj.name = mixed_name;
    ret = ubus_add_object(ctx, &mixed_obj);
    if (ret) {
        fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));
        ubus_free(ctx);
        return 1;
    }
    snprintf(any_name, sizeof(any_name), "%s.any", name);
    any_obj.name = any_name;
    ret = ubus_add_object(ctx, &any_obj);
    /* A refusal is printed and not treated as fatal, unlike for the two objects above; the service
       goes on with those. */
    printf("any %s: %s\n", ret ? "refused" : "registered", ubus_strerror(ret));
    /* Printed after all three registrations were tried, so whoever waits for this line can call
       the objects at once. The flush pushes both lines out. */
    printf("ready\n");
    fflush(stdout);

    uloop_run();
    /* The connection is freed while the loop still exists, because its descriptor is registered
       there. */
    ubus_free(ctx);
    uloop_done();
    blob_buf_free(&b);
    return 0;
}

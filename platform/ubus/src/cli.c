/* ubus: command-line client of the bus. */
#include <libubox/blobmsg_json.h>
#include <libubus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Parses the options into file-level settings, connects to the broker and runs one command, list
   or call, whose result becomes the exit status. Listing hands the objects found to a callback
   that prints paths and, in verbose mode, ids and method signatures. Calling turns an optional
   JSON argument into a blob message, resolves the path to an object id, invokes the method and
   prints the replies as JSON. A positive result is a bus status that main reports unless -S is
   set, and -2 asks for the usage text. */
static const char *progname;
static int timeout = 30;
static bool simple_output;
static bool verbose;

static void usage(void)
{
    fprintf(stderr,
            "Usage: %s [<options>] <command> [arguments...]\n"
            "Options:\n"
            " -s <socket>:\t\tSet the unix domain socket to connect to\n"
            " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
            " -S:\t\t\tUse simplified output (for scripts)\n"
            " -v:\t\t\tMore verbose output\n"
            "\n"
            "Commands:\n"
            " - list [<path>]\t\t\tList objects\n"
            " - call <path> <method> [<message>]\tCall an object method\n"
            "\n",
            progname);
}

/* The quotes are part of the returned text, because print_signature writes it straight out as a
   finished JSON string. Types without a case here, such as 64-bit integers and doubles, fall to
   the unknown word. */
static const char *type_word(uint32_t type)
{
    switch (type) {
    case BLOBMSG_TYPE_INT8:
        return "\"Boolean\"";
    case BLOBMSG_TYPE_INT32:
        return "\"Integer\"";
    case BLOBMSG_TYPE_STRING:
        return "\"String\"";
    case BLOBMSG_TYPE_ARRAY:
        return "\"Array\"";
    case BLOBMSG_TYPE_TABLE:
        return "\"Table\"";
    default:
        return "\"(unknown)\"";
    }
}

/* A JSON string, escaped the way blobmsg_json writes strings. */
static void put_json_string(const char *s)
{
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        switch (*p) {
        case '"':
            fputs("\\\"", stdout);
            break;
        case '\\':
            fputs("\\\\", stdout);
            break;
        case '\b':
            fputs("\\b", stdout);
            break;
        case '\n':
            fputs("\\n", stdout);
            break;
        case '\t':
            fputs("\\t", stdout);
            break;
        case '\r':
            fputs("\\r", stdout);
            break;
        default:
            if (*p < 0x20)
                printf("\\u%04x", *p);
            else
                putchar(*p);
        }
    }
    putchar('"');
}

static void print_signature(struct blob_attr *sig)
{
    struct blob_attr *m, *a;
    size_t rem, rem2;

    if (!sig)
        return;
    /* The signature itself is a plain blob container, so its entries start right after the
       attribute header. Each entry is a blobmsg table with a name in front of its data, which is
       why the inner loop needs the blobmsg iterator. */
    blob_for_each_attr(m, sig, rem)
    {
        if (!blobmsg_check_attr(m, false) || blobmsg_type(m) != BLOBMSG_TYPE_TABLE)
            continue;
        putchar('\t');
        /* An entry without a name prints as its bare value, like blobmsg_json. */
        if (*blobmsg_name(m)) {
            put_json_string(blobmsg_name(m));
            putchar(':');
        }
        putchar('{');
        bool first = true;
        blobmsg_for_each_attr(a, m, rem2)
        {
            /* An argument's type is carried as a 32-bit integer under the argument's name, as
               put_signature writes it. Skipped entries leave the first flag alone, so no stray
               comma appears. */
            if (!blobmsg_check_attr(a, false) || blobmsg_type(a) != BLOBMSG_TYPE_INT32)
                continue;
            if (!first)
                putchar(',');
            first = false;
            put_json_string(blobmsg_name(a));
            putchar(':');
            fputs(type_word(blobmsg_get_u32(a)), stdout);
        }
        fputs("}\n", stdout);
    }
}

static void list_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
    (void)ctx, (void)priv;
    if (!obj->path)
        return;
    if (!verbose) {
        printf("%s\n", obj->path);
        return;
    }
    printf("'%s' @%08x\n", obj->path, obj->id);
    print_signature(obj->signature);
}

static int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
    const char *path = NULL;
    if (argc > 1)
        return -2;
    if (argc == 1)
        path = argv[0];
    return ubus_lookup(ctx, path, list_cb, NULL);
}

static void reply_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)req, (void)type;
    /* An indent of -1 keeps the reply on one line for scripts, while 0 starts pretty-printing at
       the outermost level. The returned text is heap memory owned by this function. */
    char *text = blobmsg_format_json_indent(msg, true, simple_output ? -1 : 0);
    if (!text)
        return;
    printf("%s\n", text);
    free(text);
}

/*
 * Scripts capture stderr, so there the failure names the whole command and
 * the exit code is the negated status; a terminal gets the short form.
 */
static int call_failed(int argc, char **argv, int status)
{
    /* Returning the positive status leaves the reporting to main, which prints the short message,
       or nothing with -S. */
    if (simple_output || isatty(STDERR_FILENO))
        return status;
    fprintf(stderr, "Command failed: ubus call ");
    for (int i = 0; i < argc; i++)
        fprintf(stderr, "%s ", argv[i]);
    fprintf(stderr, "(%s)\n", ubus_strerror(status));
    return -status;
}

static int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
    /* Static storage starts out zeroed, which blob_buf_init relies on at first use because it
       reads the buffer's existing fields. */
    static struct blob_buf b;
    uint32_t id;
    int ret;

    if (argc < 2 || argc > 3)
        return -2;
    /* The buffer is initialised even without a JSON argument, so the call then carries an empty
       message rather than a null one. */
    blob_buf_init(&b, 0);
    if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2]))
        return call_failed(argc, argv, UBUS_STATUS_PARSE_ERROR);
    ret = ubus_lookup_id(ctx, argv[0], &id);
    if (ret)
        return ret;
    ret = ubus_invoke(ctx, id, argv[1], b.head, reply_cb, NULL, timeout * 1000);
    if (ret)
        return call_failed(argc, argv, ret);
    return 0;
}

int main(int argc, char **argv)
{
    const char *socket_path = NULL;
    int ch;

    progname = argv[0];
    /* "+": options end at the first operand, as musl's getopt has it on a
     * router; glibc would otherwise take "ubus list -v" as "ubus -v list". */
    while ((ch = getopt(argc, argv, "+vs:t:Sm:M:")) != -1) {
        switch (ch) {
        case 's':
            socket_path = optarg;
            break;
        case 't':
            timeout = atoi(optarg);
            break;
        case 'S':
            simple_output = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'm':
        case 'M':
            break; /* monitor filters; there is no monitor here */
        default:
            usage();
            return 1;
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1) {
        usage();
        return 1;
    }

    struct ubus_context *ctx = ubus_connect(socket_path);
    if (!ctx) {
        if (!simple_output)
            fprintf(stderr, "Failed to connect to ubus\n");
        return -1;
    }

    int ret;
    if (!strcmp(argv[0], "list"))
        ret = cmd_list(ctx, argc - 1, argv + 1);
    else if (!strcmp(argv[0], "call"))
        ret = cmd_call(ctx, argc - 1, argv + 1);
    else
        ret = -2;

    if (ret > 0 && !simple_output)
        fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
    else if (ret == -2)
        usage();

    ubus_free(ctx);
    return ret;
}

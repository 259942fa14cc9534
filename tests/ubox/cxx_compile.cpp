// Build-only: every public header compiled as C++ (gnu++20) without an
// extern "C" wrapper, as the daemon includes them.
#include <libubox/list.h>
#include <libubox/utils.h>
#include <libubox/avl.h>
#include <libubox/uloop.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>

namespace
{

// Compiles the same headers as C++ and touches policies, uloop structs, list macros, table
// building and JSON output in one function. What matters is that it builds, and the returned sum
// mainly keeps the variables in use.
enum { ATTR_NAME, ATTR_COUNT, ATTR_MAX };

// Array designators are a GNU extension in C++, so the entries stay in index order.
const struct blobmsg_policy cxx_policy[ATTR_MAX] = {
    [ATTR_NAME] = {.name = "name", .type = BLOBMSG_TYPE_STRING},
    [ATTR_COUNT] = {.name = "count", .type = BLOBMSG_TYPE_INT32},
};

struct Item {
    struct list_head list;
    int value;
};

} // namespace

int cxx_compile_check(struct blob_attr *msg);

int cxx_compile_check(struct blob_attr *msg)
{
    struct blob_attr *tb[ATTR_MAX], *cur;
    // C++20 requires designators to follow the declaration order of the members, so reordering
    // fields in the header breaks this line.
    struct uloop_fd fd = {
        .cb = nullptr, .fd = -1, .eof = false, .error = false, .registered = false, .flags = 0};
    struct uloop_timeout t = {};
    struct blob_buf b = {};
    Item *it, *tmp;
    size_t rem;
    int n = 0;
    LIST_HEAD(items);

    blobmsg_parse(cxx_policy, ATTR_MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
    blobmsg_for_each_attr(cur, msg, rem) n++;
    list_for_each_entry_safe(it, tmp, &items, list) n += it->value;
    list_for_each_entry(it, &items, list)
    {
        list_for_each_entry_continue(it, &items, list) n++;
    }
    blobmsg_buf_init(&b);
    void *c = blobmsg_open_table(&b, "t");
    blobmsg_add_u8(&b, "flag", 1);
    blobmsg_close_table(&b, c);
    // The returned string belongs to the caller, hence the free.
    char *json = blobmsg_format_json_indent(b.head, true, 0);
    free(json);
    blob_buf_free(&b);
    n += fd.fd + (t.pending ? 1 : 0) + (uloop_cancelling() ? 1 : 0);
    return n;
}

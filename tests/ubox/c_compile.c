/* Build-only: every public header, used the way C daemons use them. */
#include <libubox/list.h>
#include <libubox/utils.h>
#include <libubox/avl.h>
#include <libubox/uloop.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>

/* Compiles the list, policy, iterator and uloop declarations as plain C, using designated
   initializers and the loop macros inside one function. What matters is that it builds, and the
   sum it returns mainly keeps the variables in use. */
enum { ATTR_NAME, ATTR_COUNT, __ATTR_MAX };

static const struct blobmsg_policy c_policy[__ATTR_MAX] = {
    [ATTR_NAME] = {.name = "name", .type = BLOBMSG_TYPE_STRING},
    [ATTR_COUNT] = {.name = "count", .type = BLOBMSG_TYPE_INT32},
};

struct item {
    struct list_head list;
    int value;
};

int c_compile_check(struct blob_attr *msg);

int c_compile_check(struct blob_attr *msg)
{
    struct blob_attr *tb[__ATTR_MAX], *cur;
    struct item *it, *tmp;
    struct uloop_fd fd = {.cb = NULL, .fd = -1};
    struct uloop_timeout t = {.cb = NULL};
    size_t rem;
    int n = 0;
    /* Declares an empty list, so the bodies of the list loops below are compiled but never
       entered. */
    LIST_HEAD(items);

    blobmsg_parse(c_policy, __ATTR_MAX, tb, blob_data(msg), blob_len(msg));
    blobmsg_for_each_attr(cur, msg, rem) n++;
    blob_for_each_attr(cur, msg, rem) n++;
    list_for_each_entry_safe(it, tmp, &items, list) n += it->value;
    list_for_each_entry(it, &items, list)
    {
        list_for_each_entry_continue(it, &items, list) n++;
    }
    n += (int)ARRAY_SIZE(c_policy) + (int)cpu_to_be32(1) + fd.fd + (t.pending ? 1 : 0);
    return n;
}

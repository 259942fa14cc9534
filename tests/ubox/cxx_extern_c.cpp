// Build-only: the include style a daemon needs for the real libubox headers,
// which lack C++ guards; ours must accept the extra wrapper.
extern "C" {
#include <libubox/uloop.h>
#include <libubox/blobmsg_json.h>
#include <libubox/list.h>
}

int cxx_extern_c_check(void);

int cxx_extern_c_check(void)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "n", 1);
    int n = (int)blob_len(b.head);
    blob_buf_free(&b);
    return n;
}

/* placeholder */
#include "libubox/blobmsg_json.h"
#include "libubox/uloop.h"
#include "libubox/avl.h"

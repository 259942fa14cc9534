// libubox and libubus for C++. libubox's headers have no extern "C" of
// their own and libubus.h gained one only in later releases, so every C++
// file includes them through here: the same code then links against headers
// of any age. Nested extern "C" blocks are harmless where a header has one.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubus.h>
#ifdef __cplusplus
}
#endif

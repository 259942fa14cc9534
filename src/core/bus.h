// Pieces of the bus object "korvex-discovery" that the handlers of every
// area share: the one reply buffer, its size limits, and the send that
// refuses a reply the bus would not carry. Each method's argument policy
// stands beside its handler.
#pragma once

#include "core/ubus_c.h"

#include <cstddef>

// The bus refuses messages above this size (the real ubusd drops the
// sender's connection); a build of libubus may define it.
#ifndef UBUS_MAX_MSGLEN
#define UBUS_MAX_MSGLEN 1048576
#endif

// Room a reply needs around its payload: the message header (8), the root
// attribute (4), the object id (8) and the data attribute's header (4),
// rounded up.
inline constexpr size_t DISCOVERY_REPLY_HEADROOM = 64;
// The largest payload (blob_len of discoveryReplyBuf.head) a reply may have.
inline constexpr size_t DISCOVERY_REPLY_MAX = UBUS_MAX_MSGLEN - DISCOVERY_REPLY_HEADROOM;
// Bytes of one agent in the status reply (always) and in the relist reply
// (at most, with a 32-character ssid and a 16-character model of valid
// UTF-8), and of the rest of the status reply (count and current_uptime).
// Invalid bytes become U+FFFD in relist, three bytes each, so crafted texts
// can make an agent up to 308 bytes: a relist that then passes the bus limit
// (only with max_agents well above the default) is refused and logged, never
// sent cut.
inline constexpr size_t DISCOVERY_STATUS_AGENT_BYTES = 212;
inline constexpr size_t DISCOVERY_RELIST_AGENT_BYTES_MAX = 212;
inline constexpr size_t DISCOVERY_STATUS_FIXED_BYTES = 48;
// The most agents a status reply can carry: 4,945.
inline constexpr size_t DISCOVERY_REPLY_AGENTS_MAX =
    (DISCOVERY_REPLY_MAX - DISCOVERY_STATUS_FIXED_BYTES) / DISCOVERY_STATUS_AGENT_BYTES;
// After a reply larger than this the buffer is freed, so that one large
// reply does not stay resident.
inline constexpr size_t DISCOVERY_REPLY_KEEP_MAX = size_t{64} * 1024;

extern struct blob_buf discoveryReplyBuf;

// What a handler's build left in discoveryReplyBuf.
enum { DISCOVERY_REPLY_OK = 0, DISCOVERY_REPLY_BUILD_FAILED = -1, DISCOVERY_REPLY_TOO_LARGE = -2 };

// Sends what a build left in discoveryReplyBuf (built: one of the
// DISCOVERY_REPLY_* results), or logs one line at priority 3 saying why not:
// the reply could not be built, would exceed DISCOVERY_REPLY_MAX (checked
// before anything is sent), or ubus_send_reply failed. Returns the handler's
// status (0, or UBUS_STATUS_UNKNOWN_ERROR): a caller never gets status 0
// without the data. Every handler that replies through discoveryReplyBuf
// sends through it.
int korvex_bus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
                          const char *method, int built);

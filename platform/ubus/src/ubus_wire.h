/*
 * Framing shared by libubus and ubusd. A message is the 8-byte struct
 * ubus_msghdr (seq and peer big-endian) followed by one raw blob attribute
 * (id 0) whose payload is a list of raw attributes numbered by enum
 * ubus_msg_attr. The root attribute may not exceed UBUS_MAX_MSGLEN.
 */
#ifndef UBUS_WIRE_H
#define UBUS_WIRE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef UBUS_MAX_MSGLEN
#define UBUS_MAX_MSGLEN 1048576
#endif

#define UW_HDR_LEN 8
#define UW_HEAD_LEN 12 /* message header plus the root blob header */
#define UW_ATTR_MAX 14 /* UBUS_ATTR_MAX */

struct uw_buf {
    uint8_t *data;
    size_t len;
    size_t cap;
    bool failed;
};

struct uw_hdr {
    uint8_t version;
    uint8_t type;
    uint16_t seq;
    uint32_t peer;
};

/* One parsed attribute: a pointer to its blob header and its payload length. */
struct uw_attr {
    const uint8_t *raw;
    uint32_t len;
};

static inline uint32_t uw_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline void uw_wr32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline size_t uw_pad(size_t len)
{
    return (len + 3) & ~(size_t)3;
}

static inline const uint8_t *uw_payload(const struct uw_attr *a)
{
    return a->raw + 4;
}
static inline uint32_t uw_u32(const struct uw_attr *a)
{
    return uw_be32(a->raw + 4);
}
static inline const char *uw_str(const struct uw_attr *a)
{
    return (const char *)a->raw + 4;
}

void uw_reset(struct uw_buf *b, uint8_t type, uint16_t seq, uint32_t peer);
void uw_free(struct uw_buf *b);
void uw_put(struct uw_buf *b, unsigned int id, const void *data, size_t len);
void uw_put_u32(struct uw_buf *b, unsigned int id, uint32_t v);
void uw_put_u8(struct uw_buf *b, unsigned int id, uint8_t v);
void uw_put_string(struct uw_buf *b, unsigned int id, const char *s);
/* Appends an already encoded attribute (header, payload and padding). */
void uw_put_raw(struct uw_buf *b, const void *attr, size_t padded_len);
size_t uw_nest_start(struct uw_buf *b, unsigned int id);
void uw_nest_end(struct uw_buf *b, size_t cookie);
/* blobmsg attributes, used for object signatures. */
size_t uw_bm_open(struct uw_buf *b, unsigned int type, const char *name);
void uw_bm_put_u32(struct uw_buf *b, const char *name, uint32_t v);
/* Fills in the root length; 0, or -1 when the message failed or is too long. */
int uw_finish(struct uw_buf *b);
/* The same up to what the length field holds: the broker judges the size. */
int uw_finish_any(struct uw_buf *b);

/*
 * Checks the fixed head of a message (UW_HEAD_LEN bytes) and returns the
 * number of bytes still to read for the whole message, or -1 when the head
 * is invalid or announces a message over the limit.
 */
long uw_head_check(const uint8_t *head, struct uw_hdr *hdr);

/*
 * Indexes the attribute list of a root attribute (root points at its blob
 * header, root_len is its padded length). Every attribute must fit exactly,
 * carry a known id and the payload size its id demands. Returns 0 or -1.
 */
int uw_parse(const uint8_t *root, size_t root_len, struct uw_attr tb[UW_ATTR_MAX]);

#ifdef __cplusplus
}
#endif

#endif

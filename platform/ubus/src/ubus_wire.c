/*
 * Builds and checks messages in one growing byte buffer. A message starts with uw_reset, gains
 * attributes through the uw_put and nesting calls, and is ready to send once uw_finish has written
 * the root length. An allocation or size failure sets a sticky flag that turns later appends into
 * no-ops, so callers need to test only the result of finishing. For input, uw_head_check tells how
 * much to read and uw_parse then indexes the whole root attribute without copying it.
 */
#include "ubus_wire.h"

#include <stdlib.h>
#include <string.h>

/* Attribute numbers, kept here so the broker needs no libubox header. */
enum {
    A_STATUS = 1,
    A_OBJPATH,
    A_OBJID,
    A_METHOD,
    A_OBJTYPE,
    A_SIGNATURE,
    A_DATA,
    A_TARGET,
    A_ACTIVE,
    A_NO_REPLY,
    A_SUBSCRIBERS,
    A_USER,
    A_GROUP,
};

/* Marks a blobmsg attribute, whose payload begins with a name. uw_parse refuses it on top-level
   attributes. */
#define BLOB_EXT 0x80000000u
#define BLOB_ID_SHIFT 24
#define BLOB_LEN_MASK 0x00ffffffu

/* Grows by doubling from 256: with 250 bytes used, a request for 20 raises the capacity to 512.
   The returned pointer holds only until the next reserve, since realloc may move the data. On
   failure the old block stays owned by the buffer for uw_free. */
static uint8_t *reserve(struct uw_buf *b, size_t n)
{
    if (b->failed)
        return NULL;
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->len + n)
            cap *= 2;
        uint8_t *p = realloc(b->data, cap);
        if (!p) {
            b->failed = true;
            return NULL;
        }
        b->data = p;
        b->cap = cap;
    }
    uint8_t *p = b->data + b->len;
    b->len += n;
    return p;
}

/* Keeps the allocation for reuse, so the struct must be zeroed before its first reset. */
void uw_reset(struct uw_buf *b, uint8_t type, uint16_t seq, uint32_t peer)
{
    b->len = 0;
    b->failed = false;
    uint8_t *p = reserve(b, UW_HEAD_LEN);
    if (!p)
        return;
    p[0] = 0;
    p[1] = type;
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    uw_wr32(p + 4, peer);
    /* An empty root counts just its own 4-byte header; finish_max overwrites this with the final
       length. */
    uw_wr32(p + 8, 4);
}

void uw_free(struct uw_buf *b)
{
    free(b->data);
    b->data = NULL;
    b->len = b->cap = 0;
    b->failed = false;
}

void uw_put(struct uw_buf *b, unsigned int id, const void *data, size_t len)
{
    /* The 24-bit length field also counts the 4-byte header. */
    if (len > BLOB_LEN_MASK - 4) {
        b->failed = true;
        return;
    }
    size_t pl = uw_pad(len + 4);
    uint8_t *p = reserve(b, pl);
    if (!p)
        return;
    /* The stored length leaves out the padding: a 5-byte payload is recorded as 9 but takes 12
       bytes, the last 3 zeroed. */
    uw_wr32(p, ((uint32_t)id << BLOB_ID_SHIFT) | (uint32_t)(len + 4));
    if (len)
        memcpy(p + 4, data, len);
    memset(p + 4 + len, 0, pl - 4 - len);
}

void uw_put_u32(struct uw_buf *b, unsigned int id, uint32_t v)
{
    uint8_t d[4];
    uw_wr32(d, v);
    uw_put(b, id, d, 4);
}

void uw_put_u8(struct uw_buf *b, unsigned int id, uint8_t v)
{
    uw_put(b, id, &v, 1);
}

void uw_put_string(struct uw_buf *b, unsigned int id, const char *s)
{
    uw_put(b, id, s, strlen(s) + 1);
}

void uw_put_raw(struct uw_buf *b, const void *attr, size_t padded_len)
{
    uint8_t *p = reserve(b, padded_len);
    if (p)
        memcpy(p, attr, padded_len);
}

/* Returns an offset, not a pointer, because later appends may move the buffer. Pass it to
   uw_nest_end once the children are written. */
size_t uw_nest_start(struct uw_buf *b, unsigned int id)
{
    size_t off = b->len;
    uint8_t *p = reserve(b, 4);
    if (p)
        uw_wr32(p, (uint32_t)id << BLOB_ID_SHIFT);
    return off;
}

void uw_nest_end(struct uw_buf *b, size_t cookie)
{
    if (b->failed)
        return;
    size_t len = b->len - cookie;
    if (len > BLOB_LEN_MASK) {
        b->failed = true;
        return;
    }
    /* Keeps the flag and id byte and replaces only the length, which covers the header and the
       padded children. */
    uint32_t head = uw_be32(b->data + cookie) & ~BLOB_LEN_MASK;
    uw_wr32(b->data + cookie, head | (uint32_t)len);
}

size_t uw_bm_open(struct uw_buf *b, unsigned int type, const char *name)
{
    size_t namelen = strlen(name);
    /* Two length bytes, the name and its NUL, padded: "id" needs 5 bytes and takes 8. */
    size_t hdr = uw_pad(2 + namelen + 1);
    size_t off = b->len;
    uint8_t *p = reserve(b, 4 + hdr);
    if (!p)
        return off;
    uw_wr32(p, BLOB_EXT | ((uint32_t)type << BLOB_ID_SHIFT));
    memset(p + 4, 0, hdr);
    p[4] = (uint8_t)(namelen >> 8);
    p[5] = (uint8_t)namelen;
    memcpy(p + 6, name, namelen);
    return off;
}

void uw_bm_put_u32(struct uw_buf *b, const char *name, uint32_t v)
{
    size_t off = uw_bm_open(b, 5 /* BLOBMSG_TYPE_INT32 */, name);
    uint8_t *p = reserve(b, 4);
    if (p)
        uw_wr32(p, v);
    uw_nest_end(b, off);
}

static int finish_max(struct uw_buf *b, size_t max)
{
    if (b->failed || b->len < UW_HEAD_LEN)
        return -1;
    size_t root = b->len - UW_HDR_LEN;
    if (root > max)
        return -1;
    uw_wr32(b->data + UW_HDR_LEN, (uint32_t)root);
    return 0;
}

int uw_finish(struct uw_buf *b)
{
    return finish_max(b, UBUS_MAX_MSGLEN);
}

int uw_finish_any(struct uw_buf *b)
{
    return finish_max(b, BLOB_LEN_MASK);
}

long uw_head_check(const uint8_t *head, struct uw_hdr *hdr)
{
    hdr->version = head[0];
    hdr->type = head[1];
    hdr->seq = (uint16_t)((head[2] << 8) | head[3]);
    hdr->peer = uw_be32(head + 4);
    uint32_t root = uw_be32(head + 8);
    /* The root must have id 0 and no flag, so its top byte has to be zero. */
    if (hdr->version != 0 || (root & ~BLOB_LEN_MASK) != 0)
        return -1;
    if (root < 4 || root > UBUS_MAX_MSGLEN)
        return -1;
    /* The root header was already read with the head: a root length of 10 pads to 12 and leaves 8
       bytes. */
    return (long)uw_pad(root) - 4;
}

/* Payload size rules per attribute id: exact size, or 0 = NUL-terminated, -1 = nested. */
static int size_rule(unsigned int id)
{
    switch (id) {
    case A_STATUS:
    case A_OBJID:
    case A_OBJTYPE:
    case A_TARGET:
        return 4;
    case A_ACTIVE:
    case A_NO_REPLY:
        return 1;
    case A_OBJPATH:
    case A_METHOD:
    case A_USER:
    case A_GROUP:
        return 0;
    default:
        return -1;
    }
}

/* Each child of a nested payload must be a sane blob attribute that fits. */
static int check_children(const uint8_t *p, size_t len)
{
    while (len > 0) {
        if (len < 4)
            return -1;
        uint32_t raw = uw_be32(p) & BLOB_LEN_MASK;
        if (raw < 4 || raw > len)
            return -1;
        size_t step = uw_pad(raw) <= len ? uw_pad(raw) : len;
        p += step;
        len -= step;
    }
    return 0;
}

int uw_parse(const uint8_t *root, size_t root_len, struct uw_attr tb[UW_ATTR_MAX])
{
    /* A null raw pointer means the attribute is absent. Entries point into root, so that buffer
       must outlive tb. */
    memset(tb, 0, sizeof(struct uw_attr) * UW_ATTR_MAX);
    if (root_len < 4)
        return -1;
    uint32_t rh = uw_be32(root);
    size_t rlen = rh & BLOB_LEN_MASK;
    if ((rh & ~BLOB_LEN_MASK) != 0 || rlen < 4 || uw_pad(rlen) != root_len)
        return -1;
    const uint8_t *p = root + 4;
    size_t rem = rlen - 4;
    while (rem > 0) {
        if (rem < 4)
            return -1;
        uint32_t h = uw_be32(p);
        unsigned int id = (h >> BLOB_ID_SHIFT) & 0x7f;
        size_t raw = h & BLOB_LEN_MASK;
        if ((h & BLOB_EXT) || raw < 4 || raw > rem || id == 0 || id >= UW_ATTR_MAX)
            return -1;
        /* The last attribute may end without its padding inside the root length. */
        size_t step = uw_pad(raw) <= rem ? uw_pad(raw) : rem;
        size_t plen = raw - 4;
        const uint8_t *pl = p + 4;
        int rule = size_rule(id);
        if (rule > 0 && plen != (size_t)rule)
            return -1;
        /* The first NUL must be the last byte, which makes uw_str usable as a C string; "" passes
           with a payload of 1. */
        if (rule == 0 && (plen == 0 || memchr(pl, 0, plen) != pl + plen - 1))
            return -1;
        if (rule < 0 && check_children(pl, plen) < 0)
            return -1;
        /* A repeated id overwrites the earlier entry, so the last one wins. */
        tb[id].raw = p;
        tb[id].len = (uint32_t)plen;
        p += step;
        rem -= step;
    }
    return 0;
}

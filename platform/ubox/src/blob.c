/* blob buffers: building, copying, checking and indexing TLV attributes. */
#include "libubox/blob.h"

#include <stdint.h>

#define BLOB_GROW_STEP 256

/* Default grow callback. It adds whole steps that cover at least minlen more bytes, and an exact
   multiple gets one step extra: minlen 10 adds 256 bytes, minlen 256 adds 512. On failure the old
   block stays in place and still belongs to buf. */
static bool blob_buffer_grow(struct blob_buf *buf, int minlen)
{
    size_t delta = ((size_t)minlen / BLOB_GROW_STEP + 1) * BLOB_GROW_STEP;
    size_t newlen = (size_t)buf->buflen + delta;
    void *mem;

    /* The root length field has 24 bits; a bigger buffer could not be described. */
    if (minlen < 0 || newlen > BLOB_ATTR_LEN_MASK)
        return false;
    mem = realloc(buf->buf, newlen);
    if (!mem)
        return false;
    /* realloc leaves the added tail undefined. buflen still holds the old size here, so exactly
       the new bytes are cleared. */
    memset((char *)mem + buf->buflen, 0, delta);
    buf->buf = mem;
    buf->buflen = (int)newlen;
    return true;
}

/* Masking both parts keeps an oversized length or id from spilling into the other's bits. The
   whole word is overwritten, so the extended flag starts out clear. */
static void blob_init(struct blob_attr *attr, int id, unsigned int len)
{
    len &= BLOB_ATTR_LEN_MASK;
    len |= ((unsigned int)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
    attr->id_len = cpu_to_be32(len);
}

static inline size_t attr_offset(struct blob_buf *buf, const void *ptr)
{
    return (size_t)((const char *)ptr - (const char *)buf->buf);
}

/* Here required is the number of bytes to add, not the new total. The callback may move the block,
   so head is carried across as an offset and rebuilt. Other pointers into the buffer are the
   caller's job to rebuild. */
bool blob_buf_grow(struct blob_buf *buf, int required)
{
    size_t head = buf->head ? attr_offset(buf, buf->head) : 0;

    if (!buf->grow || !buf->grow(buf, required))
        return false;
    buf->head = (struct blob_attr *)((char *)buf->buf + head);
    return true;
}

/* Reserve an attribute at offset, growing the buffer; pointers into it may move. */
static struct blob_attr *blob_add(struct blob_buf *buf, size_t offset, int id, size_t payload)
{
    size_t end = offset + sizeof(struct blob_attr) + payload;
    /* Rounds the end up to the alignment: with 4-byte alignment and a 4-byte header, offset 4 and
       payload 5 end at 13, so 16 bytes must be available. */
    size_t padded = (end + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
    struct blob_attr *attr;

    /* Testing payload by itself catches a huge value whose sum would have wrapped to a small one.
       The limit also keeps the growth passed below within an int. */
    if (payload > BLOB_ATTR_LEN_MASK || padded > BLOB_ATTR_LEN_MASK)
        return NULL;
    if (padded > (size_t)buf->buflen && !blob_buf_grow(buf, (int)(padded - (size_t)buf->buflen)))
        return NULL;
    attr = (struct blob_attr *)((char *)buf->buf + offset);
    blob_init(attr, id, (unsigned int)(sizeof(struct blob_attr) + payload));
    blob_fill_pad(attr);
    return attr;
}

/* Starts a new message at offset 0 and reuses a block left from an earlier one without clearing
   it. The grow, buf and buflen fields are read before they are set, so a new blob_buf must be
   zeroed first. */
int blob_buf_init(struct blob_buf *buf, int id)
{
    if (!buf->grow)
        buf->grow = blob_buffer_grow;
    buf->head = (struct blob_attr *)buf->buf;
    if (!blob_add(buf, 0, id, 0))
        return -ENOMEM;
    return 0;
}

/* The grow callback is kept, so blob_buf_init can start again with the same allocator. */
void blob_buf_free(struct blob_buf *buf)
{
    free(buf->buf);
    buf->buf = NULL;
    buf->head = NULL;
    buf->buflen = 0;
}

/* Zeroed padding keeps stale bytes out of the message and lets blob_attr_equal compare padded
   sizes with memcmp. */
void blob_fill_pad(struct blob_attr *attr)
{
    size_t len = blob_raw_len(attr);
    size_t pad = blob_pad_len(attr);

    if (pad > len)
        memset((char *)attr + len, 0, pad - len);
}

/* Replaces the length bits alone; the id and the extended flag survive. */
void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
    uint32_t id_len = be32_to_cpu(attr->id_len);

    len &= BLOB_ATTR_LEN_MASK;
    attr->id_len = cpu_to_be32((id_len & ~(uint32_t)BLOB_ATTR_LEN_MASK) | len);
}

/* Appends after the last member of the open container, buf->head. A 5-byte payload with a 4-byte
   header pads to 12, so an empty root grows from 4 to 16. Containers further out are not updated
   here; blob_nest_end does that as they close. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
    struct blob_attr *attr;

    if (payload < 0 || !buf->head)
        return NULL;
    attr = blob_add(buf, attr_offset(buf, blob_next(buf->head)), id, (size_t)payload);
    if (!attr)
        return NULL;
    /* Done after the reservation has succeeded, so a failed append leaves the container's length
       unchanged. */
    blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
    return attr;
}

/* Appends a complete attribute, header included, so len counts the header and the reserved payload
   is len minus its size. The id 0 given to blob_new is a placeholder that the copy overwrites. */
struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
    struct blob_attr *attr;
    size_t src = SIZE_MAX;

    if (len < sizeof(struct blob_attr) || !ptr)
        return NULL;
    if (buf->buf && (const char *)ptr >= (const char *)buf->buf &&
        (const char *)ptr < (const char *)buf->buf + buf->buflen)
        src = attr_offset(buf, ptr);
    attr = blob_new(buf, 0, (int)(len - sizeof(struct blob_attr)));
    if (!attr)
        return NULL;
    if (src != SIZE_MAX)
        ptr = (char *)buf->buf + src;
    memcpy(attr, ptr, len);
    /* The copied header may carry a different length than the space reserved. */
    blob_set_raw_len(attr, len);
    blob_fill_pad(attr);
    return attr;
}

/* With a null ptr the payload is reserved but not written, and a reused buffer may still hold old
   bytes there. The caller then fills it through the returned attribute. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
    struct blob_attr *attr;
    size_t src = SIZE_MAX;

    /* A source inside the buffer itself would move when the buffer grows. */
    if (ptr && buf->buf && (const char *)ptr >= (const char *)buf->buf &&
        (const char *)ptr < (const char *)buf->buf + buf->buflen)
        src = attr_offset(buf, ptr);
    attr = blob_new(buf, id, (int)len);
    if (!attr)
        return NULL;
    if (src != SIZE_MAX)
        ptr = (char *)buf->buf + src;
    if (ptr && len)
        memcpy(blob_data(attr), ptr, len);
    return attr;
}

/* Makes the new attribute the head, so later appends land inside it. The cookie carries the parent
   as an offset because the buffer can move before the nest closes. BLOB_COOKIE is added so that a
   root parent at offset 0 does not produce a null cookie, which means failure. */
void *blob_nest_start(struct blob_buf *buf, int id)
{
    size_t parent;
    struct blob_attr *attr;

    if (!buf->head)
        return NULL;
    parent = attr_offset(buf, buf->head);
    attr = blob_new(buf, id, 0);
    if (!attr)
        return NULL;
    buf->head = attr;
    return (void *)(uintptr_t)(parent + BLOB_COOKIE);
}

/* Nests must be closed in the reverse order of opening, since the end of the current head sets the
   parent's length. A null cookie from a failed start is ignored. */
void blob_nest_end(struct blob_buf *buf, void *cookie)
{
    size_t parent = (size_t)((uintptr_t)cookie - BLOB_COOKIE);
    struct blob_attr *attr;

    if (!cookie || !buf->head || parent >= (size_t)buf->buflen)
        return;
    attr = (struct blob_attr *)((char *)buf->buf + parent);
    /* The closed child is the parent's last member, so the parent ends where it ends. */
    blob_set_raw_len(attr, (unsigned int)((char *)blob_next(buf->head) - (char *)attr));
    buf->head = attr;
}

/* Copies the padding as well, so attr must be readable up to its padded length. The caller frees
   the copy. */
struct blob_attr *blob_memdup(const struct blob_attr *attr)
{
    size_t size = blob_pad_len(attr);
    struct blob_attr *copy = (struct blob_attr *)malloc(size);

    if (!copy)
        return NULL;
    memcpy(copy, attr, size);
    return copy;
}

/* Compares header, payload and padding byte for byte, so members in a different order make two
   containers unequal. Raw lengths 9 and 10 both pad to 12, but the length in the header still
   tells them apart. */
bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
    if (!a1 && !a2)
        return true;
    if (!a1 || !a2)
        return false;
    if (blob_pad_len(a1) != blob_pad_len(a2))
        return false;
    return !memcmp(a1, a2, blob_pad_len(a1));
}

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
    const char *data = (const char *)ptr;

    switch (type) {
    case BLOB_ATTR_INT8:
        return len == 1;
    case BLOB_ATTR_INT16:
        return len == 2;
    case BLOB_ATTR_INT32:
        return len == 4;
    case BLOB_ATTR_INT64:
        return len == 8;
    case BLOB_ATTR_DOUBLE:
        return len >= 8;
    case BLOB_ATTR_STRING:
        /* The length test comes first: with len 0 the index would wrap far outside the data. */
        return len >= 1 && data[len - 1] == 0;
    default:
        return true;
    }
}

/* A false result means the attribute is left out, not that parsing fails. In the policy, a minlen
   or maxlen of 0 sets no limit. */
static bool blob_parse_attr(struct blob_attr *attr, struct blob_attr **data,
                            const struct blob_attr_info *info, int max)
{
    unsigned int id = blob_id(attr);
    unsigned int len = (unsigned int)blob_len(attr);

    if (id >= (unsigned int)max)
        return false;
    if (info) {
        const struct blob_attr_info *i = &info[id];

        if (i->type != BLOB_ATTR_UNSPEC && !blob_check_type(blob_data(attr), len, (int)i->type))
            return false;
        if (i->minlen && len < i->minlen)
            return false;
        if (i->maxlen && len > i->maxlen)
            return false;
        if (i->validate && !i->validate(i, attr))
            return false;
    }
    data[id] = attr;
    return true;
}

/* Fills data by id with pointers into the message, so the message must outlive them. The last
   acceptable duplicate wins but is counted once: ids 1, 1, 2 with max 3 return 2. An id outside
   the table is skipped. */
int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max)
{
    struct blob_attr *pos;
    size_t rem;
    int found = 0;

    if (max <= 0)
        return 0;
    memset(data, 0, sizeof(*data) * (size_t)max);
    if (!attr || attr_len < sizeof(struct blob_attr))
        return 0;
    blob_for_each_attr_len(pos, attr, attr_len, rem)
    {
        /* Must be read before blob_parse_attr fills the slot. The id is bounded first because it
           indexes data. */
        bool seen = blob_id(pos) < (unsigned int)max && data[blob_id(pos)];

        if (blob_parse_attr(pos, data, info, max) && !seen)
            found++;
    }
    return found;
}

/* Takes the bound from the attribute's own header, so the caller must know that this many bytes
   are readable. A null attr still clears the table. */
int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info,
               int max)
{
    if (!attr) {
        if (max > 0)
            memset(data, 0, sizeof(*data) * (size_t)max);
        return 0;
    }
    return blob_parse_untrusted(attr, blob_pad_len(attr), data, info, max);
}

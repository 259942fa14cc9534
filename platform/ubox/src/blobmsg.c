/* blobmsg: named typed attributes, their validation and policy parsing. */
#include "libubox/blobmsg.h"

#include <stdint.h>

/* Translates blobmsg types into those blob_check_type knows. Binary and nested have no case there
   and pass at any length, so the contents of arrays and tables are not checked through this table. */
static const int blob_type_of[__BLOBMSG_TYPE_LAST] = {
    [BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_BINARY, [BLOBMSG_TYPE_ARRAY] = BLOB_ATTR_NESTED,
    [BLOBMSG_TYPE_TABLE] = BLOB_ATTR_NESTED,  [BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
    [BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,   [BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
    [BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,   [BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
    [BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
};

/* The tests run from the outside in, so a field is read after the bytes holding it are known to
   fit: the attribute header, its length, the name header, the name, then the data. Nested members
   are not visited. */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
    const struct blobmsg_hdr *hdr;
    size_t namelen, hdrlen;
    unsigned int id;

    if (!attr || len < sizeof(struct blob_attr))
        return false;
    if (blob_raw_len(attr) < sizeof(struct blob_attr) || blob_raw_len(attr) > len)
        return false;
    /* A plain attribute has no name header. It passes unless a name is required, and its payload
       is not examined. */
    if (!blob_is_extended(attr))
        return !name;
    if (blob_len(attr) < sizeof(struct blobmsg_hdr))
        return false;

    hdr = (const struct blobmsg_hdr *)blob_data(attr);
    namelen = be16_to_cpu(hdr->namelen);
    if (name && !namelen)
        return false;
    /* The header length includes the NUL and padding: a 3-byte name takes 2 + 3 + 1 = 6 bytes,
       rounded up to 8. */
    hdrlen = (size_t)blobmsg_hdrlen((unsigned int)namelen);
    /* The NUL after the name must lie inside the attribute too. */
    if (hdrlen > blob_len(attr) || sizeof(struct blobmsg_hdr) + namelen >= blob_len(attr))
        return false;
    if (hdr->name[namelen] != 0)
        return false;

    id = blob_id(attr);
    /* Guards the index into blob_type_of below. */
    if (id > BLOBMSG_TYPE_LAST)
        return false;
    return blob_check_type(blobmsg_data(attr), (unsigned int)blobmsg_data_len(attr),
                           blob_type_of[id]);
}

/* Uses the attribute's own length as the bound, so the caller must know that the memory really
   extends that far. */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
    if (!attr)
        return false;
    return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

/* Returns the number of members, or -1 if one is malformed or has the wrong type; an empty list
   gives 0. Table members must have a non-empty name. A nested member is checked as one attribute,
   and its own members need a separate call. */
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len)
{
    const char *data;
    size_t rem;
    bool name;
    int size = 0;

    if (!attr || len < sizeof(struct blob_attr) || blob_raw_len(attr) > len)
        return -1;
    if (blob_is_extended(attr)) {
        if (!blobmsg_check_attr_len(attr, false, len))
            return -1;
        switch (blobmsg_type(attr)) {
        case BLOBMSG_TYPE_TABLE:
            name = true;
            break;
        case BLOBMSG_TYPE_ARRAY:
            name = false;
            break;
        default:
            return -1;
        }
    } else {
        name = false;
    }

    data = (const char *)blobmsg_data(attr);
    rem = blobmsg_data_len(attr);
    while (rem >= sizeof(struct blob_attr)) {
        const struct blob_attr *cur = (const struct blob_attr *)data;
        size_t step;

        if (!blobmsg_check_attr_len(cur, name, rem))
            return -1;
        if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
            return -1;
        size++;
        step = blob_pad_len(cur);
        /* The last member may lack its padding. With 9 bytes left and a raw length of 9, the
           padded step of 12 is cut to 9; otherwise rem would wrap and the loop would run past the
           data. */
        if (step > rem)
            step = rem;
        data += step;
        rem -= step;
    }
    /* Bytes too few to form a header are left over, so the list is malformed. */
    if (rem)
        return -1;
    return size;
}

int blobmsg_check_array(const struct blob_attr *attr, int type)
{
    if (!attr)
        return -1;
    return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len)
{
    return blobmsg_check_array_len(attr, type, len) >= 0;
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
    return blobmsg_check_array(attr, type) >= 0;
}

/* BLOBMSG_CAST_INT64 accepts four integer widths. The attribute itself is not converted, so a
   reader must still look at its real type. */
static bool policy_type_matches(int want, int have)
{
    if (want == BLOBMSG_TYPE_UNSPEC || want == have)
        return true;
    if (want == BLOBMSG_CAST_INT64)
        return have == BLOBMSG_TYPE_INT8 || have == BLOBMSG_TYPE_INT16 ||
               have == BLOBMSG_TYPE_INT32 || have == BLOBMSG_TYPE_INT64;
    return false;
}

/* Next attribute of a list of rem bytes; -1 when one does not fit, 0 at the end. */
static int next_attr(const char **pos, size_t *rem, struct blob_attr **attr)
{
    size_t step;

    if (*rem < sizeof(struct blob_attr))
        return 0;
    *attr = (struct blob_attr *)*pos;
    /* Names are not required here, because arrays use this walk too; blobmsg_parse compares names
       itself. */
    if (!blobmsg_check_attr_len(*attr, false, *rem))
        return -1;
    step = blob_pad_len(*attr);
    if (step > *rem)
        step = *rem;
    *pos += step;
    *rem -= step;
    return 1;
}

/* Here data is the bare member list, without an enclosing attribute. Slot i of tb answers policy
   entry i and points into data. The first match wins, unlike in blob_parse_untrusted. Malformed
   input returns -1 with the slots filled so far left in place. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len)
{
    const char *pos = (const char *)data;
    size_t rem = len;
    struct blob_attr *attr;
    int r;

    if (policy_len > 0)
        memset(tb, 0, (size_t)policy_len * sizeof(*tb));
    if (!data || !len)
        return -EINVAL;

    while ((r = next_attr(&pos, &rem, &attr)) > 0) {
        const struct blobmsg_hdr *hdr;
        size_t namelen;
        int i;

        if (!blob_is_extended(attr))
            continue;
        hdr = (const struct blobmsg_hdr *)blob_data(attr);
        namelen = be16_to_cpu(hdr->namelen);
        /* There is no break after a match, so one attribute can fill several slots when policy
           entries share a name and accept its type. */
        for (i = 0; i < policy_len; i++) {
            const char *pname = policy[i].name;

            if (!pname || tb[i])
                continue;
            if (!policy_type_matches((int)policy[i].type, blobmsg_type(attr)))
                continue;
            /* Comparing lengths first keeps "foo" from matching "foobar" and bounds the memcmp. */
            if (strlen(pname) != namelen || memcmp(pname, hdr->name, namelen) != 0)
                continue;
            tb[i] = attr;
        }
    }
    return r < 0 ? -1 : 0;
}

/* Matches by position instead of name. With a policy of INT32 then STRING, the elements "a", 5,
   "b" skip "a" and fill the slots with 5 and "b". Elements after the last filled slot are not
   examined, and missing ones leave null slots without an error. */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                        void *data, unsigned int len)
{
    const char *pos = (const char *)data;
    size_t rem = data ? len : 0;
    struct blob_attr *attr;
    int i = 0;
    int r;

    if (policy_len > 0)
        memset(tb, 0, (size_t)policy_len * sizeof(*tb));

    while (i < policy_len && (r = next_attr(&pos, &rem, &attr)) != 0) {
        if (r < 0)
            return -1;
        /* A mismatching element is skipped; the slot waits for the next one. */
        if (!policy_type_matches((int)policy[i].type, blobmsg_type(attr)))
            continue;
        tb[i++] = attr;
    }
    return 0;
}

/* SIZE_MAX marks a pointer outside the buffer; it cannot be a real offset, as the buffer is far
   smaller. */
static size_t offset_in_buf(struct blob_buf *buf, const void *ptr)
{
    if (ptr && buf->buf && (const char *)ptr >= (const char *)buf->buf &&
        (const char *)ptr < (const char *)buf->buf + buf->buflen)
        return (size_t)((const char *)ptr - (const char *)buf->buf);
    return SIZE_MAX;
}

/* Adds the name layer on top of blob_new. The caller passes "" for no name, since strlen needs a
   string. The pointer stored through data holds until the buffer next grows. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
                                     size_t payload_len, void **data)
{
    struct blob_attr *attr;
    struct blobmsg_hdr *hdr;
    size_t namelen = strlen(name);
    size_t name_src = offset_in_buf(buf, name);
    size_t hdrlen;

    /* The name length is stored in 16 bits. Bounding both values also keeps their sum within the
       int that blob_new takes. */
    if (namelen > UINT16_MAX || payload_len > BLOB_ATTR_LEN_MASK)
        return NULL;
    hdrlen = (size_t)blobmsg_hdrlen((unsigned int)namelen);
    attr = blob_new(buf, type, (int)(hdrlen + payload_len));
    if (!attr)
        return NULL;
    /* The flag is converted to big endian before the OR because id_len is already in that order.
       Without it, readers would see no name header. */
    attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
    hdr = (struct blobmsg_hdr *)blob_data(attr);
    /* A reused buffer still holds old bytes: clear the name padding explicitly. */
    memset(hdr, 0, hdrlen);
    hdr->namelen = cpu_to_be16((uint16_t)namelen);
    /* A name taken from an attribute of this buffer moves with it on growth. */
    if (name_src != SIZE_MAX)
        name = (const char *)buf->buf + name_src;
    /* The NUL is not copied; the memset above has already supplied it. */
    memcpy(hdr->name, name, namelen);
    if (data)
        *data = blobmsg_data(attr);
    return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len)
{
    /* Taken before blobmsg_new, which may move the buffer and leave data pointing at the old
       block. */
    size_t src = offset_in_buf(buf, data);
    struct blob_attr *attr;
    void *dest;

    if (type < 0 || type > BLOBMSG_TYPE_LAST)
        return -1;
    attr = blobmsg_new(buf, type, name ? name : "", len, &dest);
    if (!attr)
        return -1;
    /* Copying from the same buffer (blobmsg_add_blob of a sibling) must survive growth. */
    if (src != SIZE_MAX)
        data = (const char *)buf->buf + src;
    if (len && data)
        memcpy(dest, data, len);
    return 0;
}

/* Returns the same kind of cookie as blob_nest_start, the parent's offset plus BLOB_COOKIE, and
   makes the new container the head. Close it before adding siblings, or they become its members. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
    size_t parent;
    struct blob_attr *attr;

    if (!buf->head)
        return NULL;
    parent = (size_t)((char *)buf->head - (char *)buf->buf);
    attr = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name ? name : "", 0,
                       NULL);
    if (!attr)
        return NULL;
    buf->head = attr;
    return (void *)(uintptr_t)(parent + BLOB_COOKIE);
}

/* Gives room for maxlen characters and a NUL just past the open container's end. Another attribute
   added before the commit would take the same space. */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
    struct blob_attr *attr;
    void *data;

    if (!buf->head)
        return NULL;
    attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name ? name : "", (size_t)maxlen + 1, &data);
    if (!attr)
        return NULL;
    /* Reserved only: blobmsg_add_string_buffer commits it with the real length. */
    blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) - blob_pad_len(attr)));
    return data;
}

/* Finds the pending string right behind the head, so it needs a preceding
   blobmsg_alloc_string_buffer with nothing added since. Text already written is kept, but the
   buffer may move: use the returned pointer in place of the old one. */
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
    struct blob_attr *attr;
    size_t offset, need, hdrlen;

    if (!buf->head)
        return NULL;
    attr = blob_next(buf->head);
    offset = (size_t)((char *)attr - (char *)buf->buf);
    hdrlen = (size_t)((char *)blobmsg_data(attr) - (char *)attr);
    need = offset + hdrlen + maxlen + 1;
    if (need > BLOB_ATTR_LEN_MASK)
        return NULL;
    if (need > (size_t)buf->buflen && !blob_buf_grow(buf, (int)(need - (size_t)buf->buflen)))
        return NULL;
    attr = (struct blob_attr *)((char *)buf->buf + offset);
    blob_set_raw_len(attr, (unsigned int)(hdrlen + maxlen + 1));
    return blobmsg_data(attr);
}

/* Commits the pending string at its real length: "abc" written into a 100-byte reservation
   occupies 4 data bytes with its NUL. The container's length is extended here for the first time,
   so an uncommitted string never becomes part of the message. */
void blobmsg_add_string_buffer(struct blob_buf *buf)
{
    struct blob_attr *attr;
    char *data, *end;
    size_t len;

    if (!buf->head)
        return;
    attr = blob_next(buf->head);
    data = (char *)blobmsg_data(attr);
    end = (char *)buf->buf + buf->buflen;
    if (data >= end)
        return;
    len = strnlen(data, (size_t)(end - data));
    if (data + len == end) {
        /* No terminator written: cut the last byte rather than run past the buffer. */
        len--;
        data[len] = 0;
    }
    blob_set_raw_len(attr, (unsigned int)((size_t)(data - (char *)attr) + len + 1));
    blob_fill_pad(attr);
    blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
}

/* Formats twice, first to measure and then to write into the message itself. Returns the length
   without the NUL, or -1 if measuring or reserving fails. */
int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
    va_list arg2;
    char *sbuf;
    int len;

    /* vsnprintf uses up its argument list, so the measuring pass works on a copy. */
    va_copy(arg2, arg);
    len = vsnprintf(NULL, 0, format, arg2);
    va_end(arg2);
    if (len < 0)
        return -1;
    sbuf = (char *)blobmsg_alloc_string_buffer(buf, name, (unsigned int)len + 1);
    if (!sbuf)
        return -1;
    if (vsnprintf(sbuf, (size_t)len + 1, format, arg) < 0)
        sbuf[0] = 0;
    blobmsg_add_string_buffer(buf);
    return len;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
    va_list ap;
    int ret;

    va_start(ap, format);
    ret = blobmsg_vprintf(buf, name, format, ap);
    va_end(ap);
    return ret;
}

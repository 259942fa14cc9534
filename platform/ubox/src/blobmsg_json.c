/* blobmsg <-> JSON: json-c objects into blobmsg, blobmsg into JSON text. */
#include "libubox/blobmsg_json.h"

#include <inttypes.h>
#include <stdarg.h>

#include <json-c/json.h>

/* Elements have no name, so NULL is passed. The first failure stops the loop, and elements added
   before it stay in b. */
static bool add_json_array(struct blob_buf *b, struct json_object *obj)
{
    size_t i, len = json_object_array_length(obj);

    for (i = 0; i < len; i++)
        if (!blobmsg_add_json_element(b, NULL, json_object_array_get_idx(obj, i)))
            return false;
    return true;
}

/* Recurses with blobmsg_add_json_element to any depth. After a failure b holds the members added
   so far, so the caller should discard or restart the message. */
bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj)
{
    if (!json_object_is_type(obj, json_type_object))
        return false;
    json_object_object_foreach(obj, key, val)
    {
        if (!blobmsg_add_json_element(b, key, val))
            return false;
    }
    return true;
}

bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj)
{
    bool ok = true;
    void *c;

    /* json-c represents null as a NULL object. */
    switch (obj ? json_object_get_type(obj) : json_type_null) {
    case json_type_object:
        c = blobmsg_open_table(b, name);
        if (!c)
            return false;
        ok = blobmsg_add_object(b, obj);
        /* Closed even when a member failed, so that b's head returns to the parent container. */
        blobmsg_close_table(b, c);
        return ok;
    case json_type_array:
        c = blobmsg_open_array(b, name);
        if (!c)
            return false;
        ok = add_json_array(b, obj);
        blobmsg_close_array(b, c);
        return ok;
    case json_type_string:
        /* strlen cuts a string at an embedded \u0000. */
        return blobmsg_add_string(b, name, json_object_get_string(obj)) == 0;
    case json_type_boolean:
        return blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
    case json_type_int: {
        int64_t v = json_object_get_int64(obj);

        /* The value decides the width: 2147483647 is stored in 32 bits, 2147483648 in 64. A reader
           that expects either should use BLOBMSG_CAST_INT64 in its policy. */
        if (v >= INT32_MIN && v <= INT32_MAX)
            return blobmsg_add_u32(b, name, (uint32_t)(int32_t)v) == 0;
        return blobmsg_add_u64(b, name, (uint64_t)v) == 0;
    }
    case json_type_double:
        return blobmsg_add_double(b, name, json_object_get_double(obj)) == 0;
    case json_type_null:
        return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0) == 0;
    }
    return false;
}

/* Takes over the caller's reference and drops it whether or not the conversion worked. Valid JSON
   with another top-level type, such as an array, is refused. */
static bool add_json_top(struct blob_buf *b, struct json_object *obj)
{
    bool ok = false;

    if (!obj)
        return false;
    if (json_object_is_type(obj, json_type_object))
        ok = blobmsg_add_object(b, obj);
    json_object_put(obj);
    return ok;
}

bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
    if (!str)
        return false;
    return add_json_top(b, json_tokener_parse(str));
}

bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
    if (!file)
        return false;
    return add_json_top(b, json_object_from_file(file));
}

#define MAX_TABS 16

/* Growing output text plus the formatting state. Once buf is allocated, size stays above len,
   leaving room for the NUL. */
struct strbuf {
    char *buf;
    size_t len;
    size_t size;
    /* Stays set after the first failure. Later writes then do nothing, so the formatters need not
       check each call; sb_finish reports the result. */
    bool failed;
    bool pretty;
    int level;
    blobmsg_json_format_t cb;
    void *priv;
};

/* Makes room for extra bytes and a NUL. At least doubling keeps repeated small appends cheap: size
   256, len 250 and extra 10 need 261 and get 512. */
static bool sb_reserve(struct strbuf *s, size_t extra)
{
    size_t need;
    char *n;

    if (s->failed)
        return false;
    need = s->len + extra + 1;
    if (need <= s->size)
        return true;
    if (need < s->size * 2)
        need = s->size * 2;
    if (need < 256)
        need = 256;
    /* The result goes into a separate variable because a failed realloc leaves the old block
       allocated; sb_finish frees it. */
    n = (char *)realloc(s->buf, need);
    if (!n) {
        s->failed = true;
        return false;
    }
    s->buf = n;
    s->size = need;
    return true;
}

static void sb_add(struct strbuf *s, const char *str, size_t len)
{
    if (!sb_reserve(s, len))
        return;
    memcpy(s->buf + s->len, str, len);
    s->len += len;
    s->buf[s->len] = 0;
}

static void sb_puts(struct strbuf *s, const char *str)
{
    sb_add(s, str, strlen(str));
}

__attribute__((format(printf, 2, 3))) static void sb_printf(struct strbuf *s, const char *fmt, ...)
{
    va_list ap;
    int len;

    va_start(ap, fmt);
    len = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    if (len < 0 || !sb_reserve(s, (size_t)len)) {
        s->failed = true;
        return;
    }
    /* The list is started again because the measuring call used it up. The extra byte in the size
       below is for the NUL that sb_reserve counted. */
    va_start(ap, fmt);
    vsnprintf(s->buf + s->len, (size_t)len + 1, fmt, ap);
    va_end(ap);
    s->len += (size_t)len;
}

static void sb_newline(struct strbuf *s, int level)
{
    static const char tabs[MAX_TABS] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

    if (!s->pretty)
        return;
    /* Deeper levels keep the maximum indent, which stops sb_add from reading past the tab array. */
    if (level > MAX_TABS)
        level = MAX_TABS;
    sb_add(s, "\n", 1);
    if (level > 0)
        sb_add(s, tabs, (size_t)level);
}

/* Copies unescaped bytes in runs, with start marking the first byte not yet written. For a"b it
   writes a, then the escaped quote, then b. */
static void sb_string(struct strbuf *s, const char *str, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    size_t i, start = 0;

    sb_add(s, "\"", 1);
    for (i = 0; i < len; i++) {
        /* The unsigned type keeps bytes from 0x80 up out of the control range below, so UTF-8 text
           passes through unchanged. */
        unsigned char c = (unsigned char)str[i];
        char esc[7];
        const char *rep = NULL;

        switch (c) {
        case '"':
            rep = "\\\"";
            break;
        case '\\':
            rep = "\\\\";
            break;
        case '\b':
            rep = "\\b";
            break;
        case '\n':
            rep = "\\n";
            break;
        case '\t':
            rep = "\\t";
            break;
        case '\r':
            rep = "\\r";
            break;
        default:
            if (c < 0x20) {
                memcpy(esc, "\\u00", 4);
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                esc[6] = 0;
                rep = esc;
            }
            break;
        }
        if (!rep)
            continue;
        sb_add(s, str + start, i - start);
        sb_puts(s, rep);
        start = i + 1;
    }
    sb_add(s, str + start, len - start);
    sb_add(s, "\"", 1);
}

static void format_element(struct strbuf *s, struct blob_attr *attr, bool array);

/* Writes the members between brackets and calls itself through format_element for nested
   containers. Extended attributes must have passed a check before this reads their data. */
static void format_list(struct strbuf *s, struct blob_attr *attr, bool array)
{
    const char *pos = (const char *)blobmsg_data(attr);
    size_t rem = blobmsg_data_len(attr);
    bool first = true;

    sb_add(s, array ? "[" : "{", 1);
    s->level++;
    sb_newline(s, s->level);
    while (rem >= sizeof(struct blob_attr)) {
        struct blob_attr *cur = (struct blob_attr *)pos;
        size_t step;

        /* With an impossible length the next member cannot be located, so the list ends here but
           still gets its closing bracket. */
        if (blob_raw_len(cur) < sizeof(struct blob_attr) || blob_raw_len(cur) > rem)
            break;
        step = blob_pad_len(cur);
        if (step > rem)
            step = rem;
        pos += step;
        rem -= step;
        /* Malformed members are left out, separator included, so the text stays JSON. */
        if (!blobmsg_check_attr_len(cur, false, blob_raw_len(cur)))
            continue;
        if (!first) {
            sb_add(s, ",", 1);
            sb_newline(s, s->level);
        }
        format_element(s, cur, array);
        first = false;
    }
    s->level--;
    sb_newline(s, s->level);
    sb_add(s, array ? "]" : "}", 1);
}

/* The callback is asked first, for containers as well as plain values. Its text goes in verbatim,
   without quotes or escaping, so it must already be valid JSON; a null return selects the normal
   output. */
static void format_value(struct strbuf *s, struct blob_attr *attr)
{
    const char *data = (const char *)blobmsg_data(attr);
    size_t len = blobmsg_data_len(attr);

    if (s->cb) {
        const char *rep = s->cb(s->priv, attr);

        if (rep) {
            sb_puts(s, rep);
            return;
        }
    }

    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_UNSPEC:
        sb_puts(s, "null");
        break;
    case BLOBMSG_TYPE_INT8:
        /* Eight-bit values stand for booleans, matching how blobmsg_add_json_element stores them.
           A stored 5 therefore prints as true. */
        sb_puts(s, len >= 1 && data[0] ? "true" : "false");
        break;
    case BLOBMSG_TYPE_INT16:
        if (len >= 2)
            sb_printf(s, "%d", (int)(int16_t)blobmsg_get_u16(attr));
        break;
    case BLOBMSG_TYPE_INT32:
        if (len >= 4)
            sb_printf(s, "%" PRId32, (int32_t)blobmsg_get_u32(attr));
        break;
    case BLOBMSG_TYPE_INT64:
        if (len >= 8)
            sb_printf(s, "%" PRId64, (int64_t)blobmsg_get_u64(attr));
        break;
    case BLOBMSG_TYPE_DOUBLE:
        if (len >= 8)
            sb_printf(s, "%lf", blobmsg_get_double(attr));
        break;
    case BLOBMSG_TYPE_STRING:
        /* The length includes the terminator, so strnlen trims it and nothing after the first NUL
           is printed. */
        sb_string(s, data, strnlen(data, len));
        break;
    case BLOBMSG_TYPE_ARRAY:
        format_list(s, attr, true);
        break;
    case BLOBMSG_TYPE_TABLE:
        format_list(s, attr, false);
        break;
    default:
        sb_puts(s, "null");
        break;
    }
}

static void format_element(struct strbuf *s, struct blob_attr *attr, bool array)
{
    const char *name = blobmsg_name(attr);

    /* Table members with an empty name print as a bare value, like array members. */
    if (!array && name[0]) {
        sb_string(s, name, strlen(name));
        sb_puts(s, s->pretty ? ": " : ":");
    }
    format_value(s, attr);
}

/* Hands the text to the caller, who must free it. If nothing was written, a block is reserved now
   so the result is an empty string; null is kept for failure. */
static char *sb_finish(struct strbuf *s)
{
    if (!s->failed && !s->buf)
        sb_reserve(s, 0);
    if (s->failed) {
        free(s->buf);
        return NULL;
    }
    s->buf[s->len] = 0;
    return s->buf;
}

/* A negative indent selects compact output. Otherwise it is the starting depth, so the text can be
   placed inside output that is already indented. */
static void sb_start(struct strbuf *s, blobmsg_json_format_t cb, void *priv, int indent)
{
    memset(s, 0, sizeof(*s));
    s->cb = cb;
    s->priv = priv;
    s->pretty = indent >= 0;
    s->level = indent >= 0 ? indent : 0;
}

/* With list set, attr is a container whose members are printed, in square brackets for an array
   and in braces otherwise. Without it, attr is printed as one member, such as "a":1 with no braces
   around it. An attribute that fails the check gives an empty string. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *priv, int indent)
{
    struct strbuf s;

    if (!attr)
        return NULL;
    sb_start(&s, cb, priv, indent);
    if (list)
        format_list(&s, attr, blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY);
    else if (blobmsg_check_attr(attr, false))
        format_element(&s, attr, false);
    return sb_finish(&s);
}

/* Prints the value without its name: a member a holding 1 gives 1, not "a":1. */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
                                        void *priv, int indent)
{
    struct strbuf s;

    if (!attr)
        return NULL;
    sb_start(&s, cb, priv, indent);
    if (blobmsg_check_attr(attr, false))
        format_value(&s, attr);
    return sb_finish(&s);
}

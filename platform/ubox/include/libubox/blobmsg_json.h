/* Conversion between blobmsg attributes and JSON (json-c objects and text). */
#ifndef _LIBUBOX_BLOBMSG_JSON_H
#define _LIBUBOX_BLOBMSG_JSON_H

#include <stdbool.h>
#include "blobmsg.h"

/* KORVEX_UBOX_NO_EXTERN_C drops this guard, as the real headers have none. */
#if defined(__cplusplus) && !defined(KORVEX_UBOX_NO_EXTERN_C)
extern "C" {
#endif

/* Converts in both directions between blobmsg attributes and JSON, with json-c objects on the
   parsing side. The add functions put their result into a caller's blob_buf and report success as
   a bool, while the formatters return text. The inline formatters are thin wrappers that pass no
   callback and differ in whether the caller chooses the indent. */
struct json_object;

bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj);
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

/* priv is the pointer given to the format call, handed through so that a callback can reach its
   own state. */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/* The returned string is heap memory that the caller releases with free(). */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *priv, int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
    /* An indent of -1 asks for compact output without line breaks. */
    return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
    return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
                                        void *priv, int indent);

static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
    return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
    return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

#if defined(__cplusplus) && !defined(KORVEX_UBOX_NO_EXTERN_C)
}
#endif

#endif

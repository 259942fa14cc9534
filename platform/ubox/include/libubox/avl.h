/*
 * AVL tree types. Only the declarations that embedding structures need
 * (struct ubus_object, struct ubus_context); no balanced-tree operations.
 */
#ifndef _LIBUBOX_AVL_H
#define _LIBUBOX_AVL_H

#include <stdbool.h>
#include "list.h"

/* KORVEX_UBOX_NO_EXTERN_C drops this guard, as the real headers have none. */
#if defined(__cplusplus) && !defined(KORVEX_UBOX_NO_EXTERN_C)
extern "C" {
#endif

struct avl_node {
    struct list_head list;
    struct avl_node *parent, *left, *right;
    const void *key;
    signed char balance;
    bool leader;
};

typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_tree {
    struct list_head list_head;
    struct avl_node *root;
    unsigned int count;
    bool allow_dups;
    avl_tree_comp comp;
    void *cmp_ptr;
};

/* Empty tree with the given comparator; nodes hang off list_head. */
void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr);

/* strcmp() with the comparator signature. */
int avl_strcmp(const void *k1, const void *k2, void *ptr);

static inline bool avl_is_empty(const struct avl_tree *tree)
{
    return tree->count == 0;
}

#if defined(__cplusplus) && !defined(KORVEX_UBOX_NO_EXTERN_C)
}
#endif

#endif

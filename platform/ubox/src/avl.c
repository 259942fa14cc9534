/*
 * Sets up an empty tree around a caller's comparison function and context pointer, and supplies a
 * ready-made comparison for NUL-terminated string keys.
 */
#include "libubox/avl.h"

#include <string.h>

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
    INIT_LIST_HEAD(&tree->list_head);
    tree->root = NULL;
    tree->count = 0;
    tree->allow_dups = allow_dups;
    tree->comp = comp;
    tree->cmp_ptr = ptr;
}

int avl_strcmp(const void *k1, const void *k2, void *ptr)
{
    (void)ptr;
    return strcmp((const char *)k1, (const char *)k2);
}

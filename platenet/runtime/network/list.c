/* Doubly linked list of untyped values used by the description readers.
 * The list owns its nodes only. */
#include <stdlib.h>

#include "platenet/cfg.h"

/* A zeroed record is already a valid empty list; insertion appends at the back, so a walk from the
   front, and the array made from it, keep insertion order. */
list *list_make(void)
{
    return calloc(1, sizeof(list));
}

void list_insert(list *l, void *value)
{
    if (!l)
        return;
    list_node *node = malloc(sizeof(*node));
    if (!node)
        return;
    node->value = value;
    node->next = NULL;
    node->prev = l->back;
    if (l->back)
        l->back->next = node;
    else
        l->front = node;
    l->back = node;
    l->size++;
}

void list_free(list *l)
{
    if (!l)
        return;
    list_node *n = l->front;
    while (n) {
        /* The link is read before the node holding it is freed. */
        list_node *next = n->next;
        free(n);
        n = next;
    }
    free(l);
}

void **list_to_array(list *l)
{
    if (!l)
        return NULL;
    /* An empty list still gets one slot, so null does not stand for "no values". */
    void **a = calloc(l->size > 0 ? (size_t)l->size : 1, sizeof(void *));
    if (!a)
        return NULL;
    int i = 0;
    for (list_node *n = l->front; n; n = n->next)
        a[i++] = n->value;
    return a;
}

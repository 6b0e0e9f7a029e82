/* Intrusive circular doubly linked list: a list_head is embedded in each
 * element and the list itself is a head whose links point to itself when
 * empty. */
#ifndef IV_LIST_H
#define IV_LIST_H

#include <stddef.h>

typedef struct iv_list_head {
    struct iv_list_head *next;
    struct iv_list_head *prev;
} iv_list_head;

static inline void iv_list_init(iv_list_head *head) {
    head->next = head;
    head->prev = head;
}

static inline int iv_list_empty(const iv_list_head *head) {
    return head->next == head;
}

/* Links item in front of head, i.e. at the end of the list. */
static inline void iv_list_add_tail(iv_list_head *item, iv_list_head *head) {
    item->prev = head->prev;
    item->next = head;
    head->prev->next = item;
    head->prev = item;
}

static inline void iv_list_del(iv_list_head *item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = item;
}

#define iv_list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

/* Walks the list; the current element may be unlinked and freed. */
#define iv_list_for_each_safe(pos, tmp, head) \
    for ((pos) = (head)->next, (tmp) = (pos)->next; (pos) != (head); (pos) = (tmp), (tmp) = (pos)->next)

#endif

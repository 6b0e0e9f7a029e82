/* String-to-index table keyed by the digits of each string. */
#include <stdlib.h>
#include <string.h>

#include "platenet/cfg.h"

/* Finds the array index of a string through chained buckets. The number that atou_strip returns,
   modulo the table size, picks the bucket, so creation and look-up must both use this function.
   Strings with equal numbers share a bucket, and strcmp tells them apart. */
static uint32_t bucket_of(const hash *h, const char *s)
{
    return (uint32_t)atou_strip(s) % (uint32_t)h->size;
}

hash *hash_create(int n, char **strings, int copy)
{
    if (n <= 0)
        return NULL;
    hash *h = calloc(1, sizeof(*h));
    if (!h)
        return NULL;
    h->size = n;
    h->copy = copy;
    h->buckets = calloc((size_t)n, sizeof(list *));
    if (!h->buckets) {
        free(h);
        return NULL;
    }
    for (int i = 0; i < n; ++i) {
        h->buckets[i] = list_make();
        if (!h->buckets[i]) {
            /* calloc left the remaining buckets null and hash_release skips those, so a half-built
               table can be released. */
            hash_release(h);
            return NULL;
        }
    }
    for (int i = 0; i < n; ++i) {
        hash_entry *e = malloc(sizeof(*e));
        if (!e)
            continue;
        /* Without copy the entry borrows the caller's string, which must then outlive the table. */
        e->name = copy ? strdup(strings[i]) : strings[i];
        e->index = i;
        list_insert(h->buckets[bucket_of(h, strings[i])], e);
    }
    return h;
}

int hash_lookup(hash *h, const char *key)
{
    if (!h || !key)
        return -1;
    list *b = h->buckets[bucket_of(h, key)];
    /* Entries were appended in array order, so of two equal strings the lower index is returned. */
    for (list_node *n = b->front; n; n = n->next) {
        hash_entry *e = n->value;
        if (e->name && strcmp(e->name, key) == 0)
            return e->index;
    }
    return -1;
}

void hash_release(hash *h)
{
    if (!h)
        return;
    for (int i = 0; i < h->size; ++i) {
        list *b = h->buckets[i];
        if (!b)
            continue;
        for (list_node *n = b->front; n; n = n->next) {
            hash_entry *e = n->value;
            if (h->copy)
                free(e->name);
            free(e);
        }
        list_free(b);
    }
    free(h->buckets);
    free(h);
}

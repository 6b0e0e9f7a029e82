/* Hash table: 2^20 chained buckets allocated zeroed (pages stay unmapped
 * until a bucket is used) and an insertion-ordered index list. */
#include "bl_hash_table.h"

#include <string.h>

#include "bl_log.h"
#include "bl_memory.h"

#define BUCKET_MASK (BL_HASH_TABLE_BUCKETS - 1u)

uint32_t bl_hash_table_hash(const char *name)
{
    uint32_t h = 0;
    for (const signed char *c = (const signed char *)name; *c; c++)
        h = h * 33u + (uint32_t)(int32_t)*c;
    return h;
}

static bl_hash_node **bucket_of(bl_hash_table *table, const char *name)
{
    return &table->buckets[bl_hash_table_hash(name) & BUCKET_MASK];
}

static bl_hash_node *find(bl_hash_table *table, const char *name)
{
    if (table == NULL || name == NULL)
        return NULL;
    for (bl_hash_node *n = *bucket_of(table, name); n != NULL; n = n->chain)
        if (strcmp(n->name, name) == 0)
            return n;
    return NULL;
}

bl_hash_table *bl_hash_table_new(void)
{
    bl_hash_table *table = _bl_malloc(__FILE__, __LINE__, sizeof *table);
    if (table == NULL)
        return NULL;
    table->buckets = _bl_calloc(__FILE__, __LINE__, BL_HASH_TABLE_BUCKETS, sizeof *table->buckets);
    if (table->buckets == NULL) {
        _bl_free(__FILE__, __LINE__, table);
        return NULL;
    }
    table->index.next = table->index.prev = &table->index;
    pthread_mutex_init(&table->mutex, NULL);
    return table;
}

static void destroy_node(bl_hash_node *n)
{
    if (n->destructor != NULL)
        n->destructor(n->data);
    _bl_free(__FILE__, __LINE__, n->name);
    _bl_free(__FILE__, __LINE__, n);
}

void bl_hash_table_delete(bl_hash_table *table)
{
    if (table == NULL)
        return;
    pthread_mutex_lock(&table->mutex);
    bl_hash_link *link = table->index.next;
    table->index.next = table->index.prev = &table->index;
    table->count = 0;
    pthread_mutex_unlock(&table->mutex);
    pthread_mutex_destroy(&table->mutex);
    /* Every entry is on the index list: walking it visits only used buckets. */
    while (link != &table->index) {
        bl_hash_link *next = link->next;
        destroy_node((bl_hash_node *)link);
        link = next;
    }
    _bl_free(__FILE__, __LINE__, table->buckets);
    _bl_free(__FILE__, __LINE__, table);
}

static int32_t insert(bl_hash_table *table, const char *name, void *data, int32_t size, bl_hash_destructor destructor)
{
    bl_hash_node *n = _bl_malloc(__FILE__, __LINE__, sizeof *n);
    if (n == NULL)
        return -1;
    n->name = _bl_strdup(__FILE__, __LINE__, name);
    if (n->name == NULL) {
        _bl_free(__FILE__, __LINE__, n);
        return -1;
    }
    n->data = data;
    n->size = size;
    n->destructor = destructor;
    bl_hash_node **slot = bucket_of(table, name);
    while (*slot != NULL)
        slot = &(*slot)->chain;
    *slot = n;
    n->index.next = &table->index;
    n->index.prev = table->index.prev;
    table->index.prev->next = &n->index;
    table->index.prev = &n->index;
    table->count++;
    return 0;
}

static void remove_node(bl_hash_table *table, bl_hash_node *n)
{
    bl_hash_node **slot = bucket_of(table, n->name);
    while (*slot != n)
        slot = &(*slot)->chain;
    *slot = n->chain;
    table->count--;
    n->index.prev->next = n->index.next;
    n->index.next->prev = n->index.prev;
    destroy_node(n);
}

int32_t bl_hash_table_put_new_ex(bl_hash_table *table, const char *name, void *data, int32_t size,
                                 bl_hash_destructor destructor)
{
    if (table == NULL || name == NULL || size < 0)
        return -1;
    if (find(table, name) != NULL) {
        BL_LOG(BL_MOD_BASE, 1, "hash_node %s has created !!!\n", name);
        return -1;
    }
    return insert(table, name, data, size, destructor);
}

int32_t bl_hash_table_put_ex(bl_hash_table *table, const char *name, const void *src, int32_t len)
{
    bl_hash_node *n = find(table, name);
    if (n == NULL) {
        BL_LOG(BL_MOD_BASE, 1, "hash_node %s not created !!!\n", name ? name : "(null)");
        return -1;
    }
    if (len < 0 || len > n->size) {
        BL_LOG(BL_MOD_BASE, 1, "hash_node %s is too small:%d,%d !!!\n", name, n->size, len);
        return -1;
    }
    if (len > 0 && (src == NULL || n->data == NULL))
        return -1;
    if (len > 0)
        memcpy(n->data, src, (size_t)len);
    return 0;
}

int32_t bl_hash_table_get_ex(bl_hash_table *table, const char *name, void *out)
{
    bl_hash_node *n = find(table, name);
    if (n == NULL)
        return -1;
    if (n->size > 0) {
        if (out == NULL || n->data == NULL)
            return -1;
        memcpy(out, n->data, (size_t)n->size);
    }
    return 0;
}

void bl_hash_table_rm_ex(bl_hash_table *table, const char *name, void **out)
{
    bl_hash_node *n = find(table, name);
    if (n == NULL)
        return;
    if (out != NULL)
        *out = n->data;
    remove_node(table, n);
}

int32_t bl_hash_table_put2(bl_hash_table *table, const char *name, void *data, bl_hash_destructor destructor)
{
    if (table == NULL || name == NULL)
        return -1;
    bl_hash_node *n = find(table, name);
    if (n == NULL)
        return insert(table, name, data, 0, destructor);
    if (n->destructor != NULL && n->data != data)
        n->destructor(n->data);
    n->data = data;
    n->destructor = destructor;
    return 0;
}

void *bl_hash_table_get(bl_hash_table *table, const char *name)
{
    bl_hash_node *n = find(table, name);
    return n ? n->data : NULL;
}

void bl_hash_table_rm(bl_hash_table *table, const char *name)
{
    bl_hash_node *n = find(table, name);
    if (n != NULL)
        remove_node(table, n);
}

bl_hash_link *bl_hash_table_get_index(bl_hash_table *table) { return table ? &table->index : NULL; }

void bl_hash_table_clear(bl_hash_table *table)
{
    if (table == NULL)
        return;
    pthread_mutex_lock(&table->mutex);
    while (table->index.next != &table->index)
        remove_node(table, (bl_hash_node *)table->index.next);
    pthread_mutex_unlock(&table->mutex);
}

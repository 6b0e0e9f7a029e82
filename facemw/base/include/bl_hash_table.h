/* String-keyed hash table of the face middleware: 2^20 chained buckets
 * (hash h x 33 + c from 0) and an index list of all entries, oldest first.
 * Only clear and delete take the table's mutex; callers that share a table
 * between threads lock it themselves. */
#ifndef FACEMW_BL_HASH_TABLE_H
#define FACEMW_BL_HASH_TABLE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_HASH_TABLE_BUCKETS (1u << 20)

typedef void (*bl_hash_destructor)(void *data);

/* Link of the index list; an entry starts with it, so a walk from
 * bl_hash_table_get_index() casts each link to bl_hash_node. */
typedef struct bl_hash_link {
    struct bl_hash_link *next;
    struct bl_hash_link *prev;
} bl_hash_link;

typedef struct bl_hash_node {
    bl_hash_link index;
    struct bl_hash_node *chain; /* next entry of the same bucket */
    char *name;                 /* the table's own copy */
    void *data;                 /* the caller's pointer */
    int32_t size;               /* byte size of "ex" entries, 0 for plain ones */
    bl_hash_destructor destructor;
} bl_hash_node;

typedef struct bl_hash_table {
    bl_hash_node **buckets;
    int32_t count;
    bl_hash_link index; /* head of the circular index list */
    pthread_mutex_t mutex;
} bl_hash_table;

/* Bucket hash of a name before masking: h = h x 33 + (signed char)c. */
uint32_t bl_hash_table_hash(const char *name);

/* An empty table, or null. Destroy with bl_hash_table_delete. */
bl_hash_table *bl_hash_table_new(void);
/* Destroys every entry (destructors run), the table and its mutex. */
void bl_hash_table_delete(bl_hash_table *table);
/* Adds name -> data of size bytes; -1 when the name exists (data stays the
 * caller's) or on allocation failure. */
int32_t bl_hash_table_put_new_ex(bl_hash_table *table, const char *name, void *data, int32_t size,
                                 bl_hash_destructor destructor);
/* Copies len bytes from src into the entry's data; -1 when len exceeds its size. */
int32_t bl_hash_table_put_ex(bl_hash_table *table, const char *name, const void *src, int32_t len);
/* Copies the entry's size bytes into out; -1 for an unknown name. */
int32_t bl_hash_table_get_ex(bl_hash_table *table, const char *name, void *out);
/* Stores the data pointer in *out, then removes the entry (its destructor
 * runs on that data, after which *out must not be used if it freed it). */
void bl_hash_table_rm_ex(bl_hash_table *table, const char *name, void **out);
/* Adds or replaces; a replaced entry's destructor runs on its old data
 * (unless the old data is the new pointer). 0, or -1. */
int32_t bl_hash_table_put2(bl_hash_table *table, const char *name, void *data, bl_hash_destructor destructor);
/* The entry's data pointer (still owned by the table's entry), or null. */
void *bl_hash_table_get(bl_hash_table *table, const char *name);
void bl_hash_table_rm(bl_hash_table *table, const char *name);
/* Head of the index list (the table's own), or null for a null table. */
bl_hash_link *bl_hash_table_get_index(bl_hash_table *table);
/* Removes every entry in index order, under the table's mutex. */
void bl_hash_table_clear(bl_hash_table *table);

#ifdef __cplusplus
}
#endif

#endif

/* Sector store manager: the list of open stores (each with its open index
 * file and a copy of its head), slot lookups by store path, and the pool of
 * 64 open-file records on a free and a busy list. */
#define _GNU_SOURCE
#include "ml_mfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bl_file_at.h"
#include "bl_memory.h"
#include "bl_thread.h"

#define BL_SOURCE_NAME "ml_mfs"
#include "bl_log.h"

#define MOD BL_MOD_MFS

/* head is a sentinel in a circular, doubly linked list: it stands for no store, and an empty list
   is head linked to itself. The mutex guards the links and count, and is initialised statically so
   that ml_mfs_mgr_init can lock it before any set-up has run. */
static struct {
    int32_t init;
    mfs_head_rec head;
    int32_t count;
    pthread_mutex_t mutex;
} g_mfs = {.mutex = PTHREAD_MUTEX_INITIALIZER};

/* Acquire pairs with the release store in ml_mfs_mgr_init: a caller that reads 1 here also sees
   the sentinel already linked. */
static int mgr_ready(void) { return __atomic_load_n(&g_mfs.init, __ATOMIC_ACQUIRE); }

/* 1 when record is on the manager's list; caller holds the mutex. */
static int mgr_lists(const mfs_head_rec *record)
{
    /* The walk ends on coming back to the sentinel, so an empty list runs no step. Records are
       compared by address, not by store path. */
    for (const mfs_head_rec *r = g_mfs.head.next; r != &g_mfs.head; r = r->next)
        if (r == record)
            return 1;
    return 0;
}

/* Opens the index of the store at path and fills record with its descriptor and a copy of its
   head. On success the record holds the open descriptor; on failure none stays open. The record is
   not yet listed: ml_mfs_head_insert does that. */
int32_t ml_mfs_head_init(const char *path, mfs_head_rec *record)
{
    if (path == NULL || record == NULL) {
        BL_LOG(MOD, 1, "input param is NULL [%p|%p] !!!\n", (const void *)path, (void *)record);
        return -1;
    }
    /* Used for log messages alone; the open below goes through the folder's descriptor. */
    char index[MFS_PATH_MAX + sizeof MFS_CONFIG_NAME + 2];
    snprintf(index, sizeof index, "%.*s/%s", MFS_PATH_MAX, path, MFS_CONFIG_NAME);
    /* The index is opened from the store's folder, refused unless it is a
     * regular file (never a link followed or a FIFO waited on). */
    char folder[MFS_PATH_MAX + 1];
    /* The precision stops reading after MFS_PATH_MAX bytes, so a path that fills its field without
       a terminator is handled too. */
    snprintf(folder, sizeof folder, "%.*s", MFS_PATH_MAX, path);
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = dir >= 0 ? bl_open_regular_at(dir, MFS_CONFIG_NAME, O_RDWR) : -1;
    if (dir >= 0) {
        /* close may overwrite errno, and the log below reports why the index could not be opened. */
        int saved = errno;
        close(dir);
        errno = saved;
    }
    if (fd < 0) {
        BL_LOG(MOD, 1, "open %s is error %s !!!\n", index, strerror(errno));
        return -1;
    }
    /* A file shorter than a head gives a short count and is refused. record->head may be partly
       overwritten by then, while fd and the links are still untouched. */
    if (pread(fd, &record->head, sizeof record->head, 0) != (ssize_t)sizeof record->head) {
        BL_LOG(MOD, 1, "ml_mfs_fread index sector error !!!\n");
        close(fd);
        return -1;
    }
    record->fd = fd;
    memset(record->words, 0, sizeof record->words);
    /* Linked to itself means on no list, the same state ml_mfs_head_delete leaves behind. */
    record->next = record->prev = record;
    return 0;
}

/* Puts the record itself, not a copy, at the front of the list, so its memory must stay valid
   while it is listed. Needs ml_mfs_mgr_init to have run, since the sentinel has no links before
   that. */
int32_t ml_mfs_head_insert(mfs_head_rec *record)
{
    if (!mgr_ready()) {
        BL_LOG(MOD, 1, "mfs manager is not init_flag !!!\n");
        return -1;
    }
    if (record == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    pthread_mutex_lock(&g_mfs.mutex);
    /* Linking a listed record again would close the list into a circle. */
    if (mgr_lists(record)) {
        pthread_mutex_unlock(&g_mfs.mutex);
        BL_LOG(MOD, 1, "record %p is in the list already !!!\n", (void *)record);
        return -1;
    }
    record->prev = &g_mfs.head;
    record->next = g_mfs.head.next;
    /* Must come before head.next is overwritten, as it reaches the old first record through it. On
       an empty list that is the sentinel, whose prev then becomes the new record. */
    g_mfs.head.next->prev = record;
    g_mfs.head.next = record;
    g_mfs.count++;
    pthread_mutex_unlock(&g_mfs.mutex);
    return 0;
}

/* Unlinks the record but neither closes its descriptor nor frees it; both stay with the caller. A
   record that is not listed also gives 0 and leaves count as it was. */
int32_t ml_mfs_head_delete(mfs_head_rec *record)
{
    if (!mgr_ready()) {
        BL_LOG(MOD, 1, "mfs manager is not init_flag !!!\n");
        return -1;
    }
    if (record == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    pthread_mutex_lock(&g_mfs.mutex);
    if (mgr_lists(record)) {
        record->prev->next = record->next;
        record->next->prev = record->prev;
        record->next = record->prev = record;
        g_mfs.count--;
    }
    pthread_mutex_unlock(&g_mfs.mutex);
    return 0;
}

/* Finds a store by comparing all MFS_PATH_MAX bytes of the path, including those after the
   terminator. A key therefore has to be padded like the head, which make_index fills with zeros.
   The result is the listed record itself; NULL when nothing matches. */
mfs_head_rec *ml_mfs_head_search(const mfs_key *key)
{
    if (key == NULL || !mgr_ready())
        return NULL;
    pthread_mutex_lock(&g_mfs.mutex);
    mfs_head_rec *found = NULL;
    if (g_mfs.head.next == &g_mfs.head)
        BL_LOG(MOD, 1, "mfs manager is empty !!!\n");
    for (mfs_head_rec *r = g_mfs.head.next; r != &g_mfs.head && found == NULL; r = r->next)
        if (memcmp(r->head.path, key->path, MFS_PATH_MAX) == 0)
            found = r;
    pthread_mutex_unlock(&g_mfs.mutex);
    return found;
}

/* Sets up the list, then checks, opens and lists each configured store. A store that fails is
   logged and skipped, and the result is still 0, so success does not mean that every store is
   listed. */
int32_t ml_mfs_mgr_init(const mfs_mgr_config *config)
{
    if (config == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    pthread_mutex_lock(&g_mfs.mutex);
    /* The open stores stay listed: a second set-up opens nothing. */
    if (mgr_ready()) {
        pthread_mutex_unlock(&g_mfs.mutex);
        BL_LOG(MOD, 1, "mfs manager has init !!!\n");
        return 0;
    }
    /* The sentinel must be linked before init is published, because other threads walk the list as
       soon as they read 1. */
    g_mfs.head.next = g_mfs.head.prev = &g_mfs.head;
    g_mfs.count = 0;
    __atomic_store_n(&g_mfs.init, 1, __ATOMIC_RELEASE);
    /* Released before the loop because ml_mfs_head_insert takes the same mutex, which is not
       recursive. init has to be 1 by now as well, or that call would refuse each record. */
    pthread_mutex_unlock(&g_mfs.mutex);
    for (int32_t i = 0; i < config->store_count && config->paths != NULL; i++) {
        /* With sector_size 0, make_index works out zero slots, so an index made from here is a
           head with no entries after it. */
        mfs_store store = {.sector_size = 0};
        /* Copies the full field whatever the string's length, so each path must be a buffer of at
           least MFS_PATH_MAX bytes. */
        memcpy(store.path, config->paths[i], MFS_PATH_MAX);
        store.path[MFS_PATH_MAX - 1] = '\0';
        if (ml_mfs_check(&store) != 0) {
            BL_LOG(MOD, 1, "ml_mfs_check error !!!\n");
            /* With keep_damaged 0, a store that fails its check gets a fresh, empty index in place
               of the old one. Otherwise the index is left as it is and still opened below; if
               there is none, ml_mfs_head_init fails and the store is skipped. */
            if (config->keep_damaged == 0 && ml_mfs_make(&store) != 0) {
                BL_LOG(MOD, 1, "ml_mfs_make error: i=%d !!!\n", i);
                continue;
            }
        }
        mfs_head_rec *record = bl_malloc(sizeof *record);
        if (record == NULL) {
            BL_LOG(MOD, 1, "bl_malloc error: i=%d !!!\n", i);
            continue;
        }
        if (ml_mfs_head_init(store.path, record) != 0) {
            BL_LOG(MOD, 1, "ml_mfs_head_init error: i=%d !!!\n", i);
            bl_free(record);
            continue;
        }
        if (ml_mfs_head_insert(record) != 0) {
            BL_LOG(MOD, 1, "ml_mfs_head_insert error: i=%d !!!\n", i);
            /* The list did not take the record, so the descriptor opened by ml_mfs_head_init and
               the memory are released here. */
            close(record->fd);
            bl_free(record);
        }
    }
    return 0;
}

/* Shared entry check of the slot lookups: entry is only tested for NULL, never read or written. */
static mfs_head_rec *store_of(const mfs_key *key, const void *entry)
{
    if (key == NULL || entry == NULL) {
        BL_LOG(MOD, 1, "input param is NULL[%p|%p] !!!\n", (const void *)key, entry);
        return NULL;
    }
    if (!mgr_ready()) {
        BL_LOG(MOD, 1, "mfs manager is not init_flag !!!\n");
        return NULL;
    }
    mfs_head_rec *r = ml_mfs_head_search(key);
    if (r == NULL)
        BL_LOG(MOD, 1, "ml_mfs_head_search error !!!\n");
    return r;
}

/* Works out the next slot to write from the head copy in memory, without reading the file.
   write_index is not advanced, so repeated calls give the same slot until the head copy changes.
   Only sector_id and offset of entry are set. */
int32_t mfs_get_free_node(const mfs_key *key, mfs_entry *entry)
{
    mfs_head_rec *r = store_of(key, entry);
    if (r == NULL)
        return -1;
    int32_t count = r->head.sector_count;
    /* Wraps into the ring: with 100 slots, a write_index of 103 gives slot 3, at head_size + 3 *
       MFS_ENTRY_SIZE. The count test avoids a division by zero for an index without slots. */
    entry->sector_id = count > 0 ? r->head.write_index % count : r->head.write_index;
    entry->offset = (uint32_t)((int64_t)r->head.head_size + (int64_t)entry->sector_id * MFS_ENTRY_SIZE);
    BL_LOG(MOD, 4, "get free sector:id=%d, offset=%d \n", entry->sector_id, (int)entry->offset);
    return 0;
}

/* Reads the slot named by key->special_index from disk over the whole of entry. A slot cleared by
   check_entries comes back as all zeros and still counts as success. */
int32_t mfs_get_special_node(const mfs_key *key, mfs_entry *entry)
{
    mfs_head_rec *r = store_of(key, entry);
    if (r == NULL)
        return -1;
    /* Keeps the read within the entries: a negative index would land in the head, one from
       sector_count on past the last slot. */
    if (key->special_index < 0 || key->special_index >= r->head.sector_count) {
        BL_LOG(MOD, 4, "stor_fs_index_fread error %s\n", "slot out of range");
        return -1;
    }
    off_t at = (off_t)r->head.head_size + (off_t)key->special_index * MFS_ENTRY_SIZE;
    /* pread takes its own offset and leaves the file position alone, so lookups sharing r->fd do
       not disturb each other. */
    if (pread(r->fd, entry, sizeof *entry, at) != (ssize_t)sizeof *entry) {
        BL_LOG(MOD, 4, "stor_fs_index_fread error %s\n", strerror(errno));
        return -1;
    }
    BL_LOG(MOD, 4, "get special sector: id=%d, offset=%d !!!\n", entry->sector_id, (int)entry->offset);
    return 0;
}

/* Opens nothing: it only confirms that a key was given and the manager is set up, not that the
   key's store is listed. */
int32_t ml_mfs_open(const mfs_key *key)
{
    if (key == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    if (!mgr_ready()) {
        BL_LOG(MOD, 1, "mfs manager not init_flag !!!\n");
        return -1;
    }
    return 0;
}

/* ---- open-file pool ---- */

/* Held shared by every pool operation and alone by set-up and tear-down, so
 * that a pool is never torn down under a caller (nor set up twice at once). */
static pthread_rwlock_t g_pools_life = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

/* Holds the pools' life lock shared until the end of the enclosing block. */
#define POOLS_IN_USE() BL_RWLOCK_SHARED(&g_pools_life)

/* Resets a record without closing its fd or unlinking it, so it must be off its list first, or its
   neighbours would still point at it. number, word2 and the mutex are kept. */
int32_t mfs_fd_mgr_clear(mfs_fd *record)
{
    if (record == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    record->word = 0;
    memset(record->extra, 0, sizeof record->extra);
    record->fd = -1;
    record->next = record->prev = record;
    return 0;
}

int32_t mfs_fd_mgr_empty(const mfs_fd *list) { return list == NULL || list->next == list; }

/* Adds at the front. Like the other list helpers it takes no lock; the pool operations call it
   with the pool's mutex held. The record must be on no list. */
int32_t mfs_fd_mgr_push(mfs_fd *record, mfs_fd *list)
{
    if (record == NULL || list == NULL) {
        BL_LOG(MOD, 1, "input param is error !!!\n");
        return -1;
    }
    record->prev = list;
    record->next = list->next;
    list->next->prev = record;
    list->next = record;
    return 0;
}

/* Takes from the back while push adds at the front, so records leave in the order they came. After
   set-up the first one out is number 0, and a released record waits behind those already free. */
mfs_fd *mfs_fd_mgr_pop(mfs_fd *list)
{
    if (list == NULL) {
        BL_LOG(MOD, 1, "input param is error !!!\n");
        return NULL;
    }
    if (mfs_fd_mgr_empty(list)) {
        BL_LOG(MOD, 1, "list is empty !!!\n");
        return NULL;
    }
    mfs_fd *last = list->prev;
    mfs_fd_mgr_del(last);
    return last;
}

/* Needs a linked record, but no list, since the neighbours are reached through the record itself.
   Ending self-linked means a second call only rewrites the record's own links. The pool's
   free_count is left to the caller. */
int32_t mfs_fd_mgr_del(mfs_fd *record)
{
    if (record == NULL) {
        BL_LOG(MOD, 1, "del_fd is NULL !!!\n");
        return -1;
    }
    record->prev->next = record->next;
    record->next->prev = record->prev;
    record->next = record->prev = record;
    return 0;
}

mfs_fd *mfs_fd_mgr_search(mfs_fd *list, int32_t number)
{
    if (list == NULL) {
        BL_LOG(MOD, 1, "input param is error !!!\n");
        return NULL;
    }
    for (mfs_fd *r = list->next; r != list; r = r->next)
        if (r->number == number)
            return r;
    return NULL;
}

/* Allocates all records in one block and puts them on the free list. init and block are read
   before anything is set, so a new pool must be zeroed beforehand. A pool that was torn down can
   be set up again. */
int32_t mfs_fd_mgr_init(mfs_fd_mgr *pool)
{
    if (pool == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    BL_RWLOCK_ALONE(&g_pools_life);
    /* A second set-up keeps the first pool and the records taken from it. */
    if (__atomic_load_n(&pool->init, __ATOMIC_ACQUIRE) && pool->block != NULL) {
        BL_LOG(MOD, 1, "fd_mgr has init !!!\n");
        return 0;
    }
    pool->block = bl_malloc(MFS_FD_COUNT * sizeof(mfs_fd));
    if (pool->block == NULL) {
        BL_LOG(MOD, 1, "malloc is error !!!\n");
        return -1;
    }
    pthread_mutex_init(&pool->mutex, NULL);
    pool->free_list.next = pool->free_list.prev = &pool->free_list;
    pool->busy_list.next = pool->busy_list.prev = &pool->busy_list;
    for (int32_t i = 0; i < MFS_FD_COUNT; i++) {
        mfs_fd *r = &pool->block[i];
        /* Equals the record's index in the block and outlives mfs_fd_mgr_clear, so it identifies
           the record through each reuse. */
        r->number = i;
        r->word2 = 0;
        pthread_mutex_init(&r->mutex, NULL);
        mfs_fd_mgr_clear(r);
        mfs_fd_mgr_push(r, &pool->free_list);
    }
    pool->free_count = MFS_FD_COUNT;
    /* Published last: create, destroy and get test init with acquire and then rely on the lists,
       mutexes and count being ready. */
    __atomic_store_n(&pool->init, 1, __ATOMIC_RELEASE);
    return 0;
}

/* Frees the block with its busy records too, so pointers obtained from mfs_fd_mgr_create end here,
   and descriptors still held in them are not closed. A second call finds no block and returns -1. */
int32_t mfs_fd_mgr_deinit(mfs_fd_mgr *pool)
{
    if (pool == NULL)
        return -1;
    BL_RWLOCK_ALONE(&g_pools_life);
    if (pool->block == NULL)
        return -1;
    __atomic_store_n(&pool->init, 0, __ATOMIC_RELEASE);
    for (int32_t i = 0; i < MFS_FD_COUNT; i++)
        pthread_mutex_destroy(&pool->block[i].mutex);
    pthread_mutex_destroy(&pool->mutex);
    pool->free_list.next = pool->free_list.prev = &pool->free_list;
    pool->busy_list.next = pool->busy_list.prev = &pool->busy_list;
    pool->free_count = 0;
    bl_free(pool->block);
    pool->block = NULL;
    return 0;
}

/* Moves the longest-waiting free record to the busy list and returns it with fd at -1, for the
   caller to fill in. NULL when all are taken. */
mfs_fd *mfs_fd_mgr_create(mfs_fd_mgr *pool)
{
    POOLS_IN_USE();
    if (pool == NULL || !__atomic_load_n(&pool->init, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "fd_mgr not init_flag !!!\n");
        return NULL;
    }
    pthread_mutex_lock(&pool->mutex);
    mfs_fd *r = NULL;
    if (pool->free_count <= 0) {
        BL_LOG(MOD, 1, "no free fd !!!\n");
    } else if ((r = mfs_fd_mgr_pop(&pool->free_list)) == NULL) {
        BL_LOG(MOD, 1, "pop free is error !!!\n");
    } else {
        mfs_fd_mgr_push(r, &pool->busy_list);
        pool->free_count--;
    }
    pthread_mutex_unlock(&pool->mutex);
    return r;
}

/* Returns a busy record to the free list. Its fd is overwritten with -1, not closed, so the caller
   has to close the file first. */
int32_t mfs_fd_mgr_destroy(mfs_fd_mgr *pool, mfs_fd *record)
{
    POOLS_IN_USE();
    if (pool == NULL || !__atomic_load_n(&pool->init, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "fd_mgr not init_flag !!!\n");
        return -1;
    }
    /* The address is tested before record->number is read, so a pointer from outside the block is
       not followed. */
    if (record == NULL || record < pool->block || record >= pool->block + MFS_FD_COUNT) {
        BL_LOG(MOD, 1, "del free_fd is error !!!\n");
        return -1;
    }
    pthread_mutex_lock(&pool->mutex);
    /* Finding the same record on the busy list rejects one that is already free; releasing it
       twice would otherwise raise free_count beyond the records there are. */
    if (mfs_fd_mgr_search(&pool->busy_list, record->number) != record) {
        pthread_mutex_unlock(&pool->mutex);
        BL_LOG(MOD, 1, "del free_fd is error !!!\n");
        return -1;
    }
    mfs_fd_mgr_del(record);
    mfs_fd_mgr_clear(record);
    if (mfs_fd_mgr_push(record, &pool->free_list) != 0) {
        mfs_fd_mgr_push(record, &pool->busy_list);
        pthread_mutex_unlock(&pool->mutex);
        BL_LOG(MOD, 1, "push free is error !!!\n");
        return -1;
    }
    pool->free_count++;
    pthread_mutex_unlock(&pool->mutex);
    return 0;
}

/* Looks up a record in use by its number, 0 to MFS_FD_COUNT - 1. A number whose record is free
   gives NULL. The record stays on the busy list and still needs its one mfs_fd_mgr_destroy. */
mfs_fd *mfs_fd_mgr_get(mfs_fd_mgr *pool, int32_t number)
{
    if (number > MFS_FD_COUNT) {
        BL_LOG(MOD, 1, "mfs_get_fd iput error %d \n", number);
        return NULL;
    }
    POOLS_IN_USE();
    if (pool == NULL || !__atomic_load_n(&pool->init, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "fd_mgr not init_flag !!!\n");
        return NULL;
    }
    pthread_mutex_lock(&pool->mutex);
    mfs_fd *r = NULL;
    if (mfs_fd_mgr_empty(&pool->busy_list))
        BL_LOG(MOD, 1, "no busy fd !!!\n");
    else if ((r = mfs_fd_mgr_search(&pool->busy_list, number)) == NULL)
        BL_LOG(MOD, 1, "can't find it, fd is %d !!!\n", number);
    pthread_mutex_unlock(&pool->mutex);
    return r;
}

/* Sector file store: a folder of data files (sectors, in subfolders) indexed
 * by one index file ".mfs.config" holding a 272-byte head and a ring of
 * 552-byte entries; making and checking (with compaction) of the index,
 * the process-wide list of open stores, slot lookups and a pool of 64
 * open-file records. Data-file names are relative to the store folder. */
#ifndef FACEMW_ML_MFS_H
#define FACEMW_ML_MFS_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MFS_CONFIG_NAME ".mfs.config"
#define MFS_HEAD_MAGIC "MFSHEAD"
#define MFS_END_MAGIC "MFS_END"
#define MFS_VERSION 0x00010001u
#define MFS_HEAD_SIZE 272
#define MFS_ENTRY_SIZE 552
#define MFS_PATH_MAX 128
#define MFS_ENTRY_PATH_MAX 512
#define MFS_FD_COUNT 64

typedef struct mfs_store {
    int32_t sector_size;
    char path[MFS_PATH_MAX];
} mfs_store;

/* Index file head, little-endian on disk. */
typedef struct mfs_head {
    char magic[8];
    uint32_t version;
    int32_t head_size;
    int32_t sector_size;
    int32_t sector_count;
    int32_t read_index;
    int32_t write_index;
    int32_t valid_count;
    uint8_t zero1[4];
    int64_t start_time;
    int64_t end_time;
    char path[MFS_PATH_MAX];
    uint8_t zero2[76];
    char end_magic[8];
    uint8_t zero3[4];
} mfs_head;

/* One slot of the ring; all zero when empty. */
typedef struct mfs_entry {
    int32_t slot;
    int32_t size;
    uint8_t zero1[4];
    uint32_t offset;
    int64_t start_time;
    int64_t end_time;
    int32_t sector_id;
    uint8_t zero2[4];
    char path[MFS_ENTRY_PATH_MAX]; /* relative to the store folder */
} mfs_entry;

typedef struct mfs_mgr_config {
    int32_t keep_damaged;
    int32_t store_count;
    char (*paths)[MFS_PATH_MAX];
} mfs_mgr_config;

typedef struct mfs_head_rec {
    struct mfs_head_rec *next;
    struct mfs_head_rec *prev;
    int fd; /* the open index file */
    mfs_head head;
    uint64_t words[3];
} mfs_head_rec;

typedef struct mfs_key {
    char path[MFS_PATH_MAX];
    int32_t special_index;
} mfs_key;

typedef struct mfs_fd {
    struct mfs_fd *next;
    struct mfs_fd *prev;
    uint64_t word;
    uint64_t word2;
    int32_t fd;
    int32_t number;
    uint8_t extra[16];
    pthread_mutex_t mutex;
} mfs_fd;

typedef struct mfs_fd_mgr {
    int32_t init;
    int32_t free_count;
    mfs_fd free_list;
    mfs_fd busy_list;
    pthread_mutex_t mutex;
    mfs_fd *block;
} mfs_fd_mgr;

/* Results: 0 or -1 unless said otherwise. */
int32_t ml_mfs_make(const mfs_store *store);
/* Removes empty subfolders, then validates and compacts the entries; -1
 * when the folder or its index is missing or damaged. */
int32_t ml_mfs_check(const mfs_store *store);

/* A second call returns 0 and opens nothing; the stores of the first stay. */
int32_t ml_mfs_mgr_init(const mfs_mgr_config *config);
int32_t ml_mfs_head_init(const char *path, mfs_head_rec *record);
/* Lists the caller's record (it stays the caller's to free once deleted);
 * -1 when it is listed already. */
int32_t ml_mfs_head_insert(mfs_head_rec *record);
int32_t ml_mfs_head_delete(mfs_head_rec *record);
/* The open store whose path equals the key's 128 bytes, or null. */
mfs_head_rec *ml_mfs_head_search(const mfs_key *key);
int32_t mfs_get_free_node(const mfs_key *key, mfs_entry *entry);
int32_t mfs_get_special_node(const mfs_key *key, mfs_entry *entry);
int32_t ml_mfs_open(const mfs_key *key);

/* pool starts zeroed; a second call keeps the pool and its taken records. */
int32_t mfs_fd_mgr_init(mfs_fd_mgr *pool);
/* Waits for the pool calls running, then frees the records: records taken
 * before are invalid from then on. */
int32_t mfs_fd_mgr_deinit(mfs_fd_mgr *pool);
/* A record moved to the busy list, or null. */
mfs_fd *mfs_fd_mgr_create(mfs_fd_mgr *pool);
int32_t mfs_fd_mgr_destroy(mfs_fd_mgr *pool, mfs_fd *record);
mfs_fd *mfs_fd_mgr_get(mfs_fd_mgr *pool, int32_t number);
mfs_fd *mfs_fd_mgr_search(mfs_fd *list, int32_t number);
int32_t mfs_fd_mgr_push(mfs_fd *record, mfs_fd *list);
mfs_fd *mfs_fd_mgr_pop(mfs_fd *list);
int32_t mfs_fd_mgr_del(mfs_fd *record);
int32_t mfs_fd_mgr_empty(const mfs_fd *list);
int32_t mfs_fd_mgr_clear(mfs_fd *record);

#ifdef __cplusplus
}
#endif

#endif

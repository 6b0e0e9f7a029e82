/* Shared pieces of the face-library calls of the API: the module printer
 * and the library-wide entry test. */
#ifndef FACEMW_DQVL1_GROUP_INTERNAL_H
#define FACEMW_DQVL1_GROUP_INTERNAL_H

#include "bl_debug.h"
#include "bl_log.h"
#include "dqvl1_group.h"

#define GRP_LOG(level, fmt, ...) BL_LOG(BL_MOD_API, (level), fmt, ##__VA_ARGS__)
#define GRP_ERR(fmt, ...) GRP_LOG(1, fmt, ##__VA_ARGS__)

/* 1 when the library is started and in group mode. */
static inline int dqvl1_group_ready(void)
{
    return __atomic_load_n(&g_dqvl1_handle_mgr.started, __ATOMIC_ACQUIRE) != 0 &&
           g_dqvl1_handle_mgr.group_mode != 0;
}

/* A result block of kind with body bytes; the body's address, or null. */
void *dqvl1_group_block(int32_t kind, uint64_t body);
/* Frees a block by its body's address. */
void dqvl1_group_block_free(void *body);

/* Non-zero on a thread that runs a repair pass now (its progress callback
 * is called there): the library is not closed, given up or repaired again
 * under the pass. */
int dqvl1_repair_running_here(void);

#endif

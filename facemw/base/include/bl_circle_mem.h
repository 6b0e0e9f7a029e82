/* Ring memory: one writer takes variable-sized packets out of a fixed byte
 * area in ring order (hold, fill, confirm); any thread gives packets back in
 * any order and they merge into the sorted list of free runs. Up to 100
 * instances per process, named by ids 0-99. */
#ifndef FACEMW_BL_CIRCLE_MEM_H
#define FACEMW_BL_CIRCLE_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_CIRCLE_MEM_MAX 100
/* Packets, offsets and the area are aligned to this many bytes. */
#define BL_CIRCLE_MEM_ALIGN 16

/* Creates an instance for at most max_packets outstanding packets over
 * mem_size bytes (rounded down to a multiple of 16); its id, or -1. */
int32_t bl_circle_mem_init(int32_t max_packets, uint32_t mem_size);
/* Reserves size bytes at the writer's offset: their address, valid until the
 * packet is returned, or null. wait nonzero sleeps until the space is free. */
void *bl_circle_mem_hold(uint32_t id, uint32_t size, uint32_t wait);
/* Commits the reserved packet with its real size (1 to the reserved size):
 * the size rounded up to 16; 0 when size is 0 or too large (the reservation
 * ends, nothing is committed); -1 for an invalid call. */
int32_t bl_circle_mem_confirm(uint32_t id, void *ptr, uint32_t size);
/* Gives a committed packet back with its confirmed size. A packet returned
 * twice, or outside the area, aborts the process. */
void bl_circle_mem_return(uint32_t id, void *ptr, uint32_t size);
/* The instance's packet area and its size in bytes (*size, when given);
 * null and 0 for a bad or free id. Valid until bl_circle_mem_free. */
const void *bl_circle_mem_area(uint32_t id, uint32_t *size);
/* 1 when [ptr, ptr + size) can be a committed packet of the instance: inside
 * its area, on a 16-byte boundary, clear of every free run and of the
 * writer's reservation; 0 otherwise (another instance's memory, a packet
 * already returned, a bad or free id). Lets a caller refuse a block that
 * bl_circle_mem_return would abort on. */
int32_t bl_circle_mem_owns(uint32_t id, const void *ptr, uint32_t size);
/* Destroys one instance and its memory; a writer waiting in
 * bl_circle_mem_hold is woken first and returns null. Bad and free ids are
 * ignored. */
void bl_circle_mem_free(int32_t id);
/* Clears the table's initialised mark; instances are not touched. */
int32_t bl_circle_mem_deinit(void);
/* Logs the writer's offset and one line per free run ("  idx: offset,len (total)"). */
void bl_circle_mem_dumpstate(int32_t id);

#ifdef __cplusplus
}
#endif

#endif

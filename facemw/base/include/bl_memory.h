/* Tracked allocator of the face middleware: every call names the caller's
 * source file and line, which failure messages report. Blocks are ordinary
 * heap memory owned by the caller until _bl_free. */
#ifndef FACEMW_BL_MEMORY_H
#define FACEMW_BL_MEMORY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* size zeroed bytes (through calloc, so untouched pages stay unmapped), or
 * null after "bl_malloc err, [file]:[line] size[size]". Free with _bl_free. */
void *_bl_malloc(const char *file, uint32_t line, uint32_t size);
/* count zeroed elements of size bytes, or null after "bl_calloc err ...". */
void *_bl_calloc(const char *file, uint32_t line, uint32_t count, uint32_t size);
/* Resizes mem; the new block or null (mem then stays valid). */
void *_bl_realloc(const char *file, uint32_t line, void *mem, uint32_t size);
/* Releases a block of this allocator; null is ignored. */
void _bl_free(const char *file, uint32_t line, void *mem);
/* A copy of str from _bl_malloc, or null (also for a null str). */
char *_bl_strdup(const char *file, uint32_t line, const char *str);
void _bl_mem_dump(const char *file, uint32_t line);
/* Logs the caller's position and up to 10 frames of its stack. */
void _bl_bt_dump(const char *file, uint32_t line);

#define bl_malloc(size) _bl_malloc(__FILE__, __LINE__, (size))
#define bl_calloc(count, size) _bl_calloc(__FILE__, __LINE__, (count), (size))
#define bl_realloc(mem, size) _bl_realloc(__FILE__, __LINE__, (mem), (size))
#define bl_free(mem) _bl_free(__FILE__, __LINE__, (mem))
#define bl_strdup(str) _bl_strdup(__FILE__, __LINE__, (str))

#ifdef __cplusplus
}
#endif

#endif

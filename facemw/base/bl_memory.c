/* Tracked allocator: heap calls that name the caller's file and line in their
 * failure messages, and the stack back-trace dump. */
#define _GNU_SOURCE
#include "bl_memory.h"

#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

/* The allocator's messages name the thread module it belongs to. */
#define BL_SOURCE_NAME "bl_thread.c"
#include "bl_log.h"

#define BACKTRACE_DEPTH 10

void *_bl_malloc(const char *file, uint32_t line, uint32_t size)
{
    void *mem = calloc(1, size);
    if (mem == NULL)
        BL_LOG(BL_MOD_BASE, 1, "bl_malloc err, [%s]:[%u] size[%d]\n", file ? file : "", line, (int)size);
    return mem;
}

void *_bl_calloc(const char *file, uint32_t line, uint32_t count, uint32_t size)
{
    void *mem = calloc(count, size);
    if (mem == NULL)
        BL_LOG(BL_MOD_BASE, 1, "bl_calloc err, [%s]:[%u] size[%d]\n", file ? file : "", line, (int)size);
    return mem;
}

void *_bl_realloc(const char *file, uint32_t line, void *mem, uint32_t size)
{
    (void)file;
    (void)line;
    return realloc(mem, size);
}

void _bl_free(const char *file, uint32_t line, void *mem)
{
    (void)file;
    (void)line;
    free(mem);
}

char *_bl_strdup(const char *file, uint32_t line, const char *str)
{
    if (str == NULL)
        return NULL;
    size_t length = strlen(str);
    if (length >= UINT32_MAX)
        return NULL;
    char *copy = _bl_malloc(file, line, (uint32_t)length + 1);
    if (copy != NULL)
        memcpy(copy, str, length + 1);
    return copy;
}

void _bl_mem_dump(const char *file, uint32_t line)
{
    (void)file;
    (void)line;
}

void _bl_bt_dump(const char *file, uint32_t line)
{
    void *frames[BACKTRACE_DEPTH];
    BL_LOG(BL_MOD_BASE, 1, "bacetrace func[%s:%u]\n", file ? file : "", line);
    int depth = backtrace(frames, BACKTRACE_DEPTH);
    char **symbols = backtrace_symbols(frames, depth);
    if (symbols == NULL)
        return;
    for (int i = 0; i < depth; i++)
        BL_LOG(BL_MOD_BASE, 1, "  |-> %s\n", symbols[i]);
    free(symbols);
}

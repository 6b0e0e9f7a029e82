/* Debug log files: the append-only memcheck log, truncated after 10 MiB
 * written by this process, and the level-raising dump into a caller's file. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_debug.h"

/* Bytes this process wrote since start or since the last truncation. */
static int32_t g_file_bytes;

int32_t bl_dbg_file_printf(const char *fmt, ...)
{
    if (fmt == NULL)
        return -1;
    char text[BL_DBG_LINE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int length = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (length < 0)
        return -1;
    if (length > BL_DBG_LINE_MAX)
        length = BL_DBG_LINE_MAX;

    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (__atomic_load_n(&g_file_bytes, __ATOMIC_RELAXED) > BL_DBG_FILE_LIMIT) {
        __atomic_store_n(&g_file_bytes, 0, __ATOMIC_RELAXED);
        flags |= O_TRUNC;
    } else {
        flags |= O_APPEND;
    }
    if (access(BL_DBG_FILE_DIR, F_OK) != 0)
        mkdir(BL_DBG_FILE_DIR, 0750);
    int fd = open(BL_DBG_FILE_PATH, flags, 0640);
    if (fd < 0) {
        perror(BL_DBG_FILE_PATH);
        return -1;
    }
    ssize_t written = write(fd, text, (size_t)length);
    if (written < 0)
        perror("app_dbg_file_ptintf: write error");
    else
        __atomic_add_fetch(&g_file_bytes, (int32_t)written, __ATOMIC_RELAXED);
    close(fd);
    return (int32_t)written;
}

int32_t dbg_dump_log(const char *path, int32_t level, const char *text)
{
    struct stat st;
    if (path == NULL || text == NULL || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    uint32_t word = 0x07000000u + ((uint32_t)level << 16);
    if (bl_dbg_level_get(word) != level)
        bl_dbg_allmodes_level_set((uint32_t)level);
    FILE *file = fopen(path, "a+");
    if (file == NULL)
        return -1;
    fwrite(text, 1, strlen(text) + 1, file);
    fclose(file);
    return 0;
}

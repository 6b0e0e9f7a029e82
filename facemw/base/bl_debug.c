/* Module log: the level table of 32 systems x 256 sub-modules, the module
 * and unconditional printers, level control, the hexadecimal dump and the
 * build stamp. Each line leaves in one write call. */
#define _GNU_SOURCE
#include "bl_debug.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bl_time.h"

#ifndef BL_BUILD_YEAR
#define BL_BUILD_YEAR 2019
#endif
#ifndef BL_BUILD_MONTH
#define BL_BUILD_MONTH 1
#endif
#ifndef BL_BUILD_DAY
#define BL_BUILD_DAY 31
#endif
#ifndef BL_BUILD_TIME
#define BL_BUILD_TIME "00:18:51"
#endif

#define SYSTEM_COUNT 32
#define MODULE_COUNT 256
#define LEVEL_MAX 5u
#define SHORTHAND_MAX 256u

typedef struct {
    int32_t level;
    int32_t fd;
    char name[16];
} dbg_entry;

/* All silent until bl_dbg_table_init. Entry (0, 0) writes to standard output
 * even before that, so the unconditional printer never writes to stdin. */
static dbg_entry g_dbg_table[SYSTEM_COUNT][MODULE_COUNT] = {[0] = {[0] = {.level = 0, .fd = 1}}};

/* Levels are read and changed by any thread without a lock: single relaxed
 * 32-bit loads and stores. */
static int32_t entry_level(const dbg_entry *e) { return __atomic_load_n(&e->level, __ATOMIC_RELAXED); }
static int32_t entry_fd(const dbg_entry *e) { return __atomic_load_n(&e->fd, __ATOMIC_RELAXED); }
static void entry_set_level(dbg_entry *e, int32_t level) { __atomic_store_n(&e->level, level, __ATOMIC_RELAXED); }

#define DIAG_HEADER() \
    fprintf(stderr, "thr:%x file:%s line:%d fun:%s\n", (unsigned)pthread_self(), "bl_debug", __LINE__, __func__)

/* Entry of a valid word: shorthand words select (0, 0). Null otherwise, after
 * the diagnostic for a system id outside 1-31. */
static dbg_entry *entry_of_word(uint32_t module_word)
{
    if (module_word <= SHORTHAND_MAX)
        return &g_dbg_table[0][0];
    uint32_t system_id = module_word >> 24;
    uint32_t module_id = (module_word >> 16) & 0xFF;
    if (system_id < 1 || system_id >= SYSTEM_COUNT) {
        DIAG_HEADER();
        bl_dbg_real_printf("dbg_check_input: sysId or modId is error, sysID = %d, modID = %d!\n",
                           (int)system_id, (int)module_id);
        return NULL;
    }
    return &g_dbg_table[system_id][module_id];
}

/* Keeps errno: a caller may log a failure before it looks at the cause. */
static int32_t print_line(const dbg_entry *e, const char *fmt, va_list ap)
{
    const int saved_errno = errno;
    char line[BL_DBG_LINE_MAX + 1];
    int prefix = snprintf(line, sizeof line, "%llu: ", (unsigned long long)bl_getmillisecond());
    size_t length = (size_t)prefix;
    if (prefix < (int)sizeof line - 1) {
        int body = vsnprintf(line + prefix, sizeof line - (size_t)prefix, fmt, ap);
        if (body > 0)
            length += (size_t)body;
    }
    if (length > BL_DBG_LINE_MAX)
        length = BL_DBG_LINE_MAX;
    int32_t written = (int32_t)write(entry_fd(e), line, length);
    errno = saved_errno;
    return written;
}

int32_t bl_dbg_module_printf(uint32_t module_word, int32_t level, const char *fmt, ...)
{
    if (module_word == 0 || (uint32_t)level > LEVEL_MAX || fmt == NULL)
        return -1;
    dbg_entry *e = entry_of_word(module_word);
    if (e == NULL)
        return -1;
    int32_t admitted = entry_level(e);
    if (level == 0 || admitted == 0 || level > admitted)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int32_t written = print_line(e, fmt, ap);
    va_end(ap);
    return written;
}

int32_t bl_dbg_real_printf(const char *fmt, ...)
{
    if (fmt == NULL)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int32_t written = print_line(&g_dbg_table[0][0], fmt, ap);
    va_end(ap);
    return written;
}

int32_t bl_dbg_level_get(uint32_t module_word)
{
    if (module_word <= SHORTHAND_MAX) {
        bl_dbg_real_printf("bl_dbg_level_get: moduleId error %d!\n", (int)module_word);
        return -1;
    }
    int32_t system_id = (int32_t)module_word >> 24;
    int32_t module_id = (int32_t)((module_word >> 16) & 0xFF);
    if (system_id < 1 || system_id >= SYSTEM_COUNT) {
        DIAG_HEADER();
        bl_dbg_real_printf("bl_dbg_level_get: sysId or modId is error, sysID = %d, modID = %d!\n",
                           system_id, module_id);
        return -1;
    }
    return entry_level(&g_dbg_table[system_id][module_id]);
}

int32_t bl_dbg_level_set(uint32_t module_word, int32_t level)
{
    if (module_word == 0 || (uint32_t)level > LEVEL_MAX)
        return BL_DBG_ERR_PARAM;
    if (module_word <= SHORTHAND_MAX)
        return 0;
    dbg_entry *e = entry_of_word(module_word);
    if (e == NULL)
        return BL_DBG_ERR_PARAM;
    entry_set_level(e, level);
    return 0;
}

int32_t bl_dbg_allmodes_level_set(uint32_t level)
{
    if (level > LEVEL_MAX) {
        DIAG_HEADER();
        bl_dbg_real_printf("fatal: param is error, level = %d\n", (int)level);
        return BL_DBG_ERR_PARAM;
    }
    for (int s = 1; s < SYSTEM_COUNT; s++)
        for (int m = 0; m < MODULE_COUNT; m++)
            entry_set_level(&g_dbg_table[s][m], (int32_t)level);
    return 0;
}

void bl_dbg_module_name_set(uint32_t system_id, uint32_t sub_module_id, const char *name)
{
    if (system_id < 1 || system_id >= SYSTEM_COUNT || sub_module_id >= MODULE_COUNT) {
        DIAG_HEADER();
        bl_dbg_real_printf("dbg_check_input: sysId or modId is error, sysID = %d, modID = %d!\n",
                           (int)system_id, (int)sub_module_id);
        return;
    }
    char *label = g_dbg_table[system_id][sub_module_id].name;
    memset(label, 0, sizeof g_dbg_table[0][0].name);
    if (name != NULL)
        strncpy(label, name, sizeof g_dbg_table[0][0].name - 1);
}

void bl_dbg_table_init(void)
{
    for (int s = 0; s < SYSTEM_COUNT; s++) {
        for (int m = 0; m < MODULE_COUNT; m++) {
            dbg_entry *e = &g_dbg_table[s][m];
            __atomic_store_n(&e->fd, 1, __ATOMIC_RELAXED);
            entry_set_level(e, 2);
            memset(e->name, 0, sizeof e->name);
        }
    }
}

void bl_dbg_buf_printf(const uint8_t *buf, int32_t length)
{
    if (buf == NULL || length <= 0)
        return;
    printf("---begin of BUFFER DUMP---\n");
    printf("Buffer = %p, Length = %d\n", (const void *)buf, length);
    for (int32_t at = 0; at < length; at += 16) {
        char hex[16 * 3 + 1] = "";
        char text[16 + 1] = "";
        int32_t run = length - at < 16 ? length - at : 16;
        for (int32_t i = 0; i < run; i++) {
            unsigned char c = buf[at + i];
            snprintf(hex + i * 3, sizeof hex - (size_t)i * 3, "%2.2x ", c);
            text[i] = (c >= 0x20 && c < 0x7F) ? (char)c : '.';
            text[i + 1] = '\0';
        }
        printf("  %-47.47s %-16.16s\n", hex, text);
    }
    printf("\n---end of BUFFER DUMP---\n");
    fflush(stdout);
}

char *bl_getstr_buildtime(char *buf, int32_t size)
{
    if (buf == NULL || size <= 0)
        return buf;
    snprintf(buf, (size_t)size, "build time:%d-%02d-%02d %s", BL_BUILD_YEAR, BL_BUILD_MONTH, BL_BUILD_DAY,
             BL_BUILD_TIME);
    return buf;
}

/* Appends the decimal digits of text as hexadecimal nibbles. */
static uint64_t append_digits(uint64_t stamp, const char *text)
{
    for (; *text; text++)
        if (*text >= '0' && *text <= '9')
            stamp = stamp << 4 | (uint64_t)(*text - '0');
    return stamp;
}

uint64_t bl_getint_buildtime(void)
{
    char date[16];
    snprintf(date, sizeof date, "%04d%02d%02d", BL_BUILD_YEAR, BL_BUILD_MONTH, BL_BUILD_DAY);
    uint64_t stamp = append_digits(0, date);
    stamp = append_digits(stamp, BL_BUILD_TIME);
    return stamp << 8;
}

/* Module log of the face middleware: a process-wide level table keyed by the
 * 32-bit module word (system id in bits 24-31, sub-module id in bits 16-23),
 * the unconditional printer, the hexadecimal dump, the memcheck log file and
 * the build stamp. */
#ifndef FACEMW_BL_DEBUG_H
#define FACEMW_BL_DEBUG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module words of the middleware's components. */
#define BL_MOD_EVENT 0x06080000u     /* event sockets */
#define BL_MOD_BASE 0x06090000u      /* threads, memory, hash table, files */
#define BL_MOD_CIRCLE_MEM 0x060A0000u
#define BL_MOD_WATCHDOG 0x060B0000u
#define BL_MOD_AVBUF 0x08010000u
#define BL_MOD_SYSCP 0x08020000u
#define BL_MOD_UICP 0x08030000u
#define BL_MOD_TIMER 0x08040000u
#define BL_MOD_MFS 0x08050000u
#define BL_MOD_API 0x0A000000u
#define BL_MOD_HAL 0x0D000000u
#define BL_MOD_HAL_JPEG 0x0D050000u
#define BL_MOD_SDK_LAYER0 0x0E000000u
#define BL_MOD_CAPTURE 0x0F010000u
#define BL_MOD_SEARCH 0x0F020000u

/* Result of the level setters for an invalid word or level. */
#define BL_DBG_ERR_PARAM 0x06020002

/* Longest line the printers write, without terminator. */
#define BL_DBG_LINE_MAX 4095

/* Path of the debug log file written by bl_dbg_file_printf. */
#define BL_DBG_FILE_DIR "/tmp/log/"
#define BL_DBG_FILE_PATH "/tmp/log/memcheck.log"
/* Byte count after which the debug log file is truncated. */
#define BL_DBG_FILE_LIMIT 10485760

/* Prints "<wall-clock ms>: <text>" to the module's descriptor with one write
 * when 1 <= level <= the module's level. Returns the write's result, or -1
 * when nothing was printed. */
int32_t bl_dbg_module_printf(uint32_t module_word, int32_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Prints through entry (0, 0) without a level test; returns the write's result. */
int32_t bl_dbg_real_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Level of the word's entry, or -1 for an invalid word (shorthand words too). */
int32_t bl_dbg_level_get(uint32_t module_word);

/* Sets one entry's level (0-5). 0 on success (a shorthand word 1-256 changes
 * nothing), BL_DBG_ERR_PARAM for an invalid word or level. */
int32_t bl_dbg_level_set(uint32_t module_word, int32_t level);

/* Sets the level of every entry of systems 1-31; BL_DBG_ERR_PARAM above 5. */
int32_t bl_dbg_allmodes_level_set(uint32_t level);

/* Copies at most 15 characters of name into the entry's 16-byte label, always
 * terminated; a null name clears the label. */
void bl_dbg_module_name_set(uint32_t system_id, uint32_t sub_module_id, const char *name);

/* Hexadecimal and character dump of buf to standard output. */
void bl_dbg_buf_printf(const uint8_t *buf, int32_t length);

/* Appends text and its terminating zero byte to the existing regular file at
 * path, first raising all module levels to level. 0, or -1. */
int32_t dbg_dump_log(const char *path, int32_t level, const char *text);

/* Appends one formatted text to BL_DBG_FILE_PATH (opened without following
 * symbolic links, mode 0640). Bytes written, or -1. */
int32_t bl_dbg_file_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes "build time:YYYY-MM-DD hh:mm:ss" into buf (at most size bytes with
 * the terminator) and returns buf; buf stays the caller's. */
char *bl_getstr_buildtime(char *buf, int32_t size);

/* The build stamp as hexadecimal digits 0xYYYYMMDDhhmmss00. */
uint64_t bl_getint_buildtime(void);

/* Fills every table entry with level 2, descriptor 1 and an empty label; called
 * once by bl_dbg_thr_init. */
void bl_dbg_table_init(void);

#ifdef __cplusplus
}
#endif

#endif

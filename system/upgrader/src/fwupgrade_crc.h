/* CRC-32 of IEEE 802.3 (the zlib/PNG CRC) and the read-back check of a
 * partition against the CRC recorded in the firmware file. */
#ifndef FWUPGRADE_CRC_H
#define FWUPGRADE_CRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint32_t fwup_crc_table[256];

/* Continues the CRC `crc` (0 to start) over len bytes, like zlib's crc32(). */
uint32_t fwup_crc32(uint32_t crc, const void *data, size_t len);

/* Runs bytes through a CRC register (already complemented). */
uint32_t fwup_crc32_register(uint32_t reg, const uint8_t *data, size_t len);

/* Pause of the CRC passes, so that an upgrade does not hold the processor. */
#define FWUP_CRC_PAUSE_US 100

/* One CRC pass over `length` bytes taken in order, in pieces of any size. The
 * bytes go eight at a time while eight or more remain: before the first eight
 * and before the eight at each 1 MiB mark of the medium's offset, `step` (when
 * set) is called and the pass pauses; the last one to seven bytes go one at a
 * time, each after a pause. */
typedef struct {
    uint32_t reg;      /* CRC register, complemented */
    uint64_t position; /* medium offset of the next byte */
    uint64_t left;     /* bytes of the pass not yet taken */
    uint64_t taken;    /* bytes taken */
    void (*step)(void *context, uint64_t taken);
    void *context;
} fwup_crc_pass;

/* Starts a pass continuing `crc` (0 to start) at medium offset `position`. */
void fwup_crc_pass_begin(fwup_crc_pass *pass, uint32_t crc, uint64_t position, uint64_t length,
                         void (*step)(void *context, uint64_t taken), void *context);

/* Adds length bytes to the end of the pass (for a pass whose length is found
 * as it goes). */
void fwup_crc_pass_extend(fwup_crc_pass *pass, uint64_t length);

/* Takes the next len bytes of the pass (at most the bytes left). */
void fwup_crc_pass_take(fwup_crc_pass *pass, const uint8_t *data, size_t len);

/* The CRC-32 of the bytes taken so far. */
uint32_t fwup_crc_pass_value(const fwup_crc_pass *pass);

/* Read-back progress of a CRC pass, its step callback: each step records
 * (stage, 3, 0, steps so far, total); with log_steps it also logs the bytes
 * done. */
typedef struct {
    int stage;
    int32_t count;
    int32_t total;
    int log_steps;
} fwup_read_back;

void fwup_read_back_step(void *context, uint64_t taken);

/* CRC-32, continuing `crc`, of `length` bytes of partition `index` read back
 * from the medium, starting at offset 64 when header_flag is non-zero, else at
 * 0. Records the read-back progress for `stage`. A read failure gives a value
 * computed over the bytes read so far (which will not match). */
uint32_t fwup_chk_crc(uint32_t crc, int index, uint32_t length, int header_flag, int img_type,
                      int stage);

#ifdef __cplusplus
}
#endif

#endif

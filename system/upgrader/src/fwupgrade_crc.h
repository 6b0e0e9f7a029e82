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

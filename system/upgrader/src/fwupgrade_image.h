/* Firmware image file layout: the 1740-byte header (also stored in the bank
 * header partitions), the 1216-byte table of 16 image records at the end of
 * the file, and the plan that places every image in the file and on the
 * target bank after checking each size and index in 64 bits. */
#ifndef FWUPGRADE_IMAGE_H
#define FWUPGRADE_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FWUP_HEADER_SIZE 1740u
#define FWUP_TABLE_SIZE 1216u
#define FWUP_RECORD_SIZE 76u
#define FWUP_MAX_IMAGES 16
#define FWUP_END_MAGIC_SIZE 4u
#define FWUP_MIN_FILE_SIZE (FWUP_HEADER_SIZE + FWUP_END_MAGIC_SIZE + FWUP_TABLE_SIZE)

#define FWUP_HDR_MAGIC_OFF 256u
#define FWUP_HDR_MODEL_OFF 324u
#define FWUP_HDR_MODEL_LEN 192u
#define FWUP_HDR_VERSION_OFF 516u
#define FWUP_HDR_VERSION_LEN 64u
#define FWUP_HDR_SEQUENCE_OFF 580u
#define FWUP_HDR_COUNT_OFF 712u
#define FWUP_HDR_NAMES_OFF 748u
#define FWUP_HDR_NAME_LEN 64u

/* Partition indices: boot loader, app-parameter block, bank headers. */
#define FWUP_INDEX_UBOOT 0
#define FWUP_INDEX_APP_PARAM 2
#define FWUP_INDEX_PING_HEADER 3
#define FWUP_INDEX_PONG_HEADER 13
/* Image partitions each bank may be given by the image table. */
#define FWUP_PING_FIRST 4
#define FWUP_PING_LAST 12
#define FWUP_PONG_FIRST 14
#define FWUP_PONG_LAST 21

#define FWUP_IMG_TYPE_UBOOT 0
#define FWUP_IMG_TYPE_SPARSE 3
#define FWUP_IMG_TYPE_MAX 16

typedef struct {
    int32_t ping_index;
    int32_t pong_index;
    uint32_t size;
    uint32_t crc_length;
    uint32_t crc;
    uint32_t reserved1;
    uint32_t reserved2;
    int32_t img_type;
    int32_t header_flag;
} fwup_image_record;

typedef struct {
    fwup_image_record record;
    int index;              /* partition on the target bank */
    uint64_t position;      /* file offset of the image, before any 64-byte header */
    uint64_t data_offset;   /* file offset of the bytes written */
    char name[33];          /* shown name, at most 32 characters */
} fwup_image_entry;

typedef struct {
    int count;
    fwup_image_entry images[FWUP_MAX_IMAGES];
    uint64_t end_magic_offset;
} fwup_image_plan;

typedef enum {
    FWUP_PLAN_OK = 0,
    FWUP_PLAN_FILE_SIZE,   /* smaller than header, end magic and table */
    FWUP_PLAN_COUNT,       /* image count outside 0..16 */
    FWUP_PLAN_INDEX,       /* partition index outside the target bank */
    FWUP_PLAN_TYPE,        /* img_type outside 0..16 */
    FWUP_PLAN_EXTENT,      /* the image runs past the end magic's place */
    FWUP_PLAN_SHARED,      /* two images name the same partition of a bank */
} fwup_plan_status;

#define FWUP_LEGACY_HEADER_SIZE 64u

/* True when the 64-byte legacy image header carries its own header CRC
 * (big-endian at offset 4, over the header with that field zeroed). */
int fwup_legacy_header_crc_ok(const uint8_t header[FWUP_LEGACY_HEADER_SIZE]);

/* True when the image keeps a legacy image header on its partition (header
 * flag set, not a sparse image), which must then be checked before writing. */
int fwup_image_keeps_header(const fwup_image_record *record);

#define FWUP_LEGACY_MAGIC 0x27051956u

typedef enum {
    FWUP_LEGACY_NO_MAGIC = 0, /* not a legacy header: nothing to check */
    FWUP_LEGACY_OK,           /* header intact, its size is the image's */
    FWUP_LEGACY_HEADER_CRC,   /* the header's own CRC does not match */
    FWUP_LEGACY_SIZE,         /* its data size is not the image's size */
} fwup_legacy_status;

/* Checks the 64-byte header that precedes an image of `image_size` bytes in
 * the file and is skipped when writing. For FWUP_LEGACY_OK the image's bytes
 * must still have the header's data CRC. */
fwup_legacy_status fwup_legacy_header_check(const uint8_t header[FWUP_LEGACY_HEADER_SIZE],
                                            uint32_t image_size);

/* The header's data CRC (big-endian at offset 24): CRC-32 of the data size
 * (big-endian at offset 12) bytes that follow the header. */
uint32_t fwup_legacy_header_data_crc(const uint8_t header[FWUP_LEGACY_HEADER_SIZE]);

void fwup_decode_record(const uint8_t *table, int i, fwup_image_record *record);

/* Copies the zero-terminated text of `len` bytes at `off` into out (always
 * terminated, cut to out_size - 1). */
void fwup_header_text(const uint8_t *header, size_t off, size_t len, char *out, size_t out_size);

/* Shown name of image i (at most 32 characters). */
void fwup_header_image_name(const uint8_t *header, int i, char out[33]);

int fwup_header_has_start_magic(const uint8_t *header);
int32_t fwup_header_image_count(const uint8_t *header);

/* Checks the header's image count and every used record against the file
 * size for the bank chosen by write_ping, and places the images; no two
 * images may name the same partition of either bank. On failure
 * *failed_record names the record (or -1) and the plan holds the records
 * checked so far (for FWUP_PLAN_SHARED *shared_with names the earlier one). */
fwup_plan_status fwup_image_plan_make(const uint8_t *header, const uint8_t *table,
                                      uint64_t file_size, int write_ping, fwup_image_plan *plan,
                                      int *failed_record, int *shared_with);

#ifdef __cplusplus
}
#endif

#endif

/* Reading the firmware file's header and image table, and placing each image
 * with its sizes checked in 64 bits. */
#include "fwupgrade_image.h"

#include <string.h>

#include "fwupgrade_bytes.h"
#include "fwupgrade_crc.h"

/* Decodes the header and table of a firmware file into a plan that says where each image lies and
   which partition it goes to. Planning takes the records in order, because each image's position
   is the end of the one before, and stops at the first record that breaks a rule, naming it to the
   caller. Separate helpers check the 64-byte header by magic, CRC and size. Nothing here reads the
   file: callers supply the bytes. */
void fwup_decode_record(const uint8_t *table, int i, fwup_image_record *r)
{
    const uint8_t *p = table + (size_t)i * FWUP_RECORD_SIZE;
    r->ping_index = (int32_t)fwup_le32(p + 32);
    r->pong_index = (int32_t)fwup_le32(p + 36);
    r->size = fwup_le32(p + 40);
    r->crc_length = fwup_le32(p + 44);
    r->crc = fwup_le32(p + 48);
    r->reserved1 = fwup_le32(p + 52);
    r->reserved2 = fwup_le32(p + 56);
    r->img_type = (int32_t)fwup_le32(p + 60);
    r->header_flag = (int32_t)fwup_le32(p + 64);
}

void fwup_header_text(const uint8_t *header, size_t off, size_t len, char *out, size_t out_size)
{
    if (out_size == 0)
        return;
    size_t n = 0;
    /* Stops at the field's end, the output's last free place, the header's end or a zero byte, so
       unterminated fields are handled and out is terminated. */
    while (n < len && n + 1 < out_size && off + n < FWUP_HEADER_SIZE && header[off + n] != 0) {
        out[n] = (char)header[off + n];
        n++;
    }
    out[n] = 0;
}

void fwup_header_image_name(const uint8_t *header, int i, char out[33])
{
    /* 32 characters plus the terminator fill the 33 bytes. */
    fwup_header_text(header, FWUP_HDR_NAMES_OFF + (size_t)i * FWUP_HDR_NAME_LEN, 32, out, 33);
}

int fwup_header_has_start_magic(const uint8_t *header)
{
    return memcmp(header + FWUP_HDR_MAGIC_OFF, "ZUVS", 4) == 0;
}

int32_t fwup_header_image_count(const uint8_t *header)
{
    return (int32_t)fwup_le32(header + FWUP_HDR_COUNT_OFF);
}

int fwup_legacy_header_crc_ok(const uint8_t header[FWUP_LEGACY_HEADER_SIZE])
{
    uint8_t copy[FWUP_LEGACY_HEADER_SIZE];
    memcpy(copy, header, sizeof copy);
    /* The stored CRC was taken with its own four bytes at zero, so they are cleared before
       computing; the copy leaves the caller's header intact. */
    memset(copy + 4, 0, 4);
    return fwup_crc32(0, copy, sizeof copy) == fwup_be32(header + 4);
}

int fwup_image_keeps_header(const fwup_image_record *record)
{
    return record->header_flag != 0 && record->img_type != FWUP_IMG_TYPE_SPARSE;
}

fwup_legacy_status fwup_legacy_header_check(const uint8_t header[FWUP_LEGACY_HEADER_SIZE],
                                            uint32_t image_size)
{
    /* The magic comes first so that data without such a header is told apart from a damaged one;
       the size field is used only once the CRC has vouched for it. */
    if (fwup_be32(header) != FWUP_LEGACY_MAGIC)
        return FWUP_LEGACY_NO_MAGIC;
    if (!fwup_legacy_header_crc_ok(header))
        return FWUP_LEGACY_HEADER_CRC;
    if (fwup_be32(header + 12) != image_size)
        return FWUP_LEGACY_SIZE;
    return FWUP_LEGACY_OK;
}

uint32_t fwup_legacy_header_data_crc(const uint8_t header[FWUP_LEGACY_HEADER_SIZE])
{
    return fwup_be32(header + 24);
}

/* The earlier record (below i) that names one of record i's partitions, or -1. */
static int shared_partition(const fwup_image_plan *plan, int i)
{
    const fwup_image_record *r = &plan->images[i].record;
    for (int j = 0; j < i; j++) {
        const fwup_image_record *o = &plan->images[j].record;
        /* Both banks are compared whichever is being written, so a clash in the other bank is
           refused as well. Records below i must already be decoded. */
        if (o->ping_index == r->ping_index || o->pong_index == r->pong_index)
            return j;
    }
    return -1;
}

fwup_plan_status fwup_image_plan_make(const uint8_t *header, const uint8_t *table,
                                      uint64_t file_size, int write_ping, fwup_image_plan *plan,
                                      int *failed_record, int *shared_with)
{
    memset(plan, 0, sizeof *plan);
    *failed_record = -1;
    *shared_with = -1;
    if (file_size < FWUP_MIN_FILE_SIZE)
        return FWUP_PLAN_FILE_SIZE;
    int32_t count = fwup_header_image_count(header);
    /* The count comes from the file and bounds the writes into plan->images, so it is checked
       before the loop. */
    if (count < 0 || count > FWUP_MAX_IMAGES)
        return FWUP_PLAN_COUNT;
    /* Images and the end magic lie between the header and the table. */
    const uint64_t limit = file_size - FWUP_TABLE_SIZE - FWUP_END_MAGIC_SIZE;
    const int first = write_ping ? FWUP_PING_FIRST : FWUP_PONG_FIRST;
    const int last = write_ping ? FWUP_PING_LAST : FWUP_PONG_LAST;
    uint64_t position = FWUP_HEADER_SIZE;
    for (int i = 0; i < count; i++) {
        fwup_image_entry *e = &plan->images[i];
        fwup_decode_record(table, i, &e->record);
        fwup_header_image_name(header, i, e->name);
        *failed_record = i;
        e->index = write_ping ? e->record.ping_index : e->record.pong_index;
        if (e->index < first || e->index > last)
            return FWUP_PLAN_INDEX;
        if (e->record.img_type < 0 || e->record.img_type > FWUP_IMG_TYPE_MAX)
            return FWUP_PLAN_TYPE;
        *shared_with = shared_partition(plan, i);
        if (*shared_with >= 0)
            return FWUP_PLAN_SHARED;
        e->position = position;
        /* record.size leaves out the 64 bytes: at position 10000 with header_flag 0 and size 500,
           data starts at 10064 and the next image at 10564. */
        e->data_offset = position + (e->record.header_flag == 0 ? 64u : 0u);
        uint64_t image_end = e->data_offset + e->record.size;
        if (image_end > limit)
            return FWUP_PLAN_EXTENT;
        position = image_end;
        /* Raised only after the record passes every check, so on failure count covers the accepted
           entries, while the failing one may be partly filled. */
        plan->count = i + 1;
    }
    *failed_record = -1;
    /* The end magic is expected right after the last image, or right after the header when count
       is 0; its bytes are not compared here. */
    plan->end_magic_offset = position;
    return FWUP_PLAN_OK;
}

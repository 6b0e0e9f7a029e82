/* Android sparse images (raw and don't-care chunks) written onto a partition,
 * and the CRC-32 of the written raw blocks read back from the medium. Every
 * size from the image is checked in 64 bits against the image's extent in the
 * file and against the partition before it is used. */
#ifndef FWUPGRADE_EXT4_H
#define FWUPGRADE_EXT4_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "fwupgrade_progress.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPARSE_HEADER_MAGIC 0xED26FF3Au
#define SPARSE_HEADER_LEN 28u
#define CHUNK_HEADER_LEN 12u
#define CHUNK_TYPE_RAW 0xCAC1u
#define CHUNK_TYPE_FILL 0xCAC2u
#define CHUNK_TYPE_DONT_CARE 0xCAC3u
#define CHUNK_TYPE_CRC32 0xCAC4u

typedef struct {
    uint32_t magic;
    uint16_t major_version;
    uint16_t minor_version;
    uint16_t file_hdr_sz;
    uint16_t chunk_hdr_sz;
    uint32_t blk_sz;
    uint32_t total_blks;
    uint32_t total_chunks;
    uint32_t image_checksum;
} sparse_header_t;

typedef struct {
    uint16_t chunk_type;
    uint16_t reserved1;
    uint32_t chunk_sz;
    uint32_t total_sz;
} chunk_header_t;

void fwup_sparse_decode_header(const uint8_t bytes[SPARSE_HEADER_LEN], sparse_header_t *header);
void fwup_sparse_decode_chunk(const uint8_t bytes[CHUNK_HEADER_LEN], chunk_header_t *chunk);
bool is_sparse_image(const sparse_header_t *header);
void print_header_info(const sparse_header_t *header);
void print_chunk_info(const chunk_header_t *chunk);

/* Divides *dividend by divisor in place and returns the remainder. */
uint32_t __div64_32(uint64_t *dividend, uint32_t divisor);

typedef enum {
    FWUP_SPARSE_OK = 0,
    FWUP_SPARSE_END,            /* no chunk left */
    FWUP_SPARSE_READ_HEADER,    /* the sparse header could not be read */
    FWUP_SPARSE_NOT_SPARSE,     /* wrong magic, version or header sizes */
    FWUP_SPARSE_BLK_ALIGN,      /* blk_sz not a multiple of 512 */
    FWUP_SPARSE_IMAGE_TOO_BIG,  /* total_blks x blk_sz beyond the partition */
    FWUP_SPARSE_READ_CHUNK,     /* a chunk header or its data could not be read */
    FWUP_SPARSE_CHUNK_SIZE,     /* total_sz does not fit the chunk's type and size */
    FWUP_SPARSE_OVER_PARTITION, /* the chunks cover more than the partition */
    FWUP_SPARSE_CHUNK_TYPE,     /* a chunk type other than raw or don't care */
} fwup_sparse_status;

/* Walks the chunks of one sparse image lying in [start, end) of a file. */
typedef struct {
    FILE *file;
    uint64_t start;
    uint64_t end;
    uint64_t partition_bytes;
    sparse_header_t header;
    uint32_t chunk_number;  /* of the current chunk, from 0 */
    chunk_header_t chunk;   /* the current chunk */
    uint64_t chunk_start;   /* file offset of its header */
    uint64_t data_left;     /* raw data bytes still to be read */
    uint64_t bytes;         /* output bytes it covers */
    uint64_t out_offset;    /* output byte offset of its first block */
    uint64_t covered;       /* output bytes covered so far, this chunk included */
    uint64_t written;       /* raw bytes so far, this chunk included */
    uint64_t blocks;        /* chunk_sz summed so far, this chunk included */
} fwup_sparse_reader;

/* Reads and checks the sparse header at `start`. */
fwup_sparse_status fwup_sparse_open(fwup_sparse_reader *reader, FILE *file, uint64_t start,
                                    uint64_t end, uint64_t partition_bytes);

/* Moves to the next chunk and checks it; FWUP_SPARSE_END after the last. */
fwup_sparse_status fwup_sparse_next(fwup_sparse_reader *reader);

/* After the last chunk: true when the chunks' block counts add up to the
 * header's total_blks. */
bool fwup_sparse_blocks_match(const fwup_sparse_reader *reader);

/* Reads up to `size` bytes of the current raw chunk's data; bytes read, 0 at
 * its end, -1 on a read failure. */
long fwup_sparse_read_data(fwup_sparse_reader *reader, void *buffer, size_t size);

/* Writes the sparse image at the file's position (reaching no further than
 * `end`) to partition `index` from 512-byte block start_block; the chunks must
 * cover exactly partition_blocks blocks and add up to the header's total.
 * 1 written and flushed, 0 failed. */
int fwup_ext4_unsparse_range(FILE *file, uint64_t end, int index, uint32_t start_block,
                             uint32_t partition_blocks, fwup_mmc_prog_cb callback);
int fwup_ext4_unsparse(FILE *file, int index, uint32_t start_block, uint32_t partition_blocks,
                       fwup_mmc_prog_cb callback);
int fwup_mmc_write_fp_fs(FILE *file, int index, uint32_t start_block, uint32_t partition_blocks,
                         fwup_mmc_prog_cb callback);

/* CRC-32 (continuing crc) of the raw chunks' blocks as read back from the
 * partition, for the image at `position` (64 bytes further when header_flag is
 * 0) and reaching no further than `end`; 0xFFFFFFFF on an error, chunks that
 * do not add up to the header's total included. */
uint32_t fwup_chk_crc_ext4fs_range(FILE *file, uint64_t position, uint64_t end, uint32_t crc,
                                   int index, uint32_t length, int header_flag, int img_type,
                                   int stage);
uint32_t fwup_chk_crc_ext4fs(FILE *file, uint64_t position, uint32_t crc, int index,
                             uint32_t length, int header_flag, int img_type, int stage);

#ifdef __cplusplus
}
#endif

#endif

/* Sparse images: header and chunk reading with 64-bit bounds checks, the
 * writer that streams raw chunks onto a partition in 1 MiB pieces, and the
 * read-back CRC of the written raw blocks. */
#include "fwupgrade_ext4.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fwupgrade_bytes.h"
#include "fwupgrade_crc.h"
#include "fwupgrade_mmc.h"
#include "mmcstore.h"

/* Walks a sparse image chunk by chunk and uses the same walk twice: to write raw data to a
   partition, and to find which partition ranges to read back for the CRC. The reader must be
   opened first, then advanced until it reports the end; raw data is read between advances. It
   carries the running totals that both users check at the end. The writer also publishes its state
   through the shared _mmc_prog, which it hands to the callback. */
#define MIB (1024u * 1024u)

/* Fields are picked from fixed offsets instead of copying the bytes over the struct, so struct
   padding and host byte order play no part. */
void fwup_sparse_decode_header(const uint8_t b[SPARSE_HEADER_LEN], sparse_header_t *h)
{
    h->magic = fwup_le32(b);
    h->major_version = fwup_le16(b + 4);
    h->minor_version = fwup_le16(b + 6);
    h->file_hdr_sz = fwup_le16(b + 8);
    h->chunk_hdr_sz = fwup_le16(b + 10);
    h->blk_sz = fwup_le32(b + 12);
    h->total_blks = fwup_le32(b + 16);
    h->total_chunks = fwup_le32(b + 20);
    h->image_checksum = fwup_le32(b + 24);
}

void fwup_sparse_decode_chunk(const uint8_t b[CHUNK_HEADER_LEN], chunk_header_t *c)
{
    c->chunk_type = fwup_le16(b);
    c->reserved1 = fwup_le16(b + 2);
    c->chunk_sz = fwup_le32(b + 4);
    c->total_sz = fwup_le32(b + 8);
}

bool is_sparse_image(const sparse_header_t *h)
{
    /* The minor version is not compared, so images differing only there are accepted; a null
       header gives false. */
    return h && h->magic == SPARSE_HEADER_MAGIC && h->major_version == 1;
}

void print_header_info(const sparse_header_t *h)
{
    printf("sparse header info:\n");
    printf("magic: 0x%x\n", h->magic);
    printf("major_version: 0x%x\n", h->major_version);
    printf("minor_version: 0x%x\n", h->minor_version);
    printf("file_hdr_sz: %d\n", h->file_hdr_sz);
    printf("chunk_hdr_sz: %d\n", h->chunk_hdr_sz);
    printf("blk_sz: %d\n", (int)h->blk_sz);
    printf("total_blks: %d\n", (int)h->total_blks);
    printf("total_chunks: %d\n", (int)h->total_chunks);
    printf("image_checksum: %d\n", (int)h->image_checksum);
}

void print_chunk_info(const chunk_header_t *c)
{
    printf("chunk header info:\n");
    printf("chunk_type: 0x%x\n", c->chunk_type);
    printf("chunk_sz: 0x%d\n", (int)c->chunk_sz);
    printf("total_sz: 0x%d\n", (int)c->total_sz);
}

uint32_t __div64_32(uint64_t *dividend, uint32_t divisor)
{
    /* The quotient replaces *dividend, so the original is kept in n for the remainder. 250 by 100
       leaves 2 and returns 50; divisor must not be 0. */
    uint64_t n = *dividend;
    *dividend = n / divisor;
    return (uint32_t)(n % divisor);
}

static int seek_to(FILE *file, uint64_t offset)
{
    /* An offset above INT64_MAX would turn negative in the cast, so it is refused before seeking. */
    return offset <= (uint64_t)INT64_MAX && fseeko(file, (off_t)offset, SEEK_SET) == 0;
}

fwup_sparse_status fwup_sparse_open(fwup_sparse_reader *r, FILE *file, uint64_t start,
                                    uint64_t end, uint64_t partition_bytes)
{
    /* Clearing first means that a failure before decoding leaves a zeroed header, while later
       failures leave the decoded one for the caller to print. */
    memset(r, 0, sizeof *r);
    r->file = file;
    r->start = start;
    r->end = end;
    r->partition_bytes = partition_bytes;
    uint8_t bytes[SPARSE_HEADER_LEN];
    /* end < start is tested first because the unsigned subtraction after it would wrap. */
    if (end < start || end - start < SPARSE_HEADER_LEN || !seek_to(file, start) ||
        fread(bytes, 1, sizeof bytes, file) != sizeof bytes)
        return FWUP_SPARSE_READ_HEADER;
    fwup_sparse_decode_header(bytes, &r->header);
    const sparse_header_t *h = &r->header;
    /* Larger header sizes are allowed, since later steps move by the sizes stated in the image;
       smaller ones could not hold the fields decoded here. */
    if (!is_sparse_image(h) || h->file_hdr_sz < SPARSE_HEADER_LEN ||
        h->chunk_hdr_sz < CHUNK_HEADER_LEN)
        return FWUP_SPARSE_NOT_SPARSE;
    if (h->blk_sz % 512 != 0)
        return FWUP_SPARSE_BLK_ALIGN;
    /* The product needs 64 bits: 1048576 blocks of 4096 bytes are 4 GiB, which would wrap to 0 in
       32. */
    if ((uint64_t)h->total_blks * h->blk_sz > partition_bytes)
        return FWUP_SPARSE_IMAGE_TOO_BIG;
    /* Sets up a pretend chunk before the first, as long as the file header, so that the first
       advance needs no special case. Its number, UINT32_MAX, wraps to 0 when 1 is added. */
    r->chunk_start = start;
    r->chunk.total_sz = h->file_hdr_sz; /* the first chunk follows the file header */
    r->chunk_number = UINT32_MAX;
    return FWUP_SPARSE_OK;
}

fwup_sparse_status fwup_sparse_next(fwup_sparse_reader *r)
{
    uint64_t next = r->chunk_start + r->chunk.total_sz;
    uint32_t number = r->chunk_number + 1;
    /* Returns before any state changes, so the totals and the last chunk stay readable after the
       end, and another call gives the end again. */
    if (number >= r->header.total_chunks)
        return FWUP_SPARSE_END;
    /* Adds the previous chunk's output size, which is 0 before the first chunk, so out_offset
       points at where the new chunk begins. */
    r->out_offset += r->bytes;
    r->chunk_number = number;
    r->chunk_start = next;
    r->bytes = 0;
    r->data_left = 0;
    uint8_t bytes[CHUNK_HEADER_LEN];
    /* The comparison with end comes before the subtraction to keep it from wrapping. */
    if (next > r->end || r->end - next < r->header.chunk_hdr_sz || !seek_to(r->file, next) ||
        fread(bytes, 1, sizeof bytes, r->file) != sizeof bytes)
        return FWUP_SPARSE_READ_CHUNK;
    fwup_sparse_decode_chunk(bytes, &r->chunk);
    const chunk_header_t *c = &r->chunk;
    uint64_t bytes_covered = (uint64_t)c->chunk_sz * r->header.blk_sz;
    switch (c->chunk_type) {
    case CHUNK_TYPE_RAW:
        /* A raw chunk must hold exactly its header and its blocks: with 12-byte headers and
           4096-byte blocks, a chunk_sz of 2 requires a total_sz of 8204. */
        if ((uint64_t)c->total_sz != r->header.chunk_hdr_sz + bytes_covered)
            return FWUP_SPARSE_CHUNK_SIZE;
        r->written += bytes_covered;
        break;
    case CHUNK_TYPE_DONT_CARE:
        /* A don't-care chunk covers output blocks but stores no data, so its total_sz is the
           header alone. */
        if (c->total_sz != r->header.chunk_hdr_sz)
            return FWUP_SPARSE_CHUNK_SIZE;
        break;
    default:
        return FWUP_SPARSE_CHUNK_TYPE;
    }
    r->bytes = bytes_covered;
    r->covered += bytes_covered;
    r->blocks += c->chunk_sz;
    /* Don't-care blocks count here too. The check comes before the caller gets the chunk, so no
       write is started for one that runs past the partition. */
    if (r->covered > r->partition_bytes)
        return FWUP_SPARSE_OVER_PARTITION;
    /* next <= end was established above, so the subtraction cannot wrap; this keeps raw data
       inside the image's own extent of the file. */
    if (c->total_sz > r->end - next)
        return FWUP_SPARSE_READ_CHUNK;
    if (c->chunk_type == CHUNK_TYPE_RAW) {
        r->data_left = bytes_covered;
        /* Skips the header size given by the image, which may exceed the 12 bytes read, leaving
           the file at the first data byte for the data reads. */
        if (!seek_to(r->file, next + r->header.chunk_hdr_sz))
            return FWUP_SPARSE_READ_CHUNK;
    }
    return FWUP_SPARSE_OK;
}

bool fwup_sparse_blocks_match(const fwup_sparse_reader *r)
{
    return r->blocks == r->header.total_blks;
}

long fwup_sparse_read_data(fwup_sparse_reader *r, void *buffer, size_t size)
{
    if (r->data_left == 0)
        return 0;
    /* Capping at data_left keeps a read from running into the next chunk's header. */
    if (size > r->data_left)
        size = (size_t)r->data_left;
    /* A short read counts as a failure and leaves data_left unchanged, though the file position
       may have moved. */
    if (fread(buffer, 1, size, r->file) != size)
        return -1;
    r->data_left -= size;
    return (long)size;
}

static void report_block_total(const fwup_sparse_reader *r)
{
    printf("error: chunks cover %llu blocks != total_blks %u\n", (unsigned long long)r->blocks,
           (unsigned)r->header.total_blks);
}

static void notify(fwup_mmc_prog_cb callback)
{
    if (callback)
        callback(&_mmc_prog, 0);
}

/* Prints the line for a failed chunk step. */
static void report_chunk_failure(const fwup_sparse_reader *r, fwup_sparse_status status,
                                 uint32_t partition_blocks)
{
    switch (status) {
    case FWUP_SPARSE_CHUNK_SIZE:
        printf("No.%d chunk size error.\n", (int)r->chunk_number);
        print_chunk_info(&r->chunk);
        break;
    case FWUP_SPARSE_OVER_PARTITION:
        /* 2048 blocks of 512 bytes make one MiB, hence the division for the block count. */
        printf("error: sparse size %d MB is larger than partiton size %d MB.\n",
               (int)(r->covered / MIB), (int)(partition_blocks / 2048));
        print_chunk_info(&r->chunk);
        break;
    case FWUP_SPARSE_CHUNK_TYPE:
        printf("sparse: unknow chunk type %04x.\n", r->chunk.chunk_type);
        break;
    default:
        printf("%s Cannot Read Chunk Header\n", "fwup_ext4_unsparse");
        break;
    }
}

int fwup_ext4_unsparse_range(FILE *file, uint64_t end, int index, uint32_t start_block,
                             uint32_t partition_blocks, fwup_mmc_prog_cb callback)
{
    int fd = fwup_mmc_open(index, O_RDWR);
    if (fd < 0)
        return 0;
    char path[4096] = "";
    (void)mmcstore_partition_path(index, path, sizeof path);
    printf("Open Device %s\n", path);

    /* Progress is reported as a percentage, so the total is fixed at 100 and cur_block_cnt holds
       the percent. */
    _mmc_prog.tot_block_cnt = 100;
    _mmc_prog.state = YQ_MMC_PRGT_START;
    notify(callback);

    int result = 0;
    uint8_t *piece = NULL;
    const uint64_t partition_bytes = (uint64_t)partition_blocks * 512;
    off_t here = ftello(file);
    fwup_sparse_reader reader;
    fwup_sparse_status status =
        here < 0 ? FWUP_SPARSE_READ_HEADER
                 : fwup_sparse_open(&reader, file, (uint64_t)here, end, partition_bytes);
    switch (status) {
    case FWUP_SPARSE_OK:
        break;
    case FWUP_SPARSE_READ_HEADER:
        printf("%s Cannot Read Header\n", "fwup_ext4_unsparse");
        goto out;
    case FWUP_SPARSE_BLK_ALIGN:
        printf("image blk size %d is not aligned to 512Byte.\n", (int)reader.header.blk_sz);
        goto out;
    case FWUP_SPARSE_IMAGE_TOO_BIG:
        printf("partition size %d MB not enough.\n", (int)(partition_blocks / 2048));
        print_header_info(&reader.header);
        goto out;
    default:
        printf("Invalid sparse format.\n");
        goto out;
    }
    uint64_t capacity = 0;
    /* A zero block count must be refused because it is the divisor of the percentage. The start is
       compared with the capacity before being subtracted from it, so the remainder cannot wrap. */
    if (partition_blocks == 0 || mmcstore_capacity(fd, &capacity) != 0 ||
        (uint64_t)start_block * 512 > capacity ||
        capacity - (uint64_t)start_block * 512 < partition_bytes) {
        printf("partition size %d MB not enough.\n", (int)(partition_blocks / 2048));
        goto out;
    }
    piece = malloc(MIB);
    if (!piece)
        goto out;

    uint64_t block = start_block;
    int last_percent = -1;
    for (;;) {
        status = fwup_sparse_next(&reader);
        if (status == FWUP_SPARSE_END)
            break;
        if (status != FWUP_SPARSE_OK) {
            report_chunk_failure(&reader, status, partition_blocks);
            goto failed;
        }
        if (reader.chunk.chunk_type == CHUNK_TYPE_RAW) {
            /* block already includes start_block and all earlier chunks. Don't-care chunks move it
               on without writing, so whatever the partition held there stays. */
            uint64_t offset = block * 512;
            long n;
            while ((n = fwup_sparse_read_data(&reader, piece, MIB)) > 0) {
                if (mmcstore_pwrite_full(fd, piece, (size_t)n, offset) != 0) {
                    printf("EXT4 Write Error!! nwritten[%d]\n", -1);
                    goto out;
                }
                offset += (uint64_t)n;
            }
            if (n < 0) {
                printf("%s Cannot Read Chunk Header\n", "fwup_ext4_unsparse");
                goto failed;
            }
        }
        /* Exact, because the reader accepts only block sizes that are multiples of 512. */
        block += reader.bytes / 512;
        /* Covered blocks times 100 passes 32 bits above 42949672 blocks, about 20 GiB, and then
           takes the 64-bit division. With 4194304 of 8388608 blocks covered, either way gives 50. */
        uint64_t dividend = (reader.covered / 512) * 100;
        if (dividend > UINT32_MAX)
            (void)__div64_32(&dividend, partition_blocks);
        else
            dividend = (uint32_t)dividend / partition_blocks;
        int percent = (int)dividend;
        /* Reports only when the whole percent changes, so many small chunks do not each cause a
           callback. */
        if (percent != last_percent) {
            last_percent = percent;
            printf("\rWriting at %d blk# -- %3d%% complete.", (int)block, percent);
            _mmc_prog.state = YQ_MMC_PRGT_WRITING;
            _mmc_prog.cur_block_cnt = percent;
            notify(callback);
        }
    }
    printf("\n\n");
    /* The reader only rules out covering too much; this also refuses an image that ends short of
       the partition. */
    if (reader.covered != partition_bytes) {
        printf("error: partition size %d MB != ext4 image size %d MB\n",
               (int)(partition_blocks / 2048), (int)(reader.covered / MIB));
        goto failed;
    }
    if (!fwup_sparse_blocks_match(&reader)) {
        report_block_total(&reader);
        goto failed;
    }
    /* The data must be flushed before the done state is announced, since a write error may show up
       only here. */
    if (mmcstore_sync(fd) != 0) {
        printf("EXT4 Write Error!! nwritten[%d]\n", -1);
        goto failed;
    }
    printf("sparse: %d MB / %d MB.\n", (int)(reader.written / MIB), (int)(reader.covered / MIB));
    _mmc_prog.state = YQ_MMC_PRGT_DONE;
    notify(callback);
    result = 1;
    goto out;
/* Falls through into the cleanup, so the failure is announced while buffer and descriptor are
   still released; free accepts the null piece of the early exits. */
failed:
    _mmc_prog.state = YQ_MMC_PRGT_FAIL;
    notify(callback);
out:
    free(piece);
    close(fd);
    return result;
}

static uint64_t file_size_of(FILE *file)
{
    struct stat st;
    /* A size of 0 on failure leaves no room for a sparse header, so opening the image then fails. */
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0)
        return 0;
    return (uint64_t)st.st_size;
}

int fwup_ext4_unsparse(FILE *file, int index, uint32_t start_block, uint32_t partition_blocks,
                       fwup_mmc_prog_cb callback)
{
    return fwup_ext4_unsparse_range(file, file_size_of(file), index, start_block,
                                    partition_blocks, callback);
}

int fwup_mmc_write_fp_fs(FILE *file, int index, uint32_t start_block, uint32_t partition_blocks,
                         fwup_mmc_prog_cb callback)
{
    return fwup_ext4_unsparse(file, index, start_block, partition_blocks, callback);
}

uint32_t fwup_chk_crc_ext4fs_range(FILE *file, uint64_t position, uint64_t end, uint32_t crc,
                                   int index, uint32_t length, int header_flag, int img_type,
                                   int stage)
{
    (void)img_type;
    int fd = fwup_mmc_open(index, O_RDONLY);
    if (fd < 0)
        return 0xFFFFFFFFu;
    /* Every exit before the final assignment leaves this error value in place. */
    uint32_t result = 0xFFFFFFFFu;
    uint8_t *piece = NULL;
    uint64_t capacity = 0;
    fwup_sparse_reader reader;
    /* A header_flag of 0 means 64 bytes precede the sparse header in the file, the same rule by
       which the image plan derives data_offset. */
    uint64_t start = position + (header_flag == 0 ? FWUP_IMAGE_HEADER_SKIP : 0);
    /* The capacity must be obtained first, because it is the limit passed to the open on the next
       line. */
    if (mmcstore_capacity(fd, &capacity) != 0 ||
        fwup_sparse_open(&reader, file, start, end, capacity) != FWUP_SPARSE_OK) {
        printf("%s Cannot Read Header\n", "fwup_chk_crc_ext4fs");
        goto out;
    }
    (void)mmcstore_drop_cache(fd);
    piece = malloc(MIB);
    if (!piece)
        goto out;
    /* length only sizes the progress total; the bytes that enter the CRC are decided by the chunk
       headers. */
    const int32_t total = (int32_t)(((uint64_t)length + MIB - 1) / MIB);
    fwup_read_back progress = {stage, 0, total, 0};
    fwup_crc_pass pass; /* over the raw chunks' bytes, in order */
    /* Starts with length 0 because the raw total is known only after walking the chunks. The
       position counts raw bytes, not partition offsets, so gaps do not shift the progress marks. */
    fwup_crc_pass_begin(&pass, crc, 0, 0, fwup_read_back_step, &progress);
    fwup_sparse_status status;
    while ((status = fwup_sparse_next(&reader)) == FWUP_SPARSE_OK) {
        if (reader.chunk.chunk_type != CHUNK_TYPE_RAW)
            continue;
        /* Counted from the partition's first byte, so the result fits an image written from block
           0. */
        uint64_t offset = reader.out_offset;
        uint64_t left = reader.bytes;
        /* Must come before the bytes are taken, since the pass ignores anything beyond its length.
           Raw chunks are multiples of 512 bytes, so no slow tail arises. */
        fwup_crc_pass_extend(&pass, left);
        while (left > 0) {
            size_t n = left > MIB ? MIB : (size_t)left;
            if (mmcstore_pread_full(fd, piece, n, offset) != 0) {
                printf("%s Cannot Read MMC Data For CRC\n", "fwup_chk_crc_ext4fs");
                goto out;
            }
            fwup_crc_pass_take(&pass, piece, n);
            offset += n;
            left -= n;
        }
    }
    /* The loop also stops on a bad chunk; only a clean end may yield a CRC. */
    if (status != FWUP_SPARSE_END) {
        if (status == FWUP_SPARSE_CHUNK_TYPE)
            printf("sparse: unknow chunk type %04x.\n", reader.chunk.chunk_type);
        else if (status == FWUP_SPARSE_CHUNK_SIZE) {
            printf("No.%d chunk size error.\n", (int)reader.chunk_number);
            print_chunk_info(&reader.chunk);
        } else
            printf("%s Cannot Read Chunk Header\n", "fwup_chk_crc_ext4fs");
        goto out;
    }
    if (!fwup_sparse_blocks_match(&reader)) {
        report_block_total(&reader);
        goto out;
    }
    result = fwup_crc_pass_value(&pass);
out:
    free(piece);
    close(fd);
    return result;
}

uint32_t fwup_chk_crc_ext4fs(FILE *file, uint64_t position, uint32_t crc, int index,
                             uint32_t length, int header_flag, int img_type, int stage)
{
    return fwup_chk_crc_ext4fs_range(file, position, file_size_of(file), crc, index, length,
                                     header_flag, img_type, stage);
}

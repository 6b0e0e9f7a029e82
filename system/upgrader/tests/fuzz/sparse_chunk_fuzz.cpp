// Fuzz target of the sparse-image chunk reader: walks every chunk of the input
// and reads the raw data, checking that the reader never passes the image's
// end or the partition.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fwupgrade_ext4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!file)
        return 0;
    const uint64_t partition = 64ull * 1024 * 1024;
    fwup_sparse_reader reader;
    if (fwup_sparse_open(&reader, file, 0, size, partition) == FWUP_SPARSE_OK) {
        static uint8_t piece[65536];
        fwup_sparse_status status;
        while ((status = fwup_sparse_next(&reader)) == FWUP_SPARSE_OK) {
            if (reader.covered > partition || reader.chunk_start + reader.chunk.total_sz > size)
                abort();
            long n;
            uint64_t got = 0;
            while ((n = fwup_sparse_read_data(&reader, piece, sizeof piece)) > 0)
                got += (uint64_t)n;
            if (n == 0 && reader.chunk.chunk_type == CHUNK_TYPE_RAW && got != reader.bytes)
                abort();
        }
        if (status == FWUP_SPARSE_END && fwup_sparse_blocks_match(&reader) &&
            reader.covered != (uint64_t)reader.header.total_blks * reader.header.blk_sz)
            abort();
    }
    fclose(file);
    return 0;
}

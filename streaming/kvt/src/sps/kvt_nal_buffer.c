/* Bit reader and emulation-prevention removal for parameter-set parsing.
 * Every read is bounded by the valid bytes of the buffer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sps/kvt_nal_buffer.h"

/* Turns a NAL unit into an unescaped copy and reads it bit by bit, highest bit first.
   kvt_nal_rbsp_new fills a raw buffer, decode_nul_rbsp strips it into a second one, and the
   parsers then read that through read_bit, on which the other readers are built. The step to the
   next byte waits until a bit is wanted from it. Overrun is never cleared by a read, so a parser
   can check it once after many fields. */
uint32_t read_bit(nal_buffer_t *buf)
{
    if (buf->bitpos == 0) {
        buf->pos++;
        buf->bitpos = 8;
    }
    if (buf->pos >= buf->posmax) {
        if (!buf->overrun)
            printf("Error - !!! nal buffer overrun !!!\n");
        buf->overrun = 1;
        return 0;
    }
    buf->bitpos--;
    return (buf->data[buf->pos] >> buf->bitpos) & 1u;
}

uint64_t read_bits64(nal_buffer_t *buf, int n)
{
    uint64_t value = 0;
    for (int i = 0; i < n && i < 64; i++)
        value = (value << 1) | read_bit(buf);
    return value;
}

uint32_t read_bits(nal_buffer_t *buf, int n)
{
    return (uint32_t)read_bits64(buf, n > 32 ? 32 : n);
}

void skip_bits(nal_buffer_t *buf, int n)
{
    for (int i = 0; i < n && !buf->overrun; i++)
        read_bit(buf);
}

uint32_t read_uev(nal_buffer_t *buf)
{
    int zeros = 0;
    while (read_bit(buf) == 0) {
        if (buf->overrun)
            return 0;
        /* A 32nd leading zero is refused, so the largest result is 2^32 - 2 and fits the return
           type. */
        if (++zeros > 31) {
            buf->overrun = 1;
            return 0;
        }
    }
    /* The bits 00101 have two leading zeros and the suffix 01, giving 4 - 1 + 1 = 4. */
    return (uint32_t)((1ull << zeros) - 1 + read_bits64(buf, zeros));
}

/* Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2. */
int32_t read_sev(nal_buffer_t *buf)
{
    uint32_t k = read_uev(buf);
    if (k & 1u)
        return (int32_t)((k + 1) / 2);
    return -(int32_t)(k / 2);
}

/* Drops the rest of a partly read byte; the next read_bit then moves on. An untouched byte stays
   where it is. */
void align_to_byte(nal_buffer_t *buf)
{
    if (buf->bitpos != 8 && buf->bitpos != 0)
        buf->bitpos = 0;
}

int copy_to_nal_buf(nal_buffer_t *buf, unsigned char byte)
{
    if (buf->posmax >= NAL_BUFFER_MAX) {
        printf("\nNAL unit is too big. NAL_BUFFER_MAX need to be increased to fix.\n at %s, line %d.\n",
               __FILE__, __LINE__);
        return -1;
    }
    buf->data[buf->posmax++] = byte;
    return 0;
}

void decode_nul_rbsp(const nal_buffer_t *in, nal_buffer_t *out)
{
    /* State counts zeros held back until the next nonzero byte shows whether they precede an
       escape: 00 00 03 01 comes out as 00 00 01. */
    int state = 0;
    int extra_zero = 0;

    /* Resetting the reader here lets callers pass an uninitialised out buffer. */
    out->pos = 0;
    out->bitpos = 8;
    out->posmax = 0;
    out->overrun = 0;
    for (int i = 0; i < in->posmax; i++) {
        unsigned char byte = in->data[i];
        switch (state) {
        case 0:
            if (byte == 0)
                state = 1;
            else
                copy_to_nal_buf(out, byte);
            break;
        case 1:
            if (byte == 0) {
                state = 2;
            } else {
                copy_to_nal_buf(out, 0);
                copy_to_nal_buf(out, byte);
                state = 0;
            }
            break;
        default:
            if (byte == 0) {
                extra_zero = 1;
                break;
            }
            copy_to_nal_buf(out, 0);
            copy_to_nal_buf(out, 0);
            if (extra_zero)
                copy_to_nal_buf(out, 0);
            if (byte != 3)
                copy_to_nal_buf(out, byte);
            extra_zero = 0;
            state = 0;
            break;
        }
    }
}

void kvt_nal_load_rbsp(const unsigned char *src, int len, nal_buffer_t *scratch, nal_buffer_t *out)
{
    memset(scratch, 0, sizeof *scratch);
    /* Input beyond NAL_BUFFER_MAX is cut off, and the part that fitted is still unescaped. */
    for (int i = 0; i < len; i++) {
        if (copy_to_nal_buf(scratch, src[i]) != 0)
            break;
    }
    decode_nul_rbsp(scratch, out);
}

nal_buffer_t *kvt_nal_rbsp_new(const unsigned char *src, int len)
{
    nal_buffer_t *raw = malloc(sizeof *raw);
    nal_buffer_t *rbsp = malloc(sizeof *rbsp);
    if (raw && rbsp)
        kvt_nal_load_rbsp(src, len, raw, rbsp);
    free(raw);
    /* Without raw, rbsp was never filled and must not be returned. If only rbsp failed, the final
       return already gives NULL. */
    if (!raw) {
        free(rbsp);
        return NULL;
    }
    return rbsp;
}

void dump_nal_buffer(const nal_buffer_t *buf)
{
    for (int i = 0; i < buf->posmax; i++) {
        if (i % 16 == 0)
            printf("%s\t%04x:  ", i ? "\n" : "", i);
        printf("%02x ", buf->data[i]);
    }
    printf("\n");
}

/* Bounded bit reader over a NAL unit copy, with removal of emulation-
 * prevention bytes; shared by the H.264 and H.265 parameter-set parsers. */
#ifndef KVT_NAL_BUFFER_H
#define KVT_NAL_BUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAL_BUFFER_MAX 10240
#define KVT_INTERNAL __attribute__((visibility("hidden")))

typedef struct {
    int32_t pos;     /* byte position */
    int32_t bitpos;  /* bits left in the current byte; 8 = none used */
    int32_t posmax;  /* number of valid bytes */
    int32_t overrun; /* set once a read went past posmax */
    unsigned char data[NAL_BUFFER_MAX];
} nal_buffer_t;

/* Reads past the end return zero bits, set overrun and print one message. */
KVT_INTERNAL uint32_t read_bit(nal_buffer_t *buf);
KVT_INTERNAL uint32_t read_bits(nal_buffer_t *buf, int n);
KVT_INTERNAL uint64_t read_bits64(nal_buffer_t *buf, int n);
/* Exp-Golomb ue(v) / se(v); a code longer than 32 bits counts as overrun. */
KVT_INTERNAL uint32_t read_uev(nal_buffer_t *buf);
KVT_INTERNAL int32_t read_sev(nal_buffer_t *buf);
KVT_INTERNAL void skip_bits(nal_buffer_t *buf, int n);
KVT_INTERNAL void align_to_byte(nal_buffer_t *buf);
/* Appends one byte; at NAL_BUFFER_MAX bytes the byte is dropped with a
 * message. 0, or -1 when dropped. */
KVT_INTERNAL int copy_to_nal_buf(nal_buffer_t *buf, unsigned char byte);
/* Copies in's bytes to out without emulation-prevention bytes; out's posmax
 * is the count written, its reader at the start. */
KVT_INTERNAL void decode_nul_rbsp(const nal_buffer_t *in, nal_buffer_t *out);
/* Loads len bytes of src into a zeroed buffer and unescapes them into out. */
KVT_INTERNAL void kvt_nal_load_rbsp(const unsigned char *src, int len, nal_buffer_t *scratch,
                                    nal_buffer_t *out);
/* New buffer holding len bytes of src unescaped, reader at the start; the
 * caller frees it with free(). NULL when memory is short. */
KVT_INTERNAL nal_buffer_t *kvt_nal_rbsp_new(const unsigned char *src, int len);
KVT_INTERNAL void dump_nal_buffer(const nal_buffer_t *buf);

#ifdef __cplusplus
}
#endif

#endif

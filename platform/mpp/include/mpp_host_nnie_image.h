/* Network image format of the host NNIE stand-in (all words little-endian).
 * The packer in tools/ writes it; HI_MPI_SVP_NNIE_LoadModel reads it.
 *
 *   offset  size  field
 *   0       8     magic "HNNIMG1\0"
 *   8       4     total size in bytes, trailing padding included (at most
 *                 the size of the buffer handed to LoadModel)
 *   12      4     input node count of segment 0 (1..16)
 *   16      4     output node count of segment 0 (1..16)
 *   20      4     temporary-buffer size in bytes (at least 1)
 *   24      4     op count (0..MPP_NNIE_IMAGE_MAX_OPS)
 *   28      4     constant count (signed 32-bit values)
 *   32      52 x (inputs + outputs)  node records, inputs first:
 *                 blob type, width, height, channels, node id (u32 each),
 *                 name (32 bytes, NUL-padded)
 *   ...     64 x ops   op records: op code, then 15 argument words
 *   ...     4 x constants
 *   ...     padding up to the total size (never read)
 *
 * Inputs are U8 or S32 blobs; outputs S32 or VEC_S32 (a vector node has
 * height 1 and channels 1, its width being the dimension). Every output is
 * zeroed, then the ops run in order once per image of the pass. Element
 * (c, y, x) of a node is its plane c, row y, column x. Products are formed in
 * 64 bits and saturated to 32 bits on store. Outputs are read by the models as
 * fixed point with 12 fraction bits, so scale 4096 carries an input byte
 * value v over as v.
 *
 *   op  name        arguments
 *   1   FILL        out, value: every element of out = value
 *   2   CONST       out, first: element k of out (in c, y, x order) =
 *                   constant[first + k]
 *   3   COPY        in, out, in_c, in_y, in_x, out_c, out_y, out_x, width,
 *                   height, channels, scale, offset: a box of the input
 *                   times scale plus offset into a box of the output
 *   4   WINDOW_SUM  in, out, win_w, win_h, scale, offset: out(c, y, x) =
 *                   scale x the sum of in(c, y*win_h + i, x*win_w + j) over
 *                   the window, plus offset; channels and the grid are the
 *                   output's, windows must lie inside the input
 *   5   LINEAR      in, out, weights, bias, shift: with the input flattened
 *                   to N values and the output to M, out[m] = (constant[bias
 *                   + m] + sum_n constant[weights + m*N + n] x in[n]) >> shift
 *
 * Anything else (bad magic, counts, types, zero or oversized shapes, node or
 * constant references or boxes out of range, sizes past the buffer) is
 * refused at load with HI_ERR_SVP_NNIE_ILLEGAL_PARAM. */
#ifndef MPP_HOST_NNIE_IMAGE_H
#define MPP_HOST_NNIE_IMAGE_H

#ifdef __cplusplus
extern "C" {
#endif

#define MPP_NNIE_IMAGE_MAGIC "HNNIMG1"
#define MPP_NNIE_IMAGE_MAGIC_LEN 8
#define MPP_NNIE_IMAGE_HEADER_SIZE 32
#define MPP_NNIE_IMAGE_NODE_SIZE 52
#define MPP_NNIE_IMAGE_NAME_LEN 32
#define MPP_NNIE_IMAGE_OP_SIZE 64
#define MPP_NNIE_IMAGE_OP_ARGS 15
#define MPP_NNIE_IMAGE_MAX_OPS 4096
/* Largest node side (wide enough for vector nodes such as a search gallery)
   and channel count, and elements per node. */
#define MPP_NNIE_IMAGE_MAX_SIDE (1024u * 1024u)
#define MPP_NNIE_IMAGE_MAX_CHANNELS 4096
#define MPP_NNIE_IMAGE_MAX_ELEMENTS (64u * 1024u * 1024u)

enum {
    MPP_NNIE_OP_FILL = 1,
    MPP_NNIE_OP_CONST = 2,
    MPP_NNIE_OP_COPY = 3,
    MPP_NNIE_OP_WINDOW_SUM = 4,
    MPP_NNIE_OP_LINEAR = 5,
};

#ifdef __cplusplus
}
#endif

#endif /* MPP_HOST_NNIE_IMAGE_H */

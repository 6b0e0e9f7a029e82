/* H.265 sequence parameter set: picture size inside the conformance
 * window, parsed from an unescaped, bounded copy of the unit. */
#include <stdint.h>
#include <stdlib.h>

#include "sps/kvt_nal_buffer.h"
#include "kvt_sps.h"

/* Walks an H.265 sequence parameter set up to the conformance window and reports the size left
   inside it. The public function makes an unescaped heap copy, hands it to parse_sps and frees it
   whatever the result. The input must include the two-byte NAL header. Fields follow each other
   without markers, so profile_tier_level has to consume its exact bit count or every later value
   shifts. */
static const uint32_t hevc_sub_width_c[4] = {1, 2, 2, 1};
static const uint32_t hevc_sub_height_c[4] = {1, 2, 1, 1};

/* Skips profile_tier_level(1, max_sub_layers_minus1). */
KVT_INTERNAL void profile_tier_level(nal_buffer_t *buf, int max_sub_layers_minus1)
{
    int profile_present[8] = {0}, level_present[8] = {0};

    skip_bits(buf, 2 + 1 + 5); /* profile space, tier, profile idc */
    skip_bits(buf, 32);        /* compatibility flags */
    skip_bits(buf, 4);         /* progressive, interlaced, non-packed, frame-only */
    skip_bits(buf, 32 + 12);   /* reserved */
    skip_bits(buf, 8);         /* general_level_idc */
    for (int i = 0; i < max_sub_layers_minus1; i++) {
        profile_present[i] = (int)read_bit(buf);
        level_present[i] = (int)read_bit(buf);
    }
    /* The flag pairs are padded to eight once there is a sub-layer: with 2, the 4 flag bits and 6
       skips of 2 make 16 bits. */
    if (max_sub_layers_minus1 > 0) {
        for (int i = max_sub_layers_minus1; i < 8; i++)
            skip_bits(buf, 2);
    }
    for (int i = 0; i < max_sub_layers_minus1; i++) {
        if (profile_present[i])
            skip_bits(buf, 88);
        if (level_present[i])
            skip_bits(buf, 8);
    }
}

static int parse_sps(nal_buffer_t *buf, unsigned int *p_w, unsigned int *p_h)
{
    skip_bits(buf, 16); /* NAL unit header */
    skip_bits(buf, 4);  /* sps_video_parameter_set_id */
    /* Three bits give at most 7, which keeps the sub-layer loops inside their arrays of 8. */
    int max_sub_layers_minus1 = (int)read_bits(buf, 3);
    read_bit(buf);      /* sps_temporal_id_nesting_flag */
    profile_tier_level(buf, max_sub_layers_minus1);
    read_uev(buf);      /* sps_seq_parameter_set_id */
    uint32_t chroma_format_idc = read_uev(buf);
    /* Also bounds the index into the two chroma tables below. */
    if (chroma_format_idc > 3)
        return -1;
    if (chroma_format_idc == 3)
        read_bit(buf);  /* separate_colour_plane_flag */
    uint32_t width = read_uev(buf);
    uint32_t height = read_uev(buf);
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (read_bit(buf)) { /* conformance_window_flag */
        left = (uint64_t)read_uev(buf) * hevc_sub_width_c[chroma_format_idc];
        right = (uint64_t)read_uev(buf) * hevc_sub_width_c[chroma_format_idc];
        top = (uint64_t)read_uev(buf) * hevc_sub_height_c[chroma_format_idc];
        bottom = (uint64_t)read_uev(buf) * hevc_sub_height_c[chroma_format_idc];
    }
    /* The 64-bit offsets cannot wrap, and a window that leaves no picture is refused, so the
       subtractions stay positive. For 4:2:0, height 1088 with a bottom offset of 4 gives 1088 - 8
       = 1080. */
    if (buf->overrun || left + right >= width || top + bottom >= height)
        return -1;
    *p_w = (unsigned int)(width - left - right);
    *p_h = (unsigned int)(height - top - bottom);
    return 0;
}

int h265_get_resolution(const unsigned char *p_sps, int p_sps_len, unsigned int *p_w,
                        unsigned int *p_h)
{
    if (!p_sps || p_sps_len <= 0 || !p_w || !p_h)
        return -1;
    nal_buffer_t *rbsp = kvt_nal_rbsp_new(p_sps, p_sps_len);
    int result = rbsp ? parse_sps(rbsp, p_w, p_h) : -1;
    free(rbsp);
    return result;
}

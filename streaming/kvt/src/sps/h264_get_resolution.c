/* H.264 sequence parameter set: picture size after frame cropping, and the
 * slice type of a slice header. Parsed from an unescaped, bounded copy. */
#include <stdint.h>
#include <stdlib.h>

#include "sps/kvt_nal_buffer.h"
#include "kvt_sps.h"

/* Profiles whose SPS carries chroma_format_idc and the fields after it. */
static int profile_has_chroma_info(uint32_t profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144:
        return 1;
    default:
        return 0;
    }
}

/* Moves the reader past one list without storing it. Once next_scale becomes 0, the remaining
   entries repeat last_scale and take no bits, so fewer than size deltas may be read. */
static void skip_scaling_list(nal_buffer_t *buf, int size)
{
    int last_scale = 8, next_scale = 8;
    for (int j = 0; j < size && !buf->overrun; j++) {
        if (next_scale != 0) {
            int32_t delta_scale = read_sev(buf);
            /* The 64-bit sum holds any delta read_sev can return. The remainder keeps its sign in
               C, so a negative one is folded into 0..255 next: last 8 with delta -300 gives -36,
               then 220. */
            next_scale = (int)(((int64_t)last_scale + delta_scale + 256) % 256);
            if (next_scale < 0)
                next_scale += 256;
        }
        last_scale = next_scale == 0 ? last_scale : next_scale;
    }
}

/* Expects the reader at profile_idc, after the NAL header byte. Fields vary in length, so even
   unused ones must be read in order; width and height are written only on success. */
static int parse_sps(nal_buffer_t *buf, int *width, int *height)
{
    uint32_t profile_idc = read_bits(buf, 8);
    skip_bits(buf, 8); /* constraint_set0..5 flags, reserved bits */
    skip_bits(buf, 8); /* level_idc */
    read_uev(buf);     /* seq_parameter_set_id */

    /* Profiles that do not carry the field mean 4:2:0, and the cropping steps below depend on this
       value. */
    uint32_t chroma_format_idc = 1;
    if (profile_has_chroma_info(profile_idc)) {
        chroma_format_idc = read_uev(buf);
        if (chroma_format_idc > 3)
            return -1;
        if (chroma_format_idc == 3)
            read_bit(buf); /* separate_colour_plane_flag */
        read_uev(buf);     /* bit_depth_luma_minus8 */
        read_uev(buf);     /* bit_depth_chroma_minus8 */
        read_bit(buf);     /* qpprime_y_zero_transform_bypass_flag */
        if (read_bit(buf)) { /* seq_scaling_matrix_present_flag */
            /* 4:4:4 carries six 8x8 lists instead of two, after the six 4x4 ones. */
            int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !buf->overrun; i++) {
                if (read_bit(buf))
                    skip_scaling_list(buf, i < 6 ? 16 : 64);
            }
        }
    }

    read_uev(buf); /* log2_max_frame_num_minus4 */
    uint32_t poc_type = read_uev(buf);
    if (poc_type == 0) {
        read_uev(buf); /* log2_max_pic_order_cnt_lsb_minus4 */
    } else if (poc_type == 1) {
        read_bit(buf);  /* delta_pic_order_always_zero_flag */
        read_sev(buf);  /* offset_for_non_ref_pic */
        read_sev(buf);  /* offset_for_top_to_bottom_field */
        uint32_t cycle = read_uev(buf);
        if (cycle > 255)
            return -1;
        for (uint32_t i = 0; i < cycle && !buf->overrun; i++)
            read_sev(buf); /* offset_for_ref_frame */
    }
    read_uev(buf); /* num_ref_frames */
    read_bit(buf); /* gaps_in_frame_num_value_allowed_flag */
    uint32_t width_mbs_minus1 = read_uev(buf);
    uint32_t height_map_units_minus1 = read_uev(buf);
    uint32_t frame_mbs_only = read_bit(buf);
    if (!frame_mbs_only)
        read_bit(buf); /* mb_adaptive_frame_field_flag */
    read_bit(buf);     /* direct_8x8_inference_flag */
    uint32_t cropping = read_bit(buf);
    uint32_t crop[4] = {0, 0, 0, 0}; /* left, right, top, bottom */
    if (cropping) {
        for (int i = 0; i < 4; i++)
            crop[i] = read_uev(buf);
    }
    /* One check covers all the reads above: past the end they return zeros, which would otherwise
       pass as real field values. */
    if (buf->overrun)
        return -1;

    int64_t full_w = 16 * ((int64_t)width_mbs_minus1 + 1);
    /* With frame_mbs_only 0 a map unit covers two macroblock rows of the frame, hence the
       doubling. Values 119 and 67 with frame_mbs_only 1 give 1920x1088. */
    int64_t full_h = 16 * ((int64_t)height_map_units_minus1 + 1) * (2 - (int64_t)frame_mbs_only);
    if (full_w > INT32_MAX || full_h > INT32_MAX)
        return -1;
    int64_t w = full_w, h = full_h;
    if (cropping) {
        int64_t step_x = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
        /* Vertical crop units double for 4:2:0 and again for field coding. A 4:2:0 frame has step
           2, so a bottom crop of 4 turns 1088 into 1080; with fields the step is 4 and a crop of 2
           does the same. */
        int64_t step_y = (2 - (int64_t)frame_mbs_only) * (chroma_format_idc == 1 ? 2 : 1);
        w = full_w - step_x * ((int64_t)crop[0] + crop[1]);
        h = full_h - step_y * ((int64_t)crop[2] + crop[3]);
        /* Offsets that would leave no picture are ignored and the uncropped size is reported. */
        if (w <= 0 || h <= 0) {
            w = full_w;
            h = full_h;
        }
    }
    *width = (int)w;
    *height = (int)h;
    return 0;
}

int h264_get_resolution(const unsigned char *src, int src_len, int *width, int *height)
{
    if (!src || src_len <= 0 || !width || !height)
        return -1;
    nal_buffer_t *rbsp = kvt_nal_rbsp_new(src, src_len);
    int result = rbsp ? parse_sps(rbsp, width, height) : -1;
    free(rbsp);
    return result;
}

/* Expects src after the NAL header byte. The type is also the return value, so p_slice_type may be
   NULL; on failure it is left untouched. Values 5..9 are returned as coded, not folded onto 0..4. */
int h264_get_slice_type(const unsigned char *src, int src_len, int *p_slice_type)
{
    if (!src || src_len <= 0)
        return -1;
    /* The two fields sit within the first few bytes; 16 covers any legal
     * first_mb_in_slice and slice_type. */
    nal_buffer_t *rbsp = kvt_nal_rbsp_new(src, src_len < 16 ? src_len : 16);
    if (!rbsp)
        return -1;
    int result = -1;
    read_uev(rbsp); /* first_mb_in_slice */
    uint32_t slice_type = read_uev(rbsp);
    if (!rbsp->overrun && slice_type <= 9) {
        result = (int)slice_type;
        if (p_slice_type)
            *p_slice_type = result;
    }
    free(rbsp);
    return result;
}

/* Picture size from H.264 and H.265 sequence parameter sets. Every read is
 * bounded by the given length; emulation-prevention bytes are removed
 * first. No state; safe from any thread. */
#ifndef KVT_SPS_H
#define KVT_SPS_H

#ifdef __cplusplus
extern "C" {
#endif

/* src: the SPS from profile_idc on (after the 1-byte NAL header), src_len
 * bytes. Writes the cropped picture size and returns 0; returns -1 and
 * writes nothing when the SPS is truncated or malformed. */
int h264_get_resolution(const unsigned char *src, int src_len, int *width, int *height);

/* src: a slice from the byte after its NAL header. Returns slice_type (and
 * stores it in *p_slice_type when given), or -1 when truncated. */
int h264_get_slice_type(const unsigned char *src, int src_len, int *p_slice_type);

/* p_sps: the SPS NAL unit from its 2-byte header, p_sps_len bytes. Writes
 * the conformance-window size and returns 0; -1 and nothing written when
 * the SPS is truncated or malformed. */
int h265_get_resolution(const unsigned char *p_sps, int p_sps_len, unsigned int *p_w,
                        unsigned int *p_h);

#ifdef __cplusplus
}
#endif

#endif

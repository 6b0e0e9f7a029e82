/* SEED-128 camera streams: which bytes of a NAL unit are enciphered, and
 * their in-place decryption with a session's round-key table (made by
 * kvt_util_create_roundkey). The block cipher itself is the shared SEED
 * implementation, exported by libkvt as SeedRoundKey/SeedEncrypt/
 * SeedDecrypt. No state; safe from any thread. */
#ifndef KVT_SEED128_H
#define KVT_SEED128_H

#include <stdint.h>

#include "seed_cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_SEED128_BLOCK 16

/* A whole H.264 NAL unit (1-byte header first, len bytes): SPS and PPS get
 * every whole block after the header decrypted, IDR and non-IDR slices the
 * first block; nothing when fewer than 16 bytes follow the header. Returns
 * the number of blocks decrypted. */
int kvt_seed128_decrypt_h264_nal(const uint32_t *round_key, unsigned char *nal, int len);

/* The same for a whole H.265 NAL unit (2-byte header): SPS (33) and PPS (34)
 * every whole block, slice units (0-31) the first block. */
int kvt_seed128_decrypt_h265_nal(const uint32_t *round_key, unsigned char *nal, int len);

/* Start fragment of a fragmented slice: data is the fragment's payload
 * after the FU headers (len bytes), nal_type the type from the FU header.
 * Decrypts the first block when the unit is a slice (H.264: 1 or 5; H.265:
 * 0-31) and a whole block is present. codec is KVT_VIDEO_CODEC_H264 or
 * KVT_VIDEO_CODEC_H265. Returns the number of blocks decrypted. */
int kvt_seed128_decrypt_fu_start(const uint32_t *round_key, int codec, int nal_type,
                                 unsigned char *data, int len);

#ifdef __cplusplus
}
#endif

#endif

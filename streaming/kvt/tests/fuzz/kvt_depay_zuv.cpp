// Fuzz target of the vendor payload depacketiser: packet sequences of any shape.
#include "depay_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_depay(data, size, kvt_zuv_process_rtp, KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264, 98);
}

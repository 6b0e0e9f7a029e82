// Fuzz target of the H.264 depacketiser: packet sequences of any shape.
#include "depay_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_depay(data, size, kvt_h264_process_rtp, KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264, 96);
}

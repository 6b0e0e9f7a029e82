// Fuzz target of the G.711 mu-law depacketiser: packet sequences of any shape.
#include "depay_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_depay(data, size, kvt_mulaw_process_rtp, KVT_TRACK_TYPE_AUDIO, KVT_AUDIO_CODEC_G711, 0);
}

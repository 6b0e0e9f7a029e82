// RTP timestamps of frame objects: the first frame asked fixes the base at
// 90000; video counts at 90 kHz and audio at 8 kHz from there, modulo 2^32.
// Its own program, since the base is fixed once per process.
#include <gtest/gtest.h>

#include "rtsvctl.h"

namespace {

uint32_t rtp_of(int kind, uint64_t time_ms)
{
    void *frame = rtsvctl_frame_alloc("x", 1, kind, time_ms);
    RTSV_FRAME_INFO info{};
    rtsvctl_frame_get_info(frame, &info);
    rtsvctl_frame_unref(frame);
    return info.rtp_timestamp;
}

TEST(RtpTime, BaseThenNinetyAndEightKilohertz)
{
    const uint64_t base = 5000000;
    EXPECT_EQ(rtp_of(RTSVCTL_KIND_I, base), 90000u);
    EXPECT_EQ(rtp_of(RTSVCTL_KIND_P, base + 1000), 180000u);
    EXPECT_EQ(rtp_of(RTSVCTL_KIND_AUDIO, base + 1000), 98000u);
    EXPECT_EQ(rtp_of(RTSVCTL_KIND_META, base + 40), 90000u + 3600u);
    // Earlier than the base and far later both wrap modulo 2^32.
    EXPECT_EQ(rtp_of(RTSVCTL_KIND_P, base - 1000), 0u);
    EXPECT_EQ(rtp_of(RTSVCTL_KIND_P, base + 47721858), static_cast<uint32_t>(90000ull + 90ull * 47721858));
}

TEST(RtpTime, FrameObjectCopiesItsBytes)
{
    char bytes[] = "abc";
    void *frame = rtsvctl_frame_alloc(bytes, 3, RTSVCTL_KIND_P, 1);
    bytes[0] = 'z';
    EXPECT_EQ(std::string(static_cast<char *>(rtsvctl_frame_get_data(frame)), 3), "abc");
    rtsvctl_frame_ref(frame);
    rtsvctl_frame_unref(frame);
    rtsvctl_frame_unref(frame);
}

} // namespace

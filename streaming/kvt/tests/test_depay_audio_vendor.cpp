// G.711 mu-law from GStreamer's rtppcmupay and the vendor payload on
// hand-built packets: what arrives, how frames are described and timed,
// and what a loss costs.
#include <gtest/gtest.h>

#include <cstring>

#include "depay_harness.h"
#include "rtp/kvt_depay.h"
#include "kvt_util.h"

using depay::Bytes;
using depay::Frame;
using depay::Session;
using depay::rtp_packet;

namespace {

// The session accepts payload type 0, its third argument, which is why the packets built by hand
// below carry 0 when they are meant to get through.
class Mulaw : public ::testing::Test {
protected:
    void SetUp() override { kvt_util_set_debug_mode(KVT_DEBUG_NONE, nullptr, 0); }
    Session s{KVT_TRACK_TYPE_AUDIO, KVT_AUDIO_CODEC_G711, 0};
};

TEST_F(Mulaw, StreamFromRtppcmupayArrivesWhole)
{
    // The tee hands the same encoded bytes to both sinks, so the raw branch is the reference for
    // what the RTP branch must rebuild. The queue behind each tee pad gives the branch its own
    // thread; without it one sink could block the other while the pipeline starts. Mu-law is one
    // byte per sample, so 20 buffers of 800 samples give 16000 bytes.
    auto out = depay::run_pipeline(
        "audiotestsrc num-buffers=20 samplesperbuffer=800 ! "
        "audio/x-raw,rate=8000,channels=1,format=S16LE ! mulawenc ! tee name=t "
        "t. ! queue ! appsink name=raw sync=false "
        "t. ! queue ! rtppcmupay ! appsink name=rtp sync=false",
        {"raw", "rtp"});
    const std::vector<Bytes> &rtp = out["rtp"];
    Bytes raw;
    for (const Bytes &b : out["raw"])
        raw.insert(raw.end(), b.begin(), b.end());
    ASSERT_EQ(raw.size(), 20u * 800);
    // The payloader marks only the first packet of the talkspurt.
    ASSERT_GT(rtp.size(), 1u);
    EXPECT_TRUE(rtp[0][1] & 0x80);
    EXPECT_FALSE(rtp[1][1] & 0x80);

    s.feed_all(kvt_mulaw_process_rtp, rtp);
    std::vector<Frame> frames = s.take_frames();
    // One frame per packet, although only the first packet is marked: the marker does not end a
    // frame for this codec.
    ASSERT_EQ(frames.size(), rtp.size());
    EXPECT_EQ(depay::join(frames), raw);
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].info.track_type, KVT_TRACK_TYPE_AUDIO);
        EXPECT_EQ(frames[i].info.codec_type, KVT_AUDIO_CODEC_G711);
        // At 8000 Hz a millisecond is eight one-byte samples, so a frame's size divided by 8 is
        // its duration, and the next frame must start exactly that much later.
        EXPECT_EQ(frames[i].info.timestamp - frames[i - 1].info.timestamp,
                  (int64_t)frames[i - 1].data.size() / 8)
            << "frame " << i;
    }

    // A lost packet costs that packet only; the clock steps over the gap.
    Session lossy(KVT_TRACK_TYPE_AUDIO, KVT_AUDIO_CODEC_G711, 0);
    std::vector<Bytes> with_loss = rtp;
    // Only the element is removed and the other packets keep their sequence numbers and time
    // stamps, so the session sees a real gap. From index 5 on, got[i] corresponds to frames[i +
    // 1].
    with_loss.erase(with_loss.begin() + 5);
    lossy.feed_all(kvt_mulaw_process_rtp, with_loss);
    std::vector<Frame> got = lossy.take_frames();
    ASSERT_EQ(got.size(), rtp.size() - 1);
    EXPECT_EQ(got[5].data, frames[6].data);
    // The step from got[4] to got[5] spans two packets, because the time comes from the RTP time
    // stamp and not from a count of the bytes received.
    EXPECT_EQ(got[5].info.timestamp - got[4].info.timestamp,
              frames[6].info.timestamp - frames[4].info.timestamp);
}

TEST_F(Mulaw, OnlyPayloadTypeZeroMakesFrames)
{
    // Payload type 8 is dropped even with the marker set, while the unmarked packet of type 0
    // makes a frame.
    s.feed(kvt_mulaw_process_rtp, rtp_packet(1, 0, true, Bytes(160, 0xFF), 8));
    s.feed(kvt_mulaw_process_rtp, rtp_packet(2, 160, false, Bytes(160, 0x7F), 0));
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, Bytes(160, 0x7F));
}

TEST_F(Mulaw, ClockRunsAt8000Hz)
{
    int64_t before = kvt_get_timestamp();
    // 160 ticks are 20 ms. The time stamps are 4294967000, 4294967160 and then 24, since the third
    // sum passes 2^32; the clock has to take that difference modulo 2^32 to go on by 20 ms.
    for (uint16_t i = 0; i < 3; i++)
        s.feed(kvt_mulaw_process_rtp, rtp_packet(i, 4294967000u + 160u * i, i == 0, Bytes(160, 1), 0));
    int64_t after = kvt_get_timestamp();
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 3u);
    // With no sender report the first frame is stamped from the local clock, so it must lie
    // between the two readings.
    EXPECT_GE(frames[0].info.timestamp, before);
    EXPECT_LE(frames[0].info.timestamp, after);
    EXPECT_EQ(frames[1].info.timestamp, frames[0].info.timestamp + 20);
    EXPECT_EQ(frames[2].info.timestamp, frames[0].info.timestamp + 40);  // across the wrap
}

// A vendor frame: the 32-byte header, then body_len bytes of media.
Bytes vendor_frame(int frame_type, int codec, int resolution, uint32_t seconds, int fraction,
                   size_t body_len)
{
    // The body's 0x77 differs from the cleared header, so a byte moved from one to the other shows
    // up when whole frames are compared.
    Bytes f(32 + body_len, 0x77);
    memset(f.data(), 0, 32);
    f[1] = (uint8_t)codec;
    f[8] = (uint8_t)frame_type;
    // This byte counts steps of 5 ms: a value of 100 with 1700000000 seconds is expected back as
    // 1700000000500 ms.
    f[9] = (uint8_t)fraction;
    f[10] = (uint8_t)resolution;
    f[12] = (uint8_t)(seconds >> 24);
    f[13] = (uint8_t)(seconds >> 16);
    f[14] = (uint8_t)(seconds >> 8);
    f[15] = (uint8_t)seconds;
    return f;
}

// The RTP time stamp stays 0 in these tests. Frame times come from the seconds and fraction in the
// vendor header instead.
class Vendor : public ::testing::Test {
protected:
    void SetUp() override { kvt_util_set_debug_mode(KVT_DEBUG_NONE, nullptr, 0); }
    // The frame in packets of at most chunk bytes, the last one marked.
    void send(const Bytes &frame, size_t chunk)
    {
        // With a chunk of 1000, a frame of 3032 bytes goes out as 1000, 1000, 1000 and 32 bytes,
        // and only the last packet is marked. The counter seq runs on between calls, so frames
        // sent one after another show no gap.
        for (size_t pos = 0; pos < frame.size(); pos += chunk) {
            size_t n = std::min(chunk, frame.size() - pos);
            Bytes part(frame.begin() + pos, frame.begin() + pos + n);
            s.feed(kvt_zuv_process_rtp, rtp_packet(seq++, 0, pos + n == frame.size(), part, 98));
        }
    }
    Session s{KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264, 98};
    uint16_t seq = 500;
};

TEST_F(Vendor, FramesAreDescribedFromTheirHeader)
{
    // The size follows the resolution code for video only: code 141 gives 1920x1080 for the key
    // frame but 0x0 for audio. A codec without a mapping yields -1, yet the frame is still
    // delivered.
    struct Case {
        const char *name;
        int frame_type, codec, resolution;
        int track_type, codec_type, width, height, is_idr;
    } cases[] = {
        {"key frame 1080p", 1, 8, 141, KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264, 1920, 1080, 1},
        {"predicted 2304x1296", 0, 1, 164, KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264, 2304, 1296, 0},
        {"NTSC 2CIF has no size", 0, 2, 2, KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264, 0, 0, 0},
        {"MPEG-4", 1, 5, 140, KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_MJPEG, 1280, 720, 1},
        {"JPEG is unknown", 1, 3, 226, KVT_TRACK_TYPE_VIDEO, -1, 3840, 2160, 1},
        {"audio", 10, 0, 141, KVT_TRACK_TYPE_AUDIO, KVT_AUDIO_CODEC_G711, 0, 0, 0},
        {"metadata", 20, 12, 0, KVT_TRACK_TYPE_META, 0, 0, 0, 0},
        {"end marker", 4, 14, 0, KVT_TRACK_TYPE_NONE, -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = vendor_frame(c.frame_type, c.codec, c.resolution, 1700000000, 100, 3000);
        send(frame, 1000);
        // The cases share one session, so the single frame taken here also shows that the case
        // before left nothing behind.
        std::vector<Frame> frames = s.take_frames();
        ASSERT_EQ(frames.size(), 1u);
        const KVT_FRAME_INFO &info = frames[0].info;
        EXPECT_EQ(frames[0].data, frame);
        EXPECT_EQ(info.frame_data_len, (int)frame.size());
        EXPECT_EQ(info.track_type, c.track_type);
        EXPECT_EQ(info.codec_type, c.codec_type);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.is_idr_frame, c.is_idr);
        EXPECT_EQ(info.timestamp, 1700000000500);
        EXPECT_EQ(info.session_id, 7u);
    }
}

TEST_F(Vendor, ConversionTables)
{
    // The expected values are plain numbers, which pins the numeric codes themselves as well as
    // the mapping; -1 stands for a codec without a mapping.
    const int codecs[][2] = {{0, 202}, {1, 102}, {2, 102}, {3, -1}, {4, 104}, {5, 104}, {6, 102},
                             {9, 102}, {10, 0},  {11, -1}, {12, 0}, {13, -1}, {14, -1}, {255, -1}};
    for (const auto &c : codecs)
        EXPECT_EQ(kvt_zuv_convert_codec_type(c[0]), c[1]) << c[0];
    const int sizes[][3] = {{1, 352, 240},     {17, 352, 288},    {146, 1280, 720},
                            {147, 1920, 1080}, {163, 320, 180},   {175, 2880, 2160},
                            {224, 3072, 2048}, {226, 3840, 2160}, {0, 0, 0},
                            {65, 0, 0},        {132, 0, 0},       {227, 0, 0}};
    for (const auto &c : sizes) {
        // Starting from -1 tells a size of 0 written for an unknown code from outputs that were
        // left untouched.
        int w = -1, h = -1;
        kvt_zuv_get_width_height(c[0], &w, &h);
        EXPECT_EQ(w, c[1]) << c[0];
        EXPECT_EQ(h, c[2]) << c[0];
    }
    // Code 141 has a size, but with one output pointer null the other one is not written either,
    // so w keeps its 5.
    int w = 5;
    kvt_zuv_get_width_height(141, &w, nullptr);
    EXPECT_EQ(w, 5);
}

TEST_F(Vendor, GapDiscardsThePartialFrameAndTheNextOne)
{
    Bytes a = vendor_frame(1, 1, 141, 1, 0, 3000), b = vendor_frame(0, 1, 141, 2, 0, 3000),
          c = vendor_frame(0, 1, 141, 3, 0, 3000);
    for (size_t pos = 0; pos < a.size(); pos += 1000) {
        if (pos == 1000)
            continue;  // lost
        size_t n = std::min<size_t>(1000, a.size() - pos);
        Bytes part(a.begin() + pos, a.begin() + pos + n);
        s.feed(kvt_zuv_process_rtp, rtp_packet(seq++, 0, pos + n == a.size(), part, 98));
        // Skips number 501, which belongs to the lost packet. Without this step the numbers would
        // be consecutive and the loss could not be noticed.
        if (pos == 0)
            seq++;
    }
    send(b, 1000);
    send(c, 1000);
    std::vector<Frame> frames = s.take_frames();
    // The rest of a, packets 502 and 503, is skipped through its marker. Frame b starts right
    // after that and arrives whole.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, b);
    EXPECT_EQ(frames[1].data, c);
}

TEST_F(Vendor, ShortFramesAreDroppedAndTheQueueIsAlwaysLimited)
{
    // One byte less than the 32-byte header, so there is nothing complete to describe the frame
    // from.
    send(Bytes(31, 1), 100);
    EXPECT_TRUE(s.take_frames().empty());

    s.item()->playback_type = KVT_PB_TYPE_NONE;  // live
    for (int i = 0; i < 310; i++)
        send(vendor_frame(0, 1, 141, (uint32_t)i, 0, 10), 100);
    std::vector<Frame> frames = s.take_frames();
    // Of 310 frames 301 remain. The last one carries second 309, so the newest frame is kept and
    // older ones made room.
    ASSERT_EQ(frames.size(), 301u);
    EXPECT_EQ(frames.back().info.timestamp, 309000);
}

TEST_F(Vendor, ReassemblyStopsAt15MiB)
{
    // The body alone fills the maximum, so the 32 header bytes push the frame over it. The whole
    // frame is given up, and the small one behind it must still arrive.
    Bytes huge = vendor_frame(1, 1, 141, 1, 0, KVT_FRAME_BUF_MAX);
    send(huge, 60000);
    Bytes next = vendor_frame(0, 1, 141, 2, 0, 100);
    send(next, 60000);
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, next);
    EXPECT_LE(s.track()->frame_buf_size, KVT_FRAME_BUF_MAX);
}

} // namespace

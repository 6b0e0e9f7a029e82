// H.264 and H.265 streams packetised by GStreamer's payloaders come out of
// the depacketisers as access units that ffmpeg decodes to the same frames
// as the source clip, also after losses and when SEED-128 enciphered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "depay_harness.h"
#include "rtp/kvt_depay.h"
#include "kvt_seed128.h"
#include "kvt_util.h"
#include "testsupport/testsupport.h"

using depay::Bytes;
using depay::Frame;
using depay::Session;

namespace {

// Must match keyint=10 in both encoder strings, because the tests locate key frames by frame
// number. With kFrames at 40 the IDR pictures are frames 0, 10, 20 and 30.
constexpr int kGop = 10;
constexpr int kFrames = 40;

struct Codec {
    const char *name;
    int codec_type;
    depay::ProcessFn process;
    const char *encoder;  // ffmpeg options making a raw stream with IDR every kGop frames
    const char *payloader;
};

// bframes=0 keeps coding order equal to display order, so access unit i in the packets corresponds
// to entry i of the source checksums. scenecut=0 stops the encoder from inserting key frames off
// the ten-frame grid.
const Codec kH264 = {"h264", KVT_VIDEO_CODEC_H264, kvt_h264_process_rtp,
                     "-c:v libx264 -pix_fmt yuv420p -x264-params "
                     "keyint=10:min-keyint=10:scenecut=0:bframes=0 -f h264",
                     "h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                     "rtph264pay"};
// open-gop=0 makes each group start with an IDR picture, so no picture refers back across a group
// boundary. The low crf yields larger pictures, and the loss test needs a predicted picture big
// enough to span at least three packets.
const Codec kH265 = {"h265", KVT_VIDEO_CODEC_H265, kvt_h265_process_rtp,
                     "-c:v libx265 -pix_fmt yuv420p -x265-params "
                     "keyint=10:min-keyint=10:scenecut=0:open-gop=0:bframes=0:log-level=error:crf=8 "
                     "-f hevc",
                     "h265parse ! video/x-h265,stream-format=byte-stream,alignment=au ! "
                     "rtph265pay"};

// Encodes a fresh clip for each test and keeps the checksum of every decoded source frame. Tests
// then pass the clip through packets(), depacketise() and decode(), and compare the result with
// source_md5s_ or a slice of it.
class DepayStream : public ::testing::TestWithParam<Codec> {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies can
        // rely on clip_ and source_md5s_ being filled.
        if (!testsupport::tool_available("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not available";
        kvt_util_set_debug_mode(KVT_DEBUG_NONE, nullptr, 0);
        clip_ = dir_.file(std::string("clip.") + GetParam().name);
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i "
                          "testsrc=size=320x240:rate=25 -frames:v " + std::to_string(kFrames) +
                          " " + GetParam().encoder + " " + clip_;
        ASSERT_EQ(testsupport::run_command(cmd), 0) << cmd;
        source_md5s_ = depay::frame_md5s(clip_);
        ASSERT_EQ(source_md5s_.size(), (size_t)kFrames);
    }

    // Runs the payloader over the same clip on each call, with no packet larger than mtu bytes.
    // config-interval=-1 repeats the parameter sets before every IDR picture, so that a receiver
    // joining late can still start decoding at a key frame.
    std::vector<Bytes> packets(int mtu)
    {
        std::string desc = "filesrc location=" + clip_ + " ! " + GetParam().payloader +
                           " mtu=" + std::to_string(mtu) +
                           " aggregate-mode=zero-latency config-interval=-1 pt=96 ! "
                           "appsink name=rtp sync=false";
        return depay::run_pipeline(desc, {"rtp"})["rtp"];
    }

    // Without a session argument a new one is used, so no depacketiser state leaks from one call
    // to the next. A caller passes its own session when it has to be set up first, as the SEED-128
    // test does with the key.
    std::vector<Frame> depacketise(const std::vector<Bytes> &pkts, Session *session = nullptr)
    {
        Session local(KVT_TRACK_TYPE_VIDEO, GetParam().codec_type);
        Session &s = session ? *session : local;
        s.feed_all(GetParam().process, pkts);
        return s.take_frames();
    }

    // framemd5 of the frames' concatenation; decoding errors must be none.
    std::vector<std::string> decode(const std::vector<Frame> &frames)
    {
        // The name is fixed for each codec, so a later call in the same test overwrites the
        // earlier output.
        std::string path = dir_.file(std::string("out.") + GetParam().name);
        testsupport::write_bytes(path, depay::join(frames));
        std::string errors;
        std::vector<std::string> md5s = depay::frame_md5s(path, &errors);
        EXPECT_EQ(errors, "") << "ffmpeg reported errors";
        return md5s;
    }

    testsupport::TempDir dir_{"kvt_depay"};
    std::string clip_;
    std::vector<std::string> source_md5s_;
};

TEST_P(DepayStream, FramesDecodeLikeTheSource)
{
    // The small size forces pictures to be split into many fragments, while the large one leaves
    // more units whole or aggregated. Both must lead to the same frames.
    for (int mtu : {200, 1400}) {
        SCOPED_TRACE("mtu " + std::to_string(mtu));
        std::vector<Bytes> pkts = packets(mtu);
        ASSERT_GT(pkts.size(), (size_t)kFrames);
        for (const Bytes &p : pkts)
            ASSERT_LE(p.size(), (size_t)mtu);
        std::vector<Frame> frames = depacketise(pkts);
        ASSERT_EQ(frames.size(), (size_t)kFrames);
        for (int i = 0; i < kFrames; i++) {
            EXPECT_EQ(frames[i].info.is_idr_frame, i % kGop == 0) << "frame " << i;
            EXPECT_EQ(frames[i].info.width, 320);
            EXPECT_EQ(frames[i].info.height, 240);
            EXPECT_EQ(frames[i].info.codec_type, GetParam().codec_type);
            EXPECT_EQ(frames[i].info.track_type, KVT_TRACK_TYPE_VIDEO);
            // Output frames have to begin with the four-byte start code, since decode() simply
            // concatenates them into a raw byte stream.
            static const uint8_t start_code[4] = {0, 0, 0, 1};
            ASSERT_GE(frames[i].data.size(), 4u);
            EXPECT_EQ(memcmp(frames[i].data.data(), start_code, 4), 0);
        }
        EXPECT_EQ(decode(frames), source_md5s_);
    }
}

// Index of the access unit each packet belongs to (marker packets end one).
std::vector<int> access_unit_of(const std::vector<Bytes> &pkts)
{
    std::vector<int> unit;
    int current = 0;
    for (const Bytes &p : pkts) {
        unit.push_back(current);
        // The top bit of the second RTP byte is the marker. Counting up after the push keeps the
        // marker packet in the unit it ends: markers 0,1,0,1 give units 0,0,1,1.
        if (p[1] & 0x80)
            current++;
    }
    return unit;
}

// Fragment flags of a fragmentation-unit packet: 'S' start, 'E' end,
// 'M' middle, 0 when the packet holds no fragment.
char fragment_kind(const Bytes &p, int codec)
{
    // Twelve bytes is the fixed RTP header, so packets are expected to carry no CSRC list or
    // header extension.
    const uint8_t *payload = p.data() + 12;
    size_t len = p.size() - 12;
    uint8_t fu_header;
    if (codec == KVT_VIDEO_CODEC_H264) {
        // Type 28 is FU-A. The NAL type sits in the low five bits of the first byte, and the
        // fragment header follows directly.
        if (len < 2 || (payload[0] & 0x1F) != 28)
            return 0;
        fu_header = payload[1];
    } else {
        // H.265 has a two-byte NAL header with the type in bits 1 to 6 of the first byte, so the
        // fragment header is the third byte. Type 49 marks a fragmentation unit.
        if (len < 3 || ((payload[0] >> 1) & 0x3F) != 49)
            return 0;
        fu_header = payload[2];
    }
    // For example 0x81 gives 'S', 0x41 gives 'E' and 0x01 gives 'M'.
    return (fu_header & 0x80) ? 'S' : (fu_header & 0x40) ? 'E' : 'M';
}

// Drops one packet from a predicted picture and expects that picture and the rest of its group to
// vanish, with output resuming at the next IDR picture.
TEST_P(DepayStream, OutputResumesAtTheNextKeyFrameAfterALoss)
{
    std::vector<Bytes> pkts = packets(100);
    std::vector<int> unit = access_unit_of(pkts);
    const int codec = GetParam().codec_type;
    // A predicted picture of the second group that is split in three or more.
    int lost_unit = -1;
    // The bounds admit units 11 to 18. The key frame of the group is thus intact, and at least
    // picture 19 follows the loss and has to be withheld although its own packets all arrive.
    for (size_t i = 0; i < pkts.size() && lost_unit < 0; i++)
        if (unit[i] > kGop && unit[i] < 2 * kGop - 1 && fragment_kind(pkts[i], codec) == 'M')
            lost_unit = unit[i];
    ASSERT_GT(lost_unit, 0);

    // Returns the index of the first matching packet within the lost unit, or -1, which the loop
    // below turns into a failure.
    auto find = [&](auto pred) {
        for (size_t i = 0; i < pkts.size(); i++)
            if (unit[i] == lost_unit && pred(pkts[i]))
                return (int)i;
        return -1;
    };
    struct LossCase {
        const char *name;
        int packet;
    } cases[] = {
        {"middle of a fragmentation unit", find([&](const Bytes &p) { return fragment_kind(p, codec) == 'M'; })},
        {"start of a fragmentation unit", find([&](const Bytes &p) { return fragment_kind(p, codec) == 'S'; })},
        {"marker packet", find([](const Bytes &p) { return (p[1] & 0x80) != 0; })},
    };
    // Everything before the damaged picture plus everything from frame 20 on. If unit 11 is hit,
    // that is frames 0 to 10 and 20 to 39, 31 in all.
    std::vector<std::string> expected(source_md5s_.begin(), source_md5s_.begin() + lost_unit);
    expected.insert(expected.end(), source_md5s_.begin() + 2 * kGop, source_md5s_.end());

    for (const LossCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.packet, 0) << "the clip has no such packet";
        // Each case removes its packet from a new copy, because the indices were computed on the
        // complete list.
        std::vector<Bytes> lossy = pkts;
        lossy.erase(lossy.begin() + c.packet);
        std::vector<Frame> frames = depacketise(lossy);
        ASSERT_EQ(frames.size(), expected.size());
        // The frames before the loss take indices 0 to lost_unit - 1, so this is the first one
        // after the gap.
        EXPECT_EQ(frames[lost_unit].info.is_idr_frame, 1);
        EXPECT_EQ(decode(frames), expected);
    }
}

TEST_P(DepayStream, StreamJoinedInsideAFragmentStartsAtAKeyFrame)
{
    std::vector<Bytes> pkts = packets(200);
    const int codec = GetParam().codec_type;
    // The last fragment inside the first picture's slice, before its marker.
    auto marker = std::find_if(pkts.begin(), pkts.end(), [](const Bytes &p) { return p[1] & 0x80; });
    ASSERT_NE(marker, pkts.end());
    // A reverse iterator made from marker starts at the packet before it, so the marker packet
    // itself is excluded from the search.
    auto middle = std::find_if(std::make_reverse_iterator(marker), pkts.rend(),
                               [&](const Bytes &p) { return fragment_kind(p, codec) == 'M'; });
    ASSERT_NE(middle, pkts.rend());
    // base() points one past the packet found, so stepping back once makes that middle fragment
    // the first packet of the joined stream.
    std::vector<Bytes> joined(middle.base() - 1, pkts.end());

    std::vector<Frame> frames = depacketise(joined);
    // The whole first group is lost, since its key frame is incomplete and its other pictures
    // depend on it.
    ASSERT_EQ(frames.size(), (size_t)(kFrames - kGop));
    EXPECT_EQ(frames[0].info.is_idr_frame, 1);
    EXPECT_EQ(decode(frames),
              std::vector<std::string>(source_md5s_.begin() + kGop, source_md5s_.end()));
}

// The camera's side of SEED-128: the blocks the client deciphers are
// enciphered in each packet.
void encipher(Bytes &pkt, int codec, const uint32_t *round_key)
{
    uint8_t *payload = pkt.data() + 12;
    int len = (int)pkt.size() - 12;
    // Only whole 16-byte blocks are enciphered and a shorter tail stays plain. With offset 1 and
    // len 40 the blocks start at 1 and 17, as a third would need 49 bytes. Passing len as
    // max_blocks means no limit other than the packet's end.
    auto blocks = [&](int offset, int max_blocks) {
        for (int b = 0; b < max_blocks && offset + 16 * (b + 1) <= len; b++)
            SeedEncrypt(payload + offset + 16 * b, round_key);
    };
    if (codec == KVT_VIDEO_CODEC_H264) {
        // Parameter sets (7, 8) are enciphered throughout, slices (1, 5) only in their first
        // block. A fragmented slice has that block in its start fragment, after two header bytes;
        // later fragments stay plain.
        int type = payload[0] & 0x1F;
        if (type == 7 || type == 8)
            blocks(1, len);
        else if (type == 1 || type == 5)
            blocks(1, 1);
        else if (type == 28 && (payload[1] & 0x80) && ((payload[1] & 0x1F) == 1 || (payload[1] & 0x1F) == 5))
            blocks(2, 1);
    } else {
        // Same scheme with the two-byte header: types 33 and 34 throughout, slice types up to 31
        // in the first block. In a start fragment the block begins after three bytes.
        int type = (payload[0] >> 1) & 0x3F;
        if (type == 33 || type == 34)
            blocks(2, len);
        else if (type <= 31)
            blocks(2, 1);
        else if (type == 49 && (payload[2] & 0x80) && (payload[2] & 0x3F) < 32)
            blocks(3, 1);
    }
}

TEST_P(DepayStream, Seed128UnitsComeOutAsThePlainStream)
{
    // Single-unit parameter sets are enciphered too, so no aggregation here.
    std::string desc = "filesrc location=" + clip_ + " ! " + GetParam().payloader +
                       " mtu=300 aggregate-mode=none config-interval=-1 pt=96 ! "
                       "appsink name=rtp sync=false";
    std::vector<Bytes> plain = depay::run_pipeline(desc, {"rtp"})["rtp"];
    uint32_t round_key[32];
    ASSERT_EQ(kvt_util_create_roundkey("admin", "secret", "00112233AABB", round_key), 0);
    std::vector<Bytes> ciphered = plain;
    for (Bytes &p : ciphered)
        encipher(p, GetParam().codec_type, round_key);
    // Guards against an encipher() that matched no packet, which would let the comparison below
    // succeed without any deciphering.
    ASSERT_NE(ciphered, plain);

    Session keyed(KVT_TRACK_TYPE_VIDEO, GetParam().codec_type);
    // The flag and round key must be in the session before the first packet is fed.
    keyed.item()->is_seed_128 = 1;
    memcpy(keyed.item()->seed128_round_key, round_key, sizeof round_key);
    std::vector<Frame> frames = depacketise(ciphered, &keyed);
    std::vector<Frame> reference = depacketise(plain);
    ASSERT_EQ(frames.size(), reference.size());
    // Compares the bytes themselves, which is stricter than equal decoded pictures.
    EXPECT_EQ(depay::join(frames), depay::join(reference));
    EXPECT_EQ(frames[0].info.width, 320);
    EXPECT_EQ(frames[0].info.height, 240);
    EXPECT_EQ(decode(frames), source_md5s_);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Codec.
void PrintTo(const Codec &codec, std::ostream *os)
{
    *os << codec.name;
}

// The codec name becomes the test name suffix, so it must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, DepayStream, ::testing::Values(kH264, kH265),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

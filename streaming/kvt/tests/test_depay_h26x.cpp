// H.264 and H.265 depacketisers on hand-built packets: NAL kinds and key
// frames, parameter sets put in front, sequence gaps, frame clock, the
// assembly buffer limits and packets whose lengths do not add up.
#include <gtest/gtest.h>

#include <cstring>

#include "depay_harness.h"
#include "rtp/kvt_depay.h"
#include "kvt_util.h"
#include "testsupport/testsupport.h"

using depay::Bytes;
using depay::Frame;
using depay::Session;
using depay::rtp_packet;

namespace {

// Real parameter sets: x264 at 320x240, x265 at 352x288.
Bytes hex(const char *text)
{
    // Takes the digits in pairs and ignores a single one left at the end; a pair that does not
    // start with a hex digit makes std::stoi throw.
    Bytes out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back((uint8_t)std::stoi(std::string(text + i, 2), nullptr, 16));
    return out;
}
// These have to be genuine sets, because the tests read the picture size parsed from them back
// from the track.
const Bytes kSps264 = hex("6764000dacd94141fb0110000003001000000303" "20f1429960");
const Bytes kPps264 = hex("68ebe3cb22c0");
const Bytes kVps265 = hex("40010c01ffff01600000030090000003000003003c959809");
const Bytes kSps265 = hex("42010101600000030090000003000003003ca00b08048596566924caf016808000000300"
                          "8000000c84");
const Bytes kPps265 = hex("4401c172b46240");

// The result is body_len + 1 bytes long, as the one-byte H.264 NAL header comes on top of the
// body. The low five bits of the header are the type: 0x65 is type 5, an IDR slice, and 0x41 is
// type 1, a predicted slice.
Bytes unit(uint8_t header, size_t body_len, uint8_t fill = 0x5A)
{
    Bytes u(body_len + 1, fill);
    u[0] = header;
    return u;
}

// The header is taken by value and becomes the start of the result: {0x18} makes an H.264 STAP-A,
// {0x60, 0x01} an H.265 aggregation packet. Each unit follows behind a 16-bit big-endian size, so
// a unit must stay below 65536 bytes.
Bytes aggregate(std::initializer_list<Bytes> units, Bytes header)
{
    for (const Bytes &u : units) {
        header.push_back((uint8_t)(u.size() >> 8));
        header.push_back((uint8_t)u.size());
        header.insert(header.end(), u.begin(), u.end());
    }
    return header;
}

// The form in which the depacketisers deliver a frame: each unit behind a four-byte start code,
// which also counts in the frame length.
Bytes annex_b(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// FU-A fragments of one H.264 unit, chunk bytes of body each.
std::vector<Bytes> fu_a(const Bytes &nal, size_t chunk)
{
    std::vector<Bytes> out;
    // Starts at 1 because the NAL header itself is not sent; the receiver rebuilds it from the two
    // FU bytes. A unit of type 5 with 40 body bytes and a chunk of 15 gives fragments of 15, 15
    // and 10 bytes.
    for (size_t pos = 1; pos < nal.size(); pos += chunk) {
        size_t n = std::min(chunk, nal.size() - pos);
        uint8_t fu = (uint8_t)(nal[0] & 0x1F);
        if (pos == 1)
            fu |= 0x80;
        if (pos + n == nal.size())
            fu |= 0x40;
        // The first byte keeps the top three bits of the NAL header and takes type 28; the second
        // carries the real type and the start and end bits. For 0x65 that is 0x7C followed by
        // 0x85, 0x05 and 0x45 for the first, middle and last fragment.
        Bytes p = {(uint8_t)((nal[0] & 0xE0) | 28), fu};
        p.insert(p.end(), nal.begin() + pos, nal.begin() + pos + n);
        out.push_back(p);
    }
    return out;
}

// Packets of payloads with consecutive sequence numbers; the last is marked.
struct Stream {
    // Both counters run on from call to call. A test makes a gap by advancing seq between two
    // calls and picks a frame's time by setting ts.
    uint16_t seq = 100;
    uint32_t ts = 9000;
    std::vector<Bytes> unit_packets(const std::vector<Bytes> &payloads, uint32_t step = 3000)
    {
        std::vector<Bytes> out;
        for (size_t i = 0; i < payloads.size(); i++)
            out.push_back(rtp_packet(seq++, ts, i + 1 == payloads.size(), payloads[i]));
        // The step is added after the packets are built, so it sets the distance to the next frame
        // and not the time of this one. 3000 ticks at 90 kHz are 33 ms.
        ts += step;
        return out;
    }
};

struct KindCase {
    const char *name;
    std::vector<Bytes> payloads;
    // slices is a set of bits for the kinds of unit received, not a count. Stored parameter sets
    // put in front of a key frame do not show in it: an H.264 IDR alone gives 4 even when SPS and
    // PPS precede it in the data.
    int slices, is_idr;
    Bytes data;
};

// Each case's packets make exactly one frame of that description.
void check_kinds(Session &s, Stream &st, depay::ProcessFn process, int codec,
                 const std::vector<KindCase> &cases)
{
    // The cases run in order on one session and one stream. Parameter sets stored by an early case
    // turn up in later ones, so reordering the table changes the expected data.
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.name);
        s.feed_all(process, st.unit_packets(c.payloads));
        std::vector<Frame> frames = s.take_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].info.slices, c.slices);
        EXPECT_EQ(frames[0].info.is_idr_frame, c.is_idr);
        EXPECT_EQ(frames[0].info.codec_type, codec);
        EXPECT_EQ(frames[0].info.session_id, 7u);
        EXPECT_EQ(frames[0].data, c.data);
        EXPECT_EQ(frames[0].info.frame_data_len, (int)c.data.size());
    }
}

class H264 : public ::testing::Test {
protected:
    void SetUp() override { kvt_util_set_debug_mode(KVT_DEBUG_NONE, nullptr, 0); }
    void send(const std::vector<Bytes> &payloads, uint32_t step = 3000)
    {
        s.feed_all(kvt_h264_process_rtp, st.unit_packets(payloads, step));
    }
    Session s{KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264};
    Stream st;
};

TEST_F(H264, NalKindsAndKeyFrames)
{
    const Bytes idr = unit(0x65, 40), slice = unit(0x41, 40);
    // The marker completes a frame even when nothing was appended, as the filler case with its
    // empty data shows. Ignored types leave no trace in the data or in slices, but their packets
    // still count in the sequence.
    check_kinds(s, st, kvt_h264_process_rtp, KVT_VIDEO_CODEC_H264, {
        {"STAP-A with SPS, PPS and IDR", {aggregate({kSps264, kPps264, idr}, {0x18})}, 7, 1,
         annex_b({kSps264, kPps264, idr})},
        {"single units SEI, delimiter, slice", {unit(0x06, 3), unit(0x09, 1), slice}, 16 | 32 | 8, 0,
         annex_b({unit(0x06, 3), unit(0x09, 1), slice})},
        // The SPS and PPS of the first case were stored and go in front.
        {"IDR in FU-A", fu_a(idr, 15), 4, 1, annex_b({kSps264, kPps264, idr})},
        {"fragmented SPS alone is no key frame", fu_a(kSps264, 10), 1, 0, annex_b({kSps264})},
        {"filler unit completes an empty frame", {unit(0x0C, 4)}, 0, 0, {}},
        {"reserved and STAP-B types append nothing", {unit(0x19, 8), unit(0x00, 3), slice}, 8, 0,
         annex_b({slice})},
    });
    // The size comes from the SPS of the first case and stays on the track through the later
    // frames.
    EXPECT_EQ(s.track()->width, 320);
    EXPECT_EQ(s.track()->height, 240);
}

TEST_F(H264, StoredParameterSetsGoInFrontOfKeyFramesWithoutThem)
{
    const Bytes idr = unit(0x65, 30);
    KVT_TRACK_ITEM *t = s.track();
    // As the session description leaves them.
    Bytes sps = annex_b({kSps264}), pps = annex_b({kPps264});
    // The sets are stored with their start code, and the stored length includes those four bytes.
    memcpy(t->h264_sps, sps.data(), sps.size());
    t->h264_sps_len = (int)sps.size();
    memcpy(t->h264_pps, pps.data(), pps.size());
    t->h264_pps_len = (int)pps.size();

    // Four situations in turn: a key frame without sets gets both, a predicted picture gets none,
    // a key frame with both sets is not given them twice, and one with only its PPS gets just the
    // stored SPS in front.
    send({idr});
    send({unit(0x41, 10)});
    send({kSps264, kPps264, idr});
    send({kPps264, idr});
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, annex_b({kSps264, kPps264, idr}));
    // The length must cover the sets put in front as well as what arrived in packets.
    EXPECT_EQ(frames[0].info.frame_data_len, (int)frames[0].data.size());
    EXPECT_EQ(frames[1].data, annex_b({unit(0x41, 10)}));
    EXPECT_EQ(frames[2].data, annex_b({kSps264, kPps264, idr}));
    EXPECT_EQ(frames[3].data, annex_b({kSps264, kPps264, idr}));
}

TEST_F(H264, KeyFrameWithoutAnyParameterSetGoesOutAlone)
{
    send({unit(0x65, 30)});
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, annex_b({unit(0x65, 30)}));
    // Without an SPS there is nothing to take a size from, so the width stays 0.
    EXPECT_EQ(frames[0].info.width, 0);
}

TEST_F(H264, OverlongParameterSetsAreRefused)
{
    const Bytes idr = unit(0x65, 20), slice = unit(0x41, 20);
    for (uint8_t header : {0x67, 0x68}) {
        SCOPED_TRACE(header);
        Session fresh(KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264);
        // The limit counts the start code: unit(header, 195) is 196 bytes and takes 200 when
        // stored, which still fits, while one byte more is refused.
        Bytes longest = unit(header, 195), too_long = unit(header, 196);
        // The stream is shared by both rounds, so the second session begins in the middle of the
        // numbering. A new session takes its first packet as the starting point and sees no gap
        // there.
        auto send_to = [&](const std::vector<Bytes> &payloads) {
            fresh.feed_all(kvt_h264_process_rtp, st.unit_packets(payloads));
        };
        send_to({longest, idr});
        // Refused and not stored: the stored one goes in front of the key
        // frame gathered after it.
        send_to({too_long, idr});
        send_to({slice});
        send_to({aggregate({too_long}, {0x18})});
        send_to({slice});
        send_to({idr});
        std::vector<Frame> frames = fresh.take_frames();
        // Six sends leave four frames. The aggregate with the refused set yields none, and only
        // one of the two slices comes out.
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].data, annex_b({longest, idr}));
        EXPECT_EQ(frames[1].data, annex_b({longest, idr}));
        EXPECT_EQ(frames[2].data, annex_b({slice}));
        EXPECT_EQ(frames[3].data, annex_b({longest, idr}));
        int stored = header == 0x67 ? fresh.track()->h264_sps_len : fresh.track()->h264_pps_len;
        // Still the length of the set that fitted, 4 + 196, so the refused one did not overwrite
        // it.
        EXPECT_EQ(stored, 200);
    }
}

TEST_F(H264, SequenceGaps)
{
    const Bytes idr = unit(0x65, 20), slice = unit(0x41, 20);
    st.seq = 65534;
    send({slice, slice, slice});  // 65534, 65535, 0: the wrap is no gap
    // The three slices form one frame, since only the last packet is marked. No key frame has come
    // yet, and still the predicted picture is delivered: the wait for a key frame begins with a
    // gap.
    ASSERT_EQ(s.take_frames().size(), 1u);

    // A gap revealed by a marker packet: it is dropped, the next unit is
    // gathered but predicted pictures wait for a key frame.
    st.seq++;
    // This packet both reveals the gap and carries the marker, so the dropping ends with it. The
    // following slice is intact but refers to lost pictures and is held back; the IDR and the
    // slice after it are the two frames delivered.
    send({slice});
    send({slice});
    send({idr});
    send({slice});
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.is_idr_frame, 1);
    EXPECT_EQ(frames[0].data, annex_b({idr}));

    // A gap revealed inside a unit: dropped through the next marker packet.
    st.seq += 2;
    // The first fragment reveals the gap and is not marked, so all three fragments of this unit
    // go. The second copy starts behind the marker and comes out whole.
    send(fu_a(unit(0x65, 60), 20));
    send(fu_a(unit(0x65, 60), 20));
    frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, annex_b({unit(0x65, 60)}));
}

TEST_F(H264, OtherPayloadTypesAreDropped)
{
    // A packet of a foreign type is dropped before its sequence number counts. If it did count,
    // the jump from 1 to 5 would look like a gap and the second packet would be dropped too.
    s.feed(kvt_h264_process_rtp, rtp_packet(1, 0, true, unit(0x65, 8), 97));
    s.feed(kvt_h264_process_rtp, rtp_packet(5, 0, true, unit(0x65, 8), 96));
    EXPECT_EQ(s.take_frames().size(), 1u);
}

TEST_F(H264, FrameClock)
{
    int64_t before = kvt_get_timestamp();
    // The first frame is timed from the local clock, and the later ones follow from the
    // differences between RTP time stamps.
    send({unit(0x65, 8)}, 3000);
    int64_t after = kvt_get_timestamp();
    send({unit(0x41, 8)}, 3000);
    send({unit(0x41, 8)}, 3600);
    send({unit(0x41, 8)}, 3000);
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 4u);
    int64_t first = frames[0].info.timestamp;
    EXPECT_GE(first, before);
    EXPECT_LE(first, after);
    EXPECT_EQ(frames[1].info.timestamp - first, 33);
    EXPECT_EQ(frames[2].info.timestamp - frames[1].info.timestamp, 33);
    // The step of 3600 was passed with the third frame but shows here, as it separates that frame
    // from the fourth: 3600 / 90 = 40 ms.
    EXPECT_EQ(frames[3].info.timestamp - frames[2].info.timestamp, 40);
    // The fourth frame's RTP time is 9000 plus the three earlier steps, 18600; the step passed
    // with the fourth itself has no effect yet.
    EXPECT_EQ(frames[3].info.rtp_timestamp, 9000u + 3000 + 3000 + 3600);
}

TEST_F(H264, FrameClockFromSenderReport)
{
    const int64_t report_ms = 1700000000000;
    const uint32_t report_rtp = 4294967000u;  // just before the 32-bit wrap
    s.feed_rtcp(depay::sender_report(report_ms, report_rtp));
    // Ticks are divided by 90 and truncated towards zero, so -1 tick is 0 ms and not -1. The wrap
    // lies 296 ticks after the report, so the offsets 3000 and 900000 cross it.
    struct Case {
        int64_t offset_ticks;
        int64_t expect_ms;
    } cases[] = {
        {0, 0}, {-1, 0}, {-90, -1}, {-9000, -100}, {90, 1}, {3000, 33}, {900000, 10000},
    };
    for (const Case &c : cases) {
        // The cast wraps the sum as a sender's counter would: an offset of 3000 gives 2704.
        // Setting ts here overrides the step added by the send before.
        st.ts = (uint32_t)(report_rtp + c.offset_ticks);
        send({unit(0x65, 8)});
        std::vector<Frame> frames = s.take_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].info.timestamp, report_ms + c.expect_ms) << c.offset_ticks;
    }
}

// I P B B P B B in decode order: the pictures' places in display order.
const int kDecodeOrder[] = {0, 3, 1, 2, 6, 4, 5};

// One picture per RTP time stamp, in decode order from picture first.
std::vector<Frame> send_decode_order(Session &s, Stream &st, uint32_t ts0, uint32_t period,
                                     int first = 0)
{
    for (int place : kDecodeOrder) {
        // The time stamp follows the display place while the packets go out in decode order, so it
        // jumps back at the B pictures although the sequence numbers stay consecutive. Picture
        // first is sent as an IDR, the other six as predicted slices.
        st.ts = ts0 + (uint32_t)(first + place) * period;
        s.feed_all(kvt_h264_process_rtp, st.unit_packets({unit(place ? 0x41 : 0x65, 8)}));
    }
    return s.take_frames();
}

TEST_F(H264, FrameTimesFollowTheTimeStampsOfABFrameStream)
{
    const int64_t report_ms = 1700000000123;
    // At 30 fps the chained clock goes +9000 ticks (100 ms), -6000 (-66) and +3000 (33), which
    // gives 100, 34 and 67. Measured from a report the same pictures lie 9000, 3000 and 6000 ticks
    // away and give 100, 33 and 66. In the wrap cases the counter passes 2^32 between display
    // places 1 and 2, and place 2 has time stamp 1000.
    struct Case {
        const char *name;
        uint32_t ts0, period;
        bool report;
        uint32_t report_rtp;  // RTP time of the report
        std::vector<int64_t> expect_ms;  // from the first frame, or from the report
    } cases[] = {
        // Without a report each step along the chain is truncated by itself.
        {"25 fps", 9000, 3600, false, 0, {0, 120, 40, 80, 240, 160, 200}},
        {"30 fps", 9000, 3000, false, 0, {0, 100, 34, 67, 200, 134, 167}},
        {"25 fps across the wrap", 4294961096u, 3600, false, 0, {0, 120, 40, 80, 240, 160, 200}},
        // With one, every frame is timed from the report itself.
        {"30 fps, report at the I picture", 9000, 3000, true, 9000, {0, 100, 33, 66, 200, 133, 166}},
        {"25 fps, report a picture later", 9000, 3600, true, 12600, {-40, 80, 0, 40, 200, 120, 160}},
        {"25 fps across the wrap, report before it", 4294961096u, 3600, true, 4294961096u,
         {0, 120, 40, 80, 240, 160, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A session of its own for each case, because the clock keeps its origin and any report
        // from the frames before.
        Session session{KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264};
        Stream stream;
        if (c.report)
            session.feed_rtcp(depay::sender_report(report_ms, c.report_rtp));
        std::vector<Frame> frames = send_decode_order(session, stream, c.ts0, c.period);
        ASSERT_EQ(frames.size(), 7u);
        int64_t origin = c.report ? report_ms : frames[0].info.timestamp;
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(frames[i].info.timestamp - origin, c.expect_ms[i]) << i;
            EXPECT_EQ(frames[i].info.rtp_timestamp, c.ts0 + (uint32_t)kDecodeOrder[i] * c.period);
        }
    }
}

TEST_F(H264, FirstSenderReportMovesTheClockOnce)
{
    // 25 fps I P B B P B B on the chained clock, then a report whose clock
    // is an hour behind ours: one step back an hour, then the time stamps
    // again; a later report on the same clock changes nothing.
    const uint32_t ts0 = 9000, period = 3600;
    const int64_t hour = 3600 * 1000;
    std::vector<Frame> before = send_decode_order(s, st, ts0, period);
    ASSERT_EQ(before.size(), 7u);
    // Index 4 in decode order is display place 6, the latest picture of the group, 6 * 40 = 240 ms
    // after the first.
    const int64_t local = before[4].info.timestamp;  // picture 6 on our clock
    EXPECT_EQ(local - before[0].info.timestamp, 240);
    const int64_t camera = local - hour;             // ... and on the camera's
    // Ties picture 6 to the camera's clock, so picture n must now come out at camera + (n - 6) *
    // 40.
    s.feed_rtcp(depay::sender_report(camera, ts0 + 6 * period));
    std::vector<Frame> after = send_decode_order(s, st, ts0, period, 7);
    // Picture 20 lies 14 pictures after picture 6, so this report is on the same line as the first
    // and must not move the times.
    s.feed_rtcp(depay::sender_report(camera + 14 * 40, ts0 + 20 * period));
    std::vector<Frame> later = send_decode_order(s, st, ts0, period, 14);
    ASSERT_EQ(after.size(), 7u);
    ASSERT_EQ(later.size(), 7u);
    for (size_t i = 0; i < 7; i++) {
        // These groups start at pictures 7 and 14, which are 1 and 8 pictures after the reported
        // one; hence the offsets 1 and 8.
        EXPECT_EQ(after[i].info.timestamp, camera + (1 + kDecodeOrder[i]) * 40) << i;
        EXPECT_EQ(later[i].info.timestamp, camera + (8 + kDecodeOrder[i]) * 40) << i;
    }
}

TEST_F(H264, AssemblyBufferGrowsAndStopsAt15MiB)
{
    Bytes big = unit(0x65, 600000);
    send(fu_a(big, 1400));
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, annex_b({big}));
    // The frame needs 600005 bytes with its start code and NAL header, but the buffer ends up at 1
    // MiB: it does not grow to the exact size needed.
    EXPECT_EQ(s.track()->frame_buf_size, 1048576);

    // The NAL header and start code come on top of a body that already fills the maximum, so this
    // frame cannot fit.
    Bytes huge = unit(0x65, KVT_FRAME_BUF_MAX);
    send(fu_a(huge, 60000));
    // Giving up the oversized frame counts as a loss: this slice is held back and only the key
    // frame behind it comes out.
    send({unit(0x41, 8)});
    send({unit(0x65, 8)});
    frames = s.take_frames();
    EXPECT_LE(s.track()->frame_buf_size, KVT_FRAME_BUF_MAX);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, annex_b({unit(0x65, 8)}));
}

TEST_F(H264, AggregationOfManySmallUnitsFits)
{
    // 21 000 one-byte units append five bytes each for three in the packet.
    std::vector<Bytes> payloads;
    // Each unit takes three bytes in the packet, two of size and one of content, but five in the
    // frame, where the start code replaces the size. The frame reaches 12 * 21000 * 5 = 1260000
    // bytes from about 756000 received, so buffer space reckoned from packet sizes alone would be
    // too small.
    Bytes stap = {0x18};
    for (int i = 0; i < 21000; i++)
        stap.insert(stap.end(), {0, 1, 0x09});
    for (int i = 0; i < 12; i++)
        payloads.push_back(stap);
    send(payloads);
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].info.frame_data_len, 12 * 21000 * 5);
}

TEST_F(H264, PacketLengthsAreChecked)
{
    const Bytes slice = unit(0x41, 20);
    Bytes good = rtp_packet(1, 0, true, slice);
    Bytes with_extras = good;
    // The first byte also keeps version 2 in its top bits. The extras inserted after the 12 fixed
    // bytes are four bytes of CSRC and an extension header announcing one 32-bit word, followed by
    // that word. The 3 at the end is the padding count, which includes itself.
    with_extras[0] = 0x80 | 0x20 | 0x10 | 0x01;  // padding, extension, one CSRC
    Bytes extras = {0xAA, 0xBB, 0xCC, 0xDD, 0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4};
    with_extras.insert(with_extras.begin() + 12, extras.begin(), extras.end());
    with_extras.insert(with_extras.end(), {0, 0, 3});

    // Keeps the 12 fixed header bytes of a copy of the packet, so its marker stays set, then
    // replaces the flags and puts the given bytes behind it.
    auto header_only = [](Bytes p, uint8_t first, Bytes tail) {
        p.resize(12);
        p[0] = first;
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    // In the bad packets a count claims more than is there: 0x8F announces 15 CSRC entries, 60
    // bytes, with 4 present. A padding count of 0 is refused since the count includes its own
    // byte. In an aggregate, the units read before the bad size are kept.
    struct Case {
        const char *name;
        Bytes packet;
        Bytes data;  // empty: no frame
    } cases[] = {
        {"plain", good, annex_b({slice})},
        {"padding, extension and CSRC", with_extras, annex_b({slice})},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 11), {}},
        {"CSRC list past the end", header_only(good, 0x8F, {1, 2, 3, 4}), {}},
        {"extension header past the end", header_only(good, 0x90, {0xBE, 0xDE}), {}},
        {"extension body past the end", header_only(good, 0x90, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4}), {}},
        {"padding longer than the payload", header_only(good, 0xA0, {0x41, 9}), {}},
        {"padding of zero", header_only(good, 0xA0, {0x41, 0}), {}},
        {"STAP-A unit reaching past the end", header_only(good, 0x80, {0x18, 0, 2, 0x41, 1, 0, 9, 0x41}),
         annex_b({{0x41, 1}})},
        {"STAP-A with a cut size field", header_only(good, 0x80, {0x18, 0, 1, 0x09, 0}), annex_b({{0x09}})},
        {"FU-A without its header", header_only(good, 0x80, {0x1C}), Bytes{}},
    };
    uint16_t seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session fresh(KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264);
        Bytes p = c.packet;
        // Even the 11-byte packet is long enough for the sequence field. All cases can use the
        // same number because each has its own session.
        if (p.size() >= 4) {
            p[2] = (uint8_t)(seq >> 8);
            p[3] = (uint8_t)seq;
        }
        fresh.feed(kvt_h264_process_rtp, p);
        std::vector<Frame> frames = fresh.take_frames();
        if (c.data.empty()) {
            // Both outcomes are accepted, as a marked packet without usable content may still
            // complete an empty frame.
            EXPECT_TRUE(frames.empty() || frames[0].data.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].data, c.data);
        }
    }
}

class H265 : public ::testing::Test {
protected:
    void SetUp() override { kvt_util_set_debug_mode(KVT_DEBUG_NONE, nullptr, 0); }
    void send(const std::vector<Bytes> &payloads)
    {
        s.feed_all(kvt_h265_process_rtp, st.unit_packets(payloads));
    }
    Session s{KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H265};
    Stream st;
};

// An H.265 NAL header has two bytes, so the result is body_len + 2 long. The type sits in bits 1
// to 6 of the first byte, and the 1 in the second means layer 0 and the lowest temporal level.
Bytes unit265(int type, size_t body_len)
{
    Bytes u(body_len + 2, 0x33);
    u[0] = (uint8_t)(type << 1);
    u[1] = 1;
    return u;
}

// FU fragments of one H.265 unit.
std::vector<Bytes> fu265(const Bytes &nal, size_t chunk)
{
    std::vector<Bytes> out;
    int type = (nal[0] >> 1) & 0x3F;
    // Skips both header bytes, which the receiver rebuilds from the fragment headers.
    for (size_t pos = 2; pos < nal.size(); pos += chunk) {
        size_t n = std::min(chunk, nal.size() - pos);
        uint8_t fu = (uint8_t)type;
        if (pos == 2)
            fu |= 0x80;
        if (pos + n == nal.size())
            fu |= 0x40;
        // Type 49 replaces the unit's own type, which moves to the low six bits of the third byte.
        // For type 20 the packets begin with 0x62, 0x01 and then 0x94, 0x14 or 0x54 for the first,
        // middle and last fragment.
        Bytes p = {(uint8_t)((nal[0] & 0x81) | (49 << 1)), nal[1], fu};
        p.insert(p.end(), nal.begin() + pos, nal.begin() + pos + n);
        out.push_back(p);
    }
    return out;
}

TEST_F(H265, NalKindsAndKeyFrames)
{
    const Bytes idr = unit265(19, 40), slice = unit265(1, 40);
    // The first case stores the three sets that the later key frames get in front. With its own
    // PPS the CRA is given only the stored VPS and SPS. Types 17, 19, 20 and 21 all set the key
    // frame bit 8, while RASL and trailing pictures set 16 and go out without stored sets.
    check_kinds(s, st, kvt_h265_process_rtp, KVT_VIDEO_CODEC_H265, {
        {"AP with VPS, SPS, PPS, then IDR_W_RADL", {aggregate({kVps265, kSps265, kPps265}, {0x60, 0x01}), idr},
         15, 1, annex_b({kVps265, kSps265, kPps265, idr})},
        // Key frames without their parameter sets get the stored ones in front.
        {"IDR_N_LP in FU", fu265(unit265(20, 50), 16), 8, 1,
         annex_b({kVps265, kSps265, kPps265, unit265(20, 50)})},
        {"CRA is a key frame", {unit265(21, 10)}, 8, 1,
         annex_b({kVps265, kSps265, kPps265, unit265(21, 10)})},
        {"BLA_W_RADL is a key frame", {unit265(17, 10)}, 8, 1,
         annex_b({kVps265, kSps265, kPps265, unit265(17, 10)})},
        {"CRA with its own PPS", {unit265(34, 3), unit265(21, 10)}, 4 | 8, 1,
         annex_b({kVps265, kSps265, unit265(34, 3), unit265(21, 10)})},
        {"RASL picture after it", {unit265(8, 10)}, 16, 0, annex_b({unit265(8, 10)})},
        {"delimiter, SEI, trailing picture", {unit265(35, 1), unit265(39, 4), slice}, 64 | 32 | 16, 0,
         annex_b({unit265(35, 1), unit265(39, 4), slice})},
    });
    EXPECT_EQ(s.track()->width, 352);
    EXPECT_EQ(s.track()->height, 288);
}

TEST_F(H265, ParameterSetsOfAnAccessUnitReplaceTheStoredOnes)
{
    const Bytes pps1 = unit265(34, 3), pps2 = unit265(34, 4), vps = unit265(32, 5);
    send({unit265(19, 10)});  // nothing stored yet: the key frame goes out alone
    // Sets are stored from a frame that is no key frame too, and both PPS units of the access unit
    // are kept together.
    send({aggregate({pps1, pps2}, {0x60, 0x01}), unit265(1, 10)});
    send({vps, unit265(21, 10)});
    send({unit265(21, 12)});
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, annex_b({unit265(19, 10)}));
    EXPECT_EQ(frames[1].data, annex_b({pps1, pps2, unit265(1, 10)}));  // not a key frame
    // Stored sets go in front of everything the frame brought, so the two PPS units precede the
    // VPS that arrived with it. By the next key frame that VPS is stored as well, and the stored
    // sets come out with the VPS first.
    EXPECT_EQ(frames[2].data, annex_b({pps1, pps2, vps, unit265(21, 10)}));
    EXPECT_EQ(frames[3].data, annex_b({vps, pps1, pps2, unit265(21, 12)}));
}

TEST_F(H265, UnacceptedTypesAreIgnoredWithTheirMarker)
{
    const Bytes slice = unit265(1, 10);
    send({slice, unit265(50, 10)});  // the marked packet of type 50 completes nothing
    // Completes the frame that was left open. The two slices have different RTP time stamps and
    // are still joined, because the marker ends a frame and not a change of time stamp. The
    // ignored packet's number does count, or this one would show a gap.
    send({unit265(1, 12)});
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, annex_b({slice, unit265(1, 12)}));
}

TEST_F(H265, FragmentWithoutItsStartEmptiesTheUnit)
{
    std::vector<Bytes> fragments = fu265(unit265(1, 60), 20);
    fragments.erase(fragments.begin());  // the start never arrived
    // The stream numbers what is left consecutively, so no gap is visible and only the missing
    // start bit gives the loss away.
    send(fragments);
    // An intact predicted picture, but held back after the loss until the IDR that follows.
    send({unit265(1, 10)});
    send({unit265(19, 10)});
    std::vector<Frame> frames = s.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, annex_b({unit265(19, 10)}));
}

} // namespace

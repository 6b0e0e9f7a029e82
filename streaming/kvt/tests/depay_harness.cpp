// Depacketiser fixtures: GStreamer pipelines into appsinks, RTP packet
// building and frame collection from a session's queue.
#include "depay_harness.h"

#include <gtest/gtest.h>
#include <gst/gst.h>

#include <cstring>

#include "gst_capture.h"
#include "kvt_frame.h"
#include "frames/kvt_frame_queue.h"
#include "net/kvt_network.h"
#include "session/kvt_track.h"
#include "testsupport/testsupport.h"

namespace depay {

namespace {
// GStreamer is torn down once the tests are done, so that what it keeps
// for the process does not show as leaks.
class GstTeardown : public ::testing::Environment {
public:
    // Runs after the last test; a run that never started GStreamer has nothing to shut down.
    void TearDown() override
    {
        if (gst_is_initialized())
            gst_deinit();
    }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it, so nothing here may.
const ::testing::Environment *const kGstTeardown =
    ::testing::AddGlobalTestEnvironment(new GstTeardown);
} // namespace

// A pipeline error is recorded as a non-fatal test failure, and the caller still gets whatever was
// captured.
std::map<std::string, std::vector<Bytes>> run_pipeline(const std::string &description,
                                                       const std::vector<std::string> &sinks)
{
    GstCaptured captured;
    std::string error;
    if (!gst_capture(description, sinks, &captured, &error))
        ADD_FAILURE() << error;
    return captured;
}

// Builds the fixed 12-byte header, version 2 without padding, extension or CSRC entries, then the
// payload. The marker shares its byte with the 7-bit payload type: type 96 with the marker set
// gives 0xE0.
Bytes rtp_packet(uint16_t seq, uint32_t timestamp, bool marker, const Bytes &payload,
                 int payload_type)
{
    Bytes pkt = {0x80, (uint8_t)((marker ? 0x80 : 0) | (payload_type & 0x7F)),
                 (uint8_t)(seq >> 8), (uint8_t)seq,
                 (uint8_t)(timestamp >> 24), (uint8_t)(timestamp >> 16),
                 (uint8_t)(timestamp >> 8), (uint8_t)timestamp,
                 0x12, 0x34, 0x56, 0x78};
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    return pkt;
}

Bytes sender_report(int64_t unix_ms, uint32_t rtp)
{
    const uint64_t ntp_unix_offset = 2208988800u;
    // NTP counts seconds from 1900, Unix time from 1970. The fraction is in units of 1/2^32 second
    // and its division rounds down: 1 ms gives 4294967, which would read back as 0 ms, hence the
    // added 1.
    uint32_t seconds = (uint32_t)((uint64_t)(unix_ms / 1000) + ntp_unix_offset);
    // The smallest fraction that still reads back as these milliseconds.
    uint32_t fraction = (uint32_t)((((uint64_t)(unix_ms % 1000)) << 32) / 1000 + 1);
    // Packet type 200 is a sender report. Its length field counts 32-bit words less one: 28 bytes
    // are 7 words, so 6.
    Bytes pkt = {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78};
    // Each word goes out high byte first; the last two, the packet and octet counts, stay zero.
    for (uint32_t word : {seconds, fraction, rtp, 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8)
            pkt.push_back((uint8_t)(word >> shift));
    return pkt;
}

Session::Session(int track_type, int codec_type, int payload_type)
{
    sess_.session_id = 7;
    sess_.frame_queue = g_async_queue_new();
    track_ = kvt_track_item_new(track_type, codec_type);
    track_->payload_type = payload_type;
}

// The queue was created without a free function, so frames a test did not take are released one by
// one before the queue goes.
Session::~Session()
{
    while (void *frame = g_async_queue_try_pop(sess_.frame_queue))
        kvt_frame_unref(frame);
    g_async_queue_unref(sess_.frame_queue);
    kvt_track_item_free(track_);
}

void Session::feed(ProcessFn process, const Bytes &packet)
{
    Bytes copy = packet;  // the depacketisers may decrypt in place
    process(&sess_, track_, copy.data(), (int)copy.size());
}

// Uses the same session and track as feed(), so the order of a test's calls is the order in which
// reports and media packets arrive.
void Session::feed_rtcp(const Bytes &packet)
{
    Bytes copy = packet;
    kvt_rtcp_process_rtp(&sess_, track_, copy.data(), (int)copy.size());
}

void Session::feed_all(ProcessFn process, const std::vector<Bytes> &packets)
{
    for (const Bytes &packet : packets)
        feed(process, packet);
}

// Empties the queue. Info and data are copied out before the frame's reference is dropped, so the
// results outlive the library's frames; a frame without data gives an empty one.
std::vector<Frame> Session::take_frames()
{
    std::vector<Frame> frames;
    while (KVT_FRAME *obj = kvt_session_pop_frame(&sess_)) {
        Frame frame;
        frame.info = *kvt_get_frame_info(obj);
        const unsigned char *data = kvt_get_frame_data(obj);
        if (data)
            frame.data.assign(data, data + frame.info.frame_data_len);
        frames.push_back(std::move(frame));
        kvt_frame_unref(obj);
    }
    return frames;
}

Bytes join(const std::vector<Frame> &frames)
{
    Bytes all;
    for (const Frame &frame : frames)
        all.insert(all.end(), frame.data.begin(), frame.data.end());
    return all;
}

// Has ffmpeg decode the file and hash every frame. Its messages go to a file beside the input,
// apart from the hashes on standard output, and are handed back through errors when that is given.
std::vector<std::string> frame_md5s(const std::string &path, std::string *errors)
{
    std::string out;
    testsupport::run_command("ffmpeg -nostdin -v error -i " + path + " -f framemd5 - 2>" + path +
                                 ".err",
                             &out);
    if (errors)
        *errors = testsupport::read_file(path + ".err");
    std::vector<std::string> md5s;
    for (const std::string &line : testsupport::split_lines(out)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last comma-separated field: "0, 0, 0, 1, 152064, ab12" gives "ab12".
        size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            md5s.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return md5s;
}

} // namespace depay

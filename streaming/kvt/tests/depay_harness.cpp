// Depacketiser fixtures: GStreamer pipelines into appsinks, RTP packet
// building and frame collection from a session's queue.
#include "depay_harness.h"

#include <gtest/gtest.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstring>

#include "kvt_frame.h"
#include "kvt_track.h"
#include "testsupport/testsupport.h"

namespace depay {

std::map<std::string, std::vector<Bytes>> run_pipeline(const std::string &description,
                                                       const std::vector<std::string> &sinks)
{
    gst_init(nullptr, nullptr);
    std::map<std::string, std::vector<Bytes>> result;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        ADD_FAILURE() << "pipeline " << description << ": " << (error ? error->message : "?");
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        return result;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (const std::string &name : sinks) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
        if (!sink) {
            ADD_FAILURE() << "no appsink " << name;
            continue;
        }
        while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                result[name].emplace_back(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
        gst_object_unref(sink);
    }
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                 (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        ADD_FAILURE() << "pipeline error: " << (err ? err->message : "?");
        g_clear_error(&err);
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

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

Session::Session(int track_type, int codec_type, int payload_type)
{
    sess_.session_id = 7;
    sess_.frame_queue = g_async_queue_new();
    track_ = kvt_track_item_new(track_type, codec_type);
    track_->payload_type = payload_type;
}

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

void Session::feed_all(ProcessFn process, const std::vector<Bytes> &packets)
{
    for (const Bytes &packet : packets)
        feed(process, packet);
}

std::vector<Frame> Session::take_frames()
{
    std::vector<Frame> frames;
    while (void *obj = g_async_queue_try_pop(sess_.frame_queue)) {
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
        size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            md5s.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return md5s;
}

} // namespace depay

// Packets per second through the H.264 depacketiser for a 1080p30 stream
// of 8 Mbit/s (x264, made by ffmpeg, packetised by rtph264pay at MTU 1400),
// beside GStreamer's rtph264depay on the same packets in the same run.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gst_capture.h"
#include "rtp/kvt_depay.h"
#include "kvt_frame.h"
#include "session/kvt_track.h"
#include "kvt_util.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

const Packets &stream_packets()
{
    static Packets packets = [] {
        std::string dir = std::string(getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
        std::string clip = dir + "/kvt_bench_1080p.h264";
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i "
                          "testsrc2=size=1920x1080:rate=30,noise=alls=30:allf=t -frames:v 150 "
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 8M -maxrate 8M "
                          "-bufsize 4M -g 30 -f h264 " + clip;
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
            exit(1);
        }
        GstCaptured out;
        std::string error;
        if (!gst_capture("filesrc location=" + clip + " ! h264parse ! "
                         "video/x-h264,stream-format=byte-stream,alignment=au ! rtph264pay "
                         "mtu=1400 config-interval=-1 aggregate-mode=zero-latency pt=96 ! "
                         "appsink name=rtp sync=false",
                         {"rtp"}, &out, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            exit(1);
        }
        size_t bytes = 0;
        for (const auto &p : out["rtp"])
            bytes += p.size();
        fprintf(stderr, "stream: %zu packets, %.2f Mbit/s at 30 frames/s\n", out["rtp"].size(),
                bytes * 8.0 / (150 / 30.0) / 1e6);
        remove(clip.c_str());
        return out["rtp"];
    }();
    return packets;
}

// One pass of the whole stream through a fresh track; returns the frames.
size_t kvt_pass(const Packets &packets, std::vector<uint8_t> &scratch)
{
    KVT_SESSION_ITEM sess = {};
    sess.frame_queue = g_async_queue_new();
    KVT_TRACK_ITEM *track = kvt_track_item_new(KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264);
    track->payload_type = 96;
    size_t frames = 0;
    for (const auto &p : packets) {
        scratch.assign(p.begin(), p.end());
        kvt_h264_process_rtp(&sess, track, scratch.data(), (int)scratch.size());
        while (void *frame = g_async_queue_try_pop(sess.frame_queue)) {
            kvt_frame_unref(frame);
            frames++;
        }
    }
    kvt_track_item_free(track);
    g_async_queue_unref(sess.frame_queue);
    return frames;
}

// Seconds GStreamer's depayloader takes for the same packets.
double gst_pass_seconds(const Packets &packets)
{
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,"
        "encoding-name=H264,payload=96 ! rtph264depay ! fakesink sync=false", nullptr);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_object_set(src, "max-bytes", (guint64)0, "block", FALSE, nullptr);
    std::vector<GstBuffer *> buffers;
    for (const auto &p : packets)
        buffers.push_back(gst_buffer_new_memdup(p.data(), p.size()));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto start = Clock::now();
    for (GstBuffer *b : buffers)
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                 (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return seconds;
}

void BM_H264Depacketiser(benchmark::State &state)
{
    kvt_util_set_debug_mode(KVT_DEBUG_NONE, nullptr, 0);
    const Packets &packets = stream_packets();
    std::vector<uint8_t> scratch;
    size_t frames = 0;
    auto start = Clock::now();
    for (auto _ : state)
        frames = kvt_pass(packets, scratch);
    double kvt_seconds = std::chrono::duration<double>(Clock::now() - start).count() /
                         (double)state.iterations();

    double gst_seconds = 1e30;
    for (int i = 0; i < 5; i++)
        gst_seconds = std::min(gst_seconds, gst_pass_seconds(packets));
    state.SetItemsProcessed((int64_t)(state.iterations() * packets.size()));
    state.counters["frames"] = (double)frames;
    state.counters["kvt_pkts_per_s"] = packets.size() / kvt_seconds;
    state.counters["gst_pkts_per_s"] = packets.size() / gst_seconds;
    state.counters["kvt_over_gst"] = gst_seconds / kvt_seconds;
}
BENCHMARK(BM_H264Depacketiser)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

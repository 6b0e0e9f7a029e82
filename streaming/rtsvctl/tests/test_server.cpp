// The bridge end to end through the RTSP server stand-in (gst-rtsp-server):
// ffmpeg reads the published H.264 and H.265 over TCP and UDP and decodes
// the very pictures that were put; GStreamer's rtspsrc collects the ONVIF
// metadata track; ffprobe sees the video-loss clip of a silent channel.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "peer_util.h"
#include "server_util.h"
#include "rtsv_host.h"
#include "rtsvctl.h"
#include "testsupport/testsupport.h"

// Under AddressSanitizer: GLib's load-time constructors keep one block that
// LeakSanitizer reports; full stacks let the suppression name them.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
// Under ThreadSanitizer GLib's slice allocator would hand memory between
// threads behind its own locks; the project's list (compiled in) covers the
// rest of GLib and GStreamer.
__attribute__((constructor)) static void use_plain_malloc_in_glib()
{
    // The last argument 0 keeps a value already set in the environment. It runs as a constructor,
    // before main, because GLib reads this variable when its slice allocator is first used and
    // ignores later changes.
    setenv("G_SLICE", "always-malloc", 0);
}

namespace {

using testsupport::Bytes;

// A thread that is stopped and joined when its scope ends, also when an
// assertion leaves the test early.
class ScopedThread {
public:
    // The body starts running inside this constructor. The default stop function does nothing,
    // which suits a body that ends by itself; a looping body needs one that makes it leave its
    // loop, or the join would wait forever.
    explicit ScopedThread(std::function<void()> body, std::function<void()> stop = [] {})
        : stop_(std::move(stop)), thread_(std::move(body)) {}
    ~ScopedThread() { join(); }
    ScopedThread(const ScopedThread &) = delete;
    ScopedThread &operator=(const ScopedThread &) = delete;
    // May be called by hand and then again by the destructor. The stop function runs each time, so
    // it must bear being repeated; the joinable test keeps the thread from being joined twice.
    void join()
    {
        stop_();
        if (thread_.joinable())
            thread_.join();
    }

private:
    // Declared before the thread, so it is constructed first and destroyed last.
    std::function<void()> stop_;
    std::thread thread_;
};

// Each test gets its own bridge on a TCP port and at most one feeder thread, which puts video as a
// camera would. The external players run in the test's own thread while the feeder goes on beside
// them.
class Server : public testing::Test {
protected:
    void SetUp() override
    {
        // If no port comes back, the fatal assertion skips the test body, but TearDown still runs.
        port = start_bridge_server();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        // Feeding ends before the bridge is stopped, so no put of the feeder overlaps the stop.
        // This also covers a test that an assertion left early: destroying a std::thread that is
        // still joinable would end the whole program.
        stop_feeding();
        EXPECT_EQ(rtsvctl_finalize(), 0);
    }
    // The user part carries its own trailing "@", so an empty string gives a URL without
    // credentials.
    std::string url(const std::string &path, const std::string &user = "admin:s3cret@") const
    {
        return "rtsp://" + user + "127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    // Puts the units of a clip on channel ch at 30 frames per second.
    void feed(int ch, const std::vector<Bytes> &units)
    {
        // Set before the thread starts; otherwise the loop could see false and end without a
        // single put.
        feeding = true;
        // The units are captured by copy, so the caller's vector may change or go. They must not
        // be empty, since the index is taken modulo their number. A running feeder must be stopped
        // before the next feed: assigning to a joinable std::thread terminates the program.
        feeder = std::thread([this, ch, units] {
            for (size_t n = 0; feeding; n++) {
                const Bytes &unit = units[n % units.size()];
                rtsvctl_put_frame(ch, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(unit.data()),
                                  static_cast<uint32_t>(unit.size()), 0);
                // The sleep comes on top of the time the put takes, so the real rate is slightly
                // below 1000 / 33 = 30.3 units per second. A stop may wait for one such sleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    void stop_feeding()
    {
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    }
    // Returns ffmpeg's framemd5 text, with a digest for each decoded picture. The exit status is
    // ignored and the error output discarded, so a refused or failed read shows only as missing
    // digests. The time limit of 30 seconds keeps a stalled stream from hanging the test.
    std::string read_frames(const std::string &transport, const std::string &address, int frames)
    {
        std::string out;
        testsupport::run_command("timeout 30 ffmpeg -hide_banner -loglevel error -rtsp_transport " +
                                 transport + " -i '" + address + "' -frames:v " +
                                 std::to_string(frames) + " -f framemd5 - 2>/dev/null", &out);
        return out;
    }
    int port = 0;
    // Written by the test's thread and read by the feeder, hence atomic.
    std::atomic<bool> feeding{false};
    std::thread feeder;
};

TEST_F(Server, FfmpegDecodesThePicturesPut)
{
    testsupport::TempDir dir("rtsvctl_server");
    // The h265 flag also serves as a number below: false is channel 0 and clip 0, true is channel
    // 1 and clip 1.
    struct Case {
        bool h265;
        int track_id;
        const char *transport;
    } cases[] = {{false, 101, "tcp"}, {false, 101, "udp"}, {true, 102, "tcp"}, {true, 102, "udp"}};
    Clip clips[2] = {make_clip(dir, false), make_clip(dir, true)};
    for (int ch = 0; ch < 2; ch++) {
        int ep = rtsvctl_add(ch, ch ? "hevc" : "avc", 1, 0);
        ASSERT_GT(rtsvctl_add_track(ep, "video", ch ? 102 : 101), 0);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.h265 ? "H.265 " : "H.264 ") + c.transport);
        const Clip &clip = clips[c.h265];
        // The feed starts anew at the clip's first unit for each case, and must be stopped before
        // the next pass starts another.
        feed(c.h265, clip.units);
        auto got = frame_digests(read_frames(c.transport, url(c.h265 ? "hevc" : "avc"), 30));
        stop_feeding();
        EXPECT_EQ(got.size(), 30u);
        // The player joins at some point of an endlessly repeated clip, so the first picture it
        // decodes is not fixed. The digests must follow the clip's order from wherever they begin,
        // wrapping from its end to its start.
        EXPECT_TRUE(is_cyclic_run(got, clip.digests));
    }
    // Each of the four reads above needs a session of its own.
    EXPECT_GE(rtsv_host_session_count(1), 4);
}

// An H.265 stream whose random-access pictures are all CRA pictures (no
// IDR picture at all): its first client is served from the next CRA on.
TEST_F(Server, H265WithoutIdrPicturesIsServed)
{
    testsupport::TempDir dir("rtsvctl_server");
    Clip clip = make_clip(dir, true);
    ASSERT_EQ(clip.units.size(), 45u);
    // Gives the type of the n-th NAL unit, or -1 if there are fewer. It counts 00 00 01 start
    // codes; a four-byte 00 00 00 01 matches once, at its second zero. The H.265 type is the six
    // bits above the lowest bit of the next byte: 0x2A gives 0x2A >> 1 = 21.
    auto type_at = [](const Bytes &unit, int n) {
        int seen = 0;
        for (size_t i = 0; i + 3 < unit.size(); i++)
            if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && ++seen == n)
                return (unit[i + 3] >> 1) & 0x3F;
        return -1;
    };
    // Checks the premise of the test: if the encoder had put another picture type here, the reads
    // below would prove nothing about CRA pictures.
    ASSERT_EQ(type_at(clip.units[15], 6), 21);  // AUD, VPS, SPS, PPS, SEI, CRA
    // From the first CRA on: two groups of pictures, cycled.
    std::vector<Bytes> units(clip.units.begin() + 15, clip.units.end());
    // Cut at the same index as the units, so that each digest still belongs to its unit; 30 of the
    // 45 remain.
    std::vector<std::string> digests(clip.digests.begin() + 15, clip.digests.end());
    int ep = rtsvctl_add(1, "hevc", 1, 0);
    ASSERT_GT(rtsvctl_add_track(ep, "video", 102), 0);
    feed(1, units);
    auto got = frame_digests(read_frames("tcp", url("hevc"), 20));
    stop_feeding();
    EXPECT_EQ(got.size(), 20u);
    EXPECT_TRUE(is_cyclic_run(got, digests));
}

// A session made with credentials cannot be played, kept alive or torn
// down by a request that names it without them.
TEST_F(Server, SessionRequestsNeedCredentials)
{
    testsupport::TempDir dir("rtsvctl_server");
    Clip clip = make_clip(dir, false);
    int ep = rtsvctl_add(0, "avc", 1, 0);
    rtsvctl_add_track(ep, "video", 101);
    feed(0, clip.units);
    // Carries no user part, so each request below has credentials only if it adds the header
    // itself.
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/avc";
    const std::string basic = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret
    RtspConnection owner(port);
    std::string answer = owner.exchange("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n" + basic +
                                        "Accept: application/sdp\r\n\r\n");
    ASSERT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;
    // Finds the track's control line in the SDP. The 10 characters of "a=control:" are skipped and
    // the rest is taken up to the carriage return, so "a=control:stream=0" yields "stream=0",
    // which SETUP appends to the base URL.
    size_t control = answer.find("a=control:stream=");
    ASSERT_NE(control, std::string::npos) << answer;
    std::string track = answer.substr(control + 10, answer.find('\r', control) - control - 10);
    answer = owner.exchange("SETUP " + base + "/" + track + " RTSP/1.0\r\nCSeq: 2\r\n" + basic +
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;
    const std::string session = header_value(answer, "Session");
    ASSERT_FALSE(session.empty()) << answer;

    // A second connection that has never authenticated: knowing the session's name must not be
    // enough.
    RtspConnection other(port);
    int cseq = 1;
    for (const char *method : {"PLAY", "GET_PARAMETER", "PAUSE", "TEARDOWN"}) {
        SCOPED_TRACE(method);
        // Ends after the Session line without the blank line that closes a request, so it can be
        // sent twice: once closed as it is, once with an Authorization header added. Both sendings
        // share one CSeq.
        std::string request = std::string(method) + " " + base + " RTSP/1.0\r\nCSeq: " +
                              std::to_string(cseq++) + "\r\nSession: " + session + "\r\n";
        answer = other.exchange(request + "\r\n");
        // Position 0 means that the answer begins with this status line, not merely that it
        // contains the text somewhere.
        EXPECT_EQ(answer.find("RTSP/1.0 401"), 0u) << answer;
        EXPECT_NE(answer.find("WWW-Authenticate:"), std::string::npos) << answer;
        answer = other.exchange(request + "Authorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n");
        EXPECT_EQ(answer.find("RTSP/1.0 401"), 0u) << answer;
    }
    // The session is still there for its owner, and with credentials for anyone.
    answer = other.exchange("GET_PARAMETER " + base + " RTSP/1.0\r\nCSeq: 20\r\nSession: " +
                            session + "\r\n" + basic + "\r\n");
    EXPECT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;
    // PLAY can succeed only if the refused TEARDOWN above left the session in place.
    answer = owner.exchange("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                            "\r\n" + basic + "\r\n");
    EXPECT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;
    answer = owner.exchange("TEARDOWN " + base + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session +
                            "\r\n" + basic + "\r\n");
    EXPECT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;
}

TEST_F(Server, WrongOrMissingPasswordIsRefused)
{
    testsupport::TempDir dir("rtsvctl_server");
    Clip clip = make_clip(dir, false);
    int ep = rtsvctl_add(0, "avc", 1, 0);
    rtsvctl_add_track(ep, "video", 101);
    feed(0, clip.units);
    // A refused client decodes nothing, so its output is empty. The last read, with the right
    // password, shows that path and feed work and that the two empty results come from the
    // refusal.
    EXPECT_TRUE(read_frames("tcp", url("avc", "admin:wrong@"), 5).empty());
    EXPECT_TRUE(read_frames("tcp", url("avc", ""), 5).empty());
    EXPECT_EQ(frame_digests(read_frames("tcp", url("avc"), 5)).size(), 5u);
}

// Collects metadata documents of an RTSP URL with rtspsrc and an appsink.
// The pad handler runs on a streaming thread that GLib hands the work to
// and takes it back from behind locks of its own: the handler runs under
// the client's own mutex, which the constructor and destructor also take.
class MetadataClient {
public:
    explicit MetadataClient(const std::string &location)
    {
        gst_init(nullptr, nullptr);
        {
            // Held while the fields are filled in and released before the pipeline starts, since
            // from then on the pad handler may run on another thread and take the same mutex.
            std::lock_guard<std::mutex> lock(mutex);
            pipeline = gst_pipeline_new(nullptr);
            GstElement *source = gst_element_factory_make("rtspsrc", nullptr);
            sink = gst_element_factory_make("appsink", nullptr);
            g_object_set(source, "location", location.c_str(), "latency", 0, "protocols", 4 /* TCP */,
                         NULL);
            // Samples are handed over as they arrive instead of being held back until their clock
            // time.
            g_object_set(sink, "sync", FALSE, NULL);
            // The bin takes over both elements, so only the pipeline is released at the end and
            // the sink pointer is valid until then.
            gst_bin_add_many(GST_BIN(pipeline), source, sink, NULL);
            // rtspsrc creates its pads only once it knows the server's streams, so they are linked
            // in the handler rather than here.
            g_signal_connect(source, "pad-added", G_CALLBACK(on_pad), this);
        }
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~MetadataClient()
    {
        // A pipeline must be brought to the NULL state before its last reference goes; this also
        // ends the streaming threads that could still call the handler.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // The pad handler has returned: what it did is ordered before the
        // client's end through the same mutex.
        { std::lock_guard<std::mutex> lock(mutex); }
        gst_object_unref(pipeline);
    }
    // Next whole document, or "" after the time limit.
    std::string next_document(int limit_ms)
    {
        // Joins the payloads of successive RTP packets until one has the marker bit set: with the
        // marker on the third packet, three payloads make one document. What was collected when
        // the time runs out is dropped.
        std::string document;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            // Waits at most 100 ms at a time, so the overall limit is looked at again even when
            // nothing arrives.
            GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
            if (sample == nullptr)
                continue;
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            bool last = false;
            if (gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp)) {
                document.append(static_cast<const char *>(gst_rtp_buffer_get_payload(&rtp)),
                                gst_rtp_buffer_get_payload_len(&rtp));
                last = gst_rtp_buffer_get_marker(&rtp);
                gst_rtp_buffer_unmap(&rtp);
            }
            // Only after the unmap, as the mapped payload lies in the sample's buffer.
            gst_sample_unref(sample);
            if (last)
                return document;
        }
        return "";
    }

private:
    static void on_pad(GstElement *, GstPad *pad, gpointer data)
    {
        auto *self = static_cast<MetadataClient *>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        GstCaps *caps = gst_pad_get_current_caps(pad);
        // The string belongs to the caps, so it is compared before they are released.
        const gchar *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        bool metadata = media != nullptr && strcmp(media, "application") == 0;
        gst_caps_unref(caps);
        GstElement *target = self->sink;
        // Any other stream goes to a fakesink, because data pushed into an unlinked pad would stop
        // the source with an error.
        if (!metadata) {
            target = gst_element_factory_make("fakesink", nullptr);
            gst_bin_add(GST_BIN(self->pipeline), target);
            // An element added to a running pipeline starts in the NULL state and accepts no data
            // until it has caught up with its parent.
            gst_element_sync_state_with_parent(target);
        }
        GstPad *sink_pad = gst_element_get_static_pad(target, "sink");
        gst_pad_link(pad, sink_pad);
        gst_object_unref(sink_pad);
    }
    std::mutex mutex;
    GstElement *pipeline;
    GstElement *sink;
};

// A plain text search, not an XML parser. The element argument may include a first attribute to
// pick one of several alike: SimpleItem Name="ZUV API" finds that item, and its Value is then
// read. The "<missing>" answer cannot be mistaken for a value, as "<" is not allowed inside an XML
// attribute.
std::string attribute(const std::string &document, const std::string &element, const std::string &name)
{
    size_t at = document.find("<" + element);
    if (at == std::string::npos)
        return "<missing>";
    size_t value = document.find(name + "=\"", at);
    if (value == std::string::npos)
        return "<missing>";
    // Steps over the name, the equals sign and the opening quote.
    value += name.size() + 2;
    return document.substr(value, document.find('"', value) - value);
}

TEST_F(Server, MetadataTrackCarriesTheJsonPut)
{
    testsupport::TempDir dir("rtsvctl_meta");
    int ep = rtsvctl_add(3, "meta", 1, 0);
    ASSERT_GT(rtsvctl_add_track(ep, "metadata", 301), 0);
    std::vector<std::string> sent;
    for (int n = 0; n < 40; n++) {
        // The padding grows by 97 spaces per text, from 0 to 39 * 97 = 3783, so that the documents
        // range from short ones to ones too long for a single usual packet. The text "<&>" holds
        // characters that would break the XML if they got in unescaped.
        std::string json = "{\"frame\":" + std::to_string(n) + ",\"objects\":[" +
                           std::string(static_cast<size_t>(n) * 97, ' ') + "],\"text\":\"<&>\"}";
        sent.push_back(json);
    }
    std::atomic<bool> putting{true};
    // Declared after the texts and the flag it uses, so it is stopped and joined before they are
    // destroyed, also when an assertion below ends the test.
    ScopedThread putter(
        [&] {
            for (size_t n = 0; putting; n = (n + 1) % sent.size()) {
                rtsvctl_put_json(3, sent[n].data(), static_cast<int32_t>(sent[n].size()), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        },
        [&] { putting = false; });
    MetadataClient client(url("meta"));
    int documents = 0;
    for (int attempt = 0; attempt < 200 && documents < 20; attempt++) {
        std::string document = client.next_document(20000);
        ASSERT_FALSE(document.empty()) << "no metadata document";
        std::string file = dir.file("doc.xml");
        testsupport::write_file(file, document);
        // xmllint answers 0 only for a well-formed document.
        ASSERT_EQ(testsupport::run_command("xmllint --noout " + file + " 2>&1"), 0) << document;
        EXPECT_EQ(attribute(document, "ns8:MetadataStream", "xmlns:ns8"), "http://www.onvif.org/ver10/schema");
        EXPECT_EQ(attribute(document, "ns8:MetadataStream", "xmlns:ns6"), "http://docs.oasis-open.org/wsn/b-2");
        EXPECT_EQ(attribute(document, "ns8:MetadataStream", "xmlns:tns1"), "http://www.onvif.org/ver10/topics");
        EXPECT_NE(attribute(document, "ns8:MetadataStream", "xmlns:tnszuv").find("/onvif/event0/topics"),
                  std::string::npos);
        EXPECT_NE(document.find(">tnszuv:ZUV/Metadata</ns6:Topic>"), std::string::npos);
        EXPECT_EQ(attribute(document, "ns8:Message", "PropertyOperation"), "Initialized");
        EXPECT_EQ(attribute(document, "ns8:SimpleItem Name=\"ZUV API\"", "Value"), "TAVO_1.0");
        std::string encoded = attribute(document, "ns8:SimpleItem Name=\"Base64JSON\"", "Value");
        gsize length = 0;
        guchar *decoded = g_base64_decode(encoded.c_str(), &length);
        // Built with the decoded length, so that the comparison covers exactly the decoded bytes.
        std::string json(reinterpret_cast<char *>(decoded), length);
        g_free(decoded);
        // The client joins somewhere in the cycle, so the document is compared with all texts sent
        // rather than with an expected next one.
        bool known = false;
        for (const std::string &s : sent)
            known = known || s == json;
        EXPECT_TRUE(known) << json;
        documents++;
    }
    putter.join();
    EXPECT_EQ(documents, 20);
}

struct ProbedFrame {
    std::string type;
    // Seconds; -1 stands for a frame whose time ffprobe did not know.
    double pts;
    int width, height;
};

std::vector<ProbedFrame> probe(const std::string &address, int frames)
{
    std::string out;
    testsupport::run_command("timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams v "
                             "-show_entries frame=pict_type,pts_time,width,height -of csv=p=0 "
                             "-read_intervals %+#" + std::to_string(frames) + " '" + address + "'", &out);
    if (getenv("RTSVCTL_TEST_VERBOSE"))
        fprintf(stderr, "ffprobe: %s\n", out.c_str());
    std::vector<ProbedFrame> result;
    for (const std::string &line : testsupport::split_lines(out)) {
        // pts_time,width,height,pict_type[,side data]; the first pts may be N/A
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, ',');)
            fields.push_back(field);
        // Lines too short to be a frame are passed over before any field is converted to a number.
        if (fields.size() < 4)
            continue;
        ProbedFrame frame{};
        frame.pts = fields[0] == "N/A" ? -1 : std::stod(fields[0]);
        frame.width = std::stoi(fields[1]);
        frame.height = std::stoi(fields[2]);
        frame.type = fields[3];
        result.push_back(frame);
    }
    return result;
}

TEST_F(Server, SilentChannelGetsTheVideoLossClipUntilRealVideo)
{
    int ep = rtsvctl_add(5, "silent", 1, 1);
    ASSERT_GT(rtsvctl_add_track(ep, "video", 101), 0);
    // Nothing is put on the channel during this wait, so that it counts as silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_EQ(rtsv_host_refresh_count(ep), 1);
    auto frames = probe(url("silent"), 11);
    ASSERT_EQ(frames.size(), 11u);
    int first_i = -1;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].width, 1920);
        EXPECT_EQ(frames[i].height, 1080);
        if (frames[i].type == "I" && first_i < 0)
            first_i = static_cast<int>(i);
        // A pair whose earlier time is unknown is left out. The others must lie 0.2 seconds apart,
        // which is 5 frames per second.
        if (i > 0 && frames[i - 1].pts >= 0) {
            EXPECT_NEAR(frames[i].pts - frames[i - 1].pts, 0.2, 0.05) << i;
        }
    }
    ASSERT_EQ(first_i, 0);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].type, i % 5 == 0 ? "I" : "P") << i;
    }

    testsupport::TempDir dir("rtsvctl_vloss");
    Clip clip = make_clip(dir, false);
    feed(5, clip.units);
    // Time for about nine units at 33 ms each.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rtsv_host_refresh_count(ep), 2);
    auto real = probe(url("silent"), 10);
    ASSERT_FALSE(real.empty());
    for (const ProbedFrame &frame : real) {
        // The fed clip is 320x240 and the video-loss clip 1920x1080, so the size alone tells which
        // of the two the client received.
        EXPECT_EQ(frame.width, 320);
        EXPECT_EQ(frame.height, 240);
    }
}

TEST_F(Server, TasksAndBitRateNotices)
{
    testsupport::TempDir dir("rtsvctl_tasks");
    Clip clip = make_clip(dir, false);
    int ep = rtsvctl_add(6, "cam", 1, 1);
    rtsvctl_add_track(ep, "video", 101);
    feed(6, clip.units);
    // A client that keeps playing while the task list is read.
    ScopedThread client([&] { read_frames("tcp", url("cam"), 60); });
    RTSV_TASK_LIST *list = nullptr;
    int task = -1;
    // The task appears only once the client has connected, so the list is read every 50 ms for up
    // to 10 seconds.
    for (int waited = 0; waited < 10000 && task < 0; waited += 50) {
        ASSERT_EQ(rtsv_get_task_infos(&list), 0);
        for (int t = 0; t < list->count; t++)
            if (list->tasks[t].ep_id == ep)
                task = list->tasks[t].task_id;
        // Each list fetched is given back in the same pass; only the task number is kept.
        rtsv_free_task_infos(&list);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(task, 0);
    // Drops what was recorded while the client connected, so that the controls counted below come
    // from the calls that follow.
    rtsv_host_clear_task_controls();
    EXPECT_EQ(rtsvctl_set_vloss(6), 0);
    EXPECT_EQ(rtsv_host_notify_bitrate(task, 2048, 2, 0, 1), 0);
    RTSV_HOST_TASK_CONTROL controls[8];
    // There is room for 8 although 3 are expected, so that a surplus control would show in the
    // count.
    ASSERT_EQ(rtsv_host_task_controls(controls, 8), 3u);
    EXPECT_EQ(controls[0].task_id, task);
    EXPECT_EQ(controls[0].command, 9);
    EXPECT_EQ(controls[1].command, 2);
    EXPECT_EQ(controls[1].words[0], 3);
    // The bit rate given to the notice above arrives as the second word of this control.
    EXPECT_EQ(controls[1].words[1], 2048);
    EXPECT_EQ(controls[2].command, 6);
    // Waits for the client to finish its 60 frames, about two seconds of video; the feeder runs
    // until TearDown and keeps supplying it.
    client.join();
}

} // namespace

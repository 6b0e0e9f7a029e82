// A mount with video and ONVIF metadata whose documents are put a few
// frames after the pictures they describe, with the pictures' times (as
// the analytics do): ffmpeg, which aligns the tracks by their sender
// reports, decodes every picture put; each track's sender reports map its
// RTP times onto the wall clock as its packets show, and a document onto
// the time of its picture.
#include <gtest/gtest.h>

#include <glib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "peer_util.h"
#include "rtsvctl.h"
#include "server_util.h"
#include "testsupport/testsupport.h"

namespace {

using testsupport::Bytes;
using namespace std::chrono_literals;

const int kChannel = 8;
const char kMark[] = "RTSVSYNC";  // followed by the frame number, 6 digits

int64_t wall_ms()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The access unit with an SEI (unregistered user data) naming frame n put
// after its delimiter; the pictures decode as before.
Bytes with_frame_mark(const Bytes &unit, int n)
{
    char text[32];
    snprintf(text, sizeof text, "%s%06d", kMark, n % 1000000);
    size_t text_len = strlen(text);
    Bytes sei = {0, 0, 0, 1, 0x06, 0x05, (uint8_t)(16 + text_len)};
    for (int i = 0; i < 16; i++)
        sei.push_back((uint8_t)(0x41 + i));
    sei.insert(sei.end(), text, text + text_len);
    sei.push_back(0x80);
    size_t at = 4;
    while (at + 3 <= unit.size() && !(unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 1))
        at++;
    if (at > 0 && unit[at - 1] == 0)
        at--;
    Bytes out(unit.begin(), unit.begin() + (long)at);
    out.insert(out.end(), sei.begin(), sei.end());
    out.insert(out.end(), unit.begin() + (long)at, unit.end());
    return out;
}

// Number after the mark in text, -1 without one.
int marked_number(const std::string &text, const std::string &mark)
{
    size_t at = text.find(mark);
    if (at == std::string::npos || at + mark.size() + 6 > text.size())
        return -1;
    return std::atoi(text.substr(at + mark.size(), 6).c_str());
}

// Puts the clip on the channel at 30 frames a second, each picture with the
// wall-clock time of its put; the document of a picture follows 1 to 4
// frames later (in order) with that picture's time.
class MountFeeder {
public:
    MountFeeder(const Clip &clip) : clip_(clip), thread_([this] { run(); }) {}
    ~MountFeeder()
    {
        running_ = false;
        thread_.join();
    }

private:
    void run()
    {
        static const int delays[] = {1, 3, 2, 4};
        struct Pending {
            int n;
            int64_t time;
            int due;
        };
        std::deque<Pending> pending;
        auto start = std::chrono::steady_clock::now();
        int due = 0;
        for (int n = 0; running_; n++) {
            Bytes unit = with_frame_mark(clip_.units[(size_t)n % clip_.units.size()], n);
            int64_t time = wall_ms();
            rtsvctl_put_frame(kChannel, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(unit.data()),
                              (uint32_t)unit.size(), (uint64_t)time);
            due = std::max(due, n + delays[n % 4]);
            pending.push_back({n, time, due});
            while (!pending.empty() && pending.front().due <= n) {
                char json[64];
                snprintf(json, sizeof json, "{\"mark\":\"%s%06d\"}", kMark, pending.front().n);
                rtsvctl_put_json(kChannel, json, (int32_t)strlen(json), (uint64_t)pending.front().time);
                pending.pop_front();
            }
            std::this_thread::sleep_until(start + (n + 1) * 33ms);
        }
    }
    const Clip &clip_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class ServerSync : public testing::Test {
protected:
    void SetUp() override
    {
        port = start_bridge_server();
        ASSERT_GT(port, 0);
        int ep = rtsvctl_add(kChannel, "meta", 1, 0);
        ASSERT_GT(rtsvctl_add_track(ep, "video", 101), 0);
        ASSERT_GT(rtsvctl_add_track(ep, "metadata", 301), 0);
        clip = make_clip(dir, false);
        ASSERT_EQ(clip.units.size(), 45u);
    }
    void TearDown() override { EXPECT_EQ(rtsvctl_finalize(), 0); }
    testsupport::TempDir dir{"rtsvctl_sync"};
    Clip clip;
    int port = 0;
};

TEST_F(ServerSync, FfmpegDecodesEveryPictureOfAMountWithMetadata)
{
    MountFeeder feeder(clip);
    const std::string url = "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(port) + "/meta";
    for (const char *transport : {"udp", "tcp", "udp", "tcp"}) {
        SCOPED_TRACE(transport);
        std::string out;
        testsupport::run_command("timeout 30 ffmpeg -hide_banner -loglevel error -rtsp_transport " +
                                     std::string(transport) + " -i '" + url + "' -map 0:v:0 -frames:v 60 "
                                     "-fps_mode passthrough -f framemd5 - 2>/dev/null",
                                 &out);
        std::vector<std::string> got = frame_digests(out);
        EXPECT_EQ(got.size(), 60u);
        EXPECT_TRUE(is_cyclic_run(got, clip.digests)) << "a picture was skipped or changed";
    }
}

// What a client saw of one track over interleaved TCP.
struct TrackSeen {
    struct Packet {
        int64_t arrival_ms;
        uint32_t rtp;
        std::string payload;
        bool marker;
    };
    struct Report {
        int64_t arrival_ms;
        double ntp_ms;
        uint32_t rtp;
    };
    std::vector<Packet> packets;
    std::vector<Report> reports;

    // Wall-clock time of an RTP time by the report that came nearest to
    // the packet's arrival.
    double mapped_ms(const Packet &p) const
    {
        const Report *best = &reports.front();
        for (const Report &r : reports)
            if (std::llabs(r.arrival_ms - p.arrival_ms) < std::llabs(best->arrival_ms - p.arrival_ms))
                best = &r;
        return best->ntp_ms + (int32_t)(p.rtp - best->rtp) / 90.0;
    }
};

void note_rtcp(TrackSeen *track, const std::vector<uint8_t> &packet, int64_t arrival_ms)
{
    for (size_t pos = 0; pos + 4 <= packet.size();) {
        size_t len = 4 + 4 * (size_t)(packet[pos + 2] << 8 | packet[pos + 3]);
        if (packet[pos + 1] == 200 && pos + 20 <= packet.size()) {
            auto word = [&](size_t at) {
                return (uint32_t)packet[at] << 24 | (uint32_t)packet[at + 1] << 16 |
                       (uint32_t)packet[at + 2] << 8 | packet[at + 3];
            };
            double ntp_ms = ((double)word(pos + 8) - 2208988800.0) * 1000.0 +
                            (double)word(pos + 12) * 1000.0 / 4294967296.0;
            track->reports.push_back({arrival_ms, ntp_ms, word(pos + 16)});
        }
        pos += len;
    }
}

void note_rtp(TrackSeen *track, const std::vector<uint8_t> &packet, int64_t arrival_ms)
{
    if (packet.size() < 12)
        return;
    size_t offset = 12 + 4 * (packet[0] & 0x0F);
    if (offset > packet.size())
        return;
    uint32_t rtp = (uint32_t)packet[4] << 24 | (uint32_t)packet[5] << 16 | (uint32_t)packet[6] << 8 |
                   packet[7];
    track->packets.push_back({arrival_ms, rtp, std::string(packet.begin() + (long)offset, packet.end()),
                              (packet[1] & 0x80) != 0});
}

// Frame numbers by RTP time: the marked pictures of the video track, the
// documents (payloads joined up to the marker) of the metadata track.
std::map<int, const TrackSeen::Packet *> marked(const TrackSeen &track, bool documents)
{
    std::map<int, const TrackSeen::Packet *> out;
    std::string document;
    for (const TrackSeen::Packet &p : track.packets) {
        if (!documents) {
            int n = marked_number(p.payload, kMark);
            if (n >= 0)
                out[n] = &p;
            continue;
        }
        document += p.payload;
        if (!p.marker)
            continue;
        std::string key = "Name=\"Base64JSON\" Value=\"";
        size_t at = document.find(key);
        if (at != std::string::npos) {
            std::string encoded = document.substr(at + key.size(),
                                                  document.find('"', at + key.size()) - at - key.size());
            gsize length = 0;
            guchar *json = g_base64_decode(encoded.c_str(), &length);
            int n = marked_number(std::string((const char *)json, length), kMark);
            g_free(json);
            if (n >= 0)
                out[n] = &p;
        }
        document.clear();
    }
    return out;
}

std::string control_after(const std::string &sdp, const std::string &media)
{
    size_t at = sdp.find("m=" + media);
    at = at == std::string::npos ? at : sdp.find("a=control:", at);
    if (at == std::string::npos)
        return "";
    at += 10;
    return sdp.substr(at, sdp.find('\r', at) - at);
}

TEST_F(ServerSync, SenderReportsOfEachTrackMatchItsPackets)
{
    MountFeeder feeder(clip);
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/meta";
    const std::string basic = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret
    RtspConnection client(port);
    std::string sdp = client.exchange("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n" + basic +
                                      "Accept: application/sdp\r\n\r\n");
    ASSERT_EQ(sdp.find("RTSP/1.0 200"), 0u) << sdp;
    std::string video = control_after(sdp, "video"), meta = control_after(sdp, "application");
    ASSERT_FALSE(video.empty() || meta.empty()) << sdp;
    std::string answer = client.exchange("SETUP " + base + "/" + video + " RTSP/1.0\r\nCSeq: 2\r\n" + basic +
                                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;
    std::string session = header_value(answer, "Session");
    answer = client.exchange("SETUP " + base + "/" + meta + " RTSP/1.0\r\nCSeq: 3\r\n" + basic +
                             "Session: " + session + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    ASSERT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;
    answer = client.exchange("PLAY " + base + " RTSP/1.0\r\nCSeq: 4\r\n" + basic + "Session: " + session +
                             "\r\n\r\n");
    ASSERT_EQ(answer.find("RTSP/1.0 200"), 0u) << answer;

    // Until both tracks have had a sender report and 3 s of packets.
    TrackSeen tracks[2];
    auto end = std::chrono::steady_clock::now() + 20s;
    std::chrono::steady_clock::time_point enough{};
    while (std::chrono::steady_clock::now() < end) {
        int channel = -1;
        std::vector<uint8_t> packet;
        if (!client.next_packet(&channel, &packet, 1000))
            continue;
        int64_t arrival = wall_ms();
        if (channel >= 0 && channel < 4)
            (channel % 2 ? note_rtcp : note_rtp)(&tracks[channel / 2], packet, arrival);
        if (enough == std::chrono::steady_clock::time_point{} && !tracks[0].reports.empty() &&
            !tracks[1].reports.empty())
            enough = std::chrono::steady_clock::now() + 3s;
        if (enough != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() > enough)
            break;
    }
    ASSERT_FALSE(tracks[0].reports.empty());
    ASSERT_FALSE(tracks[1].reports.empty());

    // No packet runs ahead of the wall clock its track's reports give it:
    // a picture leaves when it is put, a document a little later.
    for (const TrackSeen &track : tracks) {
        double ahead = -1e9;
        for (const TrackSeen::Packet &p : track.packets)
            ahead = std::max(ahead, track.mapped_ms(p) - (double)p.arrival_ms);
        EXPECT_LE(ahead, 5.0) << (&track == tracks ? "video" : "metadata") << ", "
                              << track.packets.size() << " packets";
    }
    // A document maps onto its picture's time.
    auto pictures = marked(tracks[0], false), documents = marked(tracks[1], true);
    int both = 0, worst_frame = -1;
    double worst = 0;
    for (const auto &[n, doc] : documents) {
        auto picture = pictures.find(n);
        if (picture == pictures.end())
            continue;
        both++;
        double off = std::fabs(tracks[1].mapped_ms(*doc) - tracks[0].mapped_ms(*picture->second));
        if (off > worst) {
            worst = off;
            worst_frame = n;
        }
    }
    EXPECT_LE(worst, 5.0) << "frame " << worst_frame;
    EXPECT_GE(both, 60);
}

} // namespace

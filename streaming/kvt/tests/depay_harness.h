// Test fixtures of the depacketisers: RTP packets made by GStreamer
// payloaders, hand-built RTP packets, and a session with one track whose
// frames are collected from its frame queue.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/kvt_def_internal.h"

namespace depay {

using Bytes = std::vector<uint8_t>;

// Buffers reaching the appsinks named in sinks, by sink name, from a
// gst-launch description run to its end. Fails the test on a pipeline error.
std::map<std::string, std::vector<Bytes>> run_pipeline(const std::string &description,
                                                       const std::vector<std::string> &sinks);

// A 12-byte RTP header (version 2, no CSRC) and the payload.
Bytes rtp_packet(uint16_t seq, uint32_t timestamp, bool marker, const Bytes &payload,
                 int payload_type = 96);

// An RTCP sender report (no report blocks) saying that RTP time rtp is
// Unix time unix_ms on the sender's clock.
Bytes sender_report(int64_t unix_ms, uint32_t rtp);

struct Frame {
    KVT_FRAME_INFO info;
    Bytes data;
};

using ProcessFn = int (*)(KVT_SESSION_ITEM *, KVT_TRACK_ITEM *, unsigned char *, int);

// One session with one track; packets go through process, frames are taken
// from the session's queue.
class Session {
public:
    Session(int track_type, int codec_type, int payload_type = 96);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void feed(ProcessFn process, const Bytes &packet);
    // An RTCP packet for the track, as the session hands it on.
    void feed_rtcp(const Bytes &packet);
    void feed_all(ProcessFn process, const std::vector<Bytes> &packets);
    // Frames queued so far, in order; the queue is emptied.
    std::vector<Frame> take_frames();

    KVT_SESSION_ITEM *item() { return &sess_; }
    KVT_TRACK_ITEM *track() { return track_; }

private:
    KVT_SESSION_ITEM sess_{};
    KVT_TRACK_ITEM *track_;
};

// Concatenated frame data.
Bytes join(const std::vector<Frame> &frames);

// MD5 column of `ffmpeg -f framemd5` for a file, one entry per decoded
// frame; *errors receives what ffmpeg reported at level error.
std::vector<std::string> frame_md5s(const std::string &path, std::string *errors = nullptr);

} // namespace depay

// Texts and packets a scripted RTSP server sends: answers, the SDP of one
// H.264 video stream, interleaved frames and RTP packets of Annex B
// access units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scripted {

// "RTSP/1.0 200 OK" with the CSeq, extra header lines (each ending in
// CR LF) and a body with its Content-Length.
std::string ok(int cseq, const std::string &headers = "", const std::string &body = "");
// SDP of one H.264 stream with control stream=0; with the parameter sets of
// a 320x240 stream unless sprop is false; with audio, a G.711 mu-law
// section (payload type 0) with control stream=1 after it.
std::string sdp(bool sprop = true, bool audio = false);
// DESCRIBE answer with a Content-Base of the server's /test/.
std::string describe_answer(int cseq, int port, bool sprop = true, bool audio = false);
std::string interleaved(int channel, const std::string &payload);
std::string be32(uint32_t v);

// Interleaved RTP packets (channel 0, payload type 96) of one access unit:
// each NAL unit alone when it fits in mtu bytes, else in FU-A fragments;
// the last packet carries the marker. seq advances per packet.
std::string packetise_access_unit(const std::vector<std::vector<uint8_t>> &nal_units,
                                  uint16_t &seq, uint32_t timestamp, size_t mtu = 1400);

} // namespace scripted

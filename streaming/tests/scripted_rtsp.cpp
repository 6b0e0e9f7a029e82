// Answers, SDP and RTP packets of the scripted RTSP servers.
#include "scripted_rtsp.h"

namespace scripted {

// Builds the server's side of an RTSP dialogue as byte strings that a script can send as they are.
// Answers go through ok, which describe_answer fills with the text of sdp. Media goes through
// packetise_access_unit, which puts an RTP header before each piece of a NAL unit and wraps the
// result with interleaved. The caller holds the sequence number, so it runs on from one access
// unit to the next.
std::string ok(int cseq, const std::string &headers, const std::string &body)
{
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::string sdp(bool sprop, bool audio)
{
    std::string fmtp = "a=fmtp:96 packetization-mode=1";
    if (sprop)
        fmtp += ";sprop-parameter-sets=Z2QADazZQUH7ARAAAAMAEAAAAwMg8UKZYA==,aOvjyyLA";
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" + fmtp + "\r\n"
           "a=control:stream=0\r\n" +
           (audio ? "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:stream=1\r\n" : "");
}

std::string describe_answer(int cseq, int port, bool sprop, bool audio)
{
    return ok(cseq, "Content-Base: rtsp://127.0.0.1:" + std::to_string(port) + "/test/\r\n"
                    "Content-Type: application/sdp\r\n", sdp(sprop, audio));
}

std::string interleaved(int channel, const std::string &payload)
{
    // The length is 16 bits, high byte first: 1400 bytes give 0x05 0x78. A payload must stay below
    // 65536 bytes, or the length no longer matches.
    std::string out = {'$', (char)channel, (char)(payload.size() >> 8), (char)payload.size()};
    return out + payload;
}

std::string be32(uint32_t v)
{
    return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

static std::string rtp_header(uint16_t seq, uint32_t timestamp, bool marker)
{
    // 0x80 is RTP version 2. The marker is the top bit of the second byte, so payload type 96
    // gives 0x60 without it and 0xE0 with it.
    std::string p = {(char)0x80, (char)((marker ? 0x80 : 0) | 96), (char)(seq >> 8), (char)seq};
    return p + be32(timestamp) + be32(0x11223344);
}

std::string packetise_access_unit(const std::vector<std::vector<uint8_t>> &nal_units,
                                  uint16_t &seq, uint32_t timestamp, size_t mtu)
{
    std::string out;
    for (size_t n = 0; n < nal_units.size(); n++) {
        const std::vector<uint8_t> &nal = nal_units[n];
        bool last_nal = n + 1 == nal_units.size();
        if (nal.size() <= mtu) {
            out += interleaved(0, rtp_header(seq++, timestamp, last_nal) +
                                      std::string(nal.begin(), nal.end()));
            continue;
        }
        // The indicator keeps the top three bits of the NAL header and takes type 28 (FU-A); the
        // original type moves to the second byte. An IDR header 0x65 gives indicator 0x7C and type
        // 5.
        const uint8_t indicator = (nal[0] & 0xE0) | 28, type = nal[0] & 0x1F;
        // Starts at 1 because the two FU bytes already carry the NAL header. With mtu 1400, a NAL
        // unit of 3000 bytes is cut at offsets 1, 1401 and 2801 into 1400, 1400 and 199 bytes; the
        // FU bytes come on top of mtu.
        for (size_t off = 1; off < nal.size(); off += mtu) {
            size_t len = std::min(mtu, nal.size() - off);
            bool start = off == 1, end = off + len == nal.size();
            std::string fu = {(char)indicator,
                              (char)((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
            fu.append(nal.begin() + (long)off, nal.begin() + (long)(off + len));
            out += interleaved(0, rtp_header(seq++, timestamp, last_nal && end) + fu);
        }
    }
    return out;
}

} // namespace scripted

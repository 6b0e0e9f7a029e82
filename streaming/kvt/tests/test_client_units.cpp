// Units of the RTSP client without a server: the port pool, sender
// reports, request forms of replay and vendor sessions, answers and SDP
// sections, and the entry points' checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kvt.h"
#include "net/kvt_network.h"
#include "session/kvt_rtsp.h"
#include "session/kvt_track.h"
#include "kvt_util.h"

namespace {

// The pool's marks and range are shared by the whole process, so the test clears the marks at both
// ends and puts the default range back last. In between it relies on exact order: each call gets
// the lowest unmarked port of the range.
TEST(PortPool, LowestFreePortsAndRelease)
{
    kvt_net_finalize();
    kvt_net_set_udp_port_range(50300, 50400);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), 50300);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), 50301);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), 50302);
    // With 50300 to 50302 taken, releasing 50301 opens a gap. The next call must fill that gap
    // before the pool moves on to 50303.
    kvt_net_set_udp_unused_port(50301);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), 50301);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), 50303);
    // The start lies above the end, so the range holds no port and the answer is -1 rather than
    // one of the two bounds.
    kvt_net_set_udp_port_range(50305, 50304);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), -1);
    // Changing the range does not release ports: 50300 to 50303 were handed out above and are
    // still marked, so this range of four has none left.
    kvt_net_set_udp_port_range(50300, 50303);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), -1);
    kvt_net_finalize();
    kvt_net_set_udp_port_range(KVT_NET_UDP_PORT_START, KVT_NET_UDP_PORT_END);
}

// A UDP socket of another program on a port the system picks.
struct Holder {
    const char *name;
    int family;
    // Sets SO_REUSEADDR on the holding socket. The pool must see the port as held in that case as
    // well.
    bool reuse;
};

// Binds a UDP socket to the loopback address of the family and returns its port in host byte
// order, or -1 on failure. The socket stays open in *fd, because closing it would give the port
// up; the caller closes it.
int hold_udp_port(const Holder &h, int *fd)
{
    *fd = socket(h.family, SOCK_DGRAM, 0);
    if (*fd < 0)
        return -1;
    int on = 1;
    if (h.reuse)
        setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address leaves the port at 0, which asks the system to pick a free one.
    // getsockname then reads back which port it was.
    sockaddr_storage addr = {};
    socklen_t len;
    if (h.family == AF_INET6) {
        // Without IPV6_V6ONLY a socket could also cover IPv4. Here the same port number stays free
        // on IPv4, so a check that tries IPv4 alone would miss this holder.
        setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto *a6 = (sockaddr_in6 *)&addr;
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
    } else {
        auto *a4 = (sockaddr_in *)&addr;
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
    }
    if (bind(*fd, (sockaddr *)&addr, len) != 0 || getsockname(*fd, (sockaddr *)&addr, &len) != 0)
        return -1;
    return ntohs(h.family == AF_INET6 ? ((sockaddr_in6 *)&addr)->sin6_port
                                      : ((sockaddr_in *)&addr)->sin_port);
}

// A port of the pool that another socket holds is not taken and stays free
// in the pool; once the socket is gone it is taken.
TEST(PortPool, TakePassesOverPortsOtherSocketsHold)
{
    for (const Holder &h : {Holder{"ipv4 loopback", AF_INET, false},
                            Holder{"ipv4 loopback, SO_REUSEADDR", AF_INET, true},
                            Holder{"ipv6 loopback only", AF_INET6, false}}) {
        SCOPED_TRACE(h.name);
        int fd = -1;
        int port = hold_udp_port(h, &fd);
        // A failure is tolerated for IPv6 alone, since a machine may lack it. A failed IPv4 holder
        // goes on to the assertion below and fails the test. When socket() itself failed, fd is -1
        // and close just returns an error.
        if (port < 0 && h.family == AF_INET6) {
            close(fd);
            continue;  // no IPv6 here
        }
        ASSERT_GT(port, 0);
        kvt_net_finalize();
        // A range of one port leaves no other candidate, so -1 can only mean that the held port
        // was passed over.
        kvt_net_set_udp_port_range(port, port);
        EXPECT_EQ(kvt_net_take_udp_port(), -1);
        // The other socket still holds the port here, yet this call returns it: it goes by the
        // pool's marks, while kvt_net_take_udp_port also finds out whether the port can be had.
        // The call marks the port, so the mark is undone before the next take.
        EXPECT_EQ(kvt_net_get_udp_port_avail(), port);  // not left marked in use
        kvt_net_set_udp_unused_port(port);
        close(fd);
        EXPECT_EQ(kvt_net_take_udp_port(), port);
        // The take above marked the single port as in use, so a second take finds nothing.
        EXPECT_EQ(kvt_net_take_udp_port(), -1);
        kvt_net_finalize();
    }
    kvt_net_set_udp_port_range(KVT_NET_UDP_PORT_START, KVT_NET_UDP_PORT_END);
}

// Puts the four-byte RTCP header before a body: version 2 with no padding and a count of 0, the
// packet type, then the length. RTCP counts the length in 32-bit words without the header word, so
// a 24-byte body gives 6. The body size must be a multiple of four.
std::vector<uint8_t> rtcp(int type, std::vector<uint8_t> body)
{
    size_t words = body.size() / 4;
    body.insert(body.begin(), {0x80, (uint8_t)type, (uint8_t)(words >> 8), (uint8_t)words});
    return body;
}

// Body of a sender report, each word in network byte order: the SSRC, NTP seconds, NTP fraction,
// RTP time, then packet and byte counts of 5 and 6. The extra bytes stand where report blocks
// would follow.
std::vector<uint8_t> sr_body(uint32_t ntp_sec, uint32_t frac, uint32_t rtp, size_t extra = 0)
{
    std::vector<uint8_t> b;
    for (uint32_t v : {0x11223344u, ntp_sec, frac, rtp, 5u, 6u})
        for (int s = 24; s >= 0; s -= 8)
            b.push_back((uint8_t)(v >> s));
    b.resize(b.size() + extra, 0xEE);
    return b;
}

// NTP counts seconds from 1900 and the expected value is in Unix milliseconds. 3913056000 less
// 2208988800 is 1704067200 seconds, and a fraction of 2147483648 is half of 2^32, or 500 ms, which
// together make 1704067200500.
TEST(SenderReport, ClockPairFromCompoundPackets)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        int64_t rtcp_ts;
        uint32_t rtp_time;
    };
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The receiver report has a 4-byte SSRC and one 24-byte block. The parser has to step over it
    // by its length field to reach the sender report joined behind it.
    std::vector<uint8_t> rr = rtcp(201, std::vector<uint8_t>(4 + 24, 0));
    std::vector<uint8_t> sr = rtcp(200, sr_body(3913056000u, 2147483648u, 777));
    // In the row with a first body of 104 bytes a valid sender report follows, but it is expected
    // to stay unread, so both values remain 0. The cut report keeps 12 bytes: header, SSRC and NTP
    // seconds, with the fraction and the RTP time missing.
    const Case cases[] = {
        {"sender report", sr, 1704067200500, 777},
        {"after a receiver report", join(rr, sr), 1704067200500, 777},
        {"with report blocks", rtcp(200, sr_body(3913056000u, 0, 9, 24)), 1704067200000, 9},
        {"first body over 100 bytes", join(rtcp(201, std::vector<uint8_t>(104, 0)), sr), 0, 0},
        {"cut sender report", std::vector<uint8_t>(sr.begin(), sr.begin() + 12), 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A zeroed track for each packet makes an expected 0 mean that the packet set nothing,
        // with no value carried over from the row before.
        KVT_TRACK_ITEM track = {};
        std::vector<uint8_t> p = c.packet;
        kvt_rtcp_process_rtp(nullptr, &track, p.data(), (int)p.size());
        // The zero for rtcp_ts in this row is not compared, because the seconds that did arrive
        // may give a time.
        if (std::string(c.name) == "cut sender report") {
            // NTP seconds survive a cut report; the missing words read 0.
            EXPECT_EQ(track.rtp_time, 0u);
            continue;
        }
        EXPECT_EQ(track.rtcp_ts, c.rtcp_ts);
        EXPECT_EQ(track.rtp_time, c.rtp_time);
    }
}

// Holds a session as it would stand after a SETUP, with no socket and no server. build() picks the
// step and returns the request text left in send_buf. The session is kept between calls, so the
// CSeq numbers go on from one build to the next within a test.
class Requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        strcpy(sess.ip_addr, "10.0.0.5");
        sess.rtsp_port = 8554;
        strcpy(sess.entry_point, "rec");
        strcpy(sess.session, "S1");
        strcpy(sess.rec_id, "R7");
        strcpy(sess.uri, "rtsp://10.0.0.5/rec");
        sess.v_track = kvt_track_item_new(KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H264);
        strcpy(sess.v_track->control, "rtsp://10.0.0.5/rec/track1");
    }
    void TearDown() override
    {
        kvt_track_item_free(sess.v_track);
        g_free(sess.send_buf);
    }
    std::string build(int step)
    {
        sess.rtsp_step = step;
        // A refused request yields a marker and leaves send_buf unread, so text from an earlier
        // build cannot pass for a new request.
        if (kvt_rtsp_create_msg(&sess) != 0)
            return "<none>";
        // The length comes from send_buf_size, so the comparison covers the exact bytes to be sent
        // and does not depend on a terminator.
        return std::string((const char *)sess.send_buf, (size_t)sess.send_buf_size);
    }
    KVT_SESSION_ITEM sess = {};
};

TEST_F(Requests, OnvifReplayForms)
{
    sess.playback_type = KVT_PB_TYPE_ONVIF_RTSP;
    sess.scale = 1.0;
    // With start_time and end_time still 0 the Range header is written all the same, with both
    // ends at the Unix epoch.
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_PLAY),
              "PLAY rtsp://10.0.0.5/rec?rec_id=R7 RTSP/1.0\r\nCSeq: 1\r\n"
              "User-Agent: ZUV M2M Client\r\nSession: S1\r\nRequire: onvif-replay\r\n"
              "Range: clock=19700101T000000.000Z-19700101T000000.000Z\r\n"
              "Rate-Control: no\r\nScale: 1.0\r\n\r\n");
    sess.auth_type = KVT_RTSP_AUTH_TYPE_BASIC;
    strcpy(sess.basic_enc_base64, "QQ==");
    // 1700000000 is 14 November 2023, 22:13:20 UTC, and the end is 60 seconds later, so the clock
    // range below runs from 221320 to 221420. The times must be written in UTC whatever the local
    // time zone is.
    sess.start_time = 1700000000;
    sess.end_time = 1700000060;
    sess.rate_control = 1;
    sess.scale = -2.0;
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_PLAY),
              "PLAY rtsp://10.0.0.5/rec?rec_id=R7 RTSP/1.0\r\nCSeq: 2\r\n"
              "Authorization: Basic QQ==\r\nUser-Agent: ZUV M2M Client\r\nSession: S1\r\n"
              "Require: onvif-replay\r\nRange: clock=20231114T221320.000Z-20231114T221420.000Z\r\n"
              "Rate-Control: yes\r\nScale: -2.0\r\n\r\n");
    // DESCRIBE keeps the rec_id query but carries neither Session nor Require, although the
    // session has an identifier set.
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_DESCRIBE),
              "DESCRIBE rtsp://10.0.0.5/rec?rec_id=R7 RTSP/1.0\r\nCSeq: 3\r\n"
              "Authorization: Basic QQ==\r\nUser-Agent: ZUV M2M Client\r\n"
              "Accept: application/sdp\r\n\r\n");
    // SETUP goes to the track's own control URL with no rec_id added. Unlike DESCRIBE it does
    // carry the replay requirement, and the first track gets interleaved channels 0 and 1.
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_SETUP),
              "SETUP rtsp://10.0.0.5/rec/track1 RTSP/1.0\r\nCSeq: 4\r\n"
              "Authorization: Basic QQ==\r\nUser-Agent: ZUV M2M Client\r\n"
              "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nRequire: onvif-replay\r\n\r\n");
}

// The vendor PLAY puts its settings in the URL, which is made from ip_addr and rtsp_port and not
// from uri. The second half changes one field at a time so that each refusal has a single cause.
TEST_F(Requests, VendorPlayAndFormsThatCannotBeBuilt)
{
    sess.streaming_protocol_type = KVT_SP_TYPE_ZUV_RTSP;
    sess.playback_type = KVT_PB_TYPE_ZUV_RTSP;
    sess.zuv_v_channel = 0x1;
    sess.zuv_a_channel = 0xA;
    // The sign and the size of the scale travel apart: -2.0 becomes Pb_direction=Backward and
    // Pb_speed=2. The channel masks are written as eight hex digits, so 0xA reads 0x0000000a.
    sess.scale = -2.0;
    sess.start_time = 100;
    sess.end_time = 200;
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_PLAY),
              "PLAY rtsp://10.0.0.5:8554/playback?Pb_video_channel_mask=0x00000001&"
              "Pb_audio_channel_mask=0x0000000a&Pb_meta_channel_mask=0x00000000&Pb_start_time=100&"
              "Pb_end_time=200&Pb_direction=Backward&Pb_speed=2&Iframe_only=0&Stream_index=0&"
              "Pb_is_start_end=0 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: ZUV M2M Client \r\n"
              "Session: S1\r\n\r\n");
    sess.iframe_only = -1;
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_PLAY), "<none>");

    sess.streaming_protocol_type = KVT_SP_TYPE_RTSP;
    // Puts back a valid value, so that the refusal below comes from the missing authentication and
    // not from iframe_only.
    sess.iframe_only = 0;
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_PLAY), "<none>");  // standard playback without Basic
    // Turning playback off removes the previous reason for refusal and leaves the HTTP tunnel as
    // the cause for SETUP.
    sess.playback_type = KVT_PB_TYPE_NONE;
    sess.internet_protocol_type = KVT_IN_TYPE_HTTP_TUNNELNELING;
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_SEND_SETUP), "<none>");
    EXPECT_EQ(build(KVT_SESS_RTSP_STEP_NONE), "<none>");
}

// Holds a session with all three tracks that has just sent request number 1. apply() sets the
// awaited step and feeds one complete answer to the parser. What an answer changes stays in the
// session, so a test sets the fields it depends on again before the next one.
class Answers : public ::testing::Test {
protected:
    void SetUp() override
    {
        strcpy(sess.ip_addr, "10.0.0.5");
        strcpy(sess.uri, "rtsp://10.0.0.5/stream");
        strcpy(sess.id, "admin");
        strcpy(sess.passwd, "pw");
        // Zero is a valid descriptor, so a zeroed session would point at standard input. A
        // redirect closes fd, and -1 keeps that close harmless.
        sess.fd = -1;
        sess.cseq = 1;
        sess.v_track = kvt_track_item_new(KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_AUTO);
        sess.a_track = kvt_track_item_new(KVT_TRACK_TYPE_AUDIO, KVT_AUDIO_CODEC_G711);
        sess.m_track = kvt_track_item_new(KVT_TRACK_TYPE_META, KVT_META_ZUV);
    }
    void TearDown() override
    {
        kvt_track_item_free(sess.v_track);
        kvt_track_item_free(sess.a_track);
        kvt_track_item_free(sess.m_track);
        g_free(sess.send_buf);
    }
    // The text is taken by value because the parser gets a writable buffer; the literals and table
    // rows of the callers stay untouched.
    int apply(int step, std::string text)
    {
        sess.rtsp_step = step;
        return kvt_rtsp_process_msg(&sess, &text[0], (int)text.size());
    }
    KVT_SESSION_ITEM sess = {};
};

TEST_F(Answers, SdpSectionsAndControlUrls)
{
    std::string sdp =
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base: rtsp://10.0.0.5/stream/\r\n\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=control:trackID=1\r\n"
        "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n"
        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=3\r\n"
        "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"
        "a=control:rtsp://10.0.0.5/stream/trackID=4\r\n";
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE, sdp), 0);
    EXPECT_EQ(sess.v_track->codec_type, KVT_VIDEO_CODEC_H265);
    // A relative control is joined to Content-Base with a single slash, although the base ends in
    // one. The metadata control is already a full URL and is kept as it stands.
    EXPECT_STREQ(sess.v_track->control, "rtsp://10.0.0.5/stream/trackID=1");
    // There are two audio sections, PCMA and PCMU, for one G.711 track. The PCMU section has to
    // supply both the control URL and payload type 0, so the two never come from different
    // sections.
    EXPECT_STREQ(sess.a_track->control, "rtsp://10.0.0.5/stream/trackID=3");
    EXPECT_EQ(sess.a_track->payload_type, 0);
    EXPECT_STREQ(sess.m_track->control, "rtsp://10.0.0.5/stream/trackID=4");
    EXPECT_EQ(sess.m_track->payload_type, 107);
    EXPECT_EQ(sess.rtsp_step, KVT_SESS_RTSP_STEP_SEND_SETUP);

    // Sections in any order: audio and metadata before video.
    sess.cseq = 1;
    sess.a_track->codec_type = KVT_AUDIO_CODEC_G711;
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                    "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"
                    "m=application 0 RTP/AVP 107\r\na=rtpmap:107 x/90000\r\na=control:m\r\n"
                    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:a\r\n"
                    "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=control:v\r\n"), 0);
    EXPECT_EQ(sess.a_track->codec_type, KVT_AUDIO_CODEC_G711);
    EXPECT_STREQ(sess.a_track->control, "rtsp://10.0.0.5/stream/a");
    EXPECT_STREQ(sess.v_track->control, "rtsp://10.0.0.5/stream/v");
    EXPECT_EQ(sess.v_track->payload_type, 97);
    EXPECT_STREQ(sess.m_track->control, "rtsp://10.0.0.5/stream/m");

    // Each of these descriptions ends the session. In the last one the parameter list starts with
    // a comma, so the SPS is empty while a PPS follows it.
    struct Bad {
        const char *name, *sdp;
    } bad[] = {
        {"no video section", "m=audio 0 RTP/AVP 0\r\na=control:a\r\n"},
        {"video without control", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"},
        {"unreadable rtpmap", "m=video 0 RTP/AVP 96\r\na=rtpmap:x\r\na=control:v\r\n"},
        {"empty SPS", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                      "a=fmtp:96 sprop-parameter-sets=,aOvjyyLA\r\na=control:v\r\n"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        sess.cseq = 1;
        EXPECT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                        std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n") + b.sdp), -1);
        EXPECT_EQ(sess.event_fail_index, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
}

TEST_F(Answers, H265ParameterSetsFromTheSdp)
{
    // RFC 7798 sprop-vps, sprop-sps and sprop-pps (two PPS), read in any
    // order; the SPS gives the picture size.
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                    "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"
                    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                    "a=fmtp:96 sprop-pps=RAHBcrRiQA==,RAHBcrRiQA==; "
                    "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA8oAsIBIWWVmkkyvAWgIAAAAMAgAAADIQ=;"
                    "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA8lZgJ\r\na=control:v\r\n"), 0);
    KVT_TRACK_ITEM *t = sess.v_track;
    EXPECT_EQ(t->codec_type, KVT_VIDEO_CODEC_H265);
    EXPECT_EQ(t->width, 352);
    EXPECT_EQ(t->height, 288);
    // The base64 text decodes to the seven bytes from 0x44 on. The track stores each unit behind a
    // four-byte start code, so one PPS takes 11 bytes and the two stand one after the other in 22.
    const unsigned char pps[] = {0, 0, 0, 1, 0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
    ASSERT_EQ(t->h265_param_len[KVT_H265_PARAM_PPS], 2 * (int)sizeof pps);
    EXPECT_EQ(memcmp(t->h265_param[KVT_H265_PARAM_PPS], pps, sizeof pps), 0);
    EXPECT_EQ(memcmp(t->h265_param[KVT_H265_PARAM_PPS] + sizeof pps, pps, sizeof pps), 0);
    EXPECT_EQ(t->h265_param_len[KVT_H265_PARAM_VPS], 4 + 24);
    // The unit type is in bits 1 to 6 of the first byte after the start code: 0x40 shifted right
    // by one is 32, the VPS type of H.265.
    EXPECT_EQ(t->h265_param[KVT_H265_PARAM_VPS][4], 0x40);
    EXPECT_EQ(t->h265_param_len[KVT_H265_PARAM_SPS], 4 + 41);

    // Units that are no base64, or not of the kind named, are left out.
    sess.cseq = 1;
    // A new track is needed because the first one already holds parameter sets, which would hide
    // whether the bad units were dropped. The two are swapped back at the end, so TearDown frees
    // the fixture's own track and this test frees the new one.
    KVT_TRACK_ITEM *fresh = kvt_track_item_new(KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_H265);
    std::swap(sess.v_track, fresh);
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                    "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"
                    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                    "a=fmtp:96 sprop-vps=RAHBcrRiQA==;sprop-pps=!!!,RAHBcrRiQA==\r\na=control:v\r\n"), 0);
    // The value under sprop-vps is valid base64, but its first byte 0x44 gives type 34, a PPS, so
    // it is not stored as a VPS. In the PPS list the unreadable entry is dropped and the good one
    // after it is kept.
    EXPECT_EQ(sess.v_track->h265_param_len[KVT_H265_PARAM_VPS], 0);
    EXPECT_EQ(sess.v_track->h265_param_len[KVT_H265_PARAM_PPS], (int)sizeof pps);
    // The picture size comes from the SPS, and this description has none.
    EXPECT_EQ(sess.v_track->width, 0);
    std::swap(sess.v_track, fresh);
    kvt_track_item_free(fresh);
}

// What a missing CSeq means depends on the step: in a receiving step the answer is taken as the
// awaited one, in a sending step it ends the session, and while idle it is ignored. A CSeq that is
// present must match in each receiving step tried here, however the name is spelled.
TEST_F(Answers, HeaderNamesInAnyCaseAndAnswersWithoutCSeq)
{
    struct Case {
        const char *name;
        int step;
        const char *text;
        int result, reason, step_after;
    } cases[] = {
        {"Cseq", KVT_SESS_RTSP_STEP_RECV_OPTIONS, "RTSP/1.0 200 OK\r\nCseq: 1\r\n\r\n", 0, 0,
         KVT_SESS_RTSP_STEP_SEND_DESCRIBE},
        {"cseq, no blank", KVT_SESS_RTSP_STEP_RECV_OPTIONS, "RTSP/1.0 200 OK\r\ncseq:1\r\n\r\n", 0,
         0, KVT_SESS_RTSP_STEP_SEND_DESCRIBE},
        {"blank before the colon", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 200 OK\r\nCSEQ : 1\r\n\r\n", 0, 0, KVT_SESS_RTSP_STEP_SEND_DESCRIBE},
        {"CSeq mismatch in another case", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 200 OK\r\ncSeQ: 2\r\n\r\n", -1, KVT_EVENT_DISCONNECT_RTSP_MSG, 0},
        {"no CSeq: the awaited answer", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 200 OK\r\nServer: x\r\n\r\n", 0, 0, KVT_SESS_RTSP_STEP_SEND_DESCRIBE},
        {"a 401 without CSeq asks again", KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
         "RTSP/1.0 401 Unauthorized\r\nwww-authenticate: Basic realm=\"r\"\r\n\r\n", 0, 0,
         KVT_SESS_RTSP_STEP_SEND_DESCRIBE},
        {"no CSeq and nothing awaited", KVT_SESS_RTSP_STEP_SEND_DESCRIBE,
         "RTSP/1.0 200 OK\r\n\r\n", -1, KVT_EVENT_DISCONNECT_RTSP_MSG, 0},
        {"CSeq only in the body", KVT_SESS_RTSP_STEP_SEND_PLAY,
         "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nCSeq: 1\r\n", -1,
         KVT_EVENT_DISCONNECT_RTSP_MSG, 0},
        {"no CSeq while idle", KVT_SESS_RTSP_STEP_SEND_NONE, "RTSP/1.0 200 OK\r\n\r\n", 0, 0,
         KVT_SESS_RTSP_STEP_SEND_NONE},
        {"status text is not read", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 200 Okay\r\nCSeq: 1\r\n\r\n", 0, 0, KVT_SESS_RTSP_STEP_SEND_DESCRIBE},
        {"200 OK in the text of another status", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 404 Not 200 OK\r\nCSeq: 1\r\n\r\n", -1, KVT_EVENT_DISCONNECT_RTSP_MSG, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sess.cseq = 1;
        // The 401 row uses up a login attempt, so the count starts from 0 for each row.
        sess.auth_retry_cnt = 0;
        sess.event_fail_index = 0;
        EXPECT_EQ(apply(c.step, c.text), c.result);
        EXPECT_EQ(sess.event_fail_index, c.reason);
        // For a failed answer the step is not checked, and the 0 in those rows is a filler.
        if (c.result == 0) {
            EXPECT_EQ(sess.rtsp_step, c.step_after);
        }
    }

    // Every header read, in other cases and spacing.
    sess.cseq = 1;
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                    "RTSP/1.0 200 OK\r\nCSEQ: 1\r\ncontent-base:rtsp://10.0.0.5/other/\r\n\r\n"
                    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"), 0);
    // The new base replaces the session's uri, without its trailing slash.
    EXPECT_STREQ(sess.uri, "rtsp://10.0.0.5/other");
    sess.cseq = 1;
    // The answer does not say which track it belongs to; this field does, so the transport values
    // below land in the video track.
    sess.setup_track_type = KVT_TRACK_TYPE_VIDEO;
    sess.fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_SETUP,
                    "RTSP/1.0 200 OK\r\ncseq: 1\r\nSESSION:  Ab12 ; Timeout=6\r\n"
                    "transport: RTP/AVP/TCP;unicast;INTERLEAVED=4-5;SSRC=01020304\r\n\r\n"), 0);
    // The blanks around the identifier and the part after the semicolon are cut off, because the
    // identifier is sent back in later requests. The timeout is read from that second part.
    EXPECT_STREQ(sess.session, "Ab12");
    EXPECT_EQ(sess.server_timeout_s, 6);
    EXPECT_EQ(sess.v_track->frame_num, 4);
    EXPECT_EQ(sess.v_track->rtcp_num, 5);
    // The ssrc has no 0x prefix but is read as hexadecimal.
    EXPECT_EQ(sess.v_track->ssrc, 0x01020304u);
    close(sess.fd);
    sess.fd = -1;  // a redirect would close it again
    sess.cseq = 1;
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_PLAY,
                    "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: Ab12;timeout=4\r\n\r\n"), 0);
    EXPECT_EQ(sess.server_timeout_s, 4);  // a PLAY answer may announce it too
    sess.cseq = 1;
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                    "RTSP/1.0 302 Found\r\nCSeq: 1\r\nLOCATION: rtsp://10.0.0.9:8554/x\r\n\r\n"), 0);
    EXPECT_EQ(sess.rtsp_port, 8554u);
    sess.cseq = 1;
    sess.seed_mac[0] = 0;
    // The lower-case name must be recognised here: if the header were overlooked, this 200 answer
    // would succeed instead of ending with the SEED-128 reason.
    EXPECT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_OPTIONS,
                    "RTSP/1.0 200 OK\r\nCSeq: 1\r\nsecurity-type: SEED_128\r\n\r\n"), -1);
    EXPECT_EQ(sess.event_fail_index, KVT_EVENT_DISCONNECT_SEED128);
}

// The return value says whether the session goes on and event_fail_index says why it ended. An
// answered TEARDOWN also returns -1, with the CLOSE reason, so -1 alone does not mean an error.
// While idle, a 405 with a CSeq that does not match is ignored, so a refused keep-alive does not
// end the session.
TEST_F(Answers, StepMachineAndFailures)
{
    struct Case {
        const char *name;
        int step;
        const char *text;
        int result, reason;
    } cases[] = {
        {"wrong CSeq", KVT_SESS_RTSP_STEP_RECV_OPTIONS, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n", -1,
         KVT_EVENT_DISCONNECT_RTSP_MSG},
        {"not 200", KVT_SESS_RTSP_STEP_RECV_OPTIONS, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n", -1,
         KVT_EVENT_DISCONNECT_RTSP_MSG},
        {"SHA-256 digest", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 401 U\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
         "algorithm=SHA-256\r\n\r\n", -1, KVT_EVENT_DISCONNECT_RTSP_MSG},
        {"digest without nonce", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 401 U\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\n", -1,
         KVT_EVENT_DISCONNECT_RTSP_MSG},
        {"SEED-128 without a MAC", KVT_SESS_RTSP_STEP_RECV_OPTIONS,
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSecurity-Type: SEED_128\r\n\r\n", -1,
         KVT_EVENT_DISCONNECT_SEED128},
        {"teardown answered", KVT_SESS_RTSP_STEP_RECV_TEARDOWN, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
         -1, KVT_EVENT_DISCONNECT_CLOSE},
        {"SETUP without Session", KVT_SESS_RTSP_STEP_RECV_SETUP,
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n", -1,
         KVT_EVENT_DISCONNECT_RTSP_MSG},
        {"keep-alive refused while idle", KVT_SESS_RTSP_STEP_SEND_NONE,
         "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 5\r\n\r\n", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sess.cseq = 1;
        // Cleared for each row, so a reason left by the row before cannot satisfy the check.
        sess.event_fail_index = 0;
        EXPECT_EQ(apply(c.step, c.text), c.result);
        EXPECT_EQ(sess.event_fail_index, c.reason);
    }

    sess.cseq = 1;
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_OPTIONS,
                    "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, GET_PARAMETER\r\n\r\n"), 0);
    // Set because GET_PARAMETER appears in the Public header of the OPTIONS answer.
    EXPECT_EQ(sess.is_support_get_param, 1);
    EXPECT_EQ(sess.rtsp_step, KVT_SESS_RTSP_STEP_SEND_DESCRIBE);

    // SETUP answers: full interleaved pairs and both forms of ssrc.
    sess.setup_track_type = KVT_TRACK_TYPE_VIDEO;
    sess.fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_SETUP,
                    "RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;"
                    "interleaved=10-11;ssrc=0A0B0C0D\r\nSession: X9;timeout=60\r\n\r\n"), 0);
    // Channels of two digits show that the whole number is read on both sides of the dash, not
    // just its first digit.
    EXPECT_EQ(sess.v_track->frame_num, 10);
    EXPECT_EQ(sess.v_track->rtcp_num, 11);
    EXPECT_EQ(sess.v_track->ssrc, 0x0A0B0C0Du);
    EXPECT_STREQ(sess.session, "X9");
    EXPECT_EQ(sess.rtsp_step, KVT_SESS_RTSP_STEP_SEND_SETUP);  // audio and metadata are due
    close(sess.fd);
    sess.fd = -1;  // a redirect would close it again
}

// A redirect replaces address, port and entry point together and sends the session back to
// connecting. With no port in the URL the RTSP default of 554 applies, and with no path the entry
// point becomes empty instead of keeping the old one.
TEST_F(Answers, RedirectLocations)
{
    struct Case {
        const char *location, *ip;
        unsigned port;
        const char *entry;
    } cases[] = {
        {"rtsp://10.0.0.9:8554/live/ch1", "10.0.0.9", 8554, "live/ch1"},
        {"rtsp://10.0.0.9/live", "10.0.0.9", 554, "live"},
        {"rtsp://10.0.0.9", "10.0.0.9", 554, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        sess.cseq = 1;
        ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                        std::string("RTSP/1.0 302 Found\r\nCSeq: 1\r\nLocation: ") + c.location +
                            "\r\n\r\n"), 0);
        EXPECT_STREQ(sess.ip_addr, c.ip);
        EXPECT_EQ(sess.rtsp_port, c.port);
        EXPECT_STREQ(sess.entry_point, c.entry);
        EXPECT_EQ(sess.status, KVT_SESS_STATUS_TRY_CONNECT);
    }
    // A port that is not a number from 1 to 65535, or no host: the session
    // ends and keeps where it was.
    for (const char *location : {"rtsp://10.0.0.7:84337/x", "rtsp://10.0.0.7:-1/x",
                                 "rtsp://10.0.0.7:0/x", "rtsp://10.0.0.7:/x",
                                 "rtsp://10.0.0.7:65536", "rtsp://10.0.0.7:554x/x",
                                 "rtsp://10.0.0.7:+554/x", "rtsp:///x", ""}) {
        SCOPED_TRACE(location);
        sess.cseq = 1;
        // Redirects are counted, and the ones followed above would add up. Starting from 0 makes
        // the location itself the reason for the refusal.
        sess.redirect_cnt = 0;
        sess.event_fail_index = 0;
        strcpy(sess.ip_addr, "10.0.0.9");
        // 84337 does not fit in 16 bits and would wrap to 18801, a port that looks valid, so the
        // range must be checked before the value is narrowed. The forms with a sign, with a letter
        // behind the digits or with no digits are refused as well.
        EXPECT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                        std::string("RTSP/1.0 302 Found\r\nCSeq: 1\r\nLocation: ") + location +
                            "\r\n\r\n"), -1);
        EXPECT_EQ(sess.event_fail_index, KVT_EVENT_DISCONNECT_RTSP_MSG);
        EXPECT_STREQ(sess.ip_addr, "10.0.0.9");
    }
    sess.cseq = 1;
    // The highest port is still accepted, which pins the limit between 65535 and the 65536 refused
    // above.
    ASSERT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                    "RTSP/1.0 302 Found\r\nCSeq: 1\r\nLocation: rtsp://10.0.0.7:65535/x\r\n\r\n"), 0);
    EXPECT_EQ(sess.rtsp_port, 65535u);
}

// The library's state is global, so this test needs it stopped at the start and leaves it stopped.
// The calls are checked for their immediate answers; nothing here waits for a session to connect.
TEST(EntryPoints, ChecksAndLifecycle)
{
    EXPECT_EQ(kvt_finalize(), -1);
    KVT_SET_SESSION set = {};
    EXPECT_EQ(kvt_create_session(set), -1);
    ASSERT_EQ(kvt_init(), 0);
    EXPECT_EQ(kvt_init(), -1);
    // Even an empty description gets an identifier, so a positive result means that the request
    // was taken and not that a server can be reached.
    int first = kvt_create_session(set);
    EXPECT_GT(first, 0);
    EXPECT_EQ(kvt_create_session(set), first + 1);
    KVT_SET_TRACK track = {};
    // For video the codes 100 and 105 just outside the range are refused while 101 and 104 at its
    // ends are taken. Audio likewise refuses 200 and 205, but for metadata even 77 is taken.
    struct {
        int type, codec, result;
    } tracks[] = {{1, 100, -1}, {1, 105, -1}, {1, 101, 0}, {1, 104, 0}, {2, 200, -1},
                  {2, 205, -1}, {2, 202, 0},  {3, 77, 0}};
    for (const auto &t : tracks) {
        track.track_type = t.type;
        track.codec_type = t.codec;
        EXPECT_EQ(kvt_create_track((unsigned)first, track), t.result) << t.type << "/" << t.codec;
    }
    for (int cmd : {0, 2, 8})
        EXPECT_EQ(kvt_session_control((unsigned)first, cmd, nullptr), -1) << cmd;
    // An identifier that no session has still gives 0, so a caller cannot use this result to learn
    // whether the session exists.
    EXPECT_EQ(kvt_session_control(999999, KVT_CMD_SESSION_START, nullptr), 0);
    // START above takes a null argument, but SET_REPLAY needs its data and is refused without it.
    EXPECT_EQ(kvt_session_control((unsigned)first, KVT_CMD_SET_REPLAY, nullptr), -1);
    EXPECT_EQ(kvt_get_frame_from_session(999999), nullptr);
    EXPECT_EQ(kvt_set_debug_mode(0, nullptr, 0), -1);
    EXPECT_EQ(kvt_set_debug_mode(3, nullptr, 0), -1);
    EXPECT_EQ(kvt_finalize(), 0);
    ASSERT_EQ(kvt_init(), 0);
    // The first run used up first and first + 1, so an old identifier cannot come to mean a new
    // session after a restart.
    EXPECT_EQ(kvt_create_session(set), first + 2);  // identifiers go on across restarts
    EXPECT_EQ(kvt_finalize(), 0);
}

} // namespace

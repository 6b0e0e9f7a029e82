/* Sender reports: the NTP and RTP time pair of the first sender report of
 * an RTCP compound packet, kept on the track for the frame clock. */
#include <string.h>

#include "net/kvt_network.h"

/* Walks the packets of an RTCP compound by their length fields until it meets a sender report,
   then stores that report's wall-clock time in Unix milliseconds and its RTP time on the track.
   The walk ends without storing anything when a length is out of range or the data runs out. */
#define RTCP_HEADER_SIZE 4
#define RTCP_SENDER_REPORT 200
#define RTCP_MAX_BODY 100
#define RTCP_SR_FIELDS 24
#define NTP_UNIX_OFFSET 2208988800u

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int kvt_rtcp_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_payload, int p_payload_len)
{
    (void)p_session_data;
    int pos = 0;
    while (p_payload && p_payload_len - pos >= RTCP_HEADER_SIZE) {
        int type = p_payload[pos + 1];
        /* The length field counts 32-bit words without the header: 6 means 24 bytes. Values from
           0x8000 turn negative and end the walk. */
        int body = 4 * (int16_t)(p_payload[pos + 2] << 8 | p_payload[pos + 3]);
        pos += RTCP_HEADER_SIZE;
        if (body < 0 || body > RTCP_MAX_BODY)
            return 0;
        if (type != RTCP_SENDER_REPORT) {
            pos += body;
            continue;
        }
        unsigned char report[RTCP_SR_FIELDS];
        int have = body < p_payload_len - pos ? body : p_payload_len - pos;
        if (have > RTCP_SR_FIELDS)
            have = RTCP_SR_FIELDS;
        memset(report, 0, sizeof report);
        memcpy(report, p_payload + pos, (size_t)have);
        uint32_t ntp_sec = be32(report + 4);
        uint32_t ntp_frac = be32(report + 8);
        /* Scales the 32-bit binary fraction to microseconds: 0x80000000 becomes 500000, so 500 ms. */
        uint64_t usec = ((uint64_t)ntp_frac * 1000000u) >> 32;
        p_track_item->rtcp_ts = (int64_t)(uint32_t)(ntp_sec - NTP_UNIX_OFFSET) * 1000 +
                                (int64_t)(usec / 1000);
        p_track_item->rtp_time = be32(report + 12);
        return 0;
    }
    return 0;
}

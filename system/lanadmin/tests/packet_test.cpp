// Request parsing, reply and frame building, checksums and the credential
// digest of the LAN admin protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "md5.h"
#include "testsupport/testsupport.h"
#include "yq_admintool.h"

namespace {

// Shaped like a real id: the last three bytes are those of kMac in reverse, as yq_admintool_init
// derives them.
const uint8_t kXid[4] = {0x5c, 0x0a, 0x00, 0x11};
const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x0a};

// Builds a zeroed packet of the right length with just opcode, id and magic set. Tests fill in
// further fields themselves.
std::vector<uint8_t> packet(uint8_t opcode, const uint8_t xid[4], const char *magic = "zUVC")
{
    std::vector<uint8_t> p(ADMIN_PACKET_LEN, 0);
    p[AP_OPCODE] = opcode;
    memcpy(&p[AP_XID], xid, 4);
    memcpy(&p[AP_MAGIC], magic, 4);
    return p;
}

// A separate decoder, since the responder's get_be32 is static and cannot be called from here.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The addresses differ from one another, so a swapped pair of fields shows up in a comparison.
// 0xC0A84D0A is 192.168.77.10.
admin_config sample_config()
{
    admin_config c{};
    c.dhcp = 0;
    c.ip = 0xC0A84D0A;
    c.netmask = 0xFFFFFF00;
    c.gateway = 0xC0A84D01;
    c.dns1 = 0x08080404;
    c.dns2 = 0x09090909;
    c.linklocal = 0xA9FE0708;
    c.webport = 8080;
    c.rtspport = 554;
    c.vsource_count = 4;
    c.https = 0;
    strcpy(c.model, "NVR04");
    return c;
}

} // namespace

// Covers the order of checks as well as the opcodes. A wrong id hides a wrong magic or an unknown
// opcode, while discovery skips the id check but still needs the magic.
TEST(AdminPacket, RequestKinds)
{
    const uint8_t other[4] = {1, 2, 3, 4};
    const struct {
        const char *what;
        std::vector<uint8_t> data;
        admin_request_kind kind;
    } cases[] = {
        {"discovery, any xid", packet(1, other), ADMIN_REQ_DISCOVER},
        {"discovery, own xid", packet(1, kXid), ADMIN_REQ_DISCOVER},
        {"set 4", packet(4, kXid), ADMIN_REQ_SET},
        {"set 8", packet(8, kXid), ADMIN_REQ_SET},
        {"set, wrong xid", packet(4, other), ADMIN_REQ_IGNORED},
        {"set, wrong xid and magic", packet(8, other, "zUVD"), ADMIN_REQ_IGNORED},
        {"opcode 3", packet(3, kXid), ADMIN_REQ_IGNORED},
        {"discovery, wrong magic", packet(1, other, "ZUVC"), ADMIN_REQ_MAGIC},
        {"opcode 2", packet(2, kXid), ADMIN_REQ_UNKNOWN},
        {"opcode 5", packet(5, kXid), ADMIN_REQ_UNKNOWN},
        {"opcode 9", packet(9, kXid), ADMIN_REQ_UNKNOWN},
        {"opcode 7, wrong xid", packet(7, other), ADMIN_REQ_IGNORED},
    };
    for (const auto &c : cases) {
        admin_request req;
        EXPECT_EQ(admin_parse_request(c.data.data(), c.data.size(), kXid, &req), c.kind)
            << c.what;
    }
    admin_request req;
    std::vector<uint8_t> p = packet(1, kXid);
    EXPECT_EQ(admin_parse_request(p.data(), 123, kXid, &req), ADMIN_REQ_LENGTH);
    // The vector grows to 125 bytes so that the length passed next matches real storage.
    p.push_back(0);
    EXPECT_EQ(admin_parse_request(p.data(), 125, kXid, &req), ADMIN_REQ_LENGTH);
}

TEST(AdminPacket, SetRequestValuesInHostOrder)
{
    std::vector<uint8_t> p = packet(4, kXid);
    p[AP_VERSION] = 0x10;
    // Five consecutive addresses in network order, copied in one go because the fields from AP_YIP
    // to AP_CD2 are adjacent, four bytes each.
    const uint8_t values[20] = {192, 168, 1, 50, 255, 255, 0, 0, 192, 168, 1, 1,
                                1,   1,   1, 1,  8,   8,   8, 8};
    memcpy(&p[AP_YIP], values, sizeof values);
    // The digest is copied raw and not checked while parsing, so 32 filler letters will do.
    memset(&p[AP_AUTH], 'a', ADMIN_DIGEST_HEX);
    admin_request req;
    ASSERT_EQ(admin_parse_request(p.data(), p.size(), kXid, &req), ADMIN_REQ_SET);
    EXPECT_EQ(req.version, 0x10);
    EXPECT_EQ(req.ip, 0xC0A80132u);
    EXPECT_EQ(req.netmask, 0xFFFF0000u);
    EXPECT_EQ(req.gateway, 0xC0A80101u);
    EXPECT_EQ(req.dns1, 0x01010101u);
    EXPECT_EQ(req.dns2, 0x08080808u);
    EXPECT_EQ(std::string((const char *)req.digest, 32), std::string(32, 'a'));
}

// Varies HTTPS and the channel count over a fixed configuration. Counts of 2 and 32 must be
// reported as 0, and the HTTPS port must repeat the web port only while HTTPS is on.
TEST(AdminPacket, ReplyFields)
{
    const struct {
        const char *what;
        int https;
        uint32_t channels;
        uint8_t expect_channels;
    } cases[] = {
        {"https off, 4 channels", 0, 4, 4}, {"https on, 16 channels", 1, 16, 16},
        {"2 channels", 0, 2, 0},           {"32 channels", 1, 32, 0},
        {"1 channel", 0, 1, 1},            {"8 channels", 0, 8, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        admin_config config = sample_config();
        config.https = c.https;
        config.vsource_count = c.channels;
        uint8_t r[ADMIN_PACKET_LEN];
        admin_build_reply(r, &config, kXid, kMac, 0);
        EXPECT_EQ(r[AP_VERSION], 0x01);
        EXPECT_EQ(r[AP_OPCODE], 2);
        EXPECT_EQ(memcmp(r + AP_XID, kXid, 4), 0);
        EXPECT_EQ(memcmp(r + AP_MAGIC, "zUVC", 4), 0);
        EXPECT_EQ(be32(r + AP_CIP), config.ip);
        EXPECT_EQ(memcmp(r + AP_CMAC, kMac, 6), 0);
        // This field carries an address only in requests, so a reply leaves it zero.
        EXPECT_EQ(be32(r + AP_YIP), 0u);
        EXPECT_EQ(be32(r + AP_CSM), config.netmask);
        EXPECT_EQ(r[AP_HTTP_PORT] << 8 | r[AP_HTTP_PORT + 1], 8080);
        EXPECT_EQ(r[AP_HTTPS_PORT] << 8 | r[AP_HTTPS_PORT + 1], c.https ? 8080 : 0);
        EXPECT_EQ(r[AP_RTSP_PORT] << 8 | r[AP_RTSP_PORT + 1], 554);
        EXPECT_EQ(r[AP_HTTPS_FLAG] << 8 | r[AP_HTTPS_FLAG + 1], c.https);
        EXPECT_EQ(r[AP_CHANNELS], c.expect_channels);
        EXPECT_EQ(be32(r + AP_LINKLOCAL), config.linklocal);
    }
}

// A model of the full 25 characters occupies bytes 65 to 89, directly before the result byte at
// 90.
TEST(AdminPacket, LongModelIsCutBeforeTheResultByte)
{
    admin_config config = sample_config();
    // The 25 letters A to Y and their terminator exactly fill the 26-byte array.
    strcpy(config.model, "ABCDEFGHIJKLMNOPQRSTUVWXY");
    uint8_t r[ADMIN_PACKET_LEN];
    admin_build_reply(r, &config, kXid, kMac, 4);
    // The length is given explicitly because a full model field has no terminator in the packet.
    EXPECT_EQ(std::string((const char *)r + AP_MODEL, 25), "ABCDEFGHIJKLMNOPQRSTUVWXY");
    EXPECT_EQ(r[AP_AUTH], 4);
    // A terminator or a wider result value would disturb this byte.
    EXPECT_EQ(r[AP_AUTH + 1], 0);
    config.dhcp = 1;
    admin_build_reply(r, &config, kXid, kMac, 1);
    EXPECT_EQ(r[AP_VERSION], 0x10);
    EXPECT_EQ(r[AP_AUTH], 1);
}

TEST(AdminPacket, FrameHeadersAndChecksumsVerify)
{
    // The middle address is the unset-style broadcast value that must be replaced as a source; the
    // others must pass through unchanged.
    for (uint32_t ip : {0xC0A84D0Au, 0xFFFFFFFFu, 0x0A000001u}) {
        admin_config config = sample_config();
        config.ip = ip;
        uint8_t r[ADMIN_PACKET_LEN], f[ADMIN_FRAME_LEN];
        admin_build_reply(r, &config, kXid, kMac, 0);
        admin_build_frame(f, r);
        EXPECT_EQ(std::vector<uint8_t>(f, f + 6), std::vector<uint8_t>(6, 0xFF));
        EXPECT_EQ(memcmp(f + 6, kMac, 6), 0);
        EXPECT_EQ(f[12] << 8 | f[13], 0x0800);
        const uint8_t *iph = f + 14;
        EXPECT_EQ(iph[0], 0x45);
        // 20 bytes of IPv4 header, 8 of UDP and 124 of payload.
        EXPECT_EQ(iph[2] << 8 | iph[3], 152);
        EXPECT_EQ(iph[6] << 8 | iph[7], 0x4000);
        EXPECT_EQ(iph[8], 64);
        EXPECT_EQ(iph[9], 17);
        // The substitute is 192.168.0.100. The UDP check below needs it too, because the
        // pseudo-header covers the source address actually sent.
        uint32_t source = ip == 0xFFFFFFFFu ? 0xC0A80064u : ip;
        EXPECT_EQ(be32(iph + 12), source);
        EXPECT_EQ(be32(iph + 16), 0xFFFFFFFFu);
        // Summing a header together with its own checksum gives 0xFFFF, whose complement is 0.
        EXPECT_EQ(in_cksum(iph, 20), 0) << "IPv4 header checksum verifies";
        const uint8_t *udp = iph + 20;
        EXPECT_EQ(udp[0] << 8 | udp[1], ADMIN_LISTEN_PORT);
        EXPECT_EQ(udp[2] << 8 | udp[3], ADMIN_REPLY_PORT);
        EXPECT_EQ(udp[4] << 8 | udp[5], 132);
        // Zero would tell the receiver that no checksum was computed.
        EXPECT_NE(udp[6] << 8 | udp[7], 0);
        EXPECT_EQ(trans_check(17, udp, 132, source, 0xFFFFFFFFu), 0) << "UDP checksum verifies";
        EXPECT_EQ(memcmp(udp + 8, r, ADMIN_PACKET_LEN), 0);
        EXPECT_EQ(be32(udp + 8 + AP_CIP), ip) << "the payload keeps its address";
    }
}

TEST(AdminPacket, InternetChecksumExamples)
{
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2 (checksum 220d).
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t sum = in_cksum(words, sizeof words);
    // The function returns the value in memory order, so ntohs is needed before comparing it with
    // a written-out number.
    EXPECT_EQ(ntohs(sum), 0x220d);
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    // The last byte is padded to 0x5600, so the sum is 0x6834 and the checksum 0x97CB. The cast
    // drops the upper bits that ~ sets in an int.
    EXPECT_EQ(ntohs(in_cksum(odd, 3)), (uint16_t)~(0x1234 + 0x5600));
}

// Compares the digest with MD5 over the joined text, which fixes both the order of the parts and
// the absence of separators.
TEST(AdminAuth, DigestAndComparison)
{
    char digest[ADMIN_DIGEST_HEX + 1];
    admin_auth_digest("admin", "s3cret", "zuv", digest);
    uint8_t md5[16];
    Md5Str(md5, "admins3cretzuv");
    EXPECT_EQ(digest, testsupport::to_hex(testsupport::Bytes(md5, md5 + 16)));
    // An empty password simply contributes nothing, leaving user and suffix side by side.
    admin_auth_digest("admin", "", "zuv", digest);
    Md5Str(md5, "adminzuv");
    EXPECT_EQ(digest, testsupport::to_hex(testsupport::Bytes(md5, md5 + 16)));
    EXPECT_TRUE(admin_auth_matches(digest, (const uint8_t *)digest));
    // The first, a middle and the last position, so a comparison that stopped short at either end
    // would be noticed.
    for (int i : {0, 17, 31}) {
        std::string other = digest;
        // Flipping one bit is enough to make the digests differ.
        other[i] ^= 1;
        EXPECT_FALSE(admin_auth_matches(digest, (const uint8_t *)other.data())) << i;
    }
    EXPECT_STREQ(admin_auth_suffix(), LANADMIN_AUTH_SUFFIX);
    // A build that overrides the suffix with one of another length fails here.
    EXPECT_EQ(strlen(admin_auth_suffix()), 3u);
}

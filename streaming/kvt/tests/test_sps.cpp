// Picture sizes from the parameter sets of streams that ffmpeg encodes at
// test time (libx264, libx265), compared with what ffprobe reports.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "sps/kvt_nal_buffer.h"
#include "kvt_sps.h"
#include "annex_b.h"

using namespace testsupport;

namespace {

struct StreamCase {
    const char *name;
    bool hevc;
    const char *size;
    const char *pix_fmt;
    const char *options;  // extra encoder options
};

const StreamCase kStreams[] = {
    {"h264 1080p high, bottom crop", false, "1920x1080", "yuv420p", "-profile:v high"},
    {"h264 1080p baseline", false, "1920x1080", "yuv420p", "-profile:v baseline"},
    {"h264 1080p main", false, "1920x1080", "yuv420p", "-profile:v main"},
    {"h264 720p", false, "1280x720", "yuv420p", "-profile:v high"},
    {"h264 4096 wide", false, "4096x2160", "yuv420p", "-profile:v high"},
    {"h264 right crop 854x480", false, "854x480", "yuv420p", "-profile:v high"},
    {"h264 odd 4:4:4 1281x721", false, "1281x721", "yuv444p", "-profile:v high444"},
    {"h264 interlaced 1080", false, "1920x1080", "yuv420p",
     "-profile:v high -flags +ildct+ilme -x264-params interlaced=1:tff=1"},
    {"h264 interlaced 576", false, "720x576", "yuv420p",
     "-profile:v main -flags +ildct+ilme -x264-params interlaced=1"},
    {"h264 4:2:2 1080", false, "1920x1080", "yuv422p", "-profile:v high422"},
    {"h264 4:2:2 interlaced", false, "1280x720", "yuv422p",
     "-profile:v high422 -flags +ildct+ilme -x264-params interlaced=1"},
    {"h264 10-bit", false, "1280x720", "yuv420p10le", "-profile:v high10"},
    {"h264 monochrome", false, "640x360", "gray", "-profile:v high"},
    {"h264 scaling matrices", false, "1280x720", "yuv420p", "-profile:v high -x264-params cqm=jvt"},
    {"h264 4:4:4 scaling matrices", false, "1282x722", "yuv444p",
     "-profile:v high444 -x264-params cqm=jvt"},
    {"h265 1080p conformance window", true, "1920x1080", "yuv420p", ""},
    {"h265 720p", true, "1280x720", "yuv420p", ""},
    {"h265 odd 4:4:4", true, "1281x721", "yuv444p", ""},
    {"h265 4:2:2", true, "1920x1080", "yuv422p", ""},
    {"h265 10-bit", true, "1280x720", "yuv420p10le", ""},
    {"h265 4096 wide", true, "4096x2160", "yuv420p", ""},
    {"h265 temporal sub-layers", true, "1280x720", "yuv420p", "-x265-params log-level=error:b-pyramid=1:temporal-layers=1"},
};

struct Encoded {
    Bytes sps;  // the SPS NAL unit with its header
    int width = 0, height = 0;
};

Encoded encode(const TempDir &dir, const StreamCase &c)
{
    std::string out = dir.file(c.hevc ? "clip.h265" : "clip.h264");
    std::string codec = c.hevc ? "-c:v libx265 -preset ultrafast -x265-params log-level=error"
                               : "-c:v libx264 -preset veryfast";
    if (c.hevc && strstr(c.options, "-x265-params"))
        codec = "-c:v libx265 -preset ultrafast";
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" +
                      std::string(c.size) + ":rate=25 -frames:v 2 " + codec + " -pix_fmt " +
                      c.pix_fmt + " " + c.options + " -f " + (c.hevc ? "hevc " : "h264 ") + out +
                      " 2>&1";
    Encoded result;
    std::string log;
    EXPECT_EQ(run_command(cmd, &log), 0) << cmd << "\n" << log;
    std::string probe;
    EXPECT_EQ(run_command("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                          "-of csv=p=0 " + out, &probe), 0);
    EXPECT_EQ(sscanf(probe.c_str(), "%d,%d", &result.width, &result.height), 2) << probe;
    for (const Bytes &unit : split_annex_b(read_bytes(out))) {
        int type = c.hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
        if (type == (c.hevc ? 33 : 7)) {
            result.sps = unit;
            break;
        }
    }
    EXPECT_FALSE(result.sps.empty()) << "no SPS in " << c.name;
    return result;
}

bool has_emulation_prevention(const Bytes &unit)
{
    for (size_t i = 0; i + 2 < unit.size(); i++)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 3)
            return true;
    return false;
}

class SpsSizes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tool_available("ffmpeg") || !tool_available("ffprobe"))
            GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }
};

TEST_F(SpsSizes, EqualFfprobeOnEncodedStreams)
{
    TempDir dir;
    int escaped = 0;
    for (const auto &c : kStreams) {
        SCOPED_TRACE(c.name);
        Encoded e = encode(dir, c);
        if (e.sps.empty())
            continue;
        escaped += has_emulation_prevention(e.sps);
        if (c.hevc) {
            unsigned w = 0, h = 0;
            ASSERT_EQ(h265_get_resolution(e.sps.data(), int(e.sps.size()), &w, &h), 0);
            EXPECT_EQ(int(w), e.width);
            EXPECT_EQ(int(h), e.height);
        } else {
            int w = 0, h = 0;
            ASSERT_EQ(h264_get_resolution(e.sps.data() + 1, int(e.sps.size()) - 1, &w, &h), 0);
            EXPECT_EQ(w, e.width);
            EXPECT_EQ(h, e.height);
        }
    }
    // H.265 profile_tier_level holds long zero runs, so real SPSs carry
    // emulation-prevention bytes; the parsers must have met some.
    EXPECT_GT(escaped, 0);
}

TEST_F(SpsSizes, TruncatedParameterSetsAreRefusedWithoutWriting)
{
    TempDir dir;
    for (const auto &c : {kStreams[0], kStreams[6], kStreams[15], kStreams[17]}) {
        SCOPED_TRACE(c.name);
        Encoded e = encode(dir, c);
        ASSERT_FALSE(e.sps.empty());
        // Every cut before the size fields ends is refused; none reads past
        // the cut (checked by the sanitizer builds).
        for (size_t len = 1; len < 8; len++) {
            if (c.hevc) {
                unsigned w = 77, h = 77;
                EXPECT_EQ(h265_get_resolution(e.sps.data(), int(len), &w, &h), -1) << len;
                EXPECT_EQ(w, 77u);
            } else {
                int w = 77, h = 77;
                EXPECT_EQ(h264_get_resolution(e.sps.data() + 1, int(len), &w, &h), -1) << len;
                EXPECT_EQ(w, 77);
            }
        }
        for (size_t len = 1; len <= e.sps.size(); len++) {
            Bytes cut(e.sps.begin(), e.sps.begin() + long(len));
            unsigned uw, uh;
            int w, h;
            if (c.hevc)
                h265_get_resolution(cut.data(), int(cut.size()), &uw, &uh);
            else if (len > 1)
                h264_get_resolution(cut.data() + 1, int(cut.size()) - 1, &w, &h);
        }
    }
}

TEST_F(SpsSizes, MutatedParameterSetsStayInBounds)
{
    // Bounded fuzzing from real units: random byte and bit changes and cuts.
    // Results must be refused or positive sizes; the sanitizer builds catch
    // any read outside the unit.
    TempDir dir;
    std::mt19937 rng(2024);
    for (const auto &c : {kStreams[0], kStreams[14], kStreams[15], kStreams[17]}) {
        SCOPED_TRACE(c.name);
        Encoded e = encode(dir, c);
        ASSERT_FALSE(e.sps.empty());
        for (int round = 0; round < 3000; round++) {
            Bytes unit = e.sps;
            int edits = 1 + int(rng() % 4);
            for (int k = 0; k < edits; k++) {
                size_t at = 2 + rng() % (unit.size() - 2);
                if (rng() % 2)
                    unit[at] ^= uint8_t(1u << (rng() % 8));
                else
                    unit[at] = uint8_t(rng());
            }
            unit.resize(2 + rng() % (unit.size() - 1));
            std::unique_ptr<uint8_t[]> exact(new uint8_t[unit.size()]);
            memcpy(exact.get(), unit.data(), unit.size());
            if (c.hevc) {
                unsigned w = 0, h = 0;
                if (h265_get_resolution(exact.get(), int(unit.size()), &w, &h) == 0) {
                    ASSERT_TRUE(w > 0 && h > 0);
                }
            } else {
                int w = 0, h = 0;
                if (h264_get_resolution(exact.get() + 1, int(unit.size()) - 1, &w, &h) == 0) {
                    ASSERT_TRUE(w > 0 && h > 0) << w << "x" << h;
                }
            }
        }
    }
}

TEST(SpsParsers, RefuseNullAndEmptyInput)
{
    int w = 5, h = 5;
    unsigned uw = 5, uh = 5;
    const unsigned char byte = 0x64;
    EXPECT_EQ(h264_get_resolution(nullptr, 10, &w, &h), -1);
    EXPECT_EQ(h264_get_resolution(&byte, 0, &w, &h), -1);
    EXPECT_EQ(h265_get_resolution(nullptr, 10, &uw, &uh), -1);
    EXPECT_EQ(h265_get_resolution(&byte, 0, &uw, &uh), -1);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(uw, 5u);
}

TEST(SpsParsers, H265ChromaFormatAboveThreeIsRefused)
{
    // Header, vps id 0 / one sub-layer / nesting, zeroed profile_tier_level,
    // then sps id 0 ('1') and chroma_format_idc 4 ('00101').
    Bytes sps = {0x42, 0x01, 0x01};
    sps.insert(sps.end(), 11, 0x00);
    sps.push_back(0x00);                // general_level_idc
    sps.push_back(0x94);                // 1 00101 00
    sps.push_back(0xff);
    unsigned w = 9, h = 9;
    EXPECT_EQ(h265_get_resolution(sps.data(), int(sps.size()), &w, &h), -1);
    EXPECT_EQ(w, 9u);
}

TEST(SliceType, ReadsSliceTypeOfEncodedSlices)
{
    if (!tool_available("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    std::string out = dir.file("gop.h264");
    ASSERT_EQ(run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                          "-frames:v 3 -c:v libx264 -preset veryfast -bf 0 -g 10 -f h264 " + out), 0);
    std::vector<int> types;
    for (const Bytes &unit : split_annex_b(read_bytes(out))) {
        int t = unit[0] & 0x1f;
        if (t == 1 || t == 5) {
            int slice_type = -1;
            int r = h264_get_slice_type(unit.data() + 1, int(unit.size()) - 1, &slice_type);
            EXPECT_EQ(r, slice_type);
            types.push_back(slice_type % 5);
        }
    }
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0], 2);  // I
    EXPECT_EQ(types[1], 0);  // P
    EXPECT_EQ(types[2], 0);
    const unsigned char truncated = 0x00;
    EXPECT_EQ(h264_get_slice_type(&truncated, 1, nullptr), -1);
}

struct UnescapeCase {
    Bytes in, out;
};

TEST(EmulationPrevention, RemovalFollowsTheByteStates)
{
    const UnescapeCase cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},
        {{0x11, 0x00}, {0x11}},
        {{0x00, 0x05}, {0x00, 0x05}},
        {{0x00, 0x00, 0x05}, {0x00, 0x00, 0x05}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x00, 0x00, 0x00, 0x07}, {0x00, 0x00, 0x00, 0x07}},
        {{0x42, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90}, {0x42, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90}},
    };
    static nal_buffer_t raw, rbsp;
    for (const auto &c : cases) {
        kvt_nal_load_rbsp(c.in.data(), int(c.in.size()), &raw, &rbsp);
        EXPECT_EQ(to_hex(Bytes(rbsp.data, rbsp.data + rbsp.posmax)), to_hex(c.out))
            << "input " << to_hex(c.in);
    }
}

TEST(NalBuffer, ReadsAreBoundedAndExpGolombDecodes)
{
    static nal_buffer_t raw, buf;
    // 1 | 010 | 011 | 00100 | 00101 | 00111 = ue 0, 1, 2, 3, 4, 6
    const Bytes bits = {0xa6, 0x42, 0x9c};
    kvt_nal_load_rbsp(bits.data(), int(bits.size()), &raw, &buf);
    for (uint32_t expected : {0u, 1u, 2u, 3u, 4u, 6u})
        EXPECT_EQ(read_uev(&buf), expected);
    EXPECT_EQ(buf.overrun, 0);
    read_bits(&buf, 32);
    EXPECT_EQ(buf.overrun, 1);

    const Bytes many = {0x00, 0x00, 0x00, 0x01};  // 31 zeros, a one: too long
    kvt_nal_load_rbsp(many.data(), int(many.size()), &raw, &buf);
    read_uev(&buf);
    EXPECT_EQ(buf.overrun, 1);
}

TEST(NalBuffer, OversizedUnitsAreCutAtTheBufferSize)
{
    static nal_buffer_t raw, buf;
    Bytes big(NAL_BUFFER_MAX + 100, 0x55);
    kvt_nal_load_rbsp(big.data(), int(big.size()), &raw, &buf);
    EXPECT_EQ(raw.posmax, NAL_BUFFER_MAX);
    EXPECT_EQ(buf.posmax, NAL_BUFFER_MAX);
}

}  // namespace

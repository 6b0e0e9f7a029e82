// Picture helpers against real files made by ffmpeg, cjpeg and djpeg: NV21
// output against ffmpeg's own NV21 of the same picture, the size limits of
// both conversions, the accepted formats and the refused ones, JPEGs by
// chroma sampling and by EXIF orientation, and the size of saved face crops after enlargement,
// clipping and rounding.
#include "dqvl1_config.h"
#include "dqvl1_convert.h"
#include "dqvl1_image_probe.h"

#include "bl_memory.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Convert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::tool_available("ffmpeg") || !testsupport::tool_available("djpeg"))
            GTEST_SKIP() << "ffmpeg or djpeg missing";
        // The image configuration the library start fills (still limit).
        ASSERT_EQ(dqvl1_fill_sdk_image_config(&g_dqvl1_image_config), 0);
    }
    void TearDown() override { g_dqvl1_image_config = DQVL1_IMAGE_CONFIG_ST{}; }
    // A picture made by ffmpeg from a smooth test source, in the format the
    // file name's extension names. Every colour and the gradient's line are
    // given: the source ignores its seed and would draw a new picture each
    // run (and the two decoders' worst difference varies with the picture).
    std::string make(const std::string &name, int w, int h) {
        std::string path = dir_.file(name);
        std::string cmd = "ffmpeg -v error -y -f lavfi -i gradients=s=" + std::to_string(w) + "x" + std::to_string(h) +
                          ":n=3:c0=0x3050c0:c1=0xe0a030:c2=0x20c040:x0=0:y0=0:x1=" + std::to_string(w - 1) +
                          ":y1=" + std::to_string(h - 1) + " -frames:v 1 " + path;
        EXPECT_EQ(testsupport::run_command(cmd), 0) << cmd;
        return path;
    }
    // Converts a file; on success the frame's block is released after
    // `check` looked at it.
    int convert(const std::string &path, bool jpg_only, DQVL1_FRAME_ST &f) {
        std::vector<uint8_t> bytes = testsupport::read_bytes(path);
        return jpg_only ? dqvl1_convert_jpg_to_nv21(bytes.data(), static_cast<int32_t>(bytes.size()), &f)
                        : dqvl1_convert_image_to_nv21(bytes.data(), static_cast<int32_t>(bytes.size()), &f);
    }
    testsupport::TempDir dir_{"dqvl1_convert"};
};

TEST_F(Convert, Nv21MatchesFfmpegWithinTwo) {
    for (const char *name : {"pic.png", "pic.jpg"}) {
        std::string path = make(name, 320, 240);
        std::string raw = dir_.file("ref.nv21");
        ASSERT_EQ(testsupport::run_command("ffmpeg -v error -y -i " + path +
                                           " -sws_flags bilinear+accurate_rnd -pix_fmt nv21 -f rawvideo " + raw),
                  0);
        std::vector<uint8_t> ref = testsupport::read_bytes(raw);
        DQVL1_FRAME_ST f{};
        f.frame_id = 77;
        ASSERT_EQ(convert(path, false, f), 0) << name;
        EXPECT_EQ(f.width, 320u);
        EXPECT_EQ(f.height, 240u);
        EXPECT_EQ(f.addr_type, 1);
        EXPECT_EQ(f.image_type, DQVL1_IMAGE_NV21);
        EXPECT_EQ(f.frame_id, 77u);  // untouched
        ASSERT_EQ(ref.size(), 320u * 240 * 3 / 2);
        const uint8_t *got = reinterpret_cast<const uint8_t *>(f.u.data);
        int worst = 0;
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, std::abs(int(got[i]) - int(ref[i])));
        EXPECT_LE(worst, 2) << name;
        bl_free(reinterpret_cast<void *>(f.u.data));
    }
}

TEST_F(Convert, SizeLimits) {
    struct Case {
        const char *name;
        int w, h;
        bool jpg_only;
        int code;
        uint32_t out_w, out_h;
    } cases[] = {
        {"w4097.png", 4097, 50, false, 0, 4096, 50},
        {"w4098.png", 4098, 50, false, -1, 0, 0},
        {"s49.png", 49, 49, false, -1, 0, 0},
        {"s51.png", 51, 51, false, 0, 50, 50},
        {"s51.jpg", 51, 51, false, 0, 50, 50},
        {"hd.jpg", 1280, 720, true, -1, 0, 0},  // more pixels than the still limit
        {"still.jpg", 1024, 576, true, 0, 1024, 576},
        {"odd.jpg", 101, 75, true, 0, 100, 74},
        {"still.png", 320, 240, true, -1, 0, 0},  // not a JPEG
        {"w4097.bmp", 4097, 50, false, 0, 4096, 50},
        {"w4098.bmp", 4098, 50, false, -1, 0, 0},
        {"h4098.tiff", 50, 4098, false, -1, 0, 0},
        {"s49.webp", 49, 49, false, -1, 0, 0},
        {"s51.ppm", 51, 51, false, 0, 50, 50},
    };
    for (const Case &c : cases) {
        DQVL1_FRAME_ST f{};
        f.width = 9;
        const int ret = convert(make(c.name, c.w, c.h), c.jpg_only, f);
        EXPECT_EQ(ret, c.code) << c.name;
        if (ret == 0) {
            EXPECT_EQ(f.width, c.out_w) << c.name;
            EXPECT_EQ(f.height, c.out_h) << c.name;
            bl_free(reinterpret_cast<void *>(f.u.data));
        } else {
            EXPECT_EQ(f.width, 9u) << c.name;  // the record stays as it was
            EXPECT_EQ(f.u.data, 0u) << c.name;
        }
    }
    DQVL1_FRAME_ST f{};
    const uint8_t junk[4] = {1, 2, 3, 4};
    EXPECT_EQ(dqvl1_convert_image_to_nv21(nullptr, 4, &f), -1);
    EXPECT_EQ(dqvl1_convert_image_to_nv21(junk, 0, &f), -1);
    EXPECT_EQ(dqvl1_convert_image_to_nv21(junk, 4, nullptr), -1);
    EXPECT_EQ(dqvl1_convert_jpg_to_nv21(junk, 4, &f), -1);
    // Without the image configuration of a started library every JPEG is
    // above the still limit.
    g_dqvl1_image_config = DQVL1_IMAGE_CONFIG_ST{};
    EXPECT_EQ(convert(make("small.jpg", 64, 64), true, f), -1);
}

// The formats a host or camera sends, made by ffmpeg, each converted at its
// own size; formats that would reach further readers are refused before
// decoding.
TEST_F(Convert, PictureFormats) {
    struct Case {
        const char *name;
        int code;
    } cases[] = {
        {"pic.jpg", 0},  {"pic.png", 0},  {"pic.bmp", 0}, {"pic.tiff", 0}, {"pic.webp", 0},
        {"pic.ppm", 0},  {"pic.pgm", 0},  {"pic.pbm", 0}, {"pic.gif", -1}, {"pic.sgi", -1},
        {"pic.pam", -1}, {"pic.xwd", -1}, {"pic.sun", -1},
    };
    for (const Case &c : cases) {
        DQVL1_FRAME_ST f{};
        const int ret = convert(make(c.name, 321, 241), false, f);
        EXPECT_EQ(ret, c.code) << c.name;
        if (ret == 0) {
            EXPECT_EQ(f.width, 320u) << c.name;
            EXPECT_EQ(f.height, 240u) << c.name;
            bl_free(reinterpret_cast<void *>(f.u.data));
        }
    }
    // A DICOM file: a 128-byte preamble, "DICM", then elements.
    std::vector<uint8_t> dicom(128, 0);
    const std::string tail = "DICM\x02\x00\x10\x00UI\x04\x00" "1.2\0";
    dicom.insert(dicom.end(), tail.begin(), tail.end());
    DQVL1_FRAME_ST f{};
    EXPECT_EQ(dqvl1_convert_image_to_nv21(dicom.data(), static_cast<int32_t>(dicom.size()), &f), -1);
    // Headers that declare more than the limit are refused before any
    // decoding, whatever follows them.
    std::vector<uint8_t> bmp = testsupport::read_bytes(make("patched.bmp", 64, 64));
    bmp[18] = 0xA0;  // width 100000 (0x186A0)
    bmp[19] = 0x86;
    bmp[20] = 0x01;
    EXPECT_EQ(dqvl1_convert_image_to_nv21(bmp.data(), static_cast<int32_t>(bmp.size()), &f), -1);
    const std::string pnm = "P6\n# big\n100000 100000\n255\n" + std::string(64, 'x');
    EXPECT_EQ(dqvl1_convert_image_to_nv21(reinterpret_cast<const uint8_t *>(pnm.data()),
                                          static_cast<int32_t>(pnm.size()), &f),
              -1);
    EXPECT_EQ(f.u.data, 0u);
}

// JPEGs by their chroma sampling, made by cjpeg from a 641 x 361 picture:
// grey, 4:4:0 and 4:1:1 are refused; 4:2:0 is padded to even sides, 4:2:2
// to an even width; 4:4:4 is not padded (NV21 then drops the odd row and
// column). Padding repeats the last column and row.
TEST_F(Convert, JpegSampling) {
    if (!testsupport::tool_available("cjpeg"))
        GTEST_SKIP() << "cjpeg missing";
    std::string ppm = make("src.ppm", 641, 361);
    struct Case {
        const char *name, *args;
        int code;
        uint32_t w, h;
    } cases[] = {
        {"s420", "-sample 2x2", 0, 642, 362}, {"s422", "-sample 2x1", 0, 642, 360},
        {"s444", "-sample 1x1", 0, 640, 360}, {"grey", "-grayscale", -1, 0, 0},
        {"s440", "-sample 1x2", -1, 0, 0},    {"s411", "-sample 4x1", -1, 0, 0},
    };
    for (const Case &c : cases) {
        std::string jpg = dir_.file(std::string(c.name) + ".jpg");
        ASSERT_EQ(testsupport::run_command("cjpeg " + std::string(c.args) + " -outfile " + jpg + " " + ppm), 0);
        DQVL1_FRAME_ST f{};
        const int ret = convert(jpg, true, f);
        EXPECT_EQ(ret, c.code) << c.name;
        if (ret != 0)
            continue;
        EXPECT_EQ(f.width, c.w) << c.name;
        EXPECT_EQ(f.height, c.h) << c.name;
        const uint8_t *y = reinterpret_cast<const uint8_t *>(f.u.data);
        if (c.w == 642) {
            for (uint32_t r = 0; r < 360; r += 37)
                EXPECT_EQ(y[r * 642 + 641], y[r * 642 + 640]) << c.name << " row " << r;
        }
        if (c.h == 362) {
            EXPECT_EQ(0, std::memcmp(y + 361 * 642, y + 360 * 642, 642)) << c.name;
        }
        bl_free(reinterpret_cast<void *>(f.u.data));
    }
}

// A JPEG with an EXIF block after its start marker that carries only the
// orientation tag (big-endian TIFF, one SHORT entry).
std::vector<uint8_t> with_orientation(const std::vector<uint8_t> &jpeg, int orientation) {
    const uint8_t exif[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1,
                            0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> out(jpeg);
    out.insert(out.begin() + 2, std::begin(exif), std::end(exif));
    return out;
}

// Phone and camera photos are stored as taken and carry the turn in an
// EXIF orientation: the frame holds the turned picture with its own sides,
// its luma as ffmpeg turns the same picture (1: as stored, 3: half a turn,
// 6: a quarter turn clockwise, 8: anticlockwise).
TEST_F(Convert, ExifOrientedJpegsAreTurned) {
    const std::string plain = make("stored.jpg", 100, 60);
    const std::vector<uint8_t> stored = testsupport::read_bytes(plain);
    struct Case {
        int orientation;
        const char *turn;  // ffmpeg filter doing the same turn
        uint32_t w, h;
    } cases[] = {
        {1, "null", 100, 60}, {3, "hflip,vflip", 100, 60}, {6, "transpose=clock", 60, 100},
        {8, "transpose=cclock", 60, 100},
    };
    for (const Case &c : cases) {
        const std::string raw = dir_.file("turned.nv21");
        ASSERT_EQ(testsupport::run_command("ffmpeg -v error -y -i " + plain + " -vf " + c.turn +
                                           " -sws_flags bilinear+accurate_rnd -pix_fmt nv21 -f rawvideo " + raw),
                  0);
        const std::vector<uint8_t> ref = testsupport::read_bytes(raw);
        ASSERT_EQ(ref.size(), size_t(c.w) * c.h * 3 / 2) << c.orientation;
        const std::vector<uint8_t> tagged = with_orientation(stored, c.orientation);
        DQVL1_FRAME_ST f{};
        ASSERT_EQ(dqvl1_convert_image_to_nv21(tagged.data(), static_cast<int32_t>(tagged.size()), &f), 0)
            << c.orientation;
        EXPECT_EQ(f.width, c.w) << c.orientation;
        EXPECT_EQ(f.height, c.h) << c.orientation;
        if (f.width == c.w && f.height == c.h) {
            const uint8_t *y = reinterpret_cast<const uint8_t *>(f.u.data);
            int worst = 0;
            for (size_t i = 0; i < size_t(c.w) * c.h; ++i)
                worst = std::max(worst, std::abs(int(y[i]) - int(ref[i])));
            EXPECT_LE(worst, 2) << c.orientation;
        }
        bl_free(reinterpret_cast<void *>(f.u.data));
    }
    // A turned picture still meets the side limits with its turned sides.
    const std::vector<uint8_t> tall = with_orientation(testsupport::read_bytes(make("wide.jpg", 4098, 50)), 6);
    DQVL1_FRAME_ST f{};
    EXPECT_EQ(dqvl1_convert_image_to_nv21(tall.data(), static_cast<int32_t>(tall.size()), &f), -1);
    EXPECT_EQ(f.u.data, 0u);
}

// Width and height of a JPEG file read back by djpeg.
std::pair<int, int> jpeg_size(const std::string &path) {
    std::string out = testsupport::command_output("djpeg -pnm " + path + " | head -c 32");
    int w = 0, h = 0;
    std::sscanf(out.c_str(), "P%*d %d %d", &w, &h);
    return {w, h};
}

TEST_F(Convert, SavedCropSizes) {
    constexpr int W = 640, H = 480;
    std::vector<uint8_t> nv21(W * H * 3 / 2);
    for (size_t i = 0; i < nv21.size(); ++i)
        nv21[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char *what;
        DQVL1_RECT_ST rect;
        float scale;
        int w, h;
    } cases[] = {
        {"scale 0.9 keeps the box", {101, 99, 201, 181}, 0.9f, 100, 84},  // 100..200 x 96..180
        {"scale 1 adds half the box each side", {200, 200, 240, 260}, 1.0f, 80, 120},  // 180..260 x 168..288
        {"scale 2.7 counts as 2", {300, 200, 340, 240}, 2.7f, 120, 120},
        {"past the right and bottom edges", {600, 440, 700, 520}, 0.0f, 40, 40},
        {"past the left and top edges", {-30, -10, 42, 30}, 1.0f, 76, 48},  // 0..76 x 0..48 (50 rounds down)
    };
    for (const Case &c : cases) {
        std::string path = dir_.file("crop.jpg");
        std::remove(path.c_str());
        ASSERT_EQ(dqvl1_save_rect_jpg_from_nv21(path.c_str(), nv21.data(), W, H, c.rect, c.scale), 0) << c.what;
        EXPECT_EQ(jpeg_size(path), std::make_pair(c.w, c.h)) << c.what;
    }
    const DQVL1_RECT_ST r{10, 10, 50, 50};
    const std::string nowhere = dir_.file("no/such/dir/crop.jpg");
    EXPECT_EQ(dqvl1_save_rect_jpg_from_nv21(nowhere.c_str(), nv21.data(), W, H, r, 1.0f), -1);
    EXPECT_EQ(dqvl1_save_rect_jpg_from_nv21(nullptr, nv21.data(), W, H, r, 1.0f), -1);
    EXPECT_EQ(dqvl1_save_rect_jpg_from_nv21(dir_.file("a.jpg").c_str(), nullptr, W, H, r, 1.0f), -1);
    EXPECT_EQ(dqvl1_save_rect_jpg_from_nv21(dir_.file("a.jpg").c_str(), nv21.data(), W, H, {50, 10, 10, 50}, 1.0f), -1);
    EXPECT_EQ(dqvl1_save_rect_jpg_from_nv21(dir_.file("a.jpg").c_str(), nv21.data(), W, H, r, -1.0f), -1);
    // The whole picture.
    const std::string whole = dir_.file("whole.jpg");
    ASSERT_EQ(dqvl1_save_nv21_jpeg(whole.c_str(), nv21.data(), W, H), 0);
    EXPECT_EQ(jpeg_size(whole), std::make_pair(W, H));
    EXPECT_EQ(dqvl1_save_nv21_jpeg(nowhere.c_str(), nv21.data(), W, H), -1);
    EXPECT_EQ(dqvl1_save_nv21_jpeg(whole.c_str(), nv21.data(), W - 1, H), -1);
    EXPECT_EQ(dqvl1_save_nv21_jpeg(whole.c_str(), nullptr, W, H), -1);
}

// A BMP file header followed by the given information header bytes.
std::string bmp_head(const std::string &info) {
    return std::string("BM", 2) + std::string(12, '\0') + info;
}

TEST(Probe, Headers) {
    const uint8_t png[24] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                             0, 0, 0x10, 0x01, 0, 0, 0, 50};
    int type = 0;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(dqvl1_probe_picture(png, sizeof(png), &type, &w, &h), 0);
    EXPECT_EQ(type, DQVL1_PICTURE_PNG);
    EXPECT_EQ(w, 4097u);
    EXPECT_EQ(h, 50u);
    EXPECT_EQ(dqvl1_probe_picture(png, sizeof(png) - 1, &type, &w, &h), -1);  // cut short
    // SOI, an APP0 segment, fill bytes, then a baseline frame header.
    const uint8_t jpg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xFF, 0xC0, 0, 11, 8, 0x02, 0x40, 0x01, 0xE0, 1, 1, 0x11, 0};
    ASSERT_EQ(dqvl1_probe_picture(jpg, sizeof(jpg), &type, &w, &h), 0);
    EXPECT_EQ(type, DQVL1_PICTURE_JPEG);
    EXPECT_EQ(w, 480u);
    EXPECT_EQ(h, 576u);
    const uint8_t no_frame[] = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2};
    EXPECT_EQ(dqvl1_probe_picture(no_frame, sizeof(no_frame), &type, &w, &h), -1);
    const uint8_t long_segment[] = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 0};
    EXPECT_EQ(dqvl1_probe_picture(long_segment, sizeof(long_segment), &type, &w, &h), -1);

    struct Case {
        const char *what;
        std::string bytes;
        int type;
        uint32_t w, h;
    } cases[] = {
        {"BMP, top-down", bmp_head(std::string("\x28\0\0\0\x41\x01\0\0\xF0\xFF\xFF\xFF", 12)),
         DQVL1_PICTURE_BMP, 321, 16},
        {"BMP, core header", bmp_head(std::string("\x0C\0\0\0\x41\x01\x10\0\0\0\0\0", 12)),
         DQVL1_PICTURE_BMP, 321, 16},
        {"BMP, zero width", bmp_head(std::string("\x28\0\0\0\0\0\0\0\x10\0\0\0", 12)), -1, 0, 0},
        {"TIFF, big-endian, SHORT and LONG",
         std::string("MM\0\x2A\0\0\0\x08\0\x02", 10) + std::string("\x01\x00\0\x03\0\0\0\x01\x01\x41\0\0", 12) +
             std::string("\x01\x01\0\x04\0\0\0\x01\0\0\0\x10", 12),
         DQVL1_PICTURE_TIFF, 321, 16},
        {"TIFF, directory past the end", std::string("II\x2A\0\xFF\0\0\0", 8), -1, 0, 0},
        {"PNM with comments", "P6 # made by hand\n321\n# rows\n16 255\n", DQVL1_PICTURE_PNM, 321, 16},
        {"PNM cut after the height", "P5 321 16", -1, 0, 0},
        {"PAM", "P7\nWIDTH 4\n", -1, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());  // exact size for the sanitizers
        type = 0;
        const int ret = dqvl1_probe_picture(bytes.data(), bytes.size(), &type, &w, &h);
        if (c.type < 0) {
            EXPECT_EQ(ret, -1) << c.what;
            continue;
        }
        ASSERT_EQ(ret, 0) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
    }
}

}  // namespace

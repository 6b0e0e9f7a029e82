// Face crops: the enlarged, clipped and aligned box for each format pair;
// off-frame, inverted and empty faces refused; JPEG saves checked with
// djpeg, failures reported; NV21 rotation against the pixel formulas; the
// track-node release callback.
#include "hi3559_face_crop.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::Bytes;

// A picture with its descriptor. The descriptor points into data, so a Frame must outlive each use
// of image, and data must not be resized later. The bytes look random but depend only on the size,
// so a crop read from a wrong offset shows up and every run is the same.
struct Frame {
    uint32_t w, h;
    Bytes data;
    HI3559_RECT_IMAGE_ST image{};
    Frame(uint32_t width, uint32_t height, uint32_t format) : w(width), h(height) {
        // RGB needs three bytes per pixel, the other formats get one and a half: 64 x 32 gives
        // 6144 or 3072 bytes. A grey picture just leaves the chroma part unused.
        size_t bytes = format == HI3559_IMAGE_FORMAT_RGB ? size_t(w) * h * 3 : size_t(w) * h * 3 / 2;
        data.resize(bytes);
        std::mt19937 rng(w * 31 + h);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        image.format = format;
        image.width = w;
        image.height = h;
        // A marker with no meaning for the crop; the tests check that it reaches the new image
        // unchanged.
        image.carried = 0xC0FFEE;
        image.plane[0] = data.data();
        image.plane[1] = data.data() + size_t(w) * h;
        image.buffer = data.data();
    }
};

struct CropCase {
    const char *name;
    // The first number is the scale, followed by x1, y1, x2 and y2.
    HI3559_CROP_RECT_ST face;
    int result;
    HI3559_CROP_RECT_ST want;
};

TEST(NewRectImage, BoxesAndRefusals) {
    Frame f(640, 480, HI3559_IMAGE_FORMAT_NV21);
    // The box grows on each side by scale times half the face size, is clipped to the frame and
    // then cut down to multiples of 4. In the first row the 40 x 40 face grows by 20 to x -10..70
    // and y 80..160; -10 is clipped to 0 and 70 becomes 68.
    const CropCase cases[] = {
        {"left edge, scale 1", {1, 10, 100, 50, 140}, 0, {1, 0, 80, 68, 160}},
        {"scale 0 is the face aligned", {0, 101, 203, 150, 250}, 0, {0, 100, 200, 148, 248}},
        {"bottom-right, scale 2", {2, 600, 440, 640, 480}, 0, {2, 560, 400, 640, 480}},
        {"off the frame", {1, 700, 100, 760, 160}, -1, {}},
        {"above the frame", {1, 10, -200, 50, -100}, -1, {}},
        {"inverted", {1, 100, 100, 50, 150}, -1, {}},
        {"empty", {1, 100, 100, 100, 150}, -1, {}},
        {"negative scale", {-3, 100, 100, 150, 150}, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HI3559_RECT_IMAGE_ST dst{};
        // The caller chooses only the output format; size, planes and buffer are filled by the
        // call.
        dst.format = HI3559_IMAGE_FORMAT_YUV420;
        HI3559_CROP_RECT_ST crop{};
        ASSERT_EQ(hi3559_new_rect_image(&f.image, &dst, &c.face, &crop), c.result);
        if (c.result != 0) {
            // A refused face leaves no buffer behind, so there is nothing to release on this path.
            EXPECT_EQ(dst.buffer, nullptr);
            continue;
        }
        EXPECT_EQ(crop.scale, c.want.scale);
        EXPECT_EQ(crop.x1, c.want.x1);
        EXPECT_EQ(crop.y1, c.want.y1);
        EXPECT_EQ(crop.x2, c.want.x2);
        EXPECT_EQ(crop.y2, c.want.y2);
        const uint32_t w = crop.x2 - crop.x1, h = crop.y2 - crop.y1;
        EXPECT_EQ(dst.width, w);
        EXPECT_EQ(dst.height, h);
        EXPECT_EQ(dst.size, w * h * 3 / 2);
        EXPECT_EQ(dst.carried, 0xC0FFEEu);
        // Last luma pixel; U and V of the last chroma pair.
        EXPECT_EQ(dst.plane[0][(h - 1) * w + w - 1], f.data[(crop.y2 - 1) * 640 + crop.x2 - 1]);
        // NV21 has half as many chroma rows, with V before U in each pair. For the box ending at x
        // 68, y 160 the last pair is in chroma row 79 at byte 66. The output has U and V in planes
        // of their own, so vu[1] goes to plane 1 and vu[0] to plane 2.
        const uint8_t *vu = f.data.data() + 640 * 480 + (crop.y2 / 2 - 1) * 640 + crop.x2 - 2;
        EXPECT_EQ(dst.plane[1][(h / 2) * (w / 2) - 1], vu[1]);
        EXPECT_EQ(dst.plane[2][(h / 2) * (w / 2) - 1], vu[0]);
        HI3559_TRACK_CAPTURE_ST track{};
        // The buffer is released through this copy of the descriptor. Only the copy's pointer is
        // cleared, so dst must not be used after the callback.
        track.image = dst;
        hi3559_capture_image_free_cb(&track, 0);
        EXPECT_EQ(track.image.buffer, nullptr);
        hi3559_capture_image_free_cb(&track, 0);  // nothing left to free
    }
}

TEST(NewRectImage, FormatPairs) {
    // Scale 0 and edges that are multiples of 4 leave the box as it is, 32 x 16 at (8, 8), so the
    // offsets below can be worked out by hand.
    HI3559_CROP_RECT_ST face{0, 8, 8, 40, 24}, crop{};
    {
        Frame f(64, 32, HI3559_IMAGE_FORMAT_NV21);
        HI3559_RECT_IMAGE_ST dst{};
        dst.format = HI3559_IMAGE_FORMAT_NV21;
        ASSERT_EQ(hi3559_new_rect_image(&f.image, &dst, &face, &crop), 0);
        // Luma row 8 belongs to chroma row 4, and the byte column stays 8 because each pair covers
        // two pixels.
        EXPECT_EQ(dst.plane[1][0], f.data[64 * 32 + 4 * 64 + 8]);
        // The crop has 8 chroma rows of 32 bytes. Its last byte comes from chroma row 24 / 2 - 1 =
        // 11, column 40 - 1 = 39.
        EXPECT_EQ(dst.plane[1][8 * 32 - 1], f.data[64 * 32 + 11 * 64 + 39]);
        HI3559_TRACK_CAPTURE_ST t{};
        t.image = dst;
        hi3559_capture_image_free_cb(&t, 0);
    }
    {
        Frame f(64, 32, HI3559_IMAGE_FORMAT_GRAY);
        HI3559_RECT_IMAGE_ST dst{};
        dst.format = HI3559_IMAGE_FORMAT_GRAY;
        ASSERT_EQ(hi3559_new_rect_image(&f.image, &dst, &face, &crop), 0);
        EXPECT_EQ(dst.size, 32u * 16);
        EXPECT_EQ(dst.plane[0][32 * 16 - 1], f.data[23 * 64 + 39]);
        HI3559_TRACK_CAPTURE_ST t{};
        t.image = dst;
        hi3559_capture_image_free_cb(&t, 0);
    }
    {
        Frame f(64, 32, HI3559_IMAGE_FORMAT_RGB);
        HI3559_RECT_IMAGE_ST dst{};
        dst.format = HI3559_IMAGE_FORMAT_RGB_SWAPPED;
        ASSERT_EQ(hi3559_new_rect_image(&f.image, &dst, &face, &crop), 0);
        // Start of pixel (8, 8) at three bytes per pixel; the swapped format exchanges the first
        // and third byte and keeps the middle one.
        const uint8_t *in = f.data.data() + (8 * 64 + 8) * 3;
        EXPECT_EQ(dst.buffer[0], in[2]);
        EXPECT_EQ(dst.buffer[1], in[1]);
        EXPECT_EQ(dst.buffer[2], in[0]);
        HI3559_TRACK_CAPTURE_ST t{};
        t.image = dst;
        hi3559_capture_image_free_cb(&t, 0);
    }
    Frame f(64, 32, HI3559_IMAGE_FORMAT_NV21);
    HI3559_RECT_IMAGE_ST dst{};
    dst.format = HI3559_IMAGE_FORMAT_GRAY;
    ::testing::internal::CaptureStderr();
    // Both formats work in pairs above, but NV21 to grey is not an accepted pair. The message on
    // stderr is checked too, so changing its words breaks this test.
    EXPECT_EQ(hi3559_new_rect_image(&f.image, &dst, &face, &crop), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("not support image format"), std::string::npos);
    EXPECT_EQ(hi3559_new_rect_image(nullptr, &dst, &face, &crop), -1);
}

// A smooth NV21 picture.
Bytes smooth_nv21(int w, int h) {
    // Chroma 128 is neutral, so the picture is grey and comparing luma alone is enough.
    Bytes b(size_t(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b[y * w + x] = static_cast<uint8_t>(30 + 150.0 * (x + y) / (w + h));
    return b;
}

double luma_psnr(const Bytes &ppm, const Bytes &nv21, int w, int h) {
    int pw = 0, ph = 0, mx = 0, n = 0;
    std::string head(ppm.begin(), ppm.begin() + 32);
    // %n stores how many characters were read but is not counted in the return value, so three
    // numbers are expected. The pixels start one whitespace byte after that position.
    EXPECT_EQ(std::sscanf(head.c_str(), "P6 %d %d %d%n", &pw, &ph, &mx, &n), 3);
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    const uint8_t *rgb = ppm.data() + n + 1;
    double se = 0;
    for (int i = 0; i < w * h; ++i) {
        // The JPEG weights for luma turn the decoded RGB back into a value that can be compared
        // with the Y plane.
        double y = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
        se += (y - nv21[i]) * (y - nv21[i]);
    }
    // Equal pictures would divide by zero, so they get a fixed high value.
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * w * h / se);
}

TEST(SaveJpeg, WritesADecodableFileAndReportsFailures) {
    testsupport::TempDir dir("face_crop");
    Bytes pic = smooth_nv21(640, 480);
    const char *data = reinterpret_cast<const char *>(pic.data());
    ASSERT_EQ(hi3559_save_nv21_jpeg(dir.file("a.jpg").c_str(), data, 640, 480), 0);
    // Without djpeg the test still checks the return codes but not the picture itself.
    if (testsupport::tool_available("djpeg")) {
        ASSERT_EQ(testsupport::run_command("djpeg -pnm -outfile " + dir.file("a.ppm") + " " + dir.file("a.jpg")), 0);
        // 35 dB allows a mean squared luma error of about 20.6.
        EXPECT_GT(luma_psnr(testsupport::read_bytes(dir.file("a.ppm")), pic, 640, 480), 35.0);
    }
    // A folder that does not exist: nothing written, failure reported.
    EXPECT_EQ(hi3559_save_nv21_jpeg(dir.file("missing/a.jpg").c_str(), data, 640, 480), -1);
    // Noise compresses above the 512 KiB output area.
    Bytes noise(1920 * 1080 * 3 / 2);
    std::mt19937 rng(5);
    for (auto &b : noise)
        b = static_cast<uint8_t>(rng());
    EXPECT_EQ(hi3559_save_nv21_jpeg(dir.file("n.jpg").c_str(), reinterpret_cast<const char *>(noise.data()), 1920,
                                    1080),
              -1);
    // 3840 x 2160 takes a work area of its own size.
    Bytes uhd = smooth_nv21(3840, 2160);
    EXPECT_EQ(hi3559_save_nv21_jpeg(dir.file("u.jpg").c_str(), reinterpret_cast<const char *>(uhd.data()), 3840,
                                    2160),
              0);
    EXPECT_EQ(hi3559_save_nv21_jpeg(nullptr, data, 640, 480), -1);
    // An odd width does not fit the 2 x 2 chroma blocks and is refused, as is a width of 0.
    EXPECT_EQ(hi3559_save_nv21_jpeg(dir.file("b.jpg").c_str(), data, 641, 480), -1);
    EXPECT_EQ(hi3559_save_nv21_jpeg(dir.file("b.jpg").c_str(), data, 0, 480), -1);
}

TEST(RotatePhyImage, PixelFormulasForEachAngle) {
    const uint32_t W = 8, H = 6;
    Bytes src(W * H * 3 / 2);
    // The picture has only 72 bytes, so each byte value is unique and a pixel taken from a wrong
    // place cannot match by chance.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i);
    struct Case {
        uint32_t angle;
        uint32_t rw, rh;
    } cases[] = {{0, W, H}, {90, H, W}, {180, W, H}, {270, H, W}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.angle);
        Bytes out(W * H * 3 / 2, 0);
        HI3559_PHY_IMAGE_ST s{HI3559_IMAGE_FORMAT_NV21, c.angle, W, H, W, src.data(), src.data() + W * H, 77};
        HI3559_PHY_IMAGE_ST d{};
        // The caller provides the output planes; the call fills in the size, the rotation and the
        // carried value.
        d.luma = out.data();
        d.chroma = out.data() + W * H;
        ASSERT_EQ(hi3559_rotate_phy_image(&s, &d), 0);
        EXPECT_EQ(d.width, c.rw);
        EXPECT_EQ(d.height, c.rh);
        // The pixels are already turned, so the output must not ask for another rotation.
        EXPECT_EQ(d.rotation, 0u);
        EXPECT_EQ(d.carried, 77u);
        for (uint32_t y = 0; y < c.rh; ++y)
            for (uint32_t x = 0; x < c.rw; ++x) {
                uint32_t sx = x, sy = y;
                if (c.angle == 90) {
                    // For 90 the first output pixel comes from the top right corner, (7, 0), which
                    // is a counter-clockwise turn. For 270 it comes from the bottom left, (0, 5).
                    sx = W - 1 - y;
                    sy = x;
                } else if (c.angle == 180) {
                    sx = W - 1 - x;
                    sy = H - 1 - y;
                } else if (c.angle == 270) {
                    sx = y;
                    sy = H - 1 - x;
                }
                ASSERT_EQ(out[y * c.rw + x], src[sy * W + sx]) << x << "," << y;
                // The VU pair of the pixel's 2 x 2 block moves with it.
                ASSERT_EQ(out[W * H + (y / 2) * c.rw + (x / 2) * 2],
                          src[W * H + (sy / 2) * W + (sx / 2) * 2]);
            }
    }
    HI3559_PHY_IMAGE_ST s{HI3559_IMAGE_FORMAT_NV21, 45, W, H, W, src.data(), src.data() + W * H, 0};
    HI3559_PHY_IMAGE_ST d{};
    EXPECT_EQ(hi3559_rotate_phy_image(&s, &d), -1);
    EXPECT_EQ(hi3559_rotate_phy_image(nullptr, &d), -1);
}

}  // namespace

// YUV conversions against ffmpeg's rawvideo conversions (byte-exact), the
// paste bounds, and the face-box crop: margins, clipping on both sides,
// alignment, refused boxes and destination sizes.
#include "hal_wrapper_yuv.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::Bytes;

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each
// platform and a failure can be repeated.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// A chroma plane of cw x ch samples, constant over blocks of bw x bh, so that
// ffmpeg's area subsampling and ours (the block's first sample) agree.
Bytes block_plane(int cw, int ch, int bw, int bh, unsigned seed) {
    // Rounding r and c down to the block's corner copies one sample over the whole block. With 2 x
    // 2 blocks, row 3, column 5 takes the value from row 2, column 4.
    Bytes base = random_bytes(static_cast<size_t>(cw) * ch, seed);
    Bytes out(base.size());
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c)
            out[r * cw + c] = base[(r / bh * bh) * cw + c / bw * bw];
    return out;
}

// Raw video has no header, so the size and the first -pix_fmt must stand before -i to describe the
// input; the second one names the output. A failed run is recorded, and the caller then compares
// against whatever could be read back.
Bytes ffmpeg_convert(const Bytes &in, const char *from, const char *to, int w, int h) {
    testsupport::TempDir dir("hal_yuv");
    testsupport::write_bytes(dir.file("in.yuv"), in);
    std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt " + std::string(from) + " -s " +
                      std::to_string(w) + "x" + std::to_string(h) + " -i " + dir.file("in.yuv") +
                      " -sws_flags area -f rawvideo -pix_fmt " + to + " " + dir.file("out.yuv");
    EXPECT_EQ(testsupport::run_command(cmd), 0) << cmd;
    return testsupport::read_bytes(dir.file("out.yuv"));
}

// Each HAL code is paired with ffmpeg's name for the same byte layout; a wrong pair would show up
// as a conversion error.
struct ConvertCase {
    const char *name;
    uint32_t src_format;
    const char *src_pix;
    uint32_t dst_format;
    const char *dst_pix;
};

TEST(YuvConvert, MatchesFfmpegByteForByte) {
    if (!testsupport::tool_available("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const ConvertCase cases[] = {
        {"I420 to NV21", BL_RAW_VDATA_YUV_420, "yuv420p", BL_RAW_VDATA_NV21, "nv21"},
        {"I420 to NV12", BL_RAW_VDATA_YUV_420, "yuv420p", BL_RAW_VDATA_NV12, "nv12"},
        {"NV21 to I420", BL_RAW_VDATA_NV21, "nv21", BL_RAW_VDATA_YUV_420, "yuv420p"},
        {"NV12 to I420", BL_RAW_VDATA_NV12, "nv12", BL_RAW_VDATA_YUV_420, "yuv420p"},
        {"I420 to I420", BL_RAW_VDATA_YUV_420, "yuv420p", BL_RAW_VDATA_YUV_420, "yuv420p"},
        {"444 to NV21", BL_RAW_VDATA_YUV_444, "yuv444p", BL_RAW_VDATA_NV21, "nv21"},
        {"444 to NV12", BL_RAW_VDATA_YUV_444, "yuv444p", BL_RAW_VDATA_NV12, "nv12"},
        {"444 to I420", BL_RAW_VDATA_YUV_444, "yuv444p", BL_RAW_VDATA_YUV_420, "yuv420p"},
        {"444 to 422", BL_RAW_VDATA_YUV_444, "yuv444p", BL_RAW_VDATA_YUV_422, "yuv422p"},
        {"422 to I420", BL_RAW_VDATA_YUV_422, "yuv422p", BL_RAW_VDATA_YUV_420, "yuv420p"},
        {"422 to NV21", BL_RAW_VDATA_YUV_422, "yuv422p", BL_RAW_VDATA_NV21, "nv21"},
    };
    const int w = 64, h = 48;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The source starts with luma only, and the branches below append chroma in the order the
        // layout stores it.
        Bytes src = random_bytes(static_cast<size_t>(w) * h, 1);
        // Chroma planes: constant over what the conversion subsamples.
        if (c.src_format == BL_RAW_VDATA_YUV_444) {
            // U and V get different seeds, so swapping the two planes cannot go unnoticed.
            for (unsigned s : {2u, 3u}) {
                Bytes p = block_plane(w, h, 2, 2, s);
                src.insert(src.end(), p.begin(), p.end());
            }
        } else if (c.src_format == BL_RAW_VDATA_YUV_422) {
            for (unsigned s : {2u, 3u}) {
                // 4:2:2 chroma is already half as wide, and the conversions tested from it only
                // halve the rows. Blocks one sample wide and two high are therefore enough.
                Bytes p = block_plane(w / 2, h, 1, 2, s);
                src.insert(src.end(), p.begin(), p.end());
            }
        } else {
            // Planar or interleaved, 4:2:0 chroma takes w * h / 2 bytes and is only reordered
            // here, never averaged, so plain random bytes will do.
            Bytes p = random_bytes(static_cast<size_t>(w) * h / 2, 2);
            src.insert(src.end(), p.begin(), p.end());
        }
        Bytes want = ffmpeg_convert(src, c.src_pix, c.dst_pix, w, h);
        // The 16 extra bytes are included in the size given to the converter, so its own size
        // check cannot hide an overrun; the 0xEE fill reveals it.
        Bytes out(want.size() + 16, 0xEE);
        HAL_IMAGE_INFO s{w, h, c.src_format, static_cast<int32_t>(src.size()), src.data()};
        HAL_IMAGE_INFO d{w, h, c.dst_format, static_cast<int32_t>(out.size()), out.data()};
        ASSERT_EQ(hal_wrapper_yuv_convert(&s, &d), 0);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want);
        EXPECT_EQ(out[want.size()], 0xEE) << "wrote past the picture";
    }
}

TEST(YuvConvert, OddSizesRoundDownAndRefusedPairs) {
    // 4:4:4 of 15 x 9 gives NV21 of 14 x 8.
    const int w = 15, h = 9;
    Bytes src = random_bytes(static_cast<size_t>(w) * h * 3, 4);
    // Exactly one 14 x 8 NV21 picture, 168 bytes. The destination sides start at 0 because the
    // call fills them in.
    Bytes out(14 * 8 * 3 / 2, 0);
    HAL_IMAGE_INFO s{w, h, BL_RAW_VDATA_YUV_444, static_cast<int32_t>(src.size()), src.data()};
    HAL_IMAGE_INFO d{0, 0, BL_RAW_VDATA_NV21, static_cast<int32_t>(out.size()), out.data()};
    ASSERT_EQ(hal_wrapper_yuv_convert(&s, &d), 0);
    EXPECT_EQ(d.width, 14);
    EXPECT_EQ(d.height, 8);
    // Source rows stay 15 bytes apart while the output is packed at 14, so the last column is
    // dropped instead of shifting each following row.
    EXPECT_EQ(out[14], src[w]);  // second row starts at the source's second row
    EXPECT_EQ(out[14 * 8], src[2 * w * h]);  // V of (0, 0)
    EXPECT_EQ(out[14 * 8 + 1], src[w * h]);  // U of (0, 0)

    struct Refused {
        uint32_t from, to;
    } refused[] = {{BL_RAW_VDATA_NV21, BL_RAW_VDATA_NV12}, {BL_RAW_VDATA_NV12, BL_RAW_VDATA_NV21},
                   {BL_RAW_VDATA_YUV_440, BL_RAW_VDATA_NV21}, {BL_RAW_VDATA_YUV_411, BL_RAW_VDATA_NV12},
                   {BL_RAW_VDATA_YUV_GRAY, BL_RAW_VDATA_NV21}, {BL_RAW_VDATA_YUV_422, BL_RAW_VDATA_YUV_444}};
    // Both buffers hold more than a 16 x 16 picture needs in any of these layouts, so the pair of
    // formats is the only reason to refuse.
    Bytes big(64 * 64 * 3, 0);
    for (const auto &r : refused) {
        HAL_IMAGE_INFO a{16, 16, r.from, static_cast<int32_t>(big.size()), big.data()};
        Bytes o(16 * 16 * 3, 0x55);
        HAL_IMAGE_INFO b{16, 16, r.to, static_cast<int32_t>(o.size()), o.data()};
        EXPECT_EQ(hal_wrapper_yuv_convert(&a, &b), -1) << r.from << "->" << r.to;
        EXPECT_EQ(o, Bytes(16 * 16 * 3, 0x55));
    }
    EXPECT_EQ(hal_wrapper_yuv_convert(nullptr, &s), -1);
    // NV21 to I420 with one byte too few.
    HAL_IMAGE_INFO nv{16, 16, BL_RAW_VDATA_NV21, 384, big.data()};
    // The buffer really has all 384 bytes and only the size field says 383, so the test turns on
    // the declared size. After success the same field reports the bytes produced.
    Bytes o(384, 0);
    HAL_IMAGE_INFO i420{16, 16, BL_RAW_VDATA_YUV_420, 383, o.data()};
    EXPECT_EQ(hal_wrapper_yuv_convert(&nv, &i420), -1);
    i420.size = 384;
    EXPECT_EQ(hal_wrapper_yuv_convert(&nv, &i420), 0);
    EXPECT_EQ(i420.size, 384);
}

TEST(YuvCover, PastesInsideAndRefusesOneOff) {
    Bytes dst(32 * 16 * 3 / 2, 0), src(8 * 4 * 3 / 2);
    // The 48 source bytes are all different and none is 0, so they stand out from the zeroed
    // destination and a misplaced row would show.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i + 1);
    HAL_IMAGE_INFO s{8, 4, BL_RAW_VDATA_NV21, 0, src.data()};
    HAL_IMAGE_INFO d{32, 16, BL_RAW_VDATA_NV21, 0, dst.data()};
    // 24 + 8 = 32 and 12 + 4 = 16, so the paste touches the right and bottom edges exactly, the
    // last position that fits.
    HAL_POSITION pos{24, 12};
    ASSERT_EQ(hal_wrapper_yuv_cover(&s, &d, &pos), 0);
    EXPECT_EQ(dst[12 * 32 + 24], src[0]);
    EXPECT_EQ(dst[15 * 32 + 31], src[3 * 8 + 7]);
    // The chroma row is half the luma row, but the column stays 24, since two bytes of V and U
    // cover two pixels. The last byte pasted below is 512 + 224 + 31 = 767, the end of the
    // destination.
    EXPECT_EQ(dst[32 * 16 + 6 * 32 + 24], src[32]);  // chroma row 6 = first chroma row of src
    EXPECT_EQ(dst[32 * 16 + 7 * 32 + 31], src[32 + 15]);
    Bytes before = dst;
    // 25 + 8 is 33 and 13 + 4 is 17, one past each edge. The destination must stay unchanged, so
    // bounds have to be checked before the first row is copied.
    for (HAL_POSITION bad : {HAL_POSITION{25, 12}, HAL_POSITION{24, 13}, HAL_POSITION{-1, 0}}) {
        EXPECT_EQ(hal_wrapper_yuv_cover(&s, &d, &bad), -1);
        EXPECT_EQ(dst, before);
    }
    HAL_IMAGE_INFO i420 = s;
    i420.format = BL_RAW_VDATA_YUV_420;
    EXPECT_EQ(hal_wrapper_yuv_cover(&i420, &d, &pos), -1);
}

struct CropCase {
    const char *name;
    HAL_RECT face;
    int result;
    HAL_RECT box;
};

TEST(YuvCrop, BoxesClippedAlignedAndRefused) {
    const int W = 640, H = 480;
    Bytes frame = random_bytes(static_cast<size_t>(W) * H * 3 / 2, 9);
    // Margins are three quarters of the side in whole pixels, and edges are clipped to the frame
    // and cut down to a multiple of 4. The centre face ends at 375, giving 372; the 40-pixel one
    // at 70, giving 68. The 30-pixel one grows by 22, so it starts at 588 and stops at the frame's
    // 640.
    const CropCase cases[] = {
        // A 100-pixel face grows by 75 on each side: 250 wide.
        {"centre", {200, 200, 300, 300}, 0, {124, 124, 372, 372}},
        {"top-left corner", {0, 0, 40, 40}, 0, {0, 0, 68, 68}},
        {"bottom-right corner", {610, 450, 640, 480}, 0, {588, 428, 640, 480}},
        {"off the frame right", {700, 100, 760, 160}, -1, {640, 56, 640, 204}},
        {"off the frame above", {100, -300, 160, -200}, -1, {52, 0, 204, 0}},
        {"inverted", {300, 300, 200, 200}, -1, {0, 0, 0, 0}},
        {"empty", {300, 300, 300, 340}, -1, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(static_cast<size_t>(W) * H * 3 / 2, 0);
        HAL_IMAGE_INFO s{W, H, BL_RAW_VDATA_NV21, static_cast<int32_t>(frame.size()), frame.data()};
        HAL_IMAGE_INFO d{0, 0, BL_RAW_VDATA_YUV_420, static_cast<int32_t>(out.size()), out.data()};
        HAL_RECT box{0, 0, 0, 0};
        ASSERT_EQ(hal_wrapper_yuv_crop_ex(&s, &d, &c.face, &box), c.result);
        if (c.result != 0) {
            if (c.box.right != 0 || c.box.bottom != 0) {
                EXPECT_EQ(box.left, c.box.left);
            }
            continue;
        }
        EXPECT_EQ(box.left, c.box.left);
        EXPECT_EQ(box.top, c.box.top);
        EXPECT_EQ(box.right, c.box.right);
        EXPECT_EQ(box.bottom, c.box.bottom);
        // Multiples of 4 keep the edges even, so no V, U pair is split, and the halved chroma
        // sides are even as well.
        for (int v : {box.left, box.top, box.right, box.bottom})
            EXPECT_EQ(v % 4, 0);
        const int cw = box.right - box.left, ch = box.bottom - box.top;
        EXPECT_EQ(d.width, cw);
        EXPECT_EQ(d.height, ch);
        // Luma, U and V of the last pixel of the box.
        const int x = box.right - 2, y = box.bottom - 2;
        EXPECT_EQ(out[(y - box.top) * cw + (x - box.left)], frame[y * W + x]);
        const size_t n = static_cast<size_t>(cw) * ch;
        // k is the chroma sample's index in a plane cw / 2 wide. In the centre case the offset is
        // 246 both ways, so k = 123 * 124 + 123 = 15375, the last of 15376 samples.
        const size_t k = ((y - box.top) / 2) * (cw / 2) + (x - box.left) / 2;
        // The NV21 frame holds V at the even column and U right after it, while the I420 output
        // puts the whole U plane first.
        EXPECT_EQ(out[n + k], frame[W * H + (y / 2) * W + x + 1]);  // U
        EXPECT_EQ(out[n + n / 4 + k], frame[W * H + (y / 2) * W + x]);  // V
    }
    // NV21 to NV21, and a destination one byte short.
    Bytes out(248 * 248 * 3 / 2, 0);
    HAL_IMAGE_INFO s{W, H, BL_RAW_VDATA_NV21, 0, frame.data()};
    HAL_IMAGE_INFO d{0, 0, BL_RAW_VDATA_NV21, static_cast<int32_t>(out.size()) - 1, out.data()};
    HAL_RECT face{200, 200, 300, 300};
    EXPECT_EQ(hal_wrapper_yuv_crop(&s, &d, &face), -1);
    // The centre face gives a 248 x 248 box, 92256 bytes in NV21. Adding one byte back reaches
    // that size only if the refused call left the field alone.
    d.size += 1;
    ASSERT_EQ(hal_wrapper_yuv_crop(&s, &d, &face), 0);
    // The box starts at (124, 124), so its chroma begins in row 62 of the frame's chroma plane;
    // byte 125 there is the first U.
    EXPECT_EQ(out[248 * 248 + 1], frame[W * H + 62 * W + 125]);
    HAL_IMAGE_INFO to_nv12 = d;
    to_nv12.format = BL_RAW_VDATA_NV12;
    EXPECT_EQ(hal_wrapper_yuv_crop(&s, &to_nv12, &face), -1);
}

}  // namespace

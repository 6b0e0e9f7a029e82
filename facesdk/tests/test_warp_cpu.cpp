// CPU warps into blobs against OpenCV's warps, the tile grid, the operator
// kit's perspective warp and the border index rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/warp.h"

namespace {

// Host memory standing in for a blob: rows of 32-byte multiples.
struct HostBlob {
    // Owns the pixels, while blob holds only their raw address. A copied HostBlob would still
    // point at the buffer of the one it was copied from.
    std::vector<uint8_t> mem;
    hiSVP_BLOB_S blob{};
    HostBlob(uint32_t w, uint32_t h, uint32_t c, uint32_t num = 1, uint8_t fill = 0xAB) {
        // Rounds the width up to a multiple of 32: 72 gives 96, which leaves 24 padding columns,
        // and 64 stays 64.
        const uint32_t stride = (w + 31) / 32 * 32;
        // Each byte starts as the fill value, so tests can find out whether a plane or its padding
        // was written by counting bytes that differ from 0xAB.
        mem.assign(static_cast<size_t>(stride) * h * c * num, fill);
        blob.enType = SVP_BLOB_TYPE_U8;
        blob.u32Stride = stride;
        blob.u64VirAddr = reinterpret_cast<uintptr_t>(mem.data());
        blob.u32Num = num;
        blob.unShape.stWhc.u32Width = w;
        blob.unShape.stWhc.u32Height = h;
        blob.unShape.stWhc.u32Chn = c;
    }
    // Plane (item n, channel c) as a matrix of width × height.
    cv::Mat plane(uint32_t n, uint32_t c, bool full_stride = false) {
        const auto &s = blob.unShape.stWhc;
        // Planes follow one another by channel, then by item. In a 72 × 72 blob with 3 channels,
        // item 1, channel 2 is plane 5 and starts at 5 * 72 * 96 = 34560.
        uint8_t *p = mem.data() + ((static_cast<size_t>(n) * s.u32Chn + c) * s.u32Height) * blob.u32Stride;
        // The matrix is a view into mem, not a copy, so writing through it changes the blob. With
        // full_stride it also covers the padding columns.
        return cv::Mat(s.u32Height, full_stride ? blob.u32Stride : s.u32Width, CV_8UC1, p, blob.u32Stride);
    }
};

// A planar picture with each plane at its own address and stride.
struct HostImage {
    // Keeps the pixel buffers alive, since img stores only their raw addresses.
    std::vector<cv::Mat> planes;
    hiSVP_IMAGE_S img{};
    HostImage(int w, int h, unsigned seed, bool smooth = false) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 3; ++i) {
            // The planes are 16, 32 and 48 columns wider than the picture, so a warp that used one
            // plane's stride for another would read the wrong pixels.
            cv::Mat big(h, w + 16 * (i + 1), CV_8UC1);
            if (smooth) {
                // The wave stays between 28 and 228, so the cast to a byte cannot wrap round.
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < big.cols; ++x)
                        big.at<uint8_t>(y, x) = static_cast<uint8_t>(128 + 100 * std::sin(0.05 * x + 0.03 * y + i));
            } else {
                cv::randu(big, 0, 256);
            }
            planes.push_back(big);
            img.au64VirAddr[i] = reinterpret_cast<uintptr_t>(big.data);
            img.au32Stride[i] = static_cast<uint32_t>(big.step[0]);
        }
        img.u32Width = w;
        img.u32Height = h;
        img.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
        (void)rng;
    }
    cv::Mat plane(int i) const { return planes[i](cv::Rect(0, 0, img.u32Width, img.u32Height)); }
};

int max_diff(const cv::Mat &a, const cv::Mat &b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    double mx = 0;
    // minMaxLoc takes a single channel when no mask is given, so the channels are laid side by
    // side first.
    cv::minMaxLoc(d.reshape(1), nullptr, &mx);
    return static_cast<int>(mx);
}

AffineMatrix face_matrix() {
    // picture -> 72 × 72 blob: a rotated, scaled face around (300, 200)
    return AffineMatrix::make_rotation({300, 200}, 0.2f, 0.4f).translate(-300 + 36, -200 + 36);
}

}  // namespace

TEST(GetWarpMat, CentreToBlobCentreAndFlipMirrors) {
    HostBlob b(72, 72, 3);
    AffineMatrix M(1.1f, 0.2f, -30, -0.2f, 1.1f, 12);
    Point2f c{100, 80};
    AffineMatrix plain = getWarpMat(b.blob, M, c, false, 0, 0);
    AffineMatrix flipped = getWarpMat(b.blob, M, c, true, 7, 9);
    // The last two arguments differ between the calls, 0, 0 against 7, 9, yet both matrices must
    // send c to the blob centre.
    for (const AffineMatrix &m : {plain, flipped}) {
        Point2f q = m.dot(c);
        EXPECT_NEAR(q.x, 36, 1e-3);
        EXPECT_NEAR(q.y, 36, 1e-3);
    }
    // Mirroring about x = 36 makes the two x values add up to 72: a point at 10 in the plain warp
    // lies at 62 in the flipped one, with y unchanged.
    for (Point2f p : {Point2f{10, 20}, Point2f{150, 90}, Point2f{-4, 300}}) {
        Point2f a = plain.dot(p), f = flipped.dot(p);
        EXPECT_NEAR(a.x + f.x, 72, 1e-3);
        EXPECT_NEAR(a.y, f.y, 1e-3);
    }
    // 112 aligned units span the blob: a shift of 112 units in M's frame.
    AffineMatrix id;
    AffineMatrix m = getWarpMat(b.blob, id * 256.0f, {0.5f, 0.5f}, false, 0, 0);
    // The points are 112 / 256 = 0.4375 apart, which the factor 256 turns into 112 units. They
    // must land 72 pixels apart, so one unit is 72 / 112, about 0.64 pixel.
    Point2f a = m.dot({0.5f, 0.5f}), e = m.dot({0.5f + 112.0f / 256.0f, 0.5f});
    EXPECT_NEAR(e.x - a.x, 72, 1e-3);
    // odd blob sizes: centre offset by integer halves
    HostBlob odd(73, 71, 1);
    // Integer division gives 73 / 2 = 36 and 71 / 2 = 35. A centre of 36.5 or 35.5 would miss the
    // tolerance.
    Point2f q = getWarpMat(odd.blob, M, c, false, 0, 0).dot(c);
    EXPECT_NEAR(q.x, 36, 1e-3);
    EXPECT_NEAR(q.y, 35, 1e-3);
}

TEST(WarpAffine, PlanesMatchOpenCVIncludingPaddingColumns) {
    HostImage pic(640, 360, 1);
    HostBlob b(72, 72, 3);
    AffineMatrix M = face_matrix();
    warp_affine(pic.img, b.blob, M, 72, 3, nullptr);
    // Wraps M.m without copying it. The matrix maps picture to blob, so the OpenCV call below goes
    // without WARP_INVERSE_MAP and inverts it itself.
    cv::Mat m(2, 3, CV_32F, M.m);
    for (int i = 0; i < 3; ++i) {
        cv::Mat ref;
        // The reference is 96 columns wide, not 72, because warp_affine is expected to fill the
        // whole stride, padding included, to the exact value.
        cv::warpAffine(pic.plane(i), ref, m, cv::Size(b.blob.u32Stride, 72), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        EXPECT_EQ(max_diff(b.plane(0, i, true), ref), 0) << "plane " << i;
    }
}

TEST(WarpAffine, OnePlaneAndRectRegion) {
    HostImage pic(320, 240, 2);
    HostBlob b(72, 72, 3);
    AffineMatrix M(0.5f, 0, 0, 0, 0.5f, 0);
    Rect r{40.f, 30.f, 140.9f, 80.2f, 1.f};  // 100.9 × 50.2 -> 100 × 50
    warp_affine(pic.img, b.blob, M, 72, 1, &r);
    cv::Mat ref;
    // The reference starts at (0, 0) and not at (40, 30): only the size of the rectangle, with its
    // fractions cut off, enters the expected result.
    cv::warpAffine(pic.plane(0)(cv::Rect(0, 0, 100, 50)), ref, cv::Mat(2, 3, CV_32F, M.m),
                   cv::Size(b.blob.u32Stride, 72), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    EXPECT_EQ(max_diff(b.plane(0, 0, true), ref), 0);
    EXPECT_EQ(cv::countNonZero(b.plane(0, 1, true) != 0xAB), 0) << "second plane written";
    EXPECT_EQ(cv::countNonZero(b.plane(0, 2, true) != 0xAB), 0) << "third plane written";
}

// The plane count must match the blob's channels: neither 2 planes into 3 channels nor 3 into 1 is
// accepted. Each call runs in a child process, whose stderr must contain the given text.
TEST(WarpAffineDeath, WrongPlaneCounts) {
    HostImage pic(64, 64, 3);
    HostBlob three(32, 32, 3), one(32, 32, 1);
    AffineMatrix M;
    EXPECT_DEATH(warp_affine(pic.img, three.blob, M, 32, 2, nullptr), "src/common/common:947 warp_affine");
    EXPECT_DEATH(warp_affine(pic.img, one.blob, M, 32, 3, nullptr), "src/common/common:947 warp_affine");
}

TEST(WarpPerspective, MatchesOpenCVAndKitAgrees) {
    // The warps read item 1 of this source. The 3 * n term in the pattern makes the two items
    // differ, so reading item 0 would show.
    HostBlob src(72, 72, 3, 2);
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 3; ++c) {
            // The padding columns get the pattern too, because the kit samples them as picture
            // content.
            cv::Mat p = src.plane(n, c, true);
            for (int y = 0; y < p.rows; ++y)
                for (int x = 0; x < p.cols; ++x)
                    p.at<uint8_t>(y, x) = static_cast<uint8_t>(128 + 90 * std::sin(0.11 * x + 0.07 * y + c + 3 * n));
        }
    const float dv[9] = {3, -2, 1.5f, 1, 4, -2, 0.02f, -0.01f, 0};
    PersMatrix H = PersMatrix::get_mat33(PersMatrix(dv), 72);
    HostBlob cvdst(72, 72, 3), kitdst(72, 72, 3);
    // The workspace argument picks the route: null goes through OpenCV, a buffer goes through the
    // kit.
    warp_perspective(src.blob, cvdst.blob, H, 72, nullptr, 3, 1);
    std::vector<char> ws(kMaxWarpWorkspace);
    warp_perspective(src.blob, kitdst.blob, H, 72, ws.data(), 3, 1);
    for (int c = 0; c < 3; ++c) {
        cv::Mat ref;
        // H maps output pixels to source pixels, so WARP_INVERSE_MAP makes OpenCV use it as it
        // stands.
        cv::warpPerspective(src.plane(1, c), ref, cv::Mat(3, 3, CV_32F, H.m), cv::Size(72, 72),
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        EXPECT_EQ(max_diff(cvdst.plane(0, c), ref), 0) << "plane " << c;
        // The kit reads the whole source stride as the source width.
        cv::Mat wide;
        cv::warpPerspective(src.plane(1, c, true), wide, cv::Mat(3, 3, CV_32F, H.m),
                            cv::Size(72, 72), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        // Near the right edge the kit can read columns 72 to 95 where the OpenCV route repeats
        // column 71, hence the separate wide reference. One grey level of rounding is allowed.
        EXPECT_LE(max_diff(kitdst.plane(0, c), wide), 1) << "plane " << c;
        // Unlike warp_affine, the kit must leave the 96 - 72 = 24 padding columns of the output
        // alone.
        EXPECT_EQ(cv::countNonZero(kitdst.plane(0, c, true)(cv::Rect(72, 0, 24, 72)) != 0xAB), 0)
            << "kit wrote padding columns";
    }
}

TEST(WarpPerspective, KitRefusesWorkspaceAboveLimit) {
    HostBlob src(1000, 8, 1), dst(1000, 8, 1);
    std::vector<char> ws(kMaxWarpWorkspace);
    // Capture has to start before the call. The refusal is a message on stderr and a normal
    // return, not an abort, and the output keeps its fill.
    testing::internal::CaptureStderr();
    warp_perspective(src.blob, dst.blob, PersMatrix(), 8, ws.data(), 1, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error at src/common/common:1131 warp_perspective"), std::string::npos);
    EXPECT_EQ(cv::countNonZero(dst.plane(0, 0, true) != 0xAB), 0);
}

TEST(Pers2Blobs, ZeroCorrectionCopiesTheItem) {
    struct Case {
        uint32_t w, h;
        unsigned long n;
        bool workspace;
    };
    // The last case has a height that 5 does not divide: 75 / 5 = 15 columns per tile, but 72 / 5
    // leaves a remainder of 2 rows.
    const Case cases[] = {{72, 72, 1, false}, {72, 72, 1, true}, {72, 72, 4, false},
                          {72, 72, 4, true},  {75, 72, 5, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n=" << c.n << " ws=" << c.workspace);
        HostBlob src(c.w, c.h, 3, 3);
        cv::randu(cv::Mat(1, static_cast<int>(src.mem.size()), CV_8UC1, src.mem.data()), 0, 256);
        HostBlob dst(c.w, c.h, 3, 2);
        // Nine integers for each of the n × n tiles, so 144 for a 4 × 4 grid. All zeros stands for
        // no correction, not for a zero matrix.
        std::vector<int32_t> mats(c.n * c.n * 9, 0);
        std::vector<char> ws(kMaxWarpWorkspace);
        // The last two arguments are the source item, 2, and the output item, 1, as the planes
        // compared below show.
        pers2blobs(src.blob, dst.blob, mats.data(), c.workspace ? ws.data() : nullptr, c.n, 3, 2, 1);
        // Only rows covered by whole tiles are compared: 72 / 5 * 5 = 70, so the last two rows are
        // left out in the 75 × 72 case.
        const uint32_t rows = static_cast<uint32_t>(c.h / c.n * c.n);
        for (int ch = 0; ch < 3; ++ch) {
            cv::Mat got = dst.plane(1, ch)(cv::Rect(0, 0, c.w, rows));
            cv::Mat want = src.plane(2, ch)(cv::Rect(0, 0, c.w, rows));
            EXPECT_EQ(max_diff(got, want), 0) << "plane " << ch;
            EXPECT_EQ(cv::countNonZero(dst.plane(0, ch) != 0xAB), 0) << "item 0 touched";
        }
    }
}

TEST(Pers2Blobs, SingleTileEqualsWholeWarp) {
    HostBlob src(72, 72, 3);
    cv::randu(cv::Mat(1, static_cast<int>(src.mem.size()), CV_8UC1, src.mem.data()), 0, 256);
    // The entries are fixed point with 4096 as one: 2048 means 0.5 and -800 means -0.1953125. The
    // loop below makes the same conversion for the whole warp.
    std::vector<int32_t> mats = {4096, -800, 300, 500, 2048, -100, 40, 20, 0};
    HostBlob grid(72, 72, 3), whole(72, 72, 3);
    pers2blobs(src.blob, grid.blob, mats.data(), nullptr, 1, 3, 0, 0);
    float d[9];
    for (int i = 0; i < 9; ++i) d[i] = mats[i] / 4096.0f;
    warp_perspective(src.blob, whole.blob, PersMatrix::get_mat33(PersMatrix(d), 72), 72, nullptr, 3, 0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(max_diff(grid.plane(0, c), whole.plane(0, c)), 0);
}

TEST(Pers2BlobsDeath, IndivisibleGrid) {
    HostBlob src(72, 72, 3), dst(72, 72, 3);
    std::vector<int32_t> mats(25 * 9, 0);
    // The width decides: 72 columns do not split into 5 tiles and the call aborts, while the 75 ×
    // 72 case above passes with a height that does not divide either.
    EXPECT_DEATH(pers2blobs(src.blob, dst.blob, mats.data(), nullptr, 5, 3, 0, 0),
                 "src/common/common:1250 pers2blobs");
    EXPECT_DEATH(warp_perspective(src.blob, dst.blob, PersMatrix(), 72, nullptr, 2, 0),
                 "src/common/common:1073 warp_perspective");
}

TEST(Warp2Blobs, TilesTogetherEqualTheWholeWarp) {
    // The smooth picture changes by at most about 5 grey levels per column (100 * 0.05), so a
    // small rounding shift between a tile's matrix and the whole matrix stays within the tolerance
    // of 1. Random pixels would not allow that.
    HostImage pic(400, 300, 4, true);
    AffineMatrix M = AffineMatrix::make_rotation({200, 150}, 0.1f, 0.6f);
    Point2f c{200, 150};
    HostBlob tiled(72, 72, 3, 2), whole(72, 72, 3);
    // The 4 asks for a 4 × 4 grid, so each tile is 18 × 18 pixels of the blob, and the 1 selects
    // the output item.
    warp2blobs(pic.img, tiled.blob, M, c, false, 4, 3, 1, nullptr);
    warp_affine(pic.img, whole.blob, getWarpMat(whole.blob, M, c, false, 0, 0), 72, 3, nullptr);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_LE(max_diff(tiled.plane(1, ch), whole.plane(0, ch)), 1) << "plane " << ch;
        EXPECT_EQ(cv::countNonZero(tiled.plane(0, ch, true) != 0xAB), 0) << "item 0 touched";
    }
}

TEST(GetRealCoord, AgreesWithBorderInterpolate) {
    const std::pair<BorderMode, int> modes[] = {{REPLICATE, cv::BORDER_REPLICATE},
                                                {REFLECT, cv::BORDER_REFLECT},
                                                {REFLECT_101, cv::BORDER_REFLECT_101},
                                                {WRAP, cv::BORDER_WRAP},
                                                {CONSTANT, cv::BORDER_CONSTANT}};
    // The range runs far past both ends, so the reflecting modes must fold more than once: with n
    // = 5, REFLECT takes -12 to 11, then to -2, then to 1. For -3 the results are 0 for REPLICATE,
    // 2 for REFLECT and WRAP, 3 for REFLECT_101 and -1 for CONSTANT.
    for (auto [ours, theirs] : modes)
        for (int n : {1, 2, 5})
            for (int i = -12; i < 17; ++i) {
                // Mirroring without repeating the edge has a period of 2 * (n - 1), which is 0 for
                // a single element, so index 0 is the only possible answer.
                if (ours == REFLECT_101 && n == 1) {
                    EXPECT_EQ(get_real_coord(i, n, ours), 0);
                    continue;
                }
                EXPECT_EQ(get_real_coord(i, n, ours), cv::borderInterpolate(i, n, theirs))
                    << "mode " << ours << " n " << n << " i " << i;
            }
    // TRANSPARENT hands the index back unchanged even when it is out of range, so a caller must
    // check it before reading.
    EXPECT_EQ(get_real_coord(-3, 5, TRANSPARENT), -3);
}

TEST(WarpAffineNaive, AgreesWithOpenCVFloatWarp) {
    const int C = 2, IH = 20, IW = 30, OH = 16, OW = 24;
    std::vector<float> src(2 * C * IH * IW), dst(2 * C * OH * OW, -1.f);
    init(src.data(), src.size());
    // Source values from 0 up to 10 can never blend to -1, so an output that still holds -1 was
    // not written.
    for (float v : src) ASSERT_TRUE(v >= 0 && v < 10);
    // Output -> source map on a 1/32 grid, so OpenCV's sub-pixel table is exact.
    const float M[6] = {1.25f, 0.125f, -3.5f, -0.0625f, 1.03125f, 2.75f};
    warpaffine_naive(src.data(), M, dst.data(), 2, C, IH, IW, OH, OW, REPLICATE);
    // k runs over the planes of both items, packed without padding: k = 3 is item 1, channel 1,
    // and starts 3 * 600 floats into the source.
    for (int k = 0; k < 2 * C; ++k) {
        cv::Mat s(IH, IW, CV_32F, src.data() + k * IH * IW), ref;
        cv::warpAffine(s, ref, cv::Mat(2, 3, CV_32F, const_cast<float *>(M)), cv::Size(OW, OH),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::Mat got(OH, OW, CV_32F, dst.data() + k * OH * OW);
        EXPECT_LT(cv::norm(got, ref, cv::NORM_INF), 1e-3) << "plane " << k;
    }
    std::vector<float> untouched(8, -1.f);
    // A count of zero items must write nothing, so even this 8-element buffer is large enough.
    warpaffine_naive(src.data(), M, untouched.data(), 0, C, IH, IW, OH, OW, REPLICATE);
    for (float v : untouched) EXPECT_EQ(v, -1.f);
}

TEST(WarpPerspective, KitSingletonFromSeveralThreads) {
    HostBlob src(72, 72, 3);
    cv::randu(cv::Mat(1, static_cast<int>(src.mem.size()), CV_8UC1, src.mem.data()), 0, 256);
    std::vector<std::unique_ptr<HostBlob>> dsts;
    // Each blob is held by pointer, so growing the vector never copies a HostBlob and its stored
    // address stays right.
    for (int t = 0; t < 4; ++t) dsts.emplace_back(new HostBlob(72, 72, 3));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Threads share only the source, which they read, and the kit instance. Each has its
            // own workspace and output.
            std::vector<char> ws(kMaxWarpWorkspace);
            warp_perspective(src.blob, dsts[t]->blob, PersMatrix(), 72, ws.data(), 3, 0);
        });
    for (auto &th : threads) th.join();
    EXPECT_NE(Daxdnn_Opr::_instance, nullptr);
    // The default matrix maps each pixel to itself, so each output must equal the source exactly,
    // and a mix-up between threads would show as a difference.
    for (auto &d : dsts)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(max_diff(d->plane(0, c), src.plane(0, c)), 0);
}

// CPU crops and resizes into blobs: clamping, placement, zeroing, the item
// each box lands in, against the byte resize and OpenCV's resize.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "chip/chip.h"
#include "image/crop_resize.h"
#include "image/resize.h"
#include "mpi_sys.h"

namespace {

// Planar picture by the SDK's plane rule: planes back to back, one stride.
struct Frame {
    std::vector<uint8_t> mem;
    hiSVP_IMAGE_S img{};
    Frame(uint32_t w, uint32_t h, unsigned seed) {
        const uint32_t stride = (w + 15) / 16 * 16;
        mem.resize(static_cast<size_t>(stride) * h * 3);
        std::mt19937 rng(seed);
        for (auto &b : mem) b = static_cast<uint8_t>(rng());
        img.u32Width = w;
        img.u32Height = h;
        img.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
        for (int k = 0; k < 3; ++k) {
            img.au32Stride[k] = stride;
            img.au64VirAddr[k] = reinterpret_cast<uintptr_t>(mem.data() + static_cast<size_t>(k) * stride * h);
        }
    }
    cv::Mat plane(int k) {
        return cv::Mat(img.u32Height, img.u32Width, CV_8UC1,
                       mem.data() + static_cast<size_t>(k) * img.au32Stride[0] * img.u32Height,
                       img.au32Stride[0]);
    }
};

struct Blob {
    std::vector<uint8_t> mem;
    hiSVP_BLOB_S blob{};
    Blob(uint32_t w, uint32_t h, uint32_t c, uint32_t num, uint8_t fill = 0xAB) {
        const uint32_t stride = (w + 31) / 32 * 32;
        mem.assign(static_cast<size_t>(stride) * h * c * num, fill);
        blob.u32Stride = stride;
        blob.u64VirAddr = reinterpret_cast<uintptr_t>(mem.data());
        blob.u32Num = num;
        blob.unShape.stWhc = {w, h, c};
    }
    cv::Mat plane(uint32_t n, uint32_t c) {
        const auto &s = blob.unShape.stWhc;
        return cv::Mat(s.u32Height, s.u32Width, CV_8UC1,
                       mem.data() + (static_cast<size_t>(n) * s.u32Chn + c) * s.u32Height * blob.u32Stride,
                       blob.u32Stride);
    }
};

// The fixed-point resize of a window, as a reference of the placement.
cv::Mat byte_resize(cv::Mat src, int rows, int cols) {
    cv::Mat out(rows, cols, CV_8UC1);
    daxcv::BytePlane s{src.data, size_t(src.rows), size_t(src.cols), src.step[0]};
    daxcv::BytePlane d{out.data, size_t(rows), size_t(cols), out.step[0]};
    daxcv::resize_plane(s, d);
    return out;
}

int max_diff(const cv::Mat &a, const cv::Mat &b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    double mx = 0;
    cv::minMaxLoc(d, nullptr, &mx);
    return static_cast<int>(mx);
}

DenseBoxRect box(float x1, float y1, float x2, float y2) {
    DenseBoxRect b{};
    b.rect = {x1, y1, x2, y2, 0.9f};
    b.head_rect = {x1 - 4, y1 - 4, x2 + 4, y2 + 4, 0.9f};
    return b;
}

}  // namespace

TEST(BatchResize, ClampsBoxesAndFillsItemsFromFirst) {
    Frame f(1920, 200, 1);
    Blob b(64, 64, 1, 2);
    std::vector<DenseBoxRect> boxes = {box(0, 0, 9, 9), box(0, 0, 9, 9), box(0, 0, 9, 9),
                                       box(-5.7f, 10.2f, 50.9f, 300), box(100, 20, 180, 120)};
    batch_resize(b.blob, f.img, boxes, 3, 5, true, 1);
    const Rect &r = boxes[3].rect;
    EXPECT_EQ(r.x1, 0);
    EXPECT_EQ(r.y1, 10);
    EXPECT_EQ(r.x2, 50);
    EXPECT_EQ(r.y2, 200);
    EXPECT_EQ(boxes[0].rect.x2, 9) << "boxes outside the range are left alone";
    cv::Mat luma = f.plane(0);
    cv::Mat w0 = luma(cv::Rect(0, 10, 50, 190)), w1 = luma(cv::Rect(100, 20, 80, 100));
    EXPECT_EQ(max_diff(b.plane(0, 0), byte_resize(w0, 64, 64)), 0);
    EXPECT_EQ(max_diff(b.plane(1, 0), byte_resize(w1, 64, 64)), 0);
    cv::Mat ref;
    cv::resize(w1, ref, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
    EXPECT_LE(max_diff(b.plane(1, 0), ref), 1);
}

TEST(BatchResize, HeadBoxesThreeChannelsAndPerImageForm) {
    Frame f0(320, 240, 2), f1(320, 240, 3);
    std::vector<hiSVP_IMAGE_S> images = {f0.img, f1.img};
    std::vector<DenseBoxRect> boxes = {box(20, 30, 120, 150), box(60, 40, 200, 200)};
    Blob b(48, 48, 3, 2);
    batch_resize(b.blob, images, boxes, 0, 2, false, 3);
    Frame *frames[] = {&f0, &f1};
    for (int k = 0; k < 2; ++k) {
        const Rect &h = boxes[k].head_rect;
        for (int c = 0; c < 3; ++c) {
            cv::Mat win = frames[k]->plane(c)(cv::Rect(int(h.x1), int(h.y1), int(h.x2 - h.x1), int(h.y2 - h.y1)));
            EXPECT_EQ(max_diff(b.plane(k, c), byte_resize(win, 48, 48)), 0) << "box " << k << " plane " << c;
        }
    }
}

TEST(BatchResizeDeath, DegenerateBoxStops) {
    Frame f(100, 100, 4);
    Blob b(32, 32, 1, 1);
    std::vector<DenseBoxRect> boxes = {box(99.5f, 10, 140, 60)};  // clamps to width 1
    EXPECT_DEATH(batch_resize(b.blob, f.img, boxes, 0, 1, true, 1), "src/common/common:[0-9]+ batch_resize");
}

TEST(BlobResize, AspectFitPlacementAndZeroing) {
    struct Case {
        Rect r;
        int left, top, w, h;  // drawn area
        cv::Rect src;         // source area used
        bool zeroed;
    };
    const Case cases[] = {
        {{300, 200, 400, 250, 1}, 0, 40, 160, 80, {300, 200, 100, 50}, true},
        {{300, 200, 420, 320, 1}, 0, 0, 160, 160, {300, 200, 120, 120}, false},
        {{1880, 0, 1980, 100, 1}, 48, 0, 64, 160, {1880, 0, 40, 100}, true},
        {{-20, 0, 80, 100, 1}, 0, 0, 160, 160, {0, 0, 100, 100}, false},
    };
    Frame f(1920, 1080, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.r.x1 << "," << c.r.y1 << "," << c.r.x2 << "," << c.r.y2);
        Blob b(160, 160, 3, 1);
        Rect in = c.r;
        Rect back = blob_resize(b.blob, f.img, in, 1);
        EXPECT_EQ(std::memcmp(&back, &c.r, sizeof back), 0);
        cv::Mat p0 = b.plane(0, 0);
        EXPECT_EQ(max_diff(p0(cv::Rect(c.left, c.top, c.w, c.h)),
                           byte_resize(f.plane(0)(c.src), c.h, c.w)), 0);
        cv::Mat outside = p0.clone();
        outside(cv::Rect(c.left, c.top, c.w, c.h)).setTo(0);
        // Planes beyond the requested channel show whether the item was cleared.
        EXPECT_EQ(cv::countNonZero(b.plane(0, 2)) == 0, c.zeroed);
        if (c.zeroed) {
            EXPECT_EQ(cv::countNonZero(outside), 0);
        }
    }
}

TEST(BlobResizeAny, StretchesOverTheWholeItem) {
    Frame f(640, 480, 6);
    Blob b(72, 96, 3, 1);
    Rect r{10.7f, 20.2f, 210.9f, 120.5f, 1};
    blob_resize_any(b.blob, f.img, r, 3);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(max_diff(b.plane(0, c), byte_resize(f.plane(c)(cv::Rect(10, 20, 200, 100)), 96, 72)), 0);
    Rect out{600, 0, 641, 40, 1};
    EXPECT_DEATH(blob_resize_any(b.blob, f.img, out, 1), "blob_resize_any");
}

TEST(ExtractPatchSvp, ResizedPatchInChipMemory) {
    ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    Frame f(320, 240, 7);
    Rect r{30, 40, 130, 190, 1};
    hiSVP_IMAGE_S p = extract_patch_svp(f.img, r, 64, 80, 3);
    EXPECT_EQ(p.enType, SVP_IMAGE_TYPE_U8C3_PLANAR);
    EXPECT_EQ(p.u32Width, 64u);
    EXPECT_EQ(p.u32Height, 80u);
    for (int c = 0; c < 3; ++c) {
        cv::Mat got(80, 64, CV_8UC1, reinterpret_cast<uint8_t *>(p.au64VirAddr[c]), p.au32Stride[c]);
        EXPECT_EQ(max_diff(got, byte_resize(f.plane(c)(cv::Rect(30, 40, 100, 150)), 80, 64)), 0);
    }
    EXPECT_EQ(HI_MPI_SYS_MmzFree(p.au64PhyAddr[0], reinterpret_cast<void *>(p.au64VirAddr[0])), HI_SUCCESS);
    Rect edge{30, 40, 320, 190, 1};
    EXPECT_DEATH(extract_patch_svp(f.img, edge, 64, 80, 1), "extract_patch_svp");
}

TEST(ExtractPatchV2, FitsAndPadsAndCropReachesTheEdges) {
    cv::Mat src(100, 50, CV_8UC1);
    cv::randu(src, 0, 256);
    cv::Mat dst;
    extract_patch_v2(cv::Rect(0, 0, 50, 100), src, dst, 200, 200, false, true);
    ASSERT_EQ(dst.size(), cv::Size(200, 200));
    cv::Mat a, b;
    cv::resize(src, a, cv::Size(200, 400));
    cv::resize(a, b, cv::Size(100, 200));
    EXPECT_EQ(max_diff(dst(cv::Rect(0, 0, 100, 200)), b), 0);
    EXPECT_EQ(cv::countNonZero(dst(cv::Rect(100, 0, 100, 200))), 0);

    // A crop of the whole source keeps its last row and column.
    cv::Mat whole;
    extract_patch_v2(cv::Rect(-3, -2, 60, 110), src, whole, 0, 0, true, false);
    EXPECT_EQ(whole.size(), src.size());
    EXPECT_EQ(max_diff(whole, src), 0);

    // Shrinking: the larger ratio wins, padding at the bottom.
    cv::Mat wide(40, 400, CV_8UC1, cv::Scalar(9)), fitted;
    extract_patch_v2(cv::Rect(0, 0, 400, 40), wide, fitted, 64, 128, true, true);
    ASSERT_EQ(fitted.size(), cv::Size(128, 64));
    EXPECT_EQ(cv::countNonZero(fitted(cv::Rect(0, 0, 128, 12)) != 9), 0);
    EXPECT_EQ(cv::countNonZero(fitted(cv::Rect(0, 12, 128, 52))), 0);
}

TEST(Yuv2Face160, SquareAroundTheFaceAndLandmarksInOutputPixels) {
    HI_MPI_SYS_Init();
    cv::Mat bgr(1080, 1920, CV_8UC3);
    cv::randu(bgr, 0, 256);
    cv::GaussianBlur(bgr, bgr, cv::Size(9, 9), 3);
    hiSVP_IMAGE_S frame = cv2svp(bgr, "YUV");
    hiSVP_IMAGE_S scratch = create_svp_image(1080, 1920, 1920, 3);
    hiSVP_IMAGE_S out = create_svp_image(160, 160, 160, 3);
    LANDMARKS in{}, res{};
    in.score = 0.7f;
    in.det_box.rect = {100, 100, 180, 200, 0.9f};
    in.det_box.head_rect = {90, 80, 200, 230, 0.9f};
    for (int k = 0; k < 81; ++k) in.points[k] = {64.0f + 2 * k, 240.0f - k};
    in.points[40] = {152, 152};
    hiIVE_MEM_INFO_S unused{};
    yuv2face160(frame, in, scratch, out, res, unused);
    // S = (64, 64, 240, 240): 176 pixels onto 160
    EXPECT_FLOAT_EQ(res.points[40].x, 80);
    EXPECT_FLOAT_EQ(res.points[40].y, 80);
    for (int k = 0; k < 81; k += 8) {
        EXPECT_NEAR(res.points[k].x, (in.points[k].x - 64) / 176 * 160, 1e-4);
        EXPECT_NEAR(res.points[k].y, (in.points[k].y - 64) / 176 * 160, 1e-4);
    }
    EXPECT_NEAR(res.det_box.rect.x1, (100 - 64) / 176.0f * 160, 1e-4);
    EXPECT_NEAR(res.det_box.head_rect.y2, (230 - 64) / 176.0f * 160, 1e-4);
    EXPECT_FLOAT_EQ(res.score, 0.7f);
    EXPECT_FLOAT_EQ(res.det_box.rect.score, 0.9f);
    // The output is the square of the converted copy stretched to 160 × 160.
    const int cw = static_cast<int>(scratch.u32Width), ch = static_cast<int>(scratch.u32Height);
    ASSERT_GE(cw, 176);
    for (int c = 0; c < 3; ++c) {
        cv::Mat plane(ch, cw, CV_8UC1, reinterpret_cast<uint8_t *>(scratch.au64VirAddr[c]), cw);
        cv::Mat got(160, 160, CV_8UC1, reinterpret_cast<uint8_t *>(out.au64VirAddr[0]) + c * 160 * 160);
        EXPECT_EQ(max_diff(got, byte_resize(plane(cv::Rect(64 - 64, 64 - 64, 176, 176)), 160, 160)), 0)
            << "plane " << c;
    }

    // Rectangle form: the grey blob is the luma of the square, straight from the frame.
    Blob colour(112, 112, 3, 1), grey(112, 112, 1, 1);
    Rect r{100, 100, 180, 200, 1};
    Rect S = yuv2face160(frame, scratch, colour.blob, grey.blob, r, unused);
    EXPECT_FLOAT_EQ(S.x1, 64);
    EXPECT_FLOAT_EQ(S.x2, 240);
    cv::Mat luma(1080, 1920, CV_8UC1, reinterpret_cast<uint8_t *>(frame.au64VirAddr[0]), frame.au32Stride[0]);
    EXPECT_EQ(max_diff(grey.plane(0, 0), byte_resize(luma(cv::Rect(64, 64, 176, 176)), 112, 112)), 0);
    destroy_svp_image(&out);
    destroy_svp_image(&scratch);
    destroy_svp_image(&frame);
}

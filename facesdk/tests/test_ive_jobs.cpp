// IVE jobs of the face SDK: rectangle rules on the worked examples, plane
// offsets, colour-conversion and DMA crops of a frame, resizes of boxes into
// blobs against cv::resize, waits through injected time-outs, fatal checks.
#include "chip/ive_jobs.h"
#include "hi_mpp_host.h"
#include "hi_mpp_host_engines.h"
#include "mpi_ive.h"
#include "test_nnie_images.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <random>

namespace {

uint8_t *bytes(uint64_t v) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(v)); }

void expect_rect(const Rect &r, float x1, float y1, float x2, float y2) {
    EXPECT_FLOAT_EQ(r.x1, x1);
    EXPECT_FLOAT_EQ(r.y1, y1);
    EXPECT_FLOAT_EQ(r.x2, x2);
    EXPECT_FLOAT_EQ(r.y2, y2);
}

TEST(IveRects, WorkedExamples) {
    Rect a{5, 5, 20, 12, 0.25f};
    Rect out = aligned_rect(a, 1080, 1920, 16);
    expect_rect(out, 0, 0, 32, 16);
    EXPECT_FLOAT_EQ(out.score, 0.25f);
    Rect edge{1900, 1070, 1925, 1079, 1};
    expect_rect(aligned_rect(edge, 1080, 1920, 16), 1888, 1056, 1920, 1072);
    Rect tiny{100, 100, 101, 101, 1};
    expect_rect(aligned_rect(tiny, 1080, 1920, 16), 80, 96, 112, 112);  // widened to 32 x 16
    Rect kuan{10, 20, 50, 100, 1};
    expect_rect(aligned_rect_kuan(kuan, 1080, 1920, 16), 0, 16, 96, 112);
    Rect csc{0, 16, 48, 40, 0.5f};
    Rect grown = aligned_rect_for_csc(csc, 1080, 1920);
    expect_rect(grown, 0, 16, 64, 88);
    EXPECT_FLOAT_EQ(grown.score, 0.5f);
    Rect corner{1900, 1060, 1910, 1070, 1};
    expect_rect(aligned_rect_for_csc(corner, 1080, 1920), 1836, 996, 1910, 1070);
    expect_rect(min_rect_for_csc(Rect{0, 0, 40.2f, 100, 1}, 1080, 1920), 0, 0, 73, 100);
}

TEST(IveRectsDeathTest, MinRectBeyondTheImageStops) {
    EXPECT_DEATH(min_rect_for_csc(Rect{0, 0, 1921, 10, 1}, 1080, 1920),
                 "error at src/common/common:[0-9]+ min_rect_for_csc");
}

TEST(IveRects, PlaneOffsets) {
    Rect r{32, 48, 160, 176, 1};
    EXPECT_EQ(luma_offset(r, 1920), 92192u);
    EXPECT_EQ(chroma_offset(r, 1920), 46112u);
}

hiSVP_IMAGE_S make_nv21(uint32_t w, uint32_t h, uint32_t stride) {
    hiSVP_MEM_INFO_S m = mmz_alloc(stride * h * 3 / 2 + stride);
    std::memset(bytes(m.u64VirAddr), 0xEE, stride * h * 3 / 2 + stride);
    hiSVP_IMAGE_S img{};
    img.au64PhyAddr[0] = m.u64PhyAddr;
    img.au64VirAddr[0] = m.u64VirAddr;
    img.au64PhyAddr[1] = m.u64PhyAddr + stride * h;
    img.au64VirAddr[1] = m.u64VirAddr + stride * h;
    img.au32Stride[0] = img.au32Stride[1] = stride;
    img.u32Width = w;
    img.u32Height = h;
    img.enType = SVP_IMAGE_TYPE_YUV420SP;
    return img;
}

// A 640 x 360 NV21 frame of noise in chip memory, stride 704.
struct Frame {
    static constexpr uint32_t W = 640, H = 360, S = 704;
    hiSVP_IMAGE_S image = make_nv21(W, H, S);
    Frame() {
        std::mt19937 rng(9);
        for (uint32_t k = 0; k < S * H * 3 / 2; ++k)
            bytes(image.au64VirAddr[0])[k] = static_cast<uint8_t>(rng());
        mmz_flush({image.au64PhyAddr[0], image.au64VirAddr[0], S * H * 3 / 2});
    }
    ~Frame() { destroy_svp_image(&image); }
};

TEST(IveJobs, DmaCropCopiesLumaRowsAndHalfAsManyChromaRows) {
    Frame frame;
    struct Case { float height; uint32_t luma_rows, chroma_rows; };
    for (Case c : {Case{144, 144, 72}, Case{145, 145, 72}}) {
        hiSVP_IMAGE_S crop = make_nv21(96, 160, 96);
        Rect r{32, 48, 128, 48 + c.height, 1};
        int luma = -1, chroma = -1;
        ASSERT_EQ(dma_yuv(frame.image, crop, r, luma, chroma), 0);
        EXPECT_EQ(wait_ive_handle(luma), 0);
        EXPECT_EQ(wait_ive_handle(chroma), 0);
        uint32_t luma_rows = 0, chroma_rows = 0;
        for (uint32_t y = 0; y < 160; ++y)
            luma_rows += bytes(crop.au64VirAddr[0])[y * 96] != 0xEE ||
                         bytes(crop.au64VirAddr[0])[y * 96] == bytes(frame.image.au64VirAddr[0])[(48 + y) * 704 + 32];
        for (uint32_t y = 0; y < 80; ++y)
            chroma_rows += std::memcmp(bytes(crop.au64VirAddr[1]) + y * 96,
                                       bytes(frame.image.au64VirAddr[1]) + (24 + y) * 704 + 32, 96) == 0;
        EXPECT_EQ(luma_rows, c.luma_rows);
        EXPECT_EQ(chroma_rows, c.chroma_rows);
        EXPECT_EQ(std::memcmp(bytes(crop.au64VirAddr[0]) + 143 * 96, bytes(frame.image.au64VirAddr[0]) + 191 * 704 + 32,
                              96),
                  0);
        destroy_svp_image(&crop);
    }
}

TEST(IveJobs, ColourConversionOfARectangleEqualsConvertingItsDmaCrop) {
    Frame frame;
    Rect r{32, 48, 160, 176, 1};
    hiSVP_IMAGE_S direct = create_svp_image(128, 128, 128, 3);
    int handle = -1;
    ASSERT_EQ(ive_csc(frame.image, direct, r, handle), 0);
    const int64_t flushes = mpp_host_mmz_flush_count(direct.au64PhyAddr[0]);
    ive_csc_query(frame.image, direct, r, handle);
    EXPECT_EQ(mpp_host_mmz_flush_count(direct.au64PhyAddr[0]), flushes + 1) << "flushed after the wait";
    hiSVP_IMAGE_S crop = make_nv21(128, 128, 128);
    int luma, chroma;
    dma_yuv(frame.image, crop, r, luma, chroma);
    wait_ive_handle(luma);
    wait_ive_handle(chroma);
    hiSVP_IMAGE_S via_crop = create_svp_image(128, 128, 128, 3);
    Rect whole{0, 0, 128, 128, 1};
    ASSERT_EQ(yuv2bgr(crop, via_crop, whole), 0);
    EXPECT_EQ(std::memcmp(bytes(direct.au64VirAddr[0]), bytes(via_crop.au64VirAddr[0]), 128 * 128 * 3), 0);
    destroy_svp_image(&via_crop);
    destroy_svp_image(&crop);
    destroy_svp_image(&direct);
}

TEST(IveJobs, WholeImageConversionsWaitOutQueryTimeouts) {
    Frame frame;
    hiSVP_IMAGE_S rgb = create_svp_image(64, 64, 64, 3);
    Rect r{0, 0, 64, 64, 1};
    mpp_host_ive_inject_query_timeouts(3);
    const uint64_t queries = mpp_host_ive_query_count();
    EXPECT_EQ(yuv2bgr(frame.image, rgb, r), 0);
    EXPECT_EQ(mpp_host_ive_query_count(), queries + 4);
    hiSVP_IMAGE_S yuv = make_nv21(64, 64, 64);
    mpp_host_ive_inject_query_timeouts(2);
    EXPECT_EQ(bgr2yuv(rgb, yuv), 0);
    EXPECT_EQ(yuv.enType, SVP_IMAGE_TYPE_YUV420SP);
    destroy_svp_image(&yuv);
    destroy_svp_image(&rgb);
}

TEST(IveJobsDeathTest, ConversionNeedsSixtyFourByPixelsAndAPlanarDestination) {
    Frame frame;
    hiSVP_IMAGE_S rgb = create_svp_image(64, 64, 64, 3);
    int handle;
    Rect narrow{0, 0, 63, 64, 1};
    EXPECT_DEATH(ive_csc(frame.image, rgb, narrow, handle), "error at src/common/common:[0-9]+ ive_csc");
    Rect ok{0, 0, 64, 64, 1};
    EXPECT_EQ(ive_csc(frame.image, rgb, ok, handle), 0);
    ive_csc_query(frame.image, rgb, ok, handle);
    hiSVP_IMAGE_S grey = rgb;
    grey.enType = SVP_IMAGE_TYPE_U8C1;
    EXPECT_DEATH(ive_csc(frame.image, grey, ok, handle), "error at src/common/common:[0-9]+ ive_csc");
    destroy_svp_image(&rgb);
}

// A grey picture in chip memory and the same picture as a matrix.
struct GreyPicture {
    cv::Mat mat;
    hiSVP_IMAGE_S image;
    GreyPicture(int w, int h) : mat(h, w, CV_8UC1) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                mat.at<uint8_t>(y, x) = static_cast<uint8_t>((x * 7 + y * 3) % 251 ^ (x / 5 + y / 3));
        image = cv2svp(mat, 16);
    }
    ~GreyPicture() { destroy_svp_image(&image); }
};

int worst_difference(const hiSVP_BLOB_S &blob, uint32_t item, const cv::Mat &ref) {
    int worst = 0;
    const uint32_t w = blob.unShape.stWhc.u32Width, h = blob.unShape.stWhc.u32Height;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            worst = std::max(worst, std::abs(bytes(blob.u64VirAddr)[(item * h + y) * blob.u32Stride + x] -
                                             ref.at<uint8_t>(y, x)));
    return worst;
}

hiSVP_NNIE_NODE_S u8_node(uint32_t w, uint32_t h, uint32_t c) { return make_node(SVP_BLOB_TYPE_U8, w, h, c); }

TEST(IveResizes, LargeRectangleIsCutToItsTopLeft1920x1080) {
    GreyPicture picture(2560, 1440);
    hiSVP_BLOB_S blob = create_blob(u8_node(96, 64, 1), 1);
    hiIVE_MEM_INFO_S assist = svp2ive(mmz_alloc(64));
    Rect r{100, 200, 2100, 1400, 1};
    blob_resize_ive_grey(blob, picture.image, r, assist);
    cv::Mat ref;
    cv::resize(picture.mat(cv::Rect(100, 200, 1920, 1080)), ref, cv::Size(96, 64), 0, 0, cv::INTER_LINEAR);
    EXPECT_LE(worst_difference(blob, 0, ref), 1);
    hiSVP_MEM_INFO_S m = ive2svp(assist);
    mmz_free(m);
    destroy_blob(blob);
}

TEST(IveResizes, BatchedGreyResizeOfBoxesAgreesWithOpenCv) {
    GreyPicture picture(400, 300);
    std::vector<DenseBoxRect> boxes = {
        {{10, 20, 110, 140, 0.9f}, {0, 0, 50, 50, 0.9f}},
        {{200, 100, 264, 164, 0.8f}, {100, 100, 180, 190, 0.8f}},
        {{5.5f, 7.5f, 300.5f, 290.5f, 0.7f}, {40, 40, 45, 45, 0.7f}},
    };
    hiSVP_BLOB_S blob = create_blob(u8_node(64, 64, 1), 3);
    hiIVE_MEM_INFO_S assist = svp2ive(mmz_alloc(64));
    const uint64_t jobs = mpp_host_ive_job_count();
    ive_batch_resize_grey(blob, picture.image, boxes, 0, 2, assist, true, false);
    EXPECT_EQ(mpp_host_ive_job_count(), jobs + 1) << "one chip call for the batch";
    for (uint32_t k = 0; k < 2; ++k) {
        const Rect &r = boxes[k].rect;
        cv::Mat ref;
        cv::resize(picture.mat(cv::Rect(int(r.x1), int(r.y1), int(r.x2 - r.x1), int(r.y2 - r.y1))), ref,
                   cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
        EXPECT_LE(worst_difference(blob, k, ref), 1) << "box " << k;
    }
    // Head boxes with alignment: corners written back aligned to 16.
    ive_batch_resize_grey(blob, picture.image, boxes, std::vector<unsigned long>{2, 1}, 0, 2, assist, false, true);
    expect_rect(boxes[2].head_rect, 16, 32, 48, 48);
    EXPECT_FLOAT_EQ(boxes[2].head_rect.score, 0.7f);
    expect_rect(boxes[1].head_rect, 96, 96, 192, 192);
    // One image per box.
    std::vector<hiSVP_IMAGE_S> images{picture.image, picture.image};
    std::vector<DenseBoxRect> pair(boxes.begin(), boxes.begin() + 2);
    ive_batch_resize_grey(blob, images, pair, assist, true, false);
    const uint64_t flushes = mpp_host_mmz_flush_count(blob.u64PhyAddr);
    const uint64_t before = mpp_host_ive_job_count();
    batch_resize_ive_grey(blob, picture.image, boxes, 2, 2, assist, true, false);
    EXPECT_EQ(mpp_host_ive_job_count(), before) << "no items, no chip call";
    EXPECT_EQ(mpp_host_mmz_flush_count(blob.u64PhyAddr), static_cast<int64_t>(flushes) + 1);
    batch_resize_ive_grey(blob, picture.image, boxes, 0, 2, assist, true, false);
    EXPECT_EQ(mpp_host_ive_job_count(), before + 2) << "one chip call per item";
    hiSVP_MEM_INFO_S m = ive2svp(assist);
    mmz_free(m);
    destroy_blob(blob);
}

TEST(IveResizesDeathTest, DegenerateOrOutsideBoxesStop) {
    GreyPicture picture(200, 100);
    hiSVP_BLOB_S blob = create_blob(u8_node(32, 32, 1), 1);
    hiIVE_MEM_INFO_S assist = svp2ive(mmz_alloc(64));
    std::vector<DenseBoxRect> thin{{{10, 10, 11, 50, 1}, {}}};
    EXPECT_DEATH(ive_batch_resize_grey(blob, picture.image, thin, 0, 1, assist, true, false),
                 "error at src/common/common:[0-9]+ ive_batch_resize_grey");
    std::vector<DenseBoxRect> outside{{{150, 10, 210, 50, 1}, {}}};
    EXPECT_DEATH(ive_batch_resize_grey(blob, picture.image, outside, 0, 1, assist, true, false),
                 "error at src/common/common:[0-9]+ ive_batch_resize_grey");
    // Widening a narrow box at the left edge would start it before the image.
    std::vector<DenseBoxRect> at_edge{{{1, 1, 3, 3, 1}, {}}};
    EXPECT_DEATH(ive_batch_resize_grey(blob, picture.image, at_edge, 0, 1, assist, true, true),
                 "error at src/common/common:[0-9]+ ive_batch_resize_grey");
    std::vector<hiSVP_IMAGE_S> none;
    EXPECT_DEATH(ive_batch_resize_grey(blob, none, thin, assist, true, false),
                 "error at src/common/common:[0-9]+ ive_batch_resize_grey");
    EXPECT_DEATH(ive_batch_resize_grey(blob, picture.image, thin, 0, 0, assist, true, false),
                 "error at src/common/common:[0-9]+ ive_batch_resize_grey\n error code is");
    Rect beyond{0, 0, 201, 50, 1};
    EXPECT_DEATH(blob_resize_ive_grey(blob, picture.image, beyond, assist),
                 "error at src/common/common:[0-9]+ blob_resize_ive_grey");
    hiSVP_MEM_INFO_S m = ive2svp(assist);
    mmz_free(m);
    destroy_blob(blob);
}

}  // namespace

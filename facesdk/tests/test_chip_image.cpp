// Chip memory, blobs and images: a real JPEG through cv2svp and svp2cv,
// stride rules of blobs and aligned images, views, clones by DMA, flush
// accounting, load_image fitting and the fatal checks.
#include "chip/chip.h"
#include "hi_mpp_host.h"
#include "hi_mpp_host_engines.h"
#include "hi_mpp_host_vb.h"
#include "mpi_vb.h"
#include "test_nnie_images.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The chip structures keep addresses as 64-bit integers; the step through uintptr_t fits them to
// the pointer size of the platform.
uint8_t *bytes(uint64_t v) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(v)); }

// A JPEG written by ffmpeg (the picture is its test pattern).
std::string make_jpeg(const std::string &name, const char *size) {
    // The process id keeps test runs at the same time from writing each other's picture.
    const std::string path = testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    const std::string command = std::string("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=") + size +
                                ":rate=1 -frames:v 1 -q:v 2 " + path;
    // An empty string means that ffmpeg failed; callers assert on it before they use the path.
    return std::system(command.c_str()) == 0 ? path : std::string();
}

TEST(ChipImage, RealJpegThroughCv2svpAndSvp2cvIsBitExact) {
    // 318 is not a multiple of 16, so any row padding would show in the stride.
    const std::string path = make_jpeg("picture.jpg", "318x202");
    ASSERT_FALSE(path.empty()) << "ffmpeg could not write the picture";
    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(picture.cols, 318);
    // Runs the round trip on the colour picture and on a grey copy of it, to cover the three-plane
    // and the one-plane form.
    for (const cv::Mat &mat : {picture, [&] {
                                   cv::Mat grey;
                                   cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
                                   return grey;
                               }()}) {
        cv::Mat in = mat;
        hiSVP_IMAGE_S image = cv2svp(in, std::string("BGR"));
        EXPECT_EQ(image.au32Stride[0], 318u);
        EXPECT_EQ(image.enType, mat.channels() == 3 ? SVP_IMAGE_TYPE_U8C3_PLANAR : SVP_IMAGE_TYPE_U8C1);
        EXPECT_GE(mpp_host_mmz_flush_count(image.au64PhyAddr[0]), 1) << "flushed for the engines";
        cv::Mat back = svp2cv(image);
        // The infinity norm is the largest difference of any byte, so 0 means the two are
        // identical.
        EXPECT_EQ(cv::norm(back, mat, cv::NORM_INF), 0.0);
        destroy_svp_image(&image);
    }
    std::remove(path.c_str());
}

TEST(ChipImage, AlignedImagesPadEveryRowAndKeepPlanesApart) {
    cv::Mat colour(30, 100, CV_8UC3);
    cv::randu(colour, 0, 256);
    struct Case { int alignment; uint32_t stride; };
    // The stride is the width rounded up to the alignment: 100 becomes 112 for 16 and 128 for 64.
    for (Case c : {Case{1, 100}, Case{16, 112}, Case{64, 128}}) {
        hiSVP_IMAGE_S image = cv2svp(colour, c.alignment);
        ASSERT_EQ(image.au32Stride[0], c.stride);
        // Planes follow one another at stride times height, padding included: 112 * 30 = 3360
        // bytes for alignment 16.
        EXPECT_EQ(image.au64VirAddr[1] - image.au64VirAddr[0], uint64_t{c.stride} * 30);
        EXPECT_EQ(image.au64PhyAddr[2] - image.au64PhyAddr[0], uint64_t{c.stride} * 60);
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < 30; y += 7)
                for (int x = 0; x < 100; x += 9)
                    ASSERT_EQ(bytes(image.au64VirAddr[ch])[y * c.stride + x], colour.at<cv::Vec3b>(y, x)[ch]);
        destroy_svp_image(&image);
    }
}

TEST(ChipImageDeathTest, AlignmentsOutsideTheListStop) {
    cv::Mat m(4, 4, CV_8UC1, cv::Scalar(1));
    // 2 is refused although it is a power of two, so the check goes by a list of values and not by
    // a rule.
    EXPECT_DEATH(cv2svp(m, 2), "error at src/common/common:[0-9]+ cv2svp");
    EXPECT_DEATH(cv2svp(m, 128), "error at src/common/common:[0-9]+ cv2svp");
}

TEST(ChipImage, RegionsOfLargerMatricesAreCopiedRowByRow) {
    cv::Mat big(50, 60, CV_8UC3);
    cv::randu(big, 0, 256);
    // Rows of the parent lie 180 bytes apart while the region uses 60 of them. A copy in one piece
    // would mix in other columns.
    cv::Mat corner = big(cv::Rect(40, 30, 20, 20));  // bottom-right, not continuous
    hiSVP_IMAGE_S image = cv2svp(corner, std::string("BGR"));
    EXPECT_EQ(cv::norm(svp2cv(image), corner, cv::NORM_INF), 0.0);
    destroy_svp_image(&image);
}

const auto node = make_node;

TEST(Blob, StrideAndSizeByNodeType) {
    struct Case { hiSVP_NNIE_NODE_S node; uint64_t count; uint32_t stride; uint32_t size; };
    // Strides are bytes rounded up to 32: 144 gives 160, and ten 4-byte values give 40, so 64. The
    // vector's 512 * 4 = 2048 fits already. The size is count * stride * height * channels.
    const Case cases[] = {
        {node(SVP_BLOB_TYPE_U8, 144, 144, 3), 4, 160, 4 * 160 * 144 * 3},
        {node(SVP_BLOB_TYPE_U8, 160, 2, 1), 1, 160, 320},
        {node(SVP_BLOB_TYPE_S32, 10, 3, 2), 2, 64, 64 * 2 * 3 * 2},
        {node(SVP_BLOB_TYPE_VEC_S32, 512, 1, 1), 1, 2048, 2048},
    };
    for (const Case &c : cases) {
        hiSVP_BLOB_S blob = create_blob(c.node, c.count);
        EXPECT_EQ(blob.u32Stride, c.stride);
        EXPECT_EQ(blob.u32Num, c.count);
        // The lookup succeeds for the full size and fails for one byte more, which pins the length
        // of the block.
        EXPECT_NE(mpp_host_mmz_phys_to_virt(blob.u64PhyAddr, c.size), nullptr);
        EXPECT_EQ(mpp_host_mmz_phys_to_virt(blob.u64PhyAddr, c.size + 1), nullptr) << "exactly the size";
        destroy_blob(blob);
    }
}

TEST(BlobDeathTest, UnknownNodeTypesStop) {
    EXPECT_DEATH(create_blob(node(SVP_BLOB_TYPE_SEQ_S32, 4, 4, 1), 1), "error at src/common/common:[0-9]+ create_blob");
    hiSVP_BLOB_S blob{};
    // create_blob() takes this S32 type, but set_node() does not.
    hiSVP_NNIE_NODE_S s32 = node(SVP_BLOB_TYPE_S32, 4, 4, 1);
    EXPECT_DEATH(set_node(blob, s32), "error at src/common/common:[0-9]+ set_node");
}

TEST(Blob, FlushOfNothingMakesNoChipCall) {
    hiSVP_BLOB_S blob = create_blob(node(SVP_BLOB_TYPE_U8, 32, 8, 1), 2);
    const uint64_t before = mpp_host_mmz_total_flushes();
    // A copy of the structure that points at the same memory, so only the original is destroyed at
    // the end.
    hiSVP_BLOB_S empty = blob;
    empty.u32Num = 0;
    mmz_flush_blob(empty);
    empty = blob;
    // Three ways to have nothing to flush: no items, no height, and a count of 0 passed by the
    // caller.
    empty.unShape.stWhc.u32Height = 0;
    mmz_flush_blob(empty);
    mmz_flush_blob(blob, 0);
    EXPECT_EQ(mpp_host_mmz_total_flushes(), before);
    mmz_flush_blob(blob);
    // Both items go in one flush, not one each.
    EXPECT_EQ(mpp_host_mmz_total_flushes(), before + 1);
    destroy_blob(blob);
}

TEST(Blob, ViewsOfBlobsAndImages) {
    hiSVP_BLOB_S colour = create_blob(node(SVP_BLOB_TYPE_U8, 144, 144, 3), 1);
    hiSVP_IMAGE_S view{};
    // A marker value. The colour view has to overwrite it, while the grey view further down must
    // leave its own in place.
    view.au64VirAddr[1] = 0x1234;
    blob2svp(colour, view);
    EXPECT_EQ(view.enType, SVP_IMAGE_TYPE_U8C3_PLANAR);
    // One plane is 160 * 144 = 23040 bytes: the padded stride counts, not the width.
    EXPECT_EQ(view.au64PhyAddr[1] - view.au64PhyAddr[0], 23040u);
    EXPECT_EQ(view.au64VirAddr[2] - view.au64VirAddr[1], 23040u);
    hiSVP_BLOB_S grey = create_blob(node(SVP_BLOB_TYPE_U8, 40, 20, 1), 1);
    hiSVP_IMAGE_S grey_view{};
    grey_view.au64VirAddr[1] = 0x1234;
    blob2svp(grey, grey_view);
    EXPECT_EQ(grey_view.enType, SVP_IMAGE_TYPE_U8C1);
    EXPECT_EQ(grey_view.u32Width, 40u);
    EXPECT_EQ(grey_view.au64VirAddr[1], 0x1234u) << "other planes untouched";
    hiSVP_BLOB_S back = image2blob(view, 3);
    // The same physical address shows that the blob is a view and no pixels were copied.
    EXPECT_EQ(back.u64PhyAddr, colour.u64PhyAddr);
    EXPECT_EQ(back.u32Stride, 160u);
    EXPECT_EQ(image2blobgray(view).unShape.stWhc.u32Chn, 1u);
    // Three different values, so that a mixed-up field would show after the conversion there and
    // back.
    hiIVE_MEM_INFO_S ive{1, 2, 3};
    hiSVP_MEM_INFO_S svp = ive2svp(ive);
    EXPECT_EQ(svp.u64VirAddr, 2u);
    EXPECT_EQ(svp2ive(svp).u32Size, 3u);
    // The views own nothing; only the two blobs have memory to give back.
    destroy_blob(grey);
    destroy_blob(colour);
}

TEST(ChipImage, CloneCopiesEveryPlaneIntoANewBlock) {
    hiSVP_IMAGE_S image = create_svp_image(20, 30, 32, 3);
    // Fills all three planes, padding included, through the address of the first, which relies on
    // the planes being adjacent.
    for (uint32_t k = 0; k < 3 * 20 * 32; ++k)
        bytes(image.au64VirAddr[0])[k] = static_cast<uint8_t>(k * 7);
    const uint64_t jobs = mpp_host_ive_job_count();
    hiSVP_IMAGE_S copy = clone_svp(image);
    // One copy job for each plane.
    EXPECT_EQ(mpp_host_ive_job_count(), jobs + 3);
    EXPECT_NE(copy.au64PhyAddr[0], image.au64PhyAddr[0]);
    // Only the 30 visible columns of each 32-byte row are compared; the padding is not part of the
    // picture.
    for (int p = 0; p < 3; ++p)
        for (uint32_t y = 0; y < 20; ++y)
            for (uint32_t x = 0; x < 30; ++x)
                ASSERT_EQ(bytes(copy.au64VirAddr[p])[y * 32 + x], bytes(image.au64VirAddr[p])[y * 32 + x]);
    destroy_svp_image(&copy);
    destroy_svp_image(&image);
}

TEST(ChipImage, CvToYuvGivesASemiPlanarImage) {
    cv::Mat flat(64, 64, CV_8UC3, cv::Scalar(30, 90, 200));  // B, G, R read as planes 0, 1, 2
    hiSVP_IMAGE_S yuv = cv2svp(flat, std::string("YUV"));
    EXPECT_EQ(yuv.enType, SVP_IMAGE_TYPE_YUV420SP);
    // Full-range BT.709 luma of planes (30, 90, 200) taken as R, G, B.
    const double luma = 0.2126 * 30 + 0.7152 * 90 + 0.0722 * 200;
    // The sum is about 85.2, and the tolerance of 1 leaves room for fixed-point rounding. The
    // picture is flat, so its pixels share one luma.
    EXPECT_NEAR(bytes(yuv.au64VirAddr[0])[100], luma, 1.0);
    destroy_svp_image(&yuv);
}

TEST(LoadImage, FitsPicturesTopLeftWithZeroPadding) {
    struct Case { const char *size; int width, height; bool force; int rows, cols; };
    // 1920x1080 shrinks by three to 640x360. The smaller picture is doubled to 640x480 only when
    // force is set; otherwise it keeps its size.
    const Case cases[] = {{"1920x1080", 640, 640, false, 360, 640}, {"320x240", 640, 640, true, 480, 640},
                          {"320x240", 640, 640, false, 240, 320}};
    for (const Case &c : cases) {
        const std::string path = make_jpeg("fit.jpg", c.size);
        ASSERT_FALSE(path.empty());
        cv::Mat fitted = load_image(path, c.width, c.height, c.force);
        ASSERT_EQ(fitted.rows, c.height);
        ASSERT_EQ(fitted.cols, c.width);
        // The strip below the picture must be zero. countNonZero() takes one channel only, hence
        // reshape(1).
        EXPECT_EQ(cv::countNonZero(fitted(cv::Rect(0, c.rows, c.width, c.height - c.rows)).reshape(1)), 0);
        if (c.cols < c.width) {
            EXPECT_EQ(cv::countNonZero(fitted(cv::Rect(c.cols, 0, c.width - c.cols, c.height)).reshape(1)), 0);
        }
        // The last row the picture should reach is not black, so the picture was not made too
        // short.
        EXPECT_GT(cv::countNonZero(fitted(cv::Rect(0, c.rows - 1, c.cols, 1)).reshape(1)), 0);
        std::remove(path.c_str());
    }
}

TEST(LoadImageDeathTest, MissingPictureEndsWithStatusOne) {
    // Runs in a child process, as load_image() ends the process when the picture can't be read.
    EXPECT_EXIT(load_image("/nonexistent.jpg", 10, 10, false), testing::ExitedWithCode(1), "");
}

TEST(Errstr, NamesNnieCodes) {
    EXPECT_STREQ(errstr(0xA0338041), "HI_ERR_SVP_NNIE_QUERY_TIMEOUT");
    EXPECT_STREQ(errstr(0xA0338003), "HI_ERR_SVP_NNIE_ILLEGAL_PARAM");
    EXPECT_STREQ(errstr(0xA0338045), "HI_ERR_SVP_NNIE_WRITE_FILE");
    // Zero and a code missing from the table give the same text; the blank at its end is part of
    // the string.
    EXPECT_STREQ(errstr(0), "unknown error ");
    EXPECT_STREQ(errstr(0xA033800A), "unknown error ");
}

TEST(Sysinit, TwiceTearsDownAndBringsUpAgain) {
    EXPECT_EQ(sysinit(), 0);
    EXPECT_TRUE(mpp_host_sys_is_initialised());
    // Called with the system still up and no sysdeinit() in between, it has to succeed again.
    EXPECT_EQ(sysinit(), 0);
    EXPECT_TRUE(mpp_host_sys_is_initialised());
    // The video-buffer system is up with one common pool of 2 x 100 MiB.
    EXPECT_TRUE(mpp_host_vb_is_initialised());
    VB_CONFIG_S vb{};
    ASSERT_EQ(HI_MPI_VB_GetConfig(&vb), HI_SUCCESS);
    EXPECT_EQ(vb.u32MaxPoolCnt, 128u);
    EXPECT_EQ(vb.astCommPool[0].u64BlkSize, 104857600u);
    EXPECT_EQ(vb.astCommPool[0].u32BlkCnt, 2u);
    EXPECT_EQ(vb.astCommPool[1].u32BlkCnt, 0u);
    // The frame needs 3133440 bytes, which fits in one block of the pool. The block is given back
    // before sysdeinit().
    VB_BLK block = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 1920 * 1088 * 3 / 2, nullptr);
    ASSERT_NE(block, VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(block), HI_SUCCESS);
    sysdeinit();
    EXPECT_FALSE(mpp_host_sys_is_initialised());
    EXPECT_FALSE(mpp_host_vb_is_initialised());
    // Leave the process's signal dispositions as they were.
    for (int signo : {SIGINT, SIGABRT, SIGSEGV, SIGTERM})
        std::signal(signo, SIG_DFL);
}

TEST(SysinitDeathTest, HandlerPrintsAndEndsWithTheSignal) {
    // The child gets its own chip system and handlers, so this process is not touched.
    // KilledBySignal demands that the child dies of SIGTERM itself; a handler that ended in a
    // plain exit would fail.
    EXPECT_EXIT(
        {
            sysinit();
            std::raise(SIGTERM);
        },
        testing::KilledBySignal(SIGTERM), "");
}

}  // namespace

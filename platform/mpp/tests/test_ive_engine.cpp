// IVE stand-in against outside references: colour conversion of a frame made
// by ffmpeg against ffmpeg's and OpenCV's own conversions, resize against
// cv::resize, DMA against plain slices; time-out injection and refusals.
#include "hi_mpp_host_engines.h"
#include "mpi_ive.h"
#include "mpi_sys.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

struct Block {
    HI_U64 phys = 0;
    HI_U8 *virt = nullptr;
    explicit Block(HI_U32 size) {
        void *v = nullptr;
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, &v, nullptr, nullptr, size), HI_SUCCESS);
        virt = static_cast<HI_U8 *>(v);
    }
    ~Block() { HI_MPI_SYS_MmzFree(phys, virt); }
    HI_U64 vaddr(size_t off = 0) const { return reinterpret_cast<uintptr_t>(virt + off); }
};

std::vector<HI_U8> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string temp_path(const std::string &name) {
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ive_" +
           std::to_string(::getpid()) + "_" + name;
}

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

constexpr int kW = 320, kH = 240;

// A real picture encoded by ffmpeg, then turned into NV21 by ffmpeg.
std::vector<HI_U8> make_nv21_frame() {
    const std::string jpg = temp_path("picture.jpg"), raw = temp_path("frame.nv21");
    if (!run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=1 -frames:v 1 -q:v 3 " + jpg) ||
        !run("ffmpeg -nostdin -y -i " + jpg + " -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt nv21 -f rawvideo " +
             raw))
        return {};
    std::vector<HI_U8> frame = read_file(raw);
    std::remove(jpg.c_str());
    std::remove(raw.c_str());
    return frame;
}

// ffmpeg's conversion of the same frame into packed RGB.
std::vector<HI_U8> ffmpeg_rgb(const std::vector<HI_U8> &nv21) {
    const std::string raw = temp_path("in.nv21"), rgb = temp_path("out.rgb");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(nv21.data()), nv21.size());
    bool ok = run("ffmpeg -nostdin -y -f rawvideo -pix_fmt nv21 -s 320x240 -i " + raw +
                  " -vf scale=in_color_matrix=bt709:in_range=tv:flags=+accurate_rnd+bitexact+full_chroma_int+neighbor,format=rgb24"
                  " -f rawvideo " +
                  rgb);
    std::vector<HI_U8> out = ok ? read_file(rgb) : std::vector<HI_U8>{};
    std::remove(raw.c_str());
    std::remove(rgb.c_str());
    return out;
}

struct Nv21Image {
    Block block;
    IVE_IMAGE_S image{};
    Nv21Image(const std::vector<HI_U8> &frame, HI_U32 w, HI_U32 h, HI_U32 stride)
        : block(stride * h * 3 / 2) {
        for (HI_U32 y = 0; y < h; ++y)
            std::memcpy(block.virt + y * stride, frame.data() + y * w, w);
        for (HI_U32 y = 0; y < h / 2; ++y)
            std::memcpy(block.virt + stride * h + y * stride, frame.data() + w * h + y * w, w);
        image.au64PhyAddr[0] = block.phys;
        image.au64PhyAddr[1] = block.phys + stride * h;
        image.au64VirAddr[0] = block.vaddr();
        image.au64VirAddr[1] = block.vaddr(stride * h);
        image.au32Stride[0] = image.au32Stride[1] = stride;
        image.u32Width = w;
        image.u32Height = h;
        image.enType = SVP_IMAGE_TYPE_YUV420SP;
    }
};

struct PlanarImage {
    Block block;
    IVE_IMAGE_S image{};
    PlanarImage(HI_U32 w, HI_U32 h, HI_U32 stride, int planes = 3) : block(stride * h * planes) {
        for (int k = 0; k < 3; ++k) {
            image.au64PhyAddr[k] = block.phys + (planes == 3 ? k : 0) * stride * h;
            image.au64VirAddr[k] = block.vaddr((planes == 3 ? k : 0) * stride * h);
            image.au32Stride[k] = stride;
        }
        image.u32Width = w;
        image.u32Height = h;
        image.enType = planes == 3 ? SVP_IMAGE_TYPE_U8C3_PLANAR : SVP_IMAGE_TYPE_U8C1;
    }
    HI_U8 at(int plane, HI_U32 x, HI_U32 y) const {
        return block.virt[plane * image.au32Stride[0] * image.u32Height + y * image.au32Stride[0] + x];
    }
};

int csc(IVE_IMAGE_S &src, IVE_IMAGE_S &dst, IVE_CSC_MODE_E mode) {
    IVE_HANDLE handle = -1;
    IVE_CSC_CTRL_S ctrl{mode};
    return HI_MPI_IVE_CSC(&handle, &src, &dst, &ctrl, HI_TRUE);
}

TEST(IveCsc, Bt709VideoRangeMatchesFfmpegWithinTwoLevels) {
    std::vector<HI_U8> frame = make_nv21_frame();
    ASSERT_EQ(frame.size(), static_cast<size_t>(kW * kH * 3 / 2)) << "ffmpeg could not make the frame";
    std::vector<HI_U8> reference = ffmpeg_rgb(frame);
    ASSERT_EQ(reference.size(), static_cast<size_t>(kW * kH * 3));
    Nv21Image src(frame, kW, kH, 384);  // stride wider than the picture
    PlanarImage dst(kW, kH, 352);
    ASSERT_EQ(csc(src.image, dst.image, IVE_CSC_MODE_VIDEO_BT709_YUV2RGB), HI_SUCCESS);
    int worst = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(dst.at(c, x, y) - reference[(y * kW + x) * 3 + c]));
    EXPECT_LE(worst, 2);
}

TEST(IveCsc, Bt601VideoRangeMatchesOpenCv) {
    std::vector<HI_U8> frame(kW * kH * 3 / 2);
    std::mt19937 rng(7);
    // OpenCV clips luma below 16 before scaling; video-range frames have none.
    for (size_t k = 0; k < frame.size(); ++k)
        frame[k] = static_cast<HI_U8>(k < static_cast<size_t>(kW * kH) ? 16 + rng() % 220 : rng());
    cv::Mat nv21(kH * 3 / 2, kW, CV_8UC1, frame.data()), rgb;
    cv::cvtColor(nv21, rgb, cv::COLOR_YUV2RGB_NV21);
    Nv21Image src(frame, kW, kH, kW);
    PlanarImage dst(kW, kH, kW);
    ASSERT_EQ(csc(src.image, dst.image, IVE_CSC_MODE_VIDEO_BT601_YUV2RGB), HI_SUCCESS);
    int worst = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(dst.at(c, x, y) - rgb.at<cv::Vec3b>(y, x)[c]));
    EXPECT_LE(worst, 2);
}

TEST(IveCsc, RgbToYuvAndBackKeepsFlatColours) {
    // Uniform 2 x 2 blocks survive the chroma subsampling, so the round trip
    // through either matrix comes back within rounding.
    const HI_U32 w = 64, h = 64;
    PlanarImage rgb(w, h, w), back(w, h, w);
    std::mt19937 rng(3);
    for (HI_U32 y = 0; y < h; y += 2)
        for (HI_U32 x = 0; x < w; x += 2)
            for (int c = 0; c < 3; ++c) {
                HI_U8 v = static_cast<HI_U8>(40 + rng() % 170);
                for (int k = 0; k < 4; ++k)
                    rgb.block.virt[c * w * h + (y + k / 2) * w + x + k % 2] = v;
            }
    std::vector<HI_U8> empty(w * h * 3 / 2);
    Nv21Image yuv(empty, w, h, w);
    struct Pair { IVE_CSC_MODE_E there, back; };
    for (Pair p : {Pair{IVE_CSC_MODE_PIC_BT709_RGB2YUV, IVE_CSC_MODE_PIC_BT709_YUV2RGB},
                   Pair{IVE_CSC_MODE_VIDEO_BT601_RGB2YUV, IVE_CSC_MODE_VIDEO_BT601_YUV2RGB}}) {
        ASSERT_EQ(csc(rgb.image, yuv.image, p.there), HI_SUCCESS);
        ASSERT_EQ(csc(yuv.image, back.image, p.back), HI_SUCCESS);
        int worst = 0;
        for (HI_U32 k = 0; k < w * h * 3; ++k)
            worst = std::max(worst, std::abs(rgb.block.virt[k] - back.block.virt[k]));
        EXPECT_LE(worst, 3) << "mode " << p.there;
    }
}

TEST(IveCsc, RefusesWhatTheEngineCannotDo) {
    std::vector<HI_U8> frame(128 * 128 * 3 / 2, 128);
    Nv21Image src(frame, 128, 128, 128);
    PlanarImage dst(128, 128, 128);
    IVE_IMAGE_S small = src.image, small_dst = dst.image;
    small.u32Width = small_dst.u32Width = 63;
    EXPECT_EQ(csc(small, small_dst, IVE_CSC_MODE_VIDEO_BT709_YUV2RGB), HI_ERR_IVE_ILLEGAL_PARAM);
    IVE_IMAGE_S wrong = dst.image;
    wrong.enType = SVP_IMAGE_TYPE_U8C1;
    EXPECT_EQ(csc(src.image, wrong, IVE_CSC_MODE_VIDEO_BT709_YUV2RGB), HI_ERR_IVE_ILLEGAL_PARAM);
    EXPECT_EQ(csc(src.image, dst.image, IVE_CSC_MODE_PIC_BT709_YUV2HSV), HI_ERR_IVE_NOT_SURPPORT);
    IVE_IMAGE_S outside = dst.image;
    outside.au64PhyAddr[2] += 1;  // last plane runs one byte past the block
    EXPECT_EQ(csc(src.image, outside, IVE_CSC_MODE_VIDEO_BT709_YUV2RGB), HI_ERR_IVE_BADADDR);
}

TEST(IveDma, DirectCopyEqualsSlice) {
    const HI_U32 stride = 200, rows = 50;
    Block src(stride * rows), dst(128 * 40);
    std::mt19937 rng(11);
    for (HI_U32 k = 0; k < stride * rows; ++k)
        src.virt[k] = static_cast<HI_U8>(rng());
    std::memset(dst.virt, 0xEE, 128 * 40);
    // Box x 17..17+90, y 5..5+33 into a destination with stride 128.
    IVE_DATA_S from{src.phys + 5 * stride + 17, src.vaddr(5 * stride + 17), stride, 90, 33, 0};
    IVE_DATA_S to{dst.phys, dst.vaddr(), 128, 90, 33, 0};
    IVE_DMA_CTRL_S ctrl{};
    IVE_HANDLE handle;
    ASSERT_EQ(HI_MPI_IVE_DMA(&handle, &from, &to, &ctrl, HI_FALSE), HI_SUCCESS);
    for (HI_U32 y = 0; y < 40; ++y)
        for (HI_U32 x = 0; x < 128; ++x) {
            HI_U8 want = (y < 33 && x < 90) ? src.virt[(5 + y) * stride + 17 + x] : 0xEE;
            ASSERT_EQ(dst.virt[y * 128 + x], want) << x << "," << y;
        }
    IVE_DATA_S too_far = from;
    too_far.u32Height = 46;  // runs past the source block
    EXPECT_EQ(HI_MPI_IVE_DMA(&handle, &too_far, &to, &ctrl, HI_FALSE), HI_ERR_IVE_BADADDR);
    ctrl.enMode = IVE_DMA_MODE_SET_3BYTE;
    EXPECT_EQ(HI_MPI_IVE_DMA(&handle, &from, &to, &ctrl, HI_FALSE), HI_ERR_IVE_NOT_SURPPORT);
}

struct ResizeCase {
    HI_U32 sw, sh, dw, dh;
    int planes;
};

class IveResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(IveResize, AgreesWithOpenCvBilinearWithinOne) {
    const ResizeCase c = GetParam();
    const HI_U32 s_stride = (c.sw + 31) / 32 * 32 + 32, d_stride = (c.dw + 15) / 16 * 16;
    PlanarImage src(c.sw, c.sh, s_stride, c.planes), dst(c.dw, c.dh, d_stride, c.planes);
    std::mt19937 rng(c.sw * 31 + c.dh);
    cv::Mat planes[3];
    for (int p = 0; p < c.planes; ++p) {
        planes[p] = cv::Mat(c.sh, c.sw, CV_8UC1);
        // Smooth content plus noise, as in a picture.
        for (HI_U32 y = 0; y < c.sh; ++y)
            for (HI_U32 x = 0; x < c.sw; ++x)
                planes[p].at<HI_U8>(y, x) = static_cast<HI_U8>((x * 3 + y * 2 + p * 50) % 256 / 2 + rng() % 128);
        for (HI_U32 y = 0; y < c.sh; ++y)
            std::memcpy(src.block.virt + p * s_stride * c.sh + y * s_stride, planes[p].ptr(y), c.sw);
    }
    IVE_RESIZE_CTRL_S ctrl{};
    ctrl.enMode = IVE_RESIZE_MODE_LINEAR;
    ctrl.u16Num = 1;
    IVE_HANDLE handle;
    ASSERT_EQ(HI_MPI_IVE_Resize(&handle, &src.image, &dst.image, &ctrl, HI_TRUE), HI_SUCCESS);
    for (int p = 0; p < c.planes; ++p) {
        cv::Mat ref;
        cv::resize(planes[p], ref, cv::Size(c.dw, c.dh), 0, 0, cv::INTER_LINEAR);
        int worst = 0;
        for (HI_U32 y = 0; y < c.dh; ++y)
            for (HI_U32 x = 0; x < c.dw; ++x)
                worst = std::max(worst, std::abs(dst.at(p, x, y) - ref.at<HI_U8>(y, x)));
        EXPECT_LE(worst, 1) << "plane " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, IveResize,
                         ::testing::Values(ResizeCase{640, 360, 160, 90, 1}, ResizeCase{100, 80, 144, 144, 1},
                                           ResizeCase{333, 211, 64, 64, 3}, ResizeCase{64, 64, 200, 120, 3},
                                           ResizeCase{1920, 1080, 112, 112, 1}, ResizeCase{50, 50, 50, 50, 1}));

TEST(IveResizeLimits, RefusesEmptyJobsAndOversizedImages) {
    PlanarImage src(64, 64, 64, 1), dst(32, 32, 32, 1);
    IVE_RESIZE_CTRL_S ctrl{};
    IVE_HANDLE handle;
    ctrl.u16Num = 0;
    EXPECT_EQ(HI_MPI_IVE_Resize(&handle, &src.image, &dst.image, &ctrl, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
    ctrl.u16Num = 1;
    IVE_IMAGE_S wide = src.image;
    wide.u32Width = 1921;
    EXPECT_EQ(HI_MPI_IVE_Resize(&handle, &wide, &dst.image, &ctrl, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
    IVE_IMAGE_S mixed = dst.image;
    mixed.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    EXPECT_EQ(HI_MPI_IVE_Resize(&handle, &src.image, &mixed, &ctrl, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
}

TEST(IveQuery, InjectedTimeoutsAnswerTheTimeoutCodeThenFinish) {
    EXPECT_EQ(static_cast<HI_U32>(HI_ERR_IVE_QUERY_TIMEOUT), 0xA01D8041u);
    mpp_host_ive_inject_query_timeouts(3);
    HI_BOOL finished = HI_TRUE;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(HI_MPI_IVE_Query(0, &finished, HI_TRUE), HI_ERR_IVE_QUERY_TIMEOUT);
        EXPECT_EQ(finished, HI_FALSE);
    }
    EXPECT_EQ(HI_MPI_IVE_Query(0, &finished, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(finished, HI_TRUE);
    EXPECT_EQ(HI_MPI_IVE_Query(0, nullptr, HI_TRUE), HI_ERR_IVE_NULL_PTR);
}

}  // namespace

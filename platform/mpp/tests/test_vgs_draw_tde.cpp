// Drawing tasks of the VGS stand-in (covers, lines, OSD blends, their log
// and injected failures) and TDE blits and resizes checked against OpenCV's
// NV21 conversion and bilinear resize.
#include "hi_mpp_host.h"
#include "hi_mpp_host_draw.h"
#include "hi_tde_api.h"
#include "mpi_sys.h"
#include "mpi_vgs.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <random>

namespace {

// Each test fills memory from HI_MPI_SYS_MmzAlloc with known values, runs calls on its physical
// address and checks results through the CPU pointer. ChipFrame and Argb own such blocks and hand
// out task or surface descriptors holding just addresses, so they must outlive the jobs using
// them. A job is begun, given its operations and then ended, and pixels are compared after the
// end. A failed end leaves a VGS job to be cancelled, while a TDE job is closed by it. Injected
// faults live outside the tests, so each test uses up or clears its own.
struct ChipFrame {
    ChipFrame(HI_U32 width, HI_U32 height, HI_U8 luma = 16, HI_U8 chroma = 128) {
        HI_U32 size = width * height * 3 / 2;
        // EXPECT is used because the ASSERT macros contain a return that a constructor does not
        // allow.
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, size), HI_SUCCESS);
        bytes = static_cast<HI_U8 *>(virt);
        memset(bytes, luma, width * height);
        memset(bytes + width * height, chroma, width * height / 2);
        memset(&info, 0, sizeof info);
        VIDEO_FRAME_S &f = info.stVFrame;
        f.u32Width = width;
        f.u32Height = height;
        f.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        // Both planes share one stride: a chroma row has half as many samples, but each is a
        // two-byte V, U pair. A 64x48 frame takes 3072 luma bytes and 1536 chroma bytes.
        f.u32Stride[0] = f.u32Stride[1] = width;
        f.u64PhyAddr[0] = phys;
        f.u64PhyAddr[1] = phys + width * height;
    }
    ~ChipFrame() { HI_MPI_SYS_MmzFree(phys, virt); }
    HI_U8 luma(int x, int y) const { return bytes[y * info.stVFrame.u32Width + x]; }
    // Input and output name the same frame, so a job draws in place and untouched pixels keep
    // their fill value.
    VGS_TASK_ATTR_S task() const {
        VGS_TASK_ATTR_S t{};
        t.stImgIn = info;
        t.stImgOut = info;
        return t;
    }
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    HI_U8 *bytes = nullptr;
    VIDEO_FRAME_INFO_S info;
};

VGS_ADD_COVER_S quad(int x0, int y0, int x1, int y1, HI_U32 colour, HI_U32 thick) {
    VGS_ADD_COVER_S cover{};
    cover.enCoverType = COVER_QUAD_RANGLE;
    cover.stQuadRangle.bSolid = HI_FALSE;
    cover.stQuadRangle.u32Thick = thick;
    // Corners run around the outline from the top left, so each neighbouring pair is one edge;
    // another order would make edges cross.
    cover.stQuadRangle.stPoint[0] = {x0, y0};
    cover.stQuadRangle.stPoint[1] = {x1, y0};
    cover.stQuadRangle.stPoint[2] = {x1, y1};
    cover.stQuadRangle.stPoint[3] = {x0, y1};
    cover.u32Color = colour;
    return cover;
}

TEST(VgsDraw, HollowCoverPaintsItsEdgesOnlyAndIsLogged) {
    ChipFrame frame(64, 48);
    // Jobs of earlier tests may have left entries, and the count of 1 below must come from this
    // job alone.
    mpp_host_vgs_log_clear();
    VGS_HANDLE job = -1;
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    VGS_TASK_ATTR_S task = frame.task();
    VGS_ADD_COVER_S covers[] = {quad(10, 10, 40, 30, 0xFFFFFF, 2)};
    ASSERT_EQ(HI_MPI_VGS_AddCoverTaskArray(job, &task, covers, 1), HI_SUCCESS);
    EXPECT_EQ(frame.luma(10, 20), 16); // nothing before the job ends
    ASSERT_EQ(HI_MPI_VGS_EndJob(job), HI_SUCCESS);
    EXPECT_EQ(frame.luma(10, 20), 235); // white edge, BT.601 limited range
    EXPECT_EQ(frame.luma(25, 10), 235);
    EXPECT_EQ(frame.luma(25, 20), 16); // inside untouched
    EXPECT_EQ(frame.luma(50, 40), 16);
    ASSERT_EQ(mpp_host_vgs_log_count(), 1u);
    MPP_HOST_VGS_ITEM_S item{};
    ASSERT_EQ(mpp_host_vgs_log_item(0, &item), HI_SUCCESS);
    EXPECT_EQ(item.s32Kind, MPP_HOST_VGS_COVER);
    // Points are logged flat as x, y pairs: index 2 is the x of the second corner, index 5 the y
    // of the third.
    EXPECT_EQ(item.as32Points[2], 40);
    EXPECT_EQ(item.as32Points[5], 30);
    EXPECT_EQ(item.u32Thick, 2u);
    EXPECT_EQ(item.u32Color, 0xFFFFFFu);
}

TEST(VgsDraw, LinesAreClippedAndColoured) {
    ChipFrame frame(64, 48);
    VGS_HANDLE job = -1;
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    VGS_TASK_ATTR_S task = frame.task();
    // The second line starts and ends far outside the frame but runs along x = y, so its visible
    // part must still cross (20, 20).
    VGS_DRAW_LINE_S lines[2] = {{{0, 5}, {63, 5}, 1, 0xFF0000}, {{-100, -100}, {5000, 5000}, 4, 0x00FF00}};
    ASSERT_EQ(HI_MPI_VGS_AddDrawLineTaskArray(job, &task, lines, 2), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VGS_EndJob(job), HI_SUCCESS);
    // Limited-range BT.601 gives red 16 + 65 = 81 and green 16 + 129 = 145. The green line is far
    // from x = 30 on this row.
    EXPECT_EQ(frame.luma(30, 5), 81); // red
    EXPECT_EQ(frame.luma(30, 6), 16);
    EXPECT_EQ(frame.luma(20, 20), 145); // green diagonal
    // Chroma of red (V, U order): V 240, U 90.
    const HI_U8 *pair = frame.bytes + 64 * 48 + (5 / 2) * 64 + (30 / 2) * 2;
    // The pair is at byte 3072 + 2 * 64 + 30 = 3230 and serves rows 4 and 5. Only row 5 is red,
    // yet full red is expected, not an average with row 4.
    EXPECT_EQ(pair[0], 240);
    EXPECT_EQ(pair[1], 90);
}

TEST(VgsDraw, OsdBlendsByAlpha) {
    // A background of 100 differs from black (16) and white (235), so blended, opaque and
    // untouched pixels can be told apart.
    ChipFrame frame(64, 48, 100);
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, 64 * 48 * 4), HI_SUCCESS);
    auto *pixels = static_cast<HI_U8 *>(virt);
    memset(pixels, 0, 64 * 48 * 4);
    // Bytes are in B, G, R, A order, the little-endian layout of ARGB8888, so the last one is
    // alpha.
    HI_U8 opaque_white[4] = {255, 255, 255, 255}, half_black[4] = {0, 0, 0, 128};
    memcpy(pixels + (10 * 64 + 10) * 4, opaque_white, 4);
    memcpy(pixels + (10 * 64 + 11) * 4, half_black, 4);
    VGS_ADD_OSD_S osd{};
    osd.stRect = {0, 0, 64, 48};
    osd.enPixelFmt = PIXEL_FORMAT_ARGB_8888;
    osd.u64PhyAddr = phys;
    osd.u32Stride = 64 * 4;
    osd.u32FgAlpha = 255;
    osd.u32BgAlpha = 255;
    VGS_HANDLE job = -1;
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    VGS_TASK_ATTR_S task = frame.task();
    ASSERT_EQ(HI_MPI_VGS_AddOsdTask(job, &task, &osd), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VGS_EndJob(job), HI_SUCCESS);
    EXPECT_EQ(frame.luma(10, 10), 235);
    // Alpha 128 of 255 gives 100 * 127 / 255 + 16 * 128 / 255, about 57.8; the tolerance of 1
    // allows for rounding.
    EXPECT_NEAR(frame.luma(11, 10), (100 + 16) / 2, 1);
    EXPECT_EQ(frame.luma(12, 10), 100); // transparent
    HI_MPI_SYS_MmzFree(phys, virt);
}

TEST(VgsDraw, InjectedFailuresAndBadArguments) {
    ChipFrame frame(64, 48);
    VGS_TASK_ATTR_S task = frame.task();
    // One element beyond the limit, all filled with valid quads, so that only the count can cause
    // the refusal.
    VGS_ADD_COVER_S covers[VGS_MAX_DRAW_ITEMS + 1] = {};
    for (auto &cover : covers)
        cover = quad(1, 1, 5, 5, 0xFFFFFF, 1);
    mpp_host_fail_call("HI_MPI_VGS_BeginJob", 0xA00D800D, 1);
    VGS_HANDLE job = -1;
    EXPECT_EQ(HI_MPI_VGS_BeginJob(&job), static_cast<HI_S32>(0xA00D800D));
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS); // only once
    EXPECT_EQ(HI_MPI_VGS_AddCoverTaskArray(job, &task, covers, VGS_MAX_DRAW_ITEMS + 1), HI_ERR_VGS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VGS_AddCoverTaskArray(job, &task, covers, 0), HI_ERR_VGS_ILLEGAL_PARAM);
    // The fault is matched by function name, so the add that follows still succeeds and the end
    // call fails.
    mpp_host_fail_call("HI_MPI_VGS_EndJob", 0xA00D8011, 1);
    ASSERT_EQ(HI_MPI_VGS_AddCoverTaskArray(job, &task, covers, 3), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VGS_EndJob(job), static_cast<HI_S32>(0xA00D8011));
    EXPECT_EQ(HI_MPI_VGS_CancelJob(job), HI_SUCCESS); // a failed end leaves the job to cancel
    // (1, 1) is a corner of the queued quads, so the value 16 shows that the failed end drew
    // nothing.
    EXPECT_EQ(frame.luma(1, 1), 16);
    VGS_TASK_ATTR_S tiny = task;
    // The quads would still fit in 30 columns; the refusal is about the output width, which no
    // longer equals the input's.
    tiny.stImgOut.stVFrame.u32Width = 30;
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VGS_AddCoverTaskArray(job, &tiny, covers, 1), HI_ERR_VGS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VGS_CancelJob(job), HI_SUCCESS);
    mpp_host_clear_faults();
}

TEST(SysMmap, LiveMappingsAreCountedAndFaultsInjected) {
    ChipFrame frame(64, 48);
    // Counts are compared with this starting value, so mappings left open elsewhere do not matter.
    HI_S32 before = mpp_host_mmap_live();
    void *mapped = HI_MPI_SYS_Mmap(frame.phys, 64 * 48 * 3 / 2);
    ASSERT_EQ(mapped, frame.virt);
    EXPECT_EQ(mpp_host_mmap_live(), before + 1);
    EXPECT_EQ(HI_MPI_SYS_Munmap(mapped, 64 * 48 * 3 / 2), HI_SUCCESS);
    EXPECT_EQ(mpp_host_mmap_live(), before);
    mpp_host_fail_call("HI_MPI_SYS_Mmap", -1, 1);
    // A pointer-returning call reports the injected failure as null, not as the code -1, and must
    // not count as a mapping.
    EXPECT_EQ(HI_MPI_SYS_Mmap(frame.phys, 16), nullptr);
    EXPECT_EQ(mpp_host_mmap_live(), before);
    mpp_host_fail_call("HI_MPI_SYS_MmzAlloc", static_cast<HI_S32>(0xA002800C), 1);
    HI_U64 phys;
    HI_VOID *virt;
    EXPECT_LT(HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, 64), 0);
}

struct Argb {
    Argb(HI_U32 w, HI_U32 h) : width(w), height(h) {
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, w * h * 4), HI_SUCCESS);
        memset(virt, 0, w * h * 4);
    }
    ~Argb() { HI_MPI_SYS_MmzFree(phys, virt); }
    TDE2_SURFACE_S surface() const {
        TDE2_SURFACE_S s{};
        s.PhyAddr = phys;
        s.enColorFmt = TDE2_COLOR_FMT_ARGB8888;
        s.u32Width = width;
        s.u32Height = height;
        s.u32Stride = width * 4;
        s.bAlphaMax255 = HI_TRUE;
        s.u8Alpha0 = s.u8Alpha1 = 255;
        return s;
    }
    // Wraps the block without copying it, so the matrix sees what a job wrote and is valid only
    // while this object lives.
    cv::Mat mat() const { return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC4, virt); }
    HI_U32 width, height;
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
};

TEST(Tde, BlitAndResizeAgreeWithOpenCv) {
    ChipFrame frame(96, 64);
    // A fixed seed repeats the same noise on every run; values span 16 to 235.
    std::mt19937 random(7);
    for (HI_U32 i = 0; i < 96 * 64 * 3 / 2; i++)
        frame.bytes[i] = static_cast<HI_U8>(16 + random() % 220);
    Argb crop(40, 30), out(120, 60);
    TDE2_MB_S mb{};
    mb.enMbFmt = TDE2_MB_COLOR_FMT_JPG_YCbCr420MBP;
    mb.u64YPhyAddr = frame.phys;
    mb.u32YWidth = 96;
    mb.u32YHeight = 64;
    mb.u32YStride = 96;
    mb.u64CbCrPhyAddr = frame.phys + 96 * 64;
    mb.u32CbCrStride = 96;
    TDE2_RECT_S from{10, 20, 40, 30}, whole_crop{0, 0, 40, 30}, to{20, 10, 60, 40};
    TDE2_SURFACE_S crop_surface = crop.surface(), out_surface = out.surface();
    TDE2_MBOPT_S options{};
    TDE_HANDLE job = HI_TDE2_BeginJob();
    ASSERT_GT(job, 0);
    ASSERT_EQ(HI_TDE2_MbBlit(job, &mb, &from, &crop_surface, &whole_crop, &options), HI_SUCCESS);
    // Reads the crop that the blit before it writes, so the two operations must stay in this order
    // within the job.
    ASSERT_EQ(HI_TDE2_QuickResize(job, &crop_surface, &whole_crop, &out_surface, &to), HI_SUCCESS);
    ASSERT_EQ(HI_TDE2_EndJob(job, HI_FALSE, HI_TRUE, 50), HI_SUCCESS);
    EXPECT_EQ(mpp_host_tde_jobs_open(), 0u);

    // Seen as 96 rows of 96 bytes: 64 of luma, then 32 of V, U pairs.
    cv::Mat nv21(64 * 3 / 2, 96, CV_8UC1, frame.bytes), bgra;
    cv::cvtColor(nv21, bgra, cv::COLOR_YUV2BGRA_NV21);
    cv::Mat expected_crop = bgra(cv::Rect(10, 20, 40, 30));
    cv::Mat diff;
    cv::absdiff(crop.mat(), expected_crop, diff);
    double worst;
    // minMaxLoc needs a single channel, so reshape lays the four channels side by side and alpha
    // is compared too.
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 2);
    cv::Mat scaled;
    // Scales the crop actually produced, not the expected one, so blit rounding does not add to
    // the resize error.
    cv::resize(crop.mat(), scaled, cv::Size(60, 40), 0, 0, cv::INTER_LINEAR);
    cv::absdiff(out.mat()(cv::Rect(20, 10, 60, 40)), scaled, diff);
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 1);
    EXPECT_EQ(out.mat().at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0)); // outside the rectangle
}

TEST(Tde, RefusalsAndInjectedFailures) {
    Argb a(8, 8), b(8, 8);
    TDE2_SURFACE_S sa = a.surface(), sb = b.surface();
    // Starting at 4 with a size of 8 reaches 12, beyond the 8x8 surface.
    TDE2_RECT_S inside{0, 0, 8, 8}, outside{4, 4, 8, 8};
    mpp_host_fail_call("HI_TDE2_BeginJob", static_cast<HI_S32>(HI_ERR_TDE_INVALID_HANDLE), 1);
    EXPECT_EQ(HI_TDE2_BeginJob(), static_cast<TDE_HANDLE>(HI_ERR_TDE_INVALID_HANDLE));
    TDE_HANDLE job = HI_TDE2_BeginJob();
    ASSERT_GT(job, 0);
    EXPECT_EQ(HI_TDE2_QuickResize(job, &sa, &outside, &sb, &inside), static_cast<HI_S32>(HI_ERR_TDE_INVALID_PARA));
    EXPECT_EQ(HI_TDE2_QuickResize(job + 1000, &sa, &inside, &sb, &inside), static_cast<HI_S32>(HI_ERR_TDE_INVALID_HANDLE));
    mpp_host_fail_call("HI_TDE2_EndJob", static_cast<HI_S32>(HI_ERR_TDE_JOB_TIMEOUT), 1);
    EXPECT_EQ(HI_TDE2_EndJob(job, HI_FALSE, HI_TRUE, 50), static_cast<HI_S32>(HI_ERR_TDE_JOB_TIMEOUT));
    // The timed-out end has still closed the job, so there is nothing to cancel.
    EXPECT_EQ(mpp_host_tde_jobs_open(), 0u);
    mpp_host_clear_faults();
}

} // namespace

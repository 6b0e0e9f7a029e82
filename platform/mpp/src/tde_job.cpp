// TDE jobs on the host: macroblock blits (semi-planar 4:2:0 to ARGB8888,
// BT.601 limited range to full-range RGB) and bilinear ARGB8888 resizes,
// collected per handle and run on the CPU at EndJob through the MMZ arena.
#include "hi_mpp_host.h"
#include "hi_mpp_host_draw.h"
#include "hi_tde_api.h"
#include "host_faults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Operation {
    bool blit;
    TDE2_MB_S mb;
    TDE2_SURFACE_S src;
    TDE2_RECT_S src_rect;
    TDE2_SURFACE_S dst;
    TDE2_RECT_S dst_rect;
};

struct Jobs {
    std::mutex mutex;
    std::map<TDE_HANDLE, std::vector<Operation>> open;
    TDE_HANDLE next = 1;
};

Jobs &jobs() {
    static Jobs j;
    return j;
}

std::atomic<HI_U32> g_end_delay_ms{0};

HI_U8 *resolve(HI_U64 phys, HI_U32 stride, HI_U32 row_bytes, HI_U32 rows) {
    if (stride < row_bytes || rows == 0 || row_bytes == 0)
        return nullptr;
    HI_U64 span = static_cast<HI_U64>(rows - 1) * stride + row_bytes;
    if (span > 0xFFFFFFFFull)
        return nullptr;
    return static_cast<HI_U8 *>(mpp_host_mmz_phys_to_virt(phys, static_cast<HI_U32>(span)));
}

bool rect_inside(const TDE2_RECT_S &r, HI_U32 width, HI_U32 height) {
    return r.s32Xpos >= 0 && r.s32Ypos >= 0 && r.u32Width > 0 && r.u32Height > 0 &&
           static_cast<HI_U64>(r.s32Xpos) + r.u32Width <= width &&
           static_cast<HI_U64>(r.s32Ypos) + r.u32Height <= height;
}

bool argb_surface_ok(const TDE2_SURFACE_S &s) {
    return s.enColorFmt == TDE2_COLOR_FMT_ARGB8888 && s.u32Width > 0 && s.u32Height > 0 &&
           s.u32Stride >= s.u32Width * 4;
}

HI_U8 clamp_byte(double value) {
    return static_cast<HI_U8>(std::min(255.0, std::max(0.0, std::floor(value + 0.5))));
}

HI_S32 run_blit(const Operation &op) {
    const TDE2_MB_S &mb = op.mb;
    HI_U8 *luma = resolve(mb.u64YPhyAddr, mb.u32YStride, mb.u32YWidth, mb.u32YHeight);
    HI_U8 *chroma = resolve(mb.u64CbCrPhyAddr, mb.u32CbCrStride, mb.u32YWidth, (mb.u32YHeight + 1) / 2);
    HI_U8 *dst = resolve(op.dst.PhyAddr, op.dst.u32Stride, op.dst.u32Width * 4, op.dst.u32Height);
    if (luma == nullptr || chroma == nullptr || dst == nullptr)
        return HI_ERR_TDE_INVALID_PARA;
    const HI_U8 alpha = op.dst.bAlphaMax255 ? 255 : 128;
    for (HI_U32 y = 0; y < op.src_rect.u32Height; ++y) {
        HI_U32 sy = op.src_rect.s32Ypos + y;
        HI_U8 *out = dst + static_cast<size_t>(op.dst_rect.s32Ypos + y) * op.dst.u32Stride +
                     static_cast<size_t>(op.dst_rect.s32Xpos) * 4;
        for (HI_U32 x = 0; x < op.src_rect.u32Width; ++x) {
            HI_U32 sx = op.src_rect.s32Xpos + x;
            double yv = luma[static_cast<size_t>(sy) * mb.u32YStride + sx];
            const HI_U8 *pair = chroma + static_cast<size_t>(sy / 2) * mb.u32CbCrStride + (sx / 2) * 2;
            double cr = pair[0] - 128.0, cb = pair[1] - 128.0;
            double l = 1.164383 * (yv - 16);
            out[x * 4 + 0] = clamp_byte(l + 2.017232 * cb);
            out[x * 4 + 1] = clamp_byte(l - 0.391762 * cb - 0.812968 * cr);
            out[x * 4 + 2] = clamp_byte(l + 1.596027 * cr);
            out[x * 4 + 3] = alpha;
        }
    }
    return HI_SUCCESS;
}

HI_S32 run_resize(const Operation &op) {
    HI_U8 *src = resolve(op.src.PhyAddr, op.src.u32Stride, op.src.u32Width * 4, op.src.u32Height);
    HI_U8 *dst = resolve(op.dst.PhyAddr, op.dst.u32Stride, op.dst.u32Width * 4, op.dst.u32Height);
    if (src == nullptr || dst == nullptr)
        return HI_ERR_TDE_INVALID_PARA;
    const TDE2_RECT_S &sr = op.src_rect, &dr = op.dst_rect;
    std::vector<HI_U8> staged(static_cast<size_t>(dr.u32Width) * dr.u32Height * 4);
    const double rx = static_cast<double>(sr.u32Width) / dr.u32Width;
    const double ry = static_cast<double>(sr.u32Height) / dr.u32Height;
    for (HI_U32 y = 0; y < dr.u32Height; ++y) {
        double fy = std::max(0.0, (y + 0.5) * ry - 0.5);
        HI_U32 y0 = std::min<HI_U32>(static_cast<HI_U32>(fy), sr.u32Height - 1);
        HI_U32 y1 = std::min<HI_U32>(y0 + 1, sr.u32Height - 1);
        double wy = fy - y0;
        for (HI_U32 x = 0; x < dr.u32Width; ++x) {
            double fx = std::max(0.0, (x + 0.5) * rx - 0.5);
            HI_U32 x0 = std::min<HI_U32>(static_cast<HI_U32>(fx), sr.u32Width - 1);
            HI_U32 x1 = std::min<HI_U32>(x0 + 1, sr.u32Width - 1);
            double wx = fx - x0;
            auto at = [&](HI_U32 px, HI_U32 py, int c) {
                return static_cast<double>(src[static_cast<size_t>(sr.s32Ypos + py) * op.src.u32Stride +
                                               static_cast<size_t>(sr.s32Xpos + px) * 4 + c]);
            };
            for (int c = 0; c < 4; ++c) {
                double top = at(x0, y0, c) + (at(x1, y0, c) - at(x0, y0, c)) * wx;
                double bottom = at(x0, y1, c) + (at(x1, y1, c) - at(x0, y1, c)) * wx;
                staged[(static_cast<size_t>(y) * dr.u32Width + x) * 4 + c] = clamp_byte(top + (bottom - top) * wy);
            }
        }
    }
    for (HI_U32 y = 0; y < dr.u32Height; ++y)
        std::copy_n(&staged[static_cast<size_t>(y) * dr.u32Width * 4], dr.u32Width * 4,
                    dst + static_cast<size_t>(dr.s32Ypos + y) * op.dst.u32Stride + static_cast<size_t>(dr.s32Xpos) * 4);
    return HI_SUCCESS;
}

HI_S32 add_operation(TDE_HANDLE handle, const Operation &op) {
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    auto it = j.open.find(handle);
    if (it == j.open.end())
        return HI_ERR_TDE_INVALID_HANDLE;
    if (it->second.size() >= 64)
        return HI_ERR_TDE_NO_MEM;
    it->second.push_back(op);
    return HI_SUCCESS;
}

}  // namespace

extern "C" {

TDE_HANDLE HI_TDE2_BeginJob(HI_VOID) {
    if (HI_S32 fault = mpp_host_take_fault("HI_TDE2_BeginJob"))
        return fault;
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.open.size() >= 256)
        return static_cast<TDE_HANDLE>(HI_ERR_TDE_INVALID_HANDLE);
    TDE_HANDLE h = j.next;
    while (j.open.count(h) != 0 || h <= 0)
        h = h <= 0 ? 1 : h + 1;
    j.next = h == 0x7FFFFFFF ? 1 : h + 1;
    j.open.emplace(h, std::vector<Operation>());
    return h;
}

HI_S32 HI_TDE2_MbBlit(TDE_HANDLE s32Handle, const TDE2_MB_S *pstMB, const TDE2_RECT_S *pstMbRect,
                      const TDE2_SURFACE_S *pstDst, const TDE2_RECT_S *pstDstRect, const TDE2_MBOPT_S *pstMbOpt) {
    if (HI_S32 fault = mpp_host_take_fault("HI_TDE2_MbBlit"))
        return fault;
    if (pstMB == nullptr || pstMbRect == nullptr || pstDst == nullptr || pstDstRect == nullptr || pstMbOpt == nullptr)
        return static_cast<HI_S32>(HI_ERR_TDE_NULL_PTR);
    if (pstMB->enMbFmt != TDE2_MB_COLOR_FMT_JPG_YCbCr420MBP || !argb_surface_ok(*pstDst) ||
        !rect_inside(*pstMbRect, pstMB->u32YWidth, pstMB->u32YHeight) ||
        !rect_inside(*pstDstRect, pstDst->u32Width, pstDst->u32Height) ||
        pstMbRect->u32Width != pstDstRect->u32Width || pstMbRect->u32Height != pstDstRect->u32Height ||
        pstMbOpt->enResize != TDE2_MBRESIZE_NONE)
        return static_cast<HI_S32>(HI_ERR_TDE_INVALID_PARA);
    Operation op{};
    op.blit = true;
    op.mb = *pstMB;
    op.src_rect = *pstMbRect;
    op.dst = *pstDst;
    op.dst_rect = *pstDstRect;
    return add_operation(s32Handle, op);
}

HI_S32 HI_TDE2_QuickResize(TDE_HANDLE s32Handle, const TDE2_SURFACE_S *pstSrc, const TDE2_RECT_S *pstSrcRect,
                           const TDE2_SURFACE_S *pstDst, const TDE2_RECT_S *pstDstRect) {
    if (HI_S32 fault = mpp_host_take_fault("HI_TDE2_QuickResize"))
        return fault;
    if (pstSrc == nullptr || pstSrcRect == nullptr || pstDst == nullptr || pstDstRect == nullptr)
        return static_cast<HI_S32>(HI_ERR_TDE_NULL_PTR);
    if (!argb_surface_ok(*pstSrc) || !argb_surface_ok(*pstDst) ||
        !rect_inside(*pstSrcRect, pstSrc->u32Width, pstSrc->u32Height) ||
        !rect_inside(*pstDstRect, pstDst->u32Width, pstDst->u32Height))
        return static_cast<HI_S32>(HI_ERR_TDE_INVALID_PARA);
    Operation op{};
    op.src = *pstSrc;
    op.src_rect = *pstSrcRect;
    op.dst = *pstDst;
    op.dst_rect = *pstDstRect;
    return add_operation(s32Handle, op);
}

HI_S32 HI_TDE2_EndJob(TDE_HANDLE s32Handle, HI_BOOL bSync, HI_BOOL bBlock, HI_U32 u32TimeOut) {
    (void)bSync, (void)bBlock, (void)u32TimeOut;
    if (HI_U32 delay = g_end_delay_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::vector<Operation> ops;
    {
        Jobs &j = jobs();
        std::lock_guard<std::mutex> lock(j.mutex);
        auto it = j.open.find(s32Handle);
        if (it == j.open.end())
            return static_cast<HI_S32>(HI_ERR_TDE_INVALID_HANDLE);
        ops.swap(it->second);
        j.open.erase(it);
    }
    if (HI_S32 fault = mpp_host_take_fault("HI_TDE2_EndJob"))
        return fault; // the job is gone without having run
    for (const Operation &op : ops) {
        HI_S32 ret = op.blit ? run_blit(op) : run_resize(op);
        if (ret != HI_SUCCESS)
            return ret;
    }
    return HI_SUCCESS;
}

HI_S32 HI_TDE2_CancelJob(TDE_HANDLE s32Handle) {
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.open.erase(s32Handle) == 0 ? static_cast<HI_S32>(HI_ERR_TDE_INVALID_HANDLE) : HI_SUCCESS;
}

HI_S32 HI_TDE2_WaitAllDone(HI_VOID) {
    return HI_SUCCESS; // jobs run inside EndJob here
}

HI_VOID mpp_host_tde_set_end_delay(HI_U32 u32Milliseconds) {
    g_end_delay_ms.store(u32Milliseconds);
}

HI_U32 mpp_host_tde_jobs_open(HI_VOID) {
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    return static_cast<HI_U32>(j.open.size());
}

}  // extern "C"

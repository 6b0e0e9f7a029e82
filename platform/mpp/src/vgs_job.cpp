// VGS jobs on the host: scale, rotate and drawing tasks are collected per
// handle and run on the CPU at EndJob over semi-planar 4:2:0 frames resolved
// through the MMZ arena. Scaling is bilinear with pixel centres aligned, the
// chroma pairs scaled as two interleaved channels; drawing is in vgs_draw.cpp.
#include "hi_mpp_host.h"
#include "hi_mpp_host_draw.h"
#include "hi_mpp_host_vb.h"
#include "host_faults.h"
#include "mpi_vgs.h"
#include "vgs_draw.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace {

enum class TaskKind { scale, rotate, cover, line, osd };

struct Task {
    VGS_TASK_ATTR_S attr;
    TaskKind kind;
    ROTATION_E angle;
    std::vector<VGS_ADD_COVER_S> covers;
    std::vector<VGS_DRAW_LINE_S> lines;
    VGS_ADD_OSD_S osd;
};

struct DrawLog {
    std::mutex mutex;
    std::vector<MPP_HOST_VGS_ITEM_S> items;
};

DrawLog &draw_log() {
    static DrawLog log;
    return log;
}

void log_item(const MPP_HOST_VGS_ITEM_S &item) {
    DrawLog &log = draw_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.items.size() < 1000000)
        log.items.push_back(item);
}

struct Jobs {
    std::mutex mutex;
    std::map<VGS_HANDLE, std::vector<Task>> open;
    VGS_HANDLE next = 1;
};

Jobs &jobs() {
    static Jobs j;
    return j;
}

std::atomic<HI_U64> g_done{0};
std::atomic<HI_U32> g_end_delay_ms{0};

struct Planes {
    HI_U8 *luma;
    HI_U8 *chroma;
    HI_U32 width, height, luma_stride, chroma_stride;
};

bool frame_size_ok(const VIDEO_FRAME_S &f) {
    return f.u32Width >= VGS_MIN_SIZE && f.u32Height >= VGS_MIN_SIZE && f.u32Width <= VGS_MAX_SIZE &&
           f.u32Height <= VGS_MAX_SIZE && f.u32Width % 2 == 0 && f.u32Height % 2 == 0;
}

bool format_ok(const VIDEO_FRAME_S &f) {
    return f.enPixelFormat == PIXEL_FORMAT_YVU_SEMIPLANAR_420 || f.enPixelFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_420;
}

HI_U8 *resolve(HI_U64 phys, HI_U32 stride, HI_U32 width, HI_U32 rows) {
    if (stride < width || rows == 0)
        return nullptr;
    HI_U64 span = static_cast<HI_U64>(rows - 1) * stride + width;
    if (span > 0xFFFFFFFFull)
        return nullptr;
    return static_cast<HI_U8 *>(mpp_host_mmz_phys_to_virt(phys, static_cast<HI_U32>(span)));
}

bool resolve_frame(const VIDEO_FRAME_S &f, Planes &p) {
    p.width = f.u32Width;
    p.height = f.u32Height;
    p.luma_stride = f.u32Stride[0];
    p.chroma_stride = f.u32Stride[1];
    p.luma = resolve(f.u64PhyAddr[0], p.luma_stride, p.width, p.height);
    p.chroma = resolve(f.u64PhyAddr[1], p.chroma_stride, p.width, p.height / 2);
    return p.luma != nullptr && p.chroma != nullptr;
}

struct Axis {
    std::vector<HI_U32> index;
    std::vector<float> weight;
};

Axis make_axis(HI_U32 src, HI_U32 dst) {
    Axis a;
    a.index.resize(dst);
    a.weight.resize(dst);
    const double ratio = static_cast<double>(src) / dst;
    for (HI_U32 d = 0; d < dst; ++d) {
        double f = (d + 0.5) * ratio - 0.5;
        long i = static_cast<long>(std::floor(f));
        double w = f - static_cast<double>(i);
        if (i < 0) {
            i = 0;
            w = 0;
        }
        if (i >= static_cast<long>(src) - 1) {
            i = static_cast<long>(src) - 1;
            w = 0;
        }
        a.index[d] = static_cast<HI_U32>(i);
        a.weight[d] = static_cast<float>(w);
    }
    return a;
}

// Scales a plane of `channels` interleaved samples per pixel.
void scale_plane(const HI_U8 *src, HI_U32 sstride, HI_U32 sw, HI_U32 sh, HI_U8 *dst, HI_U32 dstride, HI_U32 dw,
                 HI_U32 dh, HI_U32 channels) {
    Axis ax = make_axis(sw, dw), ay = make_axis(sh, dh);
    for (HI_U32 y = 0; y < dh; ++y) {
        const HI_U8 *r0 = src + static_cast<size_t>(ay.index[y]) * sstride;
        const HI_U8 *r1 = ay.weight[y] > 0 ? r0 + sstride : r0;
        const float wy = ay.weight[y];
        HI_U8 *out = dst + static_cast<size_t>(y) * dstride;
        for (HI_U32 x = 0; x < dw; ++x) {
            HI_U32 i = ax.index[x] * channels;
            HI_U32 j = ax.weight[x] > 0 ? i + channels : i;
            float wx = ax.weight[x];
            for (HI_U32 c = 0; c < channels; ++c) {
                float top = r0[i + c] + (r0[j + c] - r0[i + c]) * wx;
                float bottom = r1[i + c] + (r1[j + c] - r1[i + c]) * wx;
                float v = top + (bottom - top) * wy;
                out[x * channels + c] = static_cast<HI_U8>(std::min(255.0f, std::floor(v + 0.5f)));
            }
        }
    }
}

// Source position of output pixel (x, y) turned clockwise by the angle, on a
// grid of sw x sh source units.
void rotate_plane(const HI_U8 *src, HI_U32 sstride, HI_U32 sw, HI_U32 sh, HI_U8 *dst, HI_U32 dstride,
                  ROTATION_E angle, HI_U32 channels) {
    const HI_U32 dw = (angle == ROTATION_90 || angle == ROTATION_270) ? sh : sw;
    const HI_U32 dh = (angle == ROTATION_90 || angle == ROTATION_270) ? sw : sh;
    for (HI_U32 y = 0; y < dh; ++y)
        for (HI_U32 x = 0; x < dw; ++x) {
            HI_U32 sx = x, sy = y;
            switch (angle) {
            case ROTATION_90: sx = y; sy = sh - 1 - x; break;
            case ROTATION_180: sx = sw - 1 - x; sy = sh - 1 - y; break;
            case ROTATION_270: sx = sw - 1 - y; sy = x; break;
            default: break;
            }
            const HI_U8 *from = src + static_cast<size_t>(sy) * sstride + sx * channels;
            HI_U8 *to = dst + static_cast<size_t>(y) * dstride + x * channels;
            for (HI_U32 c = 0; c < channels; ++c)
                to[c] = from[c];
        }
}

HI_S32 check_task(const VGS_TASK_ATTR_S *task) {
    if (task == nullptr)
        return HI_ERR_VGS_NULL_PTR;
    const VIDEO_FRAME_S &in = task->stImgIn.stVFrame, &out = task->stImgOut.stVFrame;
    if (!frame_size_ok(in) || !frame_size_ok(out) || !format_ok(in) || !format_ok(out))
        return HI_ERR_VGS_ILLEGAL_PARAM;
    return HI_SUCCESS;
}

HI_S32 add_task(VGS_HANDLE handle, const Task &task) {
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    auto it = j.open.find(handle);
    if (it == j.open.end())
        return HI_ERR_VGS_UNEXIST;
    if (it->second.size() >= VGS_MAX_TASKS)
        return HI_ERR_VGS_NOBUF;
    it->second.push_back(task);
    return HI_SUCCESS;
}

HI_S32 run_draw_task(const Task &task) {
    const VIDEO_FRAME_S &out = task.attr.stImgOut.stVFrame;
    Planes dst{};
    if (!resolve_frame(out, dst))
        return HI_ERR_VGS_BADADDR;
    VgsPlanes frame{dst.luma, dst.chroma, dst.width, dst.height, dst.luma_stride, dst.chroma_stride,
                    out.enPixelFormat == PIXEL_FORMAT_YVU_SEMIPLANAR_420};
    if (task.kind == TaskKind::cover)
        vgs_paint_covers(frame, task.covers);
    else if (task.kind == TaskKind::line)
        vgs_paint_lines(frame, task.lines);
    else
        return vgs_blend_osd(frame, task.osd);
    return HI_SUCCESS;
}

HI_S32 run_task(const Task &task) {
    if (task.kind != TaskKind::scale && task.kind != TaskKind::rotate)
        return run_draw_task(task);
    const VIDEO_FRAME_S &in = task.attr.stImgIn.stVFrame, &out = task.attr.stImgOut.stVFrame;
    Planes src{}, dst{};
    if (!resolve_frame(in, src) || !resolve_frame(out, dst))
        return HI_ERR_VGS_BADADDR;
    if (task.kind == TaskKind::scale) {
        scale_plane(src.luma, src.luma_stride, src.width, src.height, dst.luma, dst.luma_stride, dst.width,
                    dst.height, 1);
        scale_plane(src.chroma, src.chroma_stride, src.width / 2, src.height / 2, dst.chroma, dst.chroma_stride,
                    dst.width / 2, dst.height / 2, 2);
        return HI_SUCCESS;
    }
    rotate_plane(src.luma, src.luma_stride, src.width, src.height, dst.luma, dst.luma_stride, task.angle, 1);
    rotate_plane(src.chroma, src.chroma_stride, src.width / 2, src.height / 2, dst.chroma, dst.chroma_stride,
                 task.angle, 2);
    return HI_SUCCESS;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_VGS_BeginJob(VGS_HANDLE *phHandle) {
    if (phHandle == nullptr)
        return HI_ERR_VGS_NULL_PTR;
    if (HI_S32 fault = mpp_host_take_fault("HI_MPI_VGS_BeginJob"))
        return fault;
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.open.size() >= 256)
        return HI_ERR_VGS_NOBUF;
    VGS_HANDLE h = j.next;
    while (j.open.count(h) != 0 || h <= 0)
        h = h <= 0 ? 1 : h + 1;
    j.next = h == 0x7FFFFFFF ? 1 : h + 1;
    j.open.emplace(h, std::vector<Task>());
    *phHandle = h;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_AddScaleTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask, VGS_SCLCOEF_MODE_E enScaleCoefMode) {
    HI_S32 ret = check_task(pstTask);
    if (ret != HI_SUCCESS)
        return ret;
    if (enScaleCoefMode >= VGS_SCLCOEF_BUTT)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    Task task{};
    task.attr = *pstTask;
    task.kind = TaskKind::scale;
    return add_task(hHandle, task);
}

HI_S32 HI_MPI_VGS_AddRotationTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask, ROTATION_E enRotationAngle) {
    HI_S32 ret = check_task(pstTask);
    if (ret != HI_SUCCESS)
        return ret;
    if (enRotationAngle >= ROTATION_BUTT)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    const VIDEO_FRAME_S &in = pstTask->stImgIn.stVFrame, &out = pstTask->stImgOut.stVFrame;
    bool swap = enRotationAngle == ROTATION_90 || enRotationAngle == ROTATION_270;
    HI_U32 want_w = swap ? in.u32Height : in.u32Width, want_h = swap ? in.u32Width : in.u32Height;
    if (out.u32Width != want_w || out.u32Height != want_h)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    Task task{};
    task.attr = *pstTask;
    task.kind = TaskKind::rotate;
    task.angle = enRotationAngle;
    return add_task(hHandle, task);
}

HI_S32 HI_MPI_VGS_AddCoverTaskArray(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask,
                                    const VGS_ADD_COVER_S astVgsAddCover[], HI_U32 u32ArraySize) {
    if (HI_S32 fault = mpp_host_take_fault("HI_MPI_VGS_AddCoverTaskArray"))
        return fault;
    HI_S32 ret = check_task(pstTask);
    if (ret != HI_SUCCESS)
        return ret;
    if (astVgsAddCover == nullptr)
        return HI_ERR_VGS_NULL_PTR;
    if (u32ArraySize == 0 || u32ArraySize > VGS_MAX_DRAW_ITEMS)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    Task task{};
    task.attr = *pstTask;
    task.kind = TaskKind::cover;
    for (HI_U32 i = 0; i < u32ArraySize; ++i) {
        const VGS_ADD_COVER_S &cover = astVgsAddCover[i];
        if (cover.enCoverType >= COVER_BUTT)
            return HI_ERR_VGS_ILLEGAL_PARAM;
        task.covers.push_back(cover);
    }
    ret = add_task(hHandle, task);
    if (ret != HI_SUCCESS)
        return ret;
    for (const VGS_ADD_COVER_S &cover : task.covers) {
        MPP_HOST_VGS_ITEM_S item{};
        item.s32Kind = MPP_HOST_VGS_COVER;
        item.s32Job = hHandle;
        item.u32Color = cover.u32Color;
        if (cover.enCoverType == COVER_QUAD_RANGLE) {
            for (int k = 0; k < 4; ++k) {
                item.as32Points[2 * k] = cover.stQuadRangle.stPoint[k].s32X;
                item.as32Points[2 * k + 1] = cover.stQuadRangle.stPoint[k].s32Y;
            }
            item.u32Thick = cover.stQuadRangle.u32Thick;
            item.u32Solid = cover.stQuadRangle.bSolid;
        } else {
            item.as32Points[0] = cover.stDstRect.s32X;
            item.as32Points[1] = cover.stDstRect.s32Y;
            item.as32Points[2] = static_cast<HI_S32>(cover.stDstRect.u32Width);
            item.as32Points[3] = static_cast<HI_S32>(cover.stDstRect.u32Height);
            item.u32Solid = 1;
        }
        log_item(item);
    }
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_AddDrawLineTaskArray(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask,
                                       const VGS_DRAW_LINE_S astVgsDrawLine[], HI_U32 u32ArraySize) {
    if (HI_S32 fault = mpp_host_take_fault("HI_MPI_VGS_AddDrawLineTaskArray"))
        return fault;
    HI_S32 ret = check_task(pstTask);
    if (ret != HI_SUCCESS)
        return ret;
    if (astVgsDrawLine == nullptr)
        return HI_ERR_VGS_NULL_PTR;
    if (u32ArraySize == 0 || u32ArraySize > VGS_MAX_DRAW_ITEMS)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    Task task{};
    task.attr = *pstTask;
    task.kind = TaskKind::line;
    task.lines.assign(astVgsDrawLine, astVgsDrawLine + u32ArraySize);
    ret = add_task(hHandle, task);
    if (ret != HI_SUCCESS)
        return ret;
    for (const VGS_DRAW_LINE_S &line : task.lines) {
        MPP_HOST_VGS_ITEM_S item{};
        item.s32Kind = MPP_HOST_VGS_LINE;
        item.s32Job = hHandle;
        item.as32Points[0] = line.stStartPoint.s32X;
        item.as32Points[1] = line.stStartPoint.s32Y;
        item.as32Points[2] = line.stEndPoint.s32X;
        item.as32Points[3] = line.stEndPoint.s32Y;
        item.u32Thick = line.u32Thick;
        item.u32Color = line.u32Color;
        log_item(item);
    }
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_AddOsdTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask, const VGS_ADD_OSD_S *pstVgsAddOsd) {
    if (HI_S32 fault = mpp_host_take_fault("HI_MPI_VGS_AddOsdTask"))
        return fault;
    HI_S32 ret = check_task(pstTask);
    if (ret != HI_SUCCESS)
        return ret;
    if (pstVgsAddOsd == nullptr)
        return HI_ERR_VGS_NULL_PTR;
    Task task{};
    task.attr = *pstTask;
    task.kind = TaskKind::osd;
    task.osd = *pstVgsAddOsd;
    ret = add_task(hHandle, task);
    if (ret != HI_SUCCESS)
        return ret;
    MPP_HOST_VGS_ITEM_S item{};
    item.s32Kind = MPP_HOST_VGS_OSD;
    item.s32Job = hHandle;
    item.as32Points[0] = pstVgsAddOsd->stRect.s32X;
    item.as32Points[1] = pstVgsAddOsd->stRect.s32Y;
    item.as32Points[2] = static_cast<HI_S32>(pstVgsAddOsd->stRect.u32Width);
    item.as32Points[3] = static_cast<HI_S32>(pstVgsAddOsd->stRect.u32Height);
    item.u32Color = pstVgsAddOsd->u32BgColor;
    log_item(item);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_EndJob(VGS_HANDLE hHandle) {
    if (HI_S32 fault = mpp_host_take_fault("HI_MPI_VGS_EndJob"))
        return fault; // the job stays open, as after a failed end on the chip
    if (HI_U32 delay = g_end_delay_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::vector<Task> tasks;
    {
        Jobs &j = jobs();
        std::lock_guard<std::mutex> lock(j.mutex);
        auto it = j.open.find(hHandle);
        if (it == j.open.end())
            return HI_ERR_VGS_UNEXIST;
        tasks.swap(it->second);
        j.open.erase(it);
    }
    for (const Task &task : tasks) {
        HI_S32 ret = run_task(task);
        if (ret != HI_SUCCESS)
            return ret;
    }
    g_done.fetch_add(1);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_CancelJob(VGS_HANDLE hHandle) {
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.open.erase(hHandle) == 0 ? HI_ERR_VGS_UNEXIST : HI_SUCCESS;
}

HI_VOID mpp_host_vgs_set_end_delay(HI_U32 u32Milliseconds) {
    g_end_delay_ms.store(u32Milliseconds);
}

HI_U32 mpp_host_vgs_log_count(HI_VOID) {
    DrawLog &log = draw_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return static_cast<HI_U32>(log.items.size());
}

HI_S32 mpp_host_vgs_log_item(HI_U32 u32Index, MPP_HOST_VGS_ITEM_S *pstItem) {
    DrawLog &log = draw_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (pstItem == nullptr || u32Index >= log.items.size())
        return HI_ERR_VGS_ILLEGAL_PARAM;
    *pstItem = log.items[u32Index];
    return HI_SUCCESS;
}

HI_VOID mpp_host_vgs_log_clear(HI_VOID) {
    DrawLog &log = draw_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.items.clear();
}

HI_U64 mpp_host_vgs_jobs_done(HI_VOID) {
    return g_done.load();
}

HI_U32 mpp_host_vgs_jobs_open(HI_VOID) {
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    return static_cast<HI_U32>(j.open.size());
}

}  // extern "C"

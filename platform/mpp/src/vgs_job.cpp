// VGS scale and rotate jobs on the host: tasks are collected per handle and
// run on the CPU at EndJob over semi-planar 4:2:0 frames resolved through
// the MMZ arena. Scaling is bilinear with pixel centres aligned, the chroma
// pairs scaled as two interleaved channels.
#include "hi_mpp_host.h"
#include "hi_mpp_host_vb.h"
#include "mpi_vgs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Task {
    VGS_TASK_ATTR_S attr;
    bool rotate;
    ROTATION_E angle;
};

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

HI_S32 run_task(const Task &task) {
    const VIDEO_FRAME_S &in = task.attr.stImgIn.stVFrame, &out = task.attr.stImgOut.stVFrame;
    Planes src{}, dst{};
    if (!resolve_frame(in, src) || !resolve_frame(out, dst))
        return HI_ERR_VGS_BADADDR;
    if (!task.rotate) {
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
    return add_task(hHandle, Task{*pstTask, false, ROTATION_0});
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
    return add_task(hHandle, Task{*pstTask, true, enRotationAngle});
}

HI_S32 HI_MPI_VGS_EndJob(VGS_HANDLE hHandle) {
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

HI_U64 mpp_host_vgs_jobs_done(HI_VOID) {
    return g_done.load();
}

HI_U32 mpp_host_vgs_jobs_open(HI_VOID) {
    Jobs &j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    return static_cast<HI_U32>(j.open.size());
}

}  // extern "C"

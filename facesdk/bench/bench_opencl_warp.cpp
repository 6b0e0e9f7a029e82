// OpenCL (on whatever device the loader finds, pocl here) against the CPU
// warps for the feature model's batches of 8 faces: eight affine patches of
// a face crop, then the perspective correction of the eight patches.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "opencl/opencl_warp.h"
#include "image/warp.h"

namespace {

constexpr int kN = 8, kSide = 72, kStep = 96;
constexpr size_t kOut = size_t(kN) * 3 * kSide * kStep;

struct Crop {
    int rows = 144, cols = 144, step = 160;
    std::vector<unsigned char> bytes;
    std::vector<AffineMatrix> mats;
    hiSVP_IMAGE_S image{};
    Crop() : bytes(size_t(160) * 144 * 3) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>((i * 31 + i / 160 * 7) & 0xFF);
        for (int n = 0; n < kN; ++n) {
            const float a = 0.8f * std::cos(0.1f * n), b = 0.8f * std::sin(0.1f * n);
            mats.emplace_back(a, -b, 36 - a * 72 + b * 72, b, a, 36 - b * 72 - a * 72);
        }
        for (int c = 0; c < 3; ++c) {
            image.au64VirAddr[c] = reinterpret_cast<uintptr_t>(bytes.data() + size_t(c) * rows * step);
            image.au32Stride[c] = step;
        }
        image.u32Width = cols;
        image.u32Height = rows;
        image.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    }
};

hiSVP_BLOB_S patch_blob(unsigned char *base, int item) {
    hiSVP_BLOB_S b{};
    b.enType = SVP_BLOB_TYPE_U8;
    b.u32Stride = kStep;
    b.u64VirAddr = reinterpret_cast<uintptr_t>(base + size_t(item) * 3 * kSide * kStep);
    b.u32Num = 1;
    b.unShape.stWhc = {kSide, kSide, 3};
    return b;
}

std::vector<int32_t> corrections(int grid) {
    std::vector<int32_t> v(size_t(kN) * 9 * grid * grid);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int32_t>((i * 2654435761u) % 8192) - 4096;
    return v;
}

void BM_AffineOpenCL(benchmark::State &state) {
    Crop crop;
    std::vector<unsigned char> out(kOut);
    warpTrans_cl st;
    if (affine_cl_initialze(&st, reinterpret_cast<unsigned long>(out.data())) != CL_SUCCESS) {
        state.SkipWithError("no OpenCL device");
        affine_cl_release(&st);
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(affine_cl_process(&st, crop.bytes.data(), crop.rows, crop.cols, crop.step, crop.mats.data()));
    affine_cl_release(&st);
    state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_AffineOpenCL)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AffineCpu(benchmark::State &state) {
    Crop crop;
    std::vector<unsigned char> out(kOut);
    for (auto _ : state) {
        for (int n = 0; n < kN; ++n)
            warp_affine(crop.image, patch_blob(out.data(), n), crop.mats[n], kSide, 3, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_AffineCpu)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PerspectiveOpenCL(benchmark::State &state) {
    const int grid = static_cast<int>(state.range(0));
    std::vector<unsigned char> patches(kOut, 100), out(kOut);
    warpTrans_cl affine, pers;
    if (affine_cl_initialze(&affine, reinterpret_cast<unsigned long>(patches.data())) != CL_SUCCESS ||
        perspective_cl_initialze(&pers, &affine, reinterpret_cast<unsigned long>(out.data()), grid) != CL_SUCCESS) {
        state.SkipWithError("no OpenCL device");
    } else {
        auto corr = corrections(grid);
        std::vector<int32_t *> q(kN);
        for (int n = 0; n < kN; ++n)
            q[n] = corr.data() + size_t(n) * 9 * grid * grid;
        for (auto _ : state)
            benchmark::DoNotOptimize(perspective_cl_process(&pers, q.data()));
        state.SetItemsProcessed(state.iterations() * kN);
    }
    affine_cl_release(&affine);
    perspective_cl_release(&pers);
}
BENCHMARK(BM_PerspectiveOpenCL)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PerspectiveCpu(benchmark::State &state) {
    const int grid = static_cast<int>(state.range(0));
    std::vector<unsigned char> patches(kOut, 100), out(kOut);
    auto corr = corrections(grid);
    for (auto _ : state) {
        for (int n = 0; n < kN; ++n)
            pers2blobs(patch_blob(patches.data(), n), patch_blob(out.data(), n), corr.data() + size_t(n) * 9 * grid * grid,
                       nullptr, grid, 3, 0, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_PerspectiveCpu)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

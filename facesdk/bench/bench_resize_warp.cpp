// Fixed-point byte resize beside cv::resize on the same sizes, and the CPU
// warp of 8 faces into 72 × 72 × 3 blobs.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/resize.h"
#include "image/warp.h"

namespace {

struct Sizes {
    int src_w, src_h, dst_w, dst_h;
};
const Sizes kSizes[] = {{1920, 1080, 1024, 576}, {200, 240, 64, 64}, {120, 120, 160, 160}};

void Args(benchmark::internal::Benchmark *b) {
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i) b->Arg(static_cast<int>(i));
}

void BM_FixedResize(benchmark::State &state, daxcv::ResizeKernel kernel) {
    const Sizes &s = kSizes[state.range(0)];
    cv::Mat src(s.src_h, s.src_w, CV_8UC1), dst(s.dst_h, s.dst_w, CV_8UC1);
    cv::randu(src, 0, 256);
    daxcv::BytePlane sp{src.data, size_t(s.src_h), size_t(s.src_w), src.step[0]};
    daxcv::BytePlane dp{dst.data, size_t(s.dst_h), size_t(s.dst_w), dst.step[0]};
    daxcv::ResizeTables tabs;
    daxcv::build_tabs_linear_8u(sp, dp, tabs);
    for (auto _ : state) {
        daxcv::resize_linear_8u(sp, dp, tabs, kernel);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetLabel(std::to_string(s.src_w) + "x" + std::to_string(s.src_h) + "->" +
                   std::to_string(s.dst_w) + "x" + std::to_string(s.dst_h));
}

// threads: 0 leaves OpenCV's default pool, 1 runs it on the calling thread
// like the fixed-point resize.
void BM_OpenCVResize(benchmark::State &state, int threads) {
    const int saved = cv::getNumThreads();
    if (threads > 0)
        cv::setNumThreads(threads);
    const Sizes &s = kSizes[state.range(0)];
    cv::Mat src(s.src_h, s.src_w, CV_8UC1), dst(s.dst_h, s.dst_w, CV_8UC1);
    cv::randu(src, 0, 256);
    for (auto _ : state) {
        cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(dst.data);
    }
    cv::setNumThreads(saved);
    state.SetLabel(std::to_string(s.src_w) + "x" + std::to_string(s.src_h) + "->" +
                   std::to_string(s.dst_w) + "x" + std::to_string(s.dst_h));
}

BENCHMARK_CAPTURE(BM_FixedResize, vector, daxcv::ResizeKernel::Vector)->Apply(Args);
BENCHMARK_CAPTURE(BM_FixedResize, scalar, daxcv::ResizeKernel::Scalar)->Apply(Args);
BENCHMARK_CAPTURE(BM_OpenCVResize, pool, 0)->Apply(Args);
BENCHMARK_CAPTURE(BM_OpenCVResize, one_thread, 1)->Apply(Args);

// Eight faces of a 1920 × 1080 planar picture into eight 72 × 72 × 3 items.
void BM_WarpEightFaces(benchmark::State &state) {
    const int W = 1920, H = 1080;
    std::vector<cv::Mat> planes(3);
    hiSVP_IMAGE_S img{};
    for (int i = 0; i < 3; ++i) {
        planes[i].create(H, W, CV_8UC1);
        cv::randu(planes[i], 0, 256);
        img.au64VirAddr[i] = reinterpret_cast<uintptr_t>(planes[i].data);
        img.au32Stride[i] = W;
    }
    img.u32Width = W;
    img.u32Height = H;
    const uint32_t stride = 96;
    std::vector<uint8_t> mem(static_cast<size_t>(stride) * 72 * 3 * 8);
    for (auto _ : state) {
        for (int k = 0; k < 8; ++k) {
            hiSVP_BLOB_S blob{};
            blob.u32Stride = stride;
            blob.u64VirAddr = reinterpret_cast<uintptr_t>(mem.data() + static_cast<size_t>(k) * stride * 72 * 3);
            blob.u32Num = 1;
            blob.unShape.stWhc = {72, 72, 3};
            const Point2f c{200.0f + 180 * k, 500};
            AffineMatrix M = AffineMatrix::make_rotation(c, 0.1f * k, 1.0f / 2.2f);
            warp_affine(img, blob, getWarpMat(blob, M * 1.0f, c, k % 2 == 1, 0, 0), 72, 3, nullptr);
        }
        benchmark::DoNotOptimize(mem.data());
    }
}
BENCHMARK(BM_WarpEightFaces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

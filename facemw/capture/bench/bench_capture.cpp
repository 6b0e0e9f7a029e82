// Capture engine benchmark: 16 video channels of 1920x1080 NV21 frames
// through feed -> result -> post filter on the stand-in face pipeline (face
// mode 5: frames scaled by VGS to 1024x576). Reports throughput, median and
// 99th-percentile latency, heap allocations per frame in the steady state,
// and the ratio to a reference measured in the same run (copying each frame
// once, the least a per-frame pass over the picture costs).
#include "hi3559_capture.h"

#include "bench_feature_model.h"

#include "hi_mpp_host_vb.h"
#include "mpi_sys.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// The replacements below forward to these glibc entry points. Calling plain malloc from inside
// malloc would come straight back to the replacement and recurse without end.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static std::atomic<bool> g_counting{false};
// g_allocs counts every thread, the face pipeline's included; g_caller_allocs counts just those
// made while t_caller is set on the calling thread.
static std::atomic<uint64_t> g_allocs{0}, g_caller_allocs{0};
// Set on the channel threads while they feed, fetch and post-filter.
static thread_local bool t_caller = false;
// Runs inside the allocator, so nothing here may allocate or it would call itself. Relaxed order
// is enough because the totals are read after the channel threads are joined.
static void count() {
    if (!g_counting.load(std::memory_order_relaxed))
        return;
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (t_caller)
        g_caller_allocs.fetch_add(1, std::memory_order_relaxed);
}
extern "C" void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t s) {
    count();
    return __libc_calloc(n, s);
}
// A realloc counts as one allocation even when the block grows in place. free is not replaced,
// since the blocks still come from the glibc heap.
extern "C" void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}

namespace {

using Clock = std::chrono::steady_clock;
// The rings hold 16 x 24 = 384 frames of 3,110,400 bytes, about 1.2 GB of MMZ memory, so raising
// kRing or the frame size is costly.
constexpr int kChannels = 16, kW = 1920, kH = 1080, kRing = 24;

struct ChipFrame {
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    VIDEO_FRAME_INFO_S user{};
};

// One block holds both planes: 1920 x 1080 = 2,073,600 luma bytes, then 1,036,800 interleaved
// chroma bytes. The caller owns the block and must free it through phys and virt.
ChipFrame make_frame(uint8_t seed) {
    ChipFrame f;
    const HI_U32 size = kW * kH * 3 / 2;
    if (HI_MPI_SYS_MmzAlloc_Cached(&f.phys, &f.virt, "bench", nullptr, size) != 0)
        std::abort();
    auto *p = static_cast<uint8_t *>(f.virt);
    for (HI_U32 i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>(i * 13 + seed);
    VIDEO_FRAME_S &v = f.user.stVFrame;
    v.u32Width = kW;
    v.u32Height = kH;
    v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    v.u32Stride[0] = v.u32Stride[1] = kW;
    v.u64PhyAddr[0] = f.phys;
    // The chroma plane starts at offset 2,073,600 in both address spaces, so the physical and
    // virtual addresses must be moved together.
    v.u64PhyAddr[1] = f.phys + static_cast<HI_U64>(kW) * kH;
    v.u64VirAddr[0] = reinterpret_cast<HI_U64>(p);
    v.u64VirAddr[1] = reinterpret_cast<HI_U64>(p + kW * kH);
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    // The sixth frame of each channel ends the warm-up that main waits for below, so the argument
    // has to be at least 6.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
    SDK_LAYER0_VB_POOL_CFG_ST pools{};
    pools.pool_count = 2;
    pools.pool[0] = {1024, 576, 0, 150, 0};
    pools.pool[1] = {1024, 576, 0, 8, 0};
    if (sdk_layer0_vb_pool_mgr_init(&pools) != 0)
        return 1;
    HI3559_CAPTURE_INIT_ST init{1, 2, 1, kChannels, 1};
    if (hi3559_capture_init(kChannels + 2, &init) != 0)
        return 1;
    HI3559_CAPTURE_CFG_ST cfg{};
    cfg.capture_mode = 1;
    cfg.crop_scale = 1;
    cfg.frame_hold = 20;
    cfg.det_config.detect_threshold = 0.5f;
    cfg.det_config.postfilter_threshold = 0.5f;
    cfg.det_config.use_face_head = 5;
    cfg.feat_config.feature_size = 512;
    const std::string model = make_feature_model();
    if (model.empty()) {
        std::fprintf(stderr, "cannot make the feature model (nnie_pack, model_cipher)\n");
        return 1;
    }
    // The configuration borrows the characters of model, which therefore has to stay alive and
    // unchanged while cfg is used.
    cfg.feat_config.model_path = model.c_str();
    cfg.feat_config.dev_type = 0;  // maps to the SDK's device 1
    cfg.det_config.dev_type = 0;
    cfg.face_attr_config.dev_type = 0;
    cfg.iou_track_config = {0.3f, 0.7f, 1, 1, 10, 20, 0.5f};
    cfg.opt_config.channel_num = kChannels;
    cfg.opt_config.do_ioutrack = 1;
    cfg.opt_config.do_poseblur = 1;
    cfg.opt_config.top_k = 1;
    cfg.opt_config.frame_interval = 1;
    cfg.opt_config.face_sum = 1;
    HI3559_THRESHOLD_CFG_ST th{0, 0, 5000, 12, {0, 0, 1000}};
    std::vector<int> keys(kChannels);
    for (int c = 0; c < kChannels; ++c)
        if (hi3559_capture_create(&cfg, nullptr, &th, &keys[c], HI3559_CTX_VIDEO) != 0) {
            std::fprintf(stderr, "create failed\n");
            return 1;
        }
    std::vector<std::vector<ChipFrame>> rings(kChannels);
    // The seed varies with channel and slot, for example 1 * 31 + 2 = 33, and wraps at 256.
    for (int c = 0; c < kChannels; ++c)
        for (int i = 0; i < kRing; ++i)
            rings[c].push_back(make_frame(static_cast<uint8_t>(c * 31 + i)));

    std::vector<std::vector<double>> latency(kChannels);
    std::atomic<int> warm{0};
    auto run = [&](int c) {
        // Both records are made once per thread, before the warm-up ends, so they add nothing to
        // the steady-state count.
        auto info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
        auto out = std::make_unique<HI3559_CAPTURE_RESULT_S>();
        for (int i = 0; i < frames; ++i) {
            // Raised at the start of the sixth frame, when this channel has five frames behind it.
            if (i == 5)
                warm++;
            ChipFrame &f = rings[c][i % kRing];
            HI3559_IMAGE_INFO_ST in{};
            // Ids start at 1, and the same id is passed to the result call below to fetch the
            // result of this frame.
            in.frame_id = static_cast<uint64_t>(i + 1);
            in.format = 6;
            in.width = kW;
            in.height = kH;
            in.video_frame = reinterpret_cast<uint64_t>(&f.user);
            HI3559_FEED_IMAGE_ST img{};
            img.format = 6;
            img.width = kW;
            img.height = kH;
            img.stride[0] = img.stride[1] = kW;
            for (int p = 0; p < 2; ++p) {
                img.phy_addr[p] = f.user.stVFrame.u64PhyAddr[p];
                img.vir_addr[p] = f.user.stVFrame.u64VirAddr[p];
            }
            auto t0 = Clock::now();
            t_caller = true;
            int ret;
            // A return of -5 is retried every 200 microseconds. The clock is already running, so
            // this waiting is part of the reported latency.
            while ((ret = hi3559_capture_feed_image(keys[c], &in, &img)) == -5)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            // A failed feed skips the result call. Either failure leaves the frame out of the
            // latency list, and so out of the throughput and per-frame figures.
            if (ret != 0 || hi3559_capture_sync_result(keys[c], info.get(), in.frame_id) != 0) {
                t_caller = false;
                continue;
            }
            hi3559_capture_result_post_filter(keys[c], info.get(), out.get(), 0);
            t_caller = false;
            // The crop buffers belong to the caller after the post filter and are freed here; out
            // is reused for the next frame, which would lose the pointers.
            for (int k = 0; k < out->image_list.count; ++k)
                free(out->image_list.items[k].image.buffer);
            latency[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    };
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int c = 0; c < kChannels; ++c)
        threads.emplace_back(run, c);
    // Counting starts once the slowest channel is warm; faster channels may be well past their
    // sixth frame by then.
    while (warm.load() < kChannels)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t steady_start = g_allocs.load();
    g_counting = true;
    auto steady_t0 = Clock::now();
    for (auto &t : threads)
        t.join();
    // Switched off before the vectors below grow, so that main's own bookkeeping is not counted.
    g_counting = false;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double steady_wall = std::chrono::duration<double>(Clock::now() - steady_t0).count();
    std::vector<double> all;
    // Drops the first five samples of each channel, or all of them if there are fewer. With 60
    // successful frames each, 16 x 55 = 880 samples remain.
    for (auto &l : latency)
        all.insert(all.end(), l.begin() + std::min<size_t>(5, l.size()), l.end());
    std::sort(all.begin(), all.end());
    // With 880 sorted samples the median is index 440 and the 99th percentile index 871.
    const double p50 = all.empty() ? 0 : all[all.size() / 2];
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    const uint64_t allocs = g_allocs.load() - steady_start;
    const double steady_frames = static_cast<double>(all.size());

    // Reference: one copy of each frame.
    std::vector<uint8_t> dst(kW * kH * 3 / 2);
    auto r0 = Clock::now();
    const int ref_frames = 200;
    // The two remainders repeat together every 48 steps, so the copies cycle through 48 different
    // frames.
    for (int i = 0; i < ref_frames; ++i)
        std::memcpy(dst.data(), rings[i % kChannels][i % kRing].virt, dst.size());
    const double ref_ms = std::chrono::duration<double, std::milli>(Clock::now() - r0).count() / ref_frames;

    std::printf("capture engine, %d channels of %dx%d, %d frames each (%.1f s)\n", kChannels, kW, kH, frames, wall);
    std::printf("throughput: %.1f frames/s in the steady state\n", steady_frames / steady_wall);
    std::printf("latency feed->post filter: median %.2f ms, p99 %.2f ms\n", p50, p99);
    std::printf("heap allocations per frame (steady state): %.2f in the whole process (face pipeline included), "
                "%.2f on the feeding threads (feed, fetch, post filter; crops excluded: none were cut)\n",
                steady_frames > 0 ? static_cast<double>(allocs) / steady_frames : 0.0,
                steady_frames > 0 ? static_cast<double>(g_caller_allocs.load()) / steady_frames : 0.0);
    std::printf("reference (copy of one frame): %.3f ms; median latency / reference = %.1f\n", ref_ms,
                ref_ms > 0 ? p50 / ref_ms : 0.0);
    // Contexts go first, then the engine and its pools. The frames are freed last, because the
    // engine was given their addresses.
    for (int c = 0; c < kChannels; ++c)
        hi3559_capture_destory(keys[c]);
    hi3559_capture_deinit();
    sdk_layer0_vb_pool_mgr_deinit();
    for (auto &ring : rings)
        for (auto &f : ring)
            HI_MPI_SYS_MmzFree(f.phys, f.virt);
    return 0;
}

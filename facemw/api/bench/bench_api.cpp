// API benchmark: 16 video channels of 1920x1080 NV21 frames through
// dqvl1_put_frame / dqvl1_wait_result (a producer and a consumer thread per
// channel) on the stand-in face pipeline. Reports the cost of the two calls
// in microseconds, the end-to-end latency from put to the frame's result,
// and the ratio of the put cost to a reference measured in the same run
// (building the frame record and copying it once).
#include "dqvl1_capture.h"

#include "bench_feature_model.h"
#include "hi_comm_video.h"
#include "mpi_sys.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Measures the frame interface under load, with one producer and one consumer thread per channel
// sharing a handle. Each producer sends numbered frames from a ring of buffers filled beforehand,
// and the consumer matches results to send times by frame id. The newest id seen by the consumer
// holds the producer back, so a buffer is not refilled while its frame may be in use. Samples stay
// local to a channel until it ends and are then merged under a lock. Handles, SDK and buffers are
// released in that order at the end.
constexpr int kChannels = 16, kW = 1920, kH = 1080, kRing = 24;

// One frame buffer with its descriptor. user_addr holds the address of user in this same object,
// so a ChipFrame must not move once it is filled in.
struct ChipFrame {
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    VIDEO_FRAME_INFO_S user{};
    uint64_t user_addr = 0;
};

// Takes a copy because it sorts. The index is n x p rounded down and held to the last element:
// four samples at 0.5 give index 2, the upper of the middle two. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p))];
}

}  // namespace

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
    DQVL1_SDK_PARAM_ST param{0, 1, 0, 1};
    if (dqvl1_init_sdk(&param) != 0)
        return 1;
    // Must outlive the handle set-up below, which passes a pointer into this string.
    const std::string model = make_feature_model();
    if (model.empty())
        return 1;
    std::vector<DQVL1_HANDLE_INFO *> handles(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        DQVL1_CAPTURE_CFG_ST cfg{};
        cfg.min_face = 40;
        cfg.yaw_th = 90;
        cfg.pitch_th = 90;
        cfg.blur_th = 1;
        cfg.crop_scale = 1;
        cfg.model_path = model.c_str();
        cfg.frame_width = kW;
        cfg.frame_height = kH;
        // The producer's window further down, kRing - 4, comes to the same 20 frames.
        cfg.max_cached_frames = 20;
        int32_t mode = 1;
        if (dqvl1_init_handle(&mode, &cfg, &handles[c]) != 0) {
            std::fprintf(stderr, "handle %d failed\n", c);
            return 1;
        }
    }
    std::vector<std::vector<ChipFrame>> rings(kChannels, std::vector<ChipFrame>(kRing));
    for (auto &ring : rings)
        for (auto &f : ring) {
            // NV21 takes a full-size luma plane plus half as much chroma: 1920 x 1080 x 3 / 2 =
            // 3110400 bytes. With 384 buffers that is about 1.2 GB in all.
            HI_MPI_SYS_MmzAlloc_Cached(&f.phys, &f.virt, "bench", nullptr, kW * kH * 3 / 2);
            std::memset(f.virt, 90, kW * kH * 3 / 2);
            VIDEO_FRAME_S &v = f.user.stVFrame;
            v.u32Width = kW;
            v.u32Height = kH;
            v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
            v.u32Stride[0] = v.u32Stride[1] = kW;
            v.u64PhyAddr[0] = f.phys;
            // The chroma plane follows the luma plane directly, 2073600 bytes in, for both the
            // physical and the virtual address.
            v.u64PhyAddr[1] = f.phys + static_cast<HI_U64>(kW) * kH;
            v.u64VirAddr[0] = reinterpret_cast<HI_U64>(f.virt);
            v.u64VirAddr[1] = reinterpret_cast<HI_U64>(static_cast<uint8_t *>(f.virt) + kW * kH);
            // Valid because the rings already have their final size; growing them later would
            // leave this address dangling.
            f.user_addr = reinterpret_cast<uint64_t>(&f.user);
        }
    std::mutex stats_mutex;
    std::vector<double> put_us, wait_us, latency_ms;
    // Runs as the producer thread of channel c and starts the consumer itself. The consumer uses
    // these locals by reference, so it must be joined before they go out of scope.
    auto channel = [&](int c) {
        // One extra slot, because frame ids start at 1.
        std::vector<Clock::time_point> put_at(static_cast<size_t>(frames) + 1);
        // Holds the id of the latest frame whose result arrived, 0 before the first.
        std::atomic<int> next_free{0};
        std::atomic<bool> done{false};
        std::vector<double> my_put, my_wait, my_latency;
        std::thread consumer([&] {
            auto last = Clock::now();
            // Goes on after the last put until 500 ms pass without a result, so that late results
            // are still counted.
            while (!done || Clock::now() - last < std::chrono::milliseconds(500)) {
                DQVL1_CAPTURE_RESULT_ST *r = nullptr;
                auto t0 = Clock::now();
                int ret = dqvl1_wait_result(handles[c], &r);
                if (ret != 0) {
                    // Calls that bring no result are left out of the wait figures.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                my_wait.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                last = Clock::now();
                // Keeps a frame id outside the sent range from indexing put_at.
                if (r->frame_id >= 1 && r->frame_id <= static_cast<uint64_t>(frames)) {
                    my_latency.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - put_at[r->frame_id]).count());
                    next_free = static_cast<int>(r->frame_id);
                }
                // r must not be read after this, so the id is stored first.
                dqvl1_delete(r);
            }
        });
        for (int i = 1; i <= frames; ++i) {
            // With a latest result of 10, frame 29 may go out and frame 30 waits. Frame 29 reuses
            // the slot of frame 5, well behind that result.
            while (i - next_free.load() >= kRing - 4)  // keep the ring's frames out of reach of reuse
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ChipFrame &f = rings[c][i % kRing];
            DQVL1_FRAME_ST fr{};
            fr.video_frame = &f.user_addr;
            fr.u.pitch[0] = fr.u.pitch[1] = kW;
            fr.phy_addr[0] = f.user.stVFrame.u64PhyAddr[0];
            fr.phy_addr[1] = f.user.stVFrame.u64PhyAddr[1];
            fr.vir_addr[0] = f.user.stVFrame.u64VirAddr[0];
            fr.vir_addr[1] = f.user.stVFrame.u64VirAddr[1];
            fr.width = kW;
            fr.height = kH;
            fr.frame_id = static_cast<uint64_t>(i);
            int ret;
            for (;;) {
                // Taken anew on each try, so neither the put cost nor the latency includes the
                // time spent waiting on -10.
                put_at[i] = Clock::now();
                ret = dqvl1_put_frame(handles[c], &fr);
                // Only -10 is retried; any other code ends the loop, and only 0 is counted as a
                // sample.
                if (ret != -10)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            if (ret == 0)
                my_put.push_back(std::chrono::duration<double, std::micro>(Clock::now() - put_at[i]).count());
        }
        done = true;
        consumer.join();
        std::lock_guard<std::mutex> lock(stats_mutex);
        put_us.insert(put_us.end(), my_put.begin(), my_put.end());
        wait_us.insert(wait_us.end(), my_wait.begin(), my_wait.end());
        latency_ms.insert(latency_ms.end(), my_latency.begin(), my_latency.end());
    };
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kChannels; ++c)
        threads.emplace_back(channel, c);
    for (auto &t : threads)
        t.join();
    // Includes the closing 500 ms of silence in each consumer, so it is longer than the pure
    // transfer time.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Reference: the frame record built and one frame copied.
    std::vector<uint8_t> copy(kW * kH * 3 / 2);
    auto r0 = Clock::now();
    // The two remainders go through 48 different buffers before repeating, so the source changes
    // with every copy. The result is a mean, while the put cost set against it is a median.
    for (int i = 0; i < 100; ++i)
        std::memcpy(copy.data(), rings[i % kChannels][i % kRing].virt, copy.size());
    const double ref_us = std::chrono::duration<double, std::micro>(Clock::now() - r0).count() / 100;
    std::printf("dqvl1 API, %d channels of %dx%d, %d frames each (%.1f s)\n", kChannels, kW, kH, frames, wall);
    std::printf("dqvl1_put_frame: median %.1f us, p99 %.1f us (%zu calls)\n", percentile(put_us, 0.5),
                percentile(put_us, 0.99), put_us.size());
    std::printf("dqvl1_wait_result (with a result): median %.1f us, p99 %.1f us (%zu calls)\n",
                percentile(wait_us, 0.5), percentile(wait_us, 0.99), wait_us.size());
    std::printf("end to end put -> result: median %.2f ms, p99 %.2f ms\n", percentile(latency_ms, 0.5),
                percentile(latency_ms, 0.99));
    std::printf("reference (copy of one frame): %.1f us; median put / reference = %.2f\n", ref_us,
                ref_us > 0 ? percentile(put_us, 0.5) / ref_us : 0.0);
    for (auto *h : handles)
        dqvl1_release_handle(h);
    dqvl1_deinit_sdk();
    // Freed last, since the frames handed to the SDK point into this memory.
    for (auto &ring : rings)
        for (auto &f : ring)
            HI_MPI_SYS_MmzFree(f.phys, f.virt);
    return 0;
}

// Test support for the pipeline tests: NV21 frames in chip memory whose first
// luma row carries the boxes a scripted detector reports for them.
#pragma once

#include "pipeline/pipeline_detector.h"
#include "hi_mpp_host.h"
#include "mpi_sys.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

// An NV21 frame (two planes back to back, stride = width) in chip memory.
class ChipFrame {
public:
    ChipFrame(uint32_t width, uint32_t height) {
        // NV21 takes one and a half bytes per pixel, a full luma plane and half as many chroma
        // bytes: 64 x 64 gives 4096 + 2048 = 6144. Width and height should be even, or the halves
        // here and in the chroma loop round down.
        bytes_ = width * height * 3 / 2;
        HI_VOID *virt = nullptr;
        // A throw here leaves the constructor, so the destructor does not run and there is no
        // block to give back.
        if (HI_MPI_SYS_MmzAlloc_Cached(&phys_, &virt, nullptr, nullptr, bytes_) != 0)
            throw std::runtime_error("no chip memory for a test frame");
        virt_ = static_cast<uint8_t *>(virt);
        image_ = hiSVP_IMAGE_S{};
        // Plane 0 is luma and plane 1 the interleaved chroma, which starts width * height bytes
        // later. The physical and virtual addresses describe the same memory and must move by the
        // same offset.
        for (int k = 0; k < 2; ++k) {
            image_.au64PhyAddr[k] = phys_ + static_cast<uint64_t>(k) * width * height;
            image_.au64VirAddr[k] = reinterpret_cast<uintptr_t>(virt_) + static_cast<uint64_t>(k) * width * height;
            image_.au32Stride[k] = width;
        }
        image_.u32Width = width;
        image_.u32Height = height;
        image_.enType = SVP_IMAGE_TYPE_YUV420SP;
        // A pattern that differs in every pixel of a crop.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                virt_[y * width + x] = static_cast<uint8_t>((x * 7 + y * 13) & 0xFF);
        // Chroma has half the rows but the same bytes per row. Its factors and offset differ from
        // luma's, so the planes do not start alike: 0 for luma, 17 for chroma.
        for (uint32_t y = 0; y < height / 2; ++y)
            for (uint32_t x = 0; x < width; ++x)
                virt_[width * height + y * width + x] = static_cast<uint8_t>((x * 3 + y * 5 + 17) & 0xFF);
        // This has to follow the pattern loops, which would overwrite the header in row 0. It also
        // flushes the whole frame, pattern included.
        set_boxes({}, 0);
    }
    // A copy would free the same block a second time in its destructor.
    ChipFrame(const ChipFrame &) = delete;
    ChipFrame &operator=(const ChipFrame &) = delete;
    ~ChipFrame() { HI_MPI_SYS_MmzFree(phys_, virt_); }

    // Row 0 of the luma plane: box count, a 16-bit tag, then x1, y1, x2, y2
    // per box as 16-bit words.
    void set_boxes(const std::vector<Rect> &boxes, uint16_t tag) {
        // The boxes must fit the first row: 3 + 8 * n bytes, so a row of 64 holds seven. The count
        // is one byte, which caps it at 255.
        uint8_t *row = virt_;
        row[0] = static_cast<uint8_t>(boxes.size());
        std::memcpy(row + 1, &tag, 2);
        for (size_t i = 0; i < boxes.size(); ++i) {
            // Fractions are dropped, so a box set at 10.7 is reported at 10.
            const uint16_t v[4] = {static_cast<uint16_t>(boxes[i].x1), static_cast<uint16_t>(boxes[i].y1),
                                   static_cast<uint16_t>(boxes[i].x2), static_cast<uint16_t>(boxes[i].y2)};
            // Words start at odd offsets such as 3 and 11, so they are copied bytewise instead of
            // through a uint16_t pointer.
            std::memcpy(row + 3 + i * 8, v, 8);
        }
        // The mapping is cached; without the flush, a reader using the physical address could see
        // old bytes.
        HI_MPI_SYS_MmzFlushCache(phys_, virt_, bytes_);
    }

    hiSVP_IMAGE_S &image() { return image_; }
    const uint8_t *luma() const { return virt_; }
    const uint8_t *chroma() const { return virt_ + image_.u32Width * image_.u32Height; }

private:
    HI_U64 phys_ = 0;
    uint8_t *virt_ = nullptr;
    uint32_t bytes_ = 0;
    hiSVP_IMAGE_S image_{};
};

// Reads back the tag that set_boxes stored in bytes 1 and 2, through the virtual address, so the
// frame must still be alive.
inline uint16_t frame_tag(const hiSVP_IMAGE_S &image) {
    uint16_t tag = 0;
    std::memcpy(&tag, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(image.au64VirAddr[0])) + 1, 2);
    return tag;
}

// Shared state of the scripted detectors of one pipeline: what each detector
// saw, and a gate that can hold detector 0 or 1 before its run.
struct DetectorScript {
    // Guards everything below except the two atomic counters.
    std::mutex mutex;
    std::condition_variable cv;
    bool gate_open[2] = {true, true};
    std::vector<uint16_t> seen[2];
    // Keeps the grouping that `seen` flattens: runs over tags {1, 2} and {3} give seen {1, 2, 3}
    // but batches {{1, 2}, {3}}.
    std::vector<std::vector<uint16_t>> batches[2];
    std::atomic<int> runs{0};
    std::atomic<int> images{0};
    size_t largest_batch = 0;
    float threshold = -1.0f;
    // What each detector saw is kept for the tests; long runs turn it off.
    bool keep_history = true;

    // Holds only runs that have not passed the gate yet; one already past it finishes.
    void close(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        gate_open[index] = false;
    }
    void open(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        gate_open[index] = true;
        // Both detectors wait on one condition variable, so waking a single waiter could pick the
        // one whose gate is still closed.
        cv.notify_all();
    }
    std::vector<uint16_t> seen_by(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        return seen[index];
    }
    std::vector<std::vector<uint16_t>> batches_of(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        return batches[index];
    }
};

class ScriptedDetector : public PipelineDetector {
public:
    ScriptedDetector(int index, DetectorScript &script) : index_(index), script_(script) {}
    void set_config(const DetectorConfig &config) override {
        std::lock_guard<std::mutex> lock(script_.mutex);
        script_.threshold = config.detect_threshold;
    }
    // `out` must already hold an entry per image, since results are stored by index.
    void detect(std::vector<hiSVP_IMAGE_S> &images, std::vector<std::vector<DenseBoxRect>> &out) override {
        {
            std::unique_lock<std::mutex> lock(script_.mutex);
            // Waiting releases the mutex, so a test can still read the history or open the gate.
            // Nothing is recorded until the gate opens.
            script_.cv.wait(lock, [&] { return script_.gate_open[index_]; });
            std::vector<uint16_t> batch;
            for (auto &image : images)
                batch.push_back(frame_tag(image));
            if (script_.keep_history) {
                script_.seen[index_].insert(script_.seen[index_].end(), batch.begin(), batch.end());
                script_.batches[index_].push_back(batch);
            }
            if (images.size() > script_.largest_batch)
                script_.largest_batch = images.size();
        }
        // Counted after the gate, so a held detector does not show up as a run.
        script_.runs++;
        script_.images += static_cast<int>(images.size());
        for (size_t i = 0; i < images.size(); ++i) {
            const uint8_t *row = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(images[i].au64VirAddr[0]));
            out[i].clear();
            for (int b = 0; b < row[0]; ++b) {
                uint16_t v[4];
                std::memcpy(v, row + 3 + b * 8, 8);
                DenseBoxRect box{};
                box.rect = Rect{float(v[0]), float(v[1]), float(v[2]), float(v[3]), 0.9f};
                box.head_rect = box.rect;
                out[i].push_back(box);
            }
        }
    }
    // Scales all four edges but clips only the right and bottom ones: with r = 2 and width 100, x
    // from 30 to 60 becomes 60 to 100. Height comes before width in the parameters.
    void apply_ratio(std::vector<DenseBoxRect> &boxes, float r, uint64_t height, uint64_t width) override {
        for (auto &b : boxes)
            for (Rect *rect : {&b.rect, &b.head_rect}) {
                rect->x1 *= r;
                rect->y1 *= r;
                rect->x2 = std::min(rect->x2 * r, float(width));
                rect->y2 = std::min(rect->y2 * r, float(height));
            }
    }

private:
    int index_;
    DetectorScript &script_;
};

// The factory and its detectors keep a reference to the script, which must outlive them.
inline DetectorFactory scripted_factory(DetectorScript &script) {
    return [&script](int index, const DetectorConfig &) -> std::unique_ptr<PipelineDetector> {
        return std::unique_ptr<PipelineDetector>(new ScriptedDetector(index, script));
    };
}

// Where finished work leaves the pipeline: SequenceResultBuffer hands records
// out in the order the stages finished them, and ThreadPool_Result is the
// staging area that owns every array a caller's result record points into.
#pragma once

#include "pipeline/buffer_sync.h"
#include "facesdk_records.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

// Bounded list of finished records, plus the bookkeeping list of sequence ids
// recorded at submission (one removed per record handed out, never compared).
template <typename T, size_t N>
class SequenceResultBuffer {
public:
    SequenceResultBuffer() = default;
    SequenceResultBuffer(const SequenceResultBuffer &) = delete;
    SequenceResultBuffer &operator=(const SequenceResultBuffer &) = delete;

    // Adds a finished record as the newest; waits while N are held.
    void producer(std::unique_ptr<T> record) {
        dqf::BufferLock lock(sync_);
        while (results_.size() >= capacity_)
            sync_.wait_not_full();
        results_.push_back(std::move(record));
        sync_.signal_not_empty();
    }

    void record_sequuence_id(uint64_t id) {
        dqf::BufferLock lock(sync_);
        sequence_ids_.push_back(id);
    }

    // The oldest record, waiting while none is held; null once run out and empty.
    std::unique_ptr<T> consume_sequuence() { return inner_consume_sequuence(true, true); }
    // The oldest record or null at once; the argument has no effect.
    std::unique_ptr<T> consume_sequuence_noblock(bool flag) { return inner_consume_sequuence(false, flag); }

    std::unique_ptr<T> inner_consume_sequuence(bool block, bool /*unused*/) {
        dqf::BufferLock lock(sync_);
        if (results_.empty()) {
            if (!block || runout_)
                return nullptr;
            while (results_.empty()) {
                sync_.wait_not_empty();
                if (runout_ && results_.empty())
                    return nullptr;
            }
        }
        std::unique_ptr<T> record = std::move(results_.front());
        results_.pop_front();
        if (!sequence_ids_.empty())
            sequence_ids_.pop_front();
        sync_.signal_not_full();
        return record;
    }

    bool is_empty() {
        dqf::BufferLock lock(sync_);
        return results_.empty();
    }
    int32_t size() {
        dqf::BufferLock lock(sync_);
        return static_cast<int32_t>(results_.size());
    }
    // Number of recorded ids not yet matched by a handed-out record.
    int32_t sequence_count() {
        dqf::BufferLock lock(sync_);
        return static_cast<int32_t>(sequence_ids_.size());
    }

    void set_runout() {
        dqf::BufferLock lock(sync_);
        runout_ = true;
    }
    void invoke_all() {
        dqf::BufferLock lock(sync_);
        sync_.broadcast_all();
    }

private:
    std::list<std::unique_ptr<T>> results_;
    std::list<uint64_t> sequence_ids_;
    dqf::BufferSync sync_;
    bool runout_ = false;
    const uint64_t capacity_ = N;
};

// Result staging area: owns the arrays of one result family. Each result call
// refills it, so what a caller was pointed at stays valid until the next call
// on the same area.
struct ThreadPool_Result {
    std::vector<std::vector<float>> float_features;
    std::vector<float *> float_feature_pointers;   // into float_features
    std::vector<std::vector<int8_t>> int8_features;  // kept empty
    std::vector<int8_t *> int8_feature_pointers;   // kept empty
    std::vector<uint64_t> feature_image_ids;
    std::vector<IouTrackerResult> tracks;
    std::vector<PoseBlurResult> poseblurs;
    std::vector<uint64_t> held_frame_ids;
    std::vector<FaceAttrResult> attrs;
    std::vector<float> liveness_scores;
    uint64_t channel = 0;
    uint64_t frame_id = 0;
    uint64_t reserved[2] = {0, 0};

    ThreadPool_Result() = default;
    // Copies every array; the copy's feature pointers point into its own copy.
    ThreadPool_Result(const ThreadPool_Result &other);
    // Takes the arrays over and leaves the source's arrays empty.
    ThreadPool_Result(ThreadPool_Result &&other) noexcept;
    ThreadPool_Result &operator=(const ThreadPool_Result &other);
    ThreadPool_Result &operator=(ThreadPool_Result &&other) noexcept;
    ~ThreadPool_Result() = default;

    // Empties every array and zeroes the words.
    void clear();
    // Appends one feature vector (copied) with the frame id it came from.
    void add_feature(const float *values, size_t count, uint64_t image_id);
    // Points out's arrays and counts into this area and copies channel and
    // frame id; empty arrays give null. out.kind is left to the caller.
    void export_to(ThreadPoolResult &out);

private:
    void rebuild_pointers();
    void take_from(ThreadPool_Result &other) noexcept;
};

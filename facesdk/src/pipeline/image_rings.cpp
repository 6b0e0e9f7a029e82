// Producer and consumer functions of the two image hand-over rings.
#include "pipeline/image_rings.h"

#include "support/fatal.h"

namespace {
// Passes image pairs between threads through fixed circular buffers, each guarded by one mutex and
// two condition variables. Producers sleep while the ring is full and consumers while it is empty,
// and each side wakes one sleeper of the other after changing the count. The descriptor ring can
// also be ended, which its consumers learn from an entry numbered -1; the matrix ring keeps its
// consumers waiting until a pair arrives.
constexpr const char *kSource = "src/common/common";
}

void producer(image_buffer *buffer, ImageRingEntry entry) {
    if (!buffer) {
        dqf::report_error(kSource, __LINE__, __func__);
        return;
    }
    std::unique_lock<std::mutex> lock(buffer->lock);
    buffer->not_full.wait(lock, [buffer] { return buffer->count < image_buffer::kSlots; });
    buffer->slots[buffer->write_index] = entry;
    buffer->count += 1;
    // Wraps after the last slot: from 9 the next index is (9 + 1) % 10 = 0.
    buffer->write_index = (buffer->write_index + 1) % image_buffer::kSlots;
    buffer->not_empty.notify_one();
}

ImageRingEntry consumer(image_buffer *buffer) {
    if (!buffer) {
        dqf::report_error(kSource, __LINE__, __func__);
        return ImageRingEntry{-1, hiSVP_IMAGE_S{}, hiSVP_IMAGE_S{}};
    }
    std::unique_lock<std::mutex> lock(buffer->lock);
    // The count is tested before finished, so entries queued before the end are still handed out.
    while (buffer->count <= 0) {
        if (buffer->finished) {
            // Each call that returns the end marker lowers this, so a consumer that calls again
            // after its marker is counted twice.
            buffer->active_consumers -= 1;
            return ImageRingEntry{-1, hiSVP_IMAGE_S{}, hiSVP_IMAGE_S{}};
        }
        // The loop rechecks both conditions after every wakeup, spurious ones included. Whoever
        // sets finished must also notify not_empty, or a consumer already asleep here stays
        // asleep.
        buffer->not_empty.wait(lock);
    }
    ImageRingEntry entry = buffer->slots[buffer->read_index];
    buffer->read_index = (buffer->read_index + 1) % image_buffer::kSlots;
    buffer->count -= 1;
    buffer->not_full.notify_one();
    return entry;
}

void cv_producer(cv_image_buffer *buffer, cv::Mat first, cv::Mat second) {
    if (!buffer) {
        dqf::report_error(kSource, __LINE__, __func__);
        return;
    }
    std::unique_lock<std::mutex> lock(buffer->lock);
    buffer->not_full.wait(lock, [buffer] { return buffer->count < cv_image_buffer::kSlots; });
    // Assigning a cv::Mat copies its header and shares the pixels, so writing to the passed matrix
    // afterwards changes the queued image.
    buffer->first[buffer->write_index] = first;
    buffer->second[buffer->write_index] = second;
    buffer->write_index = (buffer->write_index + 1) % cv_image_buffer::kSlots;
    buffer->count += 1;
    buffer->not_empty.notify_one();
}

std::vector<cv::Mat> cv_consumer(cv_image_buffer *buffer) {
    if (!buffer) {
        dqf::report_error(kSource, __LINE__, __func__);
        return {};
    }
    std::unique_lock<std::mutex> lock(buffer->lock);
    buffer->not_empty.wait(lock, [buffer] { return buffer->count >= 1; });
    std::vector<cv::Mat> pair{buffer->first[buffer->read_index], buffer->second[buffer->read_index]};
    buffer->read_index = (buffer->read_index + 1) % cv_image_buffer::kSlots;
    buffer->count -= 1;
    buffer->not_full.notify_one();
    return pair;
}

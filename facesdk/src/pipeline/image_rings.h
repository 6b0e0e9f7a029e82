// Two small rings of ten entries that hand pairs of images from one thread to
// another: chip image descriptors with a number, or two OpenCV matrices.
#pragma once

#include "hi_comm_svp.h"

#include <opencv2/core.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <vector>

using ImageRingEntry = std::tuple<int, hiSVP_IMAGE_S, hiSVP_IMAGE_S>;

// Descriptors only: the pixels stay the producer's. Set finished (under lock)
// when no more entries will come; consumers then drain and get number -1.
struct image_buffer {
    static constexpr int kSlots = 10;
    ImageRingEntry slots[kSlots]{};
    int64_t active_consumers = 0;
    int count = 0;
    int write_index = 0;
    int read_index = 0;
    std::mutex lock;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    bool finished = false;
};

// The matrices share their pixels with what the producer passed; slots keep
// a share until they are overwritten. This ring has no end flag.
struct cv_image_buffer {
    static constexpr int kSlots = 10;
    cv::Mat first[kSlots];
    cv::Mat second[kSlots];
    int count = 0;
    int write_index = 0;
    int read_index = 0;
    std::mutex lock;
    std::condition_variable not_empty;
    std::condition_variable not_full;
};

// Appends an entry, waiting while ten are queued. A null ring is refused.
void producer(image_buffer *buffer, ImageRingEntry entry);
// The oldest entry, waiting while none is queued; once finished and empty,
// lowers active_consumers and returns the end marker (number -1, zeroed
// descriptors). A null ring is refused with the end marker.
ImageRingEntry consumer(image_buffer *buffer);
// Appends a pair of matrices (sharing their pixels), waiting while ten are queued.
void cv_producer(cv_image_buffer *buffer, cv::Mat first, cv::Mat second);
// The oldest pair as {first, second}, waiting while none is queued. A null
// ring is refused with an empty vector.
std::vector<cv::Mat> cv_consumer(cv_image_buffer *buffer);

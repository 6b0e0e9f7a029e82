// daxcv::Mat<T>: a small rectangle-of-bytes view with a row step over memory
// that it owns (shared, released as an array) or that its caller owns (never
// released here). Used by the CPU resizes instead of OpenCV matrices.
#pragma once

#include "support/fatal.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

namespace daxcv {

// Addresses pixels through a shared buffer pointer, an element offset and a row step. Step and
// offset count elements of T, not bytes. Copies and regions share the buffer and see one another's
// writes, while clone makes separate storage. Access through at checks its indices and stops on a
// bad one; ptr and raw_ptr check nothing.
constexpr const char *kMatSource = "src/common/mat";

template <class T> class Mat {
public:
    // An empty view: the sizes are 0 and raw_ptr gives null.
    Mat() = default;

    // Owned, zero-filled; step >= cols x channels and 1 <= channels <= 4.
    Mat(uint64_t rows, uint64_t cols, uint64_t channels, uint64_t step)
        : rows_(rows), cols_(cols), channels_(channels), step_(step),
          buffer_(new T[rows * step](), std::default_delete<T[]>()) {
        // With 10 columns of 3 channels the step must be at least 30, or neighbouring rows would
        // overlap. The buffer is already allocated here, because members are initialised before
        // the body runs.
        if (step < cols * channels)
            dqf::fatal(kMatSource, 23, "Mat");
        if (channels < 1 || channels > 4)
            dqf::fatal(kMatSource, 26, "Mat");
    }
    Mat(uint64_t rows, uint64_t cols, uint64_t channels) : Mat(rows, cols, channels, cols * channels) {}
    // Over caller memory, which must outlive every view of it.
    Mat(uint64_t rows, uint64_t cols, uint64_t channels, uint64_t step, T *data)
        : rows_(rows), cols_(cols), channels_(channels), step_(step), buffer_(data, [](T *) {}) {}
    Mat(uint64_t rows, uint64_t cols, uint64_t channels, T *data) : Mat(rows, cols, channels, cols * channels, data) {}
    // Shallow, and a const source does not prevent writes through the copy.
    Mat(const Mat &) = default;
    // Region rows x cols at (row, col) of m, sharing its buffer (no bounds check).
    Mat(const Mat &m, uint64_t row, uint64_t rows, uint64_t col, uint64_t cols)
        : rows_(rows), cols_(cols), channels_(m.channels_), step_(m.step_), buffer_(m.buffer_),
          offset_(m.offset_ + row * m.step_ + col * m.channels_) {}
    Mat &operator=(const Mat &) = default;

    T &at(uint64_t row, uint64_t col, uint64_t channel) {
        check_at(row, col, channel);
        return ptr(row)[col * channels_ + channel];
    }
    const T &at(uint64_t row, uint64_t col, uint64_t channel) const {
        check_at(row, col, channel);
        return ptr(row)[col * channels_ + channel];
    }
    T *ptr(uint64_t row) { return raw_ptr() + row * step_; }
    const T *ptr(uint64_t row) const { return raw_ptr() + row * step_; }
    T *raw_ptr() { return buffer_.get() + offset_; }
    const T *raw_ptr() const { return buffer_.get() + offset_; }

    uint64_t rows() const { return rows_; }
    uint64_t height() const { return rows_; }
    uint64_t cols() const { return cols_; }
    uint64_t width() const { return cols_; }
    uint64_t channels() const { return channels_; }
    uint64_t step() const { return step_; }
    uint64_t offset() const { return offset_; }
    uint64_t total_nr_elem() const { return rows_ * cols_ * channels_; }
    // Includes row padding: 4 rows of step 16 span 64 elements, even where 10 used per row make
    // total_nr_elem 40.
    uint64_t total_span_elem() const { return rows_ * step_; }
    std::pair<uint64_t, uint64_t> size() const { return {rows_, cols_}; }
    std::tuple<uint64_t, uint64_t, uint64_t> shape() const { return {rows_, cols_, channels_}; }
    // A region narrower than its parent keeps the parent's step, so it is not continuous.
    bool is_continuous() const { return step_ == cols_ * channels_; }

    // Goes row by row, so padding and differing steps do not matter. The test is on bytes: for a
    // floating-point T, 0.0 and -0.0 differ.
    bool equals(const Mat &other) const {
        if (rows_ != other.rows_ || cols_ != other.cols_ || channels_ != other.channels_)
            return false;
        for (uint64_t r = 0; r < rows_; ++r)
            if (std::memcmp(ptr(r), other.ptr(r), cols_ * channels_ * sizeof(T)) != 0)
                return false;
        return true;
    }
    // A single memcpy fills all rows, which is right only without padding between them. src must
    // hold total_nr_elem() elements.
    void read(const T *src) {
        if (!is_continuous())
            dqf::fatal(kMatSource, 96, "read");
        std::memcpy(raw_ptr(), src, total_nr_elem() * sizeof(T));
    }
    void write(T *dst) const {
        if (!is_continuous())
            dqf::fatal(kMatSource, 102, "write");
        std::memcpy(dst, raw_ptr(), total_nr_elem() * sizeof(T));
    }
    // The copy drops row padding, so a cloned region can be passed to read or write.
    Mat clone() const {
        Mat out(rows_, cols_, channels_);
        for (uint64_t r = 0; r < rows_; ++r)
            std::memcpy(out.ptr(r), ptr(r), cols_ * channels_ * sizeof(T));
        return out;
    }

private:
    // The indices are unsigned, so a negative argument wraps to a huge value and is caught too.
    void check_at(uint64_t row, uint64_t col, uint64_t channel) const {
        if (row >= rows_ || col >= cols_ || channel >= channels_)
            dqf::fatal(kMatSource, 60, "at");
    }

    uint64_t rows_ = 0, cols_ = 0, channels_ = 0, step_ = 0;
    // Keeps the start of the allocation while offset_ holds a region's start, so the deleter still
    // receives the pointer that new returned.
    std::shared_ptr<T> buffer_;
    uint64_t offset_ = 0;
};

}  // namespace daxcv

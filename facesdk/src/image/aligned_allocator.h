// ah::aligned_allocator: std::vector allocator whose blocks come from malloc
// (16-byte aligned on the 64-bit platform), zero-filled, and go back with free.
#pragma once

#include "support/fatal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ah {

template <class T, size_t Alignment, bool Zero> class aligned_allocator {
public:
    using value_type = T;
    template <class U> struct rebind {
        using other = aligned_allocator<U, Alignment, Zero>;
    };

    aligned_allocator() noexcept = default;
    template <class U> aligned_allocator(const aligned_allocator<U, Alignment, Zero> &) noexcept {}

    static constexpr size_t max_count() { return (size_t{1} << 62) - 1; }

    T *allocate(size_t n) {
        if (n > max_count())
            dqf::fatal("src/common/aligned_allocator", 38, "allocate");
        if (n == 0)
            return nullptr;
        T *p = static_cast<T *>(std::malloc(n * sizeof(T)));
        // malloc's result is not checked; a null block is handed on.
        if (p != nullptr && Zero)
            std::memset(static_cast<void *>(p), 0, n * sizeof(T));
        return p;
    }
    void deallocate(T *p, size_t) noexcept { std::free(p); }

    template <class U> bool operator==(const aligned_allocator<U, Alignment, Zero> &) const noexcept { return true; }
    template <class U> bool operator!=(const aligned_allocator<U, Alignment, Zero> &) const noexcept { return false; }
};

}  // namespace ah

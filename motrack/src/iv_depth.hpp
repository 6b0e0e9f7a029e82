// Depth dispatch and wrap-around scalar arithmetic shared by the matrix
// operations: each depth runs its own instantiation of a loop, and integer
// depths compute through unsigned types so that overflow wraps without UB.
#ifndef IV_DEPTH_HPP
#define IV_DEPTH_HPP

#include <cstdint>
#include <type_traits>

#include "_libiv.h"

namespace iv {

template <typename T, bool Integral = std::is_integral<T>::value>
struct Arith {
    // Unsigned type at least as wide as unsigned int, so that narrow
    // operands never promote to signed int.
    using W = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned,
                                 std::make_unsigned_t<T>>;
    static T add(T a, T b) { return static_cast<T>(static_cast<W>(a) + static_cast<W>(b)); }
    static T sub(T a, T b) { return static_cast<T>(static_cast<W>(a) - static_cast<W>(b)); }
    static T mul(T a, T b) { return static_cast<T>(static_cast<W>(a) * static_cast<W>(b)); }
    static T neg(T a) { return static_cast<T>(W(0) - static_cast<W>(a)); }
};

template <typename T>
struct Arith<T, false> {
    static T add(T a, T b) { return a + b; }
    static T sub(T a, T b) { return a - b; }
    static T mul(T a, T b) { return a * b; }
    static T neg(T a) { return -a; }
};

// Calls fn with a value of the scalar type of depth (type & 7).
template <typename Fn>
void with_depth(int type, Fn &&fn) {
    switch (IV_MAT_DEPTH(type)) {
    case IV_DEPTH_U08: fn(uint8_t{}); break;
    case IV_DEPTH_S08: fn(int8_t{}); break;
    case IV_DEPTH_U16: fn(uint16_t{}); break;
    case IV_DEPTH_S16: fn(int16_t{}); break;
    case IV_DEPTH_S32: fn(int32_t{}); break;
    case IV_DEPTH_F32: fn(float{}); break;
    case IV_DEPTH_S64: fn(int64_t{}); break;
    default: fn(double{}); break;
    }
}

template <typename T>
T *elems(const iv_mat_t *m) {
    return reinterpret_cast<T *>(m->data.p);
}

inline int channels_of(int type) { return IV_MAT_CHANNELS(type); }
inline int width_of(int type) { return IV_DEPTH_WIDTH(IV_MAT_DEPTH(type)); }

// Number of scalars, or 0 when the shape is empty or negative.
inline int64_t scalar_count(const iv_mat_t *m) {
    if (m->rows <= 0 || m->cols <= 0)
        return 0;
    return int64_t(m->rows) * m->cols * channels_of(m->type);
}

inline bool same_layout(const iv_mat_t *a, const iv_mat_t *b) {
    return a->type == b->type && a->rows == b->rows && a->cols == b->cols;
}

} // namespace iv

#endif

// Straightforward reference forward passes for the test networks: one in
// double precision and one in the 16-bit fixed-point arithmetic, written
// from the layer definitions without the runtime's kernels.
#ifndef PLATENET_TESTS_REFERENCE_MODEL_H
#define PLATENET_TESTS_REFERENCE_MODEL_H

#include <cstdint>
#include <vector>

#include "net_files.h"

namespace pn_test {

template <typename T>
struct Tensor {
    int c = 0, h = 0, w = 0;
    std::vector<T> v;
    Tensor() = default;
    Tensor(int c_, int h_, int w_) : c(c_), h(h_), w(w_), v(size_t(c_) * h_ * w_) {}
    T &at(int k, int y, int x) { return v[(size_t(k) * h + y) * w + x]; }
    const T &at(int k, int y, int x) const { return v[(size_t(k) * h + y) * w + x]; }
};

// Outputs of every layer of net for the input, given the weight set that
// was written to its weight file.
std::vector<Tensor<double>> reference_float(const network *net, const WeightSet &ws,
                                            const std::vector<float> &input);
// Raw fix16 outputs (8 fractional bits) of every layer but a softmax, whose
// float results are in the second vector at the same index.
std::vector<Tensor<int32_t>> reference_fix16(const network *net, const WeightSet &ws,
                                             const std::vector<float> &input,
                                             std::vector<Tensor<double>> *float_layers);

}  // namespace pn_test

#endif

// Test fixtures of the plate runtime: description and weight files written
// at test time into a private temporary folder, with seeded random tensors.
#ifndef PLATENET_TESTS_NET_FILES_H
#define PLATENET_TESTS_NET_FILES_H

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platenet/network.h"
#include "testsupport/testsupport.h"

namespace pn_test {

// A testsupport temporary folder that names its files and writes texts.
class TempDir {
public:
    std::string path(const std::string &name) const { return dir_.file(name); }
    std::string write(const std::string &name, const std::string &text) const;

private:
    testsupport::TempDir dir_{"platenet"};
};

// Float tensors of the weight file, in file order, per layer.
struct LayerTensors {
    int index = 0;
    bool connected = false;
    std::vector<float> biases, scales, means, variances, weights;
};

struct WeightSet {
    int32_t major = 0, minor = 2, revision = 0;
    std::vector<LayerTensors> layers;
};

// Draws tensors for every convolutional and connected layer of net (built
// without weights) in the sizes the file must hold.
WeightSet random_weights(const network *net, uint32_t seed);
// Writes the file; truncate_floats drops that many floats from the end.
std::string write_weights(const TempDir &dir, const std::string &name, const WeightSet &ws,
                          size_t truncate_floats = 0);
std::vector<float> random_input(size_t n, uint32_t seed);

// A names file text of the 36 plate classes: "0"-"9", then "A"-"Z".
std::string digit_and_letter_names();

// Output of layer i with its own format converted to float, dense planes.
std::vector<float> layer_output(const layer *l);

// Runs layers 0..last of net on input (the network's n is restored).
void run_until(network *net, const float *input, int last);

}  // namespace pn_test

#endif

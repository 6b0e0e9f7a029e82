// Test fixtures of the plate runtime: description files in a temporary
// folder, random weight files.
#include "net_files.h"

#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pn_test {

std::string TempDir::write(const std::string &name, const std::string &text) const
{
    std::string p = path(name);
    testsupport::write_file(p, text);
    return p;
}

std::string digit_and_letter_names()
{
    std::string names;
    for (char c = '0'; c <= '9'; ++c)
        names += std::string(1, c) + "\n";
    for (char c = 'A'; c <= 'Z'; ++c)
        names += std::string(1, c) + "\n";
    return names;
}

static std::vector<float> draw(std::mt19937 &rng, size_t n, float lo, float hi)
{
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

WeightSet random_weights(const network *net, uint32_t seed)
{
    std::mt19937 rng(seed);
    WeightSet ws;
    for (int i = 0; i < net->n; ++i) {
        const layer *l = &net->layers[i];
        LayerTensors t;
        t.index = i;
        size_t n_out = 0, n_w = 0;
        int bn = 0;
        float wscale = 0.5f;
        if (l->type == CONVOLUTIONAL) {
            auto *p = static_cast<const conv_params *>(l->params);
            n_out = p->filters;
            n_w = p->nweights;
            bn = p->batch_normalize;
            wscale = 1.5f / std::sqrt(float(n_w / n_out));
        } else if (l->type == CONNECTED) {
            auto *p = static_cast<const connected_params *>(l->params);
            n_out = l->outputs;
            n_w = p->nweights;
            bn = p->batch_normalize;
            wscale = 1.5f / std::sqrt(float(p->inputs));
            t.connected = true;
        } else {
            continue;
        }
        t.biases = draw(rng, n_out, -0.2f, 0.2f);
        if (bn) {
            t.scales = draw(rng, n_out, 0.5f, 1.5f);
            t.means = draw(rng, n_out, -0.2f, 0.2f);
            t.variances = draw(rng, n_out, 0.5f, 1.5f);
        }
        t.weights = draw(rng, n_w, -wscale, wscale);
        ws.layers.push_back(std::move(t));
    }
    return ws;
}

std::string write_weights(const TempDir &dir, const std::string &name, const WeightSet &ws,
                          size_t truncate_floats)
{
    std::vector<float> all;
    for (const auto &t : ws.layers) {
        // Connected layers keep the normalisation terms behind the weights.
        all.insert(all.end(), t.biases.begin(), t.biases.end());
        if (t.connected)
            all.insert(all.end(), t.weights.begin(), t.weights.end());
        all.insert(all.end(), t.scales.begin(), t.scales.end());
        all.insert(all.end(), t.means.begin(), t.means.end());
        all.insert(all.end(), t.variances.begin(), t.variances.end());
        if (!t.connected)
            all.insert(all.end(), t.weights.begin(), t.weights.end());
    }
    if (truncate_floats > all.size())
        truncate_floats = all.size();
    all.resize(all.size() - truncate_floats);
    std::string p = dir.path(name);
    FILE *f = std::fopen(p.c_str(), "wb");
    int32_t head[3] = {ws.major, ws.minor, ws.revision};
    std::fwrite(head, 4, 3, f);
    uint64_t seen = 12345;
    std::fwrite(&seen, (ws.major * 10 + ws.minor <= 1) ? 4 : 8, 1, f);
    std::fwrite(all.data(), 4, all.size(), f);
    std::fclose(f);
    return p;
}

std::vector<float> random_input(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    return draw(rng, n, 0.0f, 1.0f);
}

std::vector<float> layer_output(const layer *l)
{
    size_t plane = size_t(l->out_w) * l->out_h;
    std::vector<float> out(plane * l->out_c);
    for (int k = 0; k < l->out_c; ++k)
        for (size_t i = 0; i < plane; ++i) {
            size_t at = size_t(k) * l->out_plane + i;
            out[k * plane + i] = l->ffmt == FFMT_FIX16
                                     ? static_cast<const int16_t *>(l->output)[at] / 256.0f
                                     : static_cast<const float *>(l->output)[at];
        }
    return out;
}

void run_until(network *net, const float *input, int last)
{
    int n = net->n;
    net->n = last + 1;
    network_predict(net, input);
    net->n = n;
}

}  // namespace pn_test

// Per-frame costs of the output stage: region decoding with per-class
// suppression, SSD detection output over random heads, and the letterbox of
// a 640x480 picture into 416x416.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platenet/detection.h"
#include "platenet/image.h"
#include "platenet/ssd.h"

namespace {

// 13x13 cells, 5 anchors, 20 classes: the region stage of a VOC detector.
void BM_RegionDecodeAndSuppress(benchmark::State &state)
{
    network *net = network_make(1);
    net->ffmt = FFMT_FLT32;
    net->gpu_index = -1;
    net->w = net->h = 13;
    layer *l = &net->layers[0];
    init_region_layer(l, net, 0, 13, 13, 5, 20, 4, 1, 0, 0, nullptr);
    l->output = calloc(size_t(l->outputs), sizeof(float));
    std::vector<float> in(size_t(l->outputs));
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 2.0f);
    for (auto &v : in)
        v = d(rng);
    const int n = 13 * 13 * 5;
    std::vector<box> boxes(n);
    std::vector<float> scores(size_t(n) * 21);
    std::vector<float *> rows(n);
    for (int i = 0; i < n; ++i)
        rows[i] = scores.data() + size_t(i) * 21;
    net->input = in.data();
    for (auto _ : state) {
        l->forward(l);
        int count = get_region_boxes(l, 640, 480, 416, 416, 0.05f, rows.data(), boxes.data(),
                                     0, 1, 1);
        do_nms_sort(boxes.data(), rows.data(), count, 20, 0.3f);
        benchmark::DoNotOptimize(count);
    }
    network_release(net);
}
BENCHMARK(BM_RegionDecodeAndSuppress)->Unit(benchmark::kMicrosecond);

// 1917 priors and 21 classes, as an SSD300-style detector.
void BM_SsdDetectionOutput(benchmark::State &state)
{
    const int np = 1917, classes = 21;
    network *net = network_make(4);
    net->ffmt = FFMT_FLT32;
    net->gpu_index = -1;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int sizes[3] = {np * 4, np * classes, np * 8};
    for (int i = 0; i < 3; ++i) {
        layer *b = &net->layers[i];
        b->index = i;
        b->ffmt = FFMT_FLT32;
        b->out_w = b->out_c = 1;
        b->out_h = b->outputs = sizes[i];
        float *v = static_cast<float *>(calloc(size_t(sizes[i]), sizeof(float)));
        for (int k = 0; k < sizes[i]; ++k)
            v[k] = i == 0 ? u(rng) * 0.2f - 0.1f : u(rng) * (i == 1 ? 0.05f : 1.0f);
        b->output = v;
    }
    float *priors = static_cast<float *>(net->layers[2].output);
    for (int p = 0; p < np; ++p) {
        const float x = u(rng) * 0.8f, y = u(rng) * 0.8f, s = 0.05f + u(rng) * 0.15f;
        const float b[4] = {x, y, x + s, y + s};
        std::memcpy(priors + 4 * p, b, sizeof(b));
        for (int k = 0; k < 4; ++k)
            priors[4 * np + 4 * p + k] = k < 2 ? 0.1f : 0.2f;
    }
    // A few confident detections per class.
    float *conf = static_cast<float *>(net->layers[1].output);
    for (int p = 0; p < np; p += 37)
        conf[p * classes + 1 + p % (classes - 1)] = 0.9f;
    const int inputs[3] = {0, 1, 2};
    layer *l = &net->layers[3];
    init_ssd_detection_layer(l, net, 3, inputs, classes, 1, 0, SSD_CODE_CENTER_SIZE, 0.01f, 0.45f,
                             1.0f, 0, 200, 400);
    l->output = calloc(size_t(l->outputs), sizeof(float));
    for (auto _ : state) {
        l->forward(l);
        benchmark::DoNotOptimize(l->output);
    }
    network_release(net);
}
BENCHMARK(BM_SsdDetectionOutput)->Unit(benchmark::kMicrosecond);

void BM_Letterbox640x480To416(benchmark::State &state)
{
    image pic = make_image(640, 480, 3);
    for (int i = 0; i < 640 * 480 * 3; ++i)
        pic.data[i] = float(i % 251) / 251.0f;
    image canvas = make_image(416, 416, 3);
    for (auto _ : state) {
        letterbox_image_into(pic, 416, 416, canvas);
        benchmark::DoNotOptimize(canvas.data);
    }
    free_image(canvas);
    free_image(pic);
}
BENCHMARK(BM_Letterbox640x480To416)->Unit(benchmark::kMicrosecond);

}  // namespace

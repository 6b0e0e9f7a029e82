// Reference forward passes for the test networks (double and fix16).
#include "reference_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pn_test {
namespace {

const LayerTensors &tensors_of(const WeightSet &ws, int index)
{
    for (const auto &t : ws.layers)
        if (t.index == index)
            return t;
    throw std::runtime_error("no tensors for layer");
}

double act_double(double x, int a)
{
    switch (a) {
    case LINEAR: return x;
    case LEAKY: return x > 0 ? x : 0.1 * x;
    case RELU: return x > 0 ? x : 0;
    case LOGISTIC: return 1.0 / (1.0 + std::exp(-x));
    default: throw std::runtime_error("activation not in the reference");
    }
}

// Geometry shared by both references.
struct ConvGeom {
    int filters, size, stride, pad, groups, act, bn;
};

ConvGeom conv_geom(const layer *l)
{
    auto *p = static_cast<const conv_params *>(l->params);
    return {p->filters, p->size, p->stride, p->pad, p->groups, p->activation,
            p->batch_normalize};
}

template <typename T, typename Acc, typename Finish>
Tensor<T> conv_generic(const Tensor<T> &in, const layer *l, const std::vector<Acc> &w,
                       Finish finish)
{
    ConvGeom g = conv_geom(l);
    Tensor<T> out(g.filters, l->out_h, l->out_w);
    int cpg = in.c / g.groups, fpg = g.filters / g.groups;
    for (int f = 0; f < g.filters; ++f) {
        int grp = f / fpg;
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                Acc sum = 0;
                for (int c = 0; c < cpg; ++c)
                    for (int ky = 0; ky < g.size; ++ky)
                        for (int kx = 0; kx < g.size; ++kx) {
                            int iy = y * g.stride - g.pad + ky, ix = x * g.stride - g.pad + kx;
                            if (iy < 0 || ix < 0 || iy >= in.h || ix >= in.w)
                                continue;
                            size_t wi = ((size_t(f) * cpg + c) * g.size + ky) * g.size + kx;
                            sum += Acc(in.at(grp * cpg + c, iy, ix)) * w[wi];
                        }
                out.at(f, y, x) = finish(f, sum);
            }
    }
    return out;
}

template <typename T>
Tensor<T> maxpool(const Tensor<T> &in, const layer *l)
{
    auto *p = static_cast<const maxpool_params *>(l->params);
    Tensor<T> out(in.c, l->out_h, l->out_w);
    int pad = p->padding / 2;
    for (int k = 0; k < in.c; ++k)
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                T best = std::numeric_limits<T>::lowest();
                for (int dy = 0; dy < p->size; ++dy)
                    for (int dx = 0; dx < p->size; ++dx) {
                        int iy = y * p->stride - pad + dy, ix = x * p->stride - pad + dx;
                        if (iy >= 0 && ix >= 0 && iy < in.h && ix < in.w)
                            best = std::max(best, in.at(k, iy, ix));
                    }
                out.at(k, y, x) = best;
            }
    return out;
}

template <typename T>
Tensor<T> route(const std::vector<Tensor<T>> &outs, const layer *l)
{
    Tensor<T> out(l->out_c, l->out_h, l->out_w);
    size_t pos = 0;
    for (int i = 0; i < l->in_count; ++i) {
        const auto &t = outs[l->in_layers[i]];
        std::copy(t.v.begin(), t.v.end(), out.v.begin() + pos);
        pos += t.v.size();
    }
    return out;
}

template <typename T, typename Scale>
Tensor<T> upsample(const Tensor<T> &in, const layer *l, Scale scale)
{
    auto *p = static_cast<const upsample_params *>(l->params);
    Tensor<T> out(in.c, l->out_h, l->out_w);
    for (int k = 0; k < in.c; ++k)
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x)
                out.at(k, y, x) = scale(in.at(k, y / p->stride, x / p->stride));
    return out;
}

// Space-to-depth as the runtime defines it: input read as planes of
// (S*w) x (S*h) x (c / S^2), written as the input's own geometry.
template <typename T>
Tensor<T> reorg(const Tensor<T> &in, const layer *l)
{
    auto *p = static_cast<const reorg_params *>(l->params);
    int s = p->stride, w = in.w, h = in.h, c = in.c, oc = c / (s * s);
    std::vector<T> dense(in.v.size());
    for (int k = 0; k < c; ++k)
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                int c2 = k % oc, off = k / oc;
                int w2 = i * s + off % s, h2 = j * s + off / s;
                size_t src = size_t(w2) + size_t(w) * s * (h2 + size_t(h) * s * c2);
                dense[(size_t(k) * h + j) * w + i] = in.v[src];
            }
    Tensor<T> out(l->out_c, l->out_h, l->out_w);
    out.v = dense;
    return out;
}

int16_t q16(double x, int bits)
{
    double r = std::trunc(double(float(x) * float(1 << bits)));
    return int16_t(std::clamp(r, -32768.0, 32767.0));
}

int32_t sat(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, -32768, 32767));
}

int32_t wrap32(int64_t v)
{
    return int32_t(uint32_t(uint64_t(v)));
}

int32_t act_fix(int32_t v, int a)
{
    float x = v / 256.0f;
    switch (a) {
    case LINEAR: return v;
    case LEAKY: return x > 0 ? v : int16_t(int32_t(x * 25.6f));
    case RELU: return std::max(v, 0);
    default: throw std::runtime_error("activation not in the fixed reference");
    }
}

}  // namespace

std::vector<Tensor<double>> reference_float(const network *net, const WeightSet &ws,
                                            const std::vector<float> &input)
{
    std::vector<Tensor<double>> outs;
    Tensor<double> x(net->c, net->h, net->w);
    std::copy(input.begin(), input.end(), x.v.begin());
    for (int i = 0; i < net->n; ++i) {
        const layer *l = &net->layers[i];
        const Tensor<double> &in = i == 0 ? x : outs[l->in_layers ? l->in_layers[0] : i - 1];
        Tensor<double> y;
        switch (l->type) {
        case CONVOLUTIONAL: {
            const auto &t = tensors_of(ws, i);
            std::vector<double> w(t.weights.begin(), t.weights.end());
            ConvGeom g = conv_geom(l);
            y = conv_generic(in, l, w, [&](int f, double s) {
                double v = g.bn ? (s - t.means[f]) / std::sqrt(double(t.variances[f]) + 1e-5) *
                                          t.scales[f] + t.biases[f]
                                : s + t.biases[f];
                return act_double(v, g.act);
            });
            break;
        }
        case MAXPOOL: y = maxpool(in, l); break;
        case ROUTE: y = route(outs, l); break;
        case SHORTCUT: {
            auto *p = static_cast<const shortcut_params *>(l->params);
            y = in;
            const auto &add = outs[p->from];
            for (size_t k = 0; k < y.v.size(); ++k)
                y.v[k] = act_double(p->alpha * y.v[k] + p->beta * add.v[k], p->activation);
            break;
        }
        case UPSAMPLE: {
            auto *p = static_cast<const upsample_params *>(l->params);
            y = upsample(in, l, [&](double v) { return v * p->scale; });
            break;
        }
        case REORG: y = reorg(in, l); break;
        case AVGPOOL:
            y = Tensor<double>(in.c, 1, 1);
            for (int k = 0; k < in.c; ++k) {
                double s = 0;
                for (int j = 0; j < in.h * in.w; ++j)
                    s += in.v[size_t(k) * in.h * in.w + j];
                y.v[k] = s / (in.h * in.w);
            }
            break;
        case CONNECTED: {
            const auto &t = tensors_of(ws, i);
            auto *p = static_cast<const connected_params *>(l->params);
            y = Tensor<double>(l->outputs, 1, 1);
            for (int o = 0; o < l->outputs; ++o) {
                double s = 0;
                for (int k = 0; k < p->inputs; ++k)
                    s += in.v[k] * t.weights[size_t(o) * p->inputs + k];
                y.v[o] = act_double(s + t.biases[o], p->activation);
            }
            break;
        }
        case SOFTMAX: {
            y = in;
            double m = *std::max_element(y.v.begin(), y.v.end()), sum = 0;
            for (auto &v : y.v)
                sum += (v = std::exp(v - m));
            for (auto &v : y.v)
                v /= sum;
            break;
        }
        default: throw std::runtime_error("layer kind not in the reference");
        }
        outs.push_back(std::move(y));
    }
    return outs;
}

std::vector<Tensor<int32_t>> reference_fix16(const network *net, const WeightSet &ws,
                                             const std::vector<float> &input,
                                             std::vector<Tensor<double>> *float_layers)
{
    std::vector<Tensor<int32_t>> outs;
    float_layers->assign(net->n, Tensor<double>());
    Tensor<int32_t> x(net->c, net->h, net->w);
    for (size_t k = 0; k < input.size(); ++k)
        x.v[k] = q16(input[k], 8);
    for (int i = 0; i < net->n; ++i) {
        const layer *l = &net->layers[i];
        const Tensor<int32_t> &in = i == 0 ? x : outs[l->in_layers ? l->in_layers[0] : i - 1];
        Tensor<int32_t> y;
        switch (l->type) {
        case CONVOLUTIONAL: {
            const auto &t = tensors_of(ws, i);
            std::vector<int64_t> w;
            for (float v : t.weights)
                w.push_back(q16(v, 11));
            ConvGeom g = conv_geom(l);
            y = conv_generic(in, l, w, [&](int f, int64_t s) -> int32_t {
                int32_t v = wrap32(s) >> 11;
                v = sat(v);
                int32_t bias = q16(t.biases[f], 8);
                if (!g.bn)
                    return act_fix(sat(int64_t(v) + bias), g.act);
                int32_t mean = q16(t.means[f], 8), var = q16(t.variances[f], 8);
                int32_t scale = q16(t.scales[f], 8);
                float root = std::sqrt(std::fma(float(var), 1.0f / 256, 0.001f));
                int32_t mul = int32_t(float(scale) / (root * 256.0f) * 256.0f);
                int32_t yv = wrap32(int64_t(bias) * 256 + int64_t(mul) * (v - mean)) >> 8;
                if (g.act == LEAKY) {
                    if (yv <= 0)
                        yv = wrap32(int64_t(yv) * 25) >> 8;
                    return sat(yv);
                }
                return act_fix(sat(yv), g.act);
            });
            break;
        }
        case MAXPOOL: y = maxpool(in, l); break;
        case ROUTE: y = route(outs, l); break;
        case SHORTCUT: {
            auto *p = static_cast<const shortcut_params *>(l->params);
            y = in;
            const auto &add = outs[p->from];
            for (size_t k = 0; k < y.v.size(); ++k) {
                double r = std::trunc(double(p->alpha) * y.v[k] + double(p->beta) * add.v[k]);
                y.v[k] = act_fix(sat(int64_t(r)), p->activation);
            }
            break;
        }
        case UPSAMPLE: {
            auto *p = static_cast<const upsample_params *>(l->params);
            y = upsample(in, l, [&](int32_t v) { return sat(int64_t(std::trunc(v * p->scale))); });
            break;
        }
        case REORG: y = reorg(in, l); break;
        case AVGPOOL:
            y = Tensor<int32_t>(in.c, 1, 1);
            for (int k = 0; k < in.c; ++k) {
                int64_t s = 0;
                for (int j = 0; j < in.h * in.w; ++j)
                    s += in.v[size_t(k) * in.h * in.w + j];
                y.v[k] = int32_t(s / (in.h * in.w));
            }
            break;
        case CONNECTED: {
            const auto &t = tensors_of(ws, i);
            auto *p = static_cast<const connected_params *>(l->params);
            y = Tensor<int32_t>(l->outputs, 1, 1);
            for (int o = 0; o < l->outputs; ++o) {
                int64_t s = 0;
                for (int k = 0; k < p->inputs; ++k)
                    s += int64_t(in.v[k]) * q16(t.weights[size_t(o) * p->inputs + k], 11);
                int32_t v = sat(wrap32(s) >> 11);
                y.v[o] = act_fix(sat(int64_t(v) + q16(t.biases[o], 8)), p->activation);
            }
            break;
        }
        case SOFTMAX: {
            Tensor<double> f(in.c, in.h, in.w);
            double m = -1e300, sum = 0;
            for (size_t k = 0; k < in.v.size(); ++k)
                m = std::max(m, f.v[k] = in.v[k] / 256.0);
            for (auto &v : f.v)
                sum += (v = std::exp(v - m));
            for (auto &v : f.v)
                v /= sum;
            (*float_layers)[i] = f;
            y = Tensor<int32_t>(in.c, in.h, in.w);
            for (size_t k = 0; k < f.v.size(); ++k)
                y.v[k] = q16(f.v[k], 8);
            break;
        }
        default: throw std::runtime_error("layer kind not in the fixed reference");
        }
        outs.push_back(std::move(y));
    }
    return outs;
}

}  // namespace pn_test

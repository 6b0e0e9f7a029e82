// Network image parser and CPU program of the host NNIE stand-in. Every
// count, shape and reference is checked at parse time so that running a
// parsed program never reads or writes outside its nodes or constants.
#include "nnie_program.h"

#include "mpp_host_nnie_image.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mpp_nnie {
namespace {

uint32_t word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t elements(const SVP_NNIE_NODE_S &n) {
    return static_cast<uint64_t>(n.unShape.stWhc.u32Width) * n.unShape.stWhc.u32Height * n.unShape.stWhc.u32Chn;
}

uint32_t element_size(SVP_BLOB_TYPE_E type) { return type == SVP_BLOB_TYPE_U8 ? 1 : 4; }

bool node_ok(const SVP_NNIE_NODE_S &n, bool input) {
    const auto &s = n.unShape.stWhc;
    if (input && n.enType != SVP_BLOB_TYPE_U8 && n.enType != SVP_BLOB_TYPE_S32)
        return false;
    if (!input && n.enType != SVP_BLOB_TYPE_S32 && n.enType != SVP_BLOB_TYPE_VEC_S32)
        return false;
    if (s.u32Width == 0 || s.u32Height == 0 || s.u32Chn == 0 || s.u32Width > MPP_NNIE_IMAGE_MAX_SIDE ||
        s.u32Height > MPP_NNIE_IMAGE_MAX_SIDE || s.u32Chn > MPP_NNIE_IMAGE_MAX_CHANNELS ||
        elements(n) > MPP_NNIE_IMAGE_MAX_ELEMENTS)
        return false;
    return n.enType != SVP_BLOB_TYPE_VEC_S32 || (s.u32Height == 1 && s.u32Chn == 1);
}

// box [start, start + len) inside [0, limit), all in 64 bits.
bool inside(uint64_t start, uint64_t len, uint64_t limit) { return len >= 1 && start + len <= limit; }

bool op_ok(const Op &op, const Program &p) {
    const uint64_t consts = p.constants.size();
    auto out_ok = [&](uint32_t i) { return i < p.outputs.size(); };
    auto in_ok = [&](uint32_t i) { return i < p.inputs.size(); };
    const uint32_t *a = op.arg;
    switch (op.code) {
    case MPP_NNIE_OP_FILL:
        return out_ok(a[0]);
    case MPP_NNIE_OP_CONST:
        return out_ok(a[0]) && a[1] + elements(p.outputs[a[0]]) <= consts;
    case MPP_NNIE_OP_COPY: {
        if (!in_ok(a[0]) || !out_ok(a[1]))
            return false;
        const auto &in = p.inputs[a[0]].unShape.stWhc, &out = p.outputs[a[1]].unShape.stWhc;
        return inside(a[2], a[10], in.u32Chn) && inside(a[3], a[9], in.u32Height) && inside(a[4], a[8], in.u32Width) &&
               inside(a[5], a[10], out.u32Chn) && inside(a[6], a[9], out.u32Height) &&
               inside(a[7], a[8], out.u32Width);
    }
    case MPP_NNIE_OP_WINDOW_SUM: {
        if (!in_ok(a[0]) || !out_ok(a[1]) || a[2] == 0 || a[3] == 0)
            return false;
        const auto &in = p.inputs[a[0]].unShape.stWhc, &out = p.outputs[a[1]].unShape.stWhc;
        return out.u32Chn <= in.u32Chn && static_cast<uint64_t>(out.u32Width) * a[2] <= in.u32Width &&
               static_cast<uint64_t>(out.u32Height) * a[3] <= in.u32Height;
    }
    case MPP_NNIE_OP_LINEAR: {
        if (!in_ok(a[0]) || !out_ok(a[1]) || a[4] > 31)
            return false;
        const uint64_t n = elements(p.inputs[a[0]]), m = elements(p.outputs[a[1]]);
        return a[2] + m * n <= consts && a[3] + m <= consts;
    }
    default:
        return false;
    }
}

// Sums and products run in 128 bits so no image can overflow them.
using Wide = __int128;

int32_t saturate(Wide v) {
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

struct Node {
    const SVP_NNIE_NODE_S *desc;
    NodeView view;
    uint32_t width() const { return desc->unShape.stWhc.u32Width; }
    uint32_t height() const { return desc->unShape.stWhc.u32Height; }
    uint32_t channels() const { return desc->unShape.stWhc.u32Chn; }
    uint8_t *at(uint32_t c, uint32_t y, uint32_t x) const {
        return view.base + (static_cast<uint64_t>(c) * height() + y) * view.stride +
               static_cast<uint64_t>(x) * element_size(desc->enType);
    }
    int64_t read(uint32_t c, uint32_t y, uint32_t x) const {
        const uint8_t *p = at(c, y, x);
        if (desc->enType == SVP_BLOB_TYPE_U8)
            return *p;
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    void write(uint32_t c, uint32_t y, uint32_t x, Wide v) const {
        int32_t s = saturate(v);
        std::memcpy(at(c, y, x), &s, 4);
    }
    // Visits every element in c, y, x order with its running index.
    template <class F> void each(F f) const {
        uint64_t k = 0;
        for (uint32_t c = 0; c < channels(); ++c)
            for (uint32_t y = 0; y < height(); ++y)
                for (uint32_t x = 0; x < width(); ++x)
                    f(c, y, x, k++);
    }
};

int32_t as_signed(uint32_t v) {
    int32_t s;
    std::memcpy(&s, &v, 4);
    return s;
}

}  // namespace

bool parse_image(const uint8_t *data, uint64_t size, Program &out) {
    out = Program{};
    if (data == nullptr || size < MPP_NNIE_IMAGE_HEADER_SIZE ||
        std::memcmp(data, MPP_NNIE_IMAGE_MAGIC, MPP_NNIE_IMAGE_MAGIC_LEN) != 0)
        return false;
    const uint64_t total = word(data + 8);
    const uint32_t inputs = word(data + 12), outputs = word(data + 16);
    const uint32_t tmp = word(data + 20), ops = word(data + 24), consts = word(data + 28);
    if (total > size || inputs < 1 || inputs > SVP_NNIE_MAX_INPUT_NUM || outputs < 1 ||
        outputs > SVP_NNIE_MAX_OUTPUT_NUM || tmp == 0 || ops > MPP_NNIE_IMAGE_MAX_OPS)
        return false;
    const uint64_t nodes_at = MPP_NNIE_IMAGE_HEADER_SIZE;
    const uint64_t ops_at = nodes_at + static_cast<uint64_t>(inputs + outputs) * MPP_NNIE_IMAGE_NODE_SIZE;
    const uint64_t consts_at = ops_at + static_cast<uint64_t>(ops) * MPP_NNIE_IMAGE_OP_SIZE;
    const uint64_t end = consts_at + static_cast<uint64_t>(consts) * 4;
    if (end > total)
        return false;
    for (uint32_t k = 0; k < inputs + outputs; ++k) {
        const uint8_t *r = data + nodes_at + static_cast<uint64_t>(k) * MPP_NNIE_IMAGE_NODE_SIZE;
        SVP_NNIE_NODE_S node{};
        const uint32_t type = word(r);
        if (type != SVP_BLOB_TYPE_S32 && type != SVP_BLOB_TYPE_U8 && type != SVP_BLOB_TYPE_VEC_S32)
            return false;  // checked before it becomes an enumerator
        node.enType = static_cast<SVP_BLOB_TYPE_E>(type);
        node.unShape.stWhc.u32Width = word(r + 4);
        node.unShape.stWhc.u32Height = word(r + 8);
        node.unShape.stWhc.u32Chn = word(r + 12);
        node.u32NodeId = word(r + 16);
        std::memcpy(node.szName, r + 20, MPP_NNIE_IMAGE_NAME_LEN);
        node.szName[SVP_NNIE_NODE_NAME_LEN - 1] = '\0';
        bool input = k < inputs;
        if (!node_ok(node, input))
            return false;
        (input ? out.inputs : out.outputs).push_back(node);
    }
    out.tmp_buf_size = tmp;
    out.constants.resize(consts);
    if (consts > 0)
        std::memcpy(out.constants.data(), data + consts_at, static_cast<size_t>(consts) * 4);
    for (uint32_t k = 0; k < ops; ++k) {
        const uint8_t *r = data + ops_at + static_cast<uint64_t>(k) * MPP_NNIE_IMAGE_OP_SIZE;
        Op op{};
        op.code = word(r);
        for (int a = 0; a < MPP_NNIE_IMAGE_OP_ARGS; ++a)
            op.arg[a] = word(r + 4 + 4 * a);
        if (!op_ok(op, out))
            return false;
        out.ops.push_back(op);
    }
    return true;
}

void run_program(const Program &p, const NodeView *in_views, const NodeView *out_views) {
    std::vector<Node> in(p.inputs.size()), out(p.outputs.size());
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = Node{&p.inputs[k], in_views[k]};
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = Node{&p.outputs[k], out_views[k]};
        out[k].each([&](uint32_t c, uint32_t y, uint32_t x, uint64_t) { out[k].write(c, y, x, 0); });
    }
    for (const Op &op : p.ops) {
        const uint32_t *a = op.arg;
        switch (op.code) {
        case MPP_NNIE_OP_FILL: {
            const Node &o = out[a[0]];
            o.each([&](uint32_t c, uint32_t y, uint32_t x, uint64_t) { o.write(c, y, x, as_signed(a[1])); });
            break;
        }
        case MPP_NNIE_OP_CONST: {
            const Node &o = out[a[0]];
            o.each([&](uint32_t c, uint32_t y, uint32_t x, uint64_t k) { o.write(c, y, x, p.constants[a[1] + k]); });
            break;
        }
        case MPP_NNIE_OP_COPY: {
            const Node &i = in[a[0]], &o = out[a[1]];
            const Wide scale = as_signed(a[11]), offset = as_signed(a[12]);
            for (uint32_t c = 0; c < a[10]; ++c)
                for (uint32_t y = 0; y < a[9]; ++y)
                    for (uint32_t x = 0; x < a[8]; ++x)
                        o.write(a[5] + c, a[6] + y, a[7] + x, i.read(a[2] + c, a[3] + y, a[4] + x) * scale + offset);
            break;
        }
        case MPP_NNIE_OP_WINDOW_SUM: {
            const Node &i = in[a[0]], &o = out[a[1]];
            const uint32_t ww = a[2], wh = a[3];
            const Wide scale = as_signed(a[4]), offset = as_signed(a[5]);
            o.each([&](uint32_t c, uint32_t y, uint32_t x, uint64_t) {
                Wide sum = 0;
                for (uint32_t dy = 0; dy < wh; ++dy)
                    for (uint32_t dx = 0; dx < ww; ++dx)
                        sum += i.read(c, y * wh + dy, x * ww + dx);
                o.write(c, y, x, sum * scale + offset);
            });
            break;
        }
        case MPP_NNIE_OP_LINEAR: {
            const Node &i = in[a[0]], &o = out[a[1]];
            std::vector<int64_t> x_values;
            i.each([&](uint32_t c, uint32_t y, uint32_t x, uint64_t) { x_values.push_back(i.read(c, y, x)); });
            const uint64_t n = x_values.size();
            o.each([&](uint32_t c, uint32_t y, uint32_t x, uint64_t m) {
                Wide acc = p.constants[a[3] + m];
                const int32_t *w = p.constants.data() + a[2] + m * n;
                for (uint64_t k = 0; k < n; ++k)
                    acc += static_cast<Wide>(w[k]) * x_values[k];
                o.write(c, y, x, acc >> a[4]);
            });
            break;
        }
        default:
            break;
        }
    }
}

}  // namespace mpp_nnie

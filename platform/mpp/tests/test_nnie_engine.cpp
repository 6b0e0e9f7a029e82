// NNIE stand-in: each CPU op against a plain computation, batches and
// strides, FIFO order per core, blocking query with injected time-outs, the
// minimum pass time, and malformed images refused (table and bounded fuzz).
#include "hi_mpp_host_engines.h"
#include "mpi_nnie.h"
#include "mpi_sys.h"
#include "mpp_host_nnie_image_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using mpp_host::NnieImageDescription;
using mpp_host::NnieImageNode;

struct Block {
    HI_U64 phys = 0;
    HI_U8 *virt = nullptr;
    HI_U32 size;
    explicit Block(HI_U32 bytes) : size(bytes) {
        void *v = nullptr;
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, &v, nullptr, nullptr, bytes), HI_SUCCESS);
        virt = static_cast<HI_U8 *>(v);
        std::memset(virt, 0, bytes);
    }
    ~Block() { HI_MPI_SYS_MmzFree(phys, virt); }
    Block(const Block &) = delete;
    SVP_MEM_INFO_S mem() const { return {phys, reinterpret_cast<uintptr_t>(virt), size}; }
};

struct Loaded {
    Block image;
    SVP_NNIE_MODEL_S model{};
    HI_S32 status;
    explicit Loaded(const std::vector<HI_U8> &bytes) : image(static_cast<HI_U32>(bytes.size())) {
        std::memcpy(image.virt, bytes.data(), bytes.size());
        SVP_MEM_INFO_S mem = image.mem();
        status = HI_MPI_SVP_NNIE_LoadModel(&mem, &model);
    }
    ~Loaded() {
        if (status == HI_SUCCESS)
            HI_MPI_SVP_NNIE_UnloadModel(&model);
    }
};

// Blob memory for one node and `count` images, stride padded past the rule.
struct NodeBlob {
    std::unique_ptr<Block> block;
    SVP_BLOB_S blob{};
    NodeBlob(const SVP_NNIE_NODE_S &node, HI_U32 count) {
        const auto &s = node.unShape.stWhc;
        HI_U32 element = node.enType == SVP_BLOB_TYPE_U8 ? 1 : 4;
        blob.enType = node.enType;
        blob.u32Stride = (s.u32Width * element + 31) / 32 * 32 + 32;
        blob.u32Num = count;
        blob.unShape.stWhc = {s.u32Width, s.u32Height, s.u32Chn};
        block = std::make_unique<Block>(blob.u32Stride * count * s.u32Height * s.u32Chn);
        blob.u64PhyAddr = block->phys;
        blob.u64VirAddr = reinterpret_cast<uintptr_t>(block->virt);
    }
    HI_U8 *row(HI_U32 n, HI_U32 c, HI_U32 y) const {
        const auto &s = blob.unShape.stWhc;
        return block->virt + ((static_cast<size_t>(n) * s.u32Chn + c) * s.u32Height + y) * blob.u32Stride;
    }
    HI_S32 s32(HI_U32 n, HI_U32 c, HI_U32 y, HI_U32 x) const {
        HI_S32 v;
        std::memcpy(&v, row(n, c, y) + 4 * x, 4);
        return v;
    }
};

struct Session {
    const SVP_NNIE_MODEL_S &model;
    std::vector<NodeBlob> in, out;
    Block tmp, task;
    Session(const SVP_NNIE_MODEL_S &m, HI_U32 count) : model(m), tmp(m.u32TmpBufSize), task(task_size(m)) {
        for (int k = 0; k < m.astSeg[0].u16SrcNum; ++k)
            in.emplace_back(m.astSeg[0].astSrcNode[k], count);
        for (int k = 0; k < m.astSeg[0].u16DstNum; ++k)
            out.emplace_back(m.astSeg[0].astDstNode[k], count);
    }
    static HI_U32 task_size(const SVP_NNIE_MODEL_S &m) {
        HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {};
        EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(8, 0, &m, sizes, 1), HI_SUCCESS);
        return sizes[0];
    }
    HI_S32 forward(SVP_NNIE_ID_E core, SVP_NNIE_HANDLE &handle) {
        std::vector<SVP_BLOB_S> src, dst;
        for (auto &b : in)
            src.push_back(b.blob);
        for (auto &b : out)
            dst.push_back(b.blob);
        SVP_NNIE_FORWARD_CTRL_S ctrl{};
        ctrl.u32SrcNum = static_cast<HI_U32>(src.size());
        ctrl.u32DstNum = static_cast<HI_U32>(dst.size());
        ctrl.enNnieId = core;
        ctrl.stTmpBuf = tmp.mem();
        ctrl.stTskBuf = task.mem();
        return HI_MPI_SVP_NNIE_Forward(&handle, src.data(), &model, dst.data(), &ctrl, HI_TRUE);
    }
    void run(SVP_NNIE_ID_E core = SVP_NNIE_ID_0) {
        SVP_NNIE_HANDLE handle = -1;
        ASSERT_EQ(forward(core, handle), HI_SUCCESS);
        HI_BOOL finished = HI_FALSE;
        ASSERT_EQ(HI_MPI_SVP_NNIE_Query(core, handle, &finished, HI_TRUE), HI_SUCCESS);
        ASSERT_EQ(finished, HI_TRUE);
    }
};

NnieImageNode u8(HI_U32 w, HI_U32 h, HI_U32 c) { return {SVP_BLOB_TYPE_U8, w, h, c, "in"}; }
NnieImageNode s32(HI_U32 w, HI_U32 h, HI_U32 c) { return {SVP_BLOB_TYPE_S32, w, h, c, "out"}; }

TEST(NnieLoad, ModelRecordCarriesNodesAndTmpSize) {
    NnieImageDescription d;
    d.inputs = {u8(24, 16, 3)};
    d.outputs = {s32(5, 1, 1), {SVP_BLOB_TYPE_VEC_S32, 512, 1, 1, "feature"}};
    d.tmp_buf_size = 12345;
    d.total_size = 100000;
    Loaded net(write_nnie_image(d));
    ASSERT_EQ(net.status, HI_SUCCESS);
    const SVP_NNIE_SEG_S &seg = net.model.astSeg[0];
    EXPECT_EQ(net.model.u32NetSegNum, 1u);
    EXPECT_EQ(net.model.u32TmpBufSize, 12345u);
    ASSERT_EQ(seg.u16SrcNum, 1);
    ASSERT_EQ(seg.u16DstNum, 2);
    EXPECT_EQ(seg.astSrcNode[0].unShape.stWhc.u32Width, 24u);
    EXPECT_EQ(seg.astSrcNode[0].unShape.stWhc.u32Height, 16u);
    EXPECT_EQ(seg.astSrcNode[0].unShape.stWhc.u32Chn, 3u);
    EXPECT_EQ(seg.astDstNode[1].enType, SVP_BLOB_TYPE_VEC_S32);
    EXPECT_EQ(seg.astDstNode[1].u32NodeId, 1u);
    EXPECT_STREQ(seg.astDstNode[1].szName, "feature");
}

TEST(NnieOps, EachOpMatchesAPlainComputationOverABatch) {
    NnieImageDescription d;
    d.inputs = {u8(8, 6, 2), {SVP_BLOB_TYPE_S32, 3, 1, 1, "vector"}};
    d.outputs = {s32(4, 3, 2), s32(3, 2, 1), s32(2, 1, 1), s32(3, 1, 1), s32(2, 2, 1)};
    d.constants = {7, -8, 9, /* linear weights 2 x 3 */ 1, 2, 3, -4, 5, -6, /* bias */ 100, -100};
    d.op({MPP_NNIE_OP_WINDOW_SUM, 0, 0, 2, 2, 4096, 10});                     // out0: 2x2 sums
    d.op({MPP_NNIE_OP_COPY, 0, 1, 1, 2, 3, 0, 0, 0, 3, 2, 1, -4096, 4096});  // out1: box of plane 1
    d.op({MPP_NNIE_OP_LINEAR, 1, 2, 3, 9, 0});                               // out2: W x + b
    d.op({MPP_NNIE_OP_CONST, 3, 0});                                         // out3: 7 -8 9
    d.op({MPP_NNIE_OP_FILL, 4, -5});                                         // out4
    Loaded net(write_nnie_image(d));
    ASSERT_EQ(net.status, HI_SUCCESS);
    Session s(net.model, 2);
    std::mt19937 rng(5);
    for (HI_U32 n = 0; n < 2; ++n) {
        for (HI_U32 c = 0; c < 2; ++c)
            for (HI_U32 y = 0; y < 6; ++y)
                for (HI_U32 x = 0; x < 8; ++x)
                    s.in[0].row(n, c, y)[x] = static_cast<HI_U8>(rng());
        for (HI_S32 x = 0; x < 3; ++x) {
            HI_S32 v = static_cast<HI_S32>(rng() % 2000) - 1000;
            std::memcpy(s.in[1].row(n, 0, 0) + 4 * x, &v, 4);
        }
    }
    s.run();
    for (HI_U32 n = 0; n < 2; ++n) {
        auto in = [&](HI_U32 c, HI_U32 y, HI_U32 x) { return static_cast<HI_S64>(s.in[0].row(n, c, y)[x]); };
        for (HI_U32 c = 0; c < 2; ++c)
            for (HI_U32 y = 0; y < 3; ++y)
                for (HI_U32 x = 0; x < 4; ++x) {
                    HI_S64 sum = in(c, 2 * y, 2 * x) + in(c, 2 * y, 2 * x + 1) + in(c, 2 * y + 1, 2 * x) +
                                 in(c, 2 * y + 1, 2 * x + 1);
                    EXPECT_EQ(s.out[0].s32(n, c, y, x), sum * 4096 + 10);
                }
        for (HI_U32 y = 0; y < 2; ++y)
            for (HI_U32 x = 0; x < 3; ++x)
                EXPECT_EQ(s.out[1].s32(n, 0, y, x), -4096 * in(1, 2 + y, 3 + x) + 4096);
        HI_S32 v[3];
        std::memcpy(v, s.in[1].row(n, 0, 0), 12);
        EXPECT_EQ(s.out[2].s32(n, 0, 0, 0), 100 + 1 * v[0] + 2 * v[1] + 3 * v[2]);
        EXPECT_EQ(s.out[2].s32(n, 0, 0, 1), -100 - 4 * v[0] + 5 * v[1] - 6 * v[2]);
        EXPECT_EQ(s.out[3].s32(n, 0, 0, 0), 7);
        EXPECT_EQ(s.out[3].s32(n, 0, 0, 2), 9);
        EXPECT_EQ(s.out[4].s32(n, 0, 1, 1), -5);
    }
}

TEST(NnieOps, ProductsSaturateInsteadOfWrapping) {
    NnieImageDescription d;
    d.inputs = {u8(4, 4, 1)};
    d.outputs = {s32(1, 1, 1)};
    d.op({MPP_NNIE_OP_WINDOW_SUM, 0, 0, 4, 4, 0x7FFFFFFF, 0x7FFFFFFF});
    Loaded net(write_nnie_image(d));
    ASSERT_EQ(net.status, HI_SUCCESS);
    Session s(net.model, 1);
    std::memset(s.in[0].row(0, 0, 0), 255, s.in[0].blob.u32Stride * 4);
    s.run();
    EXPECT_EQ(s.out[0].s32(0, 0, 0, 0), 0x7FFFFFFF);
}

NnieImageDescription copy_network() {
    NnieImageDescription d;
    d.inputs = {u8(4, 1, 1)};
    d.outputs = {s32(4, 1, 1)};
    d.op({MPP_NNIE_OP_COPY, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 1, 1, 0});
    return d;
}

TEST(NnieQueue, PassesOnOneCoreEndInQueueOrder) {
    Loaded net(write_nnie_image(copy_network()));
    ASSERT_EQ(net.status, HI_SUCCESS);
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<SVP_NNIE_HANDLE> handles(40);
    for (int k = 0; k < 40; ++k) {
        sessions.push_back(std::make_unique<Session>(net.model, 1));
        sessions.back()->in[0].row(0, 0, 0)[0] = static_cast<HI_U8>(k + 1);
        ASSERT_EQ(sessions.back()->forward(SVP_NNIE_ID_1, handles[k]), HI_SUCCESS);
    }
    // Waiting for the last pass means every earlier one on the core has ended.
    HI_BOOL finished = HI_FALSE;
    ASSERT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_1, handles.back(), &finished, HI_TRUE), HI_SUCCESS);
    for (int k = 0; k < 40; ++k) {
        EXPECT_EQ(sessions[k]->out[0].s32(0, 0, 0, 0), k + 1);
        ASSERT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_1, handles[k], &finished, HI_FALSE), HI_SUCCESS);
        EXPECT_EQ(finished, HI_TRUE);
    }
}

TEST(NnieQuery, InjectedTimeoutsAnswer0xA0338041ThenTheWaitEnds) {
    Loaded net(write_nnie_image(copy_network()));
    Session s(net.model, 1);
    SVP_NNIE_HANDLE handle;
    ASSERT_EQ(s.forward(SVP_NNIE_ID_0, handle), HI_SUCCESS);
    mpp_host_nnie_inject_query_timeouts(2);
    HI_BOOL finished;
    EXPECT_EQ(static_cast<HI_U32>(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE)), 0xA0338041u);
    EXPECT_EQ(static_cast<HI_U32>(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE)), 0xA0338041u);
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(finished, HI_TRUE);
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_BUTT, handle, &finished, HI_TRUE), HI_ERR_SVP_NNIE_INVALID_DEVID);
}

TEST(NnieQuery, EveryPassTakesAtLeastAMicrosecond) {
    Loaded net(write_nnie_image(copy_network()));
    Session s(net.model, 1);
    for (int k = 0; k < 20; ++k) {
        auto start = std::chrono::steady_clock::now();
        s.run();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(ns.count(), 1000);
    }
}

TEST(NnieForward, RefusesBlobsThatDoNotMatchTheNetwork) {
    Loaded net(write_nnie_image(copy_network()));
    Session s(net.model, 1);
    SVP_NNIE_HANDLE handle;
    struct Case {
        const char *what;
        std::function<void(Session &)> spoil;
        HI_S32 expected;
    };
    const Case cases[] = {
        {"width", [](Session &x) { x.in[0].blob.unShape.stWhc.u32Width = 5; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"type", [](Session &x) { x.out[0].blob.enType = SVP_BLOB_TYPE_U8; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"count", [](Session &x) { x.out[0].blob.u32Num = 2; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"stride", [](Session &x) { x.out[0].blob.u32Stride = 8; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"address", [](Session &x) { x.in[0].blob.u64PhyAddr = 16; }, HI_ERR_SVP_NNIE_BADADDR},
        {"tmp buffer", [](Session &x) { x.tmp.size = 0; }, HI_ERR_SVP_NNIE_BADADDR},
    };
    for (const Case &c : cases) {
        Session spoiled(net.model, 1);
        c.spoil(spoiled);
        EXPECT_EQ(spoiled.forward(SVP_NNIE_ID_0, handle), c.expected) << c.what;
    }
    Session after(net.model, 1);
    ASSERT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&net.model), HI_SUCCESS);
    net.status = HI_FAILURE;
    EXPECT_EQ(after.forward(SVP_NNIE_ID_0, handle), HI_ERR_SVP_NNIE_UNEXIST);
}

void put_word(std::vector<HI_U8> &image, size_t at, HI_U32 v) { std::memcpy(image.data() + at, &v, 4); }

TEST(NnieLoad, MalformedImagesAreRefused) {
    const std::vector<HI_U8> good = write_nnie_image(copy_network());
    const size_t op_at = MPP_NNIE_IMAGE_HEADER_SIZE + 2 * MPP_NNIE_IMAGE_NODE_SIZE;
    struct Case {
        const char *what;
        std::function<void(std::vector<HI_U8> &)> spoil;
    };
    const Case cases[] = {
        {"magic", [](std::vector<HI_U8> &b) { b[0] = 'X'; }},
        {"total size past the buffer", [](std::vector<HI_U8> &b) { put_word(b, 8, static_cast<HI_U32>(b.size() + 1)); }},
        {"no inputs", [](std::vector<HI_U8> &b) { put_word(b, 12, 0); }},
        {"17 outputs", [](std::vector<HI_U8> &b) { put_word(b, 16, 17); }},
        {"tmp size 0", [](std::vector<HI_U8> &b) { put_word(b, 20, 0); }},
        {"op table past the end", [](std::vector<HI_U8> &b) { put_word(b, 24, 2); }},
        {"constants past the end", [](std::vector<HI_U8> &b) { put_word(b, 28, 1000000); }},
        {"input of type vector", [](std::vector<HI_U8> &b) { put_word(b, 32, SVP_BLOB_TYPE_VEC_S32); }},
        {"zero width", [](std::vector<HI_U8> &b) { put_word(b, 36, 0); }},
        {"huge channels", [](std::vector<HI_U8> &b) { put_word(b, 44, 0xFFFFFFFFu); }},
        {"u8 output", [](std::vector<HI_U8> &b) { put_word(b, 32 + MPP_NNIE_IMAGE_NODE_SIZE, SVP_BLOB_TYPE_U8); }},
        {"unknown op", [op_at](std::vector<HI_U8> &b) { put_word(b, op_at, 99); }},
        {"op on a missing node", [op_at](std::vector<HI_U8> &b) { put_word(b, op_at + 4, 1); }},
        {"copy box out of range", [op_at](std::vector<HI_U8> &b) { put_word(b, op_at + 4 + 4 * 4, 1); }},
        {"copy box width wraps", [op_at](std::vector<HI_U8> &b) { put_word(b, op_at + 4 + 8 * 4, 0xFFFFFFFFu); }},
        {"truncated", [](std::vector<HI_U8> &b) { b.resize(40); }},
    };
    for (const Case &c : cases) {
        std::vector<HI_U8> bytes = good;
        c.spoil(bytes);
        Loaded net(bytes);
        EXPECT_EQ(net.status, HI_ERR_SVP_NNIE_ILLEGAL_PARAM) << c.what;
    }
    NnieImageDescription linear;
    linear.inputs = {u8(3, 1, 1)};
    linear.outputs = {s32(2, 1, 1)};
    linear.constants = {1, 2, 3, 4, 5, 6, 7};  // one bias value short
    linear.op({MPP_NNIE_OP_LINEAR, 0, 0, 0, 6, 0});
    EXPECT_EQ(Loaded(write_nnie_image(linear)).status, HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
}

TEST(NnieLoad, RandomCorruptionNeverCrashesTheParserOrAPass) {
    NnieImageDescription d;
    d.inputs = {u8(8, 8, 2)};
    d.outputs = {s32(4, 4, 2), s32(3, 1, 1)};
    d.constants = std::vector<int32_t>(400, 3);
    d.op({MPP_NNIE_OP_WINDOW_SUM, 0, 0, 2, 2, 1, 0});
    d.op({MPP_NNIE_OP_LINEAR, 0, 1, 0, 384, 2});
    d.op({MPP_NNIE_OP_COPY, 0, 0, 1, 1, 1, 0, 0, 0, 4, 4, 1, 2, 3});
    const std::vector<HI_U8> good = write_nnie_image(d);
    std::mt19937 rng(1234);
    int loaded = 0;
    for (int round = 0; round < 1500; ++round) {
        std::vector<HI_U8> bytes = good;
        for (int flips = 1 + rng() % 4; flips > 0; --flips)
            bytes[rng() % bytes.size()] ^= static_cast<HI_U8>(1u << (rng() % 8));
        Loaded net(bytes);
        if (net.status != HI_SUCCESS) {
            EXPECT_EQ(net.status, HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
            continue;
        }
        ++loaded;
        const SVP_NNIE_SEG_S &seg = net.model.astSeg[0];
        HI_U64 elements = 0;
        for (int k = 0; k < seg.u16SrcNum + seg.u16DstNum; ++k) {
            const auto &s = (k < seg.u16SrcNum ? seg.astSrcNode[k] : seg.astDstNode[k - seg.u16SrcNum]).unShape.stWhc;
            elements += static_cast<HI_U64>(s.u32Width) * s.u32Height * s.u32Chn;
        }
        if (elements > (1u << 16) || net.model.u32TmpBufSize > (1u << 20))
            continue;  // a valid but large network; running it only costs time
        Session s(net.model, 1);
        s.run(SVP_NNIE_ID_0);
    }
    EXPECT_GT(loaded, 0);
}

}  // namespace

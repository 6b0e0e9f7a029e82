// Fuzz target: a network image loaded by the NNIE stand-in and, when its
// nodes are small, one forward pass on a single image.
#include "mpi_nnie.h"
#include "mpi_sys.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Block {
    HI_U64 phys = 0;
    HI_U8 *virt = nullptr;
    HI_U32 size = 0;
    explicit Block(HI_U32 bytes) : size(bytes ? bytes : 1)
    {
        void *v = nullptr;
        if (HI_MPI_SYS_MmzAlloc_Cached(&phys, &v, nullptr, nullptr, size) == HI_SUCCESS) {
            virt = static_cast<HI_U8 *>(v);
            std::memset(virt, 0x5a, size);
        }
    }
    ~Block()
    {
        if (virt)
            HI_MPI_SYS_MmzFree(phys, virt);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    SVP_MEM_INFO_S mem() const { return {phys, reinterpret_cast<uintptr_t>(virt), size}; }
};

uint64_t elements(const SVP_NNIE_NODE_S &node)
{
    const auto &s = node.unShape.stWhc;
    return static_cast<uint64_t>(s.u32Width) * s.u32Height * s.u32Chn;
}

std::unique_ptr<Block> blob_for(const SVP_NNIE_NODE_S &node, SVP_BLOB_S &blob)
{
    const auto &s = node.unShape.stWhc;
    const HI_U32 element = node.enType == SVP_BLOB_TYPE_U8 ? 1 : 4;
    blob = {};
    blob.enType = node.enType;
    blob.u32Stride = (s.u32Width * element + 15) / 16 * 16;
    blob.u32Num = 1;
    blob.unShape.stWhc = {s.u32Width, s.u32Height, s.u32Chn};
    auto block = std::make_unique<Block>(blob.u32Stride * s.u32Height * s.u32Chn);
    blob.u64PhyAddr = block->phys;
    blob.u64VirAddr = reinterpret_cast<uintptr_t>(block->virt);
    return block;
}

void forward(const SVP_NNIE_MODEL_S &model)
{
    const SVP_NNIE_SEG_S &seg = model.astSeg[0];
    uint64_t in_total = 0, out_total = 0;
    for (int k = 0; k < seg.u16SrcNum; ++k)
        in_total += elements(seg.astSrcNode[k]);
    for (int k = 0; k < seg.u16DstNum; ++k)
        out_total += elements(seg.astDstNode[k]);
    // A pass costs up to ops x inputs x outputs: keep it to milliseconds.
    if (in_total * out_total > (1u << 16) || in_total + out_total > (1u << 14) ||
        model.u32TmpBufSize > (1u << 20))
        return;
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<SVP_BLOB_S> src(seg.u16SrcNum), dst(seg.u16DstNum);
    for (int k = 0; k < seg.u16SrcNum; ++k)
        blocks.push_back(blob_for(seg.astSrcNode[k], src[k]));
    for (int k = 0; k < seg.u16DstNum; ++k)
        blocks.push_back(blob_for(seg.astDstNode[k], dst[k]));
    HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {};
    if (HI_MPI_SVP_NNIE_GetTskBufSize(1, 0, &model, sizes, 1) != HI_SUCCESS)
        return;
    Block tmp(model.u32TmpBufSize), task(sizes[0]);
    SVP_NNIE_FORWARD_CTRL_S ctrl{};
    ctrl.u32SrcNum = seg.u16SrcNum;
    ctrl.u32DstNum = seg.u16DstNum;
    ctrl.enNnieId = SVP_NNIE_ID_0;
    ctrl.stTmpBuf = tmp.mem();
    ctrl.stTskBuf = task.mem();
    SVP_NNIE_HANDLE handle = -1;
    if (HI_MPI_SVP_NNIE_Forward(&handle, src.data(), &model, dst.data(), &ctrl, HI_TRUE) !=
        HI_SUCCESS)
        return;
    HI_BOOL finished = HI_FALSE;
    if (HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE) != HI_SUCCESS ||
        finished != HI_TRUE)
        __builtin_trap();  // an accepted pass always finishes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    Block image(static_cast<HI_U32>(size));
    if (!image.virt)
        return 0;
    std::memcpy(image.virt, data, size);
    SVP_SRC_MEM_INFO_S mem = image.mem();
    SVP_NNIE_MODEL_S model{};
    if (HI_MPI_SVP_NNIE_LoadModel(&mem, &model) != HI_SUCCESS)
        return 0;
    forward(model);
    HI_MPI_SVP_NNIE_UnloadModel(&model);
    return 0;
}

// MMZ blocks and network blobs of the face SDK: allocation, flushes, blob
// creation by node type and the address-only views.
#include "chip/chip.h"

#include "support/fatal.h"
#include "mpi_sys.h"

namespace {

void *virt_ptr(uint64_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

}  // namespace

hiSVP_MEM_INFO_S mmz_alloc(uint64_t size) {
    hiSVP_MEM_INFO_S mem{};
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    HI_S32 ret = HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, static_cast<HI_U32>(size));
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 31, "mmz_alloc", static_cast<uint32_t>(ret));
    mem.u64PhyAddr = phys;
    mem.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    mem.u32Size = static_cast<HI_U32>(size);
    return mem;
}

void mmz_free(hiSVP_MEM_INFO_S &mem) {
    HI_S32 ret = HI_MPI_SYS_MmzFree(mem.u64PhyAddr, virt_ptr(mem.u64VirAddr));
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 44, "mmz_free", static_cast<uint32_t>(ret));
}

namespace {
void flush_range(uint64_t phys, uint64_t virt, uint32_t bytes, const char *function, int line) {
    if (bytes == 0)
        return;
    HI_S32 ret = HI_MPI_SYS_MmzFlushCache(phys, virt_ptr(virt), bytes);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, line, function, static_cast<uint32_t>(ret));
}
}  // namespace

void mmz_flush(const hiSVP_MEM_INFO_S &mem) { flush_range(mem.u64PhyAddr, mem.u64VirAddr, mem.u32Size, "mmz_flush", 52); }

void mmz_flush_blob(const hiSVP_BLOB_S &blob) {
    const auto &s = blob.unShape.stWhc;
    uint32_t bytes = blob.u32Stride * blob.u32Num * s.u32Height * s.u32Chn;  // 32-bit, as the chip takes it
    flush_range(blob.u64PhyAddr, blob.u64VirAddr, bytes, "mmz_flush_blob", 60);
}

void mmz_flush_blob(const hiSVP_BLOB_S &blob, uint64_t bytes) {
    flush_range(blob.u64PhyAddr, blob.u64VirAddr, static_cast<uint32_t>(bytes), "mmz_flush_blob", 66);
}

void mmz_flush_svp_image(const hiSVP_IMAGE_S &image) {
    uint32_t bytes = 3 * image.au32Stride[0] * image.u32Height;
    flush_range(image.au64PhyAddr[0], image.au64VirAddr[0], bytes, "mmz_flush_svp_image", 72);
}

hiSVP_BLOB_S create_blob(const hiSVP_NNIE_NODE_S &node, uint64_t count) {
    hiSVP_BLOB_S blob{};
    blob.enType = node.enType;
    blob.u32Num = static_cast<HI_U32>(count);
    blob.unShape.stWhc.u32Width = node.unShape.stWhc.u32Width;
    blob.unShape.stWhc.u32Height = node.unShape.stWhc.u32Height;
    blob.unShape.stWhc.u32Chn = node.unShape.stWhc.u32Chn;
    const auto &s = blob.unShape.stWhc;
    uint64_t size;
    switch (node.enType) {
    case SVP_BLOB_TYPE_S32:
        blob.u32Stride = round_up(s.u32Width * 4, 32);
        size = static_cast<uint64_t>(blob.u32Stride) * count * s.u32Height * s.u32Chn;
        break;
    case SVP_BLOB_TYPE_U8:
        blob.u32Stride = round_up(s.u32Width, 32);
        size = count * blob.u32Stride * s.u32Height * s.u32Chn;
        break;
    case SVP_BLOB_TYPE_VEC_S32:
        blob.u32Stride = round_up(s.u32Width * 4, 32);
        size = static_cast<uint64_t>(blob.u32Stride) * count;
        break;
    default:
        dqf::fatal(kCommonSource, 101, "create_blob");
    }
    hiSVP_MEM_INFO_S mem = mmz_alloc(size);
    blob.u64VirAddr = mem.u64VirAddr;
    blob.u64PhyAddr = mem.u64PhyAddr;
    return blob;
}

hiSVP_BLOB_S create_blob_any(uint32_t width, uint32_t height, uint32_t channels, uint32_t count) {
    hiSVP_BLOB_S blob{};
    blob.enType = SVP_BLOB_TYPE_U8;
    blob.u32Num = count;
    blob.unShape.stWhc.u32Width = width;
    blob.unShape.stWhc.u32Height = height;
    blob.unShape.stWhc.u32Chn = channels;
    blob.u32Stride = round_up(width, 32);
    hiSVP_MEM_INFO_S mem = mmz_alloc(static_cast<uint64_t>(count) * blob.u32Stride * height * channels);
    blob.u64VirAddr = mem.u64VirAddr;
    blob.u64PhyAddr = mem.u64PhyAddr;
    return blob;
}

void destroy_blob(hiSVP_BLOB_S &blob) {
    hiSVP_MEM_INFO_S mem{blob.u64PhyAddr, blob.u64VirAddr, 0};
    mmz_free(mem);
}

void set_node(hiSVP_BLOB_S &blob, hiSVP_NNIE_NODE_S &node) {
    if (node.enType != SVP_BLOB_TYPE_U8)
        dqf::fatal(kCommonSource, 134, "set_node");
    blob.u32Num = 1;
    blob.unShape.stWhc.u32Width = node.unShape.stWhc.u32Width;
    blob.u32Stride = round_up(node.unShape.stWhc.u32Width, 32);
    blob.unShape.stWhc.u32Height = node.unShape.stWhc.u32Height;
    blob.unShape.stWhc.u32Chn = node.unShape.stWhc.u32Chn;
}

void set_mem(hiSVP_BLOB_S &blob, hiSVP_MEM_INFO_S &mem) {
    blob.u64VirAddr = mem.u64VirAddr;
    blob.u64PhyAddr = mem.u64PhyAddr;
}

hiSVP_BLOB_S image2blob(hiSVP_IMAGE_S &image, uint32_t channels) {
    hiSVP_BLOB_S blob{};
    blob.enType = SVP_BLOB_TYPE_U8;
    blob.u32Stride = image.au32Stride[0];
    blob.u64VirAddr = image.au64VirAddr[0];
    blob.u64PhyAddr = image.au64PhyAddr[0];
    blob.u32Num = 1;
    blob.unShape.stWhc.u32Width = image.u32Width;
    blob.unShape.stWhc.u32Height = image.u32Height;
    blob.unShape.stWhc.u32Chn = channels;
    return blob;
}

hiSVP_BLOB_S image2blobgray(hiSVP_IMAGE_S &image) { return image2blob(image, 1); }

hiSVP_MEM_INFO_S ive2svp(const hiIVE_MEM_INFO_S &mem) { return {mem.u64PhyAddr, mem.u64VirAddr, mem.u32Size}; }

hiIVE_MEM_INFO_S svp2ive(const hiSVP_MEM_INFO_S &mem) { return {mem.u64PhyAddr, mem.u64VirAddr, mem.u32Size}; }

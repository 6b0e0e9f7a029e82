"""Chip frames, overlays and the host hooks of the chip stand-in, reached
with ctypes from the same libmpp the draw module links."""
import ctypes
import os

import numpy as np

mpp = ctypes.CDLL(os.environ["MPP_LIBRARY"])

U32x3 = ctypes.c_uint32 * 3
U64x3 = ctypes.c_uint64 * 3


class VIDEO_FRAME_S(ctypes.Structure):
    _fields_ = [("u32Width", ctypes.c_uint32), ("u32Height", ctypes.c_uint32),
                ("enField", ctypes.c_int), ("enPixelFormat", ctypes.c_int),
                ("enVideoFormat", ctypes.c_int), ("enCompressMode", ctypes.c_int),
                ("enDynamicRange", ctypes.c_int), ("enColorGamut", ctypes.c_int),
                ("u32HeaderStride", U32x3), ("u32Stride", U32x3), ("u32ExtStride", U32x3),
                ("u64HeaderPhyAddr", U64x3), ("u64HeaderVirAddr", U64x3),
                ("u64PhyAddr", U64x3), ("u64VirAddr", U64x3),
                ("u64ExtPhyAddr", U64x3), ("u64ExtVirAddr", U64x3),
                ("s16OffsetTop", ctypes.c_int16), ("s16OffsetBottom", ctypes.c_int16),
                ("s16OffsetLeft", ctypes.c_int16), ("s16OffsetRight", ctypes.c_int16),
                ("u32MaxLuminance", ctypes.c_uint32), ("u32MinLuminance", ctypes.c_uint32),
                ("u32TimeRef", ctypes.c_uint32), ("u64PTS", ctypes.c_uint64),
                ("u64PrivateData", ctypes.c_uint64), ("u32FrameFlag", ctypes.c_uint32)]


class VIDEO_FRAME_INFO_S(ctypes.Structure):
    _fields_ = [("stVFrame", VIDEO_FRAME_S), ("u32PoolId", ctypes.c_uint32), ("enModId", ctypes.c_int)]


class MPP_HOST_VGS_ITEM_S(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("job", ctypes.c_int32), ("points", ctypes.c_int32 * 8),
                ("thick", ctypes.c_uint32), ("color", ctypes.c_uint32), ("solid", ctypes.c_uint32)]


class MPP_RUNTIME_MEM_S(ctypes.Structure):
    _fields_ = [("u64PhyAddr", ctypes.c_uint64), ("u64VirAddr", ctypes.c_uint64),
                ("u32Size", ctypes.c_uint32), ("w", ctypes.c_uint32), ("h", ctypes.c_uint32)]


PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 26
COVER, LINE, OSD = 1, 2, 3

mpp.HI_MPI_SYS_MmzAlloc.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_void_p),
                                    ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32]
mpp.HI_MPI_SYS_MmzFree.argtypes = [ctypes.c_uint64, ctypes.c_void_p]
mpp.mpp_host_vgs_log_item.argtypes = [ctypes.c_uint32, ctypes.POINTER(MPP_HOST_VGS_ITEM_S)]
mpp.mpp_host_fail_call.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32]
mpp.mpp_host_mmz_block_count.restype = ctypes.c_uint32
mpp.mpp_host_vgs_log_count.restype = ctypes.c_uint32


class Frame:
    """A semi-planar 4:2:0 (NV21) frame in chip memory and its record."""

    def __init__(self, width=1920, height=1080, luma=16, chroma=128):
        self.width, self.height = width, height
        size = width * height * 3 // 2
        self.phys, self.virt = ctypes.c_uint64(), ctypes.c_void_p()
        assert mpp.HI_MPI_SYS_MmzAlloc(ctypes.byref(self.phys), ctypes.byref(self.virt), None, None, size) == 0
        self.bytes = np.ctypeslib.as_array((ctypes.c_uint8 * size).from_address(self.virt.value))
        self.bytes[:width * height] = luma
        self.bytes[width * height:] = chroma
        self.info = VIDEO_FRAME_INFO_S()
        f = self.info.stVFrame
        f.u32Width, f.u32Height = width, height
        f.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420
        f.u32Stride[0] = f.u32Stride[1] = width
        f.u64PhyAddr[0] = self.phys.value
        f.u64PhyAddr[1] = self.phys.value + width * height
        f.u64VirAddr[0] = self.virt.value
        f.u64VirAddr[1] = self.virt.value + width * height

    @property
    def addr(self):
        return ctypes.addressof(self.info)

    @property
    def luma(self):
        return self.bytes[:self.width * self.height].reshape(self.height, self.width)

    @property
    def chroma(self):
        return self.bytes[self.width * self.height:]

    def free(self):
        mpp.HI_MPI_SYS_MmzFree(self.phys.value, self.virt)


def overlay_pixels(handle, w, h):
    record = MPP_RUNTIME_MEM_S.from_address(handle)
    array = (ctypes.c_uint8 * (record.u32Size)).from_address(record.u64VirAddr)
    return np.ctypeslib.as_array(array)[:w * h * 4].reshape(h, w, 4)


def vgs_log():
    items = []
    for i in range(mpp.mpp_host_vgs_log_count()):
        item = MPP_HOST_VGS_ITEM_S()
        mpp.mpp_host_vgs_log_item(i, ctypes.byref(item))
        items.append(item)
    return items


def clear_vgs_log():
    mpp.mpp_host_vgs_log_clear()


def fail(entry, code, times=1):
    mpp.mpp_host_fail_call(entry.encode(), code, times)


def chip_blocks():
    return mpp.mpp_host_mmz_block_count()


def live_mappings():
    return mpp.mpp_host_mmap_live()

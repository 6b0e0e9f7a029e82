"""ctypes bindings of libmotrack's matrix interface for the NumPy-checked
tests: iv_mat_t headers laid over NumPy arrays so that results land in the
arrays themselves."""
import ctypes
import os

import numpy as np

LIB = ctypes.CDLL(os.environ["MOTRACK_LIB"])

# depth code -> NumPy scalar type
DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.float32, np.int64, np.float64]
INT_DEPTHS = [0, 1, 2, 3, 4, 6]
FLOAT_DEPTHS = [5, 7]
DEPTH_NAMES = ["u08", "s08", "u16", "s16", "s32", "f32", "s64", "f64"]


class IvMat(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("rows", ctypes.c_int32),
                ("cols", ctypes.c_int32), ("step", ctypes.c_int32),
                ("data", ctypes.c_void_p)]


P = ctypes.POINTER(IvMat)
V = ctypes.c_void_p
FP = ctypes.POINTER(ctypes.c_float)

_SIGNATURES = {
    "iv_mat_initheader": (P, [P, ctypes.c_int, ctypes.c_int, ctypes.c_int, V]),
    "iv_mat_create": (P, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "iv_mat_release": (None, [P]),
    "iv_mat_print": (None, [ctypes.c_char_p, P]),
    "iv_mat_setzero": (None, [P]),
    "iv_mat_setone": (None, [P]),
    "iv_mat_setidentity": (None, [P]),
    "iv_mat_setdiagonal": (None, [V, P]),
    "iv_mat_neg": (None, [P, P]),
    "iv_mat_scale": (None, [V, P, P]),
    "iv_mat_transpose": (None, [P, P]),
    "iv_mat_add": (None, [P, P, P]),
    "iv_mat_sub": (None, [P, P, P]),
    "iv_mat_mul": (None, [P, P, P, ctypes.c_int]),
    "iv_mat_muladd": (None, [P, P, P, P, ctypes.c_int]),
    "iv_mat_submul": (None, [P, P, P, P, ctypes.c_int]),
    "iv_mat_inv": (ctypes.c_int, [P, P]),
    "_matmult_3x3": (None, [FP, FP, FP]),
    "_matmult_3x3t": (None, [FP, FP, FP]),
    "_matmult_3x3vec": (None, [FP, FP, FP]),
    "_matmult_3x3tvec": (None, [FP, FP, FP]),
    "_matneg_3x3": (None, [FP]),
    "_matdet_3x3": (ctypes.c_float, [FP]),
    "_vecoutp_3": (None, [FP, FP, FP]),
    "_veccrossp_3": (None, [FP, FP, FP]),
    "_vecdotp_3": (ctypes.c_float, [FP, FP]),
}
for _name, (_res, _args) in _SIGNATURES.items():
    _fn = getattr(LIB, _name)
    _fn.restype = _res
    _fn.argtypes = _args

LIBC = ctypes.CDLL(None)


def flush_stdout():
    LIBC.fflush(None)


def type_code(depth, channels=1):
    return depth + 8 * (channels - 1)


class Mat:
    """An iv_mat_t header over a C-contiguous NumPy array of shape
    (rows, cols) or (rows, cols, channels)."""

    def __init__(self, array, type_override=None):
        assert array.flags.c_contiguous
        self.array = array
        depth = DTYPES.index(array.dtype.type)
        channels = array.shape[2] if array.ndim == 3 else 1
        code = type_code(depth, channels) if type_override is None else type_override
        self.header = IvMat()
        res = LIB.iv_mat_initheader(ctypes.byref(self.header), array.shape[0], array.shape[1],
                                    code, array.ctypes.data_as(V))
        assert res

    @property
    def ptr(self):
        return ctypes.byref(self.header)


def hdr(array, code=None, rows=None, cols=None):
    """Header pointer over array's data, with its type code or shape changed."""
    m = Mat(array, type_override=code)
    if rows is not None:
        m.header.rows = rows
    if cols is not None:
        m.header.cols = cols
    return m


def random_array(rng, depth, shape):
    """Values over the whole range of an integer depth, or floats in [-4, 4)."""
    dtype = DTYPES[depth]
    if depth in FLOAT_DEPTHS:
        return (rng.random(shape) * 8 - 4).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)


def scalar_ptr(value, depth):
    buf = np.array([value], dtype=DTYPES[depth])
    return buf, buf.ctypes.data_as(V)


def float_ptr(array):
    return array.ctypes.data_as(FP)

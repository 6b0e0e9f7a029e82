"""Element-wise operations, fills and transposition of the matrix library
against NumPy's fixed-width arithmetic, over every depth and channel
layouts; refused calls must leave the destination as it was."""

import zlib

import numpy as np
import pytest

from motrack_ctypes import (DEPTH_NAMES, DTYPES, FLOAT_DEPTHS, LIB, Mat, flush_stdout, hdr,
                            random_array, scalar_ptr)

ALL_DEPTHS = list(range(8))
SHAPES = [(1, 1), (3, 5), (4, 4, 3), (7, 33), (2, 3, 2)]


@pytest.fixture
def rng(request):
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


def check(got, want, depth):
    if depth in FLOAT_DEPTHS:
        # single IEEE operations: bit-exact, signed zeros included
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
    np.testing.assert_array_equal(got, want)


BINARY = {"add": (LIB.iv_mat_add, np.add), "sub": (LIB.iv_mat_sub, np.subtract)}


@pytest.mark.parametrize("depth", ALL_DEPTHS, ids=DEPTH_NAMES)
@pytest.mark.parametrize("op", sorted(BINARY))
@pytest.mark.parametrize("form", ["dst", "dst=src1", "dst=src2", "dst=src1=src2"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_add_sub_match_numpy(rng, depth, op, form, shape):
    fn, ref = BINARY[op]
    a = random_array(rng, depth, shape)
    b = a if form == "dst=src1=src2" else random_array(rng, depth, shape)
    want = ref(a, b)
    d = {"dst": np.zeros_like(a), "dst=src1": a, "dst=src2": b, "dst=src1=src2": a}[form]
    fn(Mat(a).ptr, Mat(b).ptr, Mat(d).ptr)
    check(d, want, depth)


@pytest.mark.parametrize("depth", [1, 3, 4, 5, 6, 7], ids=lambda d: DEPTH_NAMES[d])
@pytest.mark.parametrize("in_place", [False, True])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_neg_matches_numpy(rng, depth, in_place, shape):
    a = random_array(rng, depth, shape)
    a.flat[0] = np.iinfo(a.dtype).min if depth not in FLOAT_DEPTHS else 0.0
    want = np.negative(a)
    d = a if in_place else np.zeros_like(a)
    LIB.iv_mat_neg(Mat(a).ptr, Mat(d).ptr)
    check(d, want, depth)


@pytest.mark.parametrize("depth", ALL_DEPTHS, ids=DEPTH_NAMES)
@pytest.mark.parametrize("in_place", [False, True])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_scale_matches_numpy(rng, depth, in_place, shape):
    a = random_array(rng, depth, shape)
    v = random_array(rng, depth, (1,))[0]
    want = np.multiply(a, np.array(v, dtype=DTYPES[depth]))
    keep, pval = scalar_ptr(v, depth)
    d = a if in_place else np.zeros_like(a)
    LIB.iv_mat_scale(pval, Mat(a).ptr, Mat(d).ptr)
    check(d, want, depth)
    del keep


def test_documented_scalar_wraps():
    a = np.array([[200]], np.uint8)
    b = np.array([[100]], np.uint8)
    d = np.zeros_like(a)
    LIB.iv_mat_add(Mat(a).ptr, Mat(b).ptr, Mat(d).ptr)
    assert d[0, 0] == 44
    s = np.array([[100]], np.int8)
    keep, pval = scalar_ptr(3, 1)
    LIB.iv_mat_scale(pval, Mat(s).ptr, Mat(s).ptr)
    assert s[0, 0] == 44
    m = np.array([[-128]], np.int8)
    LIB.iv_mat_neg(Mat(m).ptr, Mat(m).ptr)
    assert m[0, 0] == -128
    del keep


def test_float_nonfinite_values_pass_through():
    a = np.array([[np.inf, np.nan, -np.inf, 1e38]], np.float32)
    d = np.zeros_like(a)
    LIB.iv_mat_add(Mat(a).ptr, Mat(a).ptr, Mat(d).ptr)
    np.testing.assert_array_equal(d, a + a)


def _refusals():
    """(name, call(a, b, d)) where a, b, d are 2x3 s16 arrays; d must stay."""
    def ptr(x, code=None, rows=None, cols=None):
        return hdr(x, code, rows, cols).ptr

    keep, pval = scalar_ptr(2, 3)
    return keep, [
        ("add src2 type", lambda a, b, d: LIB.iv_mat_add(ptr(a), ptr(b, 2), ptr(d))),
        ("add dst type bit 8", lambda a, b, d: LIB.iv_mat_add(ptr(a), ptr(b), ptr(d, 3 + 256))),
        ("add src2 shape", lambda a, b, d: LIB.iv_mat_add(ptr(a), ptr(b, rows=3, cols=2),
                                                          ptr(d))),
        ("add dst shape", lambda a, b, d: LIB.iv_mat_add(ptr(a), ptr(b), ptr(d, cols=2))),
        ("sub dst rows", lambda a, b, d: LIB.iv_mat_sub(ptr(a), ptr(b), ptr(d, rows=1))),
        ("neg type", lambda a, b, d: LIB.iv_mat_neg(ptr(a), ptr(d, 4))),
        ("neg u08", lambda a, b, d: LIB.iv_mat_neg(ptr(a, 0, cols=6), ptr(d, 0, cols=6))),
        ("neg u16", lambda a, b, d: LIB.iv_mat_neg(ptr(a, 2), ptr(d, 2))),
        ("scale shape", lambda a, b, d: LIB.iv_mat_scale(pval, ptr(a), ptr(d, rows=3,
                                                                           cols=2))),
        ("transpose same shape", lambda a, b, d: LIB.iv_mat_transpose(ptr(a), ptr(d))),
        ("transpose type", lambda a, b, d: LIB.iv_mat_transpose(
            ptr(a), ptr(d, 2, rows=3, cols=2))),
        ("transpose onto its source", lambda a, b, d: LIB.iv_mat_transpose(
            ptr(d, rows=2, cols=2), ptr(d, rows=2, cols=2))),
        ("transpose empty source", lambda a, b, d: LIB.iv_mat_transpose(
            ptr(a, rows=0, cols=3), ptr(d, rows=3, cols=0))),
    ]


KEEP, REFUSALS = _refusals()


@pytest.mark.parametrize("name,call", REFUSALS, ids=[n for n, _ in REFUSALS])
def test_refused_operation_leaves_destination(name, call):
    a = np.arange(1, 7, dtype=np.int16).reshape(2, 3)
    b = np.arange(11, 17, dtype=np.int16).reshape(2, 3)
    d = np.full((2, 3), 7, np.int16)
    call(a, b, d)
    assert (d == 7).all(), name


@pytest.mark.parametrize("depth", ALL_DEPTHS, ids=DEPTH_NAMES)
@pytest.mark.parametrize("shape", [(2, 3), (3, 2), (1, 1), (5, 7, 3), (1, 9), (4, 1, 2)],
                         ids=str)
def test_transpose_matches_numpy(rng, depth, shape):
    a = random_array(rng, depth, shape)
    want = np.ascontiguousarray(np.swapaxes(a, 0, 1))
    d = np.zeros_like(want)
    LIB.iv_mat_transpose(Mat(a).ptr, Mat(d).ptr)
    check(d, want, depth)


@pytest.mark.parametrize("depth", ALL_DEPTHS, ids=DEPTH_NAMES)
@pytest.mark.parametrize("shape", [(2, 3), (3, 2), (1, 1), (4, 4), (3, 4, 2), (2, 5, 3)],
                         ids=str)
def test_fills(rng, depth, shape):
    dtype = DTYPES[depth]
    rows, cols = shape[:2]
    before = random_array(rng, depth, shape)

    m = before.copy()
    LIB.iv_mat_setone(Mat(m).ptr)
    check(m, np.ones(shape, dtype), depth)

    m = before.copy()
    LIB.iv_mat_setzero(Mat(m).ptr)
    check(m, np.zeros(shape, dtype), depth)

    # identity and diagonal write only the first channel of each element
    m = before.copy()
    LIB.iv_mat_setidentity(Mat(m).ptr)
    want = before.copy()
    if want.ndim == 3:
        want[:, :, 0] = np.eye(rows, cols, dtype=dtype)
    else:
        want[:] = np.eye(rows, cols, dtype=dtype)
    check(m, want, depth)

    n = min(rows, cols)
    vals = random_array(rng, depth, (n + 1,))  # one extra value that must not be read
    m = before.copy()
    LIB.iv_mat_setdiagonal(vals.ctypes.data, Mat(m).ptr)
    diag = np.zeros((rows, cols), dtype)
    diag[np.arange(n), np.arange(n)] = vals[:n]
    want = before.copy()
    if want.ndim == 3:
        want[:, :, 0] = diag
    else:
        want[:] = diag
    check(m, want, depth)


def test_fills_of_empty_matrices_write_nothing():
    buf = np.full((1, 4), 7, np.float32)
    for rows, cols in [(0, 4), (4, 0), (0, 0)]:
        m = Mat(buf)
        m.header.rows, m.header.cols, m.header.step = rows, cols, cols * 4
        LIB.iv_mat_setidentity(m.ptr)
        LIB.iv_mat_setdiagonal(buf.ctypes.data, m.ptr)
        LIB.iv_mat_setone(m.ptr)
        LIB.iv_mat_setzero(m.ptr)
        LIB.iv_mat_neg(m.ptr, m.ptr)
        assert (buf == 7).all()


def c_format(fmt, value):
    return fmt % value


@pytest.mark.parametrize("depth,values,fmt", [
    (0, [0, 7, 255], " %3d"),
    (2, [0, 40000, 65535], " %6d"),
    (3, [-32768, 5, 32767], " %6d"),
    (4, [-2**31, 0, 2**31 - 1], " %11d"),
    (5, [1.0, -2.5, 1e-7], " %10f"),
    (6, [-2**63, 12, 2**63 - 1], " %11d"),
    (7, [3.25, -0.0, 123456.789], " %10f"),
], ids=lambda v: str(v))
def test_print_format(capfd, depth, values, fmt):
    rows = np.array([values, values[::-1]], dtype=DTYPES[depth])
    LIB.iv_mat_print(b"M", Mat(rows).ptr)
    flush_stdout()
    want = "M=\n" + "".join(
        "".join(c_format(fmt, v.item()) for v in row) + "\n" for row in rows)
    assert capfd.readouterr().out == want


def test_print_signed_bytes_as_characters_and_no_name(capfd):
    text = np.frombuffer(b"okAB", dtype=np.int8).reshape(2, 2).copy()
    LIB.iv_mat_print(None, Mat(text).ptr)
    flush_stdout()
    assert capfd.readouterr().out == " o k\n A B\n"


def test_print_without_rows_prints_name_only(capfd):
    buf = np.zeros((1, 3), np.float32)
    m = Mat(buf)
    m.header.rows = 0
    LIB.iv_mat_print(b"empty", m.ptr)
    flush_stdout()
    assert capfd.readouterr().out == "empty=\n"


def test_print_every_channel_of_a_row(capfd):
    m = np.array([[[1, 2], [3, 4]]], np.uint8)  # 1 x 2, two channels
    LIB.iv_mat_print(None, Mat(m).ptr)
    flush_stdout()
    assert capfd.readouterr().out == "   1   2   3   4\n"

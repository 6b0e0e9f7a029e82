"""iv_mat_mul, iv_mat_muladd and iv_mat_submul over every depth and flag,
checked against NumPy's fixed-width matmul (integer depths wrap in NumPy
exactly as they must here)."""
import zlib

import numpy as np
import pytest

from motrack_ctypes import DEPTH_NAMES, DTYPES, LIB, Mat, hdr, random_array, type_code

ALL_DEPTHS = list(range(8))
# (rows of the result, inner dimension, cols of the result)
SHAPES = [(1, 1, 1), (2, 3, 2), (3, 1, 4), (5, 7, 3), (8, 8, 8), (4, 0, 3), (17, 5, 33)]


def tolerance(depth):
    return {5: dict(rtol=1e-5, atol=1e-5), 7: dict(rtol=1e-12, atol=1e-12)}.get(
        depth, dict(rtol=0, atol=0))


def check(got, want, depth):
    assert got.dtype == want.dtype
    np.testing.assert_allclose(got, want, **tolerance(depth))


def sentinel(depth, shape):
    return np.full(shape, 7, dtype=DTYPES[depth])


@pytest.fixture
def rng(request):
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


# flags -> (transpose first factor, transpose second factor); bit 0 wins.
MUL_FLAGS = {0: (False, False), 1: (True, False), 3: (True, False), 5: (True, False),
             2: (False, True), 6: (False, True), 8: (False, False)}


@pytest.mark.parametrize("depth", ALL_DEPTHS, ids=DEPTH_NAMES)
@pytest.mark.parametrize("flags", sorted(MUL_FLAGS))
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_mul_matches_numpy(rng, depth, flags, shape):
    r, k, c = shape
    t1, t2 = MUL_FLAGS[flags]
    a = random_array(rng, depth, (k, r) if t1 else (r, k))
    b = random_array(rng, depth, (c, k) if t2 else (k, c))
    want = np.matmul(a.T if t1 else a, b.T if t2 else b)
    d = sentinel(depth, (r, c))
    LIB.iv_mat_mul(Mat(a).ptr, Mat(b).ptr, Mat(d).ptr, flags)
    check(d, want, depth)


# flags -> second factor transposed; only bit 1 counts.
MULADD_FLAGS = {0: False, 1: False, 2: True, 3: True}


@pytest.mark.parametrize("depth", ALL_DEPTHS, ids=DEPTH_NAMES)
@pytest.mark.parametrize("flags", sorted(MULADD_FLAGS))
@pytest.mark.parametrize("in_place", [False, True], ids=["dst", "dst=src3"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_muladd_matches_numpy(rng, depth, flags, in_place, shape):
    r, k, c = shape
    t2 = MULADD_FLAGS[flags]
    a = random_array(rng, depth, (r, k))
    b = random_array(rng, depth, (c, k) if t2 else (k, c))
    addend = random_array(rng, depth, (r, c))
    want = np.matmul(a, b.T if t2 else b) + addend
    d = addend if in_place else sentinel(depth, (r, c))
    LIB.iv_mat_muladd(Mat(a).ptr, Mat(b).ptr, Mat(addend).ptr, Mat(d).ptr, flags)
    check(d, want, depth)


# (flag, form): only bit 4 of flag counts (minuend is then the identity, and
# src1 may be absent).
SUBMUL_CASES = [(0, "dst"), (0, "dst=src1"), (2, "dst"), (2, "dst=src1"),
                (16, "dst"), (16, "dst=src1"), (16, "no src1"), (18, "no src1")]


@pytest.mark.parametrize("depth", ALL_DEPTHS, ids=DEPTH_NAMES)
@pytest.mark.parametrize("flag,form", SUBMUL_CASES, ids=[f"{f}-{m}" for f, m in SUBMUL_CASES])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_submul_matches_numpy(rng, depth, flag, form, shape):
    identity = bool(flag & 16)
    r, k, c = shape
    b = random_array(rng, depth, (r, k))
    cc = random_array(rng, depth, (k, c))
    minuend = random_array(rng, depth, (r, c))
    base = np.eye(r, c, dtype=DTYPES[depth]) if identity else minuend
    want = base - np.matmul(b, cc)
    d = minuend if form == "dst=src1" else sentinel(depth, (r, c))
    src1 = None if form == "no src1" else Mat(minuend).ptr
    LIB.iv_mat_submul(src1, Mat(b).ptr, Mat(cc).ptr, Mat(d).ptr, flag)
    check(d, want, depth)


def test_documented_wrap_cases():
    for depth, x, y, want in [(0, 16, 16, 0), (1, 100, 2, -56), (2, 256, 256, 0),
                              (3, 200, 200, -25536), (4, 65536, 65536, 0),
                              (6, 2**62, 4, 0), (6, -(2**63), -1, -(2**63))]:
        a = np.array([[x]], DTYPES[depth])
        b = np.array([[y]], DTYPES[depth])
        d = sentinel(depth, (1, 1))
        LIB.iv_mat_mul(Mat(a).ptr, Mat(b).ptr, Mat(d).ptr, 0)
        assert d[0, 0] == want, DEPTH_NAMES[depth]
        np.testing.assert_array_equal(d, np.matmul(a, b))


def test_submul_identity_of_tracker_shape():
    rng = np.random.default_rng(5)
    b = rng.random((8, 4), dtype=np.float32)
    c = rng.random((4, 8), dtype=np.float32)
    d = np.zeros((8, 8), np.float32)
    LIB.iv_mat_submul(None, Mat(b).ptr, Mat(c).ptr, Mat(d).ptr, 16)
    np.testing.assert_allclose(d, np.eye(8, dtype=np.float32) - b @ c, rtol=1e-5, atol=1e-6)


def test_mul_second_transposed_needs_equal_cols():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(6, 12, dtype=np.float32).reshape(2, 3)
    d = np.full((2, 2), 7, np.float32)
    LIB.iv_mat_mul(Mat(a).ptr, Mat(b).ptr, Mat(d).ptr, 0)
    assert (d == 7).all()
    LIB.iv_mat_mul(Mat(a).ptr, Mat(b).ptr, Mat(d).ptr, 2)
    np.testing.assert_array_equal(d, a @ b.T)


def _refusals():
    """(name, depth, call): call(a 2x3, b 3x2, d 2x2) must write nothing into d."""
    cases = []
    for depth in range(8):
        o = (depth + 1) % 8          # another depth
        t = type_code(depth, 2)      # two channels
        h = 64 + depth               # same depth and channels, a higher bit set
        per_depth = [
            ("mul src2 type", lambda a, b, d, o=o: LIB.iv_mat_mul(
                hdr(a).ptr, hdr(b, o).ptr, hdr(d).ptr, 0)),
            ("mul dst type", lambda a, b, d, o=o: LIB.iv_mat_mul(
                hdr(a).ptr, hdr(b).ptr, hdr(d, o).ptr, 0)),
            ("mul higher type bits differ", lambda a, b, d, h=h: LIB.iv_mat_mul(
                hdr(a).ptr, hdr(b).ptr, hdr(d, h).ptr, 0)),
            ("mul two channels", lambda a, b, d, t=t: LIB.iv_mat_mul(
                hdr(a, t).ptr, hdr(b, t).ptr, hdr(d, t).ptr, 0)),
            ("mul inner mismatch", lambda a, b, d: LIB.iv_mat_mul(
                hdr(a).ptr, hdr(a).ptr, hdr(d).ptr, 0)),
            ("mul first transposed, rows differ", lambda a, b, d: LIB.iv_mat_mul(
                hdr(a).ptr, hdr(b).ptr, hdr(d).ptr, 1)),
            ("mul second transposed, cols differ", lambda a, b, d: LIB.iv_mat_mul(
                hdr(a).ptr, hdr(b).ptr, hdr(d).ptr, 2)),
            ("mul dst shape", lambda a, b, d: LIB.iv_mat_mul(
                hdr(a).ptr, hdr(b).ptr, hdr(d, rows=1, cols=4).ptr, 0)),
            ("muladd src3 shape", lambda a, b, d: LIB.iv_mat_muladd(
                hdr(a).ptr, hdr(b).ptr, hdr(a).ptr, hdr(d).ptr, 0)),
            ("muladd src3 type", lambda a, b, d, o=o: LIB.iv_mat_muladd(
                hdr(a).ptr, hdr(b).ptr, hdr(d.copy(), o).ptr, hdr(d).ptr, 0)),
            ("muladd second transposed, cols differ", lambda a, b, d: LIB.iv_mat_muladd(
                hdr(a).ptr, hdr(b).ptr, hdr(d.copy()).ptr, hdr(d).ptr, 2)),
            ("muladd dst shape", lambda a, b, d: LIB.iv_mat_muladd(
                hdr(a).ptr, hdr(b).ptr, hdr(d.copy(), rows=1, cols=4).ptr, hdr(d, rows=1, cols=4).ptr, 0)),
            ("muladd two channels", lambda a, b, d, t=t: LIB.iv_mat_muladd(
                hdr(a, t).ptr, hdr(b, t).ptr, hdr(d.copy(), t).ptr, hdr(d, t).ptr, 0)),
            ("submul no src1 without identity flag", lambda a, b, d: LIB.iv_mat_submul(
                None, hdr(a).ptr, hdr(b).ptr, hdr(d).ptr, 0)),
            ("submul src1 type with identity flag", lambda a, b, d, o=o: LIB.iv_mat_submul(
                hdr(d.copy(), o).ptr, hdr(a).ptr, hdr(b).ptr, hdr(d).ptr, 16)),
            ("submul src1 shape", lambda a, b, d: LIB.iv_mat_submul(
                hdr(a).ptr, hdr(a).ptr, hdr(b).ptr, hdr(d).ptr, 0)),
            ("submul inner mismatch", lambda a, b, d: LIB.iv_mat_submul(
                hdr(d.copy()).ptr, hdr(a).ptr, hdr(a).ptr, hdr(d).ptr, 0)),
            ("submul dst shape", lambda a, b, d: LIB.iv_mat_submul(
                None, hdr(a).ptr, hdr(b).ptr, hdr(d, rows=1, cols=4).ptr, 16)),
            ("submul two channels", lambda a, b, d, t=t: LIB.iv_mat_submul(
                None, hdr(a, t).ptr, hdr(b, t).ptr, hdr(d, t).ptr, 16)),
        ]
        cases += [(name, depth, call) for name, call in per_depth]
    return cases


REFUSALS = _refusals()


@pytest.mark.parametrize("name,depth,call", REFUSALS,
                         ids=[f"{n}-{DEPTH_NAMES[d]}" for n, d, _ in REFUSALS])
def test_refused_product_leaves_destination(name, depth, call):
    dtype = DTYPES[depth]
    a = np.arange(1, 7, dtype=dtype).reshape(2, 3)   # 2x3
    b = np.arange(1, 7, dtype=dtype).reshape(3, 2)   # 3x2
    d = np.full((2, 2), 7, dtype)
    call(a, b, d)
    assert (d == 7).all(), name


def test_float_products_pass_non_finite_values():
    a = np.array([[np.inf, 1.0]], np.float32)
    b = np.array([[0.0], [2.0]], np.float32)
    d = np.zeros((1, 1), np.float32)
    LIB.iv_mat_mul(Mat(a).ptr, Mat(b).ptr, Mat(d).ptr, 0)
    assert np.isnan(d[0, 0])

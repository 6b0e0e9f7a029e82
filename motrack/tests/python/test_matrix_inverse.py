"""iv_mat_inv against numpy.linalg.inv, its refusals and its pivot, in-place
and singular cases, and the 3x3 routines against NumPy in double precision."""
import threading

import numpy as np
import pytest

from motrack_ctypes import LIB, Mat, float_ptr, hdr, type_code


def spd(rng, n):
    """Symmetric positive definite, condition number at most 10."""
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return (q * rng.uniform(1.0, 10.0, n)) @ q.T


def diagonally_dominant(rng, n):
    m = rng.uniform(-1.0, 1.0, (n, n))
    m[np.arange(n), np.arange(n)] = np.abs(m).sum(axis=1) + rng.uniform(0.5, 2.0, n)
    return m * np.where(rng.random((n, 1)) < 0.5, -1.0, 1.0)


def assert_close_to_inverse(got, src):
    want = np.linalg.inv(src.astype(np.float64))
    np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3 * np.abs(want).max())


# The elimination takes diagonal pivots as they come (a row is exchanged only
# for an exact zero), so the well-conditioned sets are those for which
# elimination without pivoting is stable.
@pytest.mark.parametrize("kind", [spd, diagonally_dominant], ids=["spd", "diag-dominant"])
@pytest.mark.parametrize("n", range(1, 41))
def test_inverse_matches_numpy(kind, n):
    rng = np.random.default_rng(n)
    src = kind(rng, n).astype(np.float32)
    dst = np.full_like(src, 7)
    assert LIB.iv_mat_inv(Mat(src).ptr, Mat(dst).ptr) == 0
    assert_close_to_inverse(dst, src)


def test_inverse_in_place():
    rng = np.random.default_rng(1)
    src = spd(rng, 6).astype(np.float32)
    m = src.copy()
    assert LIB.iv_mat_inv(Mat(m).ptr, Mat(m).ptr) == 0
    assert_close_to_inverse(m, src)


@pytest.mark.parametrize("src", [
    [[0, 1], [1, 0]],
    [[0, 2, 0], [0, 0, 3], [4, 0, 0]],
    [[0, 0, 1], [0, 1, 0], [1, 0, 0]],
    [[1, 2, 3], [2, 4, 7], [1, 0, 1]],  # zero pivot appears during elimination
], ids=["swap2", "cycle3", "anti3", "late-zero"])
def test_zero_pivot_exchanges_rows(src):
    src = np.array(src, np.float32)
    dst = np.zeros_like(src)
    assert LIB.iv_mat_inv(Mat(src).ptr, Mat(dst).ptr) == 0
    np.testing.assert_allclose(dst, np.linalg.inv(src), atol=1e-6)


def test_swap_matrix_is_its_own_inverse():
    src = np.array([[0, 1], [1, 0]], np.float32)
    dst = np.zeros_like(src)
    assert LIB.iv_mat_inv(Mat(src).ptr, Mat(dst).ptr) == 0
    np.testing.assert_array_equal(dst, src)


def test_singular_matrix_gives_non_finite_values_and_success():
    src = np.zeros((2, 2), np.float32)
    dst = np.zeros_like(src)
    assert LIB.iv_mat_inv(Mat(src).ptr, Mat(dst).ptr) == 0
    assert not np.isfinite(dst).all()


@pytest.mark.parametrize("name,n,src_of,dst_of", [
    ("order 41", 41, lambda a: hdr(a), lambda d: hdr(d)),
    ("f64", 4, lambda a: hdr(a.astype(np.float64)),
     lambda d: Mat(np.full(d.shape, 7, np.float64))),
    ("s32", 4, lambda a: hdr(a.view(np.int32)), lambda d: hdr(d.view(np.int32))),
    ("two channels", 4, lambda a: hdr(a, type_code(5, 2)), lambda d: hdr(d, type_code(5, 2))),
    ("higher type bit", 4, lambda a: hdr(a, 5 + 256), lambda d: hdr(d, 5 + 256)),
    ("dst type", 4, lambda a: hdr(a), lambda d: hdr(d, 4)),
    ("dst rows", 4, lambda a: hdr(a, rows=3, cols=3), lambda d: hdr(d, rows=2, cols=3)),
    ("dst cols", 4, lambda a: hdr(a, rows=3, cols=3), lambda d: hdr(d, rows=3, cols=2)),
    ("not square", 4, lambda a: hdr(a, rows=3, cols=4), lambda d: hdr(d, rows=3, cols=4)),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refused_inverse_leaves_destination(name, n, src_of, dst_of):
    rng = np.random.default_rng(n)
    a = spd(rng, n).astype(np.float32)
    dst = dst_of(np.full_like(a, 7))
    before = dst.array.copy()
    assert LIB.iv_mat_inv(src_of(a).ptr, dst.ptr) == -1
    np.testing.assert_array_equal(dst.array, before, err_msg=name)


def test_empty_inverse_succeeds_and_writes_nothing():
    d = np.full((1, 1), 7, np.float32)
    src, dst = hdr(d.copy(), rows=0, cols=0), hdr(d, rows=0, cols=0)
    assert LIB.iv_mat_inv(src.ptr, dst.ptr) == 0
    assert d[0, 0] == 7


def test_concurrent_inversions_do_not_interfere():
    rng = np.random.default_rng(9)
    sources = [spd(rng, 40).astype(np.float32) for _ in range(4)]
    failures = []

    def worker(src):
        dst = np.zeros_like(src)
        for _ in range(30):
            LIB.iv_mat_inv(Mat(src).ptr, Mat(dst).ptr)
            try:
                assert_close_to_inverse(dst, src)
            except AssertionError as err:
                failures.append(err)
                return

    threads = [threading.Thread(target=worker, args=(s,)) for s in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def f32(values):
    return np.ascontiguousarray(values, dtype=np.float32)


def rounded(values):
    return np.asarray(values, np.float64).astype(np.float32)


def test_3x3_routines_match_numpy():
    rng = np.random.default_rng(3)
    for _ in range(50):
        a = f32(rng.uniform(-10, 10, (3, 3)))
        b = f32(rng.uniform(-10, 10, (3, 3)))
        x = f32(rng.uniform(-10, 10, 3))
        y = f32(rng.uniform(-10, 10, 3))
        A, B = a.astype(np.float64), b.astype(np.float64)
        X, Y = x.astype(np.float64), y.astype(np.float64)
        out = np.zeros((3, 3), np.float32)
        LIB._matmult_3x3(float_ptr(a), float_ptr(b), float_ptr(out))
        np.testing.assert_array_equal(out, rounded(A @ B))
        LIB._matmult_3x3t(float_ptr(a), float_ptr(b), float_ptr(out))
        np.testing.assert_array_equal(out, rounded(A @ B.T))
        LIB._vecoutp_3(float_ptr(x), float_ptr(y), float_ptr(out))
        np.testing.assert_array_equal(out, np.outer(x, y))
        vec = np.zeros(3, np.float32)
        LIB._matmult_3x3vec(float_ptr(a), float_ptr(x), float_ptr(vec))
        np.testing.assert_allclose(vec, rounded(A @ X), rtol=1e-7)
        LIB._matmult_3x3tvec(float_ptr(a), float_ptr(x), float_ptr(vec))
        np.testing.assert_allclose(vec, rounded(A.T @ X), rtol=1e-7)
        LIB._veccrossp_3(float_ptr(x), float_ptr(y), float_ptr(vec))
        np.testing.assert_array_equal(vec, rounded(np.cross(X, Y)))
        assert LIB._vecdotp_3(float_ptr(x), float_ptr(y)) == pytest.approx(
            float(rounded(X @ Y)), rel=1e-7)
        assert LIB._matdet_3x3(float_ptr(a)) == pytest.approx(np.linalg.det(A), rel=1e-4,
                                                              abs=1e-3)
        neg = a.copy()
        LIB._matneg_3x3(float_ptr(neg))
        np.testing.assert_array_equal(neg, -a)


def test_3x3_documented_values():
    assert LIB._vecdotp_3(float_ptr(f32([1, 2, 3])), float_ptr(f32([4, 5, 6]))) == 32.0
    z = np.zeros(3, np.float32)
    LIB._veccrossp_3(float_ptr(f32([1, 0, 0])), float_ptr(f32([0, 1, 0])), float_ptr(z))
    np.testing.assert_array_equal(z, [0, 0, 1])
    assert LIB._matdet_3x3(float_ptr(f32(np.eye(3)))) == 1.0

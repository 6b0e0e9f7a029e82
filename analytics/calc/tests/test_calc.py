"""Tests of pelu3.calc: the zone tables, a differential test against an
exact-integer reference with 32-bit wrapping, shapely as an outside oracle
for points and moves away from the boundary, and argument handling."""
import os
import random
import subprocess
import sys

import numpy
import pytest
from shapely.geometry import LineString, Point, Polygon

from pelu3 import calc

SQUARE = ((100, 100), (200, 100), (200, 200), (100, 200))
FENCE = ((100, 0), (100, 200))


# --- reference implementation: plain Python integers, wrapped explicitly ---

def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def u32(v):
    return v & 0xFFFFFFFF


def ref_fence(cent, old, pts, closed):
    (cx, cy), (ox, oy) = cent, old
    if (cx, cy) == (ox, oy) or not pts:
        return 0
    n = len(pts)
    p, start = (pts[n - 1], 0) if closed else (pts[0], 1)
    const_m = s32(oy * cx - ox * cy)
    for i in range(start, n):
        q = pts[i]
        (px, py), (qx, qy) = p, q

        def side(ax, ay):
            return s32(ax * (py - qy) + ay * (qx - px) + (qy * px - py * qx))

        lc = side(cx, cy)
        if lc != 0 and side(ox, oy) * lc <= 0:
            mp = s32((cy - oy) * px + (ox - cx) * py + const_m)
            mq = s32((cy - oy) * qx + (ox - cx) * qy + const_m)
            if mp * mq <= 0:
                return 1 if lc >= 1 else -1
        p = q
    return 0


def ref_area(cent, pts):
    x, y = u32(cent[0]), u32(cent[1])
    n = len(pts)
    if n == 0:
        return 0
    left, j = 0, n - 1
    for i in range(n):
        (pix, piy), (pjx, pjy) = pts[i], pts[j]
        if (piy < y) != (pjy < y):
            d = u32((x - pix) * (pjy - piy) - (y - piy) * (pjx - pix))
            if piy > pjy:
                d = u32(-d)
            left += d >> 31
        j = i
    return left % 2


# --- the zone tables ---

@pytest.mark.parametrize("point,expected", [
    ((150, 150), 1), ((100, 150), 1), ((150, 200), 1), ((100, 200), 1),
    ((200, 150), 0), ((150, 100), 0), ((100, 100), 0), ((200, 100), 0),
    ((200, 200), 0), ((50, 150), 0), ((250, 150), 0), ((150, 50), 0),
    ((150, -1), 0), ((-5, 150), 0),
])
def test_square_area(point, expected):
    assert calc.zone_check_area(point, SQUARE) == expected
    assert ref_area(point, SQUARE) == expected


@pytest.mark.parametrize("points,old,cent,closed,expected", [
    (FENCE, (90, 50), (110, 50), 0, -1),
    (FENCE, (110, 50), (90, 50), 0, 1),
    (FENCE, (90, 50), (110, 50), 1, 1),
    (FENCE, (110, 50), (90, 50), 1, -1),
    (FENCE, (90, 50), (100, 50), 0, 0),      # ends on the line
    (FENCE, (100, 50), (110, 50), 0, -1),    # starts on the line
    (FENCE, (90, 200), (110, 200), 0, -1),   # through the end point
    (FENCE, (90, 210), (110, 210), 0, 0),    # beyond the end point
    (FENCE, (90, -50), (110, 250), 0, -1),
    (FENCE, (90, 50), (90, 50), 0, 0),
    (SQUARE, (50, 150), (150, 150), 1, 1),   # entering
    (SQUARE, (150, 150), (50, 150), 1, -1),  # leaving
    (SQUARE, (50, 150), (250, 150), 1, 1),   # closing segment decides
    (SQUARE, (50, 150), (250, 150), 0, -1),  # right side decides
    (((100, 0), (100, 0), (100, 200)), (90, 50), (110, 50), 0, -1),
    (((100, 0),), (90, 50), (110, 50), 0, 0),
    (((100, 0),), (90, 50), (110, 50), 1, 0),
    (((100, 50),), (90, 50), (110, 50), 1, 0),
    ((), (90, 50), (110, 50), 0, 0),
    ((), (90, 50), (110, 50), 1, 0),
])
def test_fence_table(points, old, cent, closed, expected):
    assert calc.zone_check_fence(cent, old, points, closed) == expected
    assert ref_fence(cent, old, points, closed) == expected


def test_empty_area_and_unmoved_fence_with_none():
    assert calc.zone_check_area((1, 1), ()) == 0
    assert calc.zone_check_fence((5, 5), (5, 5), None, 1) == 0


# --- differential against the reference, including 32-bit wrap-around ---

@pytest.mark.parametrize("span", [300, 70000, 2**31 - 1])
def test_fence_matches_reference(span):
    rng = random.Random(span)
    lo, hi = -span, span
    for _ in range(4000):
        n = rng.randint(0, 7)
        pts = tuple((rng.randint(lo, hi), rng.randint(lo, hi)) for _ in range(n))
        if rng.random() < 0.2 and n > 1:  # repeated points
            pts = pts[:1] + pts[:-1]
        cent = (rng.randint(lo, hi), rng.randint(lo, hi))
        old = (rng.randint(lo, hi), rng.randint(lo, hi))
        closed = rng.randint(0, 1)
        assert calc.zone_check_fence(cent, old, pts, closed) == ref_fence(cent, old, pts, closed), \
            (cent, old, pts, closed)


@pytest.mark.parametrize("span", [300, 70000, 2**32 - 1])
def test_area_matches_reference(span):
    rng = random.Random(span)
    for _ in range(4000):
        n = rng.randint(0, 8)
        pts = tuple((rng.randint(0, span), rng.randint(0, span)) for _ in range(n))
        limit = min(span, 2**31 - 1)
        cent = (rng.randint(-limit, limit), rng.randint(-limit, limit))
        assert calc.zone_check_area(cent, pts) == ref_area(cent, pts), (cent, pts)


def test_grid_matches_reference_on_boundaries():
    """Every integer point of a box around a concave polygon, edges included."""
    pts = ((10, 10), (40, 10), (40, 40), (25, 20), (10, 40))
    for x in range(5, 46):
        for y in range(5, 46):
            assert calc.zone_check_area((x, y), pts) == ref_area((x, y), pts)
            for old in ((0, 25), (25, 0), (50, 50)):
                for closed in (0, 1):
                    assert calc.zone_check_fence((x, y), old, pts, closed) == \
                        ref_fence((x, y), old, pts, closed)


# --- shapely as an outside oracle, away from the boundary ---

def star_polygon(rng, n):
    angles = sorted(rng.uniform(0, 6.283) for _ in range(n))
    cx, cy = rng.randint(400, 1500), rng.randint(300, 800)
    pts = []
    for a in angles:
        r = rng.uniform(50, 300)
        pts.append((int(cx + r * numpy.cos(a)), int(cy + r * numpy.sin(a))))
    return tuple(pts)


def test_area_agrees_with_shapely():
    rng = random.Random(7)
    checked = 0
    for _ in range(300):
        pts = star_polygon(rng, rng.randint(3, 12))
        poly = Polygon(pts)
        if not poly.is_valid:
            continue
        for _ in range(40):
            p = (rng.randint(0, 1919), rng.randint(0, 1079))
            if poly.boundary.distance(Point(p)) < 1:
                continue
            assert calc.zone_check_area(p, pts) == int(poly.contains(Point(p))), (p, pts)
            checked += 1
    assert checked > 5000


def shapely_fence(cent, old, pts, closed):
    n = len(pts)
    order = [(pts[n - 1], pts[0])] if closed else []
    order += [(pts[i - 1], pts[i]) for i in range(1, n)]
    move = LineString([old, cent])
    for p, q in order:
        if LineString([p, q]).intersects(move):
            cross = (q[0] - p[0]) * (cent[1] - p[1]) - (q[1] - p[1]) * (cent[0] - p[0])
            return 1 if cross > 0 else -1
    return 0


def test_fence_agrees_with_shapely():
    rng = random.Random(11)
    checked = 0
    for _ in range(6000):
        n = rng.randint(2, 6)
        pts = tuple((rng.randint(0, 1919), rng.randint(0, 1079)) for _ in range(n))
        cent = (rng.randint(0, 1919), rng.randint(0, 1079))
        old = (rng.randint(0, 1919), rng.randint(0, 1079))
        fence = LineString(pts + (pts[0],))
        move = LineString([old, cent])
        # keep clear of touching cases: no end of either near the other line
        if fence.distance(Point(cent)) < 1 or fence.distance(Point(old)) < 1:
            continue
        if any(move.distance(Point(p)) < 1 for p in pts):
            continue
        closed = rng.randint(0, 1)
        assert calc.zone_check_fence(cent, old, pts, closed) == shapely_fence(cent, old, pts, closed), \
            (cent, old, pts, closed)
        checked += 1
    assert checked > 3000


# --- argument conversion ---

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class IntAndIndex:
    """__int__ and __index__ disagree: the zone tests ask __int__ first."""

    def __int__(self):
        return 110

    def __index__(self):
        return 0


class IndexGivesStr:
    def __index__(self):
        return "7"


class PairTuple(tuple):
    pass


class TwoItems:
    def __iter__(self):
        return iter((100, 200))


@pytest.mark.parametrize("cent,old,points,closed", [
    ((110.9, 50.2), (90, 50), FENCE, 0),                      # floats truncate
    ((numpy.int64(110), numpy.int32(50)), (90, 50), FENCE, 0),
    ((Index(110), 50), (90, 50), FENCE, 0),
    ((IntAndIndex(), 50), (90, 50), FENCE, 0),
    (PairTuple((110, 50)), PairTuple((90, 50)), FENCE, 0),    # tuple subclass
    ((110, 50), (90, 50), ([100, 0], [100, 200]), 0),         # lists as points
    ((110, 50), (90, 50), ((100, 0), TwoItems()), 0),         # any iterable
    ((110, 50), (90, 50), ((100, 0), (i for i in (100, 200))), 0),
    ((110, 50), (90, 50), FENCE, False),
    ((110, 50), (90, 50), FENCE, 0.5),                        # 0.5 -> 0: open
])
def test_fence_accepts_integer_like(cent, old, points, closed):
    assert calc.zone_check_fence(cent, old, points, closed) == -1


def test_keywords_and_many_points():
    assert calc.zone_check_fence(npoints=FENCE, closed=0, old_cent=(90, 50), cent=(110, 50)) == -1
    assert calc.zone_check_area(npoints=SQUARE, cent=(150, 150)) == 1
    # more points than the stack buffer holds: a 200-gon approximating a circle
    circle = tuple((int(1000 + 400 * numpy.cos(a)), int(500 + 400 * numpy.sin(a)))
                   for a in numpy.linspace(0, 6.28, 200, endpoint=False))
    assert calc.zone_check_area((1000, 500), circle) == 1
    assert calc.zone_check_area((1000, 950), circle) == 0
    assert calc.zone_check_fence((1000, 500), (1000, 950), circle, 1) == ref_fence(
        (1000, 500), (1000, 950), circle, 1) != 0


@pytest.mark.parametrize("call,exc,message", [
    (lambda: calc.zone_check_fence((1, 2), (3, 4), FENCE), TypeError,
     "zone_check_fence() takes exactly 4 positional arguments (3 given)"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), FENCE, 0, 5), TypeError,
     "zone_check_fence() takes exactly 4 positional arguments (5 given)"),
    (lambda: calc.zone_check_area((1, 2)), TypeError,
     "zone_check_area() takes exactly 2 positional arguments (1 given)"),
    (lambda: calc.zone_check_area(npoints=SQUARE), TypeError,
     "zone_check_area() takes exactly 2 positional arguments (0 given)"),
    (lambda: calc.zone_check_area((1, 2), npoints=SQUARE, other=1), TypeError,
     "zone_check_area() got an unexpected keyword argument 'other'"),
    (lambda: calc.zone_check_area((1, 2), cent=(1, 2)), TypeError,
     "zone_check_area() got multiple values for keyword argument 'cent'"),
    (lambda: calc.zone_check_area([1, 2], SQUARE), TypeError,
     "Expected a tuple of size 2, got list"),
    (lambda: calc.zone_check_area((1, 2, 3), SQUARE), TypeError,
     "Expected a tuple of size 2, got tuple"),
    (lambda: calc.zone_check_fence((1, 2), None, FENCE, 0), TypeError,
     "Expected a tuple of size 2, got NoneType"),
    (lambda: calc.zone_check_fence((1, "2"), (3, 4), FENCE, 0), TypeError,
     "an integer is required"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), FENCE, None), TypeError,
     "an integer is required"),
    (lambda: calc.zone_check_fence((1, IndexGivesStr()), (3, 4), FENCE, 0), TypeError,
     "__int__ returned non-int (type str)"),
    (lambda: calc.zone_check_fence((2**31, 2), (3, 4), FENCE, 0), OverflowError,
     "value too large to convert to int"),
    (lambda: calc.zone_check_fence((-2**31 - 1, 2), (3, 4), FENCE, 0), OverflowError,
     "value too large to convert to int"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), FENCE, 2**40), OverflowError,
     "value too large to convert to int"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), list(FENCE), 0), TypeError,
     "Argument 'npoints' has incorrect type (expected tuple, got list)"),
    (lambda: calc.zone_check_area((1, 2), PairTuple(SQUARE)), TypeError,
     "Argument 'npoints' has incorrect type (expected tuple, got PairTuple)"),
])
def test_bad_arguments_raise(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


FENCE_WHERE = "pelu3.calc.c_zone_check_fence"
AREA_WHERE = "pelu3.calc.c_zone_check_area"


@pytest.mark.parametrize("call,where,exc,message", [
    (lambda: calc.zone_check_fence((1, 2), (3, 4), None, 0), FENCE_WHERE, TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: calc.zone_check_area((1, 2), None), AREA_WHERE, TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), ((1, 2), (3,)), 0), FENCE_WHERE, ValueError,
     "need more than 1 value to unpack"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), ((1, 2), ()), 0), FENCE_WHERE, ValueError,
     "need more than 0 values to unpack"),
    (lambda: calc.zone_check_area((1, 2), ((1, 2), iter([5]), (3, 4))), AREA_WHERE, ValueError,
     "need more than 1 value to unpack"),
    (lambda: calc.zone_check_area((1, 2), ((1, 2, 3), (3, 4), (5, 6))), AREA_WHERE, ValueError,
     "too many values to unpack (expected 2)"),
    (lambda: calc.zone_check_area((1, 2), ((1, 2), iter([1, 2, 3]), (5, 6))), AREA_WHERE, ValueError,
     "too many values to unpack (expected 2)"),
    (lambda: calc.zone_check_area((1, 2), ((1, 2), 7, (5, 6))), AREA_WHERE, TypeError,
     "'int' object is not iterable"),
    (lambda: calc.zone_check_area((1, 2), ((1, "a"), (3, 4), (5, 6))), AREA_WHERE, TypeError,
     "an integer is required"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), ((1, 2), (2**31, 4)), 0), FENCE_WHERE, OverflowError,
     "value too large to convert to int"),
    (lambda: calc.zone_check_fence((1, 2), (3, 4), ((1, 2), (-2**31 - 1, 4)), 0), FENCE_WHERE, OverflowError,
     "value too large to convert to int"),
    # a vertex (-1, 100) answers 0 whatever the point
    (lambda: calc.zone_check_area((150, 150), ((-1, 100), (200, 100), (200, 200))), AREA_WHERE, OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda: calc.zone_check_area((-1, 150), ((-1, 100), (200, 100), (200, 200))), AREA_WHERE, OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda: calc.zone_check_area((150, 150), ((2**32, 100), (200, 100), (200, 200))), AREA_WHERE, OverflowError,
     "value too large to convert to unsigned int"),
    # a bad point after the deciding segment still answers 0
    (lambda: calc.zone_check_fence((110, 50), (90, 50), FENCE + ((1, None),), 0), FENCE_WHERE, TypeError,
     "an integer is required"),
])
def test_malformed_zones_are_printed_and_answer_0(call, where, exc, message, capfd, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    assert call() == 0
    assert [(r.object, type(r.exc_value), str(r.exc_value)) for r in reports] == [(where, exc, message)]
    assert "%s: %s" % (exc.__name__, message) in capfd.readouterr().err


def test_the_printed_zone_error_names_the_test():
    script = ("from pelu3 import calc\n"
              "print(calc.zone_check_area((150, 150), ((-1, 100), (200, 100), (200, 200))))\n"
              "print(calc.zone_check_fence((1, 2), (3, 4), None, 0))\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0 and run.stdout.split() == ["0", "0"]
    assert "Exception ignored in: 'pelu3.calc.c_zone_check_area'" in run.stderr
    assert "Exception ignored in: 'pelu3.calc.c_zone_check_fence'" in run.stderr
    assert "OverflowError: can't convert negative value to unsigned int" in run.stderr
    assert "TypeError: object of type 'NoneType' has no len()" in run.stderr


def test_module_namespace():
    assert calc.__test__ == {}
    assert calc.__name__ == "pelu3.calc"
    assert not hasattr(calc, "c_zone_check_fence")
    assert not hasattr(calc, "c_zone_check_area")


def test_import_gives_no_version_warning():
    """Built for this interpreter: the version check stays silent."""
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-W", "error", "-c", "import pelu3.calc, yq_meta, metaconv"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr

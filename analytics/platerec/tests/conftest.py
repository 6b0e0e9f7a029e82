"""Puts the stand-ins of the application's modules (lp_mgr,
pelu3.tavo_algo) on the import path before pelu3.platerec is imported,
drives the plate network stand-in through ctypes and builds tracked objects
through the real tracker."""
import ctypes
import os
import sys

import pytest

APP = os.path.join(os.path.dirname(__file__), "app")
sys.path.insert(0, APP)
import pelu3  # noqa: E402

pelu3.__path__.append(os.path.join(APP, "pelu3"))

from pelu3 import objtrack, platerec  # noqa: E402


class Network:
    """The plate network stand-in's scripted mode and call log."""

    def __init__(self):
        self.lib = ctypes.CDLL(os.environ["YQNNIE_LIBRARY"])
        self.lib.yqnnie_script_plate.argtypes = [ctypes.c_int32, ctypes.c_char_p,
                                                 ctypes.c_int32, ctypes.c_int32,
                                                 ctypes.c_char_p]
        self.lib.yqnnie_log.restype = ctypes.c_size_t
        self.lib.yqnnie_log.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

    def plate(self, x0, text, corr=1, l_idx=0, sub=""):
        encode = lambda t: t.encode() if isinstance(t, str) else t  # noqa: E731
        assert self.lib.yqnnie_script_plate(x0, encode(text), corr, l_idx, encode(sub)) == 0

    def log(self, kind=None):
        size = self.lib.yqnnie_log(None, 0)
        buf = ctypes.create_string_buffer(size + 1)
        self.lib.yqnnie_log(buf, size + 1)
        lines = buf.value.decode().splitlines()
        return [line for line in lines if kind is None or line.startswith(kind)]

    def boxes(self):
        """The box arguments of each reading, as passed (x0, x1, y0, y1)."""
        return [tuple(int(v) for v in line.rsplit("box=", 1)[1].split(","))
                for line in self.log("process")]

    def detections(self, x0, boxes, rows):
        """Character detections for the box at x0: boxes (x0, y0, x1, y1) and
        rows of class scores followed by the detection's score."""
        n, row_len = len(boxes), len(rows[0])
        flat_boxes = (ctypes.c_int32 * (4 * n))(*[v for box in boxes for v in box])
        flat_rows = (ctypes.c_float * (row_len * n))(*[v for row in rows for v in row])
        assert self.lib.yqnnie_script_detections(x0, flat_boxes, flat_rows, n, row_len) == 0

    def has_postprocess(self):
        return bool(self.lib.yqnnie_has_postprocess())

    def clear_log(self):
        self.lib.yqnnie_log_clear()

    def delay(self, ms):
        self.lib.yqnnie_script_delay_ms(ms)

    def fail_create(self, fail):
        self.lib.yqnnie_script_fail_create(fail)

    def live(self):
        return self.lib.yqnnie_live_handles()


@pytest.fixture
def net():
    network = Network()
    network.lib.yqnnie_script_begin()
    yield network
    network.lib.yqnnie_script_end()


def make(country="KR", data="/p/data.cfg", ocr="/p/ocr.wk", data_sub="/p/sub.cfg",
         count="/p/count.wk", max_chans=16):
    return platerec.PlateRecognizer(country, data, ocr, data_sub, count, max_chans)


@pytest.fixture
def rec(net):
    r = make()
    net.clear_log()
    yield r
    del r


def tracked(*objects, tracker=None):
    """A tobj_list: one tracked object per (class name, box, score), its
    detection record carrying the class as if the tracker had decided it."""
    tracker = tracker or objtrack.Tracker(100)
    records = [objtrack.MetaObject(name, box, box, score, 50, i + 1, 1000, 3, 0, 4)
               for i, (name, box, score) in enumerate(objects)]
    tobj_list = tracker.process(records)
    for record, (name, _, _) in zip(records, objects):
        record.bclass_name = name.encode()
    return tobj_list


def plate_at(x0_pixels, score=90, name="lp", width=100):
    """A plate object whose box's left edge is x0_pixels at 1920 x 1080."""
    return (name, (x0_pixels / 1920, 0.5, (x0_pixels + width) / 1920, 0.6), score)

"""Module frame of pelu3.objtrack: names bound at import, class constants,
ZoneState, the synthetic load test_update, a quiet import, and flat memory
over many tracker calls."""

import collections
import os
import subprocess
import sys
import time

import numpy
import pytest

from conftest import record
from pelu3 import objtrack


def test_module_names():
    assert objtrack.deque is collections.deque and objtrack.time is time
    assert objtrack.np is numpy
    import cProfile
    import pstats
    import traceback
    assert objtrack.Profile is cProfile.Profile and objtrack.Stats is pstats.Stats
    assert objtrack.traceback is traceback
    assert objtrack.__doc__ is None
    for name in ("MetaObject", "Tracker", "ObjTrack"):
        assert getattr(objtrack, name).__name__ == name
        assert getattr(objtrack, name).__module__ == "pelu3.objtrack"


@pytest.mark.parametrize("cls, name, value", [
    (objtrack.ObjTrack, "norm_w", 1920.0), (objtrack.ObjTrack, "norm_h", 1080.0),
    (objtrack.ObjTrack, "ztrace_maxlen", 20), (objtrack.ObjTrack, "tlog_maxlen", 10),
    (objtrack.Tracker, "CENTROID", 0), (objtrack.Tracker, "RIGHT", 4),
])
def test_class_constants_are_fixed(cls, name, value):
    got = getattr(cls, name)
    assert got == value and type(got) is type(value)
    with pytest.raises(TypeError):
        setattr(cls, name, value)
    with pytest.raises(TypeError):
        setattr(objtrack.MetaObject, "extra", 1)


def test_zone_state():
    z = objtrack.ZoneState()
    assert vars(z) == dict(state=0, cnt_on=0, cnt_off=0, loitering_start=0, stopped_start=0,
                           stopped_start_x=0, stopped_start_y=0)
    assert list(vars(z)) == ["state", "cnt_on", "cnt_off", "loitering_start", "stopped_start",
                             "stopped_start_x", "stopped_start_y"]
    z.anything = 1
    assert objtrack.ZoneState.__qualname__ == "ZoneState"
    assert objtrack.ZoneState.__module__ == "pelu3.objtrack"
    assert objtrack.ZoneState.__bases__ == (object,)
    with pytest.raises(TypeError):
        objtrack.ZoneState(1)


class Recorder:
    def __init__(self):
        self.calls = []

    def process(self, mobj_list):
        self.calls.append(mobj_list)
        return {}


@pytest.mark.parametrize("chan, frames, objs, calls", [(0, 5, 3, 0), (2, 0, 3, 0), (2, 3, 0, 6)])
def test_test_update_call_counts(chan, frames, objs, calls):
    trackers = [Recorder() for _ in range(max(chan, 1))]
    assert objtrack.test_update(chan, frames, objs, trackers) is None
    assert sum(len(t.calls) for t in trackers) == calls
    assert all(c == [] for t in trackers for c in t.calls) or objs


def test_test_update_records():
    trackers = [Recorder(), Recorder()]
    objtrack.test_update(num_chan=2, num_frame=21, num_objs=3, tracker=trackers)
    assert len(trackers[1].calls) == 21
    frame20 = trackers[1].calls[20]
    assert [r.tid for r in frame20] == [3, 4, 5]
    assert {r.class_name for r in frame20} == {"person"} and frame20[0].score == 99
    assert frame20[0].timestamp_us == 20 * 33000 * 3 + 1000
    x0, y0, x1, y1 = frame20[0].bbox  # box values 20, 20, 50, 80 as x, y, w, h
    assert (round(x0 * 1920), round(y0 * 1080), round(x1 * 1920), round(y1 * 1080)) == (
        20, 20, 70, 100)


def test_test_update_drives_trackers():
    trackers = [objtrack.Tracker(100) for _ in range(3)]
    objtrack.test_update(3, 12, 10, trackers)
    assert sorted(trackers[2].tobj_list) == list(range(1, 12))
    with pytest.raises(TypeError):
        objtrack.test_update(1, 1, 1)
    with pytest.raises(IndexError):
        objtrack.test_update(2, 1, 1, [objtrack.Tracker()])


def test_import_is_quiet_and_without_warning():
    env = dict(os.environ, PYTHONWARNINGS="error")
    done = subprocess.run([sys.executable, "-W", "error", "-c", "import pelu3.objtrack"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


# A sanitizer's quarantine of freed blocks grows the resident set by itself.
@pytest.mark.skipif("san" in os.environ.get("LD_PRELOAD", ""),
                    reason="resident memory is not meaningful under a sanitizer")
def test_memory_stays_flat_over_many_process_calls():
    tracker = objtrack.Tracker()
    records = [record(class_name=c, tid=i, fcnt_removal=1, cur_fps=3, class_normalize=i % 2,
                      attrs={"n": i}) for i, c in enumerate(["car", "person", "bike"] * 2)]

    def run(calls, start):
        for n in range(start, start + calls):
            batch = records[n % 2::2]
            for r in batch:
                r.tid = n % 5 + (n // 3) % 7 * 10
                r.class_name = "car" if n % 3 else "person"
                r.fg_score = n % 2000
            tracker.process(batch)

    run(20000, 0)
    before = resident_kib()
    run(200000, 20000)
    assert resident_kib() - before < 1024

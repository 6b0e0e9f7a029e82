"""Shared fixtures of the objtrack tests: the module, the independent model
and a deterministic clock installed in both."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import objtrack_model  # noqa: E402
from pelu3 import objtrack  # noqa: E402


class FakeClock:
    """Stands in for the time module: each call advances by 0.75 s."""

    def __init__(self, start=1_700_000_000.25):
        self.now = start
        self.calls = 0

    def time(self):
        self.calls += 1
        self.now += 0.75
        return self.now


@pytest.fixture
def clocks(monkeypatch):
    ext_clock, model_clock = FakeClock(), FakeClock()
    monkeypatch.setattr(objtrack, "time", ext_clock)
    monkeypatch.setattr(objtrack_model, "clock", model_clock)
    return ext_clock, model_clock


def getset_names(cls):
    return [name for name, value in vars(cls).items()
            if type(value).__name__ == "getset_descriptor" and not name.startswith("__")]


def record(cls=None, class_name="car", bbox=(0.1, 0.2, 0.3, 0.4), bbox_org=None, score=95,
           fg_score=50, tid=1, timestamp_us=1000, fcnt_removal=3, class_normalize=0, cur_fps=4,
           **extra):
    cls = cls or objtrack.MetaObject
    if bbox_org is None:
        bbox_org = bbox
    return cls(class_name, bbox, bbox_org, score, fg_score, tid, timestamp_us, fcnt_removal,
               class_normalize, cur_fps, **extra)

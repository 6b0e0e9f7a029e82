"""Stand-ins of the application's pelu3.zone and pelu3.trigger modules,
installed before pelu3.draw is imported, and shared fixtures."""
import enum
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))


class ZoneType(enum.Enum):
    FENCE = 0
    AREA = 1


for name in ("pelu3.zone", "pelu3.trigger"):
    module = types.ModuleType(name)
    module.ZoneType = ZoneType
    sys.modules[name] = module

import chip  # noqa: E402
from pelu3 import draw  # noqa: E402


class FakeClock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock(1_000_000.0)
    monkeypatch.setattr(draw, "time", fake)
    return fake


@pytest.fixture
def frame():
    f = chip.Frame()
    chip.clear_vgs_log()
    yield f
    f.free()

"""Arguments that fight back: numbers whose conversion empties the list
holding them, attribute reads that destroy the overlay in use, and boxes
past any frame. Each case runs in a fresh interpreter (freed memory
poisoned), so a crash fails the test instead of ending the run."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"""\
import os, sys
sys.path.insert(0, {HERE!r})
from types import SimpleNamespace as NS
import numpy as np
import conftest, chip
from pelu3 import draw

class Emptier:
    '''A number whose conversion empties the sequence that holds it.'''
    def __init__(self, value):
        self.value, self.holder = value, None
    def __float__(self):
        self.holder.clear()
        return float(self.value)
    def __index__(self):
        self.holder.clear()
        return int(self.value)
    __int__ = __index__

def emptying(values):
    first = Emptier(values[0])
    seq = [first] + list(values[1:])
    first.holder = seq
    return seq

def tobj(box=(0.1, 0.1, 0.2, 0.3), cent=(300, 300), cls=b"car"):
    mobj = NS(bbox_org=box, bbox=box, bclass_name=cls, score=90, fg_score=50)
    return NS(mobj=mobj, cent=cent, old_cent=(290, 290), old2_cent=(280, 280), last_trig_time=0.0,
              near_obj_dist=[], zone_enter_time={{}})

def covers():
    return [list(i.points) for i in chip.vgs_log() if i.kind == chip.COVER]
"""


def run_fresh(body):
    env = dict(os.environ)
    env.setdefault("PYTHONMALLOC", "debug")
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("call", [
    "draw.draw_metaobjs_mpp({1: tobj(box=emptying((0.1, 0.1, 0.2, 0.3)))}, f.addr, draw_class=0, draw_traj=0)",
    "draw.draw_metaobjs_mpp({1: tobj(cent=emptying((300, 300)))}, f.addr, draw_class=0, draw_traj=0)",
])
def test_a_number_that_empties_its_list_is_still_read(call):
    out = run_fresh(f"""
        f = chip.Frame()
        chip.clear_vgs_log()
        {call}
        print(covers() == [[192, 108, 384, 108, 384, 324, 192, 324]])
    """)
    assert out == ["True"]


def test_a_snapshot_box_that_empties_its_list_is_still_read():
    out = run_fresh("""
        f = chip.Frame()
        h = draw.create_overlay(320, 240)
        path = "/tmp/%d_%d.jpg" % (f.addr, 77)
        draw.draw_roi_mpp({77: NS(mobj=NS(bbox_org=emptying((0.1, 0.1, 0.2, 0.2))))}, f.addr, h)
        print(os.path.exists(path))
        os.unlink(path)
    """)
    assert out == ["True"]


def test_an_overlay_destroyed_while_snapshot_objects_are_read():
    out = run_fresh("""
        f = chip.Frame()
        blocks = chip.chip_blocks()
        h = draw.create_overlay(320, 240)
        class Destroying:
            @property
            def mobj(self):
                draw.destroy_overlay(h)
                return NS(bbox_org=(0.1, 0.1, 0.2, 0.2))
        try:
            draw.draw_roi_mpp({78: Destroying()}, f.addr, h)
            print("no-error")
        except ValueError as e:
            print("ValueError" if "not a live overlay handle" in str(e) else e)
        print(os.path.exists("/tmp/%d_%d.jpg" % (f.addr, 78)), chip.chip_blocks() == blocks)
    """)
    assert out == ["ValueError", "False", "True"]


def test_an_overlay_destroyed_by_a_trigger_lives_until_the_call_ends():
    out = run_fresh("""
        f = chip.Frame()
        blocks = chip.chip_blocks()
        h = draw.create_overlay(320, 240)
        chip.overlay_pixels(h, 320, 240)[:] = 7
        class Trigger:
            zone = None
            is_widget_draw = 0
            is_widget_draw_prev = 0
            @property
            def is_zone_draw(self):
                draw.destroy_overlay(h)
                print("in-use", chip.chip_blocks() > blocks)
                return 0
        chip.clear_vgs_log()
        draw.draw_zones_overlay({1: Trigger()}, f.addr, h, w=320, h=240)
        osd = [i for i in chip.vgs_log() if i.kind == chip.OSD]
        print(len(osd), chip.chip_blocks() == blocks)
        try:
            draw.clear_overlay(h)
        except ValueError:
            print("gone")
    """)
    assert out == ["in-use", "True", "1", "True", "gone"]


def test_boxes_past_any_frame_are_clamped():
    out = run_fresh("""
        f = chip.Frame(64, 48)
        rng = np.random.default_rng(5)
        f.luma[:, :] = rng.integers(0, 256, size=(48, 64), dtype=np.uint8)
        before = f.luma.copy()
        huge = tobj(box=(-1e30, -1e30, 1e30, 1e30), cls=b"person")
        draw.draw_metaobjs_mpp({1: huge}, f.addr, draw_cover=1, draw_class=0, draw_traj=0, w=64, h=48)
        # The whole frame is covered: every 16 x 16 block takes its top-left pixel.
        blocks = [(f.luma[y:y + 16, x:x + 16] == before[y, x]).all() for y in range(0, 48, 16)
                  for x in range(0, 64, 16)]
        print(all(blocks))
    """)
    assert out == ["True"]


def test_snapshot_boxes_with_nan_or_huge_corners():
    out = run_fresh("""
        f = chip.Frame(64, 48)
        h = draw.create_overlay(320, 240)
        nan = float("nan")
        for tid, box in ((90, (nan, 0.1, 0.5, 0.5)), (91, (0.1, 0.1, nan, 0.5)), (92, (-1e30, -1e30, 1e30, 1e30))):
            path = "/tmp/%d_%d.jpg" % (f.addr, tid)
            draw.draw_roi_mpp({tid: NS(mobj=NS(bbox_org=box))}, f.addr, h)
            print(os.path.exists(path))
            if os.path.exists(path):
                os.unlink(path)
    """)
    # NaN corners leave nothing to crop; huge ones crop the whole frame.
    assert out == ["False", "False", "True"]

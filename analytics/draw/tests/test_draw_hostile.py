"""Arguments that fight back: numbers whose conversion empties the list
holding them, attribute reads that change the list of items being walked,
attribute reads that destroy the overlay in use, overlay views kept past
the call, and boxes past any frame. Each case runs in a fresh interpreter (freed memory
poisoned), so a crash fails the test instead of ending the run."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"""\
import glob, os, sys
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
""" + """
class Shared:
    '''A mapping whose items() is a list it keeps, as a caller's may be.'''
    def __init__(self):
        self.pairs = []
    def items(self):
        return self.pairs

class Meddler:
    '''An object whose attribute `when` first runs `change` on the pairs.'''
    def __init__(self, shared, when, change, fields):
        self.shared, self.when, self.change, self.fields = shared, when, change, fields
    def __getattr__(self, name):
        if name == self.when:
            self.change(self.shared.pairs)
        try:
            return self.fields[name]
        except KeyError:
            raise AttributeError(name) from None

def meddling(when, change, fields, count=3):
    '''A Shared of `count` objects; ids and objects live only in its list.'''
    shared = Shared()
    shared.pairs += [(10**6 + i, Meddler(shared, when, change, fields())) for i in range(count)]
    return shared

def own_list_emptier(pairs):
    '''Finds the list the call walks (the one holding these pairs besides
    `pairs`) through the collector and empties it too.'''
    import gc
    for pair in list(pairs):
        for holder in gc.get_referrers(pair):
            if isinstance(holder, list) and holder is not pairs:
                holder.clear()
    pairs.clear()

CHANGES = {
    "clear": lambda pairs: pairs.clear(),
    "cut": lambda pairs: pairs.__delitem__(slice(1, None)),
    "garbage": lambda pairs: pairs.__setitem__(slice(None), [None] * 5),
    "grow": lambda pairs: pairs.extend(pairs[:2]),
}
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


@pytest.mark.parametrize("change", ["clear", "cut", "garbage", "grow"])
@pytest.mark.parametrize("when", ["mobj", "cent", "near_obj_dist"])
def test_objects_that_change_the_items_being_drawn(change, when):
    # Every pair items() gave is drawn, whatever the objects do to the list.
    out = run_fresh(f"""
        f = chip.Frame()
        chip.clear_vgs_log()
        objects = meddling({when!r}, CHANGES[{change!r}], lambda: vars(tobj()))
        draw.draw_metaobjs_mpp(objects, f.addr, draw_traj=0)
        print(len(covers()))
    """)
    assert out == ["3"]


@pytest.mark.parametrize("change", ["clear", "cut", "garbage", "grow"])
def test_snapshot_objects_that_change_the_items_being_read(change):
    out = run_fresh(f"""
        f = chip.Frame()
        h = draw.create_overlay(320, 240)
        objects = meddling("mobj", CHANGES[{change!r}], lambda: dict(mobj=NS(bbox_org=(0.1, 0.1, 0.2, 0.2))))
        draw.draw_roi_mpp(objects, f.addr, h)
        for tid in range(10**6, 10**6 + 3):
            path = "/tmp/%d_%d.jpg" % (f.addr, tid)
            print(os.path.exists(path))
            os.unlink(path)
    """)
    assert out == ["True"] * 3


def test_a_getter_that_empties_the_calls_own_list():
    # Reached through the collector, the call's own list can still be
    # emptied: the walk stops there, without reading freed pairs.
    out = run_fresh("""
        f = chip.Frame()
        h = draw.create_overlay(320, 240)
        chip.clear_vgs_log()
        objects = meddling("cent", own_list_emptier, lambda: vars(tobj()))
        draw.draw_metaobjs_mpp(objects, f.addr, draw_traj=0)
        print(len(covers()))
        objects = meddling("mobj", own_list_emptier, lambda: dict(mobj=NS(bbox_org=(0.1, 0.1, 0.2, 0.2))))
        draw.draw_roi_mpp(objects, f.addr, h)
        print(os.path.exists("/tmp/%d_%d.jpg" % (f.addr, 10**6)), os.path.exists("/tmp/%d_%d.jpg" % (f.addr, 10**6 + 1)))
    """)
    assert out == ["1", "True", "False"]


@pytest.mark.parametrize("items, error", [
    ("5", "TypeError"),
    ("iter([(1, None)])", "AttributeError"),
    ("[(1,)]", "TypeError"),
    ("[[1, 2]]", "TypeError"),
    ("(p for p in [(1, tobj()), 7])", "TypeError"),
])
def test_items_that_are_not_pairs(items, error):
    out = run_fresh(f"""
        f = chip.Frame()
        h = draw.create_overlay(320, 240)
        class Odd:
            def items(self):
                return {items}
        for call in (lambda: draw.draw_metaobjs_mpp(Odd(), f.addr), lambda: draw.draw_roi_mpp(Odd(), f.addr, h)):
            try:
                call()
                print("none")
            except Exception as e:
                print(type(e).__name__)
        for path in glob.glob("/tmp/%d_*.jpg" % f.addr):
            os.unlink(path)
    """)
    assert out == [error, error]


KEEPER = """
    f = chip.Frame(64, 48)
    blocks = chip.chip_blocks()
    h = draw.create_overlay(64, 48)
    kept = []
    class Keeper:
        zone = None
        is_zone_draw = 0
        def __init__(self, widget, raises=False):
            self.is_widget_draw, self.is_widget_draw_prev, self.raises = widget, 1, raises
        def keep(self, img, overlay_mem, video_frame):
            kept.extend([img, img[10:20], memoryview(img)])
            if self.raises:
                raise RuntimeError("widget")
        draw_widget = clear_widget = keep
"""


@pytest.mark.parametrize("trigger", ["Keeper(1)", "Keeper(0)", "Keeper(1, raises=True)"])
def test_an_overlay_view_kept_past_the_call(trigger):
    out = run_fresh(KEEPER + f"""
    try:
        draw.draw_zones_overlay({{1: {trigger}}}, f.addr, h, w=64, h=48)
    except RuntimeError:
        pass
    kept[0][0, 0] = (1, 2, 3, 4)
    print(list(chip.overlay_pixels(h, 64, 48)[0, 0]) == [1, 2, 3, 4])
    draw.destroy_overlay(h)
    # The views hold the memory: writes through them land in live memory.
    print(chip.chip_blocks() > blocks)
    kept[0][:] = 9
    kept[1][:] = 8
    kept[2][0, 0, 0] = 7
    try:
        draw.clear_overlay(h)
    except ValueError:
        print("gone")
    kept.clear()
    print(chip.chip_blocks() == blocks)
    """)
    assert out == ["True", "True", "gone", "True"]


def test_an_overlay_view_let_go_in_another_thread():
    out = run_fresh(KEEPER + """
    import threading
    draw.draw_zones_overlay({1: Keeper(1)}, f.addr, h, w=64, h=48)
    draw.destroy_overlay(h)
    worker = threading.Thread(target=kept.clear)
    worker.start()
    worker.join()
    print(chip.chip_blocks() == blocks)
    """)
    assert out == ["True"]


def test_an_overlay_destroyed_by_its_widget_is_freed_with_the_last_view():
    out = run_fresh(KEEPER + """
    class Destroyer(Keeper):
        def keep(self, img, overlay_mem, video_frame):
            Keeper.keep(self, img, overlay_mem, video_frame)
            draw.destroy_overlay(overlay_mem)
        draw_widget = keep
    draw.draw_zones_overlay({1: Destroyer(1)}, f.addr, h, w=64, h=48)
    kept[0][:] = 3
    print(chip.chip_blocks() > blocks)
    kept.clear()
    print(chip.chip_blocks() == blocks)
    """)
    assert out == ["True", "True"]


@pytest.mark.parametrize("kind, expected", [
    # A dict's own iteration refuses the change; a list of items() ends early.
    ("dict", ["RuntimeError", "RuntimeError"]),
    ("Shared", ["4", "done"]),
])
def test_triggers_that_empty_the_mapping_while_zones_are_drawn(kind, expected):
    out = run_fresh(f"""
        f = chip.Frame()
        h = draw.create_overlay(320, 240)
        class Trigger:
            is_zone_draw = 1
            is_widget_draw = is_widget_draw_prev = 0
            @property
            def zone(self):
                triggers.pairs.clear() if isinstance(triggers, Shared) else triggers.clear()
                return NS(npoints=[(10, 10), (90, 10), (90, 90), (10, 90)], type=conftest.ZoneType.AREA,
                          last_trig_time=0.0, line_color=0xFF, activate=0)
        def fill():
            pairs = [(1, Trigger()), (2, Trigger())]
            if isinstance(triggers, Shared):
                triggers.pairs[:] = pairs
            else:
                triggers.update(pairs)
        triggers = {kind}()
        fill()
        chip.clear_vgs_log()
        try:
            draw.draw_zones_mpp(triggers, f.addr)
            print(len([i for i in chip.vgs_log() if i.kind == chip.LINE]))
        except RuntimeError:
            print("RuntimeError")
        fill()
        try:
            draw.draw_zones_overlay(triggers, f.addr, h, w=320, h=240)
            print("done")
        except RuntimeError:
            print("RuntimeError")
    """)
    assert out == expected

"""Zone drawing: segments of areas and fences in order and under the cap of
100, the marking rule on a fake clock, the overlay path's redraws, widgets,
pixels in B, G, R, A order, and the module's namespace."""
import subprocess
import sys
import os

import numpy as np
import pytest

import chip
from conftest import ZoneType
from pelu3 import draw


class Zone:
    def __init__(self, points, kind=ZoneType.AREA, trig=0.0, colour=0x00FF00, activate=0):
        self.npoints = points
        self.type = kind
        self.last_trig_time = trig
        self.line_color = colour
        self.activate = activate


class Trigger:
    def __init__(self, zone, zone_draw=True, widget=False):
        self.zone = zone
        self.is_zone_draw = zone_draw
        self.is_widget_draw = widget
        self.is_widget_draw_prev = False
        self.calls = []

    def draw_widget(self, img, overlay_mem, video_frame):
        self.calls.append("draw")

    def clear_widget(self, img, overlay_mem, video_frame):
        self.calls.append("clear")


SQUARE = [(100, 100), (300, 100), (300, 300), (100, 300)]


def lines():
    return [list(item.points[:4]) + [item.color, item.thick] for item in chip.vgs_log() if item.kind == chip.LINE]


def test_area_and_fence_segments(frame, clock):
    triggers = {"a": Trigger(Zone(SQUARE)), "f": Trigger(Zone(SQUARE, ZoneType.FENCE, colour=0x123456)),
                "one": Trigger(Zone([(5, 5)], ZoneType.FENCE)), "none": Trigger(Zone([]))}
    draw.draw_zones_mpp(triggers, frame.addr)
    assert lines() == [
        [100, 300, 100, 100, 0x00FF00, 4], [100, 100, 300, 100, 0x00FF00, 4],
        [300, 100, 300, 300, 0x00FF00, 4], [300, 300, 100, 300, 0x00FF00, 4],
        [100, 100, 300, 100, 0x123456, 4], [300, 100, 300, 300, 0x123456, 4],
        [300, 300, 100, 300, 0x123456, 4]]


def test_segment_cap_is_100(frame, clock):
    triggers = {i: Trigger(Zone(SQUARE)) for i in range(30)}
    draw.draw_zones_mpp(triggers, frame.addr)
    assert len(lines()) == 100


def test_empty_triggers_still_make_a_job(frame, clock):
    done = chip.mpp.mpp_host_vgs_jobs_done()
    draw.draw_zones_mpp({}, frame.addr, 7, 8)
    assert chip.mpp.mpp_host_vgs_jobs_done() == done + 1
    with pytest.raises(TypeError):
        draw.draw_zones_mpp({}, frame.addr, "wide")


@pytest.mark.parametrize("trig", [100.0, 100.5])
def test_marking_rule(frame, clock, trig):
    zone = Zone(SQUARE, trig=trig)
    for now, marked in ((102.9, True), (102.99, True), (103.0, False), (104.0, False)):
        clock.now = now
        chip.clear_vgs_log()
        draw.draw_zones_mpp({1: Trigger(zone)}, frame.addr)
        assert {segment[4] for segment in lines()} == ({0xFF0000} if marked else {0x00FF00}), now


def test_bad_zones_raise_and_draw_nothing(frame, clock):
    for zone in (Zone([(1, 2, 3), (4, 5)]), Zone([(1, 2), (2**31, 0)]), Zone(SQUARE, colour=-1),
                 Zone(SQUARE, trig="soon")):
        chip.clear_vgs_log()
        with pytest.raises((ValueError, OverflowError, TypeError)):
            draw.draw_zones_mpp({1: Trigger(Zone(SQUARE)), 2: Trigger(zone)}, frame.addr)
        assert lines() == []
    with pytest.raises(AttributeError):
        draw.draw_zones_mpp({1: Trigger(None)}, frame.addr)


def test_overlay_redraws_only_on_changes(frame, clock):
    handle = draw.create_overlay(1920, 1080)
    try:
        pixels = chip.overlay_pixels(handle, 1920, 1080)
        zone = Zone(SQUARE, trig=clock.now - 10)
        trigger = Trigger(zone)
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle)
        assert not pixels.any()  # idle and activate already 0: not drawn
        zone.last_trig_time = clock.now
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle)
        assert zone.activate == 1
        assert tuple(pixels[100, 200]) == (0, 0, 255, 255)  # marked colour, bytes in B, G, R, A order
        clock.now += 10
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle)
        assert zone.activate == 0 and tuple(pixels[100, 200]) == (255, 0, 0, 255)
        osd = [item for item in chip.vgs_log() if item.kind == chip.OSD]
        assert len(osd) == 3  # every call blends
        zone.activate = 7  # any other value redraws
        pixels[:] = 0
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle)
        assert tuple(pixels[100, 200]) == (255, 0, 0, 255)
    finally:
        draw.destroy_overlay(handle)


def test_widgets_and_draw_zone_off(frame, clock):
    handle = draw.create_overlay(1920, 1080)
    try:
        trigger = Trigger(Zone(SQUARE), zone_draw=False, widget=True)
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle)
        trigger.is_widget_draw = False
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle)
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle)
        assert trigger.calls == ["draw", "clear"]
        blends = len(chip.vgs_log())
        trigger.is_widget_draw = True
        draw.draw_zones_overlay({1: trigger}, frame.addr, handle, draw_zone=0)
        assert trigger.calls == ["draw", "clear"] and trigger.is_widget_draw_prev is False
        assert len(chip.vgs_log()) == blends
        with pytest.raises(ValueError):
            draw.draw_zones_overlay({}, frame.addr, handle, w=0)
        with pytest.raises(ValueError):
            draw.draw_zones_overlay({}, frame.addr, handle, w=4000, h=4000)  # past the overlay
        none_zone = Trigger(None)
        draw.draw_zones_overlay({1: none_zone}, frame.addr, handle)  # skipped, no error
    finally:
        draw.destroy_overlay(handle)


def test_module_namespace():
    assert draw.bbox_color[b"Car"] == (0xFFFF00, 2)
    assert "Car" not in draw.bbox_color
    assert list(draw.bbox_color)[-1] == b""
    names = [name for name in vars(draw) if not name.startswith("__")]
    assert names == ["np", "time", "cv2", "ZoneType", "bbox_color", "draw_metaobjs_mpp", "draw_zones_overlay",
                     "draw_roi_mpp", "create_overlay", "destroy_overlay", "clear_overlay", "draw_zones_mpp",
                     "draw_overlay"]
    assert sys.modules["pelu3.draw"] is draw


def test_import_needs_zone_type(tmp_path):
    (tmp_path / "pelu3").mkdir()
    script = ("import sys, types; m = types.ModuleType('pelu3.zone'); sys.modules['pelu3.zone'] = m\n"
              "try:\n    from pelu3 import draw\nexcept ImportError as e:\n    print('ImportError', e)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ)
    assert "ImportError" in out.stdout

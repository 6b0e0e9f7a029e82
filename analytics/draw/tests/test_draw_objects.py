"""draw_metaobjs_mpp: colours by state, task caps and placeholders from the
VGS task log, labels against an independent rendering of the glyph table,
mosaics, argument handling and the released interpreter lock."""
import ctypes
import threading
import time
from types import SimpleNamespace as NS

import numpy as np
import pytest

import chip
from pelu3 import draw

W, H = 1920, 1080


def tobj(box=(0.1, 0.1, 0.2, 0.3), cls=b"car", score=90, fg=50, cent=(300, 300), old=(290, 290),
         old2=(280, 280), trig=0.0, near=None, zone=None):
    mobj = NS(bbox_org=box, bbox=box, bclass_name=cls, score=score, fg_score=fg)
    return NS(mobj=mobj, cent=cent, old_cent=old, old2_cent=old2, last_trig_time=trig,
              near_obj_dist=near or [], zone_enter_time=zone or {})


def covers():
    return [item for item in chip.vgs_log() if item.kind == chip.COVER]


def lines():
    return [item for item in chip.vgs_log() if item.kind == chip.LINE]


def box_px(x0, y0, x1, y1):
    return (x0 / W, y0 / H, x1 / W, y1 / H)


@pytest.mark.parametrize("case", [
    # (description, object keywords, expected colour or None when skipped)
    ("default", dict(), 0xFFFFFF),
    ("active", dict(trig=999_998.0), 0xFF00FF),
    ("negative trigger lasts one second", dict(trig=-999_999.5), 0xFF00FF),
    ("negative trigger over", dict(trig=-999_998.0), 0xFFFFFF),
    ("positive trigger lasts five seconds", dict(trig=999_995.5), 0xFF00FF),
    ("near stays red while active", dict(trig=999_999.0, near=[3]), 0xFF0000),
    ("filtered", dict(fg=0), 0x808080),
    ("abandoned skipped", dict(cls=b"abandoned"), None),
    ("abandoned active drawn", dict(cls=b"abandoned", trig=999_999.0), 0xFF00FF),
    ("empty class skipped", dict(cls=b""), None),
    ("plate blue", dict(cls=b"lp", box=box_px(100, 100, 341, 181)), 0x0000FF),
    ("plate green", dict(cls=b"lp", box=box_px(100, 100, 201, 126)), 0x00FF00),
    ("plate grey", dict(cls=b"lp", box=box_px(100, 100, 200, 126)), 0x808080),
    ("plate at the edge", dict(cls=b"lp", box=box_px(10, 100, 400, 200)), 0x808080),
])
def test_colour_table(frame, clock, case):
    _, keywords, colour = case
    draw.draw_metaobjs_mpp({1: tobj(**keywords)}, frame.addr, draw_traj=0, draw_class=0)
    found = covers()
    if colour is None:
        assert found == []
    else:
        assert [c.color for c in found] == [colour]
        assert found[0].thick == 2 and found[0].solid == 0


def test_filtered_objects_skipped_without_draw_filtered(frame, clock):
    draw.draw_metaobjs_mpp({1: tobj(fg=0), 2: tobj()}, frame.addr, draw_filtered=0, draw_class=0)
    assert [c.color for c in covers()] == [0xFFFFFF]


def test_cover_rules_for_people(frame, clock):
    person = tobj(cls=b"person", fg=0, box=box_px(100, 100, 164, 164))
    in_zone = tobj(cls=b"person", fg=0, zone={1: 5.0})
    draw.draw_metaobjs_mpp({1: person, 2: in_zone}, frame.addr, draw_filtered=0, draw_cover=1, draw_class=0)
    found = covers()
    assert [c.color for c in found] == [0x808080]  # mosaicked person kept; the one in a zone skipped


def test_corners_are_even_and_degenerate_boxes_get_the_mark(frame, clock):
    objects = {1: tobj(box=box_px(101, 51, 301, 151)),
               2: tobj(box=(0.0, 0.0, 0.0, 0.0)),
               3: tobj(box=box_px(500, 500, 500, 700))}
    draw.draw_metaobjs_mpp(objects, frame.addr, draw_class=0, draw_traj=0)
    c = covers()
    assert len(c) == 3
    assert list(c[0].points) == [100, 50, 300, 50, 300, 150, 100, 150]
    mark = [W - 4, H - 4, W - 2, H - 4, W - 4, H - 2, W - 2, H - 2]
    assert list(c[1].points) == mark and c[1].color == 0xFFFFFF
    assert list(c[2].points) == mark


def test_segments_and_caps(frame, clock):
    moving = {i: tobj(cent=(400 + i, 400), old=(401 + i, 410), old2=(400 + i, 420)) for i in range(29)}
    draw.draw_metaobjs_mpp(moving, frame.addr, draw_class=0)
    segs = lines()
    assert len(segs) == 58
    assert list(segs[0].points[:4]) == [400, 400, 400, 410]  # bit 0 cleared
    assert list(segs[29].points[:4]) == [400, 410, 400, 420]
    chip.clear_vgs_log()
    moving[29] = tobj()
    draw.draw_metaobjs_mpp(moving, frame.addr, draw_class=0)
    assert lines() == [] and len(covers()) == 30
    chip.clear_vgs_log()
    many = {i: tobj() for i in range(101)}
    many[0] = tobj(cls=b"")  # skipped objects do not count
    draw.draw_metaobjs_mpp(many, frame.addr, draw_class=0)
    assert len(covers()) == 100


@pytest.mark.parametrize("x, start, end", [
    (600, 600, 602),
    (1917, 1916, 1918),
    # Where the right would pass the frame's last column, the dash turns left.
    (1918, 1918, 1916),
    (1919, 1918, 1916),
    (2**31 - 1, 2**31 - 2, 2**31 - 4),
    (-1, -2, 0),
    (-2**31, -2**31, -2**31 + 2),
])
def test_stationary_object_gets_a_two_pixel_segment(frame, clock, x, start, end):
    draw.draw_metaobjs_mpp({1: tobj(cent=(x, 600), old=(x, 600), old2=(x, 600))}, frame.addr, draw_class=0)
    assert [list(s.points[:4]) for s in lines()] == [[start, 600, end, 600]] * 2


def glyphs():
    table = (ctypes.c_ubyte * 2560).in_dll(ctypes.CDLL(draw.__file__), "fontdata_6x10")
    return bytes(table)


def render_label(text, x, y, luma):
    """The label rule written out independently: 16 x 20 cells, glyph bits
    doubled, columns 1 to 16 of each cell, luma 254 on and 2 off."""
    font = glyphs()
    for k, code in enumerate(text.encode()):
        for r in range(20):
            bits = font[code * 10 + r // 2]
            for b in range(8):
                value = 254 if bits & (0x80 >> b) else 2
                luma[y + r, x + 16 * k + 1 + 2 * b] = value
                luma[y + r, x + 16 * k + 2 + 2 * b] = value


def test_label_matches_an_independent_rendering(frame, clock):
    before_chroma = frame.chroma.copy()
    draw.draw_metaobjs_mpp({0x2A: tobj(box=box_px(201, 101, 401, 301), cls=b"car", score=87)}, frame.addr,
                           draw_traj=0)
    expected = np.full((H, W), 16, np.uint8)
    render_label("car:87%:2A", 200, 100, expected)
    got = frame.luma.copy()
    # The box outline is painted by the VGS afterwards: compare away from it.
    mask = np.ones((H, W), bool)
    mask[98:103, :] = mask[298:303, :] = False
    mask[:, 198:203] = mask[:, 398:403] = False
    assert np.array_equal(got[mask], expected[mask])
    assert got[100, 200] != 254  # the cell's first column is not written
    outline = np.zeros((H, W), bool)
    outline[96:106, :] = outline[296:306, :] = True
    outline[:, 196:206] = outline[:, 396:406] = True
    assert np.array_equal(frame.chroma.reshape(H // 2, W)[~outline[::2]], before_chroma.reshape(H // 2, W)[~outline[::2]])


def test_labels_that_do_not_fit_are_left_out(frame, clock):
    text_len = len("car")
    near_right = W - 16 * text_len  # x + 16 * len must stay below W
    draw.draw_metaobjs_mpp({1: tobj(box=box_px(near_right, 500, near_right + 40, 540))}, frame.addr,
                           draw_traj=0, draw_debug=0)
    assert not (frame.luma[500:520, near_right:] == 254).any()
    draw.draw_metaobjs_mpp({1: tobj(box=(-0.05, -0.05, 0.1, 0.1))}, frame.addr, draw_traj=0, draw_debug=0)
    assert (frame.luma[0:20, 0:49] == 254).any()  # negative corners put the label at 0, 0


def test_mosaic_takes_each_blocks_top_left_pixel(frame, clock):
    rng = np.random.default_rng(3)
    frame.luma[:, :] = rng.integers(0, 256, size=(H, W), dtype=np.uint8)
    before = frame.luma.copy()
    chroma_before = frame.chroma.copy()
    person = tobj(cls=b"person", box=box_px(101, 201, 151, 243))
    draw.draw_metaobjs_mpp({1: person}, frame.addr, draw_cover=1, draw_class=0, draw_traj=0)
    x0, y0 = (100 // 4) * 4, 200
    width, height = 4 * ((150 - 100) // 4), 4 * ((242 - 200) // 4)
    region = frame.luma[y0:y0 + height, x0:x0 + width]
    for by in range(0, height, 16):
        for bx in range(0, width, 16):
            block = region[by:by + 16, bx:bx + 16]
            # the VGS outline at the box edges is drawn after the mosaic
            inner = block[2:-2, 2:-2] if block.shape[0] > 4 and block.shape[1] > 4 else block[:0]
            assert (inner == before[y0 + by, x0 + bx]).all()
    outside = np.ones((H, W), bool)
    outside[y0 - 4:y0 + height + 4, x0 - 4:x0 + width + 8] = False
    assert np.array_equal(frame.luma[outside], before[outside])
    assert np.array_equal(frame.chroma[:(y0 - 4) // 2 * W], chroma_before[:(y0 - 4) // 2 * W])


def test_mosaic_of_a_box_past_the_frame_stays_inside(clock):
    small = chip.Frame(64, 48)
    try:
        small.luma[:, :] = np.random.default_rng(4).integers(0, 256, size=(48, 64), dtype=np.uint8)
        before = small.luma.copy()
        draw.draw_metaobjs_mpp({1: tobj(cls=b"face", box=(0.5, 0.5, 3.0, 3.0))}, small.addr, draw_cover=1,
                               draw_class=0, draw_traj=0, w=64, h=48)
        # Box (32, 24) to (192, 144): blocks at columns 32, 48 and rows 24, 40,
        # the last ones cut at the frame's edge; the outline sits on x 32, y 24.
        after = small.luma
        for y in range(28, 48):
            for x in range(36, 64):
                assert after[y, x] == before[24 + (y - 24) // 16 * 16, 32 + (x - 32) // 16 * 16]
        assert np.array_equal(after[:21, :], before[:21, :])
        assert np.array_equal(after[:, :29], before[:, :29])
    finally:
        small.free()


@pytest.mark.parametrize("w, h", [(-2**31, 1080), (1920, -2**31), (2**31 - 1, 2**31 - 1)])
def test_plate_colours_with_extreme_scales(frame, clock, w, h):
    draw.draw_metaobjs_mpp({1: tobj(cls=b"lp", box=(0.0, 0.0, 0.0, 0.0))}, frame.addr, draw_traj=0, draw_class=0,
                           w=w, h=h)
    assert [c.color for c in covers()] == [0xFFFFFF]  # all-zero box: the white corner mark


def test_frame_record_sizes_past_the_32_bit_range(frame, clock, capfd):
    # A record claiming 2^31 columns: nothing is mapped, the corner mark is
    # formed within range, and the chip refuses the frame.
    huge = chip.VIDEO_FRAME_INFO_S.from_buffer_copy(frame.info)
    huge.stVFrame.u32Width = 2**31
    draw.draw_metaobjs_mpp({1: tobj(box=(0.0, 0.0, 0.0, 0.0))}, ctypes.addressof(huge))
    assert "HI_MPI_VGS_AddCoverTask fail" in capfd.readouterr().err
    assert chip.vgs_log() == [] and chip.live_mappings() == 0


def test_nothing_drawn_or_mapped_for_empty_tables(frame, clock):
    mappings = chip.live_mappings()
    draw.draw_metaobjs_mpp({}, frame.addr)
    draw.draw_metaobjs_mpp({1: tobj()}, frame.addr, draw_org_bbox=0)
    assert chip.vgs_log() == [] and chip.live_mappings() == mappings


def test_bad_objects_raise_and_draw_nothing(frame, clock):
    for bad in (tobj(box=(0.1, 0.2, 0.3)), tobj(cent=(1, 2, 3)), tobj(cls="text"), NS(mobj=None)):
        with pytest.raises((TypeError, ValueError, AttributeError)):
            draw.draw_metaobjs_mpp({1: tobj(), 2: bad}, frame.addr)
    assert chip.vgs_log() == []
    with pytest.raises(OverflowError):
        draw.draw_metaobjs_mpp({}, -1)
    with pytest.raises(TypeError):
        draw.draw_metaobjs_mpp({}, frame.addr, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)
    with pytest.raises(TypeError):
        draw.draw_metaobjs_mpp({}, frame.addr, draw_class="yes")


def test_chip_failures_are_printed(frame, clock, capfd):
    objects = {1: tobj()}
    for entry, text in (("HI_MPI_VGS_BeginJob", "Vgs begin job fail,Error(0xa00d800d)"),
                        ("HI_MPI_VGS_AddCoverTaskArray", "HI_MPI_VGS_AddCoverTask fail,Error(0xa00d800d)"),
                        ("HI_MPI_VGS_EndJob", "EndJob Error")):
        chip.fail(entry, 0xA00D800D - (1 << 32))
        draw.draw_metaobjs_mpp(objects, frame.addr)
        assert text in capfd.readouterr().err
    assert chip.mpp.mpp_host_vgs_jobs_open() == 0
    assert chip.live_mappings() == 0


def test_interpreter_lock_is_released_while_the_job_ends(frame, clock):
    chip.mpp.mpp_host_vgs_set_end_delay(300)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        started = len(ticks)
        draw.draw_metaobjs_mpp({1: tobj()}, frame.addr)
        during = len(ticks) - started
    finally:
        stop.set()
        spinner.join()
        chip.mpp.mpp_host_vgs_set_end_delay(0)
    assert during >= 10


def test_real_tracked_objects_are_drawn(frame, clock):
    objtrack = pytest.importorskip("pelu3.objtrack")
    tracker = objtrack.Tracker()
    detection = objtrack.MetaObject("car", (0.1, 0.1, 0.2, 0.2), (0.1, 0.1, 0.2, 0.2), 90, 50, 7, 1000, 3, 0, 4)
    tracked = tracker.process([detection])
    tracked[7].mobj.bclass_name = b"car"  # the decided class
    draw.draw_metaobjs_mpp(tracked, frame.addr, draw_class=0, draw_traj=0)
    assert len(covers()) == len(tracked)

"""Overlays, blending and object snapshots: zeroed buffers, handle checks,
the OSD task, JPEG files read back with OpenCV and djpeg (size, sampling,
the colour of a known patch), clipping, refusals, failures that leave no
file, and no chip memory or descriptors left after many snapshots."""
import ctypes
import os
import shutil
import subprocess
from types import SimpleNamespace as NS

import cv2
import numpy as np
import pytest

import chip
from pelu3 import draw


def tobj(box):
    return NS(mobj=NS(bbox_org=box))


def snapshot_path(frame, tid):
    return "/tmp/%d_%d.jpg" % (frame.addr, tid)


@pytest.fixture
def overlay():
    handle = draw.create_overlay(1920, 1080)
    yield handle
    draw.destroy_overlay(handle)


@pytest.fixture
def clean_snapshots(frame):
    yield
    for tid in range(1100):
        try:
            os.unlink(snapshot_path(frame, tid))
        except FileNotFoundError:
            pass


def test_new_and_cleared_overlays_are_zero(overlay):
    pixels = chip.overlay_pixels(overlay, 1920, 1080)
    assert not pixels.any()
    pixels[5, 5] = (1, 2, 3, 4)
    draw.clear_overlay(overlay)
    assert not pixels.any()


def test_handles_are_checked():
    handle = draw.create_overlay(64, 32)
    draw.destroy_overlay(handle)
    for call in (draw.clear_overlay, draw.destroy_overlay):
        with pytest.raises(ValueError):
            call(handle)
        with pytest.raises(ValueError):
            call(handle + 8)
        with pytest.raises(TypeError):
            call(phmem=handle)
        with pytest.raises(TypeError):
            call(handle, handle)
    with pytest.raises(ValueError):
        draw.draw_overlay(12345, 0)
    for w, h in ((0, 10), (-1, 10), (40000, 40000)):
        with pytest.raises(ValueError):
            draw.create_overlay(w, h)


def test_failed_allocation_gives_none():
    chip.fail("HI_MPI_SYS_MmzAlloc", -1)
    assert draw.create_overlay(64, 32) is None


def test_blend_uses_the_overlays_own_width(frame):
    handle = draw.create_overlay(640, 360)
    try:
        pixels = chip.overlay_pixels(handle, 640, 360)
        pixels[10, 20] = (255, 255, 255, 255)  # B, G, R, A
        draw.draw_overlay(handle, frame.addr)
        osd = [item for item in chip.vgs_log() if item.kind == chip.OSD]
        assert [list(o.points[:4]) for o in osd] == [[0, 0, 640, 360]]
        assert frame.luma[10, 20] == 235 and frame.luma[11, 20] == 16
    finally:
        draw.destroy_overlay(handle)


def paint_patch(frame, x0, y0, x1, y1, bgr):
    """Fills a rectangle of the NV21 frame with the colour (BT.601 limited)."""
    yuv = cv2.cvtColor(np.uint8([[bgr]]), cv2.COLOR_BGR2YCrCb)[0, 0]
    y = np.clip(16 + (yuv[0] * 219 + 127) // 255, 0, 255)
    cr = 128 + (int(yuv[1]) - 128) * 224 // 255
    cb = 128 + (int(yuv[2]) - 128) * 224 // 255
    frame.luma[y0:y1, x0:x1] = y
    chroma = frame.chroma.reshape(frame.height // 2, frame.width // 2, 2)
    chroma[y0 // 2:y1 // 2, x0 // 2:x1 // 2] = (cr, cb)


def djpeg_sampling(path):
    out = subprocess.run(["djpeg", "-verbose", "-verbose", "-outfile", "/dev/null", path],
                         capture_output=True, text=True).stderr
    return out


def test_snapshot_files(frame, overlay, clean_snapshots):
    paint_patch(frame, 960, 540, 1152, 756, (40, 200, 60))
    draw.draw_roi_mpp({5: tobj((0.5, 0.5, 0.6, 0.7))}, frame.addr, overlay)
    path = snapshot_path(frame, 5)
    picture = cv2.imread(path)
    assert picture.shape == (60, 120, 3)
    mean = picture.reshape(-1, 3).mean(axis=0)
    assert np.abs(mean - (40, 200, 60)).max() < 12
    if shutil.which("djpeg"):
        verbose = djpeg_sampling(path)
        assert "width=120, height=60, components=3" in verbose
        assert "Component 1: 4hx1v" in verbose  # 4:1:1: luma 4 x 1, chroma 1 x 1
        assert "Component 2: 1hx1v" in verbose and "Component 3: 1hx1v" in verbose
    assert oct(os.stat(path).st_mode & 0o777) == "0o644"


def test_two_objects_and_the_destination_rectangle(frame, overlay, clean_snapshots):
    paint_patch(frame, 0, 0, 192, 216, (255, 255, 255))
    objects = {1: tobj((0.5, 0.5, 0.6, 0.6)), 2: tobj((0.0, 0.0, 0.1, 0.2))}
    draw.draw_roi_mpp(objects, frame.addr, overlay, dst_x0=0, dst_y0=100, dst_x1=64, dst_y1=148)
    assert os.path.exists(snapshot_path(frame, 1)) and os.path.exists(snapshot_path(frame, 2))
    second = cv2.imread(snapshot_path(frame, 2))
    assert second.shape == (48, 64, 3) and second.mean() > 240
    pixels = chip.overlay_pixels(overlay, 1920, 1080)
    assert pixels[100:148, 0:64, :3].mean() > 240  # the overlay shows the second object
    assert not pixels[99, 0:64].any() and not pixels[148, 0:64].any()


def test_crops_clip_to_the_frame(clean_snapshots):
    small = chip.Frame(640, 360)
    handle = draw.create_overlay(640, 360)
    try:
        draw.draw_roi_mpp({1: tobj((0.0, 0.0, 1.0, 1.0))}, small.addr, handle, offset=10)
        assert cv2.imread(snapshot_path(small, 1)).shape == (60, 120, 3)
    finally:
        draw.destroy_overlay(handle)
        os.unlink(snapshot_path(small, 1))
        small.free()


def test_no_file_when_nothing_to_crop_or_the_engine_fails(frame, overlay, clean_snapshots, capfd):
    draw.draw_roi_mpp({1: tobj((0.5, 0.5, 0.5, 0.6))}, frame.addr, overlay)
    assert not os.path.exists(snapshot_path(frame, 1))
    draw.draw_roi_mpp({2: tobj((0.1, 0.1, 0.2, 0.2))}, frame.addr, overlay, dst_x0=1900, dst_x1=2000)
    assert not os.path.exists(snapshot_path(frame, 2))
    for entry, code, message in (("HI_TDE2_BeginJob", 0xA0648005, "HI_TDE2_BegingJob faild with 0xa0648005!"),
                                 ("HI_TDE2_MbBlit", 0xA0648006, "HI_TDE2_MbBlit faild with 0xa0648006!"),
                                 ("HI_TDE2_EndJob", 0xA064800A, "HI_TDE2_EndJob faild with 0xa064800a!")):
        chip.fail(entry, code - (1 << 32))
        draw.draw_roi_mpp({3: tobj((0.1, 0.1, 0.2, 0.2))}, frame.addr, overlay)
        # The module prints with C stdio, buffered when standard output is no
        # terminal: flush it before reading what reached the descriptor.
        ctypes.CDLL(None).fflush(None)
        assert message in capfd.readouterr().out
        assert not os.path.exists(snapshot_path(frame, 3))


def test_a_link_at_the_snapshot_name_is_not_followed(frame, overlay, clean_snapshots, tmp_path):
    target = tmp_path / "victim"
    target.write_bytes(b"keep")
    os.symlink(target, snapshot_path(frame, 4))
    draw.draw_roi_mpp({4: tobj((0.1, 0.1, 0.2, 0.2))}, frame.addr, overlay)
    assert target.read_bytes() == b"keep"
    assert not os.path.islink(snapshot_path(frame, 4))
    assert cv2.imread(snapshot_path(frame, 4)) is not None


def test_many_snapshots_leave_nothing_behind(frame, overlay, clean_snapshots):
    blocks = chip.chip_blocks()
    descriptors = len(os.listdir("/proc/self/fd"))
    objects = {tid: tobj((0.1, 0.1, 0.15, 0.2)) for tid in range(1000)}
    draw.draw_roi_mpp(objects, frame.addr, overlay, dst_x1=32, dst_y1=16)
    assert chip.chip_blocks() == blocks
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert chip.mpp.mpp_host_tde_jobs_open() == 0
    assert os.path.exists(snapshot_path(frame, 999))


def test_bad_boxes_raise(frame, overlay):
    with pytest.raises(ValueError):
        draw.draw_roi_mpp({1: tobj((0.1, 0.2))}, frame.addr, overlay)
    with pytest.raises(AttributeError):
        draw.draw_roi_mpp({1: NS()}, frame.addr, overlay)

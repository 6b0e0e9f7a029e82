"""Speed of pelu3.draw beside a reference in the same run:
- draw_metaobjs_mpp with 100 mosaicked people on a 1080p frame, against the
  same 16 x 16 luma mosaic written with numpy;
- draw_roi_mpp with 100 objects, against OpenCV doing the same crops,
  colour conversion, resize and JPEG encoding.
Medians of interleaved rounds and their spread; run with the built modules
on PYTHONPATH and MPP_LIBRARY naming the chip stand-in:
  PYTHONPATH=build/python MPP_LIBRARY=build/lib/libmpp.so \
    /usr/bin/python3 analytics/draw/bench/bench_draw.py
"""
import enum
import os
import statistics
import sys
import time
import types
from types import SimpleNamespace as NS

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))


class ZoneType(enum.Enum):
    FENCE = 0
    AREA = 1


for name in ("pelu3.zone", "pelu3.trigger"):
    module = types.ModuleType(name)
    module.ZoneType = ZoneType
    sys.modules[name] = module

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import chip  # noqa: E402
from pelu3 import draw  # noqa: E402

ROUNDS = 15


def people(count):
    objects = {}
    for i in range(count):
        x, y = (i % 10) * 0.1, (i // 10) * 0.1
        mobj = NS(bbox_org=(x, y, x + 0.08, y + 0.09), bbox=(x, y, x + 0.08, y + 0.09), bclass_name=b"person",
                  score=90, fg_score=50)
        objects[i] = NS(mobj=mobj, cent=(int(x * 1920), int(y * 1080)), old_cent=(0, 0), old2_cent=(0, 0),
                        last_trig_time=0.0, near_obj_dist=[], zone_enter_time={})
    return objects


def numpy_mosaic(luma, objects):
    for obj in objects.values():
        x0, y0, x1, y1 = obj.mobj.bbox_org
        x0, y0 = int(1920 * x0) & ~3, int(1080 * y0) & ~1
        x1, y1 = int(1920 * x1) & ~1, int(1080 * y1) & ~1
        region = luma[y0:y1, x0:x1]
        tops = region[::16, ::16]
        region[:] = np.repeat(np.repeat(tops, 16, axis=0), 16, axis=1)[:region.shape[0], :region.shape[1]]


def opencv_snapshots(frame, objects):
    nv21 = frame.bytes.reshape(1080 * 3 // 2, 1920)
    bgr = cv2.cvtColor(nv21, cv2.COLOR_YUV2BGR_NV21)
    for tid, obj in objects.items():
        x0, y0, x1, y1 = obj.mobj.bbox_org
        crop = bgr[int(1080 * y0):int(1080 * y1), int(1920 * x0):int(1920 * x1)]
        small = cv2.resize(crop, (120, 60))
        ok, data = cv2.imencode(".jpg", small, [cv2.IMWRITE_JPEG_QUALITY, 65])
        with open("/tmp/bench_ref_%d.jpg" % tid, "wb") as out:
            out.write(data.tobytes())


def measure(pairs):
    times = {name: [] for name, _ in pairs}
    for _ in range(ROUNDS):
        for name, call in pairs:
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: (statistics.median(v), min(v), max(v)) for name, v in times.items()}


def report(title, results, ours, reference):
    print(title)
    for name, (median, low, high) in results.items():
        print("  %-28s median %8.3f ms  (min %.3f, max %.3f)" % (name, median * 1e3, low * 1e3, high * 1e3))
    print("  ratio ours / reference: %.2f" % (results[ours][0] / results[reference][0]))


def main():
    frame = chip.Frame()
    frame.luma[:] = np.random.default_rng(1).integers(0, 256, size=(1080, 1920), dtype=np.uint8)
    objects = people(100)
    results = measure([
        ("draw_metaobjs_mpp (mosaic)", lambda: draw.draw_metaobjs_mpp(objects, frame.addr, draw_cover=1)),
        ("numpy mosaic", lambda: numpy_mosaic(frame.luma, objects)),
    ])
    report("100 mosaicked people on 1080p", results, "draw_metaobjs_mpp (mosaic)", "numpy mosaic")
    overlay = draw.create_overlay(1920, 1080)
    results = measure([
        ("draw_roi_mpp", lambda: draw.draw_roi_mpp(objects, frame.addr, overlay)),
        ("OpenCV crop+resize+encode", lambda: opencv_snapshots(frame, objects)),
    ])
    report("100 object snapshots", results, "draw_roi_mpp", "OpenCV crop+resize+encode")
    draw.destroy_overlay(overlay)
    for tid in objects:
        for path in ("/tmp/%d_%d.jpg" % (frame.addr, tid), "/tmp/bench_ref_%d.jpg" % tid):
            if os.path.exists(path):
                os.unlink(path)
    frame.free()


if __name__ == "__main__":
    main()

"""The extension against the independent Python model: thousands of random
detection sequences (reversed and degenerate boxes, frame rates 0-30, vehicle,
bike, person and plate classes), every attribute compared after every call."""

import contextlib
import io
import random
from collections import deque

from conftest import getset_names, objtrack_model as model
from pelu3 import objtrack

TRACK_ATTRS = [n for n in getset_names(objtrack.ObjTrack) if n != "mobj"]
RECORD_ATTRS = ["class_name", "bclass_name", "bbox", "bbox_org", "score", "fg_score", "tid",
                "timestamp_us", "fcnt_removal", "class_normalize", "fps"]
CLASSES = ["car", "bike", "person", "plate"]


def normalise(value):
    if isinstance(value, deque):
        return ("deque", value.maxlen, list(value))
    return value


def assert_same(ext, ref, context):
    for name in TRACK_ATTRS:
        got, want = normalise(getattr(ext, name)), normalise(getattr(ref, name))
        assert got == want, "%s: %s %r != %r" % (context, name, got, want)
    for name in RECORD_ATTRS:
        got, want = getattr(ext.mobj, name), getattr(ref.mobj, name)
        assert got == want, "%s: mobj.%s %r != %r" % (context, name, got, want)


def call(fn, *args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            result = fn(*args)
            return ("ok", result if not isinstance(result, (objtrack.ObjTrack, model.Track))
                    else None), out.getvalue()
        except Exception as error:  # the two sides must fail alike
            return (type(error).__name__, str(error)), out.getvalue()


class Walk:
    """A random box walk with occasional reversals, zero and sub-pixel sizes."""

    def __init__(self, rng):
        self.rng = rng
        self.x, self.y = rng.uniform(-0.05, 0.9), rng.uniform(-0.05, 0.9)
        self.w, self.h = rng.uniform(-0.2, 0.4), rng.uniform(-0.2, 0.4)

    def step(self):
        rng = self.rng
        scale = rng.choice([0.0, 0.0002, 0.002, 0.01, 0.05])
        self.x += rng.uniform(-scale, scale * 2)
        self.y += rng.uniform(-scale, scale * 2)
        roll = rng.random()
        if roll < 0.05:
            self.w = 0.0
        elif roll < 0.1:
            self.w = rng.uniform(0, 1 / 1920.0)
        elif roll < 0.13:
            self.h = rng.uniform(0, 1 / 1080.0)
        elif roll < 0.18:
            self.w = -self.w
        else:
            self.w *= rng.uniform(0.85, 1.18)
            self.h *= rng.uniform(0.85, 1.18)
        return (self.x, self.y, self.x + self.w, self.y + self.h)


def sequence_args(rng, walk, settings, step):
    box = walk.step()
    if rng.random() < 0.15:
        settings["cls"] = rng.choice(CLASSES)
    if rng.random() < 0.1:
        settings["fps"] = rng.randint(0, 30)
    org = (0.0, 0.0, 0.0, 0.0) if rng.random() < 0.2 else box
    fg = rng.choice([0, 30, 500, 999, 1000, 1500, 9999, rng.randint(0, 5000)])
    if rng.random() < 0.01:
        fg = 2 ** 31 + 5  # doubling no longer fits 32 bits
    return (settings["cls"], box, org, rng.randint(0, 100), fg, settings["tid"],
            1000 + step * 33000, settings["fcnt"], settings["normalize"], settings["fps"])


def random_settings(rng):
    return {
        "cls": rng.choice(CLASSES), "fps": rng.randint(0, 30), "fcnt": rng.randint(-2, 5),
        "normalize": 1 if rng.random() < 0.4 else 0, "tid": rng.randint(0, 50),
        "track_ref": rng.choice([-1, 0, 1, 2, 3, 4, 9]), "thr": rng.choice([0, 50, 90, 99]),
        "cont": rng.randint(-1, 4),
    }


def test_update_trajectory_matches_model(clocks):
    rng = random.Random(20261221)
    for sequence in range(2500):
        settings = random_settings(rng)
        walk = Walk(rng)
        args = sequence_args(rng, walk, settings, 0)
        kwargs = dict(track_reference=settings["track_ref"],
                      class_normalize_thr=settings["thr"], cont_same_thr=settings["cont"])
        # every fifth track takes plain Python records: the attribute protocol path
        ext_record = model.Record if sequence % 5 == 4 else objtrack.MetaObject
        ext_rec, ref_rec = ext_record(*args), model.Record(*args)
        ext = objtrack.ObjTrack(ext_rec, **kwargs)
        ref = model.Track(ref_rec, **kwargs)
        assert_same(ext, ref, "seq %d construction" % sequence)
        length = rng.randint(2, 40)
        if sequence % 10 == 0:  # long, slow tracks fill the ten window averages
            settings["fps"], length = rng.randint(0, 3), 150
        for step in range(1, length):
            args = sequence_args(rng, walk, settings, step)
            ext_rec, ref_rec = ext_record(*args), model.Record(*args)
            got = call(ext.update_trajectory, ext_rec)
            want = call(ref.update_trajectory, ref_rec)
            context = "seq %d step %d args %r" % (sequence, step, args)
            assert got == want, context
            assert_same(ext, ref, context)
    assert clocks[0].calls == clocks[1].calls


def test_tracker_matches_model(clocks):
    rng = random.Random(14)
    for run in range(150):
        tracker, ref = objtrack.Tracker(), model.TrackerModel()
        walks = {}
        for frame in range(30):
            ext_list, ref_list = [], []
            for _ in range(rng.randint(0, 6)):
                tid = rng.randint(0, 7)  # repeats within a frame happen
                settings = walks.setdefault(tid, (Walk(rng), random_settings(rng)))
                settings[1]["tid"] = tid
                args = sequence_args(rng, settings[0], settings[1], frame)
                ext_list.append(objtrack.MetaObject(*args))
                ref_list.append(model.Record(*args))
            got = call(tracker.process, ext_list, 1, 80, 2)
            want = call(ref.process, ref_list, 1, 80, 2)
            context = "run %d frame %d" % (run, frame)
            assert got[0][0] == want[0][0], context
            if got[0][0] != "ok":
                assert got == want, context
                break
            assert list(tracker.tobj_list) == list(ref.tobj_list), context
            for tid, obj in tracker.tobj_list.items():
                assert_same(obj, ref.tobj_list[tid], "%s tid %d" % (context, tid))

"""The extension against the independent Python model: thousands of random
detection sequences (reversed and degenerate boxes, frame rates 0-30, vehicle,
bike, person and plate classes), every attribute compared after every call."""

import contextlib
import io
import random
from collections import deque

import pytest

from conftest import getset_names, objtrack_model as model
from pelu3 import objtrack

TRACK_ATTRS = [n for n in getset_names(objtrack.ObjTrack) if n != "mobj"]
RECORD_ATTRS = ["class_name", "bclass_name", "bbox", "bbox_org", "score", "fg_score", "tid",
                "timestamp_us", "fcnt_removal", "class_normalize", "fps"]
CLASSES = ["car", "bike", "person", "plate"]


def normalise(value):
    if isinstance(value, deque):
        return ("deque", value.maxlen, list(value))
    if isinstance(value, tuple) and any(v != v for v in value):
        return repr(value)  # NaN is unequal to itself
    return value


def assert_same(ext, ref, context):
    for name in TRACK_ATTRS:
        got, want = normalise(getattr(ext, name)), normalise(getattr(ref, name))
        assert got == want, "%s: %s %r != %r" % (context, name, got, want)
    for name in RECORD_ATTRS:
        got, want = normalise(getattr(ext.mobj, name)), normalise(getattr(ref.mobj, name))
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


def start_sequence(rng):
    """Settings, box walk, first record's arguments and constructor keywords
    of a random track."""
    settings = random_settings(rng)
    walk = Walk(rng)
    args = sequence_args(rng, walk, settings, 0)
    kwargs = dict(track_reference=settings["track_ref"],
                  class_normalize_thr=settings["thr"], cont_same_thr=settings["cont"])
    return settings, walk, args, kwargs


def test_update_trajectory_matches_model(clocks):
    rng = random.Random(20261221)
    for sequence in range(2500):
        settings, walk, args, kwargs = start_sequence(rng)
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


def run_trackers(rng, runs, make_record, process_args):
    """Random frames through a Tracker and the model's; the dict and every
    object compared after every frame."""
    for run in range(runs):
        tracker, ref = objtrack.Tracker(), model.TrackerModel()
        walks = {}
        for frame in range(30):
            ext_list, ref_list = [], []
            for _ in range(rng.randint(0, 6)):
                tid = rng.randint(0, 7)  # repeats within a frame happen
                settings = walks.setdefault(tid, (Walk(rng), random_settings(rng)))
                settings[1]["tid"] = tid
                args = sequence_args(rng, settings[0], settings[1], frame)
                ext_list.append(make_record(rng)(*args))
                ref_list.append(model.Record(*args))
            got = call(tracker.process, ext_list, *process_args)
            want = call(ref.process, ref_list, *process_args)
            context = "run %d frame %d" % (run, frame)
            assert got[0][0] == want[0][0], context
            if got[0][0] != "ok":
                assert got == want, context
                break
            assert list(tracker.tobj_list) == list(ref.tobj_list), context
            for tid, obj in tracker.tobj_list.items():
                assert_same(obj, ref.tobj_list[tid], "%s tid %d" % (context, tid))


def test_tracker_matches_model(clocks):
    run_trackers(random.Random(14), 150, lambda rng: objtrack.MetaObject, (1, 80, 2))
    assert clocks[0].calls == clocks[1].calls


class SubRecord(objtrack.MetaObject):
    """A record subclass: read through the attribute protocol."""


RECORD_KINDS = [objtrack.MetaObject, SubRecord, model.Record]


def test_tracker_matches_model_with_mixed_records(clocks):
    """Records of one frame mix the C-field path (exact MetaObject) and the
    attribute path (a subclass, a plain Python record), also on one track."""
    rng = random.Random(56)
    for settings in [(0, 0, 0), (4, 80, 3), (9, 90, 1), ()]:
        run_trackers(rng, 30, lambda rng: rng.choice(RECORD_KINDS), settings)
    assert clocks[0].calls == clocks[1].calls


class MeddlingClock:
    """A clock that, at every call, changes the record being updated, so a
    read after the call sees the new values."""

    def __init__(self):
        self.now, self.calls, self.target = 1_700_000_000.25, 0, None

    def time(self):
        self.calls += 1
        self.now += 0.75
        r = self.target
        if r is not None:
            r.fg_score = (r.fg_score * 3 + self.calls) % 5000
            r.class_normalize = 1 - r.class_normalize
            r.fcnt_removal = (r.fcnt_removal + 1) % 4
            r.fps = r.fps % 5
            r.score = (r.score + 37) % 101
            r.bclass_name = [b"car", b"bike", b"van"][self.calls % 3]
        return self.now


@pytest.mark.parametrize("kind", RECORD_KINDS[:2])
def test_clock_changing_the_record_mid_update(monkeypatch, kind):
    """Record values read after the clock ran are the changed ones, in the
    C-field path as in the attribute path and the model."""
    ext_clock, model_clock = MeddlingClock(), MeddlingClock()
    monkeypatch.setattr(objtrack, "time", ext_clock)
    monkeypatch.setattr(model, "clock", model_clock)
    rng = random.Random(7)
    for sequence in range(300):
        settings, walk, args, kwargs = start_sequence(rng)
        ext_rec, ref_rec = kind(*args), model.Record(*args)
        ext_clock.target, model_clock.target = ext_rec, ref_rec
        made = []
        got = call(lambda: made.append(objtrack.ObjTrack(ext_rec, **kwargs)))
        want = call(lambda: made.append(model.Track(ref_rec, **kwargs)))
        assert got == want, "seq %d construction" % sequence
        if got[0][0] != "ok":
            continue
        ext, ref = made
        assert_same(ext, ref, "seq %d construction" % sequence)
        for step in range(1, 20):
            args = sequence_args(rng, walk, settings, step)
            ext_rec, ref_rec = kind(*args), model.Record(*args)
            ext_clock.target, model_clock.target = ext_rec, ref_rec
            got, want = call(ext.update_trajectory, ext_rec), call(ref.update_trajectory, ref_rec)
            context = "seq %d step %d" % (sequence, step)
            assert got == want, context
            assert_same(ext, ref, context)
    assert ext_clock.calls == model_clock.calls > 1000


class Code:
    """A reference code that is no int: compared through its __eq__."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return other == self.value

    __hash__ = None


@pytest.fixture
def type_dicts():
    """The dicts behind ObjTrack and Tracker, changed behind the types' backs
    (the only way to change their constants) and restored afterwards."""
    import gc
    dicts = [gc.get_referents(cls.__dict__)[0] for cls in (objtrack.ObjTrack, objtrack.Tracker)]
    saved = [dict(d) for d in dicts]
    yield dicts
    for d, old in zip(dicts, saved):
        d.clear()
        d.update(old)


@pytest.mark.parametrize("changes", [
    {"norm_w": 1280.0, "norm_h": 720.0},
    {"norm_w": 1280, "norm_h": 720},          # ints: the products are floats all the same
    {"CENTROID": Code(1), "BOTTOM": Code(0)},  # swapped codes, compared through __eq__
    {"CENTROID": 7.0, "TOP": 0},
])
def test_changed_constants_reach_both_paths(monkeypatch, type_dicts, changes):
    """Constants are read at every update, by the C-field path as by the
    attribute path: both keep agreeing after a change."""
    class StoppedClock:
        def time(self):
            return 1_700_000_000.5

    monkeypatch.setattr(objtrack, "time", StoppedClock())
    track_dict, tracker_dict = type_dicts
    rng = random.Random(3)
    for sequence in range(60):
        settings, walk, args, kwargs = start_sequence(rng)
        fast = objtrack.ObjTrack(objtrack.MetaObject(*args), **kwargs)
        general = objtrack.ObjTrack(SubRecord(*args), **kwargs)
        for step in range(1, 12):
            if step == 6:
                for name, value in changes.items():
                    (tracker_dict if name.isupper() else track_dict)[name] = value
            args = sequence_args(rng, walk, settings, step)
            fast_rec, general_rec = objtrack.MetaObject(*args), SubRecord(*args)
            got = call(fast.update_trajectory, fast_rec)
            want = call(general.update_trajectory, general_rec)
            context = "seq %d step %d" % (sequence, step)
            assert got == want, context
            assert_same(fast, general, context)
        for name, value in changes.items():
            (tracker_dict if name.isupper() else track_dict).pop(name)
        with pytest.raises(AttributeError):
            fast.update_trajectory(objtrack.MetaObject(*args))
        with pytest.raises(AttributeError):
            general.update_trajectory(SubRecord(*args))
        track_dict.update((n, v) for n, v in changes.items() if not n.isupper())
        tracker_dict.update((n, v) for n, v in changes.items() if n.isupper())


def test_changed_scale_is_used(type_dicts):
    o = objtrack.ObjTrack(objtrack.MetaObject("car", (0.1, 0.2, 0.3, 0.4), (0.1, 0.2, 0.3, 0.4),
                                              95, 50, 1, 1000, 3, 0, 4))
    type_dicts[0]["norm_w"] = 1000.0
    o.update_trajectory(objtrack.MetaObject("car", (0.5, 0.2, 0.75, 0.4), (0.5, 0.2, 0.75, 0.4),
                                            95, 50, 1, 2000, 3, 0, 4))
    assert o.np0 == (500, 216) and o.np2 == (750, 432)


def test_replaced_deque_is_called_as_before(monkeypatch):
    """The constructor calls whatever `deque` is at that moment with a list
    and the maxlen keyword; the deques it makes from collections are alike."""
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return deque(*args, **kwargs)

    o = objtrack.ObjTrack(objtrack.MetaObject("car", (0.1, 0.2, 0.3, 0.4), (0.1, 0.2, 0.3, 0.4),
                                              95, 50, 1, 1000, 3, 0, 4))
    assert [(type(d), d.maxlen, list(d)) for d in (o.ztrace, o.cx_moving, o.cy_moving, o.tlog)] == [
        (deque, 20, []), (deque, 10, []), (deque, 10, []), (deque, 10, [])]
    monkeypatch.setattr(objtrack, "deque", spy)
    objtrack.ObjTrack(objtrack.MetaObject("car", (0.1, 0.2, 0.3, 0.4), (0.1, 0.2, 0.3, 0.4),
                                          95, 50, 1, 1000, 3, 0, 4))
    assert calls == [(([],), {"maxlen": 20}), (([],), {"maxlen": 10}), (([],), {"maxlen": 10}),
                     (([],), {"maxlen": 10})]


@pytest.mark.parametrize("kind", RECORD_KINDS[:2])
@pytest.mark.parametrize("change", [
    {"fcnt_removal": 2 ** 31 - 1},             # life = fcnt_removal + 1 leaves int32
    {"bbox": (float("nan"), 0.1, 0.2, 0.3)},
    {"bbox": (0.1, float("inf"), 0.2, 0.3)},
    {"bbox": (2e6, 0.1, 2e6, 0.3)},            # pixels outside int32
    {"fg_score": 2 ** 32 - 1, "class_name": "person"},  # doubled score leaves uint32
    {"fg_score": 9999, "class_name": "car"},
])
def test_failures_alike_in_both_record_paths(clocks, kind, change):
    """An update that fails fails with the model's error and leaves the same
    partial state, whichever way the record is read."""
    base = dict(class_name="car", bbox=(0.1, 0.2, 0.3, 0.4), bbox_org=(0.1, 0.2, 0.3, 0.4),
                score=95, fg_score=50, tid=1, timestamp_us=1000, fcnt_removal=3,
                class_normalize=0, cur_fps=4)
    ext = objtrack.ObjTrack(kind(**base))
    ref = model.Track(model.Record(**base))
    fields = dict(base, **change)
    ext_rec, ref_rec = kind(**fields), model.Record(**fields)
    got, want = call(ext.update_trajectory, ext_rec), call(ref.update_trajectory, ref_rec)
    assert got == want
    assert_same(ext, ref, repr(change))

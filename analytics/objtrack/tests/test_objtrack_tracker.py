"""Tracker: life cycle of tracked objects per removal count, repeated track
ids, the shared result dict, attribute rules, exclusion zones copied into
caller memory, print_tid, collector and pickling."""

import collections
import gc
import pickle

import numpy as np
import pytest

from conftest import record
from pelu3 import objtrack

Tracker = objtrack.Tracker


def frames_present(fcnt_removal, detections):
    """Runs one detection of tid 1 in the first `detections` frames, then empty
    frames; returns for each frame whether the object is in the dict after the
    call. It leaves at the end of the fcnt_removal-th frame without one."""
    t = Tracker()
    present = []
    for frame in range(detections + 6):
        batch = [record(tid=1, fcnt_removal=fcnt_removal)] if frame < detections else []
        present.append(1 in t.process(batch))
    return present


@pytest.mark.parametrize("fcnt_removal, detections, expected", [
    (0, 1, [False] * 7),
    (0, 3, [False] * 9),
    (1, 1, [True, False, False, False, False, False, False]),
    (1, 2, [True, True, False, False, False, False, False, False]),
    (3, 1, [True, True, True, False, False, False, False]),
    (3, 2, [True, True, True, True, False, False, False, False]),
    (-1, 1, [False] * 7),  # negative counts end the object at once
    (-5, 2, [False] * 8),
])
def test_life_cycle(fcnt_removal, detections, expected):
    assert frames_present(fcnt_removal, detections) == expected


def test_life_counts_down_and_new_flag():
    t = Tracker()
    d = t.process([record(tid=4, fcnt_removal=3)])
    o = d[4]
    assert (o.life, o.new) == (3, 1)
    t.process([record(tid=4, fcnt_removal=3)])
    assert (o.life, o.new, o.match) == (3, 0, 1)
    t.process([])
    assert o.life == 2 and 4 in t.tobj_list


def test_repeated_track_id_in_one_frame():
    t = Tracker()
    a, b = record(tid=2, bbox=(0.1, 0.1, 0.2, 0.2)), record(tid=2, bbox=(0.3, 0.3, 0.4, 0.4))
    d = t.process([a, b])
    assert list(d) == [2]
    o = d[2]
    assert o.new == 0 and o.mobj is b and o.update_cnt == 1 and o.old_cent != o.cent


def test_result_is_the_trackers_own_dict():
    t = Tracker()
    d = t.process([record(tid=1)])
    assert d is t.tobj_list
    d2 = t.process([record(tid=2)])
    assert d2 is d and set(d) == {1, 2}
    mine = {}
    t.tobj_list = mine
    assert t.process([]) is mine


def test_mtbl_holds_the_given_list():
    t = Tracker()
    batch = [record()]
    t.process(batch)
    assert t.mtbl is batch


def test_thresholds_reach_only_new_objects():
    t = Tracker()
    t.process([record(tid=1)], Tracker.BOTTOM, 10, 0)
    t.process([record(tid=1), record(tid=2)], Tracker.TOP, 50, 2)
    one, two = t.tobj_list[1], t.tobj_list[2]
    assert (one.track_ref, one.class_normalize_thr, one.cont_same_thr) == (1, 10, 0)
    assert (two.track_ref, two.class_normalize_thr, two.cont_same_thr) == (2, 50, 2)


def test_keywords_and_defaults():
    t = Tracker()
    d = t.process(mobj_list=[record(tid=3)], track_reference=3, class_normalize_thr=1,
                  cont_same_thr=0)
    assert d[3].track_ref == 3
    d = t.process([record(tid=5)])
    assert (d[5].track_ref, d[5].class_normalize_thr, d[5].cont_same_thr) == (0, 90, 3)


def test_tuple_refused_before_anything():
    t = Tracker()
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        t.process((record(),))
    assert t.mtbl == [] and t.tobj_list == {}


def test_none_list_and_none_dict():
    t = Tracker()
    with pytest.raises(TypeError):
        t.process(None)
    assert t.mtbl is None
    t.tobj_list = None
    with pytest.raises(TypeError):
        t.process([record()])
    with pytest.raises(AttributeError):
        t.process([])
    with pytest.raises(AttributeError):
        t.print_tid()


def test_failure_keeps_earlier_work_and_skips_countdown():
    t = Tracker()
    t.process([record(tid=1, fcnt_removal=3)])
    bad = record(tid=2)
    bad.bbox = (float("nan"), 0.0, 0.0, 0.0)
    with pytest.raises(ValueError):
        t.process([record(tid=3, fcnt_removal=3), bad])
    assert set(t.tobj_list) == {1, 3}
    assert t.tobj_list[1].life == 3 and t.tobj_list[3].life == 4


def test_non_objtrack_values_use_python_protocol():
    class Custom:
        def __init__(self):
            self.life, self.new, self.calls = 2, 5, 0

        def update_trajectory(self, mobj):
            self.calls += 1

    t = Tracker()
    c = Custom()
    t.tobj_list[9] = c
    t.process([record(tid=9)])
    assert (c.calls, c.new, c.life) == (1, 0, 1)
    t.process([])
    assert 9 not in t.tobj_list


@pytest.mark.parametrize("args, kwargs, max_objs, zones", [
    ((), {}, 100, None),
    ((5.7,), {}, 5, None),
    ((7, []), {}, 7, []),
    ((), {"exclude_zones": [[b"a", 1, 2, 3, 4]]}, 100, [[b"a", 1, 2, 3, 4]]),
])
def test_constructor(args, kwargs, max_objs, zones):
    t = Tracker(*args, **kwargs)
    assert (t.max_objs, t.exclude_zones, t.mtbl, t.tobj_list) == (max_objs, zones, [], {})


@pytest.mark.parametrize("args, error, text", [
    ((None,), TypeError, "an integer is required"),
    ((2 ** 31,), OverflowError, "value too large to convert to int"),
    ((1, ()), TypeError, "Expected list, got tuple"),
    ((1, [], 3), TypeError, None),
])
def test_constructor_rejects(args, error, text):
    with pytest.raises(error) as info:
        Tracker(*args)
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("name, value, error, text", [
    ("max_objs", "3", TypeError, "an integer is required"),
    ("max_objs", -2 ** 31 - 1, OverflowError, "value too large to convert to int"),
    ("mtbl", (), TypeError, "Expected list, got tuple"),
    ("exclude_zones", {}, TypeError, "Expected list, got dict"),
    ("tobj_list", collections.OrderedDict(), TypeError, "Expected dict, got collections.OrderedDict"),
    ("tobj_list", [], TypeError, "Expected dict, got list"),
])
def test_attribute_rules(name, value, error, text):
    t = Tracker()
    with pytest.raises(error) as info:
        setattr(t, name, value)
    assert str(info.value) == text


def test_attribute_deletion():
    t = Tracker()
    for name in ("mtbl", "exclude_zones", "tobj_list"):
        delattr(t, name)
        assert getattr(t, name) is None
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del t.max_objs


def test_class_constants():
    assert [Tracker.CENTROID, Tracker.BOTTOM, Tracker.TOP, Tracker.LEFT, Tracker.RIGHT] == [
        0, 1, 2, 3, 4]
    with pytest.raises(TypeError):
        Tracker.CENTROID = 5
    with pytest.raises(TypeError):
        pickle.dumps(Tracker())


def test_cycle_through_tobj_list_is_collected():
    t = Tracker()
    t.process([record(tid=1)])
    t.tobj_list["me"] = t
    t.tobj_list[1].extra_attr["tracker"] = t
    count = len(gc.get_objects())
    del t
    gc.collect()
    assert len(gc.get_objects()) < count


class Arrays:
    def __init__(self, rows, fill=0):
        self.zones = np.full((rows, 4), -1.0, dtype=np.float32)
        self.labels = np.full((rows, 100), fill, dtype=np.int8)

    def addresses(self):
        return self.zones.ctypes.data, self.labels.ctypes.data


def test_filter_mobjs_copies_zones():
    t = Tracker(exclude_zones=[[b"gate", 1, 2.5, 3, 4], (bytearray(b"x" * 100), 0.1, 0, 0, 0)])
    a = Arrays(3, fill=7)
    assert t.filter_mobjs(*a.addresses(), 3) is None
    assert a.zones.tolist() == [[1, 2.5, 3, 4], [np.float32(0.1), 0, 0, 0], [-1] * 4]
    assert bytes(a.labels[0, :4].view(np.uint8)) == b"gate"
    assert (a.labels[0, 4:] == 7).all()  # no terminating zero
    assert bytes(a.labels[1].view(np.uint8)) == b"x" * 100
    assert (a.labels[2] == 7).all()


def test_short_label_leaves_old_bytes():
    a = Arrays(1)
    Tracker(exclude_zones=[[b"longlabel", 0, 0, 0, 0]]).filter_mobjs(*a.addresses(), 1)
    Tracker(exclude_zones=[[b"abc", 0, 0, 0, 0]]).filter_mobjs(*a.addresses(), 1)
    assert bytes(a.labels[0, :9].view(np.uint8)) == b"abcglabel"


@pytest.mark.parametrize("zones", [None, []])
def test_no_zones_writes_nothing_but_checks(zones):
    a = Arrays(2)
    t = Tracker(exclude_zones=zones)
    t.filter_mobjs(ex_zones_addr=a.addresses()[0], ex_labels_addr=a.addresses()[1], max_num=2)
    assert (a.zones == -1).all() and (a.labels == 0).all()
    with pytest.raises(ValueError):
        t.filter_mobjs(0, a.addresses()[1], 2)
    with pytest.raises(ValueError):
        t.filter_mobjs(a.addresses()[0], a.addresses()[1], 0)


@pytest.mark.parametrize("make_args, error", [
    (lambda z, l: (0, l, 2), ValueError),
    (lambda z, l: (z, 0, 2), ValueError),
    (lambda z, l: (z, l, -1), ValueError),
    (lambda z, l: (-z, l, 2), OverflowError),
    (lambda z, l: (z, l, 2 ** 31), OverflowError),
    (lambda z, l: (z, l, "2"), TypeError),
])
def test_filter_mobjs_argument_errors(make_args, error):
    a = Arrays(2)
    t = Tracker(exclude_zones=[[b"a", 1, 2, 3, 4]])
    with pytest.raises(error):
        t.filter_mobjs(*make_args(*a.addresses()))
    assert (a.zones == -1).all()
    with pytest.raises(TypeError):
        t.filter_mobjs(*a.addresses())


@pytest.mark.parametrize("bad_entry, error, zone_row_written", [
    ([b"c", 1, 2, 3, 4], IndexError, False),  # third zone with max_num 2
    ([b"c", 1, 2, 3], ValueError, False),
    (["text", 1, 2, 3, 4], TypeError, True),
    ([b"l" * 101, 1, 2, 3, 4], ValueError, True),
])
def test_filter_mobjs_entry_errors_keep_earlier_rows(bad_entry, error, zone_row_written):
    rows = 2 if error is IndexError else 3
    a = Arrays(rows)
    zones = [[b"a", 1, 1, 1, 1], [b"b", 2, 2, 2, 2], bad_entry]
    with pytest.raises(error):
        Tracker(exclude_zones=zones).filter_mobjs(*a.addresses(), rows)
    assert a.zones[:2].tolist() == [[1] * 4, [2] * 4]
    assert bytes(a.labels[:2, :1].view(np.uint8)) == b"ab"
    if rows == 3:
        assert (a.zones[2] == [1, 2, 3, 4]).all() == zone_row_written


def test_print_tid(capsys):
    t = Tracker()
    t.print_tid()
    assert capsys.readouterr().out == ""
    t.process([record(tid=5), record(tid=-2), record(tid=11)])
    t.print_tid()
    assert capsys.readouterr().out == "5\n-2\n11\n"

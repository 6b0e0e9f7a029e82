"""ObjTrack: construction from a detection (corners, reference points,
truncations, class seeding and the writes into the record), the 76 typed
attributes with their conversions and error texts, collector and pickling."""

import collections
import copy
import gc
import pickle
import weakref
from collections import deque

import pytest

from conftest import getset_names, record
from pelu3 import objtrack

ObjTrack = objtrack.ObjTrack

I32, U32, U64, F32, F64, PI, PF = "i32", "u32", "u64", "f32", "f64", "pair_i", "pair_f"
KINDS = {
    "tid": I32, "match": I32, "new": I32, "timestamp_us": U64, "start_timestamp_us": U64,
    "last_trig_time": F64, "life": I32, "cent": PI, "old_cent": PI, "old2_cent": PI,
    "np0": PI, "np1": PI, "np2": PI, "np3": PI, "travel_range": PF, "travel_speed": F32,
    "min_cx": I32, "max_cx": I32, "min_cy": I32, "max_cy": I32, "sum_cx": I32, "sum_cy": I32,
    "stop_min_cx": I32, "stop_max_cx": I32, "stop_min_cy": I32, "stop_max_cy": I32,
    "zone_enter_time": dict, "last_zone_enter_time": dict, "class_name": str,
    "bclass_name": bytes, "class_stat": dict, "stop_start_time": U32, "mobj": object,
    "gx": I32, "gy": I32, "gvx": I32, "gvy": I32, "gw": I32, "gh": I32, "gspeed": I32,
    "dir": object, "ztrace": object, "tlog": object, "update_cnt": I32, "update_cnt2": I32,
    "nw_sum": I32, "nh_sum": I32, "cx_moving": object, "cy_moving": object,
    "cont_same_cnt": I32, "cont_same_thr": I32, "prev_bclass_name": bytes, "force_fg": I32,
    "prev_w": F32, "prev_h": F32, "prev_fg_score": U32, "class_normalize_thr": U32,
    "track_ref": I32, "extra_attr": dict, "face_id": I32, "face_name": str,
    "face_groups": list, "face_image": str, "platerec_text": str, "platerec_corr": I32,
    "platerec_groups": list, "platerec_image": str, "pos_rd": PI, "near_obj_dist": list,
    "has_thumb": I32, "valid3d": I32, "width3d": I32, "height3d": I32, "speed3d": I32,
    "vx3d": I32, "vy3d": I32,
}
GC_VISITED = ["zone_enter_time", "last_zone_enter_time", "class_stat", "mobj", "dir", "ztrace",
              "tlog", "cx_moving", "cy_moving", "extra_attr", "face_groups",
              "platerec_groups", "near_obj_dist"]


def track(**kw):
    options = {k: kw.pop(k) for k in ("track_reference", "class_normalize_thr", "cont_same_thr")
               if k in kw}
    return ObjTrack(record(**kw), **options)


def test_attributes_in_declaration_order():
    assert getset_names(ObjTrack) == list(KINDS)
    assert len(KINDS) == 76


def test_default_construction():
    r = record(class_name="car", bbox=(0.1, 0.2, 0.3, 0.4), fg_score=42, tid=9, fcnt_removal=3,
               timestamp_us=123456789)
    o = ObjTrack(r)
    assert (o.np0, o.np1, o.np2, o.np3) == ((192, 216), (576, 216), (576, 432), (192, 432))
    assert o.cent == o.old_cent == o.old2_cent == (384, 324)
    assert (o.prev_w, o.prev_h, o.nw_sum, o.nh_sum) == (384.0, 216.0, 384, 216)
    assert (o.life, o.match, o.new, o.tid) == (4, 0, 0, 9)
    assert o.timestamp_us == o.start_timestamp_us == 123456789
    assert (o.min_cx, o.max_cx, o.sum_cx, o.stop_min_cx, o.stop_max_cx) == (384,) * 5
    assert (o.min_cy, o.max_cy, o.sum_cy, o.stop_min_cy, o.stop_max_cy) == (324,) * 5
    assert (o.prev_fg_score, o.class_normalize_thr, o.cont_same_thr, o.track_ref) == (42, 90, 3, 0)
    assert o.class_name == "car" and o.bclass_name == b"" and o.prev_bclass_name == b"car"
    assert o.class_stat == {b"car": 95}
    assert r.class_name == "" and r.bclass_name == b""
    assert o.mobj is r
    assert isinstance(o.ztrace, deque) and o.ztrace.maxlen == 20
    assert o.tlog.maxlen == 10 and o.cx_moving.maxlen == 10 and o.cy_moving.maxlen == 10
    assert (o.travel_range, o.travel_speed, o.pos_rd, o.last_trig_time) == ((0.0, 0.0), 0.0,
                                                                           (0, 0), 0.0)
    assert (o.face_name, o.face_image, o.platerec_text, o.platerec_image) == ("",) * 4
    assert (o.face_groups, o.platerec_groups, o.near_obj_dist) == ([], [], [])
    assert (o.extra_attr, o.dir, o.zone_enter_time, o.last_zone_enter_time) == ({},) * 4


def test_stop_start_time_is_now(clocks):
    o = track()
    assert o.stop_start_time == int(clocks[0].now) and clocks[0].calls == 1


@pytest.mark.parametrize("code, cent", [
    (0, (384, 324)), (1, (384, 432)), (2, (384, 216)), (3, (192, 324)),
    (4, (576, 324)), (7, (576, 324)), (-1, (576, 324)),
])
def test_reference_point_by_code(code, cent):
    o = track(bbox=(0.1, 0.2, 0.3, 0.4), track_reference=code)
    assert o.cent == o.old_cent == o.old2_cent == cent
    assert (o.min_cx, o.min_cy) == cent


@pytest.mark.parametrize("bbox, np0, np2, cent", [
    ((192 / 1920, 0.2, 577 / 1920, 0.4), (192, 216), (577, 432), (384, 324)),  # 384.5
    ((-0.0001, -0.0001, 0.1, 0.1), (0, 0), (192, 108), (96, 54)),  # toward zero
    ((-0.01, 0.0, 0.0, 0.0), (-19, 0), (0, 0), (-9, 0)),  # -9.5 truncated to -9
])
def test_truncation_toward_zero(bbox, np0, np2, cent):
    o = track(bbox=bbox)
    assert (o.np0, o.np2, o.cent, (o.sum_cx, o.sum_cy)) == (np0, np2, cent, cent)


def test_reversed_box():
    o = track(bbox=(0.3, 0.4, 0.1, 0.2))
    assert (o.np0, o.np1, o.np2, o.np3) == ((576, 432), (192, 432), (192, 216), (576, 216))
    assert (o.prev_w, o.prev_h, o.nw_sum, o.nh_sum) == (384.0, 216.0, -384, -216)


@pytest.mark.parametrize("score, thr, stat", [(90, 90, 0), (91, 90, 91), (0, 0, 0), (5, 0, 5)])
def test_class_stat_seed(score, thr, stat):
    assert track(score=score, class_normalize_thr=thr).class_stat == {b"car": stat}


@pytest.mark.parametrize("normalize, cont, rec_name, rec_bytes, prev", [
    (0, 3, "", b"", b"car"),
    (1, 3, "", b"", b"car"),
    (0, 0, "car", b"car", b""),
    (1, 0, "", b"car", b""),
    (0, -2, "car", b"car", b""),
])
def test_constructor_writes_into_record(normalize, cont, rec_name, rec_bytes, prev):
    r = record(class_normalize=normalize)
    o = ObjTrack(r, cont_same_thr=cont)
    assert (r.class_name, r.bclass_name, o.prev_bclass_name, o.class_name) == (
        rec_name, rec_bytes, prev, "car")


def test_objects_share_no_containers():
    a, b = track(), track()
    for name in GC_VISITED:
        if name != "mobj":
            assert getattr(a, name) is not getattr(b, name), name


def test_subclass_constants_do_not_change_scaling():
    class Small(ObjTrack):
        norm_w = 1280.0
        ztrace_maxlen = 3

    o = Small(record(bbox=(0.1, 0.2, 0.3, 0.4)))
    assert o.np1 == (576, 216) and o.ztrace.maxlen == 20
    o.note = "subclass instances have a dict"
    assert o.note


class Duck:
    """A record made of plain attributes."""

    def __init__(self, **kw):
        self.__dict__.update(dict(tid=1, timestamp_us=5, fg_score=3, class_name="car",
                                  fcnt_removal=0, bbox=[0.5, 0.5, 0.5, 0.5], score=99,
                                  bclass_name=b"car", class_normalize=0))
        self.__dict__.update(kw)


@pytest.mark.parametrize("change, error, text", [
    ({"bbox": (0.1, 0.2, 0.3)}, ValueError, "need more than 3 values to unpack"),
    ({"bbox": [0.1]}, ValueError, "need more than 1 value to unpack"),
    ({"bbox": (0.1, 0.2, 0.3, 0.4, 0.5)}, ValueError, "too many values to unpack (expected 4)"),
    ({"bbox": 3}, TypeError, None),
    ({"bbox": (float("nan"), 0, 0, 0)}, ValueError, None),
    ({"bbox": (float("inf"), 0, 0, 0)}, OverflowError, None),
    ({"bbox": (2e6, 0, 0, 0)}, OverflowError, "value too large to convert to int"),
    ({"tid": 2 ** 31}, OverflowError, "value too large to convert to int"),
    ({"fcnt_removal": 2 ** 31 - 1}, OverflowError, "value too large to convert to int"),
    ({"class_name": b"car"}, TypeError, "Expected str, got bytes"),
    ({"bclass_name": "car"}, TypeError, "Expected bytes, got str"),
    ({"bclass_name": [1]}, TypeError, None),  # unhashable key
    ({"fg_score": -1}, OverflowError, "can't convert negative value to unsigned int"),
])
def test_constructor_failures(change, error, text):
    with pytest.raises(error) as info:
        ObjTrack(Duck(**change))
    if text:
        assert str(info.value) == text


def test_constructor_argument_rules():
    with pytest.raises(TypeError):
        ObjTrack()
    with pytest.raises(TypeError):
        ObjTrack(record(), 0, 90, 3, 4)
    with pytest.raises(TypeError):
        ObjTrack(record(), colour=1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        ObjTrack(record(), class_normalize_thr=-1)
    o = ObjTrack(mobj=record(), track_reference=2, class_normalize_thr=5.5, cont_same_thr=1)
    assert (o.track_ref, o.class_normalize_thr, o.cont_same_thr) == (2, 5, 1)


def test_duck_record_and_step_16_effect_before_failure():
    d = Duck(class_normalize=1, bclass_name=3)
    with pytest.raises(TypeError):
        ObjTrack(d)
    assert d.class_name == ""


INT_CASES = {
    I32: [(2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31), (7.9, 7), (-7.9, -7), (True, 1)],
    U32: [(2 ** 32 - 1, 2 ** 32 - 1), (3.99, 3), (0, 0)],
    U64: [(2 ** 64 - 1, 2 ** 64 - 1), (1.5, 1)],
}
INT_ERRORS = {
    I32: [(2 ** 31, OverflowError, "value too large to convert to int"),
          (-2 ** 31 - 1, OverflowError, "value too large to convert to int"),
          ("1", TypeError, "an integer is required"),
          (None, TypeError, "an integer is required")],
    U32: [(-1, OverflowError, "can't convert negative value to unsigned int"),
          (2 ** 32, OverflowError, "value too large to convert to unsigned int"),
          ([], TypeError, "an integer is required")],
    U64: [(-1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
          (2 ** 64, OverflowError, None),
          (b"1", TypeError, "an integer is required")],
}


def attribute_cases():
    for name, kind in KINDS.items():
        if kind in INT_CASES:
            for value, stored in INT_CASES[kind]:
                yield name, value, stored, None, None
            for value, error, text in INT_ERRORS[kind]:
                yield name, value, None, error, text
        elif kind == F32:
            yield name, 0.1, 0.10000000149011612, None, None
            yield name, 3, 3.0, None, None
            yield name, "x", None, TypeError, None
        elif kind == F64:
            yield name, 0.1, 0.1, None, None
            yield name, None, None, TypeError, None
        elif kind in (PI, PF):
            value = (1.9, 2) if kind == PI else (0.1, 2)
            stored = (1, 2) if kind == PI else (0.10000000149011612, 2.0)
            yield name, value, stored, None, None
            for bad in ([1, 2], (1, 2, 3), 5):
                yield name, bad, None, TypeError, "Expected a tuple of size 2, got %s" % type(
                    bad).__name__
        elif kind is object:
            yield name, [1], [1], None, None
        else:
            yield name, kind(), kind(), None, None
            yield name, None, None, None, None
            other = b"" if kind is str else ""
            yield name, other, None, TypeError, "Expected %s, got %s" % (
                kind.__name__, type(other).__name__)


@pytest.mark.parametrize("name, value, stored, error, text", list(attribute_cases()))
def test_attribute_rules(name, value, stored, error, text):
    o = track()
    before = getattr(o, name)
    if error is None:
        setattr(o, name, value)
        assert getattr(o, name) == stored
        assert type(getattr(o, name)) is type(stored)
    else:
        with pytest.raises(error) as info:
            setattr(o, name, value)
        if text:
            assert str(info.value) == text
        assert getattr(o, name) == before


def test_pair_keeps_both_on_failure():
    o = track()
    with pytest.raises(OverflowError):
        o.cent = (5, 2 ** 40)
    assert o.cent == (384, 324)
    with pytest.raises(TypeError, match="^Expected dict, got collections.OrderedDict$"):
        o.extra_attr = collections.OrderedDict()


@pytest.mark.parametrize("name", list(KINDS))
def test_delete_attribute(name):
    o = track()
    if isinstance(KINDS[name], type):
        delattr(o, name)
        assert getattr(o, name) is None
    else:
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(o, name)


def test_reads_copy_numbers_share_objects():
    o = track()
    assert o.cent == o.cent and o.cent is not o.cent
    assert o.extra_attr is o.extra_attr
    with pytest.raises(AttributeError):
        o.lfie = 3
    with pytest.raises(TypeError):
        weakref.ref(o)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_refused(protocol):
    o = track()
    with pytest.raises(TypeError):
        pickle.dumps(o, protocol)
    with pytest.raises(TypeError):
        copy.deepcopy(o)
    with pytest.raises(TypeError):
        o.__setstate__({})


class Witness:
    died = []

    def __del__(self):
        Witness.died.append(True)


@pytest.mark.parametrize("name", GC_VISITED)
def test_cycle_through_each_visited_attribute_is_collected(name):
    Witness.died.clear()
    o = track()
    holder = {"self": o, "witness": Witness()} if KINDS[name] in (dict, object) else [o, Witness()]
    setattr(o, name, holder)
    del o, holder
    gc.collect()
    assert Witness.died == [True]


def test_object_in_its_own_extra_attr_is_collected():
    Witness.died.clear()
    o = track()
    o.extra_attr["self"] = o
    o.extra_attr["witness"] = Witness()
    del o
    gc.collect()
    assert Witness.died == [True]


def _tracker_with_zones():
    return objtrack.Tracker(exclude_zones=[])


@pytest.mark.parametrize("make, visited", [
    (track, GC_VISITED),
    (_tracker_with_zones, ["mtbl", "exclude_zones", "tobj_list"]),
    (lambda: record(attrs={"k": 1}), ["meta_attrs"]),
])
def test_collector_visits_exactly_the_containers_in_order(make, visited):
    o = make()
    assert [id(r) for r in gc.get_referents(o)] == [id(getattr(o, n)) for n in visited]


def test_subclass_finalizer_runs():
    seen = []

    class Finalised(ObjTrack):
        def __del__(self):
            seen.append(self.tid)

    o = Finalised(record(tid=77))
    del o
    assert seen == [77]

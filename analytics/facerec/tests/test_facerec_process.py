"""FaceRecognizer.process: which tracked objects are written, what they get,
the thresholds and the failures."""
import math

import pytest

from conftest import face_attr, tracked
from pelu3 import facerec

ALICE = {"name": "alice", "image": "/data/faces/alice_01.jpg",
         "groups": [{"name": "staff"}, {"name": "vip"}]}


@pytest.fixture
def rec(manager):
    r = facerec.FaceRecognizer(8)
    manager.faces = {7: ALICE, 8: {"name": "bob", "image": None},
                     9: {"name": None, "image": "/x/y.jpg", "groups": []}}
    yield r
    del r


def test_matched_face_is_written_and_returned(rec):
    objs = tracked(face_attr(7, search=85, liveness=0.5, hair="", age=0))
    out = rec.process(objs, 0, 0.7, 0.4)
    tobj = objs[1]
    assert out == {1: tobj} and out is not objs
    assert (tobj.face_id, tobj.face_name, tobj.face_groups) == (7, "alice", ["staff", "vip"])
    assert tobj.extra_attr == {
        "attribute": {"age": 0, "gender": "male", "hair": "none", "hat": "cap",
                      "mask": "none", "beard": "no", "glasses": "yes"},
        "liveness_score": 0.5, "search_score": 85.0, "name": "alice",
        "image": "alice_01.jpg", "groups": ["staff", "vip"]}
    assert type(tobj.extra_attr["search_score"]) is float
    assert list(tobj.extra_attr) == ["attribute", "liveness_score", "search_score", "name",
                                     "image", "groups"]
    assert tobj.face_image == ""  # never written


@pytest.mark.parametrize("face_id, name, groups, extra_keys", [
    (0, None, [], {}),                       # the search found nobody
    (8, "bob", [], {"name": "bob", "image": None}),   # no groups, no picture
    (9, None, [], {}),                       # a face without a name
])
def test_optional_keys(rec, face_id, name, groups, extra_keys):
    objs = tracked(face_attr(face_id))
    assert list(rec.process(objs, 0, 0.5, 0.5)) == [1]
    tobj = objs[1]
    assert (tobj.face_name, tobj.face_groups) == (name, groups)
    assert {k: v for k, v in tobj.extra_attr.items()
            if k in ("name", "image", "groups")} == extra_keys


@pytest.mark.parametrize("search_thr, liveness_thr, search, liveness, written", [
    (0.7, 0.0, 0.7, 0.0, True),          # held as 0.699999988..., equal passes
    (0.7, 0.0, 0.6999999, 0.0, False),   # below the float32 threshold
    (0.7, 0.0, 0.69999999, 0.0, True),   # above 0.699999988 in double
    (0.0, 0.0, -5.0, -5.0, True),        # 0 switches both tests off
    (0.0, 0.9, 1.0, 0.89, False),
    (0.5, 0.0, math.nan, 0.0, False),    # NaN never passes an active test
    (0.0, 0.5, 1.0, math.nan, False),
    (0.0, 0.0, math.nan, math.nan, True),
])
def test_thresholds(rec, search_thr, liveness_thr, search, liveness, written):
    objs = tracked(face_attr(7, search=search, liveness=liveness))
    before = objs[1].extra_attr
    out = rec.process(objs, 0, search_thr, liveness_thr)
    assert (1 in out) == written
    if not written:
        assert objs[1].face_name == "" and objs[1].extra_attr is before == {}


def test_objects_that_empty_the_table_while_it_is_walked(rec):
    # The walk keeps its own items: each object is still written, its id
    # and object alive though the table dropped them.
    table = tracked(face_attr(7), face_attr(8))
    table = {10**6 + tid: obj for tid, obj in table.items()}

    class Emptying:
        def __init__(self, inner):
            object.__setattr__(self, "inner", inner)

        def __getattr__(self, name):
            table.clear()
            return getattr(self.inner, name)

        def __setattr__(self, name, value):
            setattr(self.inner, name, value)

    inner = {tid: obj for tid, obj in table.items()}
    for tid in list(table):
        table[tid] = Emptying(table[tid])
    out = rec.process(table, 0, 0, 0)
    assert table == {} and sorted(out) == [10**6 + 1, 10**6 + 2]
    assert [inner[tid].face_name for tid in sorted(inner)] == ["alice", "bob"]


def test_objects_without_attribute_record_are_passed_over(rec):
    objs = tracked(None, {}, face_attr(0))
    assert list(rec.process(objs, 0, 0, 0)) == [3]
    assert objs[1].extra_attr == {} and objs[2].extra_attr == {}


def test_plate_keys_survive_and_stale_face_keys_go(rec):
    objs = tracked(face_attr(7))
    tobj = objs[1]
    tobj.extra_attr["lp_text"] = "12GA3456"
    rec.process(objs, 0, 0, 0)
    assert tobj.extra_attr["lp_text"] == "12GA3456" and tobj.extra_attr["name"] == "alice"
    tobj.mobj.meta_attrs["attribute"] = face_attr(0)
    rec.process(objs, 0, 0, 0)
    assert set(tobj.extra_attr) == {"lp_text", "attribute", "liveness_score", "search_score"}


def test_stale_face_id_skips_only_that_object(rec):
    objs = tracked(face_attr(404), face_attr(7))
    out = rec.process(objs, 0, 0, 0)
    assert list(out) == [2]
    assert objs[1].face_id == 0 and objs[1].extra_attr == {} and objs[1].face_name == ""


def test_stopped_recognizer_writes_nothing_but_asks_for_faces(rec, manager):
    objs = tracked(face_attr(7))
    rec.started = 0
    assert rec.process(objs, 0, 0, 0) == {} and objs[1].extra_attr == {}
    assert manager.calls == 1
    rec.started = 1


@pytest.mark.parametrize("attr, error", [
    (face_attr(7, search=None), TypeError),
    (face_attr(7, liveness="x"), TypeError),
    ({k: v for k, v in face_attr(0).items() if k != "age"}, KeyError),
    (face_attr(2 ** 40), OverflowError),   # face_id is a 32-bit attribute
    (face_attr(6), TypeError),             # face_name must be a str
])
def test_errors_inside_the_loop_propagate(rec, manager, attr, error):
    manager.faces.update({2 ** 40: ALICE, 6: {"name": b"raw"}})
    objs = tracked(face_attr(7), attr)
    with pytest.raises(error):
        rec.process(objs, 0, 0, 0)
    # the first object keeps what was written; the lock was released
    assert objs[1].face_name == "alice"
    assert rec.process(tracked(face_attr(0)), 0, 0, 0) != {}


def test_groups_none_and_meta_attrs_none_raise(rec, manager):
    manager.faces[5] = {"name": "eve", "groups": None}
    with pytest.raises(TypeError):
        rec.process(tracked(face_attr(5)), 0, 0, 0)
    objs = tracked(face_attr(0))
    objs[1].mobj.meta_attrs = None
    with pytest.raises(AttributeError):
        rec.process(objs, 0, 0, 0)


@pytest.mark.parametrize("args, kwargs, error, text", [
    (({}, 0, 0), {}, TypeError, r"process\(\) takes at least 4 positional arguments \(3 given\)"),
    (({}, 0, 0, 0, 1, 2, 3), {}, TypeError, r"takes at most 6 positional arguments \(7 given\)"),
    (({}, -1, 0, 0), {}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (({}, 0, "a", 0), {}, TypeError, "must be real number"),
    (({}, 0, 0, 0, "w"), {}, TypeError, "an integer is required"),
    (({}, 0, 0, 0), {"h": 2 ** 40}, OverflowError, "value too large to convert to int"),
])
def test_argument_errors(rec, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        rec.process(*args, **kwargs)


def test_keywords_and_optional_size(rec):
    objs = tracked(face_attr(7))
    out = rec.process(tobj_list=objs, frame_addr=2 ** 64 - 1, search_thr=0.1,
                      liveness_thr=0.1, w=1920, h=1080)
    assert list(out) == [1]


REENTRY = """
import sys
sys.path.insert(0, %r)
import conftest
from pelu3 import facerec
mgr = conftest.YqFaceManager.instance()
mgr.faces = {7: {"name": "alice", "image": "/data/faces/alice_01.jpg", "groups": []}}
rec = facerec.FaceRecognizer(8)
objs = conftest.tracked(conftest.face_attr(7))


class Reentering:
    '''A tracked object whose first attribute read calls process again.'''
    def __init__(self, inner):
        object.__setattr__(self, "inner", inner)
        object.__setattr__(self, "done", False)

    def __getattr__(self, name):
        if not self.done:
            object.__setattr__(self, "done", True)
            try:
                rec.process({}, 0, 0, 0)
                print("no-error")
            except RuntimeError:
                print("RuntimeError")
        return getattr(self.inner, name)

    def __setattr__(self, name, value):
        setattr(self.inner, name, value)


out = rec.process({1: Reentering(objs[1])}, 0, 0, 0)
print(sorted(out), objs[1].extra_attr.get("name"))
print(rec.process(objs, 0, 0, 0) == {1: objs[1]})
"""


def test_process_called_again_from_inside_process_raises():
    import os
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    # A fresh interpreter: before the check this call never returned.
    done = subprocess.run([sys.executable, "-c", REENTRY % here], capture_output=True, text=True,
                          env=os.environ, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if not line.startswith(("=", "FACEREC"))]
    assert lines == ["RuntimeError", "[1] alice", "True"]

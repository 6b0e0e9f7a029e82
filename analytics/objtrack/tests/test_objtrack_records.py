"""MetaObject: constructor conversions, typed attribute rules with their exact
error texts, float32 read-back, per-record attribute dicts, collector and
pickling."""

import collections
import copy
import gc
import pickle

import numpy as np
import pytest

from conftest import record
from pelu3 import objtrack

I32_OVER = "value too large to convert to int"
U32_OVER = "value too large to convert to unsigned int"
U32_NEG = "can't convert negative value to unsigned int"


def test_constructor_fields_and_derived_bytes():
    r = record(class_name="vélo", bbox=[0.1, 0.2, 0.3, 0.4], bbox_org=np.array([0, 0, 0, 0.5]),
               score=4294967295, fg_score=7, tid=-5, timestamp_us=2 ** 64 - 1, fcnt_removal=2,
               class_normalize=1, cur_fps=25.9, attrs=None)
    assert r.bbox == (0.10000000149011612, 0.20000000298023224, 0.30000001192092896,
                      0.4000000059604645)
    assert r.bbox_org == (0.0, 0.0, 0.0, 0.5)
    assert r.bclass_name == "vélo".encode() and len(r.bclass_name) == 5
    assert (r.score, r.fg_score, r.tid, r.timestamp_us) == (4294967295, 7, -5, 2 ** 64 - 1)
    assert (r.fcnt_removal, r.class_normalize, r.fps) == (2, 1, 25)
    assert r.meta_attrs is None


@pytest.mark.parametrize("field, value, error, text", [
    ("score", -1, OverflowError, U32_NEG),
    ("score", 2 ** 32, OverflowError, U32_OVER),
    ("fg_score", -1, OverflowError, U32_NEG),
    ("fg_score", 2 ** 80, OverflowError, U32_OVER),
    ("tid", 2 ** 31, OverflowError, I32_OVER),
    ("tid", -2 ** 31 - 1, OverflowError, I32_OVER),
    ("fcnt_removal", 2 ** 70, OverflowError, I32_OVER),
    ("cur_fps", "30", TypeError, "an integer is required"),
    ("class_normalize", None, TypeError, "an integer is required"),
    ("timestamp_us", -1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    ("timestamp_us", 2 ** 64, OverflowError, None),
    ("class_name", b"car", TypeError, "Expected str, got bytes"),
    ("class_name", None, AttributeError, None),
    ("class_name", "\ud800", UnicodeEncodeError, None),
    ("bbox", (0.1, 0.2, 0.3), TypeError, "Expected a tuple of size 4, got tuple"),
    ("bbox", [0.1, 0.2, 0.3, 0.4, 0.5], TypeError, "Expected a tuple of size 4, got list"),
    ("bbox", 5, TypeError, "Expected a tuple of size 4, got int"),
    ("bbox_org", ("a", 0, 0, 0), TypeError, None),
    ("attrs", collections.OrderedDict(), TypeError, "Expected dict, got collections.OrderedDict"),
    ("attrs", [], TypeError, "Expected dict, got list"),
])
def test_constructor_rejects(field, value, error, text):
    with pytest.raises(error) as info:
        record(**{field: value})
    if text is not None:
        assert str(info.value) == text


def test_nine_positional_arguments_raise():
    with pytest.raises(TypeError):
        objtrack.MetaObject("car", (0, 0, 1, 1), (0, 0, 1, 1), 1, 1, 1, 1, 1, 1)


@pytest.mark.parametrize("field, value, stored", [
    ("score", 4294967295, 4294967295),
    ("score", 12.9, 12),
    ("fg_score", True, 1),
    ("tid", -7.9, -7),
    ("tid", np.int64(2 ** 31 - 1), 2 ** 31 - 1),
    ("timestamp_us", 2 ** 64 - 1, 2 ** 64 - 1),
    ("fps", 0, 0),
    ("bbox", (0.1, 1, 2.5, -0.5), (0.10000000149011612, 1.0, 2.5, -0.5)),
    ("class_name", None, None),
    ("bclass_name", b"bike", b"bike"),
    ("meta_attrs", {"k": 1}, {"k": 1}),
])
def test_setter_stores(field, value, stored):
    r = record()
    setattr(r, field, value)
    assert getattr(r, field) == stored


@pytest.mark.parametrize("field, value, error, text", [
    ("score", -1, OverflowError, U32_NEG),
    ("fg_score", 2 ** 32, OverflowError, U32_OVER),
    ("tid", 2 ** 31, OverflowError, I32_OVER),
    ("fps", "1", TypeError, "an integer is required"),
    ("fps", 1j, TypeError, "an integer is required"),
    ("bbox", [0.1, 0.2, 0.3, 0.4], TypeError, "Expected a tuple of size 4, got list"),
    ("bbox", (1, 2, 3), TypeError, "Expected a tuple of size 4, got tuple"),
    ("bbox_org", (1, 2, 3, 4, 5), TypeError, "Expected a tuple of size 4, got tuple"),
    ("class_name", 3, TypeError, "Expected str, got int"),
    ("bclass_name", "car", TypeError, "Expected bytes, got str"),
    ("bclass_name", bytearray(b"x"), TypeError, "Expected bytes, got bytearray"),
    ("meta_attrs", collections.OrderedDict(), TypeError, "Expected dict, got collections.OrderedDict"),
])
def test_setter_rejects_and_keeps_value(field, value, error, text):
    r = record()
    before = getattr(r, field)
    with pytest.raises(error) as info:
        setattr(r, field, value)
    assert str(info.value) == text
    assert getattr(r, field) == before


def test_setting_class_name_leaves_bytes():
    r = record(class_name="car")
    r.class_name = "bike"
    assert r.bclass_name == b"car"


@pytest.mark.parametrize("field", ["class_name", "bclass_name", "meta_attrs"])
def test_delete_object_attribute_sets_none(field):
    r = record()
    delattr(r, field)
    assert getattr(r, field) is None


@pytest.mark.parametrize("field", ["bbox", "bbox_org", "score", "fg_score", "tid",
                                   "timestamp_us", "fcnt_removal", "class_normalize", "fps"])
def test_delete_numeric_attribute_raises(field):
    r = record()
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(r, field)


def test_records_without_attrs_have_their_own_dict():
    a, b = record(), record()
    a.meta_attrs["face"] = 1
    assert b.meta_attrs == {} and a.meta_attrs is not b.meta_attrs
    given = {"x": 1}
    assert record(attrs=given).meta_attrs is given


def test_unknown_attribute_and_subclass():
    r = record()
    with pytest.raises(AttributeError):
        r.colour = "red"

    class Tagged(objtrack.MetaObject):
        pass

    t = record(cls=Tagged)
    t.colour = "red"
    assert t.colour == "red" and t.bbox[0] == pytest.approx(0.1)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_refused(protocol):
    with pytest.raises(TypeError):
        pickle.dumps(record(), protocol)
    with pytest.raises(TypeError):
        copy.copy(record())


class Witness:
    """Records its own finalisation."""
    died = []

    def __del__(self):
        Witness.died.append(True)


def test_meta_attrs_cycle_is_collected():
    Witness.died.clear()
    gc.collect()
    r = record(attrs={})
    r.meta_attrs["self"] = r
    r.meta_attrs["witness"] = Witness()
    del r
    gc.collect()
    assert Witness.died == [True]


"""PlateRecognizer.process against the scripted plate network: what is
handed to the network, what is written back, the rotation over waiting
objects, and the failures."""
import pytest

from conftest import make, plate_at, tracked


def extra(tobj):
    return {k: v for k, v in tobj.extra_attr.items() if k.startswith("lp_")}


def test_box_order_scaling_and_frame(rec, net):
    objs = tracked(("lp", (0.5, 0.5, 0.75, 0.6), 90), ("lp", (0.2999, 0.1, 0.4, 0.2), 90))
    assert rec.process(objs, 0xDEADBEEF00) == {}
    assert net.log("process") == [line for line in net.log("process")
                                  if " frame=0xdeadbeef00 " in line]
    assert net.boxes() == [(960, 1440, 540, 648), (575, 768, 108, 216)]
    net.clear_log()
    rec.process(objs, 1, 0, 0, 0)
    assert net.boxes() == [(0, 0, 0, 0)] * 2
    net.clear_log()
    rec.process(objs, 1, w=1000, h=500)
    assert net.boxes()[0] == (500, 750, 250, 300)


def test_reading_is_written_back(rec, net):
    objs = tracked(plate_at(100), plate_at(300))
    net.plate(100, "12가3456", corr=1, l_idx=2, sub="서울")
    net.plate(300, "AB12", corr=0, l_idx=0, sub=None)
    out = rec.process(objs, 0)
    assert out == {1: objs[1], 2: objs[2]}
    assert extra(objs[1]) == {"lp_text": "12가3456", "lp_sub_text": "서울", "lp_corr": 1,
                              "lp_lidx": 2}
    assert list(objs[1].extra_attr) == ["lp_text", "lp_sub_text", "lp_corr", "lp_lidx"]
    assert extra(objs[2]) == {"lp_text": "AB12", "lp_sub_text": "", "lp_corr": 0,
                              "lp_lidx": 0}
    assert objs[1].platerec_text == ""  # the object's own plate attributes stay
    # settled: returned without a reading; unsettled: read again
    net.clear_log()
    net.plate(300, None)
    out = rec.process(objs, 0)
    assert out == {1: objs[1]} and net.boxes() == [(300, 400, 540, 648)]
    assert extra(objs[2])["lp_text"] == "AB12"  # a failed reading keeps the old text


@pytest.mark.parametrize("objects, read", [
    ([plate_at(10, score=39), plate_at(20, score=40)], [20]),
    ([plate_at(10, name="LP"), plate_at(20, name="lpx"), plate_at(30, name="l")], [20]),
    ([plate_at(10, name="person")] * 4 + [plate_at(50)], []),   # four non-plates first
    ([], []),
])
def test_class_and_score_filters(rec, net, objects, read):
    objs = tracked(*objects)
    for x0 in (10, 20, 30, 50):
        net.plate(x0, "T%d" % x0)
    out = rec.process(objs, 0)
    assert [box[0] for box in net.boxes()] == read
    assert sorted(objs[k].extra_attr["lp_text"] for k in out) == ["T%d" % x for x in read]


def test_only_four_unsettled_entries_are_read_and_settled_ones_cost_nothing(rec, net):
    objs = tracked(*[plate_at(10 * (i + 1)) for i in range(7)])
    objs[2].extra_attr["lp_corr"] = 1
    objs[7].extra_attr["lp_corr"] = 1
    objs[7].extra_attr["lp_text"] = "done"
    out = rec.process(objs, 0)
    assert [box[0] for box in net.boxes()] == [10, 30, 40, 50]
    assert set(out) == {2, 7}  # settled ones after the fourth are returned too


def test_rotation_reads_every_waiting_object(rec, net):
    objs = tracked(*[plate_at(10 * (i + 1)) for i in range(6)])
    frames = []
    for _ in range(3):
        net.clear_log()
        rec.process(objs, 0)
        frames.append([box[0] for box in net.boxes()])
    assert frames == [[10, 20, 30, 40], [50, 60, 10, 20], [30, 40, 50, 60]]
    # the cursor object settles and leaves: the next call starts after it
    net.plate(20, "X", corr=1)
    net.clear_log()
    rec.process(objs, 0)
    assert [box[0] for box in net.boxes()] == [10, 20, 30, 40]
    # three left waiting: all of them fit
    del objs[1], objs[3]
    net.clear_log()
    rec.process(objs, 0)
    assert [box[0] for box in net.boxes()] == [40, 50, 60]


def test_texts_are_32_bytes_at_most(rec, net):
    objs = tracked(plate_at(10), plate_at(20), plate_at(30))
    net.plate(10, "A" * 32, sub="S" * 40)
    net.plate(20, "B" * 40)
    net.plate(30, "C" * 30 + "가")  # its last character cut at byte 32
    out = rec.process(objs, 0)
    assert objs[1].extra_attr["lp_text"] == "A" * 32
    assert objs[1].extra_attr["lp_sub_text"] == "S" * 32
    assert objs[2].extra_attr["lp_text"] == "B" * 32
    assert 3 not in out and extra(objs[3]) == {}


def test_stopped_recognizer_reads_nothing(rec, net):
    objs = tracked(plate_at(10))
    net.plate(10, "X")
    rec.started = 0
    assert rec.process(objs, 0) == {} and net.log() == [] and extra(objs[1]) == {}
    rec.started = 1


def test_network_is_never_called_without_a_handle(net):
    net.fail_create(1)
    rec = make()
    objs = tracked(plate_at(10))
    net.plate(10, "X")
    assert rec.process(objs, 0) == {}
    assert net.log("process") == []
    del rec


class Fake:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class FakeRecord(Fake):
    pass


@pytest.mark.parametrize("mobj, error", [
    (FakeRecord(bbox_org=(0.1, 0.1, 0.2), bclass_name=b"lp", score=90), ValueError),
    (FakeRecord(bbox_org=(0.1, 0.1, 0.2, 0.3, 0.4), bclass_name=b"lp", score=90), ValueError),
    (FakeRecord(bbox_org=(0.1, "a", 0.2, 0.3), bclass_name=b"lp", score=90), TypeError),
    (FakeRecord(bbox_org=(0.1, 0.1, 0.2, 0.3), bclass_name="lp", score=90), TypeError),
    (FakeRecord(bbox_org=(0.1, 0.1, 0.2, 0.3), bclass_name=b"lp", score=2 ** 31), OverflowError),
    (FakeRecord(bbox_org=(float("nan"), 0.1, 0.2, 0.3), bclass_name=b"lp", score=9), ValueError),
    (None, AttributeError),
])
def test_a_bad_entry_stops_the_call_before_any_reading(rec, net, mobj, error):
    objs = tracked(plate_at(10))
    net.plate(10, "X")
    objs[2] = Fake(extra_attr={}, mobj=mobj)
    with pytest.raises(error):
        rec.process(objs, 0)
    assert net.log("process") == [] and extra(objs[1]) == {}
    del objs[2]
    assert list(rec.process(objs, 0)) == [1]  # the lock was released


class Emptying(Fake):
    """A tracked object whose extra_attr read empties the table being walked."""
    @property
    def extra_attr(self):
        self.table.clear()
        return {}


def test_objects_that_empty_the_table_while_it_is_walked(rec, net):
    # Objects and ids live only in the table: the walk's own items keep them
    # for the reading, and the write-back finds them gone.
    table = {}
    for tid, x0 in ((10**6, 192), (10**6 + 1, 384)):
        box = (x0 / 1920, 0.5, (x0 + 100) / 1920, 0.6)
        table[tid] = Emptying(table=table, mobj=FakeRecord(bbox_org=box, bclass_name=b"lp", score=90))
        net.plate(x0, "T%d" % x0)
    assert rec.process(table, 0) == {}
    assert [box[0] for box in net.boxes()] == [192, 384]


def test_bytearray_class_names_and_odd_tids(rec, net):
    good = Fake(extra_attr={}, mobj=FakeRecord(bbox_org=(0.1, 0.1, 0.2, 0.3),
                                               bclass_name=bytearray(b"lp"), score=90))
    net.plate(192, "BA")
    out = rec.process({5: good}, 0)
    assert out == {5: good} and good.extra_attr["lp_text"] == "BA"
    with pytest.raises(OverflowError):
        rec.process({2 ** 31: good}, 0)


def test_write_back_failures_are_dropped(rec, net):
    objs = tracked(plate_at(10), plate_at(20))
    net.plate(10, "X")
    net.plate(20, "Y")
    objs[1] = Fake(extra_attr=(), mobj=objs[1].mobj)  # no item assignment
    out = rec.process(objs, 0)
    assert list(out) == [2] and objs[2].extra_attr["lp_text"] == "Y"


@pytest.mark.parametrize("args, kwargs, error, text", [
    (({},), {}, TypeError, r"^process\(\) takes at least 2 positional arguments \(1 given\)$"),
    (({}, 0, 0, 1, 2, 3), {}, TypeError, r"takes at most 5 positional arguments \(6 given\)"),
    (({}, -1), {}, OverflowError, "^can't convert negative value to unsigned PY_LONG_LONG$"),
    (({}, 0, "m"), {}, TypeError, "an integer is required"),
    (({}, 0), {"w": 2 ** 31}, OverflowError, "value too large to convert to int"),
    (({}, 0), {"size": 1}, TypeError, "unexpected keyword argument 'size'"),
])
def test_argument_errors(rec, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        rec.process(*args, **kwargs)


CLASSES = [str(d) for d in range(10)] + [chr(ord("A") + i) for i in range(26)]


def char_row(label, score=0.9):
    row = [0.01] * len(CLASSES)
    row[CLASSES.index(label)] = score
    return row + [score]


def test_scripted_detections_go_through_the_plate_post_processing(net, tmp_path):
    if not net.has_postprocess():
        pytest.skip("built without libplatenet")
    names = tmp_path / "plate.names"
    names.write_text("\n".join(CLASSES) + "\n")
    data = tmp_path / "plate.data"
    data.write_text("country = xx\nclasses = %d\nnames = %s\n" % (len(CLASSES), names))
    rec = make(data=str(data), count="")
    objs = tracked(plate_at(100), plate_at(300))
    # out of reading order, one below the detection score threshold
    net.detections(100, [(50, 10, 60, 40), (10, 10, 20, 40), (30, 10, 40, 40), (70, 10, 80, 40)],
                   [char_row("7"), char_row("A"), char_row("3"), char_row("Z", 0.2)])
    net.detections(300, [(10, 10, 20, 40)], [char_row("Q")[:-2] + [0.9]])  # row too short
    out = rec.process(objs, 0)
    assert list(out) == [1]
    assert extra(objs[1]) == {"lp_text": "A37", "lp_sub_text": "", "lp_corr": 0, "lp_lidx": 0}
    del rec

"""update_trajectory on hand-made sequences: movement thresholds, foreground
markers for vehicles and other classes, vehicle windows, the stop box, the
zero-division report and both class decisions."""

import pytest

from conftest import record
from pelu3 import objtrack

W, H = 1920.0, 1080.0
ZERO = (0.0, 0.0, 0.0, 0.0)


def box_px(x0, y0, x1, y1):
    """A fractional box whose pixels come out exactly (midpoints of pixels)."""
    return ((x0 + 0.25) / W, (y0 + 0.25) / H, (x1 + 0.25) / W, (y1 + 0.25) / H)


def start(class_name="person", px=(100, 100, 200, 200), **kw):
    r = record(class_name=class_name, bbox=box_px(*px), **kw)
    return objtrack.ObjTrack(r), r


def step(o, class_name="person", px=(100, 100, 200, 200), **kw):
    r = record(class_name=class_name, bbox=box_px(*px), **kw)
    o.update_trajectory(r)
    return r


def test_first_update_shifts_points():
    o, _ = start(px=(100, 100, 201, 200))
    assert o.cent == (150, 150)
    step(o, px=(110, 100, 211, 200))
    assert (o.cent, o.old_cent, o.old2_cent) == ((160, 150), (150, 150), (150, 150))
    assert (o.match, o.update_cnt, o.prev_w, o.prev_h) == (1, 1, 101.0, 100.0)
    step(o, px=(120, 100, 221, 200))
    assert (o.cent, o.old_cent, o.old2_cent) == ((170, 150), (160, 150), (150, 150))


@pytest.mark.parametrize("advance, moving", [(10, False), (11, True)])
def test_moving_needs_more_than_a_tenth(clocks, advance, moving):
    o, _ = start(px=(0, 100, 100, 200))
    calls = clocks[0].calls
    for i in (1, 2):
        r = step(o, px=(advance * i, 100, 100 + advance * i, 200), fg_score=30)
    assert (r.fg_score == 2468) == moving  # steady size gives 1234, then doubled
    assert clocks[0].calls - calls == (2 if moving else 0)  # both updates move


def test_person_scores():
    o, _ = start()
    r = step(o, fg_score=30)
    assert r.fg_score == 60
    o, _ = start(px=(0, 0, 100, 100))
    for i in (1, 2):
        r = step(o, px=(50 * i, 0, 100 + 50 * i, 100), fg_score=30)
    assert r.fg_score == 2468


@pytest.mark.parametrize("ratio, marked", [(1.0, True), (1.2, True), (1.25, False), (0.8, False)])
def test_steady_size_bounds(ratio, marked):
    o, _ = start(px=(0, 0, 100, 100))
    step(o, px=(50, 0, 150, 100))
    size = int(100 / ratio)
    r = step(o, px=(200, 0, 200 + size, size), fg_score=1)
    assert (r.fg_score == 2468) == marked


def test_car_with_9999_is_a_non_vehicle():
    o, _ = start("car", fcnt_removal=3)
    r = step(o, "car", fg_score=9999)
    assert r.fg_score == 0 and o.update_cnt2 == 0 and o.nw_sum == 100


def test_bbox_org_zero_borrows_the_objects_class_and_score():
    o, _ = start("person", fg_score=77)
    r = step(o, "bike", bbox_org=ZERO, fg_score=5)
    assert (o.prev_fg_score, o.class_name) == (77, "person")
    assert r.fg_score == 154  # the borrowed score, then doubled as a person
    assert r.bclass_name == b"" and r.class_name == "person"  # the object's own
    assert o.cont_same_cnt == 0 and o.update_cnt == 1


def test_vehicle_window_closes_at_fps_and_averages_fps_plus_one_points():
    o, _ = start("car", px=(0, 0, 100, 100), cur_fps=4)
    xs = []
    for i in range(1, 5):
        step(o, "car", px=(2 * i, 0, 100 + 2 * i, 100), cur_fps=4)
        xs.append(50 + 2 * i)
    assert list(o.cx_moving) == [(50 + sum(xs)) // 5] and list(o.cy_moving) == [50]
    assert (o.update_cnt2, o.sum_cx, o.nw_sum) == (0, 58, 100)


@pytest.mark.parametrize("fps", [0, -3])
def test_no_frame_rate_keeps_no_window(fps):
    o, _ = start("car", px=(0, 0, 100, 100), cur_fps=fps)
    for i in range(1, 50):
        step(o, "car", px=(i, 0, 100 + i, 100), cur_fps=fps)
    assert (o.update_cnt2, o.sum_cx, o.nw_sum, len(o.cx_moving)) == (0, 50, 100, 0)
    assert o.max_cx == 99


def test_frame_rate_below_running_count_closes_the_window():
    o, _ = start("car", px=(0, 0, 100, 100), cur_fps=10)
    for _ in range(5):
        step(o, "car", px=(0, 0, 100, 100), cur_fps=10)
    assert o.update_cnt2 == 5
    step(o, "car", px=(0, 0, 100, 100), cur_fps=3)
    assert (o.update_cnt2, len(o.cx_moving)) == (0, 1)


def parked(fg_score, fps=1):
    o, _ = start("car", px=(500, 500, 700, 600), cur_fps=fps)
    for i in range(25):
        r = step(o, "car", px=(500 + i % 3, 500, 700 + i % 3, 600), cur_fps=fps, fg_score=fg_score)
    assert len(o.cx_moving) == 10
    return r


@pytest.mark.parametrize("fg_score, result", [(50, 0), (1500, 100), (0, 0)])
def test_parked_vehicle(fg_score, result):
    assert parked(fg_score).fg_score == result


def test_vehicle_with_wide_extent_is_marked_even_from_zero():
    o, _ = start("bike", px=(0, 0, 100, 100), cur_fps=30)
    for x in (100, 200, 300):
        r = step(o, "bike", px=(x, 0, x + 100, 100), cur_fps=30, fg_score=0)
    assert r.fg_score == 1234  # extent 3 widths > 2.5


def test_vehicle_jump_beyond_its_width():
    o, _ = start("car", px=(0, 0, 100, 100), cur_fps=30)
    step(o, "car", px=(101, 0, 201, 100), cur_fps=30)
    r = step(o, "car", px=(205, 0, 305, 100), cur_fps=30, fg_score=3)
    assert r.fg_score == 1234


def test_zero_division_report_keeps_score(capsys):
    o, _ = start("car", px=(0, 0, 0, 100))
    r = record(class_name="car", bbox=(0.25, 0.5, 0.25, 0.75), fg_score=321, class_normalize=1)
    o.update_trajectory(r)
    x0, y0, x1, y1 = r.bbox
    assert capsys.readouterr().out == "!!!!!Zero Division Error %r %r %r %r\n" % (x0, x1, y0, y1)
    assert r.fg_score == 321
    assert o.class_stat == {b"car": 190}  # the class step still ran


@pytest.mark.parametrize("drift, restarted", [(10, False), (11, True)])
def test_stop_box_reset_at_one_pixel_over(clocks, drift, restarted):
    # one pixel a step is not movement for a box 10 wide (1 is not > 1), so
    # the stop box grows until it is wider than the box
    o, _ = start(px=(100, 100, 110, 110))
    calls = clocks[0].calls
    for i in range(1, drift + 1):
        step(o, px=(100 + i, 100, 110 + i, 110))
    assert clocks[0].calls - calls == int(restarted)
    assert o.stop_start_time == int(clocks[0].now)
    last = 105 + drift
    assert (o.stop_min_cx, o.stop_max_cx) == ((last, last) if restarted else (105, last))


def test_doubled_score_beyond_32_bits_raises():
    o, _ = start()
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        step(o, fg_score=2 ** 31)
    assert o.update_cnt == 1


def normalize_run(classes_scores, thr=90, fcnt=1):
    first_class, first_score = classes_scores[0]
    r = record(class_name=first_class, score=first_score, class_normalize=1, fcnt_removal=fcnt)
    o = objtrack.ObjTrack(r, class_normalize_thr=thr)
    out = []
    for cls, score in classes_scores[1:]:
        r = record(class_name=cls, score=score, class_normalize=1, fcnt_removal=fcnt)
        o.update_trajectory(r)
        out.append((r.class_name, r.bclass_name))
    return o, out


def test_class_normalisation_decides_after_enough_updates():
    o, out = normalize_run([("car", 95), ("bike", 99), ("bike", 99), ("car", 95)])
    assert o.class_stat == {b"car": 190, b"bike": 198}
    assert out == [("", b""), ("", b""), ("bike", b"bike")]  # decided at update 3 > 1 + 1


def test_class_normalisation_all_low_scores_give_empty_class():
    o, out = normalize_run([("car", 90), ("car", 80), ("car", 90), ("car", 50)])
    assert o.class_stat == {b"car": 0} and out[-1] == ("", b"")


def test_class_normalisation_tie_goes_to_first_entered():
    o, out = normalize_run([("car", 95), ("bike", 95), ("bike", 0), ("truck", 10)])
    assert o.class_stat == {b"car": 95, b"bike": 95, b"truck": 0}
    assert out[-1] == ("car", b"car")


def test_class_continuity_switch():
    r = record(class_name="car")
    o = objtrack.ObjTrack(r, cont_same_thr=3)
    seen = []
    for cls in ["car"] * 3 + ["bike"] * 4:
        r = record(class_name=cls)
        o.update_trajectory(r)
        seen.append(r.class_name)
    assert seen == ["", "", "car", "car", "car", "car", "bike"]
    assert o.class_name == "bike" and o.bclass_name == b"bike"


@pytest.mark.parametrize("cont", [0, -1])
def test_no_class_decision_when_both_off(cont):
    o = objtrack.ObjTrack(record(class_name="car"), cont_same_thr=cont)
    r = record(class_name="bike")
    o.update_trajectory(r)
    assert (r.class_name, r.bclass_name, o.bclass_name) == ("bike", b"bike", b"")


@pytest.mark.parametrize("change, error, text", [
    ({"bbox": (0.1, 0.2)}, ValueError, "need more than 2 values to unpack"),
    ({"class_name": 5}, TypeError, "Expected str, got int"),
    ({"fg_score": -1}, OverflowError, "can't convert negative value to unsigned int"),
])
def test_update_failures(change, error, text):
    class Duck:
        pass

    d = Duck()
    d.__dict__.update(bbox_org=(1.0, 1.0, 1.0, 1.0), fg_score=1, class_name="person",
                      bbox=(0.1, 0.1, 0.2, 0.2), fcnt_removal=1, timestamp_us=5, fps=3,
                      class_normalize=0, score=50, bclass_name=b"person")
    d.__dict__.update(change)
    o, _ = start()
    with pytest.raises(error) as info:
        o.update_trajectory(d)
    assert str(info.value) == text
    assert o.mobj is d


def test_decode_of_none_class():
    o, _ = start("car")
    o.bclass_name = None
    r = record(class_name="car")
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'decode'"):
        o.update_trajectory(r)


def test_update_argument_rules():
    o, _ = start()
    with pytest.raises(TypeError):
        o.update_trajectory()
    with pytest.raises(TypeError):
        o.update_trajectory(mobj=record())


@pytest.mark.parametrize("stats, decided", [
    ({b"car": 1.5, b"bike": 2.5}, b"bike"),      # float totals
    ({b"car": 3, b"bike": 3.0}, b"car"),         # a tie across types: first entered
    ({b"car": 2, b"bike": True}, b"car"),
    ({}, b""),  # only the update's own key, at a total of 0
])
def test_class_decision_over_application_values(stats, decided):
    o = objtrack.ObjTrack(record(class_name="car", class_normalize=1, fcnt_removal=0))
    o.update_trajectory(record(class_name="car", score=0, class_normalize=1, fcnt_removal=0))
    o.class_stat = dict(stats)
    r = record(class_name="car", score=0, class_normalize=1, fcnt_removal=0)
    o.update_trajectory(r)
    assert o.bclass_name == decided and r.bclass_name == decided


def test_class_decision_with_max_replaced(monkeypatch):
    import builtins
    calls = []

    def spy(*args, **kwargs):
        calls.append(args)
        return builtins_max(*args, **kwargs)

    builtins_max = builtins.max
    monkeypatch.setattr(builtins, "max", spy)
    o = objtrack.ObjTrack(record(class_name="car", class_normalize=1, fcnt_removal=0))
    o.update_trajectory(record(class_name="car", class_normalize=1, fcnt_removal=0))
    o.update_trajectory(record(class_name="car", class_normalize=1, fcnt_removal=0))
    assert len(calls) == 1 and o.bclass_name == b"car"

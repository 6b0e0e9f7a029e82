"""End to end across the deliverables: camera -> libkvtctl -> GStreamer
decoder -> detector -> libmotrack -> pelu3.objtrack / pelu3.calc -> yq_meta
-> librtsvctl -> ffmpeg and rtspsrc; and the face library through dqvl1_*."""
import faulthandler
import json
import os
import subprocess
import sys

import pytest

import scenario as sc

H264_IDR = 5
# How far a found box edge may stand from the drawn one: the camera's coder
# blurs box edges by a few pixels.
EDGE_PX = 4


def nal_types(data):
    types, i = [], 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(data):
            return types
        types.append(data[i + 3] & 0x1F)
        i += 3


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    # A hang shows where it is before CTest's limit ends the process.
    faulthandler.dump_traceback_later(90, exit=True, file=sys.__stderr__)
    workdir = str(tmp_path_factory.mktemp("e2e"))
    scenario = sc.Scenario(sc.Paths(), workdir)
    try:
        scenario.start()
        # One pass of the clip and a little more; the re-served stream is
        # read back while it runs.
        result = scenario.run(sc.CLIP_SECONDS + 1.5, readers_after=2.0)
    finally:
        scenario.stop()
    # The camera's pictures: what the bridge handed out, decoded by ffmpeg.
    pulled = os.path.join(workdir, "pulled.h264")
    with open(pulled, "wb") as f:
        f.write(b"".join(u.data for u in result.units))
    result.source_digests = sc.file_digests(pulled)
    result.workdir = workdir
    result.exit_statuses = scenario.exit_statuses
    result.clip = scenario.clip
    faulthandler.cancel_dump_traceback_later()
    return result


def first_pass(run):
    """The decoded frames of the first pass of the clip: (decoded index, clip frame)."""
    return [(i, index) for i, index in enumerate(run.clip_indices) if 0 <= index < sc.CLIP_FRAMES]


def test_the_bridge_hands_out_whole_access_units_with_their_metadata(run):
    assert len(run.units) >= sc.CLIP_FRAMES * 0.9
    assert run.units[0].key
    # The camera sends no B-frames: times go back at most once, where its
    # first sender report moves the clock onto the camera's.
    times = [u.time_ms for u in run.units]
    steps_back = [i for i in range(1, len(times)) if times[i] < times[i - 1]]
    assert len(steps_back) <= 1, [(times[i - 1], times[i]) for i in steps_back]
    assert all(u.ch == sc.Scenario.CHANNEL and u.codec == 1 for u in run.units)
    assert [u.key for u in run.units] == [H264_IDR in nal_types(u.data) for u in run.units]
    # 25 frames a second: a key frame each second
    assert 9 <= sum(u.key for u in run.units) <= 13
    assert run.frames >= len(run.units) - 5


def test_every_box_is_found_where_the_clip_drew_it(run):
    frames = first_pass(run)
    assert len(frames) >= sc.CLIP_FRAMES * 0.85
    assert frames[0][1] < 25    # the camera's session starts at the clip's start
    for i, index in frames:
        found = {d[0]: d[1:] for d in run.detections[i]}
        assert set(found) == {b.name for b in sc.BOXES}, i
        for box in sc.BOXES:
            want = box.corners(index)
            assert max(abs(a - b) for a, b in zip(found[box.name], want)) <= EDGE_PX, (i, box.name)


def test_each_box_keeps_one_track_and_its_trajectory_follows_it(run):
    names = run.analytics.names
    ids_of = {b.name: {tid for tid, n in names.items() if b.name in n} for b in sc.BOXES}
    # Within the pass each box has exactly one track id, and no id names two boxes.
    for box in sc.BOXES:
        pass_ids = {tid for tid in ids_of[box.name]
                    if any(i < sc.CLIP_FRAMES for i, _ in run.analytics.centres[tid])}
        assert len(pass_ids) == 1, (box.name, pass_ids)
        (tid,) = pass_ids
        assert names[tid] == {box.name}
        for index, cent in run.analytics.centres[tid]:
            if index >= sc.CLIP_FRAMES:
                continue
            x0, y0, x1, y1 = box.corners(index)
            want = ((x0 + x1) / 2 * sc.NORM_W / sc.WIDTH, (y0 + y1) / 2 * sc.NORM_H / sc.HEIGHT)
            limit = EDGE_PX * sc.NORM_W / sc.WIDTH
            assert abs(cent[0] - want[0]) <= limit and abs(cent[1] - want[1]) <= limit, (box.name, index, cent)


def test_the_fence_across_the_red_lane_is_crossed_once_per_pass(run):
    crossings = {}
    for tid, names in run.analytics.names.items():
        crossings.setdefault(next(iter(names)), []).extend(run.analytics.crossings.get(tid, []))
    # Left to right: the right-hand side of the fence walked from its top down
    # is -1 (image y grows downward).
    assert crossings["red"] == [-1]
    assert crossings.get("green", []) == [] and crossings.get("blue", []) == []


def test_each_frame_becomes_a_json_event_with_the_tracked_objects(run):
    assert len(run.events) == run.frames
    assert all("viewer" not in e and "secret" not in e for e in run.events)
    frames = first_pass(run)
    for i, index in frames:
        event = json.loads(run.events[i])
        assert event["topic"] == "Analytics/FieldDetector/ObjectDetected"
        assert event["source"] == run.source.replace("viewer:secret@", "")
        annotations = event["metadata"]["annotations"]
        assert len(annotations) == len(sc.BOXES), i
        for a in annotations:
            (name,) = run.analytics.names[a["track_id"]]
            box = next(b for b in sc.BOXES if b.name == name)
            x0, y0, x1, y1 = box.corners(index)
            want = (x0 / sc.WIDTH, y0 / sc.HEIGHT, x1 / sc.WIDTH, y1 / sc.HEIGHT)
            assert max(abs(a - b) for a, b in zip(a["bbox"], want)) <= (EDGE_PX + 0.5) / sc.WIDTH, (i, name)
            assert a["class"] == name


def test_the_re_served_stream_carries_the_source_pictures_and_the_events(run):
    # ffmpeg decodes the camera's pictures, consecutive and in order.
    got, source = run.video_digests, run.source_digests
    assert len(source) == len(run.units)
    assert len(got) == 75
    starts = [s for s in range(len(source) - len(got) + 1) if source[s] == got[0]]
    assert any(source[s:s + len(got)] == got for s in starts), (starts, [g in source for g in got])
    # rtspsrc's metadata track: every document decodes to an event that was sent.
    sent = {json.dumps(json.loads(e), sort_keys=True) for e in run.events}
    assert len(run.served_events) >= 25, run.metadata_reader_log
    assert all(json.dumps(e, sort_keys=True) in sent for e in run.served_events)


def test_the_programs_it_started_end_cleanly(run):
    # In a sanitizer build a report sets the exit status; the camera's report
    # is in the test's output, the metadata reader's in its log.
    assert run.exit_statuses == {"kvt_test_rtsp_server": 0, "e2e_metadata_reader": 0}, run.metadata_reader_log


def test_a_face_from_the_camera_is_enrolled_recognised_and_kept_across_a_reopen(run, tmp_path):
    picture = str(tmp_path / "visitor.jpg")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", run.clip, "-frames:v", "1",
                    "-pix_fmt", "yuvj420p", picture], check=True, env=sc.TOOLS_ENV)
    token, first, second = sc.enrol_face(sc.Paths(), str(tmp_path / "library"), picture)
    assert len(token) == 24
    assert "recognised " + token in first.stdout
    assert second.returncode == 0, second.stderr
    assert "recognised " + token in second.stdout
    for db in ("face.db", "face_bak.db"):
        assert os.path.exists(str(tmp_path / "library" / db))

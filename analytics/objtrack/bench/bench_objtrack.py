"""Microseconds per Tracker.process call for 16 channels x 100 objects, the
extension beside the pure-Python model of the tests, in interleaved rounds
(each round runs the same frames through fresh trackers of both); prints the
medians and the median and spread of the per-round speed ratio. Not run by
CTest:
    PYTHONPATH=<build>/python /usr/bin/python3 bench_objtrack.py [frames] [rounds]"""

import gc
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import objtrack_model  # noqa: E402
from pelu3 import objtrack  # noqa: E402

CHANNELS, OBJECTS = 16, 100
CLASSES = ["car", "bike", "person", "plate"]


def frame_args(rng, frames):
    """Per frame and channel, the constructor arguments of 100 detections."""
    out = []
    for fid in range(frames):
        per_channel = []
        for ch in range(CHANNELS):
            dets = []
            for i in range(OBJECTS):
                x = (i % 10) / 10.0 + fid * 0.001
                y = (i // 10) / 10.0
                dets.append((CLASSES[(i + ch) % 4], (x, y, x + 0.05, y + 0.08),
                             (x, y, x + 0.05, y + 0.08), rng.randint(50, 100),
                             rng.randint(0, 1000), i + fid // 10, 1000 + fid * 33000, 5,
                             i % 2, 15))
            per_channel.append(dets)
        out.append(per_channel)
    return out


def measure(make_record, make_tracker, frames):
    trackers = [make_tracker() for _ in range(CHANNELS)]
    batches = [[[make_record(*a) for a in dets] for dets in chans] for chans in frames]
    # the prepared records are not part of the measured work: keep the
    # collector from walking them during the timed calls
    gc.collect()
    gc.freeze()
    elapsed, calls = 0.0, 0
    for chans in batches:
        for tracker, batch in zip(trackers, chans):
            start = time.perf_counter()
            tracker.process(batch)
            elapsed += time.perf_counter() - start
            calls += 1
    gc.unfreeze()
    return elapsed / calls * 1e6


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    args = frame_args(random.Random(1), frames)
    ext_times, ref_times, ratios = [], [], []
    for _ in range(rounds):
        ext = measure(objtrack.MetaObject, objtrack.Tracker, args)
        ref = measure(objtrack_model.Record, objtrack_model.TrackerModel, args)
        ext_times.append(ext)
        ref_times.append(ref)
        ratios.append(ref / ext)
    print("process, %d channels x %d objects, %d frames, %d interleaved rounds" % (CHANNELS, OBJECTS, frames,
                                                                                  rounds))
    print("  extension    %8.1f us per call (median; min %.1f max %.1f)" % (
        statistics.median(ext_times), min(ext_times), max(ext_times)))
    print("  python model %8.1f us per call (median; min %.1f max %.1f)" % (
        statistics.median(ref_times), min(ref_times), max(ref_times)))
    print("  ratio model/extension %.1fx (median; min %.1f max %.1f)" % (
        statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()

"""to_json beside its references in the same process, in interleaved rounds
(not run by CTest): json.dumps of the same document as a ready dict, and a
pure-Python parse + build + dumps of the line. Prints the median and spread of
the speed ratios (reference time / to_json time).
Usage: PYTHONPATH=<build>/python python3 bench_side_by_side.py [rounds]"""
import json
import statistics
import sys
import time

import metaconv
import yq_meta

LINE = "1567147266164000:53172" + "".join(
    ",person:0.00000:0.00266:0.30191:0.99400:0.68:%d:0.00000:0.00370:0.32917:0.99444:0.41166" % i
    for i in range(10))
SOURCE = "rtsp://admin:secret@192.168.0.10:554/stream1"
CALLS = 2000


def python_convert(source, line, digits, yq):
    """The conversion in plain Python: split, parse, build, dumps."""
    items = line.split(",")
    ts, ptime = items[0].split(":")
    annotations = []
    for item in items[1:]:
        f = item.split(":")
        cls = f[0]
        if (yq and cls == "lp") or (not yq and not cls):
            continue
        x0, y0, x1, y1, score = (float(v) for v in f[1:6])
        annotations.append({"class": cls, "score": score, "track_id": int(f[6]), "bbox": [x0, y0, x1, y1]})
    stamp = float(int(ts) // 1000000) if yq else int(ts) / 1e6
    doc = {"source": source.split("@")[-1], "topic": "Analytics/FieldDetector/ObjectDetected",
           "metadata": {"annotations": annotations}, "timestamp": stamp, "process_time": int(ptime) // 1000}
    return json.dumps(doc, separators=(",", ":"))


def timed(fn):
    start = time.perf_counter()
    for _ in range(CALLS):
        fn()
    return (time.perf_counter() - start) / CALLS


def report(label, candidate, reference, rounds):
    candidate(), reference()
    c, r = [], []
    for _ in range(rounds):
        c.append(timed(candidate))
        r.append(timed(reference))
    ratios = [b / a for a, b in zip(c, r)]
    print("%-40s %8.0f lines/s  reference %8.0f lines/s  ratio %.2f (min %.2f max %.2f, %d rounds)" % (
        label, 1 / statistics.median(c), 1 / statistics.median(r), statistics.median(ratios), min(ratios),
        max(ratios), rounds))


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    for module, yq in ((yq_meta, True), (metaconv, False)):
        digits = 5 if yq else 17
        doc = json.loads(module.to_json(SOURCE, LINE))
        to_json = module.to_json
        report(module.__name__ + " to_json vs json.dumps(dict)", lambda: to_json(SOURCE, LINE),
               lambda: json.dumps(doc, separators=(",", ":")), rounds)
        report(module.__name__ + " to_json vs Python parse+dumps", lambda: to_json(SOURCE, LINE),
               lambda: python_convert(SOURCE, LINE, digits, yq), rounds)

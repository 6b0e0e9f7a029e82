"""The network call runs without the interpreter lock: recognizers of two
channels read at the same time, other threads go on, and the tracked objects
may change meanwhile."""
import threading
import time

from conftest import make, plate_at, tracked

DELAY_MS = 200
OVERLAP_DELAY_MS = 2000


def wait_for_reading(net, count=1):
    deadline = time.monotonic() + 5
    while len(net.log("process")) < count:
        assert time.monotonic() < deadline, "no reading started"
        time.sleep(0.002)


def test_two_channels_read_together_and_python_keeps_running(net):
    # Long enough that the second reading starts before the first ends on
    # any machine: the overlap is seen in the log, not in a time taken.
    net.delay(OVERLAP_DELAY_MS)
    recs = [make(), make()]
    lists = [tracked(plate_at(10)), tracked(plate_at(10))]
    net.plate(10, "AB1234")
    results, ticks, stop = {}, [0], threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    def read(i):
        results[i] = recs[i].process(lists[i], 0)

    counter = threading.Thread(target=count)
    counter.start()
    readers = [threading.Thread(target=read, args=(i,)) for i in range(2)]
    for t in readers:
        t.start()
    wait_for_reading(net, 2)
    both_inside = all(t.is_alive() for t in readers)
    ticks_inside = ticks[0]
    for t in readers:
        t.join()
    stop.set()
    counter.join()
    assert both_inside, "the second reading waited for the first"
    assert ticks_inside > 1000
    assert all(list(results[i]) == [1] for i in range(2))
    del recs


def test_one_recognizer_serves_one_call_at_a_time(net):
    net.delay(50)
    rec = make()
    objs = tracked(plate_at(10))
    threads = [threading.Thread(target=rec.process, args=(objs, 0)) for _ in range(2)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - start >= 0.1
    del rec


def test_objects_changed_during_the_reading(net):
    net.delay(DELAY_MS)
    rec = make()
    objs = tracked(plate_at(10), plate_at(20), plate_at(30))
    for x0 in (10, 20, 30):
        net.plate(x0, "P%d" % x0)
    out = {}
    reader = threading.Thread(target=lambda: out.update(rec.process(objs, 0)))
    reader.start()
    wait_for_reading(net)
    # drop a track with its record, and give another record a new class name
    gone = objs.pop(1)
    gone.mobj.bclass_name = b"lp-replaced"
    del gone
    objs[2].mobj.bclass_name = b"car"
    reader.join()
    assert sorted(out) == [2, 3]
    assert objs[2].extra_attr["lp_text"] == "P20" and objs[3].extra_attr["lp_text"] == "P30"
    del rec


REENTRY = """
import sys
sys.path.insert(0, %r)
import conftest
net = conftest.Network()
net.lib.yqnnie_script_begin()
net.plate(10, "AB1234")
rec = conftest.make()
objs = conftest.tracked(conftest.plate_at(10))


class Reentering:
    '''A tracked object whose first attribute read calls process again.'''
    def __init__(self, inner):
        self.inner, self.done = inner, False

    def __getattr__(self, name):
        if not self.done:
            self.done = True
            try:
                rec.process({}, 0)
                print("no-error")
            except RuntimeError:
                print("RuntimeError")
        return getattr(self.inner, name)


out = rec.process({1: Reentering(objs[1])}, 0)
print(sorted(out), out[1].extra_attr["lp_text"] if out else None)
print(rec.process(objs, 0) is not None)
net.lib.yqnnie_script_end()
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
    lines = [line for line in done.stdout.splitlines() if not line.startswith(("=", "PLATEREC"))]
    assert lines == ["RuntimeError", "[1] AB1234", "True"]

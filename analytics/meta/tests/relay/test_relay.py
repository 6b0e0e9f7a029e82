"""The yq_meta test relay, run from the module's shared object, against a
pyzmq peer on loopback: every pushed line comes back as its JSON document."""
import json
import queue
import random
import subprocess
import sys
import threading
import time

import pytest
import zmq

import yq_meta

PULL_ENDPOINT = "tcp://127.0.0.1:32104"   # the relay binds it
PUSH_ENDPOINT = "tcp://127.0.0.1:32105"   # the relay connects to it


RUN_MAIN = "import ctypes, sys; sys.exit(ctypes.CDLL(sys.argv[1]).main(0, None))"


@pytest.fixture
def relay():
    process = subprocess.Popen([sys.executable, "-u", "-c", RUN_MAIN, yq_meta.__file__],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "recv...\n"
        yield process
    finally:
        process.kill()
        process.wait(timeout=10)


@pytest.fixture
def peer():
    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    pull = context.socket(zmq.PULL)
    pull.bind(PUSH_ENDPOINT)
    push.connect(PULL_ENDPOINT)
    pull.setsockopt(zmq.RCVTIMEO, 10000)
    push.setsockopt(zmq.SNDTIMEO, 10000)
    yield push, pull
    context.destroy(linger=0)


def test_thousand_lines_become_documents(relay, peer):
    push, pull = peer
    rng = random.Random(32104)
    lines = []
    for n in range(1000):
        items = ["%d:%d" % (1567147266164000 + n * 40000, rng.randint(0, 90000))]
        for _ in range(rng.randint(0, 3)):
            items.append("%s:%.5f:%.5f:%.5f:%.5f:%.2f:%d" % (
                rng.choice(["person", "car", "lp", "bus"]), rng.random(), rng.random(),
                rng.random(), rng.random(), rng.random(), rng.randint(0, 999)))
        lines.append(",".join(items))
    for line in lines:
        push.send_string(line)
    for line in lines:
        reply = pull.recv()
        document = json.loads(reply)
        # the relay's line is cut at 255 bytes; to_json of the same text agrees
        assert reply.decode() == yq_meta.to_json("", line.encode()[:255].decode())
        assert document["source"] == ""


def test_long_line_is_cut_and_overflow_gives_empty_reply(relay, peer):
    push, pull = peer
    long_line = "1000000:2000," + ",".join("car:0.1:0.2:0.3:0.4:0.5:%d" % i for i in range(40))
    push.send_string(long_line)
    reply = pull.recv().decode()
    assert reply == yq_meta.to_json("", long_line[:255])
    # 255 empty items make a document beyond the relay's 4096-byte buffer
    push.send_string("1000000:2000" + "," * 243)
    assert pull.recv() == b""
    push.send_string("")
    assert json.loads(pull.recv())["metadata"] == {"annotations": []}


def test_count_report_once_a_second(relay, peer):
    """The first message records the time; the first one a whole second
    later reports every message so far, the next report those since."""
    push, pull = peer
    reports = queue.Queue()
    threading.Thread(target=lambda: [reports.put(line) for line in relay.stdout],
                     daemon=True).start()

    def exchange(count):
        """Sends `count` lines early in one whole second; returns that second."""
        if time.time() % 1 > 0.5:
            time.sleep(1.05 - time.time() % 1)
        second = int(time.time())
        for _ in range(count):
            push.send_string("1000000:0")
            pull.recv()
        assert int(time.time()) == second
        return second

    def next_second(second):
        time.sleep(max(0.0, second + 1.05 - time.time()))

    first = exchange(1)
    assert reports.empty()
    next_second(first)
    second = exchange(1)
    assert second > first
    assert reports.get(timeout=10) == "<<< done cnt: 2\n"
    # the report's second is now recorded: these stay in it, then one more
    third = exchange(2)
    next_second(third)
    exchange(1)
    line = reports.get(timeout=10)
    if third == second:
        assert line == "<<< done cnt: 3\n"
    else:  # the first of the two came a second after the report
        assert line == "<<< done cnt: 1\n"
        assert reports.get(timeout=10) == "<<< done cnt: 2\n"


def test_relay_reports_a_taken_port():
    context = zmq.Context()
    taken = context.socket(zmq.PULL)
    taken.bind(PULL_ENDPOINT)
    try:
        run = subprocess.run([sys.executable, "-c", RUN_MAIN, yq_meta.__file__],
                             capture_output=True, text=True, timeout=30)
    finally:
        context.destroy(linger=0)
    assert run.returncode == 1
    assert run.stdout == ""
    assert "Address already in use" in run.stderr

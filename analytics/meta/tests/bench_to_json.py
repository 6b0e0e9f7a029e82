"""Lines per second of to_json on one, two, four and eight threads (not run
by CTest).
Usage: PYTHONPATH=<build>/python python3 bench_to_json.py [seconds]"""
import sys
import threading
import time

import metaconv
import yq_meta

LINE = "1567147266164000:53172" + "".join(
    ",person:0.00000:0.00266:0.30191:0.99400:0.68:%d:0.00000:0.00370:0.32917:0.99444:0.41166" % i
    for i in range(10))
SOURCE = "rtsp://admin:secret@192.168.0.10:554/stream1"


def rate(module, threads, seconds):
    counts = [0] * threads
    stop = threading.Event()

    def work(index):
        to_json, n = module.to_json, 0
        while not stop.is_set():
            for _ in range(100):
                to_json(SOURCE, LINE)
            n += 100
        counts[index] = n

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - start)


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    for module in (yq_meta, metaconv):
        rates = {n: rate(module, n, seconds) for n in (1, 2, 4, 8)}
        print("%-8s " % module.__name__ + "   ".join(
            "%d thread%s: %7.0f lines/s" % (n, "" if n == 1 else "s", r) for n, r in rates.items()))

#!/usr/bin/python3
"""Test generator: turns a raw image into a sparse image of raw and don't-care
chunks (holes and zero blocks become don't care), padded with don't care to a
total size. Streams the input, so multi-gigabyte sparse files are fine.

usage: make_sparse.py RAW OUT [--total-bytes N] [--block 4096]
Prints one JSON line: {"crc": <CRC-32 of the raw chunks' data>, "covered": N}
"""
import argparse
import json
import os
import struct
import zlib


def data_blocks(fd, size, bs):
    """Yields (block number, bytes) of the blocks that hold data."""
    pos = 0
    while pos < size:
        try:
            start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            return
        end = os.lseek(fd, start, os.SEEK_HOLE)
        first = start // bs
        last = (min(end, size) + bs - 1) // bs
        for b in range(first, last):
            block = os.pread(fd, bs, b * bs)
            yield b, block.ljust(bs, b"\0")
        pos = last * bs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("raw")
    ap.add_argument("out")
    ap.add_argument("--total-bytes", type=int, default=0)
    ap.add_argument("--block", type=int, default=4096)
    a = ap.parse_args()
    bs = a.block
    fd = os.open(a.raw, os.O_RDONLY)
    size = os.fstat(fd).st_size
    blocks = max(a.total_bytes, size + (-size) % bs) // bs
    if max(a.total_bytes, size) % bs:
        raise SystemExit("total size is not a whole number of blocks")
    zero = b"\0" * bs
    chunks = []  # ("raw", first, [blocks]) or ("dc", first, count)
    run = None
    for b, block in data_blocks(fd, size, bs):
        if block == zero:
            continue
        if run and run[1] + len(run[2]) == b:
            run[2].append(block)
        else:
            run = ["raw", b, [block]]
            chunks.append(run)
    out_chunks = []
    at = 0
    for kind, first, body in chunks:
        if first > at:
            out_chunks.append(("dc", first - at, None))
        out_chunks.append(("raw", len(body), b"".join(body)))
        at = first + len(body)
    if blocks > at:
        out_chunks.append(("dc", blocks - at, None))
    crc = 0
    with open(a.out, "wb") as f:
        f.write(struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, bs, blocks, len(out_chunks), 0))
        for kind, count, body in out_chunks:
            if kind == "raw":
                crc = zlib.crc32(body, crc)
                f.write(struct.pack("<HHII", 0xCAC1, 0, count, 12 + len(body)))
                f.write(body)
            else:
                f.write(struct.pack("<HHII", 0xCAC3, 0, count, 12))
    print(json.dumps({"crc": crc, "covered": blocks * bs}))


if __name__ == "__main__":
    main()

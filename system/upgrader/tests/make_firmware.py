#!/usr/bin/python3
"""Test generator of firmware image files.

usage: make_firmware.py LAYOUT.json OUT
LAYOUT: {"model": "...", "version": "...", "end_magic": "ZUVE" (optional),
       "count": n (optional; default the number of images),
       "images": [{"name": "...", "file": path, "type": t, "ping": i, "pong": j,
                   "flag": 0 or 1, "crc": c (optional), "crc_length": n (optional),
                   "size": n (optional)}]}
An image with flag 0 is preceded by the 64-byte legacy header that mkimage makes;
with flag 1 the file holds mkimage's whole output and the CRC covers the data
after its header. Type 3 images are sparse files; their CRC covers the raw
chunks' data and their CRC length is the covered size.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def legacy_image(data, name):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "data")
        out = os.path.join(d, "image")
        open(src, "wb").write(data)
        subprocess.run(["mkimage", "-A", "arm", "-O", "linux", "-T", "firmware", "-C", "none",
                        "-a", "0", "-e", "0", "-n", name[:31], "-d", src, out],
                       check=True, stdout=subprocess.DEVNULL)
        return open(out, "rb").read()


def sparse_crc(data):
    magic, major, minor, fhs, chs, bs, blks, nchunks, _ = struct.unpack_from("<IHHHHIIII", data)
    pos = fhs
    crc = 0
    for _ in range(nchunks):
        ctype, _, csz, tsz = struct.unpack_from("<HHII", data, pos)
        if ctype == 0xCAC1:
            crc = zlib.crc32(data[pos + chs:pos + chs + csz * bs], crc)
        pos += tsz
    return crc, blks * bs


def main():
    layout = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    images = layout.get("images", [])
    header = bytearray(1740)
    header[256:261] = b"ZUVS\0"
    header[324:324 + len(layout["model"])] = layout["model"].encode()
    header[516:516 + len(layout["version"])] = layout["version"].encode()
    struct.pack_into("<i", header, 712, layout.get("count", len(images)))
    body = bytearray()
    table = bytearray(1216)
    for i, im in enumerate(images):
        name = im["name"].encode()
        if i < 15:
            header[748 + 64 * i:748 + 64 * i + len(name)] = name
        data = open(im["file"], "rb").read()
        flag = im.get("flag", 0)
        if im["type"] == 3:
            crc, crc_len = sparse_crc(data)
        else:
            crc, crc_len = zlib.crc32(data), len(data)
        if flag == 0:
            blob = legacy_image(data, im["name"])
            size = len(data)
        else:
            blob = legacy_image(data, im["name"]) if im["type"] != 3 else data
            size = len(blob)
        body += blob
        rec = struct.pack("<32xiiIIIIIii8x", im["ping"], im["pong"], im.get("size", size),
                          im.get("crc_length", crc_len), im.get("crc", crc), 0, 0, im["type"],
                          flag)
        table[76 * i:76 * i + 76] = rec
    with open(out, "wb") as f:
        f.write(header)
        f.write(body)
        f.write(layout.get("end_magic", "ZUVE").encode())
        f.write(table)


if __name__ == "__main__":
    main()

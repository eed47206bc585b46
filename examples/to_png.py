#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reorders a copy of picture.ppm with keldoran and writes the picture
before and after as PNG files, three times their size, into a directory
(build/picture by default). Needs only Python 3: the PNG files are written
with its zlib module.

Usage: examples/to_png.py [--out DIR] [path of keldoran]
"""
import argparse
import pathlib
import shutil
import struct
import subprocess
import sys
import zlib

HERE = pathlib.Path(__file__).resolve().parent
SCALE = 3


def read_ppm(path):
    data = path.read_bytes()
    # "P6", width, height and the colour depth, each followed by one
    # whitespace byte; no comments in these files.
    fields = data.split(maxsplit=4)
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit("%s: not an 8-bit binary PPM file" % path)
    width, height = int(fields[1]), int(fields[2])
    pixels = data[len(data) - width * height * 3:]
    return width, height, pixels


def write_png(path, width, height, pixels):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))

    rows = []
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        wide = b"".join(row[x * 3:x * 3 + 3] * SCALE for x in range(width))
        rows += [b"\0" + wide] * SCALE  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", width * SCALE, height * SCALE, 8, 2, 0,
                         0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                     chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) +
                     chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("keldoran", nargs="?",
                        default=str(HERE.parent / "build" / "keldoran"))
    parser.add_argument("--out", default=str(HERE.parent / "build" / "picture"))
    opts = parser.parse_args()
    out = pathlib.Path(opts.out)
    out.mkdir(parents=True, exist_ok=True)
    copy = out / "picture.ppm"
    shutil.copyfile(HERE / "picture.ppm", copy)
    run = subprocess.run([opts.keldoran, "288", str(copy),
                          str(HERE / "picture-swaps.txt"), "13"])
    if run.returncode != 0:
        sys.exit("keldoran ended with status %d" % run.returncode)
    write_png(out / "picture-before.png", *read_ppm(HERE / "picture.ppm"))
    write_png(out / "picture-after.png", *read_ppm(copy))
    print("wrote %s and %s" % (out / "picture-before.png",
                               out / "picture-after.png"))


if __name__ == "__main__":
    main()

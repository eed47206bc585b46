#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes picture.ppm, a small binary PPM image whose rows are the records,
and picture-swaps.txt, a swap list that turns the picture upside down, into
a directory (build/picture by default). The bundled files in examples/ were
made with it.

The PPM header is the data file's header: 13 bytes, "P6\\n96 64\\n255\\n".
Each row is a record of 96 * 3 = 288 bytes.

Usage: examples/make_picture.py [DIR]
"""
import math
import pathlib
import sys

WIDTH, HEIGHT = 96, 64
HERE = pathlib.Path(__file__).resolve().parent


def pixel(x, y):
    # Sky above, grass below, a sun up on the left and a house on the right.
    if (x - 22) ** 2 + (y - 14) ** 2 <= 64:
        return (250, 210, 40)
    if 56 <= x <= 84 and 30 <= y <= 47:
        if 66 <= x <= 73 and y >= 38:
            return (90, 50, 20)            # door
        return (200, 60, 50)                # wall
    if 52 <= x <= 88 and 16 <= y < 30 and abs(x - 70) <= (y - 16) * 18 / 14:
        return (120, 40, 30)                # roof
    if y >= 48:
        return (40, 150 + int(20 * math.sin(x / 5)), 50)
    return (110 + y, 170 + y, 250)


def main():
    here = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        HERE.parent / "build" / "picture")
    here.mkdir(parents=True, exist_ok=True)
    header = b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT)
    rows = b"".join(
        bytes(c for x in range(WIDTH) for c in pixel(x, y)) for y in range(HEIGHT)
    )
    (here / "picture.ppm").write_bytes(header + rows)
    lines = ["%d %d" % (y, HEIGHT - 1 - y) for y in range(HEIGHT // 2)]
    lines += ["64 0 past the last row", "5 5 the same row twice"]
    (here / "picture-swaps.txt").write_bytes(
        "".join(line + "\r\n" for line in lines).encode())
    print("wrote %s: header %d bytes, %d records of %d bytes" %
          (here / "picture.ppm", len(header), HEIGHT, WIDTH * 3))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the README's .npy and WAV examples into DIRECTORY, with the
standard library alone: planets.npy, a .npy file of the eight planets as a
structured array, and planets-by-density.npy, the same sorted by density as
a stable sort puts them; tone.wav, eight stereo frames of 16 bits with a
LIST chunk after the data, and tone-reversed.wav, its frames reversed and
every other chunk as it was. The bundled files in examples/ are its output.

Usage: make_formats.py DIRECTORY
"""
import os
import struct
import sys

# Name, diameter in kilometres, mean density in g/cm3.
PLANETS = [
    ("Mercury", 4879.4, 5.43),
    ("Venus", 12103.6, 5.24),
    ("Earth", 12756.3, 5.51),
    ("Mars", 6792.4, 3.93),
    ("Jupiter", 142984.0, 1.33),
    ("Saturn", 120536.0, 0.69),
    ("Uranus", 51118.0, 1.27),
    ("Neptune", 49528.0, 1.64),
]


def npy(records):
    """A version 1.0 .npy file of records of the dtype name S8, km <f8 and
    density <f4, its header laid out as numpy lays it out."""
    head = ("{'descr': [('name', '|S8'), ('km', '<f8'), ('density', '<f4')], "
            "'fortran_order': False, 'shape': (%d,), }" % len(records))
    # Room for the count to grow to 21 digits, then spaces up to 64 bytes.
    head += " " * (21 - len(str(len(records))))
    head += " " * (64 - (10 + len(head) + 1) % 64) + "\n"
    out = b"\x93NUMPY\x01\x00" + struct.pack("<H", len(head)) + head.encode()
    for name, km, density in records:
        out += struct.pack("<8sdf", name.encode(), km, density)
    return out


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + b"\0" * (len(body) % 2)


def wav(frames):
    """A RIFF WAVE file of 16-bit stereo frames at 8000 Hz, with a LIST
    chunk after the data chunk."""
    fmt = struct.pack("<HHIIHH", 1, 2, 8000, 8000 * 4, 4, 16)
    data = b"".join(struct.pack("<hh", left, right) for left, right in frames)
    info = chunk(b"INAM", b"tone\0")
    body = (b"WAVE" + chunk(b"fmt ", fmt) + chunk(b"data", data) +
            chunk(b"LIST", b"INFO" + info))
    return chunk(b"RIFF", body)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    directory = sys.argv[1]
    # The density as the file holds it, a 32-bit float, decides the order.
    by_density = sorted(
        PLANETS, key=lambda p: struct.unpack("<f", struct.pack("<f", p[2])))
    frames = [(n * 1000, -n * 1000) for n in range(8)]
    files = {
        "planets.npy": npy(PLANETS),
        "planets-by-density.npy": npy(by_density),
        "tone.wav": wav(frames),
        "tone-reversed.wav": wav(frames[::-1]),
    }
    for name, content in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()

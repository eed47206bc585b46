#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A careful numpy script that sorts a file's records by a little-endian
u64 key at their first byte, stable, and replaces the file as
reorder_safe.py does. Needs numpy (Debian: python3-numpy).

Usage: reorder_numpy.py RECSIZE HEADERBYTES DATAFILE
"""
import os
import sys

import numpy


def main():
    recsize, header, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with open(path, "rb") as f:
        data = f.read()
    count = (len(data) - header) // recsize
    end = header + count * recsize
    records = numpy.frombuffer(data, dtype=numpy.dtype(
        [("key", "<u8"), ("rest", "V%d" % (recsize - 8))]), count=count,
        offset=header)
    order = numpy.argsort(records["key"], kind="stable")
    temporary = path + ".numpy-new"
    with open(temporary, "wb") as f:
        f.write(data[:header])
        f.write(records[order].tobytes())
        f.write(data[end:])
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, path)
    directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    os.fsync(directory)
    os.close(directory)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A careful script that puts a file's records in the order of an order
file: it reads the file, writes the new one beside it, syncs it, renames it
over the old one and syncs the directory, so that the file is old or new
whatever stops it. The benchmark's peer for keldoran-reorder.

Usage: reorder_safe.py RECSIZE HEADERBYTES DATAFILE ORDERFILE
"""
import os
import sys


def main():
    recsize, header = int(sys.argv[1]), int(sys.argv[2])
    path, order_path = sys.argv[3], sys.argv[4]
    with open(path, "rb") as f:
        data = f.read()
    with open(order_path, "rb") as f:
        order = [int(word) for word in f.read().split()]
    count = (len(data) - header) // recsize
    end = header + count * recsize
    area = memoryview(data)[header:end]
    new = b"".join(area[n * recsize:(n + 1) * recsize] for n in order)
    temporary = path + ".safe-new"
    with open(temporary, "wb") as f:
        f.write(data[:header])
        f.write(new)
        f.write(data[end:])
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, path)
    directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    os.fsync(directory)
    os.close(directory)


if __name__ == "__main__":
    main()

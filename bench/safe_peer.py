#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The crash-safe way a careful user writes the job by hand, for comparison:
load the records, apply the valid pairs, write the whole new file beside the
old one, sync it, rename it over the old one and sync the directory.
Usage: safe_peer.py recsize datafile swapfile [headerbytes]"""
import os
import sys

from naive import number


def main():
    recsize = int(sys.argv[1])
    header = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    path = sys.argv[2]
    with open(path, "rb") as data:
        head = data.read(header)
        count = (os.fstat(data.fileno()).st_size - header) // recsize
        records = [data.read(recsize) for _ in range(count)]
        tail = data.read()
    with open(sys.argv[3], "rb") as swaps:
        text = swaps.read().split(b"\x1a")[0]
    pairs = 0
    for line in text.replace(b"\r\n", b"\r").split(b"\r"):
        words = line[:255].split()
        a = number(words[0]) if words else 0
        b = number(words[1]) if len(words) > 1 else 0
        if a < count and b < count and pairs < 1000 and a != b:
            records[a], records[b] = records[b], records[a]
            pairs += 1
    new = path + ".new"
    with open(new, "wb") as out:
        out.write(head)
        for record in records:
            out.write(record)
        out.write(tail)
        out.flush()
        os.fsync(out.fileno())
    os.rename(new, path)
    directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    os.fsync(directory)
    os.close(directory)


if __name__ == "__main__":
    main()

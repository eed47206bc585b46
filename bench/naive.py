#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The same job done the straightforward way, for comparison: load the
records, apply the valid pairs of the swap list, write them back, sync.
Usage: naive.py recsize datafile swapfile [headerbytes]"""
import os
import sys


def number(word):
    try:
        return int(word) & 0xFFFF
    except ValueError:
        return 0


def apply_list(records, path, report=True):
    """Exchanges the records of each usable pair of the list at path, in
    list order; reports every other line when report is set."""
    count = len(records)
    with open(path, "rb") as swaps:
        text = swaps.read().split(b"\x1a")[0]
    pairs = 0
    for line in text.replace(b"\r\n", b"\r").split(b"\r"):
        words = line[:255].split()
        a = number(words[0]) if words else 0
        b = number(words[1]) if len(words) > 1 else 0
        if a < count and b < count and pairs < 1000 and a != b:
            records[a], records[b] = records[b], records[a]
            pairs += 1
        elif report:
            rest = b" ".join(words[2:])
            sys.stderr.buffer.write(b"Skipping : " + rest + b"\r\n")


def main():
    recsize = int(sys.argv[1])
    header = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    with open(sys.argv[2], "r+b") as data:
        count = (os.fstat(data.fileno()).st_size - header) // recsize
        data.seek(header)
        records = [data.read(recsize) for _ in range(count)]
        apply_list(records, sys.argv[3])
        data.seek(header)
        for record in records:
            data.write(record)
        data.flush()
        os.fdatasync(data.fileno())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The crash-safe way a careful user writes the job by hand, for comparison:
load the records, apply the valid pairs, write the whole new file beside the
old one, sync it, rename it over the old one and sync the directory.
Usage: safe_peer.py recsize datafile swapfile [headerbytes]"""
import os
import sys

from naive import apply_list


def main():
    recsize = int(sys.argv[1])
    header = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    path = sys.argv[2]
    with open(path, "rb") as data:
        head = data.read(header)
        count = (os.fstat(data.fileno()).st_size - header) // recsize
        records = [data.read(recsize) for _ in range(count)]
        tail = data.read()
    apply_list(records, sys.argv[3], report=False)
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

#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A careful numpy script that sorts a file's records by keys, stable, and
replaces the file as reorder_safe.py does. Each KEY is OFFSET:DTYPE, a
numpy dtype such as <u8, <u4 or S16; the first key decides, the next
orders the records it ties (np.lexsort), and one key alone is a stable
argsort. With no KEY, a little-endian u64 at the first byte. Needs numpy
(Debian: python3-numpy).

Usage: reorder_numpy.py RECSIZE HEADERBYTES DATAFILE [KEY]...
"""
import os
import sys

import numpy


def main():
    recsize, header, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    keys = sys.argv[4:] or ["0:<u8"]
    with open(path, "rb") as f:
        data = f.read()
    count = (len(data) - header) // recsize
    end = header + count * recsize
    fields = {"names": [], "formats": [], "offsets": [], "itemsize": recsize}
    for n, key in enumerate(keys):
        offset, dtype = key.split(":")
        fields["names"].append("k%d" % n)
        fields["formats"].append(dtype)
        fields["offsets"].append(int(offset))
    records = numpy.frombuffer(data, dtype=numpy.dtype(fields), count=count,
                               offset=header)
    if len(keys) == 1:
        order = numpy.argsort(records["k0"], kind="stable")
    else:
        # lexsort sorts by its last key first.
        order = numpy.lexsort([records["k%d" % n]
                               for n in reversed(range(len(keys)))])
    whole = numpy.frombuffer(data, dtype="V%d" % recsize, count=count,
                             offset=header)
    temporary = path + ".numpy-new"
    with open(temporary, "wb") as f:
        f.write(data[:header])
        f.write(whole[order].tobytes())
        f.write(data[end:])
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, path)
    directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    os.fsync(directory)
    os.close(directory)


if __name__ == "__main__":
    main()

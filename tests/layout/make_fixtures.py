#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the .npy files the layout tests read, with numpy, into the
directory of this script. Run it again only to change them.

Usage: make_fixtures.py
"""
import os

import numpy as np
import numpy.lib.format as npy_format

HERE = os.path.dirname(os.path.abspath(__file__))

# Ties on user, a negative time, a field with no key type, a name that is
# not ASCII, and two fields that cannot be named.
RECORD = np.dtype([("user", "<u4"), ("time", "<i8"), ("tag", "S3"),
                   ("level", ">i2"), ("ünits", "<u2"), ("z", "<c8"),
                   ("2nd", "u1"), ("a:b", "u1")])


def records():
    a = np.zeros(7, dtype=RECORD)
    a["user"] = [3, 1, 2, 1, 3, 0, 1]
    a["time"] = [5, -1, 7, 2, -3, 0, -1]
    a["tag"] = [b"ab", b"b", b"ab", b"a", b"zz", b"m", b"a"]
    a["level"] = [-2, 300, 0, -300, 1, 2, 300]
    a["ünits"] = [9, 8, 7, 6, 5, 4, 3]
    a["2nd"] = range(7)
    return a


def save(name, array, version):
    with open(os.path.join(HERE, name), "wb") as f:
        npy_format.write_array(f, array, version=version, allow_pickle=True)


def main():
    for major in (1, 2, 3):
        save("fields_v%d.npy" % major, records(), (major, 0))
    save("plain.npy", np.array([5, -3, 9, -3, 0, 12], dtype=">i4"), (1, 0))
    # Gaps between the fields and after the last, as offsets and an
    # itemsize make them.
    padded = np.dtype({"names": ["a", "b"], "formats": ["<u4", "<u2"],
                       "offsets": [0, 6], "itemsize": 12})
    a = np.zeros(4, dtype=padded)
    a["a"], a["b"] = [4, 3, 2, 1], [1, 1, 0, 0]
    save("padded.npy", a, (1, 0))
    # Floats at their edges, in both byte orders, by name.
    floats = np.zeros(8, dtype=[("t", "<f8"), ("g", ">f4")])
    floats["t"] = [0.0, np.nan, -0.0, -np.inf, 5e-324, np.inf, -1.5, np.nan]
    floats["g"] = [1.0, -0.0, 0.0, np.nan, -np.inf, 1e-45, 1.0, -2.0]
    save("floats.npy", floats, (1, 0))
    save("fortran.npy", np.asfortranarray(np.arange(6).reshape(2, 3)),
         (1, 0))
    save("objects.npy", np.array([1, "x"], dtype=object), (1, 0))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keldoran-reorder's sort keys end to end: each type at its edges and the
direction of each key, against numpy's stable sorts and sort(1) computed
here; and the sorting stage on the progress line of a terminal.

Each record starts with its old number, so the file after the run tells
the order it was given. numpy is taken from /usr/bin/python3 when the
interpreter running the test has none; without it, the cases that need it
are skipped.

Usage: keldoran_reorder_keys_test.py PATH-OF-KELDORAN-REORDER
                                     PATH-OF-FAULT-LIBRARY
"""
import os
import pty
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy
except ImportError:
    numpy = None

PROGRAM = None
FAULTS = None
NO_NUMPY = "numpy is not installed (Debian: python3-numpy)"


def shuffled(values, seed):
    """Each value twice, for ties, in an order of their own."""
    values = list(values) * 2
    random.Random(seed).shuffle(values)
    return values


class Keys(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def sorted_by(self, fields, args):
        """Runs the program with args on records of a u32 number and then
        the bytes of fields[n]; gives the old numbers in their new order."""
        size = 4 + len(fields[0])
        data = os.path.join(self.dir.name, "data")
        with open(data, "wb") as f:
            for n, field in enumerate(fields):
                f.write(struct.pack("<I", n) + field)
        r = subprocess.run([PROGRAM, "-q", "-r", str(size), *args, data],
                           capture_output=True)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(data, "rb") as f:
            out = f.read()
        self.assertEqual(len(out), size * len(fields))
        return [struct.unpack_from("<I", out, at)[0]
                for at in range(0, len(out), size)]

    def check(self, fields, args, want):
        self.assertEqual(self.sorted_by(fields, args), [int(n) for n in want])

    @unittest.skipIf(numpy is None, NO_NUMPY)
    def test_numbers_at_their_edges_as_numpy_sorts_them(self):
        f32 = [0xff800000, 0xff7fffff, 0xbfc00000, 0x80800000, 0x807fffff,
               0x80000001, 0x80000000, 0, 1, 2, 0x007fffff, 0x00800000,
               0x3f800000, 0x7f7fffff, 0x7f800000,
               # NaNs: quiet, negative, signalling, with payloads
               0x7fc00000, 0xffc00000, 0x7f800001, 0xff800001, 0x7fffffff]
        f64 = [0xfff0000000000000, 0xffefffffffffffff, 0xbff8000000000000,
               0x8010000000000000, 0x800fffffffffffff, 0x8000000000000001,
               0x8000000000000000, 0, 1, 0x000fffffffffffff,
               0x0010000000000000, 0x3ff0000000000000, 0x7fefffffffffffff,
               0x7ff0000000000000, 0x7ff8000000000000, 0xfff8000000000000,
               0x7ff0000000000001, 0xfff0000000000001, 0x7fffffffffffffff]
        cases = []  # type, numpy dtype, the fields' bit patterns
        for bits, float_name in ((32, "f32"), (64, "f64")):
            patterns = f32 if bits == 32 else f64
            for end, mark in (("le", "<"), ("be", ">")):
                cases.append((float_name + end, "%sf%d" % (mark, bits // 8),
                              patterns, bits))
        for bits in (8, 16, 32, 64):
            top = 1 << bits
            unsigned = [0, 1, 2, top // 2 - 1, top // 2, top - 2, top - 1]
            ends = [("", "<")] if bits == 8 else [("le", "<"), ("be", ">")]
            for end, mark in ends:
                cases.append(("u%d%s" % (bits, end),
                              "%su%d" % (mark, bits // 8), unsigned, bits))
                # Two's complement: the same patterns are 0, 1, 2, the
                # largest, the smallest, -2 and -1.
                cases.append(("i%d%s" % (bits, end),
                              "%si%d" % (mark, bits // 8), unsigned, bits))
        for name, dtype, patterns, bits in cases:
            width = bits // 8
            raw = "<u%d" % width
            values = shuffled(patterns, name)
            fields = [numpy.array([v], dtype=raw).tobytes() for v in values]
            if dtype[0] == ">":
                fields = [f[::-1] for f in fields]
            keys = numpy.frombuffer(b"".join(fields), dtype=dtype)
            # Descending as numpy says it: the negated values in a type
            # wide enough, sorted stable; NaN stays NaN, so last.
            negated = -(keys.astype(object) if dtype[1] in "ui" else keys)
            for suffix, args, want in (
                    ("", [], numpy.argsort(keys, kind="stable")),
                    (":desc", [], numpy.argsort(negated, kind="stable")),
                    ("", ["--reverse"], numpy.argsort(negated, kind="stable")),
                    (":desc", ["--reverse"],
                     numpy.argsort(keys, kind="stable"))):
                with self.subTest(type=name + suffix, args=args):
                    self.check(fields, ["-k", "4:%d:%s%s" % (width, name,
                                                             suffix)] + args,
                               want)

    def test_bytes_unsigned_and_stable_either_way(self):
        fields = shuffled([b"\x00\x00\x00", b"\x00\x00\x01", b"\x00\xff\x00",
                           b"\x7f\xff\xff", b"\x80\x00\x00", b"\xff\xff\xfe",
                           b"\xff\xff\xff", b"ab\x00", b"ab "], "bytes")
        up = sorted(range(len(fields)), key=lambda n: fields[n])
        down = sorted(range(len(fields)), key=lambda n: fields[n],
                      reverse=True)
        for args, want in ((["-k", "4:3"], up),
                           (["-k", "4:3:bytes:desc"], down),
                           (["-k", "4:3:desc"], down),
                           (["-k", "4:3", "--reverse"], down),
                           (["-k", "4:3:desc", "--reverse"], up)):
            with self.subTest(args=args):
                self.check(fields, args, want)

    def test_decimal_text_as_sort_n_reads_it(self):
        short = [
            b"0", b"-0", b"-", b"- 5", b"007", b"7", b"12abc", b"-12",
            # fractions
            b".5", b"0.50", b"-.5", b"-0.0", b".", b"1.", b"1.20", b"1.2",
            b"-0.000000001", b"0.0000000001", b"1.2.3",
            # what ends a number
            b"+3", b"1e5", b"1,5", b"--3", b"-x", b"x", b"5 6",
            b"4\x005", b"\r5", b"\x0b5",
            # blanks first
            b"  -3", b"\t-3", b" \t 4", b"  12", b"", b"   ",
            b"99999999999", b"-99999999999", b"-99999999998",
        ]
        wide = [
            b"1234567890123456789012345", b"1234567890123456789012346",
            b"-1234567890123456789012345.5", b"-1234567890123456789012345",
            b"18446744073709551616", b"18446744073709551615",
            b"-18446744073709551616", b"0.00000000000000000000001",
            b"0.0000000000000000000000099", b"0",
        ]
        for width, values in ((12, short), (30, wide)):
            fields = [v.ljust(width) for v in shuffled(values, width)]
            lines = b"".join(b"%s|%d\n" % (f, n) for n, f in enumerate(fields))
            for suffix, args, flags in (("", [], []),
                                        (":desc", [], ["-r"]),
                                        ("", ["--reverse"], ["-r"]),
                                        (":desc", ["--reverse"], [])):
                with self.subTest(width=width, desc=suffix, args=args):
                    sort = subprocess.run(
                        ["sort", "-s", "-n", "-t", "|", "-k1,1", *flags],
                        input=lines, capture_output=True, check=True,
                        env=dict(os.environ, LC_ALL="C"))
                    want = [line.rsplit(b"|", 1)[1]
                            for line in sort.stdout.split(b"\n")[:-1]]
                    self.check(fields,
                               ["-k", "4:%d:dec%s" % (width, suffix)] + args,
                               want)

    @unittest.skipIf(numpy is None, NO_NUMPY)
    def test_each_key_has_its_own_direction(self):
        rng = random.Random(5)
        count = 300
        a = numpy.array([rng.randrange(4) for _ in range(count)], "<u1")
        b = numpy.array([rng.randrange(-3, 3) for _ in range(count)], "<i2")
        c = numpy.array([rng.choice([-1.5, -0.0, 0.0, 2.0, numpy.inf,
                                     numpy.nan])
                         for _ in range(count)], "<f4")
        fields = [a[n].tobytes() + b[n].tobytes() + c[n].tobytes()
                  for n in range(count)]
        wide_a, wide_b = a.astype("i8"), b.astype("i8")
        cases = [
            # arguments, numpy's order: lexsort sorts by its last key first
            (["-k", "4:1:u8", "-k", "5:2:i16le:desc"],
             numpy.lexsort((-wide_b, wide_a))),
            (["-k", "4:1:u8:desc", "-k", "5:2:i16le"],
             numpy.lexsort((wide_b, -wide_a))),
            (["-k", "4:1:u8", "-k", "5:2:i16le:desc", "--reverse"],
             numpy.lexsort((wide_b, -wide_a))),
            (["-k", "4:1:u8", "-k", "5:2:i16le", "--reverse"],
             numpy.lexsort((-wide_b, -wide_a))),
            (["-k", "4:1:u8", "-k", "7:4:f32le:desc"],
             numpy.lexsort((-c, wide_a))),
            (["-k", "7:4:f32le:desc", "-k", "5:2:i16le"],
             numpy.lexsort((wide_b, -c))),
            (["-k", "7:4:f32le", "-k", "4:1:u8:desc", "--reverse"],
             numpy.lexsort((wide_a, -c))),
            (["-k", "7:4:f32le:desc", "--reverse"],
             numpy.argsort(c, kind="stable")),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.check(fields, args, want)


class SortingStage(unittest.TestCase):
    def test_a_long_sort_shows_its_stage(self):
        # Each read of the steady clock is a tenth of a second after the
        # one before, so the sort lasts seconds by the clock on a machine
        # of any speed.
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        data = os.path.join(directory.name, "data")
        rng = random.Random(6)
        with open(data, "wb") as f:
            f.write(rng.randbytes(8 * 20000))
        master, terminal = pty.openpty()
        env = dict(os.environ, LD_PRELOAD=FAULTS,
                   ASAN_OPTIONS="verify_asan_link_order=0",
                   KFAULT_STEADY_STEP_NS="100000000")
        p = subprocess.Popen([PROGRAM, "-q", "-r", "8", "-k", "0:8:u64le",
                              data], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=terminal,
                             env=env)
        os.close(terminal)
        received = b""
        while True:
            try:
                got = os.read(master, 1 << 16)
            except OSError:  # the terminal's last user is gone
                break
            if not got:
                break
            received += got
        os.close(master)
        self.assertEqual(p.wait(), 0)
        shown = [int(m.group(1)) for m in re.finditer(
            rb"\r(?:keldoran-reorder: )?sorting +(\d+)%", received)]
        self.assertGreater(len(shown), 2, received)
        self.assertEqual(shown, sorted(shown), received)
        self.assertLessEqual(shown[-1], 100)
        self.assertTrue(received.endswith(b"\r\x1b[K"), received[-80:])


if __name__ == "__main__":
    if numpy is None and sys.executable != "/usr/bin/python3" and \
            os.path.exists("/usr/bin/python3") and \
            subprocess.run(["/usr/bin/python3", "-c", "import numpy"],
                           capture_output=True).returncode == 0:
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    FAULTS = os.path.abspath(sys.argv.pop(1))
    unittest.main()

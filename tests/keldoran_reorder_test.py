#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keldoran-reorder end to end: every way of giving an order, against the
order computed here from the records themselves; the refusals; --undo and
--dry-run.

Usage: keldoran_reorder_test.py PATH-OF-KELDORAN-REORDER
"""
import array
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
HEADER, RECSIZE, COUNT, TRAILING = 5, 12, 60, 3


def make_file(path, seed):
    rng = random.Random(seed)
    head = rng.randbytes(HEADER)
    records = [rng.randbytes(RECSIZE) for _ in range(COUNT)]
    # Equal keys in the first bytes of some records, for stable ties.
    for n in range(0, COUNT, 7):
        records[n] = records[3][:8] + records[n][8:]
    tail = rng.randbytes(TRAILING)
    with open(path, "wb") as f:
        f.write(head + b"".join(records) + tail)
    return head, records, tail


def run(*args, stdin=None):
    return subprocess.run([PROGRAM, *args], input=stdin, capture_output=True)


class Orders(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.dir.name, "data")
        self.head, self.records, self.tail = make_file(self.data, 1)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def expect(self, args, order, stdin=None):
        """Runs with args and checks the file holds the records in order
        (old numbers by new place), its header, trailing bytes and inode
        kept."""
        inode = os.stat(self.data).st_ino
        r = run("-r", str(RECSIZE), "-H", str(HEADER), *args, self.data,
                stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        moved = sum(1 for i, n in enumerate(order) if i != n)
        self.assertIn(b"%d records, %d change place" % (COUNT, moved), r.stdout)
        with open(self.data, "rb") as f:
            now = f.read()
        want = self.head + b"".join(self.records[n] for n in order) + self.tail
        self.assertEqual(now, want)
        self.assertEqual(os.stat(self.data).st_ino, inode)
        self.assertFalse(os.path.exists(self.data + ".keldoran-journal"))
        self.records = [self.records[n] for n in order]

    def test_orders_swaps_and_reversal(self):
        rng = random.Random(2)
        order = list(range(COUNT))
        rng.shuffle(order)
        self.expect(["-o", self.write("order", "".join(
            "%d\r\n" % n if i % 2 else "%d\n" % n
            for i, n in enumerate(order)))], order)
        pairs = [(rng.randrange(COUNT), rng.randrange(COUNT))
                 for _ in range(40)] + [(4, 4)]
        swapped = list(range(COUNT))
        for a, b in pairs:
            swapped[a], swapped[b] = swapped[b], swapped[a]
        self.expect(["-s", self.write("swaps", "".join(
            "%d\t %d\n" % p for p in pairs))], swapped)
        self.expect(["--reverse"], list(range(COUNT))[::-1])
        order = list(range(COUNT))
        rng.shuffle(order)
        text = "".join("%d\n" % n for n in order).encode()
        self.expect(["-o", "-", "--reverse"], order[::-1], stdin=text)

    def test_sort_keys_of_every_type(self):
        def key(where, record):
            offset, length, kind = where
            field = record[offset:offset + length]
            if kind == "bytes":
                return field
            signed = kind[0] == "i"
            width = int(kind[1:].rstrip("lbe"))
            big = kind.endswith("be") or width == 8
            return int.from_bytes(field, "big" if big else "little",
                                  signed=signed)
        kinds = ["u8", "u16le", "u16be", "u32le", "u32be", "u64le", "u64be",
                 "i8", "i16le", "i16be", "i32le", "i32be", "i64le", "i64be"]
        fields = [(1, 3, "bytes")] + [
            (2, int(k[1:].rstrip("lbe")) // 8, k) for k in kinds]
        for field in fields:
            for reverse in (False, True):
                with self.subTest(field=field, reverse=reverse):
                    order = sorted(range(COUNT),
                                   key=lambda n: key(field, self.records[n]),
                                   reverse=reverse)
                    option = "%d:%d:%s" % field if field[2] != "bytes" else \
                        "%d:%d" % field[:2]
                    self.expect(["-k", option] +
                                (["--reverse"] if reverse else []), order)
        # A later key orders what an earlier one ties; ties keep file order.
        first, second = (0, 1, "u8"), (8, 4, "u32be")
        order = sorted(range(COUNT), key=lambda n: (
            key(first, self.records[n]), key(second, self.records[n])))
        self.expect(["-k", "0:1:u8", "-k", "8:4:u32be"], order)
        order = sorted(range(COUNT), key=lambda n: key((0, 8, "bytes"),
                                                       self.records[n]))
        self.expect(["-k", "0:8"], order)


class Refusals(unittest.TestCase):
    def test_each_refusal_leaves_the_file_as_it_was(self):
        cases = [
            ("-o", "0\n1\n", "order:3: "),                   # too few lines
            ("-o", "".join("%d\n" % n for n in range(COUNT)) + "0\n",
             "order:%d: " % (COUNT + 1)),                    # one too many
            ("-o", "".join("%d\n" % (n if n != 5 else 4)
                           for n in range(COUNT)), "order:6: "),  # twice
            ("-o", "".join("%d\n" % n for n in range(COUNT))
             .replace("7\n", "7x\n", 1), "order:8: "),       # a stray byte
            ("-o", "".join("%d\n" % n for n in range(COUNT))
             .replace("9\n", "99\n", 1), "order:10: "),      # out of range
            ("-s", "1 2\n3\n", "swaps:2: "),                 # one number
            ("-s", "1 2 3\n", "swaps:1: "),                  # an extra one
            ("-s", "-1 2\n", "swaps:1: "),                   # a sign
            ("-s", "1 2\r\r\n", "swaps:1: "),                # a lone CR
        ]
        for option, text, where in cases:
            with self.subTest(text=text[:20], where=where):
                with tempfile.TemporaryDirectory() as d:
                    data = os.path.join(d, "data")
                    make_file(data, 3)
                    with open(data, "rb") as f:
                        before = f.read()
                    name = "order" if option == "-o" else "swaps"
                    with open(os.path.join(d, name), "w", newline="") as f:
                        f.write(text)
                    r = subprocess.run(
                        [PROGRAM, "-r", str(RECSIZE), "-H", str(HEADER),
                         option, name, "data"], cwd=d, capture_output=True)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(("keldoran-reorder: " + where).encode(),
                                  r.stderr)
                    self.assertEqual(r.stdout, b"")
                    with open(data, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(sorted(os.listdir(d)), ["data", name])

    def test_wrong_use_ends_with_two(self):
        for args in (["-r", "12"], ["data"], ["-r", "0", "--reverse", "d"],
                     ["-r", "12", "-o", "a", "-s", "b", "d"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"Try 'keldoran-reorder --help'", r.stderr)


class Around(unittest.TestCase):
    def test_undo_puts_the_file_back_and_a_dry_run_writes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data")
            make_file(data, 4)
            with open(data, "rb") as f:
                before = f.read()
            common = ["-r", str(RECSIZE), "-H", str(HEADER)]
            r = run(*common, "-n", "--reverse", data)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"layout: %d bytes: %d header bytes, %d records"
                          % (len(before), HEADER, COUNT), r.stdout)
            self.assertEqual(sorted(os.listdir(d)), ["data"])
            # The header and record 0 shown as keldoran-check shows them.
            quoted = os.path.join(d, "quoted")
            with open(quoted, "wb") as f:
                f.write(b'a"\\\xc3\xa9' + b"r0" + b"r1")
            r = run("-r", "2", "-H", "5", "-n", "--reverse", quoted)
            self.assertIn(b'header: bytes 0 to 4: 61 22 5c c3 a9 '
                          b'"a\\"\\\\\\xc3\\xa9"\n', r.stdout)
            self.assertIn(b'record 0: bytes 5 to 6: 72 30 "r0"\n', r.stdout)
            os.remove(quoted)
            undo = os.path.join(d, "undo")
            r = run(*common, "-q", "-k", "0:4:i32le", "-u", undo, data)
            self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
            with open(data, "rb") as f:
                self.assertNotEqual(f.read(), before)
            r = run(*common, "-q", "-o", undo, data)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(data, "rb") as f:
                self.assertEqual(f.read(), before)


class Mistakes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.dir.name, "data")
        make_file(self.data, 5)
        with open(self.data, "rb") as f:
            self.before = f.read()
        self.common = ["-r", str(RECSIZE), "-H", str(HEADER)]

    def tearDown(self):
        self.dir.cleanup()

    def now(self):
        with open(self.data, "rb") as f:
            return f.read()

    def test_an_undo_file_that_is_the_data_file_or_a_journal_is_refused(self):
        link = os.path.join(self.dir.name, "link")
        os.link(self.data, link)
        for undo in (self.data, link, self.data + ".keldoran-journal",
                     os.path.join(self.dir.name, "x.keldoran-journal.new")):
            with self.subTest(undo=os.path.basename(undo)):
                r = run(*self.common, "--reverse", "-u", undo, self.data)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"cannot take the undo order", r.stderr)
                self.assertEqual(self.now(), self.before)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["data", "link"])

    def test_an_undo_order_on_standard_output_is_all_it_holds(self):
        r = run(*self.common, "--reverse", "-u", "-", self.data)
        self.assertEqual(r.returncode, 0, r.stderr)
        back = run(*self.common, "-q", "-o", "-", self.data, stdin=r.stdout)
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assertEqual(self.now(), self.before)

    def test_a_dry_run_leaves_a_journal_and_the_file_alone(self):
        journal = self.data + ".keldoran-journal"
        with open(journal, "wb") as f:
            f.write(b"KLDRJRNL")
        os.chmod(journal, 0o600)
        r = run(*self.common, "-n", "--reverse", self.data)
        # The run refuses a damaged journal, and so does the dry run.
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn(b"data not written: it is damaged: it is not a whole",
                      r.stderr)
        self.assertEqual(self.now(), self.before)
        with open(journal, "rb") as f:
            self.assertEqual(f.read(), b"KLDRJRNL")

    def test_standard_output_that_fails_after_the_write_says_what_holds(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([PROGRAM, *self.common, "--reverse", self.data],
                               stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 3)
        words = (b"the file holds the new order, but standard output "
                 b"could not be written")
        self.assertIn(words, r.stderr)
        self.assertNotEqual(self.now(), self.before)
        # The manual tells the case under status 3, in the same words.
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "..", "man", "keldoran-reorder.1")
        with open(page, "rb") as f:
            text = f.read()
        three = text[text.index(b"\n.TP\n.B 3\n"):
                     text.index(b"\n.TP\n.B 4\n")]
        self.assertIn(b'"' + words + b'"', three)


class ManyRecords(unittest.TestCase):
    """Files of many small records, each record its own number, so that
    the write-back works through several windows of the file and groups of
    the journal, as on a large file."""
    RECSIZE = 4

    def run_on(self, count, args, order, stdin=None):
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data")
            with open(data, "wb") as f:
                f.write(b"hd" + array.array("I", range(count)).tobytes() + b"t")
            r = run("-q", "-r", str(self.RECSIZE), "-H", "2", *args, data,
                    stdin=stdin)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(data, "rb") as f:
                now = f.read()
        self.assertEqual(now[:2], b"hd")
        self.assertEqual(now[-1:], b"t")
        got = array.array("I", now[2:-1])
        self.assertEqual(len(got), count)
        # The first place that differs, rather than megabytes of numbers.
        wrong = next((i for i in range(count) if got[i] != order[i]), None)
        self.assertIsNone(wrong, "place %s holds record %s, not %s" % (
            wrong, wrong is not None and got[wrong],
            wrong is not None and order[wrong]))

    def test_orders_across_windows_and_groups(self):
        rng = random.Random(7)
        # One window; three of them, every record moving between them.
        for count in (1500, 1_200_000):
            order = list(range(count))
            rng.shuffle(order)
            text = "".join("%d\n" % n for n in order).encode()
            self.run_on(count, ["-o", "-"], order, stdin=text)
        # Ten windows, reversed; then a few swaps, far apart.
        count = 5_000_000
        self.run_on(count, ["--reverse"], range(count - 1, -1, -1))
        order = list(range(count))
        pairs = []
        for _ in range(3000):
            a, b = rng.randrange(count), rng.randrange(count)
            pairs.append("%d %d\n" % (a, b))
            order[a], order[b] = order[b], order[a]
        self.run_on(count, ["-s", "-"], order, stdin="".join(pairs).encode())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()

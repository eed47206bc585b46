#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keldoran-reorder end to end: every way of giving an order, against the
order computed here from the records themselves; the refusals; --undo and
--dry-run; the layouts of --records and --format.

Usage: keldoran_reorder_test.py PATH-OF-KELDORAN-REORDER
"""
import array
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import wave

try:
    import numpy
except ImportError:
    numpy = None

PROGRAM = None
HEADER, RECSIZE, COUNT, TRAILING = 5, 12, 60, 3
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout")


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
        self.assertEqual(r.stderr, b"keldoran-reorder: %s: %d bytes after "
                         b"the last whole record, which stay as they are\n"
                         % (self.data.encode(), TRAILING))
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


class Layouts(unittest.TestCase):
    """The records where --records and --format put them, and nothing
    else of the file changed."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def fixture(self, name):
        shutil.copy(os.path.join(FIXTURES, name), self.path(name))
        with open(self.path(name), "rb") as f:
            return f.read()

    def now(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_records_leave_a_tar_trailer_as_it_is(self):
        # Empty members take one block each, so that a sort of the blocks
        # by name is a sort of the members; then 10,240 bytes in all, the
        # end a trailer of zero blocks.
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) \
                as tar:
            for name in ("pear", "apple", "fig"):
                info = tarfile.TarInfo(name)
                info.mtime = 0
                tar.addfile(info)
        before = buf.getvalue()
        self.assertEqual(len(before), 10240)
        with open(self.path("k.tar"), "wb") as f:
            f.write(before)
        r = run("-r", "512", "--records=3", "-k", "0:100", self.path("k.tar"))
        self.assertEqual((r.returncode, r.stderr), (0, b""), r.stderr)
        self.assertIn(b"3 records, 3 change place", r.stdout)
        blocks = [before[n * 512:(n + 1) * 512] for n in range(3)]
        self.assertEqual(self.now("k.tar"),
                         blocks[1] + blocks[2] + blocks[0] + before[1536:])
        with tarfile.open(self.path("k.tar")) as tar:
            self.assertEqual(tar.getnames(), ["apple", "fig", "pear"])
        # More records than there are whole ones: refused, the file kept.
        after = self.now("k.tar")
        r = run("-r", "512", "--records=21", "-k", "0:100", self.path("k.tar"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"keldoran-reorder: %s: --records=21, but "
                         b"the file holds 20 whole records of 512 bytes after "
                         b"the header; nothing was written\n"
                         % self.path("k.tar").encode())
        self.assertEqual(self.now("k.tar"), after)

    def test_npy_fields_by_name_in_each_version(self):
        def fields(record):
            user, time, tag = struct.unpack("<Iq3s", record[:15])
            return {"user": user, "time": time, "tag": tag,
                    "level": struct.unpack(">h", record[15:17])[0],
                    "ünits": struct.unpack("<H", record[17:19])[0]}
        for version in (1, 2, 3):
            name = "fields_v%d.npy" % version
            before = self.fixture(name)
            head, size = 256, 29
            records = [before[head + n * size:head + (n + 1) * size]
                       for n in range(7)]
            for keys in (["user"], ["user", "time"], ["tag", "level"],
                         ["ünits"], ["level", "19:8"], ["user", "time:desc"]):
                with self.subTest(version=version, keys=keys):
                    with open(self.path(name), "wb") as f:
                        f.write(before)
                    args = [a for k in keys for a in ("-k", k)]
                    r = run("--format=npy", *args, self.path(name))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, b"")
                    # A :desc key here is a number: negated, it sorts
                    # descending with ties kept.
                    order = sorted(range(7), key=lambda n: tuple(
                        -fields(records[n])[k[:-5]] if k.endswith(":desc")
                        else fields(records[n])[k] if k[0].isalpha()
                        else records[n][19:27] for k in keys))
                    self.assertEqual(self.now(name), before[:head] + b"".join(
                        records[n] for n in order))
        # A plain dtype: its one field by offset.
        before = self.fixture("plain.npy")
        r = run("--format=npy", "-q", "-k", "0:4:i32be", "--reverse",
                self.path("plain.npy"))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        values = sorted(struct.unpack(">6i", before[128:]), reverse=True)
        self.assertEqual(self.now("plain.npy"),
                         before[:128] + struct.pack(">6i", *values))

    @unittest.skipIf(numpy is None,
                     "numpy is not installed (Debian: python3-numpy)")
    def test_npy_float_fields_by_name_as_numpy_sorts_them(self):
        before = self.fixture("floats.npy")
        a = numpy.load(self.path("floats.npy"))
        head, size = 128, 12
        cases = [
            # keys, numpy's stable order of the same fields; negated, a
            # float sorts descending, NaN still last and ties kept
            (["t"], numpy.argsort(a["t"], kind="stable")),
            (["g"], numpy.argsort(a["g"], kind="stable")),
            (["g:desc"], numpy.argsort(-a["g"], kind="stable")),
            (["g:desc", "t"], numpy.lexsort((a["t"], -a["g"]))),
        ]
        for keys, order in cases:
            with self.subTest(keys=keys):
                with open(self.path("floats.npy"), "wb") as f:
                    f.write(before)
                args = [a for k in keys for a in ("-k", k)]
                r = run("--format=npy", "-q", *args, self.path("floats.npy"))
                self.assertEqual((r.returncode, r.stderr), (0, b""), r.stderr)
                self.assertEqual(self.now("floats.npy"), before[:head] +
                                 b"".join(before[head + n * size:
                                                 head + (n + 1) * size]
                                          for n in order))

    def test_wav_frames_reversed_and_every_other_chunk_kept(self):
        buf = io.BytesIO()
        with wave.open(buf, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(3)
            w.setframerate(8000)
            w.writeframes(bytes(n % 251 for n in range(6 * 50)))
        riff = buf.getvalue()
        info = b"INFOISFT\x05\x00\x00\x00abcd\x00"
        body = riff[12:] + b"LIST" + struct.pack("<I", len(info)) + info + b"\0"
        data = b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body
        with open(self.path("a.wav"), "wb") as f:
            f.write(data)
        at = data.index(b"data") + 8
        r = run("--format=wav", "--reverse", self.path("a.wav"))
        self.assertEqual((r.returncode, r.stderr), (0, b""), r.stderr)
        frames = [data[at + 6 * n:at + 6 * (n + 1)] for n in range(50)]
        self.assertEqual(self.now("a.wav"), data[:at] + b"".join(frames[::-1])
                         + data[at + 300:])
        with wave.open(self.path("a.wav")) as w:
            self.assertEqual(w.readframes(50), b"".join(frames[::-1]))
        r = run("--format=wav", "-n", "--reverse", self.path("a.wav"))
        self.assertIn(b"format: wav: the data chunk's 300 bytes at byte %d, "
                      b"50 frames of 6 bytes (the block align)\n" % at,
                      r.stdout)
        self.assertIn(b"chunk 'LIST' at byte %d, 17 bytes\n" % (at + 300),
                      r.stdout)

    def test_bytes_after_the_last_whole_record_are_said_once(self):
        with open(self.path("d"), "wb") as f:
            f.write(bytes(range(23)))
        line = (b"keldoran-reorder: %s: %%s after the last whole record, "
                b"which stay as they are\n" % self.path("d").encode())
        cases = [
            # arguments, what standard error says first
            (["-r", "4", "-q"], line % b"3 bytes"),
            (["-r", "4", "-n"], line % b"3 bytes"),
            (["-r", "5", "-H", "2"], line % b"1 byte"),
            (["-r", "4", "-H", "3"], b""),
            (["-r", "4", "--records=2"], b""),
            # a record size past the file's end: no record at all
            (["-r", "30", "-H", "2"],
             b"keldoran-reorder: %s: 21 bytes after the header, fewer than "
             b"one record of 30 bytes: no whole record, and they stay as "
             b"they are\n" % self.path("d").encode()),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = run(*args, "--reverse", self.path("d"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, said)

    def test_dry_run_shows_the_layout_taken_from_the_file(self):
        before = self.fixture("fields_v3.npy")
        r = run("--format=npy", "-n", "-k", "ünits", "-k", "time:desc",
                self.path("fields_v3.npy"))
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[:11], [
            "format: npy 3.0: a header of 256 bytes, 7 records of 29 bytes",
            "field 'user': bytes 0 to 3, <u4: key type u32le",
            "field 'time': bytes 4 to 11, <i8: key type i64le",
            "field 'tag': bytes 12 to 14, |S3: key type bytes",
            "field 'level': bytes 15 to 16, >i2: key type i16be",
            "field 'ünits': bytes 17 to 18, <u2: key type u16le",
            "field 'z': bytes 19 to 26, <c8: complex numbers have no key type",
            "field '2nd': bytes 27 to 27, |u1: key type u8",
            "field 'a:b': bytes 28 to 28, |u1: key type u8",
            "sort key 'ünits': 17:2:u16le",
            "sort key 'time:desc': 4:8:i64le:desc"])
        self.assertEqual(self.now("fields_v3.npy"), before)

    def test_layouts_refused_leave_the_file_as_it_was(self):
        v1 = "fields_v1.npy"
        cases = [
            # arguments, file, status, standard error after the file's name
            (["--format=npy", "-r", "28"], v1, 1, "-r 28 disagrees with the "
             "file's npy header: its records are 29 bytes"),
            (["--format=npy", "-H", "128"], v1, 1, "-H 128 disagrees with the "
             "file's npy header: its header is 256 bytes"),
            (["--format=npy", "--records=6"], v1, 1, "--records=6 disagrees "
             "with the file's npy header: it holds 7 records"),
            (["--format=wav"], v1, 1, "is not a RIFF WAVE file"),
            (["--format=npy"], "fortran.npy", 1, "holds its array in Fortran "
             "order, whose records are not one after another"),
            (["--format=npy"], "objects.npy", 1, "its dtype holds Python "
             "objects, which the file keeps as a pickle rather than as "
             "records"),
            (["--format=npy", "-k", "user", "-k", "z"], v1, 1, "sort key 'z' "
             "is a field of type <c8: complex numbers have no key type"),
            (["--format=npy", "-k", "users"], v1, 1, "sort key 'users' names "
             "no field of the file's dtype"),
            (["--format=npy", "-k", "0:30"], v1, 1, "sort key 0:30 reaches "
             "past the end of a record of 29 bytes"),
        ]
        for args, name, status, said in cases:
            with self.subTest(args=args, name=name):
                before = self.fixture(name)
                r = run(*args, "--reverse", self.path(name))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr.decode(), "keldoran-reorder: %s: %s; "
                                 "nothing was written\n" % (self.path(name),
                                                             said))
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.now(name), before)
        # Wrong use: judged before the file is opened.
        for args, said in [
                (["-r", "29", "-k", "user"], "sort key 'user' names a field, "
                 "and only --format=npy gives fields"),
                (["--format=wav", "-k", "user"], "sort key 'user' names a "
                 "field, and only --format=npy gives fields"),
                (["--format=tar"], "invalid format 'tar': it is neither npy "
                 "nor wav")]:
            with self.subTest(args=args):
                r = run(*args, "--reverse", self.path(v1))
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.decode().splitlines()[0],
                                 "keldoran-reorder: " + said)


if __name__ == "__main__":
    # numpy from /usr/bin/python3 when the interpreter running the test has
    # none; without it, the cases that need it are skipped.
    if numpy is None and sys.executable != "/usr/bin/python3" and \
            os.path.exists("/usr/bin/python3") and \
            subprocess.run(["/usr/bin/python3", "-c", "import numpy"],
                           capture_output=True).returncode == 0:
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()

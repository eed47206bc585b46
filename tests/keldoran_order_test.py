#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keldoran-order with keldoran: the file ends in the order.

Usage: keldoran_order_test.py KELDORAN
"""
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "src", "order", "keldoran-order")
EXAMPLE = os.path.join(HERE, "..", "examples", "records.dat")
KELDORAN = None  # set from the command line


class KeldoranOrder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="keldoran-order-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_script(self, *args, stdin=b"", **kwargs):
        """Runs the script in the temporary directory; bytes in and out."""
        return subprocess.run([sys.executable, SCRIPT] + list(args),
                              input=stdin, capture_output=True, cwd=self.dir,
                              **kwargs)

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def listing(self):
        return sorted(os.listdir(self.dir))

    def reorder(self, data, header, recsize, order):
        """Runs the script, then keldoran once with each list it writes;
        returns the data file afterwards and the lists' sizes."""
        path = os.path.join(self.dir, "data")
        with open(path, "wb") as f:
            f.write(data)
        order_path = os.path.join(self.dir, "order")
        with open(order_path, "w") as f:
            f.write("".join("%d\n" % n for n in order))
        self.runs = getattr(self, "runs", 0) + 1  # a new prefix each run
        lists = subprocess.run(
            [sys.executable, SCRIPT, order_path,
             os.path.join(self.dir, "swaps%d" % self.runs)],
            check=True, capture_output=True, text=True).stdout.split()
        sizes = []
        for name in lists:
            with open(name, "rb") as f:
                lines = f.read().split(b"\r\n")
            self.assertEqual(lines[-1], b"")  # every line ends in CR LF
            sizes.append(len(lines) - 1)
            run = subprocess.run([KELDORAN, str(recsize), path, name,
                                  str(header)], capture_output=True)
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (0, b"", b""))
        with open(path, "rb") as f:
            return f.read(), sizes

    def check(self, data, header, recsize, order):
        count = len(order)
        records = [data[header + n * recsize:header + (n + 1) * recsize]
                   for n in range(count)]
        wanted = (data[:header] + b"".join(records[n] for n in order) +
                  data[header + count * recsize:])
        got, sizes = self.reorder(data, header, recsize, order)
        self.assertEqual(got, wanted)
        self.assertTrue(all(0 < n <= 1000 for n in sizes), sizes)
        # A cycle of k records takes k - 1 exchanges.
        seen, cycles = set(), 0
        for start in range(count):
            if start not in seen:
                cycles += 1
                n = start
                while n not in seen:
                    seen.add(n)
                    n = order[n]
        self.assertEqual(sum(sizes), count - cycles)
        return sizes

    def test_the_bundled_example(self):
        with open(EXAMPLE, "rb") as f:
            data = f.read()
        self.check(data, 16, 11, list(range(5, -1, -1)))
        self.check(data, 16, 11, random.Random(6).sample(range(6), 6))

    def test_3001_records_take_several_lists(self):
        rng = random.Random(3001)
        data = rng.randbytes(128 + 3001 * 16 + 7)
        self.assertEqual(self.check(data, 128, 16, list(range(3000, -1, -1))),
                         [1000, 500])
        self.assertEqual(len(self.check(data, 128, 16,
                                        rng.sample(range(3001), 3001))), 3)

    def test_refuses_what_is_no_order(self):
        cases = [
            # order file, the message after "keldoran-order: order"
            (b"0\n1\n1\n", b":3: record 1 named twice (first on line 2); "
             b"not named: 2"),
            (b"0\n2\n", b":2: no record 2 in an order of 2 lines (records 0 "
             b"to 1); not named: 1"),
            (b"0\n" + b"9" * 30 + b"\n", b":2: no record "
             b"99999999999999999999... in an order of 2 lines (records 0 to "
             b"1); not named: 1"),
            (b"1\n2\n3\n", b": names the records 1 to 3, but record numbers "
             b"count from 0: the first record is 0, the last 2"),
            (b"0\nx\n", b':2: not a record number: "x"'),
            (b"1\n-0\n", b':2: not a record number: "-0"'),
            (b"0 1\n", b':1: not a record number: "0 1"'),
            # only a blank last line is ignored
            (b"0\n\n1\n", b':2: not a record number: ""'),
            (b"1\n0\n\n\n", b':3: not a record number: ""'),
            # what a terminal would act on is shown escaped
            (b'0\n\x1b[2J"\\\xff\t\xc2\x85\xe2\x80\xaeok\n',
             b':2: not a record number: '
             b'"\\x1b[2J\\"\\\\\\xff\\t\\u0085\\u202eok"'),
            (b"0\n" + b"7" * 5000 + b"\n",
             b':2: not a record number: "' + b"7" * 60 + b'"...'),
            (b"", b": no record numbers"),
            (b"\n", b": no record numbers"),
            ("".join("%d\n" % n for n in range(3002)).encode(),
             b": more than 3001 lines; keldoran holds at most 3001 records"),
        ]
        for text, message in cases:
            with self.subTest(text=text[:40]):
                self.write("order", text)
                run = self.run_script("order", "swaps")
                self.assertEqual(
                    (run.returncode, run.stdout, run.stderr),
                    (1, b"", b"keldoran-order: order" + message + b"\n"))
                self.assertEqual(self.listing(), ["order"])

    def test_reads_the_ways_an_order_file_ends(self):
        for text in (b"1\n0\n", b"1\n0", b"1\r\n0\r\n", b" 1 \n\t0\n",
                     b"1\n0\n\n", b"1\n0\n \t\r\n", b"01\n00\n"):
            with self.subTest(text=text):
                self.write("order", text)
                run = self.run_script("order", "swaps")
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, b"swaps-1.txt\n", b""))
                self.assertEqual(self.read("swaps-1.txt"), b"0 1\r\n")
                os.remove(os.path.join(self.dir, "swaps-1.txt"))

    def test_reads_the_order_from_standard_input(self):
        run = self.run_script("-", "swaps", stdin=b"2\n0\n1\n")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, b"swaps-1.txt\n", b""))
        self.assertEqual(self.read("swaps-1.txt"), b"0 2\r\n1 2\r\n")
        run = self.run_script("-", "other", stdin=b"0\nx\n")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (1, b"", b'keldoran-order: -:2: not a record '
                          b'number: "x"\n'))
        self.assertEqual(self.listing(), ["swaps-1.txt"])

    def test_says_how_it_is_used(self):
        run = self.run_script("--help")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertTrue(run.stdout.startswith(
            b"usage: keldoran-order [-f] ORDER PREFIX\n"), run.stdout)
        self.assertIn(b"Exit status", run.stdout)
        with open(os.path.join(HERE, "..", "man", "keldoran-order.1")) as f:
            version = f.read().split('"keldoran ', 1)[1].split('"')[0]
        run = self.run_script("--version")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, b"keldoran-order %s\n" % version.encode(), b""))
        try_help = b"keldoran-order: Try 'keldoran-order --help' for more " \
                   b"information.\n"
        for args, message in (
                ([], b"missing operand"),
                (["order"], b'missing PREFIX after "order"'),
                (["order", "swaps", "extra"], b'extra operand "extra"'),
                (["-x", "order", "swaps"], b"option -x not recognized"),
                (["--bogus", "order", "swaps"],
                 b"option --bogus not recognized")):
            with self.subTest(args=args):
                run = self.run_script(*args)
                self.assertEqual(
                    (run.returncode, run.stdout, run.stderr),
                    (2, b"", b"keldoran-order: " + message + b"\n" +
                     try_help))
        self.assertEqual(self.listing(), [])

    def test_says_in_one_line_where_it_cannot_write(self):
        self.write("order", b"1\n0\n")
        self.write("file", b"")
        for args, message in (
                (["order", "missing/swaps"], b"cannot write the lists: "
                 b"missing: No such file or directory"),
                (["order", "file/swaps"],
                 b"cannot write the lists: file: Not a directory"),
                (["missing", "swaps"], b"missing: No such file or directory"),
                (["file/order", "swaps"], b"file/order: Not a directory")):
            with self.subTest(args=args):
                run = self.run_script(*args)
                self.assertEqual(
                    (run.returncode, run.stdout, run.stderr),
                    (1, b"", b"keldoran-order: " + message + b"\n"))
                self.assertEqual(self.listing(), ["file", "order"])
        if os.path.exists("/dev/full"):
            with open("/dev/full", "wb") as full:
                run = subprocess.run(
                    [sys.executable, SCRIPT, "order", "swaps"], cwd=self.dir,
                    stdout=full, stderr=subprocess.PIPE)
            self.assertEqual((run.returncode, run.stderr),
                             (1, b"keldoran-order: standard output: No space "
                              b"left on device\n"))

    def test_lists_of_an_earlier_run(self):
        # Two lists are to be written: 1500 exchanges.
        self.write("order", "".join(
            "%d\n" % n for n in range(2999, -1, -1)).encode())
        others = {"swaps-01.txt": b"o", "swaps-x.txt": b"o",
                  "swaps-1.txt.bak": b"o", "swaps2-1.txt": b"o"}
        cases = [
            # earlier files, -f, status, the message after "keldoran-order: "
            ({}, False, 0, b""),
            ({"swaps-1.txt": b"old"}, False, 1,
             b"swaps-1.txt exists; nothing written (-f replaces the lists of "
             b"an earlier run)\n"),
            ({"swaps-5.txt": b"old"}, False, 1,
             b"swaps-5.txt exists; nothing written (-f replaces the lists of "
             b"an earlier run)\n"),
            ({"swaps-1.txt": b"old", "swaps-2.txt": b"old",
              "swaps-3.txt": b"old", "swaps-10.txt": b"old"}, True, 0, b""),
            ({}, True, 0, b""),
        ]
        for earlier, force, status, message in cases:
            with self.subTest(earlier=sorted(earlier), force=force):
                for name in os.listdir(self.dir):
                    if name != "order":
                        os.remove(os.path.join(self.dir, name))
                for name, data in list(others.items()) + list(earlier.items()):
                    self.write(name, data)
                run = self.run_script(*(["-f"] if force else []) +
                                      ["order", "swaps"])
                stderr = b"keldoran-order: " + message if message else b""
                if status == 0:
                    self.assertEqual(
                        (run.returncode, run.stdout, run.stderr),
                        (0, b"swaps-1.txt\nswaps-2.txt\n", b""))
                    self.assertEqual(self.listing(), sorted(
                        ["order", "swaps-1.txt", "swaps-2.txt"] +
                        list(others)))
                    self.assertEqual(self.read("swaps-2.txt").count(b"\r\n"),
                                     500)
                else:
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (1, b"", stderr))
                    self.assertEqual(self.listing(), sorted(
                        ["order"] + list(others) + list(earlier)))
                    for name, data in earlier.items():
                        self.assertEqual(self.read(name), data)
                for name, data in others.items():
                    self.assertEqual(self.read(name), data)

    def test_never_writes_through_a_symlink(self):
        self.write("order", b"1\n0\n")
        self.write("precious", b"precious\n")
        os.utime(os.path.join(self.dir, "precious"), (1000000, 1000000))
        for target, force in (("precious", False), ("precious", True),
                              ("nowhere", False), ("nowhere", True)):
            with self.subTest(target=target, force=force):
                link = os.path.join(self.dir, "swaps-1.txt")
                os.symlink(target, link)
                run = self.run_script(*(["-f"] if force else []) +
                                      ["order", "swaps"])
                message = (b"swaps-1.txt is a symlink; nothing written, "
                           b"nothing replaced\n" if force else
                           b"swaps-1.txt exists; nothing written (-f replaces"
                           b" the lists of an earlier run)\n")
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (1, b"", b"keldoran-order: " + message))
                self.assertEqual(os.readlink(link), target)
                self.assertEqual(self.read("precious"), b"precious\n")
                self.assertEqual(
                    os.stat(os.path.join(self.dir, "precious")).st_mtime,
                    1000000)
                self.assertEqual(self.listing(),
                                 ["order", "precious", "swaps-1.txt"])
                os.remove(link)

    def test_writes_all_lists_or_none(self):
        # 3001 records: a cycle of places 0 to 1000 (1000 exchanges of short
        # numbers) and 1000 exchanged pairs above it (longer numbers), so
        # the second list is the larger; a limit on the size of a file lets
        # the first be written and not the second.
        order = list(range(1, 1001)) + [0]
        for n in range(1001, 3001, 2):
            order += [n + 1, n]
        self.write("order", "".join("%d\n" % n for n in order).encode())
        run = self.run_script("order", "big")
        self.assertEqual(run.returncode, 0, run.stderr)
        first, second = (len(self.read("big-%d.txt" % n)) for n in (1, 2))
        self.assertLess(first, second)
        limit = (first + second) // 2

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        for force in (False, True):
            with self.subTest(force=force):
                run = self.run_script(*(["-f"] if force else []) +
                                      ["order", "swaps"],
                                      preexec_fn=limit_file_size)
                self.assertEqual(
                    (run.returncode, run.stdout, run.stderr),
                    (1, b"", b"keldoran-order: swaps-2.txt: File too large; "
                     + (b"the new lists are removed\n" if force else
                        b"no list written\n")))
                self.assertEqual(self.listing(),
                                 ["big-1.txt", "big-2.txt", "order"])

    def test_refuses_another_users_file(self):
        # As uid 65534 in a sticky directory where root, the other user,
        # has planted a file and a symlink to the user's own file.
        setpriv = shutil.which("setpriv")
        if os.geteuid() != 0 or setpriv is None:
            self.skipTest("needs root and setpriv, to plant another user's "
                          "files and run as uid 65534")
        python = shutil.which("python3", path=os.defpath)
        if python is None:
            self.skipTest("no python3 in %s for uid 65534 to run" %
                          os.defpath)
        os.chmod(self.dir, 0o755)
        script = os.path.join(self.dir, "keldoran-order")
        shutil.copy(SCRIPT, script)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        closed = os.path.join(self.dir, "closed")
        os.mkdir(closed, 0o755)

        def as_user(*args):
            return subprocess.run(
                [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                 python, script] + list(args),
                capture_output=True, cwd=shared)

        run = as_user("--help")
        if run.returncode != 0:
            self.skipTest("uid 65534 cannot run the script: %r" % run.stderr)
        order = os.path.join(shared, "order")
        precious = os.path.join(shared, "precious")
        for path, data in ((order, b"1\n0\n"), (precious, b"precious\n")):
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, 65534, 65534)
        cases = [
            # planted by root: a symlink to the user's file, root's own file
            ("symlink", False, b"swaps-1.txt exists; nothing written (-f "
             b"replaces the lists of an earlier run)"),
            ("symlink", True, b"swaps-1.txt is a symlink; nothing written, "
             b"nothing replaced"),
            ("file", False, b"swaps-1.txt exists; nothing written (-f "
             b"replaces the lists of an earlier run)"),
            ("file", True, b"swaps-1.txt belongs to another user; nothing "
             b"written, nothing replaced"),
        ]
        planted = os.path.join(shared, "swaps-1.txt")
        for kind, force, message in cases:
            with self.subTest(kind=kind, force=force):
                if kind == "symlink":
                    os.symlink(precious, planted)
                else:
                    with open(planted, "wb") as f:
                        f.write(b"root's\n")
                run = as_user(*(["-f"] if force else []) + ["order", "swaps"])
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (1, b"", b"keldoran-order: " + message +
                                  b"\n"))
                with open(precious, "rb") as f:
                    self.assertEqual(f.read(), b"precious\n")
                with open(planted, "rb") as f:
                    self.assertEqual(f.read(), b"precious\n"
                                     if kind == "symlink" else b"root's\n")
                self.assertEqual(sorted(os.listdir(shared)),
                                 ["order", "precious", "swaps-1.txt"])
                os.remove(planted)
        run = as_user("order", os.path.join(closed, "swaps"))
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (1, b"", b"keldoran-order: %s: Permission denied; "
                          b"no list written\n" %
                          os.path.join(closed, "swaps-1.txt").encode()))
        self.assertEqual(os.listdir(closed), [])
        run = as_user("order", "swaps")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, b"swaps-1.txt\n", b""))
        self.assertEqual(os.stat(planted).st_uid, 65534)


if __name__ == "__main__":
    KELDORAN = os.path.abspath(sys.argv.pop(1))
    unittest.main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keldoran-order with keldoran: the file ends in the order.

Usage: keldoran_order_test.py KELDORAN
"""
import os
import random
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

    def reorder(self, data, header, recsize, order):
        """Runs the script, then keldoran once with each list it writes;
        returns the data file afterwards and the lists' sizes."""
        path = os.path.join(self.dir, "data")
        with open(path, "wb") as f:
            f.write(data)
        order_path = os.path.join(self.dir, "order")
        with open(order_path, "w") as f:
            f.write("".join("%d\n" % n for n in order))
        lists = subprocess.run(
            [sys.executable, SCRIPT, order_path, os.path.join(self.dir, "swaps")],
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
        order_path = os.path.join(self.dir, "order")
        for text in ("0\n1\n1\n", "0\n2\n", "0\nx\n", "1\n-0\n", ""):
            with open(order_path, "w") as f:
                f.write(text)
            run = subprocess.run(
                [sys.executable, SCRIPT, order_path,
                 os.path.join(self.dir, "swaps")],
                capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, text)
            self.assertEqual(run.stdout, "", text)
            self.assertTrue(run.stderr.startswith("keldoran-order: " +
                                                  order_path), run.stderr)
            self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
            self.assertEqual(os.listdir(self.dir), ["order"])

    def test_says_how_it_is_used(self):
        run = subprocess.run([sys.executable, SCRIPT, "--help"],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertIn("usage: keldoran-order ORDER PREFIX", run.stdout)
        self.assertIn("Exit status", run.stdout)
        run = subprocess.run([sys.executable, SCRIPT, "order"],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(run.stderr, "usage: keldoran-order ORDER PREFIX\n")


if __name__ == "__main__":
    KELDORAN = os.path.abspath(sys.argv.pop(1))
    unittest.main()

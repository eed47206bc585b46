#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of keldoran-reorder against its design floor and careful
scripts, on 1,000,000 records of 64 bytes after a 128-byte header, and its
sorts against a careful numpy script on 5,000,000 such records (--keys N
another count; 0 leaves them out).

Each command runs on a fresh, synced copy of the input, the commands in
turn round after round; the medians and their ratios are printed against
the goals, then the scale (16,000,000 records, with --scale) and the
peak memory. The numpy peer needs /usr/bin/python3 with numpy (Debian:
python3-numpy); without it that goal is left out.

Usage: bench/reorder_bench.py [--runs N] [--dir DIR] [--scale] [--keys N]
                              [path of keldoran-reorder]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RECSIZE, HEADER = 64, 128


def make_case(directory, name, count, seed):
    rng = random.Random(seed)
    path = os.path.join(directory, name + ".dat")
    with open(path, "wb") as out:
        out.write(rng.randbytes(HEADER))
        left = count * RECSIZE
        while left > 0:
            n = min(left, 1 << 24)
            out.write(rng.randbytes(n))
            left -= n
    return path


def write_lines(path, numbers):
    with open(path, "w") as out:
        for start in range(0, len(numbers), 1 << 16):
            out.write("".join("%d\n" % n for n in numbers[start:start + (1 << 16)]))


# A user's file was last changed well before the run: a copy made just
# now is aged past the file clock's tick (a few ms; a whole second where
# the times hold whole seconds) before the run, so that its times vouch
# for it and the run does not compare its bytes instead.
AGE_SECONDS = 0.05


def fresh_copy(pristine, work):
    shutil.copyfile(pristine, work)
    with open(work, "rb+") as f:
        os.fsync(f.fileno())
    time.sleep(AGE_SECONDS)


def timed(command, pristine, work):
    """Seconds one run takes on a fresh copy, and its peak memory in KiB."""
    fresh_copy(pristine, work)
    # The peak of a child forked from this large process would count the
    # pages it inherited; time(1) forks from a small one.
    peak_file = work + ".peak"
    wrapped = (["/usr/bin/time", "-f", "%M", "-o", peak_file] + command
               if os.path.exists("/usr/bin/time") else command)
    start = time.perf_counter()
    child = subprocess.run(wrapped, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if child.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (child.returncode, " ".join(command),
                                         child.stderr.decode(errors="replace")))
    peak = 0
    if os.path.exists(peak_file):
        with open(peak_file) as f:
            peak = int(f.read().split()[-1])
        os.remove(peak_file)
    return seconds, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir")
    parser.add_argument("--scale", action="store_true")
    parser.add_argument("--keys", type=int, default=5000000)
    parser.add_argument("program", nargs="?", default="build/keldoran-reorder")
    o = parser.parse_args()
    program = os.path.abspath(o.program)
    directory = tempfile.mkdtemp(prefix="keldoran-reorder-bench-", dir=o.dir)
    try:
        floor = os.path.join(directory, "reorder_floor")
        subprocess.run(["cc", "-O2", "-o", floor,
                        os.path.join(HERE, "reorder_floor.c")], check=True)
        count = 1000000
        print("generating cases in", directory)
        pristine = make_case(directory, "million", count, "million")
        work = os.path.join(directory, "work.dat")
        rng = random.Random(1)
        perm = list(range(count))
        rng.shuffle(perm)
        perm_file = os.path.join(directory, "perm.txt")
        write_lines(perm_file, perm)
        pairs = [(rng.randrange(count), rng.randrange(count))
                 for _ in range(5000)]
        pairs_file = os.path.join(directory, "pairs.txt")
        with open(pairs_file, "w") as out:
            out.write("".join("%d %d\n" % p for p in pairs))
        paired = list(range(count))
        for a, b in pairs:
            paired[a], paired[b] = paired[b], paired[a]
        paired_file = os.path.join(directory, "paired.txt")
        write_lines(paired_file, paired)
        common = [program, "-q", "-r", str(RECSIZE), "-H", str(HEADER)]
        safe = [sys.executable, os.path.join(HERE, "reorder_safe.py"),
                str(RECSIZE), str(HEADER), work]
        commands = {
            "permutation": common + ["-o", perm_file, work],
            "permutation floor": [floor, str(RECSIZE), str(HEADER), work,
                                  perm_file],
            "permutation script": safe + [perm_file],
            "pairs": common + ["-s", pairs_file, work],
            "pairs floor": [floor, str(RECSIZE), str(HEADER), work,
                            paired_file],
            "pairs script": safe + [paired_file],
            "sort": common + ["-k", "0:8:u64le", work],
        }
        numpy_ok = subprocess.run(["/usr/bin/python3", "-c", "import numpy"],
                                  capture_output=True).returncode == 0
        numpy_script = ["/usr/bin/python3",
                        os.path.join(HERE, "reorder_numpy.py"), str(RECSIZE),
                        str(HEADER)]
        if numpy_ok:
            commands["sort numpy"] = numpy_script + [work]
        files = {name: (pristine, work) for name in commands}
        # The sorts on many records: a u32 whose values repeat (its two
        # high bytes are 0) and then another, a 16-byte key, and the single
        # integer key, each beside numpy on the same fields.
        sorts = []
        if o.keys > 0 and numpy_ok:
            keyed = make_case(directory, "keys", o.keys, "keys")
            with open(keyed, "r+b") as f:
                data = bytearray(f.read())
                for at in (2, 3):
                    data[HEADER + at::RECSIZE] = bytes(o.keys)
                f.seek(0)
                f.write(data)
                del data
            keyed_work = os.path.join(directory, "keys-work.dat")
            sorts = [("two u32 keys", ["-k", "0:4:u32le", "-k", "4:4:u32le"],
                      ["0:<u4", "4:<u4"]),
                     ("bytes 16", ["-k", "8:16"], ["8:S16"]),
                     ("one u64 key", ["-k", "8:8:u64le"], ["8:<u8"])]
            for name, keys, fields in sorts:
                commands[name] = common + keys + [keyed_work]
                commands[name + " numpy"] = numpy_script + [keyed_work] + fields
                files[name] = files[name + " numpy"] = (keyed, keyed_work)
        # The outputs agree before anything is timed.
        results = {}
        for name in ("permutation", "permutation floor", "permutation script"):
            fresh_copy(pristine, work)
            subprocess.run(commands[name], check=True, stdout=subprocess.DEVNULL)
            with open(work, "rb") as f:
                results[name] = f.read()
        if len(set(results.values())) != 1:
            sys.exit("the outputs differ")
        for name, _, _ in sorts:
            outputs = set()
            for run in (name, name + " numpy"):
                fresh_copy(*files[run])
                subprocess.run(commands[run], check=True,
                               stdout=subprocess.DEVNULL)
                with open(files[run][1], "rb") as f:
                    outputs.add(hash(f.read()))
            if len(outputs) != 1:
                sys.exit("the outputs of %s differ from numpy's" % name)
        times = {name: [] for name in commands}
        peaks = {name: 0 for name in commands}
        for r in range(o.runs):
            print("round %d of %d" % (r + 1, o.runs))
            for name, command in commands.items():
                seconds, peak = timed(command, *files[name])
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)
        median = {name: statistics.median(t) for name, t in times.items()}
        print()
        print("%-24s %10s %10s" % ("command", "median ms", "peak KiB"))
        for name in commands:
            print("%-24s %10.1f %10d" % (name, median[name] * 1000, peaks[name]))
        goals = [("permutation", "permutation floor", 1.15),
                 ("permutation", "permutation script", 0.50),
                 ("pairs", "pairs floor", 1.15),
                 ("pairs", "pairs script", 0.40)]
        if numpy_ok:
            goals.append(("sort", "sort numpy", 0.70))
        # A single key is to keep the ratio it had when these cases came:
        # 0.92 on the bench machine.
        for name, _, _ in sorts:
            goals.append((name, name + " numpy",
                          0.92 if name == "one u64 key" else 0.80))
        print()
        met = 0
        for a, b, goal in goals:
            ratio = median[a] / median[b]
            ok = ratio <= goal
            met += ok
            print("%-46s %5.2f  <= %.2f %s" % (a + " / " + b, ratio, goal,
                                                 "met" if ok else "MISSED"))
        if not numpy_ok:
            print("sort / sort numpy: left out, no numpy for /usr/bin/python3")
        if o.scale:
            big_count = 16000000
            big = make_case(directory, "sixteen", big_count, "sixteen")
            big_perm = list(range(big_count))
            rng.shuffle(big_perm)
            big_perm_file = os.path.join(directory, "big-perm.txt")
            write_lines(big_perm_file, big_perm)
            del big_perm
            big_work = os.path.join(directory, "big-work.dat")
            seconds, peak = timed(common + ["-o", big_perm_file, big_work],
                                  big, big_work)
            per_small = median["permutation"] / count
            per_big = seconds / big_count
            scale = per_big / per_small
            bound = (64 << 20) + 16 * big_count
            print("%-40s %5.2f  <= 1.50 %s" % (
                "time a record, 16M / 1M", scale,
                "met" if scale <= 1.5 else "MISSED"))
            print("peak memory, 16M: %d KiB, bound %d KiB %s" % (
                peak, bound // 1024, "met" if peak * 1024 <= bound else
                "MISSED"))
            goals += [None, None]
            met += (scale <= 1.5) + (peak * 1024 <= bound)
        print()
        print("%d of %d goals met" % (met, len(goals)))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of keldoran-reorder in steps of the default journal size
(64 MiB of old bytes) against the floors of a write-back journaled in one
run and in steps: the reversal of 16,777,216 records of 4 bytes after a
44-byte header, also against a crash-safe numpy script (read, reverse,
write a new file, sync it, rename it over the old one, sync the
directory), and a random permutation of 33,554,432 records of 64 bytes
(2 GiB).

Each command runs on a fresh, synced copy of the input, aged past the file
clock's tick as a user's file is, the commands in turn round after round;
before anything is timed, the program and the run floor must leave the
same bytes. Printed: each command's median, and the median of the ratios
within a round. Needs cc and numpy for /usr/bin/python3.

Usage: bench/steps_bench.py [--runs N] [--dir DIR] [--small]
                            [--only reverse|permutation]
                            path-of-keldoran-reorder
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOM = 64 << 20


def build(directory):
    out = {}
    for name in ("run_floor", "step_floor"):
        out[name] = os.path.join(directory, name)
        subprocess.run(["cc", "-O2", "-o", out[name],
                        os.path.join(HERE, name + ".c")], check=True)
    return out


def make_case(directory, name, header, count, recsize, permute):
    """A data file of random bytes, and for a permutation its order file,
    made by numpy."""
    path = os.path.join(directory, name + ".dat")
    order = os.path.join(directory, name + ".order") if permute else ""
    script = """
import numpy, sys
path, order, header, count, recsize = sys.argv[1:6]
header, count, recsize = int(header), int(count), int(recsize)
rng = numpy.random.default_rng(7)
with open(path, "wb") as out:
    out.write(rng.bytes(header))
    left = count * recsize
    while left > 0:
        n = min(left, 1 << 26)
        out.write(rng.bytes(n))
        left -= n
if order:
    perm = rng.permutation(count)
    with open(order, "w") as out:
        for start in range(0, count, 1 << 20):
            piece = perm[start:start + (1 << 20)]
            out.write("\\n".join(map(str, piece.tolist())) + "\\n")
"""
    subprocess.run(["/usr/bin/python3", "-c", script, path, order,
                    str(header), str(count), str(recsize)], check=True)
    return path, order


# A reversal done as a careful numpy user does it, crash-safe.
NUMPY_REVERSE = """
import numpy, os, sys
path, header, recsize = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "rb") as f:
    data = f.read()
count = (len(data) - header) // recsize
end = header + count * recsize
area = numpy.frombuffer(data, numpy.uint8, count * recsize, header)
rows = area.reshape(count, recsize)[::-1]
temporary = path + ".safe-new"
with open(temporary, "wb") as out:
    out.write(data[:header])
    out.write(rows.tobytes())
    out.write(data[end:])
    out.flush()
    os.fsync(out.fileno())
os.rename(temporary, path)
folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
os.fsync(folder)
os.close(folder)
"""


def fresh_copy(pristine, work):
    shutil.copyfile(pristine, work)
    with open(work, "rb+") as f:
        os.fsync(f.fileno())
    time.sleep(0.05)  # past the file clock's tick


def timed(command, pristine, work):
    fresh_copy(pristine, work)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(1 << 24)
            if not piece:
                return h.hexdigest()
            h.update(piece)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir")
    parser.add_argument("--only", choices=("reverse", "permutation"))
    parser.add_argument("--small", action="store_true",
                        help="a permutation of 1,048,576 records instead")
    parser.add_argument("program")
    o = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="keldoran-steps-bench-", dir=o.dir)
    try:
        tools = build(directory)
        work = os.path.join(directory, "work.dat")
        perm_count = 1 << 20 if o.small else 33554432
        print("generating cases in", directory, flush=True)
        shapes = {"reverse": ("reverse", 44, 16777216, 4, False),
                  "permutation": ("perm", 128, perm_count, 64, True)}
        for case, (name, header, count, recsize, permute) in shapes.items():
            if o.only and case != o.only:
                continue
            pristine, order = make_case(directory, name, header, count,
                                        recsize, permute)
            how = order or "--reverse"
            common = [str(recsize), str(header), work, how]
            commands = {
                "step floor": [tools["step_floor"]] + common + [str(ROOM)],
                "run floor": [tools["run_floor"]] + common,
            }
            commands["program"] = [
                o.program, "-q", "-r", str(recsize), "-H", str(header)
            ] + (["-o", order] if order else ["--reverse"]) + [work]
            if not order:
                commands["numpy"] = [
                    "/usr/bin/python3", "-c", NUMPY_REVERSE, work,
                    str(header), str(recsize)
                ]
            sums = {}
            for name in commands:
                if name == "step floor":
                    continue
                fresh_copy(pristine, work)
                subprocess.run(commands[name], check=True,
                               stdout=subprocess.DEVNULL)
                sums[name] = digest(work)
            for name in sums:
                if sums[name] != sums["run floor"]:
                    sys.exit(case + ": " + name +
                             " leaves other bytes than the floor")
            times = {name: [] for name in commands}
            for _ in range(o.runs):
                for name, command in commands.items():
                    times[name].append(timed(command, pristine, work))
            print(case)
            for name in commands:
                print("  %-11s median %.3f s  (%s)" % (
                    name, statistics.median(times[name]),
                    " ".join("%.3f" % t for t in times[name])))
            for floor in ("step floor", "run floor", "numpy"):
                if floor not in times:
                    continue
                ratios = [a / b for a, b in zip(times["program"], times[floor])]
                print("  program / %-10s median ratio %.2f" % (
                    floor, statistics.median(ratios)))
            sys.stdout.flush()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of keldoran against the practical limits of its job.

Generates deterministic cases, restores the input before every run, runs the
commands interleaved, and prints medians, ratios against the goals, the peak
memory and the request counts.

A "warm" command is timed right after an untimed run of itself, so that the
memory it takes is memory the machine has just used. On a virtual machine
that hands freed memory back to its host, a cold run pays for the host to
back every fresh page again; dd, which reuses one small buffer, never does.

Usage: bench/bench.py [--runs N] [--dir DIR] [--reorder KELDORAN_REORDER]
                      [path of keldoran]
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def make_case(directory, name, recsize, count, header, trailing, lines):
    data = os.path.join(directory, name + ".dat")
    rng = random.Random(name)
    with open(data, "wb") as out:
        out.write(rng.randbytes(header))
        for _ in range(count):
            out.write(rng.randbytes(recsize))
        out.write(rng.randbytes(trailing))
    swaps = os.path.join(directory, name + ".swaps")
    with open(swaps, "wb") as out:
        out.write(b"".join(line + b"\r\n" for line in lines))
    pristine = data + ".orig"
    shutil.copyfile(data, pristine)
    return {"data": data, "pristine": pristine, "swaps": swaps,
            "recsize": recsize, "header": header,
            "area": count * recsize}


def restore(case):
    # The copy is flushed before the timed run, so that run's sync pays for
    # its own writes only.
    shutil.copyfile(case["pristine"], case["data"])
    fd = os.open(case["data"], os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    return time.perf_counter() - start


def args_of(case):
    return [str(case["recsize"]), case["data"], case["swaps"],
            str(case["header"])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("keldoran", nargs="?",
                        default=os.path.join(HERE, "..", "build", "keldoran"))
    parser.add_argument("--runs", type=int, default=7,
                        help="runs of each command on the big case")
    parser.add_argument("--dir", help="where the cases go (a new temporary "
                        "directory by default)")
    parser.add_argument("--reorder", metavar="KELDORAN_REORDER",
                        help="then run bench/reorder_bench.py on this "
                        "keldoran-reorder, with as many runs")
    opts = parser.parse_args()
    keldoran = os.path.abspath(opts.keldoran)
    directory = opts.dir or tempfile.mkdtemp(prefix="keldoran-bench-")
    os.makedirs(directory, exist_ok=True)
    python = sys.executable
    naive = os.path.join(HERE, "naive.py")
    safe_peer = os.path.join(HERE, "safe_peer.py")
    # The journaled write-back's floor, built here with the system's C
    # compiler and xxHash.
    floor = os.path.join(directory, "journal_floor")
    subprocess.run(["cc", "-O2", "-o", floor,
                    os.path.join(HERE, "journal_floor.c"), "-lxxhash"],
                   check=True)

    rng = random.Random(1)
    big_pairs = []
    while len(big_pairs) < 1000:
        a, b = rng.randrange(3001), rng.randrange(3001)
        if a != b:
            big_pairs.append(b"%d %d" % (a, b))
    print("generating cases in", directory, flush=True)
    big = make_case(directory, "big", 65535, 3001, 128, 17, big_pairs)
    small = make_case(directory, "small", 100, 10, 0, 0,
                      [b"1 2", b"2 3", b"4 4", b"0 9"])
    skips = make_case(directory, "skips", 100, 10, 0, 0,
                      [b"3 3 skipped"] * 200000)
    # One pair on the big file: the records' own swap list, and the three dd
    # runs a shell user would make (record a out to a scratch file, b over
    # a, the scratch file over b, the last one synced).
    pair = make_case(directory, "pair", 65535, 3001, 128, 17, [b"0 3000"])
    at_a, at_b, size = 128, 128 + 3000 * 65535, 65535
    scratch = os.path.join(directory, "pair.tmp")
    three_dd = " && ".join([
        "dd if={d} of={t} bs=64K iflag=skip_bytes,count_bytes skip={a} "
        "count={n} status=none",
        "dd if={d} of={d} bs=64K iflag=skip_bytes,count_bytes skip={b} "
        "count={n} oflag=seek_bytes seek={a} conv=notrunc status=none",
        "dd if={t} of={d} bs=64K oflag=seek_bytes seek={b} "
        "conv=notrunc,fdatasync status=none",
    ]).format(d=pair["data"], t=scratch, a=at_a, b=at_b, n=size)

    # The big file with an empty list: nothing changes.
    empty = dict(big, swaps=os.path.join(directory, "empty.swaps"))
    open(empty["swaps"], "wb").close()

    meaning = {
        "keldoran big": "3001 records of 65535 bytes, 1000 pairs",
        "journal floor big": "the least a journaled write-back does, in C",
        "safe peer big": "a script writes the new file beside, syncs, renames",
        "keldoran big warm": "the same, right after an untimed run of it",
        "dd rewrite big": "dd copies the big file onto itself, synced",
        "python big": "a plain Python script does the big job",
        "python big warm": "the same, right after an untimed run of it",
        "keldoran small": "10 records of 100 bytes, 4 lines",
        "python small": "the Python script on the small case",
        "/bin/true": "starting a process that does nothing",
        "keldoran usage": "keldoran without parameters: start-up alone",
        "keldoran skips": "200,000 skipped lines on the small file",
        "keldoran one pair": "one pair on the big file",
        "three dd one pair": "three dd runs that exchange two records",
        "rewrite floor pair": "the least a full rewrite does, in C, one pair",
        "keldoran empty big": "an empty list on the big file",
    }
    commands = {
        "keldoran big": (big, [keldoran] + args_of(big)),
        "journal floor big": (big, [floor] + args_of(big)),
        "safe peer big": (big, [python, safe_peer] + args_of(big)),
        "keldoran big warm": (big, [keldoran] + args_of(big)),
        "dd rewrite big": (big, ["dd", "if=" + big["data"], "of=" + big["data"],
                                 "bs=1M", "conv=notrunc,fdatasync"]),
        "python big": (big, [python, naive] + args_of(big)),
        "python big warm": (big, [python, naive] + args_of(big)),
        "keldoran small": (small, [keldoran] + args_of(small)),
        "python small": (small, [python, naive] + args_of(small)),
        "/bin/true": (small, ["/bin/true"]),
        "keldoran usage": (small, [keldoran]),
        "keldoran skips": (skips, [keldoran] + args_of(skips)),
        "keldoran one pair": (pair, [keldoran] + args_of(pair)),
        "three dd one pair": (pair, ["sh", "-c", three_dd]),
        "rewrite floor pair": (pair, [floor] + args_of(pair) + ["rewrite"]),
        "keldoran empty big": (empty, [keldoran] + args_of(empty)),
    }
    runs = {name: (opts.runs if "big" in name or "pair" in name
                   else opts.runs * 5)
            for name in commands}
    times = {name: [] for name in commands}
    # Interleaved: one run of each command per round.
    rounds = max(runs.values())
    for round_ in range(rounds):
        print("round %d of %d" % (round_ + 1, rounds), flush=True)
        for name, (case, argv) in commands.items():
            if round_ < runs[name]:
                print("  round %d: %s" % (round_ + 1, name), flush=True)
                if name.endswith(" warm"):
                    # The same run right after an untimed one: its memory is
                    # still backed by the host, as on a busy machine.
                    restore(case)
                    timed(argv)
                restore(case)
                times[name].append(timed(argv))
    median = {name: statistics.median(t) for name, t in times.items()}

    print()
    print("%-18s %6s %12s  %s" % ("command", "runs", "median ms", "what it runs"))
    for name in commands:
        print("%-18s %6d %12.2f  %s" % (name, len(times[name]),
                                        median[name] * 1e3, meaning[name]))

    # Each goal row: label, top, bottom, goal (None: information only), and
    # what it asks.
    goals = [
        ("keldoran big / journal floor big", "keldoran big",
         "journal floor big", 1.1,
         "the crash-safe job costs little more than its least"),
        ("keldoran big / safe peer big", "keldoran big", "safe peer big", 0.7,
         "well below what a careful script pays for the same safety"),
        ("keldoran one pair / rewrite floor pair", "keldoran one pair",
         "rewrite floor pair", 0.5,
         "one pair costs well below rewriting the whole file"),
        # The journal's price: the old bytes of 2000 records are written
        # and synced before the new ones; dd and the script keep no copy.
        ("keldoran big / dd rewrite big", "keldoran big", "dd rewrite big",
         None, "against copying the file onto itself, with no journal"),
        ("keldoran big warm / dd rewrite", "keldoran big warm", "dd rewrite big",
         None, "the same, for a run right after one of itself"),
        ("keldoran big / python big", "keldoran big", "python big", None,
         "against a plain script that keeps no journal"),
        ("keldoran big warm / python warm", "keldoran big warm",
         "python big warm", None, "the same, both warm"),
        ("keldoran small / python small", "keldoran small", "python small", 0.2,
         "a small file costs a fifth of a script's start-up or less"),
        ("keldoran small / /bin/true", "keldoran small", "/bin/true", 1.5,
         "a small run costs at most half again a process's start"),
        ("keldoran usage / /bin/true", "keldoran usage", "/bin/true", 1.5,
         "start-up costs at most half again a process's start"),
        # keldoran reads every record of the file and journals the two it
        # writes; three dd runs touch two records, with no journal.
        ("keldoran one pair / three dd", "keldoran one pair",
         "three dd one pair", None, "one pair against three dd runs"),
    ]
    results = []  # (label, met)
    print()
    print("%-32s %7s %8s %-7s %s" % ("ratio", "value", "goal", "", "what it asks"))
    for label, top, bottom, goal, asks in goals:
        ratio = median[top] / median[bottom]
        if goal is None:
            print("%-32s %7.2f %8s %-7s %s" % (label, ratio, "-", "(info)", asks))
            continue
        met = ratio <= goal
        results.append((label, met))
        print("%-32s %7.2f %8s %-7s %s" % (label, ratio, "<= %.2f" % goal,
                                           "met" if met else "MISSED", asks))

    # Peak memory of the big case against its data area.
    restore(big)
    report = subprocess.run(["/usr/bin/time", "-f", "%M", keldoran] +
                            args_of(big), capture_output=True, text=True)
    peak_kib = int(report.stderr.strip().splitlines()[-1])
    area_kib = big["area"] / 1024
    peak_met = peak_kib - area_kib <= 2048
    results.append(("peak memory", peak_met))
    print()
    print("peak memory, big: %d KiB for a data area of %d KiB: %+.0f KiB "
          "(goal: at most +2048) %s" % (peak_kib, area_kib, peak_kib - area_kib,
                                        "met" if peak_met else "MISSED"))

    # The checksum's share of the big run, as the floor times its own sum.
    restore(big)
    report = subprocess.run([floor] + args_of(big), capture_output=True,
                            text=True)
    sum_ms = float(report.stderr.strip().splitlines()[-1])
    share = sum_ms / (median["keldoran big"] * 1e3)
    results.append(("checksum share", share <= 0.05))
    print("checksum, big: XXH3 over the journal takes %.1f ms, %.1f%% of the "
          "big run (goal: under 5%%) %s" % (sum_ms, share * 100,
                                           "met" if share <= 0.05 else
                                           "MISSED"))

    # An empty list writes nothing: the file's modification time stays.
    restore(empty)
    os.utime(empty["data"], (1000000000, 1000000000))
    subprocess.run([keldoran] + args_of(empty), check=False)
    kept = os.stat(empty["data"]).st_mtime == 1000000000
    journal_left = os.path.exists(empty["data"] + ".keldoran-journal")
    results.append(("empty list writes nothing", kept and not journal_left))
    print("empty list, big: the file's time %s, no journal left: %s %s" % (
        "kept" if kept else "CHANGED", "yes" if not journal_left else "NO",
        "met" if kept and not journal_left else "MISSED"))

    # System requests, counted by strace.
    if shutil.which("strace"):
        for name, case, records, lines in (("big", big, 3001, 1000),
                                           ("skips", skips, 10, 200000)):
            restore(case)
            out = os.path.join(directory, "strace.txt")
            subprocess.run(["strace", "-f", "-c", "-o", out, keldoran] +
                           args_of(case), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            calls = {}
            for line in open(out):
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$",
                             line)
                if m:
                    calls[m.group(2)] = int(m.group(1))
            print("requests, %s (%d records, %d list lines): read %d, write %d, "
                  "pwrite64 %d, lseek %d, sync_file_range %d, fsync %d, "
                  "fdatasync %d, mmap %d (info)" % (
                      name, records, lines, calls.get("read", 0),
                      calls.get("write", 0), calls.get("pwrite64", 0),
                      calls.get("lseek", 0),
                      calls.get("sync_file_range", 0), calls.get("fsync", 0),
                      calls.get("fdatasync", 0), calls.get("mmap", 0)))
    else:
        print("strace not found: request counts left out")
    if not opts.dir:
        shutil.rmtree(directory)
    missed = [label for label, met in results if not met]
    print()
    print("%d of %d goals met%s" % (
        len(results) - len(missed), len(results),
        "; missed: " + ", ".join(missed) if missed else ""))
    if opts.reorder:
        print()
        subprocess.run([sys.executable, os.path.join(HERE, "reorder_bench.py"),
                        "--runs", str(opts.runs), opts.reorder], check=True)


if __name__ == "__main__":
    main()

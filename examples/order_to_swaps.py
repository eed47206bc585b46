#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns a wanted order of records into keldoran swap lists.

The order file has one old record number on each line: line i (from 0)
names the record that is to end at place i. It must name each of the
records 0 to n-1 once, where n is its number of lines, at most 3001. The
exchanges that produce it are written as swap lists with CR LF line ends,
at most 1000 pairs each (the most keldoran takes in one run), to
PREFIX-1.txt, PREFIX-2.txt and so on; their names are printed, one a line,
in the order in which keldoran is to run with them, each list once.

Usage: order_to_swaps.py ORDER PREFIX
"""
import sys

MAX_RECORDS = 3001
MAX_SWAPS = 1000


def read_order(path):
    order = []
    with open(path, "rb") as f:
        for number, line in enumerate(f.read().splitlines(), start=1):
            word = line.strip()
            if not word.isdigit():
                sys.exit("%s:%d: not a record number: %r" % (path, number, line))
            order.append(int(word))
    if len(order) > MAX_RECORDS:
        sys.exit("%s: %d records; keldoran holds at most %d" %
                 (path, len(order), MAX_RECORDS))
    if sorted(order) != list(range(len(order))):
        seen, twice = set(), []
        for record in order:
            if record in seen:
                twice.append(record)
            seen.add(record)
        missing = sorted(set(range(len(order))) - seen)
        sys.exit("%s: not an order of records 0 to %d: %s" % (
            path, len(order) - 1,
            "; ".join(part for part in (
                "named twice: %s" % twice[:10] if twice else "",
                "missing: %s" % missing[:10] if missing else "") if part)))
    return order


def swaps_for(order):
    """The exchanges of places that take records 0..n-1 into order.

    Each cycle of k records takes k - 1 exchanges: place i takes its record
    from wherever it stands now, until every place holds its own.
    """
    holds = list(range(len(order)))  # place -> record there now
    place_of = list(range(len(order)))  # record -> its place now
    swaps = []
    for i, wanted in enumerate(order):
        j = place_of[wanted]
        if j == i:
            continue
        swaps.append((i, j))
        holds[i], holds[j] = holds[j], holds[i]
        place_of[holds[i]], place_of[holds[j]] = i, j
    return swaps


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    order_path, prefix = sys.argv[1:]
    swaps = swaps_for(read_order(order_path))
    for n, start in enumerate(range(0, len(swaps), MAX_SWAPS), start=1):
        name = "%s-%d.txt" % (prefix, n)
        with open(name, "wb") as out:
            out.write(b"".join(b"%d %d\r\n" % pair
                               for pair in swaps[start:start + MAX_SWAPS]))
        print(name)


if __name__ == "__main__":
    main()

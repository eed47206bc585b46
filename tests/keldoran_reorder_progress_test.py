#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keldoran-reorder's progress line, from the bytes a terminal or a pipe on
standard error receives.

Each run reverses a file behind an empty swap list read from standard
input, which is held open until the program has waited on it for over a
second: the run lasts more than a second on a machine of any speed. On a
terminal, ^S then holds the first line the program draws for a moment, so
that the stage lasts long enough for the next line to show a rate.

The stages before the journal are slowed instead by the fault library,
which holds one read of the data file.

Usage: keldoran_reorder_progress_test.py PATH-OF-KELDORAN-REORDER
           [PATH-OF-THE-FAULT-LIBRARY]
"""
import concurrent.futures
import fcntl
import os
import pty
import re
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PROGRAM = None
FAULTS = None
# Records this large go to the journal and back one call each: hundreds of
# calls that could each draw, in a file of a few megabytes.
RECSIZE, COUNT = 64 << 10, 128
STAGE = rb"(reading|sorting|planning|journal|writing|syncing)"
NUMBERS = rb" +\d+%( \d+\.\d MB/s \d+ s left)?"
LINE = re.compile(rb"(keldoran-reorder: )?" + STAGE + rb"(" + NUMBERS + rb")?")
FULL = re.compile(rb"(keldoran-reorder: )?" + STAGE + rb" +\d+% \d+\.\d MB/s "
                  rb"\d+ s left")
LEADING = re.compile(rb"(keldoran-reorder: )?" + STAGE)
# A reversal's stages, each shown as it begins.
STAGES = [b"journal", b"syncing", b"writing", b"syncing"]


def system_call(pid):
    """The number and first argument of the call pid waits in, or None."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return None
    return tuple(fields[:2]) if len(fields) > 2 else None


def wait_for_call(p, call):
    """Waits until p waits in call, or has ended."""
    deadline = time.monotonic() + 60
    while p.poll() is None and system_call(p.pid) != call:
        if time.monotonic() > deadline:
            raise AssertionError("the program never waited in %s" % (call,))
        time.sleep(0.01)


def run(directory, name, args, columns=None, hold=True, late=b""):
    """Runs the program on a file of its own, standard error on a terminal
    of that many columns or on a pipe, standard input held open for over a
    second or not at all, then given late. Gives the bytes standard error
    received, the seconds from the end of standard input to the end of the
    run, the whole run's seconds and the exit status."""
    data = os.path.join(directory, name)
    # Records of distinct bytes: a slot given its own bytes is not written.
    pattern = bytes(range(256))
    with open(data, "wb") as f:
        for n in range(COUNT):
            f.write((pattern[n:] + pattern[:n]) * (RECSIZE // 256))
    stderr = subprocess.PIPE
    if columns:
        master, stderr = pty.openpty()
        fcntl.ioctl(stderr, termios.TIOCSWINSZ,
                    struct.pack("HHHH", 24, columns, 0, 0))
        attributes = termios.tcgetattr(stderr)
        attributes[0] |= termios.IXON
        termios.tcsetattr(stderr, termios.TCSANOW, attributes)
        if hold:
            os.write(master, b"\x13")  # ^S: the terminal takes no output
    command = [PROGRAM, "-r", str(RECSIZE), "--reverse", *args, data]
    if hold:
        command[-1:-1] = ["-s", "-"]
    started = time.monotonic()
    p = subprocess.Popen(command, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=stderr)
    if hold:
        # The run's clock starts before the swap list is read.
        wait_for_call(p, ("0", "0x0"))
        time.sleep(1.1)
    p.stdin.write(late)
    p.stdin.close()
    closed = time.monotonic()
    received = b""
    if columns:
        os.close(stderr)
        if hold:
            # Held in its first write, the stage lasts over a quarter
            # second.
            wait_for_call(p, ("1", "0x2"))
            time.sleep(0.3)
            os.write(master, b"\x11")  # ^Q
        while True:
            try:
                got = os.read(master, 1 << 16)
            except OSError:  # the terminal's last user is gone
                break
            if not got:
                break
            received += got
        os.close(master)
    else:
        received = p.stderr.read()
        p.stderr.close()
    status = p.wait()
    ended = time.monotonic()
    return received, ended - closed, ended - started, status


class Progress(unittest.TestCase):
    def setUp(self):
        try:
            with open("/proc/self/syscall"):
                pass
        except OSError as e:
            self.skipTest("cannot see where a process waits: %s" % e)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def check_lines(self, received, seconds, columns, stages=STAGES):
        """Checks that each line is drawn from the start of the row, within
        the terminal's columns, no more often than promised, that each
        stage is shown, and that the last write clears the line; gives the
        lines' text."""
        self.assertTrue(received.startswith(b"\r"), received[:80])
        self.assertTrue(received.endswith(b"\r\x1b[K"), received[-80:])
        self.assertNotIn(b"\n", received)
        lines = received.split(b"\r")[1:-1]
        self.assertTrue(lines, received)
        for line in lines:
            self.assertTrue(line.endswith(b"\x1b[K"), line)
            self.assertNotIn(b"\x1b", line[:-3])
            if columns:
                self.assertLess(len(line) - 3, columns, line)
        # At most four a second, and one at each change of stage; twice
        # that rate for a loaded machine.
        self.assertLessEqual(len(lines), len(stages) + 1 + 8 * seconds,
                             "%d lines in %.2f s" % (len(lines), seconds))
        texts = [line[:-3] for line in lines]
        shown = [LEADING.match(text).group(2) for text in texts]
        self.assertEqual([stage for n, stage in enumerate(shown)
                          if n == 0 or stage != shown[n - 1]], stages,
                         texts)
        return texts

    def test_draws_on_a_terminal_or_when_asked(self):
        cases = [
            # name, arguments, a terminal's columns or a pipe, drawn
            ("terminal", [], 48, True),
            ("narrow terminal", [], 12, True),
            ("terminal, --no-progress", ["--no-progress"], 48, False),
            ("pipe", [], None, False),
            ("pipe, --progress", ["--progress"], None, True),
        ]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(run, self.dir.name, "data%d" % n, args,
                                columns)
                    for n, (_, args, columns, _) in enumerate(cases)]
            results = [r.result() for r in runs]
        for (name, _, columns, drawn), result in zip(cases, results):
            with self.subTest(name):
                received, seconds, _, status = result
                self.assertEqual(status, 0)
                if not drawn:
                    self.assertEqual(received, b"")
                    continue
                lines = self.check_lines(received, seconds, columns)
                if name == "narrow terminal":
                    continue  # the lines are cut
                for line in lines:
                    self.assertTrue(LINE.fullmatch(line), line)
                if name == "terminal":
                    # 48 columns: too few for the program's name as well.
                    self.assertTrue(any(FULL.fullmatch(line)
                                        for line in lines), lines)

    def test_a_list_read_past_the_first_second_shows_the_reading(self):
        # Lines of the swap list that come late are read with the run past
        # its first second; a pipe has no size, so no figures.
        received, seconds, _, status = run(self.dir.name, "data",
                                           ["--progress"], late=b"0 0\n")
        self.assertEqual(status, 0)
        texts = self.check_lines(received, seconds, None,
                                 [b"reading"] + STAGES)
        self.assertEqual(texts[0], b"keldoran-reorder: reading")

    def test_a_run_under_a_second_draws_nothing(self):
        received, _, whole, status = run(self.dir.name, "data", [], 48,
                                         hold=False)
        self.assertEqual(status, 0)
        # Checked when the run, slowed by nothing, ends within the second.
        if whole < 1:
            self.assertEqual(received, b"")


class StagesBeforeTheJournal(unittest.TestCase):
    """A stage before the journal is drawn once it has lasted a second,
    with its own work's figure; one shorter is not, even past the run's
    first second."""

    def test_a_stage_is_drawn_only_past_its_own_first_second(self):
        if FAULTS is None:
            self.skipTest("no fault library given")
        cases = [
            # arguments, the read of the data file held, the lines' stages
            (["--reverse"], 2,
             [b"planning", b"journal", b"syncing", b"writing", b"syncing"]),
            (["-k", "0:1"], 2,
             [b"reading", b"journal", b"syncing", b"writing", b"syncing"]),
        ]
        for args, nth, stages in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as d:
                data = os.path.join(d, "data")
                with open(data, "wb") as f:
                    f.write(bytes(range(256)) * 400)
                # A sanitized build's runtime need not come first.
                env = dict(os.environ, LD_PRELOAD=FAULTS,
                           ASAN_OPTIONS="verify_asan_link_order=0",
                           KFAULT_CALL="read", KFAULT_PATH="data",
                           KFAULT_NTH=str(nth), KFAULT_DELAY_MS="1300")
                r = subprocess.run([PROGRAM, "--progress", "-q", "-r", "64",
                                    "-H", "5", *args, data], env=env,
                                   capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                said, _, drawn = r.stderr.partition(b"\n")
                self.assertTrue(said.endswith(b"after the last whole record, "
                                              b"which stay as they are"), said)
                texts = [line[:-3] for line in drawn.split(b"\r")[1:-1]]
                shown = [LEADING.match(text).group(2) for text in texts]
                self.assertEqual([stage for n, stage in enumerate(shown)
                                  if n == 0 or stage != shown[n - 1]], stages,
                                 texts)
                # The held read ends the stage's work: all of it is done.
                self.assertEqual(texts[0], b"keldoran-reorder: " + stages[0] +
                                 b" 100%")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        FAULTS = os.path.abspath(sys.argv.pop(1))
    unittest.main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The commands that the README, examples/README.md and the manual pages'
EXAMPLES show, run on copies of the bundled files, and their output
compared with the output shown.

The READMEs: each ```sh block runs in a fresh bash, in document order, in
one scratch tree that holds copies of examples/ and src/order/ and a
build/ of the programs under test. When a plain ``` block follows it, with
nothing but blank lines between, that is the output shown; otherwise the
block must print nothing. The manual pages: each .nf block of EXAMPLES
whose lines begin with "$ " is a transcript, run in a scratch directory
that holds copies of the files of examples/, the programs on PATH; the
lines after a "$ " line, up to the next, are its output. Blocks without
"$ " show no output and are not run.

Commands run on a terminal, as a reader runs them: standard output and
error in the order a reader sees them, a line end shown as one. In the
output shown, <directory>, <free bytes> and the other names of PLACEHOLDERS
stand for what differs from machine to machine or from build to build, and
match by pattern.

The README's set-up, install, package and benchmark commands are not run:
EXCLUDED names each, and each must match one block.

Usage: documented_commands_test.py SOURCE-DIR KELDORAN KELDORAN-CHECK
       KELDORAN-REORDER
"""
import difflib
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

PLACEHOLDERS = {
    "<directory>": r"/\S*",
    "<file>": r"/\S*",
    "<free bytes>": r"[0-9]+",
    "<place>": r"[0-9A-F]{4}:[0-9A-F]{4}",
    "<source line>": r"\S+:[0-9]+( \(discriminator [0-9]+\))?",
    "<arguments>": r".*",
}

# Blocks not run, by a piece of their text, and why.
EXCLUDED = {
    ("README.md", "apt-get install"): "set-up: installs the prerequisites",
    ("README.md", "cmake -S . -B build && cmake --build build -j && t="):
        "set-up: builds the programs",
    ("README.md", "ctest --test-dir build"): "set-up: builds and runs the tests",
    ("README.md", "cmake --install build"): "install and package",
    ("README.md", "apt install ./build-deb/"): "install: the package",
    ("README.md", "dpkg -x build-deb/"): "package: needs packaging/make-deb",
    ("README.md", "-DKELDORAN_TESTS=OFF"): "set-up: builds the programs alone",
    ("README.md", "python3 bench/bench.py"): "benchmark",
    ("README.md", "python3 bench/reorder_bench.py"): "benchmark",
    ("README.md", "python3 bench/steps_bench.py"): "benchmark",
}

# Blocks that name a source line from keldoran's debug information: not
# run on a build without it (a Release build), which cannot name one.
NEEDS_DEBUG_INFO = [("README.md", "addr2line -e build/keldoran")]

TIMEOUT = 60  # seconds a block may take


def readme_blocks(path):
    """The ```sh blocks of a README: (line, command, output or None)."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i] != "```sh":
            i += 1
            continue
        start = i + 1
        end = lines.index("```", start)
        command = "\n".join(lines[start:end])
        i = end + 1
        while i < len(lines) and lines[i] == "":
            i += 1
        output = None
        if i < len(lines) and lines[i] == "```":
            close = lines.index("```", i + 1)
            output = lines[i + 1:close]
            i = close + 1
        blocks.append((start, command, output))
    return blocks


ROFF = [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"),
        ("\\&", "")]


def unroff(text, where):
    out = ""
    while text:
        for escape, plain in ROFF:
            if text.startswith(escape):
                out += plain
                text = text[len(escape):]
                break
        else:
            if text[0] == "\\":
                raise ValueError("%s: an escape this test cannot read: %r"
                                 % (where, text[:4]))
            out += text[0]
            text = text[1:]
    return out


def manual_transcripts(path):
    """The transcripts of a manual's EXAMPLES: (line, [(command, output)])."""
    lines = open(path, encoding="utf-8").read().split("\n")
    inside = False
    transcripts = []
    for n, line in enumerate(lines, 1):
        if line.startswith(".SH"):
            inside = line == ".SH EXAMPLES"
        if not inside or line != ".nf":
            continue
        end = lines.index(".fi", n)
        block = lines[n:end]
        if not any(l.startswith("$ ") for l in block):
            continue
        steps = []
        for m, text in enumerate(block, n + 1):
            where = "%s:%d" % (os.path.basename(path), m)
            if text.startswith("."):
                raise ValueError("%s: a request inside a transcript" % where)
            text = unroff(text, where)
            if text.startswith("$ "):
                steps.append((text[2:], []))
            elif not steps:
                raise ValueError("%s: output before any command" % where)
            else:
                steps[-1][1].append(text)
        transcripts.append((n, steps))
    return transcripts


def matches(shown, actual):
    pattern = ""
    for piece in re.split("(<[a-z ]+>)", shown):
        if piece.startswith("<") and piece.endswith(">"):
            if piece not in PLACEHOLDERS:
                raise ValueError("unknown placeholder %s in %r" % (piece, shown))
            pattern += PLACEHOLDERS[piece]
        else:
            pattern += re.escape(piece)
    return re.fullmatch(pattern, actual) is not None


def run_on_terminal(command, cwd, env):
    """Runs command in bash on a terminal: its exit status and the lines it
    showed there."""
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST  # the bytes as written
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    p = subprocess.Popen(["bash", "--noprofile", "--norc", "-c", command],
                         cwd=cwd, env=env, stdin=slave, stdout=slave,
                         stderr=slave, start_new_session=True)
    os.close(slave)
    got = b""
    deadline = time.monotonic() + TIMEOUT
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.killpg(p.pid, signal.SIGKILL)
            got += b"\n[killed after %d s]" % TIMEOUT
            break
        ready, _, _ = select.select([master], [], [], left)
        if not ready:
            continue
        try:
            piece = os.read(master, 65536)
        except OSError:  # the terminal's last writer closed it
            break
        if not piece:
            break
        got += piece
    os.close(master)
    status = p.wait()
    text = got.decode("utf-8", "backslashreplace").replace("\r\n", "\n")
    # A progress line, drawn on a slow machine, is cleared before the run
    # ends: the terminal then shows nothing of it.
    text = re.sub("\r[^\r\n]*\x1b\\[K", "", text)
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return status, lines


def compare(where, command, shown, status, actual):
    """A failure message, or None when actual is what shown shows."""
    try:
        same = len(shown) == len(actual) and all(
            matches(s, a) for s, a in zip(shown, actual))
    except ValueError as e:
        return "%s: %s" % (where, e)
    if same:
        return None
    diff = "\n".join(difflib.unified_diff(shown, actual, "shown", "printed",
                                          lineterm=""))
    return ("%s: the output differs from the one shown\n"
            "command:\n%s\n"
            "shown:\n%s\n"
            "printed (exit status %d):\n%s\n"
            "difference:\n%s\n"
            % (where, indent(command), indent("\n".join(shown)), status,
               indent("\n".join(actual)), diff))


def indent(text):
    return "\n".join("    " + line for line in text.split("\n"))


def scratch_tree(source, programs, top):
    """A tree like the repository's root after the build, of copies."""
    shutil.copytree(os.path.join(source, "examples"),
                    os.path.join(top, "examples"))
    os.makedirs(os.path.join(top, "src"))
    shutil.copytree(os.path.join(source, "src", "order"),
                    os.path.join(top, "src", "order"))
    build = os.path.join(top, "build")
    os.makedirs(build)
    for name, path in programs.items():
        os.symlink(os.path.abspath(path), os.path.join(build, name))
    os.makedirs(os.path.join(top, "tmp"))


def environment(top, path_first=None):
    env = {
        "PATH": (path_first + ":" if path_first else "") +
                "/usr/local/bin:/usr/bin:/bin",
        "HOME": top,
        "TMPDIR": os.path.join(top, "tmp"),
        "LANG": "C.UTF-8",
        "TERM": "dumb",
    }
    return env


def has_debug_info(program):
    """Whether the program carries the debug information addr2line reads."""
    try:
        sections = subprocess.run(["readelf", "-S", "-W", program],
                                  capture_output=True, text=True).stdout
    except OSError:
        return False
    return ".debug_info" in sections


def check_readmes(source, programs, failures, excluded_seen):
    debug_info = has_debug_info(programs["keldoran"])
    with tempfile.TemporaryDirectory() as top:
        scratch_tree(source, programs, top)
        for readme in ("README.md", "examples/README.md"):
            for line, command, output in readme_blocks(
                    os.path.join(source, readme)):
                where = "%s:%d" % (readme, line)
                skip = [k for k in EXCLUDED
                        if k[0] == readme and k[1] in command]
                if skip:
                    excluded_seen.extend(skip)
                    continue
                if not debug_info and any(
                        k[0] == readme and k[1] in command
                        for k in NEEDS_DEBUG_INFO):
                    print("not run: %s: keldoran has no debug information"
                          % where)
                    continue
                status, actual = run_on_terminal(command, top,
                                                 environment(top))
                failure = compare(where, command, output or [], status,
                                  actual)
                if failure:
                    failures.append(failure)
        # The bundled files are as they came: the commands work on copies.
        for name in sorted(os.listdir(os.path.join(source, "examples"))):
            bundled = os.path.join(source, "examples", name)
            with open(bundled, "rb") as a, \
                    open(os.path.join(top, "examples", name), "rb") as b:
                if a.read() != b.read():
                    failures.append("examples/%s was changed by a command"
                                    % name)


def check_manuals(source, programs, failures):
    manuals = os.path.join(source, "man")
    for page in sorted(os.listdir(manuals)):
        try:
            transcripts = manual_transcripts(os.path.join(manuals, page))
        except ValueError as e:
            failures.append(str(e))
            continue
        for line, steps in transcripts:
            with tempfile.TemporaryDirectory() as top:
                scratch_tree(source, programs, top)
                work = os.path.join(top, "work")
                os.makedirs(work)
                for name in os.listdir(os.path.join(top, "examples")):
                    shutil.copy(os.path.join(top, "examples", name), work)
                os.symlink(os.path.join(top, "src", "order", "keldoran-order"),
                           os.path.join(top, "build", "keldoran-order"))
                env = environment(top, os.path.join(top, "build"))
                for command, shown in steps:
                    status, actual = run_on_terminal(command, work, env)
                    failure = compare("man/%s:%d" % (page, line), command,
                                      shown, status, actual)
                    if failure:
                        failures.append(failure)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source = sys.argv[1]
    programs = dict(zip(["keldoran", "keldoran-check", "keldoran-reorder"],
                        sys.argv[2:]))
    failures = []
    excluded_seen = []
    check_readmes(source, programs, failures, excluded_seen)
    check_manuals(source, programs, failures)
    for key, why in EXCLUDED.items():
        n = excluded_seen.count(key)
        if n != 1:
            failures.append("%s: %d blocks hold %r, excluded (%s): one was "
                            "to" % (key[0], n, key[1], why))
        else:
            print("not run: %s: %s (%s)" % (key[0], key[1], why))
    for failure in failures:
        print(failure)
    print("%d differences" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

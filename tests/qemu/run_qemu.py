#!/usr/bin/env python3
"""Boots OVMF headless in QEMU with EFI images on a FAT directory and checks the serial log.

The firmware boots to its built-in UEFI Shell, which runs startup.nsh from the
FAT directory (the harness answers the shell's "Press ESC" countdown with a
key so it starts at once). startup.nsh holds the given lines and ends with
`reset -s`, which powers the machine off.

The run passes when QEMU powered off by itself within the timeout, every
expected line appears exactly once and no line matches the failure pattern.
An expected line matches a console line that starts with it; one written
`re:<regex>` matches a console line the regex matches in full; one written
`absent:<line>` (either form after the colon) must match no line. Console lines
are normalised first: terminal escape sequences dropped, cursor positioning
taken as a line break, carriage returns removed, surrounding blanks stripped.

Exit status 0 on a pass, 1 on a failed check, 2 when the run could not start.
QEMU runs in its own process group, which is killed on every way out.
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

COUNTDOWN_PROMPT = "Press ESC in"
# Any key but ESC ends the shell's countdown and runs startup.nsh at once.
COUNTDOWN_KEY = b"\r"
# A console line holding the whole word FAIL fails the run.
FAIL_PATTERN = r"\bFAIL\b"

_CURSOR_MOVE = re.compile(r"\x1b\[[0-9;]*[Hf]|\x1b\[[0-9;]*J")
_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78cDEHM]")


def normalise(raw):
    """The console text as lines: escapes stripped, cursor moves as line breaks, no \\r."""
    text = raw.decode("utf-8", errors="replace") if isinstance(raw, bytes) else raw
    text = _CURSOR_MOVE.sub("\n", text)
    text = _ESCAPE.sub("", text)
    text = text.replace("\r", "\n")
    return [line.strip() for line in text.split("\n") if line.strip()]


def matches(expected, line):
    if expected.startswith("re:"):
        return re.fullmatch(expected[3:], line) is not None
    return line.startswith(expected)


def check_log(lines, expected, fail_pattern):
    """Every problem of the run's console lines, as messages; empty on a pass."""
    problems = []
    for want in expected:
        if want.startswith("absent:"):
            hits = [line for line in lines if matches(want[len("absent:"):], line)]
            if hits:
                problems.append("expected no line %r, found %d: %s" % (want, len(hits), " | ".join(hits)))
            continue
        hits = [line for line in lines if matches(want, line)]
        if len(hits) != 1:
            problems.append("expected exactly one line %r, found %d%s" %
                            (want, len(hits), ": " + " | ".join(hits) if hits else ""))
    failure = re.compile(fail_pattern)
    for line in lines:
        if failure.search(line):
            problems.append("failure reported: %r" % line)
    return problems


def read_expect_file(path):
    """Expected lines of a table file: one a line, '#' comments and blank lines ignored."""
    with open(path, encoding="utf-8") as handle:
        return [line.rstrip("\n") for line in handle if line.strip() and not line.lstrip().startswith("#")]


def expected_lines(inline, paths):
    """The expected lines of --expect, then those of each --expect-file."""
    expected = list(inline)
    for path in paths:
        expected += read_expect_file(path)
    return expected


def exit_problems(status, timeout):
    """How QEMU's end fails a run (status None: still running at the timeout), as messages."""
    if status is None:
        return ["QEMU did not power off within %g s" % timeout]
    if status != 0:
        return ["QEMU exited with status %d" % status]
    return []


def startup_script(lines):
    """startup.nsh: the given lines, then a power-off if the caller left it out."""
    lines = list(lines)
    if not lines or not lines[-1].strip().lower().startswith("reset"):
        lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


def run_qemu(command, timeout, log_path):
    """Runs QEMU, answers the countdown, returns (raw serial bytes, exit code or None on timeout)."""
    raw = bytearray()
    with open(log_path, "wb") if log_path else open(os.devnull, "wb") as log:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + timeout
            answered = False
            fd = process.stdout.fileno()
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return bytes(raw), None
                ready, _, _ = select.select([fd], [], [], min(left, 0.5))
                if not ready:
                    continue
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                raw += chunk
                log.write(chunk)
                log.flush()
                # The prompt is split by escape sequences; look at the recent text only.
                if not answered and COUNTDOWN_PROMPT in " ".join(normalise(bytes(raw[-4096:]))):
                    process.stdin.write(COUNTDOWN_KEY)
                    process.stdin.flush()
                    answered = True
            left = max(deadline - time.monotonic(), 0.1)
            try:
                return bytes(raw), process.wait(timeout=left)
            except subprocess.TimeoutExpired:
                return bytes(raw), None
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
            for stream in (process.stdin, process.stdout):
                try:
                    stream.close()
                except OSError:
                    pass


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--ovmf-code", required=True, help="OVMF code flash (mapped read-only)")
    parser.add_argument("--ovmf-vars", required=True, help="OVMF variable store template (copied per run)")
    parser.add_argument("--image", action="append", default=[], help="file to put on the FAT directory")
    parser.add_argument("--startup", action="append", default=[], help="a line of startup.nsh")
    parser.add_argument("--expect", action="append", default=[], help="an expected console line")
    parser.add_argument("--expect-file", action="append", default=[], help="a table of expected lines")
    parser.add_argument("--fail-pattern", default=FAIL_PATTERN, help="regex of a line that fails the run")
    parser.add_argument("--timeout", type=float, default=50, help="seconds before QEMU is killed")
    parser.add_argument("--accel", default="tcg", help="QEMU accelerator")
    parser.add_argument("--log", help="where to keep the raw serial log")
    args = parser.parse_args(argv)

    expected = expected_lines(args.expect, args.expect_file)
    if not expected:
        print("no expected lines given")
        return 2
    for path in [args.ovmf_code, args.ovmf_vars] + args.image:
        if not os.path.isfile(path):
            print("missing file: %s" % path)
            return 2
    if not shutil.which(args.qemu):
        print("QEMU not found: %s" % args.qemu)
        return 2

    workdir = tempfile.mkdtemp(prefix="qemu-run-")
    try:
        fat = os.path.join(workdir, "fat")
        os.mkdir(fat)
        for image in args.image:
            shutil.copy(image, fat)
        with open(os.path.join(fat, "startup.nsh"), "w", newline="") as handle:
            handle.write(startup_script(args.startup))
        vars_copy = os.path.join(workdir, "OVMF_VARS.fd")
        shutil.copy(args.ovmf_vars, vars_copy)

        # No bootindex anywhere: OVMF would then drop the boot options it cannot match.
        command = [
            args.qemu, "-nodefaults", "-machine", "q35", "-accel", args.accel, "-m", "256",
            "-display", "none", "-serial", "stdio", "-nic", "none", "-no-user-config",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + args.ovmf_code,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
            "-drive", "if=none,id=fat,format=raw,file=fat:rw:" + fat,
            "-device", "virtio-blk-pci,drive=fat",
        ]
        started = time.monotonic()
        raw, status = run_qemu(command, args.timeout, args.log)
        elapsed = time.monotonic() - started
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    lines = normalise(raw)
    problems = exit_problems(status, args.timeout) + check_log(lines, expected, args.fail_pattern)

    if problems:
        print("---- serial console (normalised) ----")
        print("\n".join(lines))
        print("---- end of console ----")
        for problem in problems:
            print("FAILED: " + problem)
        return 1
    for want in expected:
        if want.startswith("absent:"):
            print("not seen, as expected: " + want[len("absent:"):])
        else:
            print("seen: " + next(line for line in lines if matches(want, line)))
    print("passed: %d expected lines in %.1f s" % (len(expected), elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The harness's console handling and process control, without QEMU or firmware."""

import os
import sys
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_qemu  # noqa: E402

# What OVMF's terminal driver sends: colour escapes, cursor moves that rewrite
# the countdown line in place, CR LF line ends.
SHELL_LOG = (
    b"\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01HUEFI Interactive Shell v2.2\r\n"
    b"\x1b[09;01HPress \x1b[1m\x1b[37m\x1b[40mESC\x1b[0m\x1b[37m\x1b[40m in 5 seconds to skip"
    b"\x1b[09;01HPress \x1b[1m\x1b[37m\x1b[40mESC\x1b[0m in 4 seconds to skip\r\n"
    b"\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40mload QemuProbe.efi\r\n"
    b"PROBE pool: PASS zero 200\r\n"
    b"PROBE tpl: PASS immediate at 4\r\n"
    b"Image 'FS0:\\QemuProbe.efi' loaded at 6E9A000 - Success\r\n"
)


class NormaliseTest(unittest.TestCase):
    def test_escapes_cursor_moves_and_line_ends(self):
        lines = run_qemu.normalise(SHELL_LOG)
        self.assertEqual(lines, [
            "UEFI Interactive Shell v2.2",
            "Press ESC in 5 seconds to skip",
            "Press ESC in 4 seconds to skip",
            "Shell> load QemuProbe.efi",
            "PROBE pool: PASS zero 200",
            "PROBE tpl: PASS immediate at 4",
            "Image 'FS0:\\QemuProbe.efi' loaded at 6E9A000 - Success",
        ])

    def test_undecodable_bytes_do_not_stop_the_check(self):
        self.assertEqual(run_qemu.normalise(b"\xffPROBE x: PASS\r\n"), ["\ufffdPROBE x: PASS"])


class CheckLogTest(unittest.TestCase):
    LINES = run_qemu.normalise(SHELL_LOG)

    CASES = [
        # name, expected lines, extra console lines, problem words (None = pass)
        ("all present", ["PROBE pool: PASS", "PROBE tpl: PASS immediate at 4"], [], None),
        ("regex over a whole line", [r"re:Image 'FS0:\\QemuProbe\.efi' loaded at [0-9A-F]+ - Success"], [], None),
        ("regex must match the whole line", [r"re:Image 'FS0:\\QemuProbe\.efi' loaded"], [], "found 0"),
        ("prefix only at the line start", ["pool: PASS"], [], "found 0"),
        ("missing line", ["PROBE hob: PASS"], [], "found 0"),
        ("line seen twice", ["PROBE pool: PASS"], ["PROBE pool: PASS again"], "found 2"),
        ("failure line", ["PROBE pool: PASS"], ["PROBE hob: FAIL no PHIT"], "failure reported"),
        ("FAIL inside a word is no failure", ["PROBE pool: PASS"], ["FAILSAFE mode off"], None),
        ("absent line not seen", ["absent:re:PROBE [0-9]+ .*"], [], None),
        ("absent line seen", ["absent:PROBE pool:"], [], "expected no line"),
    ]

    def test_cases(self):
        for name, expected, extra, problem in self.CASES:
            with self.subTest(name):
                problems = run_qemu.check_log(self.LINES + extra, expected, r"\bFAIL\b")
                if problem is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(problems and all(problem in p for p in problems), problems)


class StartupScriptTest(unittest.TestCase):
    def test_power_off_appended_once(self):
        self.assertEqual(run_qemu.startup_script(["fs0:", "load A.efi"]), "fs0:\r\nload A.efi\r\nreset -s\r\n")
        self.assertEqual(run_qemu.startup_script(["fs0:", "reset -s"]), "fs0:\r\nreset -s\r\n")


def fake_qemu(body):
    """A stand-in for QEMU: a Python process running body."""
    return [sys.executable, "-c", textwrap.dedent(body)]


def outlives(pid, seconds=5):
    """Whether process pid still runs after seconds (a process killed with
    its group may take the kernel a moment to end; a zombie counts as ended)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().split()[2] == "Z":
                    return False
        except (ProcessLookupError, FileNotFoundError):
            return False
        time.sleep(0.05)
    return True


class RunQemuTest(unittest.TestCase):
    def test_countdown_answered_with_a_key(self):
        command = fake_qemu(r"""
            import sys
            sys.stdout.buffer.write(b"\x1b[09;01HPress \x1b[1mESC\x1b[0m in 5 seconds\r\n")
            sys.stdout.flush()
            key = sys.stdin.buffer.read(1)
            sys.stdout.buffer.write(b"key " + key.hex().encode() + b"\r\n")
        """)
        raw, status = run_qemu.run_qemu(command, 10, None)
        self.assertEqual(status, 0)
        self.assertIn("key 0d", run_qemu.normalise(raw))

    def test_timeout_kills_the_whole_process_group(self):
        command = fake_qemu(r"""
            import subprocess, sys, time
            child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
            print("child", child.pid, flush=True)
            time.sleep(60)
        """)
        started = time.monotonic()
        raw, status = run_qemu.run_qemu(command, 2, None)
        self.assertIsNone(status)
        self.assertLess(time.monotonic() - started, 10)
        child = int(raw.decode().split()[1])
        self.assertFalse(outlives(child), "process %d outlived the run" % child)


if __name__ == "__main__":
    unittest.main(verbosity=2)

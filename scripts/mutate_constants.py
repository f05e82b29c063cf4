#!/usr/bin/env python3
"""Changes each integer constant of the drivers' platform-input headers and
tables by one, rebuilds the host tests, runs them, and lists the changes that
no test notices (the survivors).

A constant is an integer literal inside a `constexpr` or `constinit`
declaration (a variable, a table, or the body of a constexpr function) of a
C++ file under the given folders; `static_assert`s, comments and strings are
left alone. Each literal is raised by one (0 becomes 1), keeping its base and
suffix. A mutant whose build fails counts as killed by the compiler.

Every worker builds in a copy of the tree of its own, so mutants run side by
side; the tree itself is never modified.

Usage: scripts/mutate-constants.sh [--jobs N] [--list] [--match REGEX] [FOLDER...]
       (folders default to hotplug board hub platform)
"""

import argparse
import concurrent.futures
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FOLDERS = ["hotplug", "board", "hub", "platform"]

INTEGER = re.compile(r"\b(0[xX][0-9A-Fa-f]+|[0-9]+)([uUlL]*)\b")


@dataclass
class Mutant:
    path: str      # relative to the root
    start: int     # offset of the literal in the file
    end: int
    line: int
    old: str
    new: str
    context: str


def blank_comments_and_strings(text):
    """The text with comments, string and character literals replaced by
    spaces (same length, newlines kept), so offsets stay valid."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c in "\"'":
            # A digit separator inside a number (1'000) is not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i, min(j + 1, n)):
                if out[k] != "\n":
                    out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def declaration_regions(code):
    """(start, end) of every constexpr/constinit variable or table
    declaration, up to the `;` at its own brace depth."""
    regions = []
    for m in re.finditer(r"\b(constexpr|constinit)\b", code):
        # `if constexpr` is a statement, not a declaration.
        before = code[max(0, m.start() - 8):m.start()]
        if re.search(r"\bif\s*$", before):
            continue
        i, depth, n = m.end(), 0, len(code)
        function = False
        while i < n:
            c = code[i]
            if c in "({[":
                depth += 1
            elif c in ")}]":
                depth -= 1
                if depth < 0:
                    break
                if depth == 0 and c == "}" and is_function_body_end(code, m.end(), i):
                    function = True
                    i += 1
                    break
            elif c == ";" and depth == 0:
                break
            i += 1
        regions.append((m.start(), i, function))
    # Nested matches (a constexpr inside a constexpr function) are covered
    # by the outer region.
    # by the outer region. Function bodies are code, not constants: they
    # are skipped whole, with any constexpr nested in them.
    regions.sort()
    merged = []
    for start, end, function in regions:
        if merged and start < merged[-1][1]:
            continue
        merged.append((start, end, function))
    return [(start, end) for start, end, function in merged if not function]


def is_function_body_end(code, decl_start, close):
    """Whether the `}` at `close` ends a function body begun after decl_start:
    its matching `{` follows a `)` (and maybe qualifiers) rather than `=`."""
    depth = 0
    for i in range(close, decl_start - 1, -1):
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            depth -= 1
            if depth == 0:
                head = code[decl_start:i].rstrip()
                return head.endswith(")") or re.search(r"\)\s*(const|noexcept|->\s*[\w:<>]+)\s*$", head) is not None
    return False


def excluded_spans(code):
    """static_assert(...) and EfiGuid(...) argument spans."""
    spans = []
    for m in re.finditer(r"\b(static_assert|EfiGuid|alignas|__attribute__)\s*\(", code):
        depth, i = 0, m.end() - 1
        while i < len(code):
            if code[i] == "(":
                depth += 1
            elif code[i] == ")":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        spans.append((m.start(), i + 1))
    return spans


def raised(literal):
    if literal.lower().startswith("0x"):
        digits = literal[2:]
        value = int(digits, 16) + 1
        text = format(value, "X" if digits.upper() == digits else "x")
        return literal[:2] + text.rjust(len(digits), "0")
    return str(int(literal) + 1)


def find_mutants(folders, match):
    mutants = []
    for folder in folders:
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            sys.exit(f"mutate-constants: no folder {folder}")
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), ROOT)
                if match and not re.search(match, path):
                    continue
                text = open(os.path.join(ROOT, path), encoding="utf-8").read()
                code = blank_comments_and_strings(text)
                skip = excluded_spans(code)
                lines = text.split("\n")
                for start, end in declaration_regions(code):
                    for m in INTEGER.finditer(code, start, end):
                        if any(s <= m.start() < e for s, e in skip):
                            continue
                        # Part of an identifier (kPcd258) or of a floating literal.
                        if m.start() > 0 and (code[m.start() - 1].isalnum() or code[m.start() - 1] in "_."):
                            continue
                        # An element subscript such as sizeof(Table[0]).
                        if code[m.start() - 1:m.start()] == "[" and code[m.end():m.end() + 1] == "]" and \
                                code[:m.start() - 1].rstrip()[-1:].isalnum() and "sizeof" in code[max(0, m.start() - 60):m.start()]:
                            continue
                        line = code.count("\n", 0, m.start()) + 1
                        old = m.group(1)
                        mutants.append(Mutant(path, m.start(1), m.end(1), line, old, raised(old),
                                              lines[line - 1].strip()))
    return mutants


class Worker:
    def __init__(self, index, workdir, build_jobs, timeout):
        self.src = os.path.join(workdir, f"worker-{index}", "src")
        self.build = os.path.join(workdir, f"worker-{index}", "build")
        self.build_jobs = build_jobs
        self.timeout = timeout

    def prepare(self):
        if os.path.exists(self.src):
            shutil.rmtree(self.src)
        shutil.copytree(ROOT, self.src, ignore=shutil.ignore_patterns(".git", "build*"), symlinks=True)
        # Host side only and unoptimised: a mutant rebuilds faster.
        subprocess.run(["cmake", "-S", self.src, "-B", self.build, "-DCMAKE_BUILD_TYPE=", "-DFW_BUILD_IMAGES=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        built = self.run_build()
        if built != 0:
            sys.exit(f"mutate-constants: the unmutated tree does not build in {self.build}")
        if self.run_tests() != 0:
            sys.exit("mutate-constants: the unmutated tree fails its host tests")

    def run_build(self):
        return subprocess.run(["cmake", "--build", self.build, f"-j{self.build_jobs}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def run_tests(self):
        try:
            return subprocess.run(["ctest", "--test-dir", self.build, "-LE", "qemu", f"-j{self.build_jobs}",
                                   "--stop-on-failure", "--timeout", str(self.timeout)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=self.timeout * 4).returncode
        except subprocess.TimeoutExpired:
            return 1

    def try_mutant(self, mutant):
        path = os.path.join(self.src, mutant.path)
        original = open(path, encoding="utf-8").read()
        mutated = original[:mutant.start] + mutant.new + original[mutant.end:]
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(mutated)
            if self.run_build() != 0:
                return "killed (build)"
            return "survived" if self.run_tests() == 0 else "killed (test)"
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)


def main():
    parser = argparse.ArgumentParser(description="Mutates the drivers' platform-input constants one at a time.")
    parser.add_argument("folders", nargs="*", default=DEFAULT_FOLDERS)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 4),
                        help="mutants built and tested side by side (default: a quarter of the cores)")
    parser.add_argument("--build-jobs", type=int, default=0, help="compile jobs per worker (default: cores / jobs)")
    parser.add_argument("--timeout", type=int, default=120, help="seconds a single test may take")
    parser.add_argument("--match", help="only files whose path matches this regular expression")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument("--workdir", help="where the workers' copies live (default: a temporary folder)")
    args = parser.parse_args()

    mutants = find_mutants(args.folders, args.match)
    if args.list:
        for m in mutants:
            print(f"{m.path}:{m.line}: {m.old} -> {m.new}    {m.context}")
        print(f"{len(mutants)} mutants")
        return 0

    started = time.monotonic()
    jobs = max(1, min(args.jobs, len(mutants)))
    build_jobs = args.build_jobs or max(1, (os.cpu_count() or 2) // jobs)
    workdir = args.workdir or tempfile.mkdtemp(prefix="mutate-constants-")
    workers = [Worker(i, workdir, build_jobs, args.timeout) for i in range(jobs)]
    print(f"{len(mutants)} mutants in {', '.join(args.folders)}; {jobs} workers", flush=True)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(Worker.prepare, workers))

    results = [None] * len(mutants)
    pending = queue.Queue()
    for index in range(len(mutants)):
        pending.put(index)
    done = []

    def work(worker):
        while True:
            try:
                index = pending.get_nowait()
            except queue.Empty:
                return
            results[index] = worker.try_mutant(mutants[index])
            done.append(index)
            m = mutants[index]
            print(f"[{len(done)}/{len(mutants)}] {m.path}:{m.line}: {m.old} -> {m.new}: {results[index]}",
                  flush=True)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(work, workers))

    print("\nSurvivors (no test noticed the change):")
    survivors = [m for m, r in zip(mutants, results) if r == "survived"]
    for m in survivors:
        print(f"  {m.path}:{m.line}: {m.old} -> {m.new}    {m.context}")
    if not survivors:
        print("  none")

    print("\n| file | mutants | killed by build | killed by test | survived |")
    print("|---|---|---|---|---|")
    for path in sorted({m.path for m in mutants}):
        rs = [r for m, r in zip(mutants, results) if m.path == path]
        print(f"| {path} | {len(rs)} | {rs.count('killed (build)')} | {rs.count('killed (test)')} | "
              f"{rs.count('survived')} |")
    print(f"| all | {len(results)} | {results.count('killed (build)')} | {results.count('killed (test)')} | "
          f"{len(survivors)} |")
    elapsed = time.monotonic() - started
    print(f"\nwall time {int(elapsed // 60)} min {int(elapsed % 60)} s")
    if not args.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())

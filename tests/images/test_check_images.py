#!/usr/bin/env python3
"""The image checker accepts a sound driver image and rejects each kind of broken one.

Builds small images with the project's toolchain (clang++ for the target,
lld-link), one correct and one per defect, and runs check_images.py on each.
Usage: test_check_images.py --clang CLANGXX --lld-link LLD_LINK --readobj READOBJ [--dlltool DLLTOOL]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_images  # noqa: E402

TOOLS = None

# A pointer in initialised data needs a base relocation; the entry reads it
# through a volatile so the compiler cannot fold it away.
DRIVER_SOURCE = r"""
typedef unsigned long long UINTN;
static int Anchor;
static int *volatile Table[] = {&Anchor};
%(imports)s
extern "C" UINTN __attribute__((ms_abi)) EfiMain(void *, void *) { return (UINTN)Table[0] %(call)s; }
"""

# Nothing but a constant: no relocation at all.
FLAT_SOURCE = r"""
extern "C" unsigned long long __attribute__((ms_abi)) EfiMain(void *, void *) { return 0; }
"""

# Each case: name, source, clang target, lld-link machine and subsystem, extra
# import library?, the problem words the checker must report (empty = accepted).
CASES = [
    ("boot-service driver", DRIVER_SOURCE % {"imports": "", "call": ""},
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", False, []),
    ("application subsystem", DRIVER_SOURCE % {"imports": "", "call": ""},
     "x86_64-unknown-windows", "x64", "efi_application", False, ["subsystem is 10"]),
    ("runtime driver subsystem", DRIVER_SOURCE % {"imports": "", "call": ""},
     "x86_64-unknown-windows", "x64", "efi_runtime_driver", False, ["subsystem is 12"]),
    ("no relocations", FLAT_SOURCE,
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", False, ["no base relocations"]),
    ("imports a DLL", DRIVER_SOURCE % {"imports": 'extern "C" __declspec(dllimport) int Foreign(int);',
                                       "call": "+ Foreign(1)"},
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", True, ["imports from foreign.dll"]),
    ("32-bit image", DRIVER_SOURCE % {"imports": "", "call": ""},
     "i686-unknown-windows", "x86", "efi_boot_service_driver", False, ["not AMD64", "not PE32+"]),
]


def build(workdir, name, source, target, machine, subsystem, with_import):
    """Compiles and links one image; returns its path."""
    stem = os.path.join(workdir, name.replace(" ", "_").replace("-", "_"))
    with open(stem + ".cpp", "w") as handle:
        handle.write(source)
    subprocess.run([TOOLS.clang, "--target=" + target, "-ffreestanding", "-fno-exceptions", "-Os",
                    "-c", stem + ".cpp", "-o", stem + ".obj"], check=True)
    inputs = [stem + ".obj"]
    if with_import:
        with open(stem + ".def", "w") as handle:
            handle.write("LIBRARY foreign.dll\nEXPORTS\nForeign\n")
        subprocess.run([TOOLS.dlltool, "-m", "i386:x86-64", "-d", stem + ".def", "-l", stem + ".lib"], check=True)
        inputs.append(stem + ".lib")
    subprocess.run([TOOLS.lld_link, "/nologo", "/machine:" + machine, "/subsystem:" + subsystem,
                    "/nodefaultlib", "/entry:EfiMain", "/dll", "/debug:none", "/out:" + stem + ".efi"] + inputs,
                   check=True)
    return stem + ".efi"


class CheckImagesTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="check-images-")

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def test_verdicts(self):
        for name, source, target, machine, subsystem, with_import, expected in CASES:
            with self.subTest(name):
                if with_import and not TOOLS.dlltool:
                    self.skipTest("llvm-dlltool not found")
                image = build(self.workdir, name, source, target, machine, subsystem, with_import)
                status, dump = check_images.readobj(TOOLS.readobj, image)
                self.assertEqual(status, 0, dump)
                problems, _ = check_images.problems_of(dump)
                if not expected:
                    self.assertEqual(problems, [])
                    self.assertEqual(check_images.main(["--readobj", TOOLS.readobj, image]), 0)
                else:
                    report = "; ".join(problems)
                    for words in expected:
                        self.assertIn(words, report)
                    self.assertEqual(check_images.main(["--readobj", TOOLS.readobj, image]), 1)

    def test_unreadable_file_fails(self):
        junk = os.path.join(self.workdir, "junk.efi")
        with open(junk, "wb") as handle:
            handle.write(b"MZ not really an image")
        self.assertEqual(check_images.main(["--readobj", TOOLS.readobj, junk]), 1)
        self.assertEqual(check_images.main(["--readobj", TOOLS.readobj, junk + ".missing"]), 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--clang", required=True)
    parser.add_argument("--lld-link", dest="lld_link", required=True)
    parser.add_argument("--readobj", required=True)
    parser.add_argument("--dlltool", default="")
    TOOLS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

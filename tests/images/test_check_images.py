#!/usr/bin/env python3
"""The image checker accepts a sound driver image and rejects each kind of broken one.

Builds small images with the project's toolchain (clang++ for the target,
lld-link), one correct and one per defect, and runs check_images.py on each.
Usage: test_check_images.py --clang CLANGXX --lld-link LLD_LINK --readobj READOBJ [--dlltool DLLTOOL]
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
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

# Nothing but a constant: no relocation at all, so the linker writes no .reloc
# section and an empty directory. The firmware loads such an image anywhere.
FLAT_SOURCE = r"""
extern "C" unsigned long long __attribute__((ms_abi)) EfiMain(void *, void *) { return 0; }
"""

SOUND = DRIVER_SOURCE % {"imports": "", "call": ""}

# Module state of 1 KiB: all zero at load (uninitialised data, no file bytes),
# or with one non-zero byte, which puts the whole object into initialised data.
STATE_SOURCE = r"""
struct State { unsigned char Ready%(init)s; unsigned char Table[1024]; };
static State Module;
extern "C" unsigned long long __attribute__((ms_abi)) EfiMain(void *, void *) {
  volatile unsigned char *Bytes = Module.Table;
  Bytes[100] = Module.Ready;
  return Bytes[7];
}
"""

# Each case: name, source, clang target, lld-link machine and subsystem, extra
# lld-link options, extra import library?, the problem words the checker must
# report (empty = accepted).
CASES = [
    ("boot-service driver", SOUND, "x86_64-unknown-windows", "x64", "efi_boot_service_driver", [], False, []),
    ("no relocations", FLAT_SOURCE, "x86_64-unknown-windows", "x64", "efi_boot_service_driver", [], False, []),
    ("application subsystem", SOUND,
     "x86_64-unknown-windows", "x64", "efi_application", [], False, ["subsystem is 10"]),
    ("runtime driver subsystem", SOUND,
     "x86_64-unknown-windows", "x64", "efi_runtime_driver", [], False, ["subsystem is 12"]),
    ("linked fixed", SOUND,
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", ["/fixed"], False, ["relocations stripped"]),
    ("linked fixed without pointers", FLAT_SOURCE,
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", ["/fixed"], False, ["relocations stripped"]),
    ("sections on 512-byte boundaries", SOUND,
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", ["/align:512", "/driver"], False,
     ["section alignment 512"]),
    ("state zero at load", STATE_SOURCE % {"init": ""},
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", ["/filealign:32"], False, []),
    ("state with one non-zero byte", STATE_SOURCE % {"init": " = 0xFF"},
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", ["/filealign:32"], False,
     ["zero bytes in a row in the initialised data of .data"]),
    ("state with one non-zero byte, 512-byte file alignment", STATE_SOURCE % {"init": " = 0xFF"},
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", ["/filealign:512"], False,
     ["zero bytes in a row in the initialised data of .data"]),
    ("imports a DLL", DRIVER_SOURCE % {"imports": 'extern "C" __declspec(dllimport) int Foreign(int);',
                                       "call": "+ Foreign(1)"},
     "x86_64-unknown-windows", "x64", "efi_boot_service_driver", [], True, ["imports from foreign.dll"]),
    ("32-bit image", SOUND,
     "i686-unknown-windows", "x86", "efi_boot_service_driver", [], False, ["not AMD64", "not PE32+"]),
]


def directory_entry_offset(data):
    """File offset of the base-relocation directory's (RVA, size) pair."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return pe + 24 + 112 + 8 * check_images.BASE_RELOCATION_DIRECTORY


def first_block_offset(data):
    """File offset of the first relocation block of a sound image."""
    pe = check_images.Pe(bytes(data))
    _, address, _, raw_pointer, _ = pe.section_of(pe.reloc_rva, pe.reloc_size)
    return raw_pointer + pe.reloc_rva - address


def grow_directory(data, by):
    at = directory_entry_offset(data)
    rva, size = struct.unpack_from("<II", data, at)
    struct.pack_into("<II", data, at, rva, size + by)


def drop_directory(data):
    struct.pack_into("<II", data, directory_entry_offset(data), 0, 0)


def set_block(data, page=None, size=None):
    at = first_block_offset(data)
    old_page, old_size = struct.unpack_from("<II", data, at)
    struct.pack_into("<II", data, at, old_page if page is None else page, old_size if size is None else size)


def set_first_entry_type(data, kind):
    at = first_block_offset(data) + 8
    (entry,) = struct.unpack_from("<H", data, at)
    struct.pack_into("<H", data, at, (kind << 12) | (entry & 0xFFF))


# Damage done to the sound driver's relocation data, and what the checker must
# report: a loader that trusted any of these would patch bytes it must not.
DAMAGE = [
    ("block larger than the directory", lambda d: set_block(d, size=0x1000), ["has size 4096"]),
    ("block shorter than its header", lambda d: set_block(d, size=4), ["has size 4"]),
    ("fixup beyond the image", lambda d: set_block(d, page=0x100000), ["outside every section"]),
    ("32-bit fixup", lambda d: set_first_entry_type(d, 3), ["type 3"]),
    ("directory past the section", lambda d: grow_directory(d, 0x2000), ["outside the file data"]),
    ("directory ending in a block header", lambda d: grow_directory(d, -8), ["inside a block header"]),
    ("directory dropped, .reloc kept", drop_directory, ["does not name"]),
]


def build(workdir, name, source, target, machine, subsystem, link, with_import):
    """Compiles and links one image; returns its path."""
    stem = os.path.join(workdir, name.replace(" ", "_").replace("-", "_").replace(",", ""))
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
                    "/nodefaultlib", "/entry:EfiMain", "/dll", "/debug:none", "/out:" + stem + ".efi"] + link + inputs,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return stem + ".efi"


class CheckImagesTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="check-images-")

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def verdict(self, image, expected):
        status, dump = check_images.readobj(TOOLS.readobj, image)
        self.assertEqual(status, 0, dump)
        with open(image, "rb") as handle:
            problems, fixups = check_images.problems_of(dump, handle.read())
        if not expected:
            self.assertEqual(problems, [])
            self.assertEqual(check_images.main(["--readobj", TOOLS.readobj, image]), 0)
        else:
            report = "; ".join(problems)
            for words in expected:
                self.assertIn(words, report)
            self.assertEqual(check_images.main(["--readobj", TOOLS.readobj, image]), 1)
        return fixups

    def test_verdicts(self):
        for name, source, target, machine, subsystem, link, with_import, expected in CASES:
            with self.subTest(name):
                if with_import and not TOOLS.dlltool:
                    self.skipTest("llvm-dlltool not found")
                image = build(self.workdir, name, source, target, machine, subsystem, link, with_import)
                self.verdict(image, expected)

    def test_fixups_counted(self):
        sound = build(self.workdir, "counted", SOUND, "x86_64-unknown-windows", "x64", "efi_boot_service_driver",
                      [], False)
        self.assertEqual(self.verdict(sound, []), 1)  # the one pointer of Table
        flat = build(self.workdir, "flat", FLAT_SOURCE, "x86_64-unknown-windows", "x64", "efi_boot_service_driver",
                     [], False)
        self.assertEqual(self.verdict(flat, []), 0)

    def test_damaged_relocations(self):
        sound = build(self.workdir, "sound", SOUND, "x86_64-unknown-windows", "x64", "efi_boot_service_driver",
                      [], False)
        with open(sound, "rb") as handle:
            original = handle.read()
        for name, damage, expected in DAMAGE:
            with self.subTest(name):
                data = bytearray(original)
                damage(data)
                image = os.path.join(self.workdir, name.replace(" ", "_").replace(",", "") + ".efi")
                with open(image, "wb") as handle:
                    handle.write(data)
                self.verdict(image, expected)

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

#!/usr/bin/env python3
"""Checks that EFI images are what a UEFI firmware loads as a boot-service driver.

For every image given, llvm-readobj must show: machine AMD64, a PE32+ optional
header, subsystem 11 (EFI boot-service driver), a non-zero entry point, a
.reloc section holding at least one real base relocation (the firmware loads
the image at any address), and no import or delay-import table (there is no
DLL to bind in firmware).

Exit status 0 when every image passes, 1 when any fails, 2 on a usage error.
"""

import argparse
import re
import subprocess
import sys

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
EFI_BOOT_SERVICE_DRIVER = 11


def readobj(tool, image):
    """Returns llvm-readobj's dump of the headers, sections, imports and relocations."""
    result = subprocess.run(
        [tool, "--file-headers", "--section-headers", "--coff-imports", "--coff-basereloc", image],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return result.returncode, result.stdout


def hex_field(dump, name):
    """The value of a 'Name: 0xNN' or 'Name: SYMBOL (0xNN)' line, or None."""
    match = re.search(r"^\s*%s: (?:\S+ \()?(0x[0-9A-Fa-f]+)\)?\s*$" % re.escape(name), dump, re.MULTILINE)
    return int(match.group(1), 16) if match else None


def block(dump, title):
    """The text between 'Title [' at the start of a line and its closing ']'."""
    match = re.search(r"^%s \[\n(.*?)^\]" % re.escape(title), dump, re.MULTILINE | re.DOTALL)
    return match.group(1) if match else None


def problems_of(dump):
    """Every way the dumped image differs from a loadable x64 boot-service driver."""
    problems = []
    machine = hex_field(dump, "Machine")
    if machine != IMAGE_FILE_MACHINE_AMD64:
        problems.append("machine is %s, not AMD64 (0x8664)" % (hex(machine) if machine is not None else "missing"))
    magic = hex_field(dump, "Magic")
    if magic != PE32_PLUS_MAGIC:
        problems.append("optional header magic is %s, not PE32+ (0x20B)" %
                        (hex(magic) if magic is not None else "missing"))
    subsystem = hex_field(dump, "Subsystem")
    if subsystem != EFI_BOOT_SERVICE_DRIVER:
        problems.append("subsystem is %s, not 11 (EFI boot-service driver)" % subsystem)
    if not hex_field(dump, "AddressOfEntryPoint"):
        problems.append("no entry point")

    sections = block(dump, "Sections") or ""
    names = re.findall(r"^\s*Name: (\S+) \(", sections, re.MULTILINE)
    if ".reloc" not in names:
        problems.append("no .reloc section (sections: %s)" % (" ".join(names) or "none"))
    relocs = block(dump, "BaseReloc") or ""
    real = [t for t in re.findall(r"^\s*Type: (\S+)", relocs, re.MULTILINE) if t != "ABSOLUTE"]
    if not real or not hex_field(dump, "BaseRelocationTableSize"):
        problems.append("no base relocations")

    for directory in ("ImportTable", "DelayImportDescriptor", "IAT"):
        if hex_field(dump, directory + "Size"):
            problems.append("has an %s directory" % directory)
    imports = re.findall(r"^(?:Delay)?Import \{\n\s*Name: (\S+)", dump, re.MULTILINE)
    if imports:
        problems.append("imports from %s" % ", ".join(sorted(set(imports))))
    return problems, len(real)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readobj", default="llvm-readobj", help="llvm-readobj to use")
    parser.add_argument("images", nargs="+", help="EFI images to check")
    args = parser.parse_args(argv)

    failed = 0
    for image in args.images:
        status, dump = readobj(args.readobj, image)
        if status != 0:
            print("FAIL %s: llvm-readobj could not read it:\n%s" % (image, dump.strip()))
            failed += 1
            continue
        problems, relocations = problems_of(dump)
        if problems:
            print("FAIL %s: %s" % (image, "; ".join(problems)))
            failed += 1
        else:
            print("OK   %s: AMD64 PE32+, subsystem 11, %d base relocations, no imports" % (image, relocations))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

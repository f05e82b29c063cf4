#!/usr/bin/env python3
"""Checks that EFI images are what a UEFI firmware loads as a boot-service driver.

For every image given, llvm-readobj must show: machine AMD64, a PE32+ optional
header, subsystem 11 (EFI boot-service driver), a non-zero entry point, a
section alignment of whole 4 KiB pages (the firmware sets page attributes per
section), and no import or delay-import table (there is no DLL to bind in
firmware).

The firmware loads the image at whatever address it allocates, so the image
must be relocatable: the relocations-stripped flag clear (an image linked
/fixed has it set), and the base-relocation directory, read from the file
itself, consistent with the image: inside one section's file data, made of
whole blocks that fill it exactly, each entry a 64-bit fixup (or padding) of
8 bytes that lie inside a section of the image. An image whose code holds no
absolute address has an empty directory and no .reloc section; that is sound.

State that is zero at load takes no file bytes: a run of 256 zero bytes or
more in the file data of a writable section (beyond what file alignment pads)
is state that belongs in uninitialised data.

Exit status 0 when every image passes, 1 when any fails, 2 on a usage error.
"""

import argparse
import re
import struct
import subprocess
import sys

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
PE32_PLUS_MAGIC = 0x20B
EFI_BOOT_SERVICE_DRIVER = 11
PAGE_SIZE = 4096
BASE_RELOCATION_DIRECTORY = 5
REL_BASED_ABSOLUTE = 0
REL_BASED_DIR64 = 10
IMAGE_SCN_MEM_WRITE = 0x80000000
LONGEST_ZERO_RUN = 255


def readobj(tool, image):
    """Returns llvm-readobj's dump of the headers, sections and imports."""
    result = subprocess.run(
        [tool, "--file-headers", "--section-headers", "--coff-imports", image],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return result.returncode, result.stdout


def hex_field(dump, name):
    """The value of a 'Name: 0xNN' or 'Name: SYMBOL (0xNN)' line, or None."""
    match = re.search(r"^\s*%s: (?:\S+ \()?(0x[0-9A-Fa-f]+)\)?\s*$" % re.escape(name), dump, re.MULTILINE)
    return int(match.group(1), 16) if match else None


def int_field(dump, name):
    """The value of a 'Name: NN' line (decimal), or None."""
    match = re.search(r"^\s*%s: ([0-9]+)\s*$" % re.escape(name), dump, re.MULTILINE)
    return int(match.group(1)) if match else None


class Pe:
    """The parts of a PE32+ file the relocation and zero-state checks read, taken from its bytes."""

    def __init__(self, data):
        if data[:2] != b"MZ" or len(data) < 0x40:
            raise ValueError("no DOS header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        _, count, _, _, _, optional_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != PE32_PLUS_MAGIC:
            raise ValueError("not PE32+")
        self.file_alignment = struct.unpack_from("<I", data, optional + 36)[0]
        self.size_of_image = struct.unpack_from("<I", data, optional + 56)[0]
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        self.reloc_rva, self.reloc_size = (0, 0)
        if directories > BASE_RELOCATION_DIRECTORY:
            self.reloc_rva, self.reloc_size = struct.unpack_from(
                "<II", data, optional + 112 + 8 * BASE_RELOCATION_DIRECTORY)
        self.sections = []
        self.characteristics_of = []
        for index in range(count):
            header = optional + optional_size + 40 * index
            name, virtual_size, address, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, header)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"),
                                  address, virtual_size, raw_pointer, raw_size))
            self.characteristics_of.append(struct.unpack_from("<I", data, header + 36)[0])

    def section_of(self, rva, length):
        """The section whose memory holds [rva, rva + length), or None."""
        for section in self.sections:
            _, address, virtual_size, _, _ = section
            if address <= rva and rva + length <= address + virtual_size:
                return section
        return None


def relocation_problems(data):
    """What keeps the image from being relocated; also returns its count of 64-bit fixups."""
    try:
        pe = Pe(data)
    except (ValueError, struct.error) as error:
        return ["cannot read the relocations: %s" % error], 0
    problems = []
    if pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        problems.append("relocations stripped (linked /fixed): the image cannot load away from its base")
    named = [s for s in pe.sections if s[0] == ".reloc"]
    if pe.reloc_size == 0:
        if named:
            problems.append("a .reloc section the relocation directory does not name")
        return problems, 0
    home = pe.section_of(pe.reloc_rva, pe.reloc_size)
    if (home is None or home[4] < pe.reloc_rva - home[1] + pe.reloc_size or
            home[3] + pe.reloc_rva - home[1] + pe.reloc_size > len(data)):
        problems.append("relocation directory 0x%X+0x%X lies outside the file data of a section" %
                        (pe.reloc_rva, pe.reloc_size))
        return problems, 0
    at = home[3] + pe.reloc_rva - home[1]
    end = at + pe.reloc_size
    fixups = 0
    while at < end:
        if end - at < 8:
            problems.append("relocation directory ends inside a block header")
            break
        page, size = struct.unpack_from("<II", data, at)
        if size < 8 or size % 2 or at + size > end:
            problems.append("relocation block at page 0x%X has size %d, the directory holds %d more bytes" %
                            (page, size, end - at))
            break
        for (entry,) in struct.iter_unpack("<H", data[at + 8:at + size]):
            kind, target = entry >> 12, page + (entry & 0xFFF)
            if kind == REL_BASED_ABSOLUTE:
                continue
            if kind != REL_BASED_DIR64:
                problems.append("relocation of type %d at 0x%X: an x64 image has only 64-bit fixups" %
                                (kind, target))
            elif pe.section_of(target, 8) is None:
                problems.append("relocation at 0x%X fixes bytes outside every section" % target)
            else:
                fixups += 1
        at += size
    return problems, fixups


def zero_state_problems(data):
    """Zero bytes in initialised data that uninitialised data would hold without file bytes."""
    try:
        pe = Pe(data)
    except (ValueError, struct.error):
        return []  # relocation_problems reports it
    problems = []
    for (name, _, virtual_size, raw_pointer, raw_size), flags in zip(pe.sections, pe.characteristics_of):
        if not flags & IMAGE_SCN_MEM_WRITE:
            continue
        length = min(raw_size, virtual_size)
        raw = data[raw_pointer:raw_pointer + length]
        trailing = len(raw) - len(raw.rstrip(b"\0"))
        # The file data's last zero bytes may be the padding to the file alignment.
        longest = max([len(run) for run in re.findall(rb"\0+", raw.rstrip(b"\0"))] +
                      [trailing - (pe.file_alignment - 1), 0])
        if longest > LONGEST_ZERO_RUN:
            problems.append("%d zero bytes in a row in the initialised data of %s: state that is zero at load "
                            "takes no file bytes" % (longest, name))
    return problems


def problems_of(dump, data):
    """Every way the image (its llvm-readobj dump and its bytes) differs from a loadable x64 boot-service driver."""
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

    alignment = int_field(dump, "SectionAlignment")
    if alignment is None or alignment % PAGE_SIZE:
        problems.append("section alignment %s is not a multiple of 4 KiB: no page attributes per section" % alignment)

    relocation, fixups = relocation_problems(data)
    problems += relocation
    problems += zero_state_problems(data)

    for directory in ("ImportTable", "DelayImportDescriptor", "IAT"):
        if hex_field(dump, directory + "Size"):
            problems.append("has an %s directory" % directory)
    imports = re.findall(r"^(?:Delay)?Import \{\n\s*Name: (\S+)", dump, re.MULTILINE)
    if imports:
        problems.append("imports from %s" % ", ".join(sorted(set(imports))))
    return problems, fixups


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
        with open(image, "rb") as handle:
            problems, relocations = problems_of(dump, handle.read())
        if problems:
            print("FAIL %s: %s" % (image, "; ".join(problems)))
            failed += 1
        else:
            print("OK   %s: AMD64 PE32+, subsystem 11, %d base relocations, no imports" % (image, relocations))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

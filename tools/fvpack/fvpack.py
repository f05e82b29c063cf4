#!/usr/bin/env python3
"""Packer of EDK II binary modules and firmware volumes, run at build time.

  fvpack.py depex SOURCE OUT
      compiles a dependency expression (one opcode a line, '#' starts a
      comment; PUSH/BEFORE/AFTER take a GUID) into the opcode bytes an INF's
      DXE_DEPEX names.
  fvpack.py module INF PE32 DEPEX OUTDIR [--key KEY --cert CERT --sbsign PATH]
      puts INF, <BASE_NAME>.efi (signed when a key is given) and
      <BASE_NAME>.depex into OUTDIR: the binary module an integrator's FDF lists.
  fvpack.py volume OUT INF...
      writes a firmware volume holding one DRIVER file per binary module INF:
      DXE_DEPEX, PE32 and USER_INTERFACE sections, file name = FILE_GUID.

The volume: FFS2 file system, attributes 0x0004FEFF (erase polarity 1,
memory mapped, 16-byte alignment), one block map entry of 4 KiB blocks, no
extended header; each file starts 8-byte aligned after the previous one, the
gap and the unused rest hold the erase byte 0xFF. A file's data ends exactly
at the end of its last section: the firmware's section walk does not stop on
bytes past the last section.
"""
import argparse
import pathlib
import shutil
import struct
import subprocess
import sys
import uuid

FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FV_ATTRIBUTES = 0x0004FEFF
FV_BLOCK_SIZE = 0x1000
ERASE_BYTE = 0xFF
FILETYPE_DRIVER = 0x07
FILE_STATE = 0xF8  # construction, header valid, data valid; inverted for erase polarity 1
FIXED_FILE_CHECKSUM = 0xAA
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
MAX_SIZE24 = 0xFFFFFF

OPCODES = {"BEFORE": 0x00, "AFTER": 0x01, "PUSH": 0x02, "AND": 0x03, "OR": 0x04, "NOT": 0x05,
           "TRUE": 0x06, "FALSE": 0x07, "END": 0x08, "SOR": 0x09}


class PackError(Exception):
    pass


def guid_bytes(text):
    try:
        return uuid.UUID(text).bytes_le
    except ValueError:
        raise PackError(f"not a GUID: {text}") from None


def compile_depex(text, where="depex"):
    """Opcode bytes of a dependency expression, checked as the DXE core evaluates it."""
    out = bytearray()
    depth = 0
    ops = []
    for number, raw in enumerate(text.splitlines(), 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        op = words[0].upper()
        if op not in OPCODES:
            raise PackError(f"{where}:{number}: unknown opcode {words[0]}")
        operand = op in ("PUSH", "BEFORE", "AFTER")
        if len(words) != (2 if operand else 1):
            raise PackError(f"{where}:{number}: {op} takes {'one GUID' if operand else 'no operand'}")
        if ops and ops[-1] == "END":
            raise PackError(f"{where}:{number}: {op} after END")
        if op in ("BEFORE", "AFTER", "SOR") and ops:
            raise PackError(f"{where}:{number}: {op} must be the first opcode")
        if ops and ops[0] in ("BEFORE", "AFTER") and op != "END":
            raise PackError(f"{where}:{number}: {ops[0]} is followed only by END")
        out.append(OPCODES[op])
        if operand:
            out += guid_bytes(words[1])
        if op in ("PUSH", "TRUE", "FALSE"):
            depth += 1
        elif op in ("AND", "OR"):
            if depth < 2:
                raise PackError(f"{where}:{number}: {op} needs two operands")
            depth -= 1
        elif op == "NOT" and depth < 1:
            raise PackError(f"{where}:{number}: NOT needs an operand")
        elif op == "END":
            if ops and ops[0] in ("BEFORE", "AFTER"):
                depth = 1
            if depth != 1:
                raise PackError(f"{where}:{number}: END leaves {depth} values, not one")
        ops.append(op)
    if not ops or ops[-1] != "END":
        raise PackError(f"{where}: the expression must end with END")
    return bytes(out)


def read_inf(path):
    """[Defines] values and [Binaries.X64] files (type -> path) of a binary module INF."""
    defines, binaries, section = {}, {}, None
    for raw in pathlib.Path(path).read_text().splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            section = line.strip("[]").strip().lower()
            continue
        if section == "defines" and "=" in line:
            key, value = (part.strip() for part in line.split("=", 1))
            defines[key] = value
        elif section in ("binaries", "binaries.x64", "binaries.common"):
            fields = [part.strip() for part in line.split("|")]
            if len(fields) >= 2:
                binaries[fields[0]] = fields[1]
    for key in ("BASE_NAME", "FILE_GUID", "MODULE_TYPE"):
        if key not in defines:
            raise PackError(f"{path}: [Defines] has no {key}")
    guid_bytes(defines["FILE_GUID"])
    for kind in ("PE32", "DXE_DEPEX"):
        if kind not in binaries:
            raise PackError(f"{path}: [Binaries.X64] has no {kind}")
    return defines, binaries


def section(kind, body):
    size = 4 + len(body)
    if size > MAX_SIZE24:
        raise PackError(f"section of type {kind:#x} too large ({size} bytes)")
    return struct.pack("<I", size | (kind << 24)) + body


def align(value, to):
    return (value + to - 1) & ~(to - 1)


def sum8(data):
    return sum(data) & 0xFF


def ffs_file(name, kind, sections):
    """One FFS file: header and the sections, each 4-byte aligned, nothing after the last."""
    body = bytearray()
    for data in sections:
        body += b"\0" * (align(len(body), 4) - len(body))
        body += data
    size = 24 + len(body)
    if size > MAX_SIZE24:
        raise PackError(f"file {uuid.UUID(bytes_le=name)} too large ({size} bytes)")
    header = bytearray(name + struct.pack("<BBBB", 0, 0, kind, 0) + size.to_bytes(3, "little") + b"\0")
    header[16] = (0x100 - sum8(header)) & 0xFF
    header[17] = FIXED_FILE_CHECKSUM
    header[23] = FILE_STATE
    return bytes(header) + bytes(body)


def module_file(inf):
    defines, binaries = read_inf(inf)
    base = pathlib.Path(inf).parent
    depex = (base / binaries["DXE_DEPEX"]).read_bytes()
    pe32 = (base / binaries["PE32"]).read_bytes()
    ui = (defines["BASE_NAME"] + "\0").encode("utf-16-le")
    name = guid_bytes(defines["FILE_GUID"])
    return name, ffs_file(
        name, FILETYPE_DRIVER,
        [section(SECTION_DXE_DEPEX, depex), section(SECTION_PE32, pe32), section(SECTION_USER_INTERFACE, ui)])


def build_volume(files):
    header_length = 56 + 2 * 8
    body = bytearray()
    names = set()
    for name, data in files:
        if name in names:
            raise PackError(f"file {uuid.UUID(bytes_le=name)} named twice")
        names.add(name)
        body += bytes([ERASE_BYTE]) * (align(header_length + len(body), 8) - header_length - len(body))
        body += data
    length = align(header_length + len(body) + 24, FV_BLOCK_SIZE)  # room for the erased end mark
    header = bytearray(b"\0" * 16 + FFS2_GUID.bytes_le + struct.pack("<Q", length) + b"_FVH" +
                       struct.pack("<IHHHBB", FV_ATTRIBUTES, header_length, 0, 0, 0, 2) +
                       struct.pack("<IIII", length // FV_BLOCK_SIZE, FV_BLOCK_SIZE, 0, 0))
    checksum = (0x10000 - sum(struct.unpack(f"<{header_length // 2}H", header))) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    volume = bytes(header) + bytes(body)
    return volume + bytes([ERASE_BYTE]) * (length - len(volume))


def cmd_depex(args):
    data = compile_depex(pathlib.Path(args.source).read_text(), args.source)
    pathlib.Path(args.out).write_bytes(data)


def cmd_module(args):
    defines, binaries = read_inf(args.inf)
    out = pathlib.Path(args.outdir)
    out.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(args.inf, out / pathlib.Path(args.inf).name)
    image = out / binaries["PE32"]
    if args.key:
        subprocess.run([args.sbsign, "--key", args.key, "--cert", args.cert, "--output", str(image), args.pe32],
                       check=True)
    else:
        shutil.copyfile(args.pe32, image)
    (out / binaries["DXE_DEPEX"]).write_bytes(compile_depex(pathlib.Path(args.depex).read_text(), args.depex))


def cmd_volume(args):
    pathlib.Path(args.out).write_bytes(build_volume([module_file(inf) for inf in args.inf]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("depex")
    p.add_argument("source")
    p.add_argument("out")
    p.set_defaults(run=cmd_depex)
    p = sub.add_parser("module")
    p.add_argument("inf")
    p.add_argument("pe32")
    p.add_argument("depex")
    p.add_argument("outdir")
    p.add_argument("--key")
    p.add_argument("--cert")
    p.add_argument("--sbsign", default="sbsign")
    p.set_defaults(run=cmd_module)
    p = sub.add_parser("volume")
    p.add_argument("out")
    p.add_argument("inf", nargs="+")
    p.set_defaults(run=cmd_volume)
    args = parser.parse_args(argv)
    if getattr(args, "key", None) and not args.cert:
        parser.error("--key needs --cert")
    try:
        args.run(args)
    except PackError as error:
        print(f"fvpack: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Copies a PE32+ EFI image with its subsystem set to 10 (EFI application).

The build links every image as a boot-service driver; a Boot#### option must
start an application, so the boot-manager probe's option image is this copy.
UEFI loaders do not check the PE checksum, so it is left as it is.
"""

import struct
import sys

EFI_APPLICATION = 10
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_OFFSET = 68  # in the optional header, the same for PE32 and PE32+


def mark(data):
    data = bytearray(data)
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != PE32_PLUS_MAGIC:
        raise ValueError("not PE32+")
    struct.pack_into("<H", data, optional + SUBSYSTEM_OFFSET, EFI_APPLICATION)
    return bytes(data)


def main(argv):
    if len(argv) != 2:
        print("usage: mark_application.py IN.efi OUT.efi")
        return 2
    with open(argv[0], "rb") as handle:
        data = handle.read()
    try:
        marked = mark(data)
    except ValueError as error:
        print("%s: %s" % (argv[0], error))
        return 1
    with open(argv[1], "wb") as handle:
        handle.write(marked)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

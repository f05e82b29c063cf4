"""An independent reader of firmware volumes, for the packer's tests.

Written from the firmware's side: it walks a volume the way the DXE core
does (header checksum, file scan on 8-byte boundaries up to the first erased
header, header and file checksums, state by the highest set bit after the
erase-polarity inversion, sections on 4-byte boundaries) and refuses what the
core refuses or hangs on, with the reason. It shares no code or constant with
the packer.
"""
import struct
import uuid


class VolumeError(Exception):
    pass


FFS2 = "8c8ce578-8a3d-4f1c-9935-896185c32dd3"
EFI_FILE_DATA_VALID = 0x04


class Section:
    def __init__(self, offset, kind, body):
        self.offset, self.kind, self.body = offset, kind, body


class File:
    def __init__(self, offset, name, kind, attributes, size, state, data):
        self.offset, self.name, self.kind = offset, name, kind
        self.attributes, self.size, self.state, self.data = attributes, size, state, data
        self.sections = read_sections(data, name)

    def section(self, kind):
        found = [s for s in self.sections if s.kind == kind]
        if len(found) != 1:
            raise VolumeError(f"file {self.name}: {len(found)} sections of type {kind:#x}")
        return found[0].body


def read_sections(data, where):
    """Sections of a file's data; the data must end exactly with the last one."""
    sections, at = [], 0
    while at < len(data):
        if at % 4:
            raise VolumeError(f"file {where}: section at {at:#x} not 4-byte aligned")
        if len(data) - at < 4:
            raise VolumeError(f"file {where}: {len(data) - at} byte(s) after the last section")
        size = int.from_bytes(data[at:at + 3], "little")
        kind = data[at + 3]
        if size < 4:
            # The firmware's walk never advances past a section of size 0.
            raise VolumeError(f"file {where}: section at {at:#x} has size {size} (the dispatcher would hang)")
        if size == 0xFFFFFF:
            raise VolumeError(f"file {where}: extended section sizes are not expected here")
        if at + size > len(data):
            raise VolumeError(f"file {where}: section at {at:#x} runs past the end of the file")
        sections.append(Section(at, kind, bytes(data[at + 4:at + size])))
        end = at + size
        if end == len(data):
            break
        at = (end + 3) & ~3
        if at >= len(data):
            raise VolumeError(f"file {where}: {len(data) - end} byte(s) after the last section")
    return sections


def read_volume(blob):
    """(header fields, files) of a volume, or VolumeError naming the fault."""
    if len(blob) < 72:
        raise VolumeError("shorter than a volume header")
    if blob[40:44] != b"_FVH":
        raise VolumeError("no _FVH signature")
    fs_guid = str(uuid.UUID(bytes_le=bytes(blob[16:32])))
    length, = struct.unpack_from("<Q", blob, 32)
    attributes, header_length, checksum, ext_offset, reserved, revision = struct.unpack_from("<IHHHBB", blob, 44)
    if fs_guid != FFS2:
        raise VolumeError(f"file system {fs_guid} is not FFS2")
    if length != len(blob):
        raise VolumeError(f"FvLength {length} but {len(blob)} bytes")
    if header_length % 2 or header_length > len(blob):
        raise VolumeError(f"header length {header_length}")
    if sum(struct.unpack_from(f"<{header_length // 2}H", blob, 0)) & 0xFFFF:
        raise VolumeError("header checksum wrong")
    if not attributes & 0x4:
        raise VolumeError("read status clear")
    blocks, at, ended = 0, 56, False
    while not ended and at + 8 <= header_length:
        count, size = struct.unpack_from("<II", blob, at)
        at += 8
        ended = count == 0 and size == 0
        blocks += count * size
    if not ended:
        raise VolumeError(f"block map without its end within the header length {header_length}")
    if at != header_length:
        raise VolumeError(f"block map ends at {at}, header length {header_length}")
    if blocks != length:
        raise VolumeError(f"block map covers {blocks} bytes of {length}")
    erase = 0xFF if attributes & 0x800 else 0x00
    header = {"attributes": attributes, "header_length": header_length, "ext_offset": ext_offset,
              "revision": revision, "length": length, "erase": erase}
    files, names, at = [], set(), header_length
    while len(blob) - at >= 24:
        head = bytes(blob[at:at + 24])
        if head == bytes([erase]) * 24:
            break
        name = str(uuid.UUID(bytes_le=head[:16]))
        file_checksum, kind, attrs = head[17], head[18], head[19]
        size = int.from_bytes(head[20:23], "little")
        state = head[23] ^ (0xFF if erase == 0xFF else 0)
        top = state.bit_length() - 1 if state else -1
        if (sum(head) - head[23] - head[17]) & 0xFF:
            raise VolumeError(f"file {name} at {at:#x}: header checksum wrong")
        if top != 2:
            raise VolumeError(f"file {name} at {at:#x}: state {head[23]:#x} is not data valid")
        if attrs & 0x01:
            raise VolumeError(f"file {name}: large file in an FFS2 volume")
        if size < 24 or at + size > len(blob):
            raise VolumeError(f"file {name} at {at:#x}: size {size}")
        data = bytes(blob[at + 24:at + size])
        if attrs & 0x40:
            if (sum(data) + file_checksum) & 0xFF:
                raise VolumeError(f"file {name}: file checksum wrong")
        elif file_checksum != 0xAA:
            raise VolumeError(f"file {name}: file checksum {file_checksum:#x}, not 0xAA")
        if kind != 0xF0:
            if name in names:
                raise VolumeError(f"file {name} named twice")
            names.add(name)
        files.append(File(at, name, kind, attrs, size, head[23], data))
        end = at + size
        at = (end + 7) & ~7
        if any(b != erase for b in blob[end:min(at, len(blob))]):
            raise VolumeError(f"file {name}: gap after it is not erased")
    if any(b != erase for b in blob[at:]):
        raise VolumeError(f"bytes after the last file at {at:#x} are not erased")
    return header, files


def decode_depex(data):
    """Opcodes of a dependency expression as (name, guid or None) pairs."""
    names = {0: "BEFORE", 1: "AFTER", 2: "PUSH", 3: "AND", 4: "OR", 5: "NOT", 6: "TRUE", 7: "FALSE", 8: "END", 9: "SOR"}
    ops, at = [], 0
    while at < len(data):
        op = data[at]
        if op not in names:
            raise VolumeError(f"depex: unknown opcode {op:#x} at {at}")
        at += 1
        guid = None
        if op in (0, 1, 2):
            if at + 16 > len(data):
                raise VolumeError("depex: GUID cut short")
            guid = str(uuid.UUID(bytes_le=bytes(data[at:at + 16]))).upper()
            at += 16
        ops.append((names[op], guid))
    if not ops or ops[-1][0] != "END":
        raise VolumeError("depex: no END at the end")
    return ops

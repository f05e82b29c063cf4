#!/usr/bin/env python3
"""Reads and edits OVMF's variable store file (OVMF_VARS*.fd) outside the firmware.

The file is a firmware volume whose data is the authenticated variable store:
a 28-byte store header after the volume header, then variable records one
after the other, each 4-byte aligned, until the first header that does not
start with 0x55AA (free space is 0xFF). A record's State bits are cleared as it
ages: 0x3F is live, 0x3E is live while its replacement is written (in deleted
transition), anything with bit 1 clear is deleted. The firmware never rewrites
a record in place: it appends the new one and marks the old one deleted, so the
value of a variable is the last live record of its name and GUID.

Used by the recovery bench: it appends Driver####, DriverOrder, Boot####,
BootOrder and test variables to a copy of the store before QEMU starts, and
decodes what the firmware left in it after QEMU exits.

Command line (for looking at a store by hand):
    varstore.py FILE                 lists the live variables, decoded where known
    varstore.py --all FILE           lists every record, deleted ones too
"""

import argparse
import re
import struct
import sys
import uuid

AUTHENTICATED_STORE_GUID = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
STORE_HEADER_SIZE = 28
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
RECORD_HEADER_SIZE = 60
START_ID = 0x55AA
VAR_ADDED = 0x3F
VAR_IN_DELETED_TRANSITION_BIT = 0x01
VAR_DELETED_BIT = 0x02

NV = 0x1
BS = 0x2
RT = 0x4
TIME_BASED_AUTHENTICATED = 0x20
APPEND_WRITE = 0x40
NV_BS_RT = NV | BS | RT

EFI_GLOBAL_VARIABLE = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
SECURE_BOOT_ENABLE_GUID = uuid.UUID("F0A30BC7-AF08-4556-99C4-001009C93A44")
IMAGE_SECURITY_DATABASE_GUID = uuid.UUID("D719B2CB-3D3A-4596-A3BC-DAD00E67656F")
TLS_CA_CERTIFICATE_GUID = uuid.UUID("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE")
KELVANE_BOOT_SETTINGS_GUID = uuid.UUID("6F31FBCB-C924-496F-83C6-8FA4F5DC799D")
CERT_X509_GUID = uuid.UUID("A5C059A1-94E4-4AA7-87B5-AB155C2BF072")
CERT_SHA256_GUID = uuid.UUID("C1C41626-504C-4092-ACA9-41F936934328")

# The vendor GUID a variable name has when the caller does not give one.
KNOWN_GUIDS = {
    "SecureBootEnable": SECURE_BOOT_ENABLE_GUID,
    "TlsCaCertificate": TLS_CA_CERTIFICATE_GUID,
    "KelvaneBootSettings": KELVANE_BOOT_SETTINGS_GUID,
    "db": IMAGE_SECURITY_DATABASE_GUID,
    "dbx": IMAGE_SECURITY_DATABASE_GUID,
}


def default_guid(name):
    return KNOWN_GUIDS.get(name, EFI_GLOBAL_VARIABLE)


def guid_bytes(guid):
    return uuid.UUID(str(guid)).bytes_le


class StoreError(ValueError):
    pass


class Record:
    """One variable record as it sits in the store."""

    def __init__(self, offset, state, attributes, name, guid, data):
        self.offset = offset
        self.state = state
        self.attributes = attributes
        self.name = name
        self.guid = guid
        self.data = data

    @property
    def live(self):
        return self.state | VAR_IN_DELETED_TRANSITION_BIT == VAR_ADDED

    def __repr__(self):
        return "Record(%s %s state %02X attr %X, %d bytes at 0x%X)" % (
            self.name, self.guid, self.state, self.attributes, len(self.data), self.offset)


def encode_record(name, guid, attributes, data, state=VAR_ADDED):
    """The bytes of a record (header, UTF-16 name with its NUL, data), unpadded."""
    encoded_name = (name + "\0").encode("utf-16-le")
    header = struct.pack("<HBBIQ16sIII16s", START_ID, state, 0, attributes, 0, bytes(16), 0,
                         len(encoded_name), len(data), guid_bytes(guid))
    assert len(header) == RECORD_HEADER_SIZE
    return header + encoded_name + bytes(data)


def _align4(value):
    return (value + 3) & ~3


class VarStore:
    """A whole VARS file in memory: walk its records, append new ones, save it."""

    def __init__(self, image):
        self.image = bytearray(image)
        if len(self.image) < 64 or self.image[40:44] != b"_FVH":
            raise StoreError("no firmware volume header")
        header_length = struct.unpack_from("<H", self.image, 48)[0]
        self.store_offset = header_length
        signature = uuid.UUID(bytes_le=bytes(self.image[header_length:header_length + 16]))
        if signature != AUTHENTICATED_STORE_GUID:
            raise StoreError("not an authenticated variable store: %s" % signature)
        size, store_format, store_state = struct.unpack_from("<IBB", self.image, header_length + 16)
        if store_format != STORE_FORMATTED or store_state != STORE_HEALTHY:
            raise StoreError("store not formatted and healthy: format %02X state %02X" % (store_format, store_state))
        self.store_end = header_length + size
        if self.store_end > len(self.image):
            raise StoreError("store size 0x%X runs past the file" % size)
        self.records, self.free_offset = self._walk()

    @classmethod
    def load(cls, path):
        with open(path, "rb") as handle:
            return cls(handle.read())

    def save(self, path):
        with open(path, "wb") as handle:
            handle.write(self.image)

    def _walk(self):
        records = []
        offset = self.store_offset + STORE_HEADER_SIZE
        while offset + RECORD_HEADER_SIZE <= self.store_end:
            start_id, state, _, attributes = struct.unpack_from("<HBBI", self.image, offset)
            if start_id != START_ID:
                break
            name_size, data_size = struct.unpack_from("<II", self.image, offset + 36)
            guid = uuid.UUID(bytes_le=bytes(self.image[offset + 44:offset + 60]))
            body = offset + RECORD_HEADER_SIZE
            if body + name_size + data_size > self.store_end:
                raise StoreError("record at 0x%X runs past the store" % offset)
            name = bytes(self.image[body:body + name_size]).decode("utf-16-le").rstrip("\0")
            data = bytes(self.image[body + name_size:body + name_size + data_size])
            records.append(Record(offset, state, attributes, name, guid, data))
            offset = _align4(body + name_size + data_size)
        return records, offset

    def live(self):
        """{(name, guid): record}: the last live record of each variable."""
        result = {}
        for record in self.records:
            key = (record.name, record.guid)
            if record.live:
                result[key] = record
        return result

    def get(self, name, guid=None):
        """The live record of a variable, or None."""
        return self.live().get((name, uuid.UUID(str(guid)) if guid else default_guid(name)))

    def append(self, name, data, guid=None, attributes=NV_BS_RT):
        """Appends a live record and marks the variable's earlier live record deleted."""
        guid = uuid.UUID(str(guid)) if guid else default_guid(name)
        record = encode_record(name, guid, attributes, data)
        if self.free_offset + len(record) > self.store_end:
            raise StoreError("no room for %s (%d bytes)" % (name, len(record)))
        for old in self.records:
            if old.live and old.name == name and old.guid == guid:
                old.state &= ~VAR_DELETED_BIT & 0xFF
                self.image[old.offset + 2] = old.state
        self.image[self.free_offset:self.free_offset + len(record)] = record
        self.records.append(Record(self.free_offset, VAR_ADDED, attributes, name, guid, bytes(data)))
        self.free_offset = _align4(self.free_offset + len(record))


# ---- Load options (Boot####, Driver####) -------------------------------------

LOAD_OPTION_ACTIVE = 0x1


def encode_load_option(description, device_path, optional_data=b"", attributes=LOAD_OPTION_ACTIVE):
    return (struct.pack("<IH", attributes, len(device_path)) + (description + "\0").encode("utf-16-le")
            + device_path + optional_data)


def decode_load_option(data):
    """(attributes, description, device path bytes, optional data) of an EFI_LOAD_OPTION."""
    if len(data) < 8:
        raise StoreError("load option of %d bytes" % len(data))
    attributes, path_length = struct.unpack_from("<IH", data, 0)
    end = 6
    while True:
        if end + 2 > len(data):
            raise StoreError("load option description not terminated")
        if data[end:end + 2] == b"\0\0":
            break
        end += 2
    description = data[6:end].decode("utf-16-le")
    path_start = end + 2
    if path_start + path_length > len(data):
        raise StoreError("load option device path runs past the data")
    return attributes, description, data[path_start:path_start + path_length], data[path_start + path_length:]


def encode_order(numbers):
    return b"".join(struct.pack("<H", n) for n in numbers)


def decode_order(data):
    return [struct.unpack_from("<H", data, i)[0] for i in range(0, len(data) - 1, 2)]


# ---- Device paths ------------------------------------------------------------

def _node(node_type, subtype, body):
    return struct.pack("<BBH", node_type, subtype, 4 + len(body)) + body


def end_node():
    return _node(0x7F, 0xFF, b"")


def pci_root(uid=0):
    return _node(2, 1, struct.pack("<II", 0x0A0341D0, uid))  # ACPI PNP0A03


def pci(device, function=0):
    return _node(1, 1, struct.pack("<BB", function, device))


def hard_drive_mbr(partition, start, size, signature):
    return _node(4, 1, struct.pack("<IQQ16sBB", partition, start, size,
                                   struct.pack("<I", signature) + bytes(12), 1, 1))


def file_path(path):
    return _node(4, 4, (path.replace("/", "\\") + "\0").encode("utf-16-le"))


def mac(address, if_type=1):
    return _node(3, 11, bytes(address).ljust(32, b"\0") + bytes([if_type]))


def ipv4_dhcp():
    # All zero: what the HTTP boot driver's IPv4 child carries (address from DHCP).
    return _node(3, 12, bytes(23))


def uri(text):
    return _node(3, 24, text.encode("ascii"))


def device_path(*nodes):
    return b"".join(nodes) + end_node()


# QEMU's fat: drive is a disk with one MBR partition of a fixed geometry and
# disk signature; OVMF's partition driver names it so.
VVFAT_PARTITION = dict(partition=1, start=0x3F, size=0xFBFC1, signature=0xBE1AFDFA)


def vvfat_file(pci_device, path):
    """The full device path of a file on a fat: drive behind virtio-blk at Pci(pci_device, 0)."""
    return device_path(pci_root(), pci(pci_device), hard_drive_mbr(**VVFAT_PARTITION), file_path("\\" + path.lstrip("\\/")))


def format_device_path(data):
    """Device path text as the firmware prints it, for the nodes the bench uses."""
    parts = []
    offset = 0
    while offset + 4 <= len(data):
        node_type, subtype, length = struct.unpack_from("<BBH", data, offset)
        if length < 4 or offset + length > len(data):
            parts.append("<bad node at %d>" % offset)
            break
        body = data[offset + 4:offset + length]
        offset += length
        if (node_type, subtype) == (0x7F, 0xFF):
            break
        if (node_type, subtype) == (2, 1) and struct.unpack_from("<I", body)[0] == 0x0A0341D0:
            parts.append("PciRoot(0x%X)" % struct.unpack_from("<I", body, 4)[0])
        elif (node_type, subtype) == (1, 1):
            parts.append("Pci(0x%X,0x%X)" % (body[1], body[0]))
        elif (node_type, subtype) == (4, 1):
            number, start, size = struct.unpack_from("<IQQ", body)
            if body[37] == 1:
                parts.append("HD(%d,MBR,0x%08X,0x%X,0x%X)" % (number, struct.unpack_from("<I", body, 20)[0], start, size))
            else:
                parts.append("HD(%d,GPT,%s,0x%X,0x%X)" % (number, uuid.UUID(bytes_le=body[20:36]), start, size))
        elif (node_type, subtype) == (4, 4):
            parts.append(body.decode("utf-16-le").rstrip("\0"))
        elif (node_type, subtype) == (3, 11):
            parts.append("MAC(%s,0x%X)" % (body[:6].hex().upper(), body[32]))
        elif (node_type, subtype) == (3, 12):
            ip = lambda at: ".".join(str(b) for b in body[at:at + 4])  # noqa: E731
            parts.append("IPv4(%s,0x%X,%s,%s,%s,%s)" % (ip(4), struct.unpack_from("<H", body, 12)[0],
                                                       "Static" if body[14] else "DHCP", ip(0), ip(15), ip(19)))
        elif (node_type, subtype) == (3, 24):
            parts.append("Uri(%s)" % body.decode("ascii", errors="replace"))
        elif (node_type, subtype) == (4, 7):
            parts.append("FvFile(%s)" % uuid.UUID(bytes_le=body[:16]))
        elif (node_type, subtype) == (4, 6):
            parts.append("Fv(%s)" % uuid.UUID(bytes_le=body[:16]))
        else:
            parts.append("Node(%d,%d,%s)" % (node_type, subtype, body.hex()))
    return "/".join(parts)


# ---- Signature lists (db, TlsCaCertificate) ----------------------------------

def decode_signature_lists(data):
    """[(signature type, [(owner, signature data)])] of an EFI_SIGNATURE_LIST sequence."""
    lists = []
    offset = 0
    while offset + 28 <= len(data):
        list_type = uuid.UUID(bytes_le=data[offset:offset + 16])
        list_size, header_size, signature_size = struct.unpack_from("<III", data, offset + 16)
        if list_size < 28 + header_size or offset + list_size > len(data) or signature_size < 16:
            raise StoreError("bad signature list at %d" % offset)
        entries = []
        at = offset + 28 + header_size
        while at + signature_size <= offset + list_size:
            entries.append((uuid.UUID(bytes_le=data[at:at + 16]), data[at + 16:at + signature_size]))
            at += signature_size
        lists.append((list_type, entries))
        offset += list_size
    if offset != len(data):
        raise StoreError("%d bytes after the last signature list" % (len(data) - offset))
    return lists


def encode_x509_list(owner, der):
    """One X.509 signature list holding one certificate."""
    signature_size = 16 + len(der)
    return (guid_bytes(CERT_X509_GUID) + struct.pack("<III", 28 + signature_size, 0, signature_size)
            + guid_bytes(owner) + der)


# ---- What the bench reads back ------------------------------------------------

def describe(record):
    """One line for a live variable, decoded where the bench knows its layout."""
    name = record.name
    head = "%s %s attr 0x%X" % (name, record.guid, record.attributes)
    try:
        if record.guid == EFI_GLOBAL_VARIABLE and re.fullmatch(r"(Boot|Driver|SysPrep)[0-9A-F]{4}", name):
            attributes, description, path, optional = decode_load_option(record.data)
            return '%s: attributes 0x%X "%s" %s optional %s' % (
                head, attributes, description, format_device_path(path), optional.hex() or "-")
        if name in ("BootOrder", "DriverOrder", "SysPrepOrder", "BootNext") and record.guid == EFI_GLOBAL_VARIABLE:
            return "%s: %s" % (head, " ".join("%04X" % n for n in decode_order(record.data)))
        if name in ("TlsCaCertificate", "db", "dbx", "KEK", "PK"):
            lists = decode_signature_lists(record.data)
            return "%s: %s" % (head, "; ".join(
                "%s %s" % ({CERT_X509_GUID: "X509", CERT_SHA256_GUID: "SHA256"}.get(t, str(t)),
                           ",".join(str(owner) for owner, _ in entries)) for t, entries in lists))
    except StoreError as error:
        return "%s: undecodable (%s): %s" % (head, error, record.data.hex())
    text = record.data.hex()
    return "%s: %s" % (head, text if len(text) <= 96 else "%s... (%d bytes)" % (text[:96], len(record.data)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--all", action="store_true", help="every record, deleted ones too")
    parser.add_argument("file")
    args = parser.parse_args(argv)
    store = VarStore.load(args.file)
    if args.all:
        for record in store.records:
            print("0x%05X state %02X %s" % (record.offset, record.state, describe(record)))
    else:
        for record in store.live().values():
            print(describe(record))
    print("free space from 0x%X to 0x%X" % (store.free_offset, store.store_end))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The recovery bench's pieces without QEMU: the variable store editor, the checks, the server, the relay."""

import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import run_recovery  # noqa: E402
import varstore  # noqa: E402
from test_run_qemu import outlives  # noqa: E402

SNAKEOIL = os.environ.get("FW_OVMF_VARS_SNAKEOIL", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd")
GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"


def independent_records(image):
    """Every record of a store as (offset, state, attributes, name, guid text, data), read without varstore."""
    header_length = struct.unpack("<H", image[48:50])[0]
    size = struct.unpack("<I", image[header_length + 16:header_length + 20])[0]
    end = header_length + size
    at = header_length + 28
    out = []
    while at + 60 <= end and image[at:at + 2] == b"\xaa\x55":
        state = image[at + 2]
        attributes = struct.unpack("<I", image[at + 4:at + 8])[0]
        name_size = struct.unpack("<I", image[at + 36:at + 40])[0]
        data_size = struct.unpack("<I", image[at + 40:at + 44])[0]
        guid = str(uuid.UUID(bytes_le=image[at + 44:at + 60]))
        name = image[at + 60:at + 60 + name_size].decode("utf-16-le")
        assert name.endswith("\0"), "name without its NUL at 0x%X" % at
        data = image[at + 60 + name_size:at + 60 + name_size + data_size]
        out.append((at, state, attributes, name[:-1], guid, data))
        at += 60 + name_size + data_size
        at = (at + 3) // 4 * 4
    return out


def empty_store(size=0x1000):
    """A formatted, empty authenticated store in a volume with a 72-byte header."""
    volume = bytearray(b"\xff" * (72 + size))
    volume[0:72] = bytes(72)
    volume[40:44] = b"_FVH"
    struct.pack_into("<H", volume, 48, 72)
    volume[72:88] = varstore.AUTHENTICATED_STORE_GUID.bytes_le
    struct.pack_into("<IBB", volume, 88, size, 0x5A, 0xFE)
    volume[94:100] = bytes(6)
    return bytes(volume)


class SnakeoilStoreTest(unittest.TestCase):
    """The shipped store as the bench finds it."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(SNAKEOIL):
            raise unittest.SkipTest("no snakeoil store at %s" % SNAKEOIL)
        cls.store = varstore.VarStore.load(SNAKEOIL)

    def test_secure_boot_keys_and_switch(self):
        live = {(name, str(guid)): record for (name, guid), record in self.store.live().items()}
        for name, guid in (("PK", GLOBAL), ("KEK", GLOBAL), ("db", "d719b2cb-3d3a-4596-a3bc-dad00e67656f"),
                           ("dbx", "d719b2cb-3d3a-4596-a3bc-dad00e67656f")):
            self.assertIn((name, guid), live)
            self.assertEqual(live[(name, guid)].attributes, 0x27, name)
        enable = live[("SecureBootEnable", "f0a30bc7-af08-4556-99c4-001009c93a44")]
        self.assertEqual((enable.data, enable.attributes), (b"\x01", 0x03))
        self.assertEqual([t for t, _ in varstore.decode_signature_lists(live[("db", "d719b2cb-3d3a-4596-a3bc-dad00e67656f")].data)],
                         [varstore.CERT_X509_GUID])

    def test_boot_options_without_boot_order(self):
        names = sorted(name for (name, guid) in self.store.live() if str(guid) == GLOBAL and name.startswith("Boot"))
        self.assertEqual(names, ["Boot0000", "Boot0001", "Boot0002"])
        # A BootOrder record is there, but deleted: the last live record counts.
        self.assertTrue(any(r.name == "BootOrder" for r in self.store.records))
        self.assertIsNone(self.store.get("BootOrder"))
        _, description, _, _ = varstore.decode_load_option(self.store.get("Boot0002").data)
        self.assertEqual(description, "EFI Internal Shell")

    def test_walk_agrees_with_an_independent_reader(self):
        image = bytes(self.store.image)
        theirs = independent_records(image)
        ours = [(r.offset, r.state, r.attributes, r.name, str(r.guid), r.data) for r in self.store.records]
        self.assertEqual(ours, theirs)
        self.assertEqual(self.store.free_offset, theirs[-1][0] + (60 + len(theirs[-1][3]) * 2 + 2 + len(theirs[-1][5]) + 3) // 4 * 4)
        self.assertTrue(all(b == 0xFF for b in image[self.store.free_offset:self.store.free_offset + 256]))


class EditTest(unittest.TestCase):
    def test_appended_records_read_back_independently(self):
        store = varstore.VarStore(empty_store())
        owner = uuid.UUID("9E3F2D4C-1B6A-4F0E-8C7D-2A5B6C7D8E9F")
        store.append("Step", b"\x01\x02\x03", guid=owner, attributes=0x3)  # 3 bytes: the next record is padded
        store.append("BootOrder", varstore.encode_order([0x0100, 0x0001]))
        store.append("Step", b"\x04", guid=owner, attributes=0x3)
        records = independent_records(bytes(store.image))
        self.assertEqual([(r[3], r[1], r[2], r[5]) for r in records], [
            ("Step", 0x3D, 0x3, b"\x01\x02\x03"),  # replaced: deleted, never rewritten in place
            ("BootOrder", 0x3F, 0x7, b"\x00\x01\x01\x00"),
            ("Step", 0x3F, 0x3, b"\x04"),
        ])
        self.assertEqual(records[1][0] % 4, 0)
        self.assertEqual(records[0][4], str(owner))
        self.assertEqual(records[1][4], GLOBAL)
        reread = varstore.VarStore(bytes(store.image))
        self.assertEqual(reread.get("Step", owner).data, b"\x04")
        self.assertEqual(varstore.decode_order(reread.get("BootOrder").data), [0x0100, 0x0001])

    def test_in_deleted_transition_is_live_until_replaced(self):
        image = bytearray(empty_store())
        record = varstore.encode_record("X", varstore.EFI_GLOBAL_VARIABLE, 7, b"a", state=0x3E)
        image[100:100 + len(record)] = record
        self.assertEqual(varstore.VarStore(bytes(image)).get("X").data, b"a")
        image[102] = 0x3C
        self.assertIsNone(varstore.VarStore(bytes(image)).get("X"))

    def test_refusals(self):
        store = varstore.VarStore(empty_store(0x100))
        with self.assertRaises(varstore.StoreError):
            store.append("Big", bytes(0x100))
        with self.assertRaises(varstore.StoreError):
            varstore.VarStore(bytes(0x1000))
        broken = bytearray(empty_store())
        broken[72] ^= 1
        with self.assertRaises(varstore.StoreError):
            varstore.VarStore(bytes(broken))
        too_long = bytearray(empty_store())
        struct.pack_into("<I", too_long, 88, 0x10000)
        with self.assertRaises(varstore.StoreError):
            varstore.VarStore(bytes(too_long))

    def test_run_edits(self):
        store = varstore.VarStore(empty_store(0x2000))
        store.append("BootOrder", varstore.encode_order([0x0001, 0x0102]))
        boots = [run_recovery.boot_option("file", "Bench app=dir/App.efi@6c617374"),
                 run_recovery.boot_option("http", "Kelvane-like=/image.efi")]
        run_recovery.edit_store(store, ["Platform.efi", "Driver.efi"], boots,
                                [("Step", uuid.UUID(int=5), 0x3, b"\x02")])
        self.assertEqual(varstore.decode_order(store.get("DriverOrder").data), [0x0100, 0x0101])
        # Ours first, then what was there (without repeating an option of ours).
        self.assertEqual(varstore.decode_order(store.get("BootOrder").data), [0x0102, 0x0103, 0x0001])
        lines = [varstore.describe(store.get(name)) for name in ("Driver0100", "Boot0102", "Boot0103")]
        self.assertEqual(lines, [
            GLOBAL.join(["Driver0100 ", ' attr 0x7: attributes 0x1 "Platform.efi" '
                         "PciRoot(0x0)/Pci(0x3,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/\\Platform.efi optional -"]),
            GLOBAL.join(["Boot0102 ", ' attr 0x7: attributes 0x1 "Bench app" '
                         "PciRoot(0x0)/Pci(0x3,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/\\dir\\App.efi optional 6c617374"]),
            GLOBAL.join(["Boot0103 ", ' attr 0x7: attributes 0x1 "Kelvane-like" '
                         "PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri(https://10.0.2.100/image.efi) optional -"]),
        ])
        self.assertEqual(store.get("Step", uuid.UUID(int=5)).data, b"\x02")
        store.append("BootNext", varstore.encode_order([0x0103]))
        self.assertEqual(varstore.describe(store.get("BootNext")), "BootNext %s attr 0x7: 0103" % GLOBAL)


class DevicePathTest(unittest.TestCase):
    def test_fat_file_bytes_as_ovmf_names_them(self):
        # OVMF printed this path for a Boot#### of the bench (the partition of
        # QEMU's fat: drive behind virtio-blk at Pci(0x3,0x0)); the bytes are
        # what its partition and file system drivers carry.
        path = varstore.vvfat_file(3, "AppU.efi")
        self.assertEqual(path[:12], bytes.fromhex("02010c00d041030a00000000"))
        self.assertEqual(path[12:18], bytes.fromhex("010106000003"))
        hd = path[18:60]
        self.assertEqual(hd[:4], bytes.fromhex("04012a00"))
        self.assertEqual(struct.unpack("<IQQ", hd[4:24]), (1, 0x3F, 0xFBFC1))
        self.assertEqual(hd[24:28], struct.pack("<I", 0xBE1AFDFA))
        self.assertEqual(hd[40:42], b"\x01\x01")
        self.assertEqual(path[-4:], bytes.fromhex("7fff0400"))
        self.assertEqual(varstore.format_device_path(path),
                         "PciRoot(0x0)/Pci(0x3,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/\\AppU.efi")

    def test_http_boot_child_path(self):
        path = run_recovery.http_boot_path("https://10.0.2.100/x.efi")
        nodes = []
        at = 0
        while at < len(path):
            kind, sub, length = struct.unpack_from("<BBH", path, at)
            nodes.append((kind, sub, length))
            at += length
        # The IPv4 node is all zero, as the HTTP boot driver makes its child's.
        self.assertEqual(nodes, [(2, 1, 12), (1, 1, 6), (3, 11, 37), (3, 12, 27), (3, 24, 4 + 24), (0x7F, 0xFF, 4)])
        self.assertEqual(path[18 + 37 + 4:18 + 37 + 27], bytes(23))

    def test_load_option_layout(self):
        data = varstore.encode_load_option("Ab", b"\x7f\xff\x04\x00", b"\x01\x02", attributes=9)
        self.assertEqual(data, bytes.fromhex("09000000" "0400" "410062000000" "7fff0400" "0102"))
        self.assertEqual(varstore.decode_load_option(data), (9, "Ab", b"\x7f\xff\x04\x00", b"\x01\x02"))
        for broken in (data[:5], data[:8], bytes.fromhex("010000004000") + "A\0".encode("utf-16-le") + b"\x7f\xff\x04\x00"):
            with self.assertRaises(varstore.StoreError):
                varstore.decode_load_option(broken)


class SignatureListTest(unittest.TestCase):
    def test_owners_of_a_tls_ca_variable(self):
        first, second = uuid.UUID(int=1), uuid.UUID("F575F8B1-C4A8-4571-BAB0-135DBB09DBFF")
        data = varstore.encode_x509_list(first, b"\x30\x03\x02\x01\x01") + varstore.encode_x509_list(second, b"\x30\x00")
        self.assertEqual(struct.unpack_from("<III", data, 16), (28 + 16 + 5, 0, 16 + 5))
        self.assertEqual(varstore.decode_signature_lists(data), [
            (varstore.CERT_X509_GUID, [(first, b"\x30\x03\x02\x01\x01")]),
            (varstore.CERT_X509_GUID, [(second, b"\x30\x00")])])
        record = varstore.Record(0, 0x3F, 0x43, "TlsCaCertificate", varstore.TLS_CA_CERTIFICATE_GUID, data)
        self.assertTrue(varstore.describe(record).endswith(
            ": X509 00000000-0000-0000-0000-000000000001; X509 f575f8b1-c4a8-4571-bab0-135dbb09dbff"))
        with self.assertRaises(varstore.StoreError):
            varstore.decode_signature_lists(data + b"\x00")


class CheckTest(unittest.TestCase):
    LOGS = {
        "serial": ["BdsDxe: loading Boot0100 \"A\"", "PROBE step: 1", "BdsDxe: loading Boot0101 \"B\"", "PROBE step: 2",
                   "FAILSAFE is no failure"],
        "store": ["SecureBootEnable f0a30bc7-af08-4556-99c4-001009c93a44 attr 0x3: 00", "BootOrder x attr 0x7: 0101"],
        "server": ["connections: 1", "HEAD /a.efi 200", "GET /a.efi 200"],
    }
    CASES = [
        # name, checks, problem text expected (None = pass)
        ("in order", ["PROBE step: 1", "re:BdsDxe: loading Boot0101 .*", "PROBE step: 2"], None),
        ("out of order", ["PROBE step: 2", "PROBE step: 1"], "seen only before it"),
        ("a repeated line needs as many hits", ["re:PROBE step: .*", "re:PROBE step: .*", "re:PROBE step: .*"],
         "seen only before it"),
        ("regex is a whole line", ["re:PROBE step"], "not seen"),
        ("absent anywhere, also before", ["PROBE step: 2", "absent:PROBE step: 1"], "expected no serial line"),
        ("logs have their own order", ["server:GET /a.efi 200", "PROBE step: 1", "store:re:BootOrder .*: 0101"], None),
        ("server order", ["server:GET /a.efi", "server:HEAD /a.efi"], "seen only before it"),
        ("store value", ["store:re:SecureBootEnable .*: 01"], "expected store line"),
        ("store in any order", ["store:re:BootOrder .*", "store:re:SecureBootEnable .*: 00"], None),
        ("store absent", ["store:absent:re:Boot0100 .*"], None),
        ("server absent", ["server:absent:re:GET /b.efi .*"], None),
    ]

    def test_cases(self):
        for name, checks, problem in self.CASES:
            with self.subTest(name):
                problems, _ = run_recovery.check_logs(self.LOGS, checks)
                if problem is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(problem, problems[0])

    def test_fail_line_fails(self):
        logs = dict(self.LOGS, serial=self.LOGS["serial"] + ["PROBE x: FAIL no"])
        problems, _ = run_recovery.check_logs(logs, ["PROBE step: 1"])
        self.assertEqual(problems, ["failure reported: 'PROBE x: FAIL no'"])

    def test_option_values(self):
        files = {"@ca.der": os.path.join(tempfile.mkdtemp(), "ca.der")}
        with open(files["@ca.der"], "wb") as handle:
            handle.write(b"\x30\x00")
        self.assertEqual(run_recovery.parse_var("Step:00000000-0000-0000-0000-000000000005=3:u8:2", files),
                         ("Step", uuid.UUID(int=5), 3, b"\x02"))
        self.assertEqual(run_recovery.parse_var("TlsCaCertificate=3:ca-list:00000000-0000-0000-0000-000000000001", files),
                         ("TlsCaCertificate", varstore.TLS_CA_CERTIFICATE_GUID, 3,
                          varstore.encode_x509_list(uuid.UUID(int=1), b"\x30\x00")))
        self.assertEqual(run_recovery.parse_var("X=7:utf16:ab", files)[3], "ab\0".encode("utf-16-le"))
        self.assertEqual(run_recovery.parse_var("X=7:ca-der", files)[3], b"\x30\x00")
        with self.assertRaises(ValueError):
            run_recovery.parse_var("X=7:ascii:ab", files)
        self.assertEqual(run_recovery.parse_file_option("1:EFI\\Microsoft\\Boot\\bootmgfw.efi=a.efi"),
                         (1, "EFI/Microsoft/Boot/bootmgfw.efi", "a.efi"))
        self.assertEqual(run_recovery.parse_file_option("App.efi=@ca.der"), (0, "App.efi", "@ca.der"))


class ServerTest(unittest.TestCase):
    """The HTTPS server and the relay QEMU's guestfwd runs, on loopback."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="bench-test-")
        cls.pki = run_recovery.make_pki(os.path.join(cls.directory, "pki"), "trusted")
        cls.image = os.path.join(cls.directory, "image.efi")
        with open(cls.image, "wb") as handle:
            handle.write(b"MZ" + bytes(1000))

    def client(self, ca):
        context = ssl.create_default_context(cafile=self.pki[ca])
        context.check_hostname = False  # checked below against the guest-side address
        return context

    def request(self, stream, method, path):
        stream.sendall(("%s /%s HTTP/1.1\r\nHost: 10.0.2.100\r\n\r\n" % (method, path)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = stream.recv(4096)
            if not chunk:
                break
            head += chunk
        status = int(head.split(b" ", 2)[1]) if head else None
        header, _, body = head.partition(b"\r\n\r\n")
        lengths = [line.split(b":")[1] for line in header.split(b"\r\n") if line.lower().startswith(b"content-length")]
        assert lengths, head
        length = int(lengths[0])
        if method == "GET":
            while len(body) < length:
                body += stream.recv(65536)
        return status, length, body

    def test_serves_files_and_404_and_stops_at_its_limit(self):
        server = run_recovery.BoundedHttpsServer({"image.efi": self.image}, self.pki["@server.pem"],
                                                 self.pki["@server.key"], max_requests=3)
        server.start()
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
                with self.client("@ca.pem").wrap_socket(raw) as tls:
                    names = [value for kind, value in tls.getpeercert()["subjectAltName"]]
                    self.assertEqual(names, ["10.0.2.100"])
                    self.assertEqual(self.request(tls, "HEAD", "image.efi")[:2], (200, 1002))
                    self.assertEqual(self.request(tls, "GET", "image.efi"), (200, 1002, b"MZ" + bytes(1000)))
                    self.assertEqual(self.request(tls, "GET", "other.efi")[:2], (404, 0))
                    tls.sendall(b"GET /image.efi HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(tls.recv(100), b"")  # the fourth request is not answered
        finally:
            server.stop()
        log = server.log()
        self.assertEqual(log[0], "connections: 1")
        self.assertRegex(log[1], r"TLS TLSv1\.[23] ")
        self.assertEqual(log[2:], ["HEAD /image.efi 200", "GET /image.efi 200", "GET /other.efi 404",
                                   "GET /image.efi refused (request limit)"])

    def test_client_of_the_other_ca_refuses_and_the_server_says_so(self):
        server = run_recovery.BoundedHttpsServer({}, self.pki["@server.pem"], self.pki["@server.key"], 4)
        server.start()
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
                with self.assertRaises(ssl.SSLCertVerificationError):
                    self.client("@untrusted-ca.pem").wrap_socket(raw)
            deadline = time.monotonic() + 5
            while not server.tls_errors and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            server.stop()
        self.assertEqual(len(server.tls_errors), 1)
        self.assertNotIn("GET", " ".join(server.log()))

    def test_relay_carries_tls_over_its_standard_streams(self):
        # QEMU's guestfwd cmd: runs the relay with the guest connection as its
        # standard input and output; a socket pair stands in for it.
        server = run_recovery.BoundedHttpsServer({"image.efi": self.image}, self.pki["@server.pem"],
                                                 self.pki["@server.key"], 4)
        server.start()
        guest, relay_end = socket.socketpair()
        try:
            relay = subprocess.Popen([sys.executable, os.path.join(HERE, "run_recovery.py"), "relay", "127.0.0.1",
                                      str(server.port)], stdin=relay_end, stdout=relay_end)
            relay_end.close()
            guest.settimeout(10)
            with self.client("@ca.pem").wrap_socket(guest) as tls:
                self.assertEqual(self.request(tls, "GET", "image.efi")[:2], (200, 1002))
            self.assertEqual(relay.wait(timeout=10), 0)
        finally:
            server.stop()
        self.assertEqual(server.log()[2:], ["GET /image.efi 200"])


class ProcessTest(unittest.TestCase):
    def test_timeout_kills_the_whole_process_group(self):
        directory = tempfile.mkdtemp(prefix="bench-proc-")
        marker = os.path.join(directory, "child.pid")
        script = "sleep 60 & echo $! > %s; echo line one > %s/serial.log; wait" % (marker, directory)
        status, said, seen = run_recovery.run_until_power_off(["sh", "-c", "echo starting; " + script], 1.5,
                                                              os.path.join(directory, "serial.log"),
                                                              os.path.join(directory, "qemu-output.txt"))
        self.assertEqual(said, "starting\n")
        self.assertIsNone(status)
        self.assertEqual(len(seen), 1)
        with open(marker) as handle:
            child = int(handle.read())
        self.assertFalse(outlives(child), "the guest's child process outlived the run")

    def test_power_off_ends_the_run(self):
        directory = tempfile.mkdtemp(prefix="bench-proc-")
        started = time.monotonic()
        status, _, _ = run_recovery.run_until_power_off(["sh", "-c", "exit 0"], 30, os.path.join(directory, "serial.log"))
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()

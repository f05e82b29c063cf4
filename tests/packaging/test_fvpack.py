#!/usr/bin/env python3
"""Tests of tools/fvpack: what it writes is read back by fv_reader.py, a
reader of its own written from the firmware's side.

  test_fvpack.py --fvpack PATH [--edk2 BUILD/edk2 --images BUILD/images
                 --packaging SOURCE/packaging [--signed-with CERT]]
With --edk2, the build's own modules and PlatformDrivers.fv are checked too
(signed with CERT's key, when given).
"""
import argparse
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fv_reader  # noqa: E402

ARGS = None
DRIVERS = ("HotPlugPaddingDxe", "BoardConfigDxe", "KelvaneBootDxe")
VARIABLE_ARCH = "1E5668E2-8481-11D4-BCF1-0080C73C8881"
VARIABLE_WRITE_ARCH = "6441F818-6362-4E44-B570-7DBA31DD2453"
PCD_PROTOCOL = "11B34006-D85B-4D0A-A290-D5A571310EF7"


def run(*args, check=True):
    return subprocess.run([sys.executable, ARGS.fvpack, *map(str, args)], capture_output=True, text=True, check=check)


def write_module(folder, base, guid, pe32, depex_source):
    """A binary module INF with its PE32 and compiled DEPEX in folder."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{base}.inf").write_text(
        f"[Defines]\n  INF_VERSION = 0x0001001B\n  BASE_NAME = {base}\n  FILE_GUID = {guid}\n"
        f"  MODULE_TYPE = DXE_DRIVER\n\n[Binaries.X64]\n  PE32|{base}.efi|*\n  DXE_DEPEX|{base}.depex|*\n")
    (folder / f"{base}.efi").write_bytes(pe32)
    (folder / f"{base}.dxs").write_text(depex_source)
    run("depex", folder / f"{base}.dxs", folder / f"{base}.depex")
    return folder / f"{base}.inf"


class DepexCompiler(unittest.TestCase):
    def compile(self, source):
        with tempfile.TemporaryDirectory() as tmp:
            src = pathlib.Path(tmp) / "x.dxs"
            src.write_text(source)
            result = run("depex", src, pathlib.Path(tmp) / "x.depex", check=False)
            data = (pathlib.Path(tmp) / "x.depex").read_bytes() if result.returncode == 0 else None
            return result, data

    def test_encodings(self):
        g = uuid.UUID(VARIABLE_ARCH).bytes_le
        h = uuid.UUID(PCD_PROTOCOL).bytes_le
        cases = [
            ("TRUE\nEND\n", b"\x06\x08"),
            ("# comment only line\nFALSE  # trailing comment\nEND", b"\x07\x08"),
            (f"PUSH {VARIABLE_ARCH}\nEND", b"\x02" + g + b"\x08"),
            (f"PUSH {PCD_PROTOCOL}\nPUSH {VARIABLE_ARCH}\nAND\nNOT\nEND", b"\x02" + h + b"\x02" + g + b"\x03\x05\x08"),
            (f"push {VARIABLE_ARCH}\ntrue\nor\nend", b"\x02" + g + b"\x06\x04\x08"),
            (f"BEFORE {VARIABLE_ARCH}\nEND", b"\x00" + g + b"\x08"),
            (f"AFTER {VARIABLE_ARCH}\nEND", b"\x01" + g + b"\x08"),
            (f"SOR\nPUSH {VARIABLE_ARCH}\nEND", b"\x09\x02" + g + b"\x08"),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                result, data = self.compile(source)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(data, expected)

    def test_refusals(self):
        g = VARIABLE_ARCH
        cases = [
            ("TRUE\n", "must end with END"),
            ("", "must end with END"),
            ("TRUE\nAND\nEND", "AND needs two operands"),
            ("NOT\nEND", "NOT needs an operand"),
            ("TRUE\nTRUE\nEND", "END leaves 2 values"),
            (f"TRUE\nEND\nPUSH {g}", "after END"),
            (f"TRUE\nBEFORE {g}\nEND", "must be the first opcode"),
            (f"AFTER {g}\nTRUE\nEND", "followed only by END"),
            ("TRUE\nSOR\nEND", "must be the first opcode"),
            ("PUSH\nEND", "takes one GUID"),
            ("TRUE TRUE\nEND", "takes no operand"),
            ("PUSH 1234\nEND", "not a GUID"),
            ("XOR\nEND", "unknown opcode"),
        ]
        for source, message in cases:
            with self.subTest(source=source):
                result, _ = self.compile(source)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)


class Volume(unittest.TestCase):
    """Volumes of made-up modules, with sizes that need padding between sections."""

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)

    def pack(self, modules):
        out = self.tmp / "test.fv"
        result = run("volume", out, *modules, check=False)
        return result, (out.read_bytes() if result.returncode == 0 else None)

    def test_layout_and_round_trip(self):
        # Odd PE32 and name lengths: each section after the first needs 0-3
        # padding bytes, and the file ends where its last section ends.
        specs = [("A", 5, "TRUE\nEND"), ("Bb", 4097, f"PUSH {VARIABLE_ARCH}\nEND"),
                 ("Ccc", 6, f"PUSH {PCD_PROTOCOL}\nPUSH {VARIABLE_ARCH}\nAND\nEND"), ("Dddd", 8, "FALSE\nEND")]
        modules, expected = [], []
        for index, (base, size, depex) in enumerate(specs):
            guid = str(uuid.uuid5(uuid.NAMESPACE_DNS, base)).upper()
            pe32 = bytes((index * 7 + i) & 0xFF for i in range(size))
            modules.append(write_module(self.tmp / base, base, guid, pe32, depex))
            expected.append((guid, base, pe32, (self.tmp / base / f"{base}.depex").read_bytes()))
        result, blob = self.pack(modules)
        self.assertEqual(result.returncode, 0, result.stderr)
        header, files = fv_reader.read_volume(blob)
        self.assertEqual(header["attributes"], 0x0004FEFF)
        self.assertEqual(header["header_length"], 72)
        self.assertEqual(header["revision"], 2)
        self.assertEqual(header["ext_offset"], 0)
        self.assertEqual(len(blob) % 4096, 0)
        self.assertEqual([f.name.upper() for f in files], [e[0] for e in expected])
        for file, (guid, base, pe32, depex) in zip(files, expected):
            with self.subTest(base=base):
                self.assertEqual(file.offset % 8, 0)
                self.assertEqual(file.kind, 0x07)
                self.assertEqual(file.attributes, 0)
                self.assertEqual(file.state, 0xF8)
                self.assertEqual([s.kind for s in file.sections], [0x13, 0x10, 0x15])
                self.assertEqual(file.section(0x13), depex)
                self.assertEqual(file.section(0x10), pe32)
                self.assertEqual(file.section(0x15), (base + "\0").encode("utf-16-le"))
                last = file.sections[-1]
                self.assertEqual(24 + last.offset + 4 + len(last.body), file.size)
        # The first file follows the header directly.
        self.assertEqual(files[0].offset, 72)

    def test_refusals(self):
        guid = "7B0C4B5E-2D0A-4C8E-9E55-3A9E9F0B1C2D"
        one = write_module(self.tmp / "one", "One", guid, b"MZ", "TRUE\nEND")
        two = write_module(self.tmp / "two", "Two", guid, b"MZ", "TRUE\nEND")
        result, _ = self.pack([one, two])
        self.assertEqual(result.returncode, 1)
        self.assertIn("named twice", result.stderr)

        big = write_module(self.tmp / "big", "Big", "1C9C0E4A-0A8B-4A43-8E1D-2E8C8B7E4F10", b"\0" * 0xFFFFFC, "TRUE\nEND")
        result, _ = self.pack([big])
        self.assertEqual(result.returncode, 1)
        self.assertIn("too large", result.stderr)

        broken = self.tmp / "broken.inf"
        broken.write_text("[Defines]\n  BASE_NAME = X\n  FILE_GUID = 1C9C0E4A-0A8B-4A43-8E1D-2E8C8B7E4F10\n"
                          "  MODULE_TYPE = DXE_DRIVER\n[Binaries.X64]\n  PE32|X.efi|*\n")
        result, _ = self.pack([broken])
        self.assertEqual(result.returncode, 1)
        self.assertIn("no DXE_DEPEX", result.stderr)


class Reader(unittest.TestCase):
    """The reader refuses what the firmware refuses or hangs on; else the tests above prove nothing."""

    def setUp(self):
        tmp = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, tmp)
        inf = write_module(tmp / "m", "M", "5D7A6E2B-9C1F-4E3A-8B2D-1F0E3C4A5B6D", b"MZ\x90", "TRUE\nEND")
        run("volume", tmp / "m.fv", inf)
        self.blob = bytearray((tmp / "m.fv").read_bytes())
        fv_reader.read_volume(self.blob)

    def refused(self, blob, message):
        with self.assertRaises(fv_reader.VolumeError) as caught:
            fv_reader.read_volume(blob)
        self.assertIn(message, str(caught.exception))

    def test_faults(self):
        def grow_file(blob, extra):
            # Trailing bytes inside the file: the size grows, the header
            # checksum is made right again, the bytes after the last section
            # are whatever the volume held there.
            size = int.from_bytes(blob[72 + 20:72 + 23], "little") + extra
            blob[72 + 20:72 + 23] = size.to_bytes(3, "little")
            blob[72 + 16] = 0
            blob[72 + 16] = (0x100 - (sum(blob[72:72 + 24]) - blob[72 + 23] - blob[72 + 17])) & 0xFF
            return size

        cases = []
        b = bytearray(self.blob); b[50] ^= 1; cases.append((b, "header checksum wrong"))
        b = bytearray(self.blob); b[40] = 0; cases.append((b, "no _FVH"))
        b = bytearray(self.blob); b[72 + 18] ^= 1; cases.append((b, "header checksum wrong"))
        b = bytearray(self.blob); b[72 + 17] = 0; cases.append((b, "not 0xAA"))
        b = bytearray(self.blob); cases.append((b + b"\xff" * 4096, "FvLength"))
        b = bytearray(self.blob); size = grow_file(b, 4)
        b[72 + size - 4:72 + size] = b"\0" * 4; cases.append((b, "would hang"))
        b = bytearray(self.blob); grow_file(b, 2); cases.append((b, "after the last section"))
        b = bytearray(self.blob); b[-1] = 0; cases.append((b, "not erased"))
        for blob, message in cases:
            with self.subTest(message=message):
                self.refused(blob, message)


class BuiltModules(unittest.TestCase):
    """build/edk2/: each driver's binary module and the volume of the three."""

    def setUp(self):
        if not os.environ.get("FVPACK_EDK2"):
            self.skipTest("no build folder given (--edk2)")
        self.edk2 = pathlib.Path(os.environ["FVPACK_EDK2"])
        self.images = pathlib.Path(os.environ["FVPACK_IMAGES"])
        self.packaging = pathlib.Path(os.environ["FVPACK_PACKAGING"])

    def defines(self, driver):
        values = {}
        for line in (self.edk2 / driver / f"{driver}.inf").read_text().splitlines():
            line = line.split("#", 1)[0]
            if "=" in line:
                key, value = line.split("=", 1)
                values[key.strip()] = value.strip()
        return values

    def test_modules(self):
        expected_depex = {
            "HotPlugPaddingDxe": [("PUSH", VARIABLE_ARCH), ("END", None)],
            "BoardConfigDxe": [("PUSH", PCD_PROTOCOL), ("PUSH", VARIABLE_ARCH), ("AND", None),
                               ("PUSH", VARIABLE_WRITE_ARCH), ("AND", None), ("END", None)],
            "KelvaneBootDxe": [("PUSH", PCD_PROTOCOL), ("END", None)],
        }
        guids = set()
        for driver in DRIVERS:
            with self.subTest(driver=driver):
                defines = self.defines(driver)
                self.assertEqual(defines["BASE_NAME"], driver)
                self.assertEqual(defines["MODULE_TYPE"], "DXE_DRIVER")
                self.assertGreaterEqual(int(defines["INF_VERSION"], 16), 0x00010005)
                guids.add(uuid.UUID(defines["FILE_GUID"]))
                inf = (self.edk2 / driver / f"{driver}.inf").read_text()
                self.assertIn(f"PE32|{driver}.efi|*", inf)
                self.assertIn(f"DXE_DEPEX|{driver}.depex|*", inf)
                self.assertEqual(inf, (self.packaging / f"{driver}.inf").read_text())
                depex = (self.edk2 / driver / f"{driver}.depex").read_bytes()
                self.assertEqual(fv_reader.decode_depex(depex), expected_depex[driver])
                module_image = self.edk2 / driver / f"{driver}.efi"
                cert = os.environ.get("FVPACK_SIGNED_WITH")
                if cert:
                    verify = subprocess.run(["sbverify", "--cert", cert, module_image], capture_output=True, text=True)
                    self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                else:
                    # Unsigned by default: the module holds the image as linked.
                    self.assertEqual(module_image.read_bytes(), (self.images / f"{driver}.efi").read_bytes())
        self.assertEqual(len(guids), len(DRIVERS))

    def test_volume(self):
        blob = (self.edk2 / "PlatformDrivers.fv").read_bytes()
        _, files = fv_reader.read_volume(blob)
        self.assertEqual(len(files), len(DRIVERS))
        for file, driver in zip(files, DRIVERS):
            with self.subTest(driver=driver):
                self.assertEqual(uuid.UUID(file.name), uuid.UUID(self.defines(driver)["FILE_GUID"]))
                self.assertEqual(file.kind, 0x07)
                self.assertEqual(file.section(0x10), (self.edk2 / driver / f"{driver}.efi").read_bytes())
                self.assertEqual(file.section(0x13), (self.edk2 / driver / f"{driver}.depex").read_bytes())
                self.assertEqual(file.section(0x15).decode("utf-16-le"), driver + "\0")


@unittest.skipUnless(shutil.which("sbsign") and shutil.which("openssl"), "sbsign or openssl missing")
class Signing(unittest.TestCase):
    def test_integrator_key(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            key, cert = tmp / "key.pem", tmp / "cert.pem"
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=integrator test key", "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            image = pathlib.Path(os.environ.get("FVPACK_IMAGES", "")) / "HotPlugPaddingDxe.efi"
            if not image.is_file():
                self.skipTest("no image of the build given")
            inf = write_module(tmp / "src", "HotPlugPaddingDxe", "12D28634-B9A1-4C0D-B62D-39A1A8549FE1",
                               b"", "TRUE\nEND")
            result = run("module", inf, image, tmp / "src" / "HotPlugPaddingDxe.dxs", tmp / "out",
                         "--key", key, "--cert", cert, check=False)
            self.assertEqual(result.returncode, 0, result.stderr)
            signed = (tmp / "out" / "HotPlugPaddingDxe.efi").read_bytes()
            pe = struct.unpack_from("<I", signed, 0x3C)[0]
            # The certificate table: data directory 4 of the PE32+ optional header.
            address, size = struct.unpack_from("<II", signed, pe + 24 + 112 + 4 * 8)
            self.assertGreater(size, 0)
            self.assertEqual(address + size, len(signed))
            verify = subprocess.run(["sbverify", "--cert", cert, tmp / "out" / "HotPlugPaddingDxe.efi"],
                                    capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

            result = run("module", inf, image, tmp / "src" / "HotPlugPaddingDxe.dxs", tmp / "out2", "--key", key,
                         check=False)
            self.assertNotEqual(result.returncode, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--fvpack", required=True)
    parser.add_argument("--edk2")
    parser.add_argument("--images")
    parser.add_argument("--packaging")
    parser.add_argument("--signed-with", help="certificate the build signed the modules with")
    ARGS, rest = parser.parse_known_args()
    if ARGS.edk2:
        os.environ.update(FVPACK_EDK2=ARGS.edk2, FVPACK_IMAGES=ARGS.images, FVPACK_PACKAGING=ARGS.packaging)
    if ARGS.signed_with:
        os.environ["FVPACK_SIGNED_WITH"] = ARGS.signed_with
    unittest.main(argv=[sys.argv[0]] + rest)

#!/usr/bin/env python3
"""Makes the seed corpora (corpus/TARGET/) and the description dictionary of
the fuzz targets from the named scenarios: their JSON (controller parameter
blocks and certificates, setup switches, HTTP server answers, PCI topologies,
boards) and what platform-sim prints when it runs them with --full (the
variables the drivers wrote and found: Boot####, BootOrder, TlsCaCertificate,
the setup variables; the device paths and boot-target lists it shows).

    tests/fuzz/make_corpus.py PLATFORM_SIM

Every seed is laid out as its target's harness reads its input (see the
comment above each target's LLVMFuzzerTestOneInput). Run again after a
scenario changes; the folders are made anew.
"""
import glob
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCENARIOS = os.path.join(ROOT, "scenarios")

STATUS = {"LOAD_ERROR": 1, "NOT_FOUND": 14, "ACCESS_DENIED": 15, "SECURITY_VIOLATION": 26, "ABORTED": 21}
HTTP_CODES = {200: 3, 301: 11, 302: 12, 307: 16, 401: 18, 404: 21, 500: 35}


def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def piece(b): return u16(len(b)) + bytes(b)
def wide(s): return s.encode("utf-16-le")


def answer(body, control=3):
    """One controller answer as FuzzController reads it."""
    return bytes([control]) + piece(body)


def certificate_bytes(entry, folder):
    if isinstance(entry, dict) and "file" in entry:
        with open(os.path.join(folder, entry["file"]), "rb") as f:
            return f.read()
    return bytes.fromhex(entry)


def record_value(record):
    if "text" in record:
        return record["text"].encode()
    if "hex" in record:
        return bytes.fromhex(record["hex"])
    return b""


def parameter_answer(parameters):
    """The 0x23 answer: header, nonce, then the block up to its last record."""
    block = bytearray(314)
    struct.pack_into("<I", block, 0, parameters.get("boot-type", 0))
    text = parameters.get("device-path", "").encode()
    if text:
        struct.pack_into("<H", block, 4, len(text))
        block[6:6 + min(len(text), 300)] = text[:300]
    records = parameters.get("records", [])
    struct.pack_into("<I", block, 306, len(records))
    for r in records:
        value = record_value(r)
        block += u16(0) + u16(r["type"]) + u32(len(value)) + value
    return bytes([3, 0x40, 0x23, 0x10]) + u32(0) + bytes(block)


def certificate_answer(cert, last):
    body = bytearray(4116)
    body[0:4] = bytes([3, 0x12, 0x24, 0x10])
    struct.pack_into("<I", body, 8, len(cert))
    body[12:12 + min(len(cert), 4100)] = cert[:4100]
    struct.pack_into("<I", body, 4112, 1 if last else 0)
    # Short of the flag the answer ends after the certificate (the rest reads as cleared).
    return bytes(body if last else body[:12 + len(cert)])


def certificate_answers(certs):
    return b"".join(answer(certificate_answer(c, i + 1 == len(certs))) for i, c in enumerate(certs))


def word_answer(sub, value):
    return answer(bytes([3, 6, sub, 0x10]) + u32(value), control=1)


# ----- What platform-sim prints ------------------------------------------------------

HEAD = re.compile(r"^\s+(\S+) (\S+) (\S+) (\d+) bytes(?: -> \S+ \((\w+)\))?(?: \(new\))?(?: ([0-9A-F]+))?$")
HEXLINE = re.compile(r"^\s+[0-9A-F]{4}: ([0-9A-F]+)$")


def run_sim(sim, name):
    out = subprocess.run([sim, "--full", "--scenario", name], capture_output=True, text=True, cwd=ROOT)
    return out.stdout


def variables_in(text):
    """Every variable value the run shows (writes and the final dump), in order."""
    values = []
    current = None
    for line in text.splitlines():
        m = HEXLINE.match(line)
        if m and current is not None:
            current[1].extend(bytes.fromhex(m.group(1)))
            continue
        if current is not None:
            values.append((current[0], bytes(current[1])))
            current = None
        m = HEAD.match(line)
        if m and int(m.group(4)) > 0:
            if m.group(6):
                values.append((m.group(1), bytes.fromhex(m.group(6))))
            else:
                current = (m.group(1), bytearray())
    if current is not None:
        values.append((current[0], bytes(current[1])))
    return [(n, v) for n, v in values if v]


def load_option_parts(data):
    """Description and device path of a Boot#### value, or None."""
    if len(data) < 6:
        return None
    path_length = struct.unpack_from("<H", data, 4)[0]
    end = 6
    while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    description = data[6:end].decode("utf-16-le", "replace")
    path = data[end + 2:end + 2 + path_length]
    return description, path


# ----- The seeds of each target -----------------------------------------------------

def seeds_for(sim):
    seeds = {}

    def add(target, data):
        seeds.setdefault(target, set()).add(bytes(data))

    names = sorted(os.path.splitext(os.path.basename(f))[0] for f in glob.glob(os.path.join(SCENARIOS, "*.json")))
    for name in names:
        path = os.path.join(SCENARIOS, name + ".json")
        with open(path, "rb") as f:
            raw = f.read()
        add("fuzz_description", raw)
        scenario = json.loads(raw)
        text = run_sim(sim, name)
        variables = variables_in(text)

        mgmt = scenario.get("mgmt-controller", {})
        certs = [certificate_bytes(c, SCENARIOS) for c in mgmt.get("certificates", [])]
        if "parameters" in mgmt:
            for shape in (0, 2):
                add("fuzz_parameters", bytes([shape]) + answer(parameter_answer(mgmt["parameters"])) +
                    certificate_answers(certs[:1] if len(certs) > 1 else certs))
        if certs:
            add("fuzz_trust_anchors", bytes([0]) + piece(b"") + certificate_answers(certs[:2]))
        for n, v in variables:
            if n == "TlsCaCertificate":
                for flags in (1, 3):
                    add("fuzz_trust_anchors", bytes([flags]) + piece(v) + certificate_answers(certs[:1]))

        # The setup switches of "ZentorSetup" (bytes 47 to 50) and the controller's words.
        switches = 0
        for var in scenario.get("variables", []):
            if var.get("name") == "ZentorSetup":
                data = bytes.fromhex(var["data"])
                for bit, offset in enumerate((47, 48, 49, 50)):
                    if len(data) > offset and data[offset]:
                        switches |= 1 << bit
        word = int(str(mgmt.get("capability-word", "0x1F")), 0)
        result = int(mgmt.get("update-result", 0))
        words = word_answer(0x21, word) + word_answer(0x20, result) + word_answer(0x21, word) + \
            word_answer(0x20, result) + word_answer(0x22, 0)
        entries = []
        for m in re.finditer(r'(PBA|WinRe) "([^"]*)" (\S*)', "\n".join(l for l in text.splitlines() if "target list" in l)):
            kind = 1 if m.group(1) == "PBA" else 2
            d, p = m.group(2).encode()[:100], m.group(3).encode()[:300]
            entries.append(u32(kind) + u16(len(d)) + d.ljust(100, b"\0") + u16(len(p)) + p.ljust(300, b"\0"))
        if mgmt or entries:
            for group in {tuple(entries[:10]), tuple(entries[:1])}:
                add("fuzz_word_answers", bytes([switches, len(group)]) + b"".join(group) + words)

        # Boot options, their paths and the texts platform-sim shows for them.
        options = {n: v for n, v in variables if re.fullmatch(r"Boot[0-9A-F]{4}", n)}
        order = [v for n, v in variables if n == "BootOrder"]
        current = [v for n, v in variables if n == "BootCurrent"]
        texts = sorted(set(re.findall(r'from ((?:PciRoot|\\)\S*)', text)))
        paths = []
        for n, v in sorted(options.items()):
            parts = load_option_parts(v)
            if parts:
                paths.append(parts[1])
        for i, p in enumerate(paths):
            add("fuzz_device_paths", bytes([0]) + piece(p) + piece(paths[(i + 1) % len(paths)]))
        for t in texts:
            add("fuzz_device_paths", bytes([1]) + piece(b"") + piece(b"") + wide(t))
        if options:
            chosen = sorted(options.items())[:4]
            flags = len(chosen) | (0x08 if any("Kelvane" in (load_option_parts(v) or ("",))[0] for _, v in chosen) else 0)
            body = bytes([flags]) + piece(order[-1] if order else b"") + piece(current[-1] if current else b"\0\0")
            for n, v in chosen:
                body += bytes([int(n[4:], 16) % 8]) + piece(v)
            description, _ = load_option_parts(chosen[0][1])
            path_text = texts[0] if texts else ""
            body += bytes([min(len(description), 99)]) + wide(description[:99])
            body += u16(min(len(path_text), 300)) + wide(path_text[:300]) + piece(b"")
            add("fuzz_boot_options", body)

        # The HTTP server's answers as the recovery driver's callbacks see them.
        for resource in scenario.get("http-server", {}).get("resources", []):
            for response in resource.get("responses", []):
                calls = bytes([0x10])
                url = wide(resource["url"])
                calls += bytes([0, 0, 0]) + piece(url) + bytes([0]) + u16(0)    # GET url
                calls += bytes([4, 0, 0]) + bytes([4, 1, 0]) + bytes([4, 3, 0])  # DNS, TLS, session: success
                headers = []
                size = response.get("body", {}).get("image", {}).get("size")
                if size is not None:
                    headers.append((b"Content-Length", str(size).encode()))
                if "location" in response:
                    headers.append((b"Location", response["location"].encode()))
                calls += bytes([1, 0, len(headers)])
                for k, v in headers:
                    calls += piece(k) + piece(v)
                calls += bytes([HTTP_CODES.get(response.get("code", 200), 3)]) + u16(0)
                chunk = (response.get("chunks") or [size or 0])[0]
                left = size or 0
                while left > 0:
                    calls += bytes([2]) + u32(min(chunk, left))
                    left -= min(chunk, left)
                add("fuzz_http_callbacks", calls)

        # The hot-plug driver's setup variables and the scenario's PCI topology.
        topology = scenario.get("pci-topology")
        if topology is not None or "hotplug-platform" in scenario:
            present = 0
            body = b""
            for bit, var in enumerate(("Setup", "SaSetup", "SovelSetup")):
                v = next((v for n, v in reversed(variables) if n == var), None)
                if v is not None:
                    present |= 1 << bit
                body += piece(v or b"")
            body += bytes([0]) + bytes([0]) + piece(b"") + piece(b"") + piece(b"") + piece(b"")  # containers, protocol, HOBs
            ops = b""
            count = 0
            topology = topology or {}
            if "hub" in topology:
                present |= 0x200
                body += u16(int(str(topology["hub"]), 0))
            for port in topology.get("hub-root-ports", []):
                ops += bytes([0, port["index"], port["secondary-bus"], 1 if port.get("hot-plug") else 0])
                count += 1
            for port in topology.get("root-ports", []):
                b, df = port["at"].split(":")
                d, fn = df.split(".")
                ops += bytes([1, int(b), int(d), int(fn), port["secondary-bus"], 1 if port.get("hot-plug") else 0, 1])
                count += 1
            for sw in topology.get("switches", []):
                b, df = sw["at"].split(":")
                d, fn = df.split(".")
                down = sw.get("downstream", [])[:4]
                ops += bytes([2, int(b), int(d), int(fn), sw["internal-bus"], len(down)])
                for p in down:
                    ops += bytes([p["device"], p["secondary-bus"], 1 if p.get("hot-plug") else 0])
                count += 1
            add("fuzz_hotplug_inputs", u16(present) + body + bytes([min(count, 23)]) + ops)

        # The board driver's board and setup variables.
        board = scenario.get("board")
        if board is not None:
            flags = 0
            setup = next((v for n, v in reversed(variables) if n == "Setup"), None)
            if setup is not None:
                flags |= 2
            volatile = next((v for n, v in variables if n == "SetupVolatileData"), None)
            if volatile is not None:
                flags |= 4
            body = bytes([board.get("family", 2)]) + u16(board.get("board-id", 27)) + bytes([0])
            body += u16(0x7A80) + bytes([1]) + u32(0x000B06A3) + bytes([4]) + u32(0)
            for hob in (False, True):
                f = flags | (1 if hob else 0)
                hob_bytes = (u16(976) + piece(b"\0" * 458 + b"\x01")) if hob else b""
                add("fuzz_board_inputs", bytes([f]) + body + hob_bytes + piece(setup or b"") + bytes([0]) +
                    piece(volatile or b"") + bytes([1]) + piece(b"") * 4)

    # The boot manager's failure reports, as the recovery tests lay them out.
    for value in (0x03051002, 0x03051003):
        for status in STATUS.values():
            record = u16(20) + u16(12) + bytes.fromhex("BD845933" "05E8" "9A40" "B8F8D27ECE5FF7A6") + u32(0) + \
                struct.pack("<Q", (1 << 63) | status)
            add("fuzz_http_callbacks", bytes([0x10, 5]) + u32(0x40000002) + u32(value) + bytes([0]) + piece(record))
    return seeds


def dictionary():
    """JSON keys and the short words of the descriptions."""
    keys, words = set(), set()

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                keys.add(k)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
        elif isinstance(v, str) and len(v) < 24 and re.fullmatch(r"[A-Za-z0-9+\-_.]+", v):
            words.add(v)

    for f in sorted(glob.glob(os.path.join(SCENARIOS, "*.json"))):
        with open(f) as fh:
            walk(json.load(fh))
    doc = os.path.join(ROOT, "docs", "platform-description.md")
    if os.path.exists(doc):
        with open(doc) as fh:
            keys.update(re.findall(r'`"?([a-z][a-z0-9-]+)"?`', fh.read()))
    lines = ["# Keys and words of the platform descriptions (made by make_corpus.py)"]
    lines += ['"\\"%s\\":"' % k for k in sorted(keys)]
    lines += ['"%s"' % w for w in sorted(words)]
    lines += ['"{"', '"}"', '"["', '"]"', '"true"', '"false"', '"null"', '"0x"']
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    seeds = seeds_for(os.path.abspath(sys.argv[1]))
    for target, items in sorted(seeds.items()):
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for data in sorted(items):
            with open(os.path.join(folder, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
                f.write(data)
        print("%-22s %3d seeds, %6d bytes" % (target, len(items), sum(len(d) for d in items)))
    os.makedirs(os.path.join(HERE, "dict"), exist_ok=True)
    with open(os.path.join(HERE, "dict", "fuzz_description.dict"), "w") as f:
        f.write(dictionary())


if __name__ == "__main__":
    main()

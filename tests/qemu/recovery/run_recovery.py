#!/usr/bin/env python3
"""Runs OVMF with Secure Boot on through several boots, with a network and an HTTPS server, and checks the evidence.

One run of the recovery bench:
  1. a fresh work directory (--workdir, emptied first; kept afterwards for a look);
  2. a test PKI made there with openssl: the trusted CA (ca.pem, ca.der), an
     untrusted CA, the server's key and certificate (subject alternative name
     IP:10.0.2.100, signed by the CA --server-ca names);
  3. a copy of the snakeoil variable store (--ovmf-vars) with the records the
     options below ask for appended: Driver0100... + DriverOrder, Boot0100... at
     the head of BootOrder (OVMF appends its own options after ours), --var
     variables;
  4. FAT volumes (QEMU's fat:rw: directories) with the --file files, volume N
     behind virtio-blk at Pci(0x3+N,0x0);
  5. the HTTPS server (python http.server + ssl) on 127.0.0.1, a free port,
     serving the --serve files, bounded in requests (--server-requests) and
     time, stopped on every way out;
  6. QEMU: q35 -nodefaults, OVMF_CODE_4M.fd (--ovmf-code) read-only, the copy of
     the store, TCG, the serial console to WORKDIR/serial.log (--log copies it),
     no -no-reboot (the guest's resets stay inside the run); virtio-net-pci at
     Pci(0x2,0x0), MAC 52:54:00:12:34:56, option ROM off, on user networking
     with restrict=on and one guestfwd from 10.0.2.100:443 to the server (each
     guest connection runs this script's relay to 127.0.0.1:PORT). The run ends
     when the guest powers off or at --timeout; QEMU's process group is killed
     on every path;
  7. the checks, then exit status 0 (pass), 1 (a check failed), 2 (the run could
     not start).

Command line (every option but the firmware files may repeat):
  run_recovery.py --ovmf-code CODE.fd --ovmf-vars OVMF_VARS_4M.snakeoil.fd --workdir DIR
      [--qemu qemu-system-x86_64] [--accel tcg] [--timeout SECONDS] [--log FILE]
      [--qemu-arg ARG]           one more argument for QEMU (e.g. -fw_cfg ...)
      [--file [VOL:]DEST=SRC]    put SRC on FAT volume VOL (default 0) as DEST
                                 (e.g. 1:EFI/Microsoft/Boot/bootmgfw.efi=stand-in.efi)
      [--driver [VOL:]DEST]      a Driver#### (0100 up, in order, all in DriverOrder)
                                 for file DEST of volume VOL (default 0)
      [--boot DESC=[VOL:]DEST[@HEX]]  a Boot#### (numbered on after the drivers'
                                 numbers: Boot0100 up) for file DEST of volume VOL,
                                 HEX its optional data; BootOrder = these options
                                 in order, then what the store had
      [--http-boot DESC=PATH]    a Boot#### for OVMF's IPv4 HTTP boot child of the
                                 NIC with Uri(https://10.0.2.100/PATH), in the same
                                 numbering and BootOrder as --boot (in the order
                                 the two are given)
      [--var NAME[:GUID]=ATTR:VALUE]  append a variable (GUID defaults to the one
                                 the name is known by, else EFI global; ATTR hex);
                                 VALUE: hex:0102..., u8:N, utf16:TEXT, file:PATH,
                                 ca-der (this run's trusted CA in DER), ca-list:OWNER
                                 (an X.509 signature list of it under owner GUID
                                 OWNER, as "TlsCaCertificate" holds it), and
                                 untrusted-ca-der, untrusted-ca-list:OWNER
      [--serve URLPATH=SRC]      serve SRC at https://10.0.2.100/URLPATH
      [--server-ca trusted|untrusted]  which CA signs the server's certificate
      [--server-requests N]      the server stops answering after N requests (default 16)
      [--expect LINE] [--expect-file FILE]  checks, in order (see below)
  SRC may be @ca.der or @ca.pem (this run's trusted CA), or @untrusted-ca.der.

Checks. Each expected line is looked for in one of three logs:
  - the serial console of all boots (normalised as run_qemu.py does), default;
  - "store:" the variable store read back after QEMU exited: one line per live
    variable as varstore.describe writes it, e.g.
    'KelvaneBootSettings 6f31fbcb-... attr 0x3: 0000',
    'Boot0100 8be4df61-... attr 0x7: attributes 0x1 "Kelvane HTTPS" PciRoot(0x0)/... optional -',
    'TlsCaCertificate fd2340d0-... attr 0x43: X509 <owner>,<owner>; ...';
  - "server:" the server's request log, one line per request: 'GET /PATH 200'.
The prefix is followed by a match: a console line starting with the text, or
"re:REGEX" matching a whole line. The non-absent lines of one log must appear in
the given order, each after the previous one's line (store lines in any
order); "absent:" after the log prefix (e.g. "absent:re:...",
"store:absent:Boot0100 ") means no line of that log may match, anywhere. A line with a whole word FAIL in the console fails the
run. Expect files hold one check a line; '#' comments and blank lines ignored.
"""

import argparse
import os
import re
import select
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, HTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import varstore  # noqa: E402
from run_qemu import FAIL_PATTERN, exit_problems, expected_lines, matches, normalise  # noqa: E402

GUEST_SERVER_IP = "10.0.2.100"
GUEST_SERVER_PORT = 443
NIC_PCI_DEVICE = 0x2
NIC_MAC = bytes.fromhex("525400123456")
FIRST_VOLUME_PCI_DEVICE = 0x3
FIRST_OPTION = 0x0100


# ---- Checks ----------------------------------------------------------------------

def split_check(check):
    """(log name, absent?, pattern) of an expected line."""
    log = "serial"
    for prefix in ("store:", "server:"):
        if check.startswith(prefix):
            log, check = prefix[:-1], check[len(prefix):]
            break
    if check.startswith("absent:"):
        return log, True, check[len("absent:"):]
    return log, False, check


def check_logs(logs, expected):
    """Problems of a run, as messages (empty on a pass), and the index of each matched line.

    logs maps "serial", "store" and "server" to lists of lines."""
    problems = []
    found = {}
    position = {name: 0 for name in logs}
    for check in expected:
        log, absent, pattern = split_check(check)
        lines = logs.get(log, [])
        if absent:
            hits = [line for line in lines if matches(pattern, line)]
            if hits:
                problems.append("expected no %s line %r, found %d: %s" % (log, pattern, len(hits), " | ".join(hits[:5])))
            continue
        # The store has no time order: its lines may be checked in any order.
        start = 0 if log == "store" else position[log]
        index = next((i for i in range(start, len(lines)) if matches(pattern, lines[i])), None)
        if index is None:
            earlier = [line for line in lines[:start] if matches(pattern, line)]
            problems.append("expected %s line %r after line %d%s" % (
                log, pattern, start, ", seen only before it: " + " | ".join(earlier[:3]) if earlier else ", not seen"))
            continue
        found[check] = index
        position[log] = index + 1
    for line in logs.get("serial", []):
        if re.search(FAIL_PATTERN, line):
            problems.append("failure reported: %r" % line)
    return problems, found


# ---- Variable store edits ----------------------------------------------------------

def parse_value(text, run_files):
    """The bytes of a --var value."""
    kind, _, rest = text.partition(":")
    if kind == "hex":
        return bytes.fromhex(rest)
    if kind == "u8":
        return bytes([int(rest, 0)])
    if kind == "utf16":
        return (rest + "\0").encode("utf-16-le")
    if kind == "file":
        with open(rest, "rb") as handle:
            return handle.read()
    if text in ("ca-der", "untrusted-ca-der"):
        with open(run_files["@" + text[:-4] + ".der"], "rb") as handle:
            return handle.read()
    if kind in ("ca-list", "untrusted-ca-list"):
        with open(run_files["@" + kind[:-5] + ".der"], "rb") as handle:
            return varstore.encode_x509_list(uuid.UUID(rest), handle.read())
    raise ValueError("unknown value %r (hex:, u8:, utf16:, file:, ca-der, ca-list:OWNER, untrusted-...)" % text)


def parse_var(text, run_files):
    """(name, guid, attributes, data) of a --var option."""
    head, _, rest = text.partition("=")
    attributes, _, value = rest.partition(":")
    name, _, guid = head.partition(":")
    return name, (uuid.UUID(guid) if guid else varstore.default_guid(name)), int(attributes, 16), parse_value(value, run_files)


def http_boot_path(url):
    return varstore.device_path(varstore.pci_root(), varstore.pci(NIC_PCI_DEVICE), varstore.mac(NIC_MAC),
                                varstore.ipv4_dhcp(), varstore.uri(url))


def boot_option(kind, text):
    """(description, device path, optional data) of a --boot ("file") or --http-boot ("http") option."""
    description, _, rest = text.partition("=")
    if kind == "http":
        return description, http_boot_path("https://%s/%s" % (GUEST_SERVER_IP, rest.lstrip("/"))), b""
    path, _, optional = rest.partition("@")
    volume, path = volume_path(path)
    return description, varstore.vvfat_file(FIRST_VOLUME_PCI_DEVICE + volume, path), bytes.fromhex(optional)


def volume_path(text):
    """(volume, path) of "[VOL:]PATH"."""
    match = re.match(r"^([0-9]+):(.*)$", text)
    if match:
        return int(match.group(1)), match.group(2).replace("\\", "/").lstrip("/")
    return 0, text.replace("\\", "/").lstrip("/")


def edit_store(store, drivers, boots, variables):
    """Appends the run's records. boots: (description, device path, optional data) in BootOrder order."""
    number = FIRST_OPTION
    driver_numbers = []
    for text in drivers:
        volume, path = volume_path(text)
        store.append("Driver%04X" % number, varstore.encode_load_option(
            os.path.basename(path), varstore.vvfat_file(FIRST_VOLUME_PCI_DEVICE + volume, path)))
        driver_numbers.append(number)
        number += 1
    if driver_numbers:
        store.append("DriverOrder", varstore.encode_order(driver_numbers))
    boot_numbers = []
    for description, path, optional in boots:
        store.append("Boot%04X" % number, varstore.encode_load_option(description, path, optional))
        boot_numbers.append(number)
        number += 1
    if boot_numbers:
        existing = store.get("BootOrder")
        rest = varstore.decode_order(existing.data) if existing else []
        store.append("BootOrder", varstore.encode_order(boot_numbers + [n for n in rest if n not in boot_numbers]))
    for name, guid, attributes, data in variables:
        store.append(name, data, guid=guid, attributes=attributes)


# ---- Test PKI --------------------------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_pki(directory, server_ca):
    """Two CAs and a server certificate for GUEST_SERVER_IP; {name: path}."""
    os.makedirs(directory, exist_ok=True)
    for ca, subject in (("ca", "Kelvane bench test CA"), ("untrusted-ca", "Kelvane bench other CA")):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                 "-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=" + subject,
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 cwd=directory)
        _openssl("x509", "-in", ca + ".pem", "-outform", "DER", "-out", ca + ".der", cwd=directory)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=" + GUEST_SERVER_IP, cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as handle:
        handle.write("subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n" % GUEST_SERVER_IP)
    issuer = "ca" if server_ca == "trusted" else "untrusted-ca"
    _openssl("x509", "-req", "-in", "server.csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key", "-CAcreateserial",
             "-days", "2", "-sha256", "-extfile", "server.ext", "-out", "server.pem", cwd=directory)
    files = {"@" + name: os.path.join(directory, name)
             for name in ("ca.der", "ca.pem", "untrusted-ca.der", "untrusted-ca.pem", "server.pem", "server.key")}
    return files


# ---- HTTPS server --------------------------------------------------------------------------

class BoundedHttpsServer:
    """Serves a table of URL paths from 127.0.0.1 over TLS until stopped or out of requests."""

    def __init__(self, files, certificate, key, max_requests):
        self.files = dict(files)
        self.requests = []
        self.answered = 0
        self.max_requests = max_requests
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, with_body):
                path = self.path.split("?", 1)[0].lstrip("/")
                source = server.files.get(path)
                server.answered += 1
                if server.answered > server.max_requests:
                    server.requests.append("%s /%s refused (request limit)" % (self.command, path))
                    self.close_connection = True
                    return
                if source is None:
                    server.requests.append("%s /%s 404" % (self.command, path))
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with open(source, "rb") as handle:
                    body = handle.read()
                server.requests.append("%s /%s 200" % (self.command, path))
                self.send_response(200)
                self.send_header("Content-Type", "application/efi")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_GET(self):
                self._answer(True)

            def do_HEAD(self):
                self._answer(False)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        # OVMF's TLS stack of this build has no elliptic curves: offer the RSA
        # key-exchange suites too.
        context.set_ciphers("ECDHE+AESGCM:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256")
        self.tls_errors = []

        class Server(HTTPServer):
            # The handshake runs here, not in accept(), so that a client that
            # refuses the server's certificate shows up in the log.
            def get_request(self):
                raw, address = self.socket.accept()
                server.connections += 1
                raw.settimeout(30)
                try:
                    tls = context.wrap_socket(raw, server_side=True)
                    server.requests.append("TLS %s %s" % (tls.version(), tls.cipher()[0]))
                    return tls, address
                except (ssl.SSLError, OSError) as error:
                    server.tls_errors.append(str(error))
                    raw.close()
                    raise

            def handle_error(self, request, client_address):
                server.tls_errors.append(str(sys.exc_info()[1]))

        self.connections = 0
        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)

    def log(self):
        return (["connections: %d" % self.connections] + list(self.requests)
                + ["TLS error: %s" % e for e in self.tls_errors])


def relay(host, port):
    """Copies between this process's standard input/output (a guest connection) and host:port."""
    upstream = socket.create_connection((host, port), timeout=10)
    upstream.settimeout(None)
    source = 0
    sink = 1
    try:
        while True:
            ready, _, _ = select.select([source, upstream], [], [], 120)
            if not ready:
                return
            if source in ready:
                data = os.read(source, 65536)
                if not data:
                    upstream.shutdown(socket.SHUT_WR)
                    source = -1
                else:
                    upstream.sendall(data)
            if upstream in ready:
                data = upstream.recv(65536)
                if not data:
                    return
                view = memoryview(data)
                while view:
                    view = view[os.write(sink, view):]
            if source == -1:
                # The guest closed its side; forward what is left of the answer.
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        return
                    os.write(sink, data)
    except (BrokenPipeError, ConnectionResetError):
        return
    finally:
        upstream.close()


# ---- QEMU ----------------------------------------------------------------------------------

def qemu_command(args, vars_copy, volumes, serial_log, server_port):
    forward = "guestfwd=tcp:%s:%d-cmd:%s %s relay 127.0.0.1 %d" % (
        GUEST_SERVER_IP, GUEST_SERVER_PORT, shlex.quote(sys.executable), shlex.quote(os.path.abspath(__file__)),
        server_port)
    if "," in forward:
        raise ValueError("a path of the relay holds a comma: %s" % forward)
    command = [
        args.qemu, "-nodefaults", "-no-user-config", "-machine", "q35", "-accel", args.accel, "-m", "512",
        "-display", "none", "-serial", "file:" + serial_log,
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + args.ovmf_code,
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        "-netdev", "user,id=net0,restrict=on," + forward,
        "-device", "virtio-net-pci,netdev=net0,romfile=,addr=0x%x,mac=%s" % (
            NIC_PCI_DEVICE, ":".join("%02x" % b for b in NIC_MAC)),
    ]
    command += args.qemu_arg
    for index, directory in enumerate(volumes):
        command += ["-drive", "if=none,id=fat%d,format=raw,file=fat:rw:%s" % (index, directory),
                    "-device", "virtio-blk-pci,drive=fat%d,addr=0x%x" % (index, FIRST_VOLUME_PCI_DEVICE + index)]
    return command


def run_until_power_off(command, timeout, serial_log, output_path=os.devnull):
    """Runs QEMU until it exits or the timeout: (exit status or None, output, seconds).

    seconds[i] is when normalised console line i was first there (half a
    second steps), so a line repeated in a later boot has its own time.

    QEMU's own output goes to output_path (a file: a pipe nobody reads could
    stall it) and is returned too."""
    seen = []
    with open(output_path, "wb") as output:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        started = time.monotonic()
        status = None
        try:
            deadline = started + timeout
            while time.monotonic() < deadline:
                try:
                    status = process.wait(timeout=0.5)
                except subprocess.TimeoutExpired:
                    status = None
                now = time.monotonic() - started
                if os.path.exists(serial_log):
                    with open(serial_log, "rb") as handle:
                        seen += [now] * max(0, len(normalise(handle.read())) - len(seen))
                if status is not None:
                    break
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    said = b""
    if output_path != os.devnull:
        with open(output_path, "rb") as handle:
            said = handle.read()
    return status, said.decode(errors="replace"), seen


# ---- One run --------------------------------------------------------------------------------

def parse_file_option(text):
    destination, _, source = text.partition("=")
    return volume_path(destination) + (source,)


def resolve(source, run_files):
    return run_files[source] if source.startswith("@") else source


def _stop_on_signal(number, _frame):
    # A test runner that gives up on the run sends SIGTERM: leave through the
    # clean-up paths, which kill QEMU and stop the server.
    raise SystemExit("stopped by signal %d" % number)


def main(argv):
    if argv[:1] == ["relay"]:
        relay(argv[1], int(argv[2]))
        return 0
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _stop_on_signal)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--ovmf-code", required=True)
    parser.add_argument("--ovmf-vars", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--accel", default="tcg")
    parser.add_argument("--timeout", type=float, default=240)
    parser.add_argument("--log")
    parser.add_argument("--qemu-arg", action="append", default=[])
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--driver", action="append", default=[])
    parser.add_argument("--boot", dest="boots", action="append", default=[], type=lambda text: ("file", text))
    parser.add_argument("--http-boot", dest="boots", action="append", type=lambda text: ("http", text))
    parser.add_argument("--var", action="append", default=[])
    parser.add_argument("--serve", action="append", default=[])
    parser.add_argument("--server-ca", choices=("trusted", "untrusted"), default="trusted")
    parser.add_argument("--server-requests", type=int, default=16)
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--expect-file", action="append", default=[])
    args = parser.parse_args(argv)

    expected = expected_lines(args.expect, args.expect_file)
    if not expected:
        print("no expected lines given")
        return 2
    for path in (args.ovmf_code, args.ovmf_vars):
        if not os.path.isfile(path):
            print("missing file: %s" % path)
            return 2
    for tool in (args.qemu, "openssl"):
        if not shutil.which(tool):
            print("not found: %s" % tool)
            return 2

    workdir = os.path.abspath(args.workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    run_files = make_pki(os.path.join(workdir, "pki"), args.server_ca)

    # The FAT volumes.
    files = [parse_file_option(text) for text in args.file]
    volumes = [os.path.join(workdir, "fat%d" % i) for i in range(max([v for v, _, _ in files] + [0]) + 1)]
    for directory in volumes:
        os.makedirs(directory)
    for volume, destination, source in files:
        source = resolve(source, run_files)
        if not os.path.isfile(source):
            print("missing file: %s" % source)
            return 2
        target = os.path.join(volumes[volume], destination)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(source, target)

    # The variable store.
    boots = [boot_option(kind, text) for kind, text in args.boots]
    store = varstore.VarStore.load(args.ovmf_vars)
    edit_store(store, args.driver, boots, [parse_var(text, run_files) for text in args.var])
    vars_copy = os.path.join(workdir, "OVMF_VARS.fd")
    store.save(vars_copy)
    with open(os.path.join(workdir, "store-before.txt"), "w") as handle:
        handle.write("\n".join(varstore.describe(r) for r in store.live().values()) + "\n")

    served = {}
    for text in args.serve:
        path, _, source = text.partition("=")
        served[path.lstrip("/")] = resolve(source, run_files)
        if not os.path.isfile(served[path.lstrip("/")]):
            print("missing file: %s" % source)
            return 2
    server = BoundedHttpsServer(served, run_files["@server.pem"], run_files["@server.key"], args.server_requests)
    serial_log = os.path.join(workdir, "serial.log")
    server.start()
    try:
        command = qemu_command(args, vars_copy, volumes, serial_log, server.port)
        with open(os.path.join(workdir, "qemu-command.txt"), "w") as handle:
            handle.write(" ".join(command) + "\n")
        started = time.monotonic()
        status, qemu_said, seen = run_until_power_off(command, args.timeout, serial_log,
                                                      os.path.join(workdir, "qemu-output.txt"))
        elapsed = time.monotonic() - started
    finally:
        server.stop()

    with open(serial_log, "rb") if os.path.exists(serial_log) else open(os.devnull, "rb") as handle:
        raw = handle.read()
    if args.log:
        with open(args.log, "wb") as handle:
            handle.write(raw)
    after = varstore.VarStore(open(vars_copy, "rb").read())
    store_lines = [varstore.describe(r) for r in after.live().values()]
    with open(os.path.join(workdir, "store-after.txt"), "w") as handle:
        handle.write("\n".join(store_lines) + "\n")
    logs = {"serial": normalise(raw), "store": store_lines, "server": server.log()}
    problems, found = check_logs(logs, expected)
    problems = exit_problems(status, args.timeout) + problems

    if problems:
        if qemu_said.strip():
            print("---- QEMU said ----\n" + qemu_said.rstrip())
        for name in ("serial", "store", "server"):
            print("---- %s ----" % name)
            print("\n".join(logs[name]))
        print("---- end ----")
        for problem in problems:
            print("FAILED: " + problem)
        return 1
    for check in expected:
        log, absent, pattern = split_check(check)
        if absent:
            print("not seen, as expected (%s): %s" % (log, pattern))
        else:
            line = logs[log][found[check]]
            index = found[check]
            when = " at %.1f s" % seen[index] if log == "serial" and index < len(seen) else ""
            print("seen (%s)%s: %s" % (log, when, line))
    print("passed: %d checks in %.1f s" % (len(expected), elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

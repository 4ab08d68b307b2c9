"""A cloud server for whole-process tests: TLS that requires and verifies
the station's client certificate, the 20-byte frame header (body size and
code big-endian, body kind, seven reserved bytes, CRC-32C of the first 16
bytes big-endian) read and written by its own codec, and a test PKI made
with the openssl command line. It listens on 127.0.0.1 inside the station's
network namespace; nothing leaves it."""
import json
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

from local_api import _in_namespace as in_station_namespace

PORT = 25446
HEADER = struct.Struct(">IIB7sI")
KIND_JSON = 1
KIND_BINARY = 2
STATION_MESSAGES = ("identify", "keep_alive", "update")


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283


def body_text(value):
    """A JSON body as the link writes it: indent 0, sorted keys."""
    return json.dumps(value, indent=0, sort_keys=True, ensure_ascii=False).encode()


def frame(body, code=1, kind=KIND_JSON):
    head = struct.pack(">IIB7s", len(body), code, kind, bytes(7))
    return head + struct.pack(">I", crc32c(head)) + body


class Frame:
    def __init__(self, header, body):
        self.header = header
        self.size, self.code, self.kind, self.reserved, self.crc = HEADER.unpack(header)
        self.crc_ok = self.crc == crc32c(header[:16])
        self.body = body
        try:
            self.json = json.loads(body) if self.kind == KIND_JSON else None
        except ValueError:
            self.json = None

    @property
    def cmd(self):
        return self.json.get("cmd") if isinstance(self.json, dict) else None

    def __repr__(self):
        return f"Frame(code={self.code}, kind={self.kind}, body={self.body[:300]!r})"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(base, serial):
    """CA, server and client (common name = serial) under `base`, laid out
    as the station looks for them from `base`/work: ../cert/ca/... and
    ../cert/client/<serial>.*; the server's files in `base`/server."""
    ca_dir, client_dir, server_dir = (os.path.join(base, *p) for p in (("cert", "ca"), ("cert", "client"), ("server",)))
    for directory in (ca_dir, client_dir, server_dir):
        os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=server_dir)

    def leaf(name, subject, extensions):
        _openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject, cwd=server_dir)
        with open(os.path.join(server_dir, name + ".ext"), "w") as ext:
            ext.write(extensions)
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-days", "2", "-sha256", "-extfile", name + ".ext", "-out", name + ".pem", cwd=server_dir)

    leaf("server", "/CN=localhost", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    leaf("client", "/CN=" + serial, "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=clientAuth\n")
    with open(os.path.join(server_dir, "ca.pem")) as ca, open(os.path.join(ca_dir, "Calvorin_DS.ca-chain.cert.pem"), "w") as out:
        out.write(ca.read())
    for suffix, name in ((".cert.pem", "client.pem"), (".key.pem", "client.key")):
        with open(os.path.join(server_dir, name)) as src, open(os.path.join(client_dir, serial + suffix), "w") as out:
            out.write(src.read())
    return server_dir


class CloudServer:
    """Answers each station message (identify, keep_alive, update) with the
    empty success, and sends a queued command right after such an answer:
    the quiet window in which the station polls for commands (a command sent
    while it waits for an answer would be taken as that answer)."""

    def __init__(self, pid, server_dir):
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(os.path.join(server_dir, "server.pem"), os.path.join(server_dir, "server.key"))
        self._context.load_verify_locations(os.path.join(server_dir, "ca.pem"))
        self._context.verify_mode = ssl.CERT_REQUIRED
        self.frames = []
        self.peer_names = []
        self._commands = []
        self._changed = threading.Condition()
        self._stop = False
        self._listener = self._listen_in(pid)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _listen_in(pid):
        def listen():
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", PORT))
            listener.listen(2)
            listener.settimeout(0.5)
            return listener

        # The socket stays in the namespace it was made in, whichever thread
        # uses it later.
        return in_station_namespace(pid, listen)

    def close(self):
        self._stop = True
        self._thread.join(10)
        self._listener.close()

    def _run(self):
        while not self._stop:
            try:
                raw, _ = self._listener.accept()
            except socket.timeout:
                continue
            raw.settimeout(10)
            try:
                with self._context.wrap_socket(raw, server_side=True) as connection:
                    self.peer_names.append(dict(x[0] for x in connection.getpeercert()["subject"])["commonName"])
                    connection.settimeout(0.5)
                    self._serve(connection)
            except (OSError, ssl.SSLError, ConnectionError):
                raw.close()

    def _read_exact(self, connection, size):
        data = b""
        while len(data) < size:
            try:
                chunk = connection.recv(size - len(data))
            except socket.timeout:
                if self._stop:
                    raise ConnectionError("server stopped")
                continue
            if not chunk:
                raise ConnectionError("station closed the link")
            data += chunk
        return data

    def _serve(self, connection):
        while not self._stop:
            try:
                header = connection.recv(HEADER.size)
            except socket.timeout:
                continue
            if not header:
                return
            header += self._read_exact(connection, HEADER.size - len(header))
            received = Frame(header, b"")
            received = Frame(header, self._read_exact(connection, received.size) if received.size else b"")
            with self._changed:
                self.frames.append(received)
                self._changed.notify_all()
            if received.cmd in STATION_MESSAGES:
                connection.sendall(frame(b"null"))
                with self._changed:
                    command = self._commands.pop(0) if self._commands else None
                if command is not None:
                    connection.sendall(frame(command))

    def wait(self, predicate, timeout=30.0):
        """The first frame that satisfies `predicate`, or None."""
        end = time.monotonic() + timeout
        with self._changed:
            while True:
                for received in self.frames:
                    if predicate(received):
                        return received
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def command(self, body, timeout=30.0):
        """Sends a command (a dict, or raw body bytes) in the next quiet
        window and gives the station's reply frame, or None."""
        with self._changed:
            skip = len(self.frames)
            self._commands.append(body if isinstance(body, bytes) else json.dumps(body).encode())
        end = time.monotonic() + timeout
        with self._changed:
            while True:
                for received in self.frames[skip:]:
                    if received.cmd not in STATION_MESSAGES:
                        return received
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

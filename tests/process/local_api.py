"""A plain HTTP client of the station's local API for whole-process tests.
The station listens on 127.0.0.1:25430 inside its own network namespace, so
each request runs on a thread of its own that first joins that namespace
(setns affects only the calling thread); nothing leaves the namespace."""
import ctypes
import http.client
import json
import os
import socket
import threading
import time

PORT = 25430
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class Reply:
    def __init__(self, status, text):
        self.http_status = status
        self.text = text
        try:
            self.body = json.loads(text)
        except ValueError:
            self.body = None

    @property
    def status(self):
        return self.body.get("status") if isinstance(self.body, dict) else None

    @property
    def data(self):
        return self.body.get("data") if isinstance(self.body, dict) else None

    def __repr__(self):
        return f"Reply({self.http_status}, {self.text!r})"


def _in_namespace(pid, action):
    outcome = {}

    def run():
        try:
            with open(f"/proc/{pid}/ns/net") as namespace:
                if _libc.setns(namespace.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into the station's network namespace")
            outcome["value"] = action()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(60)
    assert not thread.is_alive(), "request did not end"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def post(station, path, body="", method="POST", timeout=20):
    """One request; `body` is sent as it is, a dict or list as JSON."""
    if not isinstance(body, str):
        body = json.dumps(body)

    def request():
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
        try:
            connection.request(method, path, body=body.encode(), headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            return Reply(response.status, response.read().decode())
        finally:
            connection.close()

    return _in_namespace(station.process.pid, request)


def connect(station, count=1):
    """`count` plain connections to the local API, opened inside the
    station's network namespace (a socket stays in the namespace it was made
    in, whichever thread uses it later)."""
    def open_all():
        return [socket.create_connection(("127.0.0.1", PORT), timeout=20) for _ in range(count)]

    return _in_namespace(station.process.pid, open_all)


def args(station, path, arguments):
    """A request whose body is {"args": arguments}."""
    return post(station, path, {"args": arguments})


def wait_listening(station, timeout=60.0):
    """True once the local API answers (the station must have started)."""
    # Until the process has entered a network namespace of its own, its
    # 127.0.0.1 is this machine's, where another test's server may answer.
    own = os.readlink("/proc/self/ns/net")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if os.readlink(f"/proc/{station.process.pid}/ns/net") == own:
                time.sleep(0.05)
                continue
            post(station, "/rfid/card/list", timeout=2)
            return True
        except (ConnectionError, OSError):
            if station.process.poll() is not None:
                return False
            time.sleep(0.1)
    return False


def many_values(prefix, size):
    """A body of about `size` bytes: `prefix` opens a list that empty objects
    fill (three bytes and one value each)."""
    count = (size - len(prefix) - 3) // 3
    return prefix + b"{}" + b",{}" * (count - 1) + b"]}}"


def reply_status(connection):
    """The HTTP status of the reply read from `connection`, or None when the
    station ended the connection before answering."""
    try:
        line = connection.makefile("rb").readline()
        return int(line.split()[1]) if line else None
    except OSError:
        return None


def post_raw(station, path, body, timeout=30):
    """One request with its announced length: the reply's HTTP status, or None
    when the station ended the connection before answering."""
    def ask():
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as connection:
            try:
                connection.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                                   % (path.encode(), len(body)) + body)
            except OSError:
                pass
            return reply_status(connection)
    return _in_namespace(station.process.pid, ask)

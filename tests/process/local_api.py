"""A plain HTTP client of the station's local API for whole-process tests.
The station listens on 127.0.0.1:25430 inside its own network namespace, so
each request runs on a thread of its own that first joins that namespace
(setns affects only the calling thread); nothing leaves the namespace."""
import contextlib
import ctypes
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

PORT = 25430
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


# The headers every reply of the station carries, a refusal's too.
DEFAULT_HEADERS = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, "
                                    "X-Requested-With, Access-Control-Allow-Credentials",
    "access-control-allow-credentials": "true",
    "access-control-allow-methods": "POST",
}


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


def enter_namespace(pid):
    """Moves the calling thread into the network namespace of process `pid`."""
    with open(f"/proc/{pid}/ns/net") as namespace:
        if _libc.setns(namespace.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into the station's network namespace")


def _in_namespace(pid, action, wait=60):
    outcome = {}

    def run():
        try:
            enter_namespace(pid)
            outcome["value"] = action()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(wait)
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


@contextlib.contextmanager
def listening(station):
    """`station` once its local API answers; killed at the end."""
    try:
        assert wait_listening(station), station.output()[-4000:]
        yield station
    finally:
        station.kill()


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


def request(path, body=b"{}", method="POST", headers=b""):
    """A whole request with its announced length; `headers`, whole header
    lines, go before the length."""
    return b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n%s" % (
        method.encode(), path.encode(), headers, len(body), body)


def read_reply(stream):
    """One reply, an interim 1xx one too, read from `stream` (a connection's
    binary file): (HTTP status, headers by lower-case name, body), or None
    when the station ended the connection before it. A time-out is raised."""
    try:
        line = stream.readline()
        if not line:
            return None
        status = int(line.split()[1])
        headers = {}
        for line in iter(stream.readline, b""):
            if line in (b"\r\n", b"\n"):
                break
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        else:
            return None
        return status, headers, stream.read(int(headers.get("content-length", 0)))
    except ConnectionError:
        return None


def final_reply(stream):
    """The first reply read from `stream` that is not an interim 1xx one (as
    read_reply gives it)."""
    reply = read_reply(stream)
    while isinstance(reply, tuple) and 100 <= reply[0] < 200:
        reply = read_reply(stream)
    return reply


def _send_within(connection, data, began, timeout):
    """`data` sent before `timeout` seconds from `began` ran out: "sent",
    "late", or "refused" when the station refused the request before it was
    all sent (its reply may still be there to read)."""
    connection.settimeout(max(0.01, began + timeout - time.monotonic()))
    try:
        connection.sendall(data)
    except socket.timeout:
        return "late"
    except OSError:
        return "refused"
    return "sent"


def _reply_within(connection, stream, read, began, timeout):
    """The reply `read` takes from `stream` before `timeout` seconds from
    `began` ran out ("no reply" when none had come, None when the station
    ended the connection without one), and the seconds since `began`."""
    connection.settimeout(max(0.01, began + timeout - time.monotonic()))
    try:
        reply = read(stream)
    except socket.timeout:
        reply = "no reply"
    except OSError:
        reply = None
    return reply, time.monotonic() - began


def paced_reply(station, pieces, timeout):
    """`pieces`, (seconds after the first, bytes) each, sent on a new
    connection at those moments, then its first reply that is not an interim
    one: (the reply as read_reply gives it, None when the station ended the
    connection without one, or "no reply" when none had come within
    `timeout` seconds; the seconds from the first byte sent)."""
    def ask():
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as connection:
            with connection.makefile("rb") as stream:
                began = time.monotonic()
                for at, data in pieces:
                    time.sleep(max(0.0, began + at - time.monotonic()))
                    sent = _send_within(connection, data, began, timeout)
                    if sent == "late":
                        return "no reply", time.monotonic() - began
                    if sent == "refused":
                        break
                return _reply_within(connection, stream, final_reply, began, timeout)
    return _in_namespace(station.process.pid, ask, wait=timeout + 60)


def in_pieces(data, every, size):
    """`data` as pieces of `size` bytes, one every `every` seconds, for
    paced_reply."""
    return [(index * every, data[at:at + size]) for index, at in enumerate(range(0, len(data), size))]


def head_then_body(data):
    """`data`'s head, then its body a millisecond later, for paced_reply."""
    end = data.index(b"\r\n\r\n") + 4
    return [(0.0, data[:end]), (0.001, data[end:])]


def replies_until_closed(connection, timeout=10.0, stream=None):
    """The replies read from `connection` (through `stream`, its binary file,
    when replies have been read from it already) until the station ends it:
    (replies, ended), `ended` False when it was still open after `timeout`
    seconds."""
    own = stream is None
    stream = stream or connection.makefile("rb")
    replies = []
    end = time.monotonic() + timeout
    try:
        while True:
            connection.settimeout(max(0.01, end - time.monotonic()))
            reply = read_reply(stream)
            if reply is None:
                return replies, True
            replies.append(reply)
    except socket.timeout:
        return replies, False
    finally:
        if own:
            stream.close()


def send_at_once(station, requests, timeout=120.0, opened_before=0.0):
    """Each request (bytes) on a connection of its own, all sent side by side
    as fast as the station takes them, a thread each, each `opened_before`
    seconds after its own connection was opened (as a client's pool of
    connections would): for each, the HTTP status of its first reply, None
    when the station ended the connection without one, or "no reply" when
    the station took no byte of the request, or sent no byte of its reply,
    for `timeout` seconds on end.

    The threads are started before any connection is opened, and each waits
    for its own connection only: on a busy machine starting hundreds of
    threads takes seconds, and a connection may wait a second or more to be
    accepted, neither of which may count against the time the station keeps
    the connections opened before it silent."""
    count = len(requests)
    connections = [None] * count
    opened = [0.0] * count
    ready = [threading.Event() for _ in range(count)]
    outcome = ["no reply"] * count

    def send(index):
        ready[index].wait()
        connection = connections[index]
        if connection is None:
            return
        connection.settimeout(timeout)
        time.sleep(max(0.0, opened[index] + opened_before - time.monotonic()))
        try:
            # Each send waits for room on its own: a station that reads
            # slowly but reads is no station that answers nothing.
            unsent = memoryview(requests[index])
            while unsent:
                unsent = unsent[connection.send(unsent):]
        except socket.timeout:
            return
        except OSError:
            pass  # refused before the whole request was sent: its reply may still be there to read
        try:
            with connection.makefile("rb") as stream:
                line = stream.readline()
            outcome[index] = int(line.split()[1]) if line else None
        except socket.timeout:
            pass
        except OSError:
            outcome[index] = None

    def open_all():
        for index in range(count):
            connections[index] = socket.create_connection(("127.0.0.1", PORT), timeout=20)
            opened[index] = time.monotonic()
            ready[index].set()

    senders = [threading.Thread(target=send, args=(index,)) for index in range(count)]
    try:
        for sender in senders:
            sender.start()
        _in_namespace(station.process.pid, open_all)
    finally:
        for event in ready:
            event.set()
        for sender in senders:
            if sender.ident is not None:
                sender.join()
        for connection in connections:
            if connection is not None:
                connection.close()
    return outcome


# A chunked body's head with its first chunk, and a chunk to drip after it.
CHUNKED_HEAD = b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"
CHUNK = b"1\r\n \r\n"


def expect_head(length):
    """The head of a request whose client waits to be asked for its body of
    `length` bytes."""
    return (b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
            b"Content-Length: %d\r\n\r\n" % length)


class Drippers:
    """`count` connections that each send `head` at once and then `piece`
    every `every` seconds (nothing when `piece` is empty) until closed;
    with `renew`, one that the station has answered or ended is replaced at
    the next piece by a new one that sends the head again, as an attacker
    who keeps at it would."""

    def __init__(self, station, count, head, piece=b"", every=3.0, renew=False):
        self.connections = connect(station, count)
        self.renewed = 0
        self._pid = station.process.pid
        self._head = head
        self._piece = piece
        self._every = every
        self._renew = renew
        self._stop = threading.Event()
        self._thread = None
        # Read before the first head goes out: the station's body deadline
        # for a head runs from its reading, which may come before the
        # sending of the other heads ends.
        self.heads_sent_at = time.monotonic()
        try:
            for connection in self.connections:
                connection.sendall(head)
        except BaseException:
            self.close()
            raise
        if piece:
            self._thread = threading.Thread(target=self._drip)
            self._thread.start()

    def _drip(self):
        enter_namespace(self._pid)
        while not self._stop.wait(self._every):
            for index, connection in enumerate(self.connections):
                if self._renew and _readable(connection):
                    try:
                        fresh = socket.create_connection(("127.0.0.1", PORT), timeout=20)
                    except OSError:
                        continue
                    self.connections[index] = fresh
                    connection.close()
                    connection = fresh
                    self.renewed += 1
                    try:
                        connection.sendall(self._head)
                    except OSError:
                        pass
                try:
                    connection.sendall(self._piece)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        for connection in self.connections:
            connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def _readable(connection):
    """Whether a reply, or the end, has come on `connection`."""
    poller = select.poll()
    poller.register(connection, select.POLLIN)
    return bool(poller.poll(0))


# The flood, a process of its own so that its threads do not hold back the
# test's clients: argv threads and port; "ready" once 512 connections have
# been made (or 30 s on), the count made once standard input ends.
FLOOD = r"""
import resource, socket, sys, threading, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
stop = threading.Event()
counting = threading.Lock()
opened = [0]

def ended(connection):
    try:
        return connection.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True

def flood():
    held = []
    while not stop.is_set():
        try:
            connection = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=2)
        except OSError:
            continue
        # A look at whether the station has ended it must not wait.
        connection.setblocking(False)
        try:
            connection.send(b"P")
        except OSError:
            pass
        held.append(connection)
        with counting:
            opened[0] += 1
            if opened[0] == 512:
                print("ready", flush=True)
        if len(held) % 64 == 0:
            for gone in [c for c in held if ended(c)]:
                gone.close()
                held.remove(gone)
        # The station holds far fewer: the oldest here are long gone from it.
        while len(held) > 192:
            held.pop(0).close()
    for connection in held:
        connection.close()

threads = [threading.Thread(target=flood) for _ in range(int(sys.argv[1]))]
for thread in threads:
    thread.start()
late = threading.Timer(30, lambda: print("ready", flush=True))
late.start()
sys.stdin.read()
late.cancel()
stop.set()
for thread in threads:
    thread.join()
print("opened", opened[0], flush=True)
"""


def crowds_take_places(station):
    """Fails, saying why, unless SYN cookies are off in the station's network
    namespace. With them, a crowd that fills the listening queue is answered
    by the kernel alone: connections it never hands on to the station hold
    no place, and a test of the station's bound would pass without reaching
    it."""
    setting = station.syn_cookies()
    assert setting == "0", ("net.ipv4.tcp_syncookies is %s in the station's network namespace, not 0: a crowd "
                            "past the listening queue may never reach the station's places" % setting)


class Crowd:
    """A script of connections to the local API, a process of its own in the
    station's network namespace so that its threads do not hold back the
    test's clients: entered once it says "ready"; `count` is the number it
    ends with once its standard input ends, once closed."""

    def __init__(self, station, script, *args):
        crowds_take_places(station)
        self.count = None
        self._process = subprocess.Popen(
            ["nsenter", "-t", str(station.process.pid), "-n", sys.executable, "-c", script, *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def close(self):
        if self._process.poll() is None:
            out, _ = self._process.communicate(timeout=60)
            self.count = int(out.split()[-1])

    def __enter__(self):
        try:
            assert self._process.stdout.readline() == "ready\n"
        except BaseException:
            self._process.kill()
            self._process.wait()
            raise
        return self

    def __exit__(self, *_):
        try:
            self.close()
        finally:
            if self._process.poll() is None:
                self._process.kill()
                self._process.wait()


class Flood(Crowd):
    """`threads` threads that open connections to the local API as fast as
    they can, each sending one byte and then kept open (those the station
    ends are closed); entered once 512 have been made. `opened` counts the
    connections made, once closed."""

    def __init__(self, station, threads=4):
        super().__init__(station, FLOOD, threads, PORT)

    @property
    def opened(self):
        return self.count


STATUS_REQUEST = request("/device/status/get")


class Served:
    """What served_client saw. `lost`: the requests that got no reply, each
    with what happened. `retried`: the requests sent on a kept-alive
    connection that then ended without a byte of a reply, each sent once more
    on a new connection (its outcome is in `lost` if that failed too).
    `reopened`: how often a kept-alive connection was found ended by the
    station while idle, and a new one opened before the next request.
    `reused`: how many requests were sent on a connection kept from an
    earlier one, those retried among them."""

    def __init__(self):
        self.lost = []
        self.retried = []
        self.reopened = 0
        self.reused = 0

    def __repr__(self):
        return "Served(lost=%r, retried=%r, reopened=%d, reused=%d)" % (self.lost, self.retried, self.reopened,
                                                                        self.reused)


def _ended_while_idle(connection):
    """Whether the station ended `connection`, idle between requests: a
    look that does not wait. Bytes it sent unasked are returned as they
    are."""
    if not _readable(connection):
        return False
    try:
        waiting = connection.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return False
    except OSError:
        return True
    return waiting or True


def _ask(connection, stream):
    """STATUS_REQUEST sent on `connection`, then its reply as read_reply
    gives it (None when the connection ended without one)."""
    try:
        connection.sendall(STATUS_REQUEST)
    except (ConnectionResetError, BrokenPipeError):
        return None
    return read_reply(stream)


def served_client(station, count, every, kept):
    """A client that asks /device/status/get `count` times, one request every
    `every` seconds, on one kept-alive connection (a new one only when the
    station ended it or said it closes) or on a new connection each time: a
    Served. As careful HTTP clients do, it looks whether the station ended
    an idle connection before reusing it, and opens a new one if so; a
    request that still finds its reused connection ended with no byte of a
    reply (the station may end an idle connection at the very moment the
    request goes out) is sent once more on a new connection and counted in
    `retried`."""
    def ask():
        served = Served()
        connection = stream = None

        def opened():
            made = socket.create_connection(("127.0.0.1", PORT), timeout=20)
            return made, made.makefile("rb")

        def close():
            stream.close()
            connection.close()

        began = time.monotonic()
        for number in range(count):
            time.sleep(max(0.0, began + number * every - time.monotonic()))
            try:
                if connection is not None:
                    ended = _ended_while_idle(connection)
                    if isinstance(ended, bytes):
                        served.lost.append((number, "bytes nobody asked for: %r" % ended))
                    if ended:
                        close()
                        connection = stream = None
                        served.reopened += 1
                reused = connection is not None
                served.reused += reused
                if connection is None:
                    connection, stream = opened()
                reply = _ask(connection, stream)
                if reply is None and reused:
                    served.retried.append(number)
                    close()
                    connection, stream = opened()
                    reply = _ask(connection, stream)
                if reply is None:
                    served.lost.append((number, "closed without a reply"))
                elif reply[0] != 200:
                    served.lost.append((number, "HTTP %d" % reply[0]))
                ends = reply is None or not kept or reply[1].get("connection", "").lower() == "close"
            except OSError as error:
                served.lost.append((number, repr(error)))
                ends = True
            if ends and connection is not None:
                close()
                connection = stream = None
        if connection is not None:
            close()
        return served

    return _in_namespace(station.process.pid, ask, wait=count * every + 120)


def first_reply(station, data, timeout):
    """`data` sent on a new connection, then its first reply: (the reply as
    read_reply gives it, None when the station ended the connection without
    one, or "no reply" when none had come within `timeout` seconds, the
    connection's opening included; the seconds it took)."""
    def ask():
        began = time.monotonic()
        try:
            connection = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        except socket.timeout:
            return "no reply", time.monotonic() - began
        try:
            with connection.makefile("rb") as stream:
                if _send_within(connection, data, began, timeout) == "late":
                    return "no reply", time.monotonic() - began
                return _reply_within(connection, stream, read_reply, began, timeout)
        finally:
            connection.close()

    return _in_namespace(station.process.pid, ask, wait=timeout + 30)


# Connections that each always have a whole request waiting at the station, a
# process of its own: argv connections, port and the request in hex. Each
# sends its next request before the reply to the one before has come (five
# on a connection at most, as many as the station serves on one), and one
# that the station ends is opened anew at once. "ready" once as many replies
# have come as there are connections ("not ready" 30 s on); the replies
# counted once standard input ends.
HOLD = r"""
import os, re, selectors, socket, sys, time
count, port, request = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
selector = selectors.DefaultSelector()
answered = [0]
LENGTH = re.compile(rb"\r\ncontent-length: *(\d+)")

class Held:
    def __init__(self):
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.connection.setblocking(False)
        self.data = b""
        self.sent = self.waiting = 0
        selector.register(self.connection, selectors.EVENT_READ, self)
        self.send()
        self.send()

    def send(self):
        try:
            self.connection.send(request)
        except OSError:
            pass
        self.sent += 1
        self.waiting += 1

    def read(self):
        # False once the station has ended the connection or said it will.
        try:
            chunk = self.connection.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not chunk:
            return False
        self.data += chunk
        while True:
            end = self.data.find(b"\r\n\r\n")
            if end < 0:
                return True
            head = self.data[:end].lower()
            length = LENGTH.search(head)
            size = end + 4 + (int(length.group(1)) if length else 0)
            if len(self.data) < size:
                return True
            self.data = self.data[size:]
            self.waiting -= 1
            answered[0] += 1
            if b"\r\nconnection: close" in head:
                return False
            if self.waiting < 2 and (self.sent < 5 or self.waiting == 0):
                self.send()

    def close(self):
        selector.unregister(self.connection)
        self.connection.close()

selector.register(sys.stdin.fileno(), selectors.EVENT_READ, None)
def refill():
    # At once: until it is opened anew, a newcomer may take its place.
    while len(held) < count:
        try:
            held.append(Held())
        except OSError:
            return

held = []
ready_by = time.monotonic() + 30
announced = False
running = True
while running:
    refill()
    for key, _ in selector.select(0.05):
        if key.data is None:
            running = os.read(key.fd, 4096) != b""
        elif not key.data.read():
            key.data.close()
            held.remove(key.data)
            refill()
    if not announced and (answered[0] >= count or time.monotonic() > ready_by):
        print("ready" if answered[0] >= count else "not ready", flush=True)
        announced = True
for one in held:
    one.close()
print("answered", answered[0], flush=True)
"""


class Holders(Crowd):
    """`count` connections that keep a whole request waiting at the station
    all the time, sending `data` (a request) over and over, a new connection
    in place of one the station ends; entered once they have had as many
    replies as there are connections. `answered` counts their replies, once
    closed."""

    def __init__(self, station, count, data=STATUS_REQUEST):
        super().__init__(station, HOLD, count, PORT, data.hex())

    @property
    def answered(self):
        return self.count


# Connections that each send `head` once connected and then `piece` every
# `every` seconds (nothing when either is empty; at most 64 KiB left unsent
# when the station does not read), a process of its own: argv
# connections, port, head and piece in hex, every. Sockets never block: what
# the station does not take waits for the next turn, so that one connection
# the station does not read holds back no other. Whatever the station sends
# is read and passed over; one it ends is opened again at once and sends its
# head again. "ready" once every connection has been made and has sent its
# head, and, when the head is a whole request (`answered` 1), has had a
# reply ("not ready" 30 s on); the connections opened again counted once
# standard input ends.
KEEP = r"""
import os, selectors, socket, sys, time
count, port = int(sys.argv[1]), int(sys.argv[2])
head, piece = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
every, answered = float(sys.argv[5]), sys.argv[6] == "1"
selector = selectors.DefaultSelector()
renewed = [0]

class Kept:
    def __init__(self):
        self.connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.connection.setblocking(False)
        self.connected = self.replied = False
        self.pending = head
        self.connection.connect_ex(("127.0.0.1", port))
        selector.register(self.connection, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def write(self):
        if not self.connected:
            if self.connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                return False
            self.connected = True
        try:
            while self.pending:
                self.pending = self.pending[self.connection.send(self.pending):]
        except BlockingIOError:
            pass
        except OSError:
            return False
        selector.modify(self.connection, selectors.EVENT_READ | (selectors.EVENT_WRITE if self.pending else 0), self)
        return True

    def read(self):
        try:
            data = self.connection.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            return False
        self.replied = self.replied or bool(data)
        return bool(data)

    def close(self):
        selector.unregister(self.connection)
        self.connection.close()

selector.register(sys.stdin.fileno(), selectors.EVENT_READ, None)
kept = [Kept() for _ in range(count)]
ready_by = time.monotonic() + 30
announced = False
next_piece = time.monotonic() + every
running = True
while running:
    timeout = max(0.0, next_piece - time.monotonic()) if piece else 0.05
    for key, events in selector.select(min(timeout, 0.05)):
        one = key.data
        if one is None:
            running = os.read(key.fd, 4096) != b""
            continue
        alive = one.write() if events & selectors.EVENT_WRITE else True
        if alive and events & selectors.EVENT_READ:
            alive = one.read()
        if not alive:
            one.close()
            kept[kept.index(one)] = Kept()
            renewed[0] += 1
    if piece and time.monotonic() >= next_piece:
        next_piece += every
        for one in kept:
            # A client blocked on its socket sends no faster once it may.
            if one.connected and len(one.pending) < 65536:
                one.pending += piece
                one.write()
    if not announced:
        done = all(one.connected and not one.pending and (one.replied or not answered) for one in kept)
        if done or time.monotonic() > ready_by:
            print("ready" if done else "not ready", flush=True)
            announced = True
for one in kept:
    one.close()
print("renewed", renewed[0], flush=True)
"""


class Kept(Crowd):
    """`count` connections that each send `head` and then `piece` every
    `every` seconds, kept open and opened again at once whenever the station
    ends one (see KEEP); entered once all have been made and have sent their
    head (and, with `answered`, had its reply). `renewed` counts those
    opened again, once closed."""

    def __init__(self, station, count, head=b"", piece=b"", every=1.0, answered=False):
        super().__init__(station, KEEP, count, PORT, head.hex(), piece.hex(), every, int(answered))

    @property
    def renewed(self):
        return self.count


def silent_openers(station, count):
    """Connections that open and say nothing, each opened again when closed."""
    return Kept(station, count)


def idle_holders(station, count):
    """Connections that each ask once and then stay idle after the reply, kept
    alive, each opened again (and asking again) when the station ends it."""
    return Kept(station, count, STATUS_REQUEST, answered=True)


def pace_keepers(station, count, announced=1 << 20, per_second=20 << 10):
    """Connections that each announce a body of `announced` bytes and send
    `per_second` of it a second, a tenth at a time; one the station answers
    or ends is opened again at once and begins again."""
    head = b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % announced
    return Kept(station, count, head, b" " * (per_second // 10), every=0.1)

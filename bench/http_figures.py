"""The local API of the running station on the simulated bus (boards 1 and 2),
measured from inside its network namespace with vesk_http_load (a thread per
keep-alive connection, POST with a JSON body, back to back or at a fixed
rate), every figure with the machine's load average beside it:

- requests per second and the 50th and 99th percentile latency of
  POST /device/status/get on 8 connections and one, back to back, beside
  two yardsticks that answer with the same reply: the HTTP library alone
  (vesk_bare_http, with TCP_NODELAY as the station) and one thread on epoll
  writing each reply at once (vesk_one_write_http, the limit of loopback
  here, and the proof that the client is not what is measured); the
  station's figures as ratios to both;
- the request threads' linger after an answer under three patterns: one
  connection back to back, 64 connections at 100 requests a second each and
  32 at 200 (with --reference, a reference build's station measured in turns
  with this one in the same window);
- the same back-to-back figures with the log threshold at Warning, so that
  the request log's share shows;
- the time to answer one request while 200 idle connections are held open;
- 1,200 connections attempted at a station limited to 1024 descriptors, and
  whether its saves of rfid.conf go on succeeding meanwhile;
- the peak and the resident set after hostile bodies of many values (8 MiB
  and just within the 1 MiB body bound, of empty objects in a card list),
  one and eight at once, and the resident set 5 s after the last;
- the time to answer a request while 16 connections each send a whole head
  and then their body one byte every 3 s;
- the peak resident set while 120, then 200, connections each send a
  1,000,000-byte body of card values at once and 8 connections drip a
  chunked body (a chunk every 3 s);
- of two clients of /device/status/get, one on a kept-alive connection
  every 0.5 s and one on a new connection every 0.2 s, the requests
  answered while 4 threads open connections as fast as they can, each
  sending one byte and kept open;
- the time to answer a request on a new connection while 16 connections
  drip a chunked body, 16 an announced body after asking to be invited to
  send it (Expect: 100-continue), and 16 of each;
- the time to answer bodies of 40 KB and 1 MB sent whole while 240
  connections each announce a body of 1 MiB and send a byte of it a second,
  and while 240 each send 64 KiB of it first (renewed when answered);
- the first reply of newcomers, and its time, while 256 connections keep a
  whole request waiting all the time;
- small requests on new connections, one after another for 30 s, while 300
  connections open and say nothing (each opened again when closed): how
  many answered, the median and the slowest;
- uploads while 256 idle keep-alive connections hold every place (each
  opened again when closed): 20 POSTs whose body follows the head 1 ms
  later, 10 bodies of 1 MB at 10 MB/s in 64 KiB writes; answered and
  closed unanswered;
- the time to answer bodies of 40 KB and 1 MB sent whole while 200
  connections each announce 1 MiB and send 20 KiB of it a second.

VESK_BENCH_CPUS pins the stations and the yardsticks to those processors
and VESK_BENCH_CLIENT_CPUS the load client (taskset lists, e.g. 0-3 and
4-7), so that the client and the server do not share a processor.

Run through scripts/http-bench.sh (root: private mount and network
namespaces)."""
import argparse
import collections
import concurrent.futures
import os
import pathlib
import re
import select
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "process"))
import local_api  # noqa: E402
import station as rig  # noqa: E402

BARE_HTTP = os.environ.get("VESK_BARE_HTTP", "vesk_bare_http")
ONE_WRITE_HTTP = os.environ.get("VESK_ONE_WRITE_HTTP", "vesk_one_write_http")
HTTP_LOAD = os.environ.get("VESK_HTTP_LOAD", "vesk_http_load")
SERVER_CPUS = os.environ.get("VESK_BENCH_CPUS", "")
CLIENT_CPUS = os.environ.get("VESK_BENCH_CLIENT_CPUS", "")
PATH = "/device/status/get"
REQUEST = b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"


class Running:
    """A station with its simulated line, stopped together."""

    def __init__(self, log_level, wrapper=(), boards=(1, 2), service=None):
        self.bus = rig.BusSim("--boards", "1,2")
        try:
            self.station = start(self.bus, log_level, pinned(SERVER_CPUS) + tuple(wrapper), boards, service)
        except BaseException:
            self.bus.close()
            raise

    def __enter__(self):
        return self.station

    def __exit__(self, *_):
        self.station.signal(15)
        try:
            self.station.wait(timeout=60)
        finally:
            self.station.kill()
            self.bus.close()


def pinned(cpus):
    return ("taskset", "-c", cpus) if cpus else ()


def load_average():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def start(bus, log_level, wrapper=(), boards=(1, 2), service=None):
    wd = rig.workdir(pathlib.Path(tempfile.gettempdir()), serial="VESK-BENCH-1")
    rig.station_files(wd, boards=boards)
    (wd / "device.conf").write_text(
        '{"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 32, '
        '"charger_circuit_breaker_current_max": 32, "auto_authorize": false, "charging_current_user": 16, '
        '"charging_stratgy": 1, "log_level_max": %d}' % log_level)
    station = rig.Station(str(wd), bus.path, wrapper=wrapper, service=service)
    if not local_api.wait_listening(station, timeout=120):
        station.kill()
        raise SystemExit("the station did not start:\n" + station.output()[-3000:])
    time.sleep(3)  # the boards come up
    return station


def whole_reply(station):
    """The station's reply to one request, head and body, as sent."""
    def ask():
        with socket.create_connection(("127.0.0.1", local_api.PORT), timeout=20) as connection:
            connection.sendall(REQUEST)
            data = b""
            while b"\r\n\r\n" not in data:
                data += connection.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            while len(body) < length:
                body += connection.recv(65536)
            return head + b"\r\n\r\n" + body, body
    return local_api._in_namespace(station.process.pid, ask)


def load(station, port, connections, seconds, path=PATH, rate=0):
    """(requests per second, p50 ms, p99 ms, the load average after the run)
    of `connections` keep-alive connections POSTing `path`, back to back or
    at `rate` a second each."""
    done = station.netns(*pinned(CLIENT_CPUS), HTTP_LOAD, str(port), path, "--body", "{}", "--connections",
                         str(connections), "--rate", str(rate), "--seconds", str(seconds), capture_output=True,
                         text=True)
    figures = dict(item.split("=", 1) for item in done.stdout.split())
    if done.returncode != 0 or "rate" not in figures:
        raise SystemExit(f"{HTTP_LOAD} said:\n" + done.stdout + done.stderr)
    if int(figures["errors"]):
        print(f"  ({figures['errors']} requests failed)", flush=True)
    return float(figures["rate"]), float(figures["p50_ms"]), float(figures["p99_ms"]), load_average()


def row(name, figures, yardsticks=()):
    rate, p50, p99, average = figures
    text = (f"  {name:<46} {rate:>9.0f} req/s   p50 {p50:7.3f} ms   p99 {p99:7.3f} ms   "
            f"(load average {average})")
    for label, (other_rate, other_p50, other_p99, _) in yardsticks:
        text += (f"\n  {'':<46} {rate / other_rate:9.3f}x of {label} req/s, p50 {p50 / other_p50:.2f}x, "
                 f"p99 {p99 / other_p99:.2f}x")
    print(text, flush=True)


# The request threads' linger after an answer: (label, connections, requests
# a second on each, 0 back to back).
PATTERNS = (
    ("1 connection back to back", 1, 0),
    ("64 connections at 100 req/s each", 64, 100),
    ("32 connections at 200 req/s each", 32, 200),
)


def speed(seconds, reference, rounds):
    figures = {}
    print(f"load average at the start: {load_average()} ({os.cpu_count()} processors; stations pinned to "
          f"{SERVER_CPUS or 'any'}, the client to {CLIENT_CPUS or 'any'})", flush=True)
    with Running(1) as station:
        reply, body = whole_reply(station)
        log_lines, log_bytes = log_per_request(station)
        work = pathlib.Path(tempfile.mkdtemp(prefix="vesk-http-bench-"))
        (work / "reply").write_bytes(reply)
        (work / "body").write_bytes(body)
        pid = str(station.process.pid)
        server = ["nsenter", "-t", pid, "-n", *pinned(SERVER_CPUS)]
        yardsticks = [rig.subprocess.Popen([*server, BARE_HTTP, "25431", PATH, str(work / "body")]),
                      rig.subprocess.Popen([*server, ONE_WRITE_HTTP, "25432", str(work / "reply")])]
        try:
            time.sleep(0.5)
            print(f"### POST {PATH}: {len(reply)} bytes of reply, {len(body)} of them body", flush=True)
            for connections in (8, 1):
                bare = load(station, 25431, connections, seconds)
                one_write = load(station, 25432, connections, seconds)
                ours = load(station, 25430, connections, seconds)
                figures[connections] = ours
                print(f"## {connections} connection{'s' if connections > 1 else ''}, back to back", flush=True)
                row("HTTP library alone (TCP_NODELAY)", bare)
                row("one write on epoll", one_write)
                row("station, log at Info", ours, [("the library", bare), ("one write", one_write)])
        finally:
            for process in yardsticks:
                process.terminate()
                process.wait(timeout=10)
        answering = load(station, 25430, 8, seconds, "/device/info/get")

        held = local_api.connect(station, 200)
        began = time.monotonic()
        try:
            outcome = f"HTTP {local_api.post(station, PATH, timeout=50).http_status}"
        except (OSError, AssertionError) as error:
            outcome = f"no answer ({error})"
        took = time.monotonic() - began
        for connection in held:
            connection.close()
        print(f"## one request while 200 idle connections are held open: {outcome} after {took * 1000:.1f} ms",
              flush=True)

    lingering(seconds, reference, rounds)

    print(f"## the request log at Info: {log_lines:.1f} lines and {log_bytes:.0f} bytes a request, each "
          f"message written whole under the log's one output lock", flush=True)
    with Running(3) as quiet:
        quiet_lines, quiet_bytes = log_per_request(quiet)
        print(f"  at Warning: {quiet_lines:.1f} lines and {quiet_bytes:.0f} bytes a request", flush=True)
        for connections in (8, 1):
            rate = load(quiet, 25430, connections, seconds)
            row(f"station, log at Warning, {connections} conn.", rate)
            print(f"  the request log's share at Info: {1 - figures[connections][0] / rate[0]:.0%} of the "
                  f"time per request ({connections} connection{'s' if connections > 1 else ''})", flush=True)

    print("## /device/info/get, 8 connections back to back", flush=True)
    row("boards 1 and 2 answering", answering)
    with Running(1, boards=(1, 2, 3)) as silent:
        row("board 3 configured but silent", load(silent, 25430, 8, seconds, "/device/info/get"),
            [("all answering", answering)])


def log_per_request(station, count=500):
    """The station's log output a request: (lines, bytes), the little that
    other work logs meanwhile spread over many requests."""
    time.sleep(1)
    before = len(station.output().encode())
    lines_before = station.output().count("\n")
    for _ in range(count):
        whole_reply(station)
    time.sleep(0.1)
    after = station.output()
    return (after.count("\n") - lines_before) / count, (len(after.encode()) - before) / count


def lingering(seconds, reference, rounds):
    """The linger patterns on this station and, in turns with it, on the
    reference build's."""
    stations = [("this build", None)] + ([("reference", reference)] if reference else [])
    running = []
    try:
        for name, service in stations:
            running.append((name, Running(1, service=service)))
        print(f"## the request threads' linger ({rounds} round{'s' if rounds > 1 else ''}"
              f"{', each pattern on this build then the reference' if reference else ''})", flush=True)
        for label, connections, rate in PATTERNS:
            for _ in range(rounds):
                taken = [(name, load(run.station, 25430, connections, seconds, rate=rate)) for name, run in running]
                for name, figures in taken:
                    others = [(n, f) for n, f in taken if n != name and name == "this build"]
                    row(f"{label}, {name}", figures, others)
    finally:
        for _, run in running:
            run.__exit__(None, None, None)


def descriptors(attempts, hold_seconds):
    with Running(1, wrapper=("prlimit", "--nofile=1024:1024")) as station:
        before = station.output()
        done_before = before.count("Saving ./rfid.conf DONE")
        failed_before = before.count("Saving ./rfid.conf failed")

        def attempt(count):
            # All at once, each given 10 s to be taken.
            trying = []
            for _ in range(count):
                connection = socket.socket()
                connection.setblocking(False)
                connection.connect_ex(("127.0.0.1", local_api.PORT))
                trying.append(connection)
            made, refused = [], 0
            end = time.monotonic() + 10
            for connection in trying:
                waiting = select.poll()
                waiting.register(connection, select.POLLOUT)
                ready = waiting.poll(max(0, int((end - time.monotonic()) * 1000)))
                if ready and connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    made.append(connection)
                else:
                    refused += 1
                    connection.close()
            return made, refused

        pid = station.process.pid
        made, refused = local_api._in_namespace(pid, lambda: attempt(attempts))
        time.sleep(0.5)
        open_now = sum(1 for c in made if not closed(c))
        # Every connection the station closes is tried again at once, as a
        # client that insists would.
        peak_descriptors = 0
        end = time.monotonic() + hold_seconds
        while time.monotonic() < end:
            peak_descriptors = max(peak_descriptors, len(os.listdir(f"/proc/{pid}/fd")))
            gone = [c for c in made if closed(c)]
            for connection in gone:
                connection.close()
            made = [c for c in made if c not in gone]
            made += local_api._in_namespace(pid, lambda: attempt(len(gone)))[0]
            time.sleep(0.2)
        after = station.output()
        for connection in made:
            connection.close()
        saved = after.count("Saving ./rfid.conf DONE") - done_before
        failed = after.count("Saving ./rfid.conf failed") - failed_before
        print(f"## {attempts} connections attempted at a station limited to 1024 descriptors: {len(made)} "
              f"connected, {refused} not within 10 s, {open_now} still open after 0.5 s; over the {hold_seconds} s "
              f"held (each one closed tried again), the station's descriptors peaked at {peak_descriptors}, rfid.conf saved {saved} times, "
              f"failed {failed} times", flush=True)


def hostile_bodies():
    prefix = b'{"args":{"expire_at":0,"rfid":['
    with Running(1) as station:
        pid = station.process.pid
        local_api.post_raw(station, "/rfid/card/add", prefix + b"{}]}}", timeout=60)
        resident = rig.status_kib(pid, "VmRSS")
        print(f"## hostile bodies of empty objects to /rfid/card/add, resident before {resident} KiB", flush=True)
        for size in (8 * 1024 * 1024, 1024 * 1024 - 64):
            body = local_api.many_values(prefix, size)
            for at_once in (1, 8):
                began = time.monotonic()
                with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
                    statuses = list(pool.map(lambda _: local_api.post_raw(station, "/rfid/card/add", body, timeout=60),
                                             range(at_once)))
                took = time.monotonic() - began
                time.sleep(1)
                alive = station.process.poll() is None
                print(f"  {len(body) / 1048576:5.2f} MiB x {at_once}: HTTP {sorted(set(map(str, statuses)))} in "
                      f"{took * 1000:.0f} ms; peak so far {rig.status_kib(pid, 'VmHWM') if alive else 'n/a'} KiB, "
                      f"resident {rig.status_kib(pid, 'VmRSS') if alive else 'n/a (the station ended)'} KiB "
                      f"(load average {load_average()})", flush=True)
                if not alive:
                    return
        # Once the request threads have ended their log lines, as the process
        # test waits for.
        time.sleep(5)
        after = rig.status_kib(pid, "VmRSS")
        print(f"  resident 5 s after the last: {after} KiB, {after - resident:+d} KiB on before "
              f"(load average {load_average()})", flush=True)


def slow_bodies(count=16, probes=5):
    with Running(1) as station:
        pid = station.process.pid
        head = (b"POST /public/device/config/set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n")
        slow = local_api.connect(station, count)
        for connection in slow:
            connection.sendall(head + b"{")
        stop = threading.Event()

        def drip():
            while not stop.wait(3):
                for connection in slow:
                    try:
                        connection.sendall(b" ")
                    except OSError:
                        pass
        dripping = threading.Thread(target=drip)
        dripping.start()
        took = []
        try:
            for _ in range(probes):
                began = time.monotonic()
                try:
                    outcome = local_api.post(station, PATH, timeout=60).http_status
                except (OSError, AssertionError):
                    outcome = None
                took.append((time.monotonic() - began, outcome))
                time.sleep(1)
        finally:
            stop.set()
            dripping.join()
            for connection in slow:
                connection.close()
        worst = max(took)
        print(f"## {count} connections sending their body one byte every 3 s: {probes} requests answered "
              f"{[o for _, o in took]}, slowest after {worst[0] * 1000:.1f} ms", flush=True)


def gathered_bodies(counts=(120, 200), drippers=8):
    """The peak resident set while `count` connections each send a
    1,000,000-byte body of card values at once and `drippers` connections
    drip a chunked body (a chunk every 3 s), a fresh station for each."""
    body = local_api.many_values(b'{"args":{"expire_at":0,"rfid":[', 1000000)
    print(f"## 1,000,000-byte bodies of card values sent at once while {drippers} connections drip a chunked "
          f"body", flush=True)
    for count in counts:
        with Running(1) as station:
            pid = station.process.pid
            before = rig.peak_memory_kib(pid)
            with local_api.Drippers(station, drippers, local_api.CHUNKED_HEAD, local_api.CHUNK):
                began = time.monotonic()
                statuses = local_api.send_at_once(station, [local_api.request("/rfid/card/add", body)] * count)
                took = time.monotonic() - began
            alive = station.process.poll() is None
            answers = ", ".join(f"{n} {'closed without a reply' if s == 'None' else s}"
                                for s, n in sorted(collections.Counter(map(str, statuses)).items()))
            print(f"  {count:4d} bodies: peak {rig.peak_memory_kib(pid) if alive else 'n/a'} KiB (before {before}), "
                  f"answered in {took:.1f} s: {answers}{'' if alive else '; the station ended'} "
                  f"(load average {load_average()})", flush=True)


def flooded(threads=4, requests=30):
    """Two clients of /device/status/get while `threads` threads open
    connections as fast as they can, each sending one byte and kept open:
    one on a kept-alive connection every 0.5 s, one on a new connection
    every 0.2 s."""
    with Running(1) as station:
        with local_api.Flood(station, threads) as flood:
            began = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                kept = pool.submit(local_api.served_client, station, requests, 0.5, True)
                new = pool.submit(local_api.served_client, station, requests, 0.2, False)
                lost = [("kept connection, every 0.5 s", kept.result()), ("new connections, every 0.2 s", new.result())]
            took = time.monotonic() - began
        print(f"## served clients while {threads} threads open connections as fast as they can "
              f"({flood.opened} made, {flood.opened / took:.0f} a second; load average {load_average()})",
              flush=True)
        for name, failures in lost:
            reasons = collections.Counter(reason for _, reason in failures)
            print(f"  {name}: {requests - len(failures)} of {requests} answered"
                  + (f" (lost: {dict(reasons)})" if failures else ""), flush=True)


def dripping(count=16, probes=10):
    """The time to answer a normal request on a new connection while
    `count` connections of each kind drip their bodies (a chunk, or a byte
    of an announced body after asking to be invited to send it, every 3 s),
    each renewed when the station has answered or ended it."""
    kinds = {"chunked": (local_api.CHUNKED_HEAD, local_api.CHUNK),
             "Expect: 100-continue": (local_api.expect_head(64), b" ")}
    print(f"## {probes} requests on new connections, one a second, while {count} connections of a kind drip their "
          f"bodies (renewed when answered)", flush=True)
    with Running(1) as station:
        for names in (["chunked"], ["Expect: 100-continue"], ["chunked", "Expect: 100-continue"]):
            drippers = [local_api.Drippers(station, count, *kinds[name], renew=True) for name in names]
            took = []
            try:
                for _ in range(probes):
                    began = time.monotonic()
                    try:
                        outcome = local_api.post(station, PATH, "{}", timeout=60).http_status
                    except (OSError, AssertionError):
                        outcome = None
                    took.append(((time.monotonic() - began) * 1000, outcome))
                    time.sleep(1)
            finally:
                for group in drippers:
                    group.close()
            answered = sorted(ms for ms, outcome in took if outcome == 200)
            figures = (f"p50 {answered[len(answered) // 2]:.1f} ms, slowest {answered[-1]:.1f} ms"
                       if answered else "none answered")
            renewed = sum(group.renewed for group in drippers)
            print(f"  {' and '.join(names)}: {len(answered)} of {probes} answered with 200, {figures}; "
                  f"{renewed} drippers renewed (load average {load_average()})", flush=True)
            time.sleep(1)


def trickled(count=240, probes=3):
    """The time to answer bodies sent whole, 40 KB and 1 MB, while `count`
    connections each announce a body of 1 MiB and then send a byte of it a
    second, first right after the head and then after 64 KiB of it; each
    renewed when the station has answered or ended it."""
    head = b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n{"
    print(f"## bodies sent whole, one after another, while {count} connections announce 1 MiB and send a byte "
          f"a second (renewed when answered)", flush=True)
    for name, opening in (("a byte after the head", head), ("64 KiB after the head", head + b" " * 65536)):
        with Running(1) as station:
            with local_api.Drippers(station, count, opening, b" ", every=1.0, renew=True) as attackers:
                figures = []
                for size in [40000] * probes + [1000000] * probes:
                    card = b'{"args":{"expire_at":0,"rfid":["C0DE%02d"]}}' % len(figures)
                    data = local_api.request("/rfid/card/add", card + b" " * (size - len(card)))
                    reply, took = local_api.first_reply(station, data, 300)
                    status = reply[0] if isinstance(reply, tuple) else reply
                    figures.append(f"{size // 1000} KB {status} in {took:.1f} s")
                renewed = attackers.renewed
            print(f"  {name}: {'; '.join(figures)}; {renewed} renewed (load average {load_average()})", flush=True)


def newcomers(count=16, every=0.2):
    """The first reply of `count` newcomers, one every `every` seconds, and
    its time, while 256 connections keep a whole request waiting all the
    time (a set, sent again before its reply to the one before has come)."""
    setting = local_api.request("/public/device/config/set",
                                b'{"args": {"charging_strategy": 3, "charging_current_user": 11}}')
    with Running(1) as station:
        with local_api.Holders(station, 256, setting) as holders:
            replies = []
            began = time.monotonic()
            for number in range(count):
                time.sleep(max(0.0, began + number * every - time.monotonic()))
                reply, took = local_api.first_reply(station, local_api.STATUS_REQUEST, 30)
                replies.append((reply[0] if isinstance(reply, tuple) else reply, took))
        statuses = collections.Counter(str(status) for status, _ in replies)
        slowest = max(took for _, took in replies)
        print(f"## {count} newcomers while 256 connections keep a whole request waiting: "
              f"{dict(statuses)}, slowest after {slowest * 1000:.0f} ms; {holders.answered} requests of the "
              f"holders answered (load average {load_average()})", flush=True)


def card_add(uid, size=0):
    """A card add whose body is `size` bytes (the card, then blanks), or just
    the card."""
    card = b'{"args":{"expire_at":0,"rfid":["%s"]}}' % uid.encode()
    return local_api.request("/rfid/card/add", card + b" " * max(0, size - len(card)))


def outcome(reply):
    """A reply's HTTP status, or what came instead of one."""
    if isinstance(reply, tuple):
        return str(reply[0])
    return "closed without a reply" if reply is None else reply


def milliseconds(seconds):
    """Median and slowest of `seconds`, in ms."""
    ordered = sorted(seconds)
    return f"median {ordered[len(ordered) // 2] * 1000:.0f} ms, slowest {ordered[-1] * 1000:.0f} ms"


def beside_silent(openers=300, seconds=30, wait=10):
    """Small requests, one after another on new connections for `seconds`
    (each given `wait` s), while `openers` connections open and say nothing,
    each opened again as soon as the station closes it."""
    with Running(1) as station:
        with local_api.silent_openers(station, openers) as crowd:
            took, outcomes = [], collections.Counter()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                reply, spent = local_api.first_reply(station, local_api.STATUS_REQUEST, wait)
                took.append(spent)
                outcomes[outcome(reply)] += 1
        print(f"## requests on new connections, one after another for {seconds} s, while {openers} connections open "
              f"and say nothing (each opened again when closed): {outcomes.get('200', 0)} answered with 200 "
              f"({dict(outcomes)}), {milliseconds(took)}; {crowd.renewed} openers opened again "
              f"(load average {load_average()})", flush=True)


def beside_idle(holders=256, posts=20, uploads=10, wait=30):
    """Uploads on new connections while every place is held by a connection
    idle after its answer, kept alive (each opened again and asking anew
    when the station ends it): POSTs whose body follows the head a
    millisecond later, and bodies of 1 MB at 10 MB/s in writes of 64 KiB."""
    kinds = [(f"{posts} card adds, the body 1 ms behind the head", posts,
              lambda number: local_api.head_then_body(card_add("B0DE%02X" % number))),
             (f"{uploads} bodies of 1 MB at 10 MB/s in 64 KiB writes", uploads,
              lambda number: local_api.in_pieces(card_add("B1DE%02X" % number, 1000000), 65536 / 10e6, 65536))]
    print(f"## uploads while {holders} idle keep-alive connections hold every place (each opened again when "
          f"closed)", flush=True)
    with Running(1) as station:
        with local_api.idle_holders(station, holders) as crowd:
            for name, count, pieces in kinds:
                took, outcomes = [], collections.Counter()
                for number in range(count):
                    reply, spent = local_api.paced_reply(station, pieces(number), wait)
                    took.append(spent)
                    outcomes[outcome(reply)] += 1
                print(f"  {name}: {outcomes.get('200', 0)} answered with 200, "
                      f"{outcomes.get('closed without a reply', 0)} closed unanswered ({dict(outcomes)}), "
                      f"{milliseconds(took)} (load average {load_average()})", flush=True)
        print(f"  {crowd.renewed} idle holders opened again", flush=True)


def beside_pace_keepers(keepers=200, probes=(40000, 40000, 40000, 1000000, 1000000), wait=90):
    """Bodies sent whole, one after another (each given `wait` s), while
    `keepers` connections each announce 1 MiB and send 20 KiB of it a
    second, above the pace a body holding room must keep but over 50 s for the
    whole (each opened again when answered)."""
    with Running(1) as station:
        with local_api.pace_keepers(station, keepers) as crowd:
            figures = []
            for number, size in enumerate(probes):
                reply, took = local_api.paced_reply(station, [(0.0, card_add("C3DE%02X" % number, size))], wait)
                figures.append(f"{size // 1000} KB {outcome(reply)} in {took:.2f} s")
        print(f"## bodies sent whole while {keepers} connections announce 1 MiB and send 20 KiB/s (opened again when "
              f"answered): {'; '.join(figures)}; {crowd.renewed} opened again (load average {load_average()})",
              flush=True)


def paused_heads(openers=300, gaps=(0.3, 0.6, 0.9, 1.5), count=10, wait=10):
    """Heads written in two pieces `gaps` seconds apart (the request line,
    then the rest), `count` of each one after another on new connections,
    while `openers` connections open and say nothing, each opened again as
    soon as the station closes it: how many are answered."""
    line_end = local_api.STATUS_REQUEST.index(b"\r\n") + 2
    with Running(1) as station:
        with local_api.silent_openers(station, openers):
            figures = []
            for gap in gaps:
                outcomes = collections.Counter()
                for _ in range(count):
                    reply, _ = local_api.paced_reply(
                        station, [(0.0, local_api.STATUS_REQUEST[:line_end]),
                                  (gap, local_api.STATUS_REQUEST[line_end:])], wait)
                    outcomes[outcome(reply)] += 1
                figures.append(f"{gap} s apart {outcomes.get('200', 0)} of {count}")
        print(f"## heads in two pieces while {openers} connections open and say nothing (each opened again when "
              f"closed): answered {'; '.join(figures)} (load average {load_average()})", flush=True)


def cpu_ticks(pid):
    """The CPU ticks each thread of the process has spent so far, by thread
    id."""
    threads = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        threads[task.name] = int(fields[11]) + int(fields[12])
    return threads


def beside_stalled(bodies=256, openers=50, seconds=20, wait=10):
    """While `bodies` connections announce 1 MiB, send its first 32 KiB with
    the head and stop (each opened again when closed) beside `openers` that
    open and say nothing: the station's share of a core and its busiest
    thread's (the poller: the request threads have nothing to do), and small
    requests on new connections one after another."""
    stalled = (b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n{"
               + b" " * 32767)
    with Running(1) as station:
        pid = station.process.pid
        with local_api.Kept(station, bodies, stalled), local_api.silent_openers(station, openers):
            before = cpu_ticks(pid)
            began = time.monotonic()
            took, outcomes = [], collections.Counter()
            while time.monotonic() < began + seconds:
                reply, spent = local_api.first_reply(station, local_api.STATUS_REQUEST, wait)
                took.append(spent)
                outcomes[outcome(reply)] += 1
            after = cpu_ticks(pid)
            elapsed = time.monotonic() - began
        hertz = os.sysconf("SC_CLK_TCK")
        spent_by = {tid: after[tid] - before.get(tid, 0) for tid in after}
        whole = sum(spent_by.values()) / hertz / elapsed * 100
        busiest = max(spent_by.values()) / hertz / elapsed * 100
        print(f"## {bodies} bodies of 1 MiB stalled after 32 KiB beside {openers} connections that say nothing "
              f"(each opened again when closed), {elapsed:.0f} s: station {whole:.0f} % of a core, its busiest "
              f"thread {busiest:.0f} %; requests on new connections {outcomes.get('200', 0)} answered with 200 "
              f"({dict(outcomes)}), {milliseconds(took)} (load average {load_average()})", flush=True)


def closed(connection):
    connection.setblocking(False)
    try:
        return connection.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        connection.setblocking(True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seconds", nargs="?", type=int, default=10)
    parser.add_argument("--reference", help="a reference build's vesk_service: the linger patterns measured on "
                        "it in turns with this build's")
    parser.add_argument("--rounds", type=int, default=2, help="turns of each linger pattern")
    parser.add_argument("--only-linger", action="store_true", help="the linger patterns alone")
    parser.add_argument("--parts", default="speed,descriptors,hostile,slow,gathered,flood,dripping,trickled,"
                        "newcomers,silent,idle,paced,paused,stalled", help="which figures, comma-separated")
    args = parser.parse_args()
    if args.only_linger:
        lingering(args.seconds, args.reference, args.rounds)
        return
    parts = args.parts.split(",")
    if "speed" in parts:
        speed(args.seconds, args.reference, args.rounds)
    if "descriptors" in parts:
        descriptors(1200, 30)
    if "hostile" in parts:
        hostile_bodies()
    if "slow" in parts:
        slow_bodies()
    if "gathered" in parts:
        gathered_bodies()
    if "flood" in parts:
        flooded()
    if "dripping" in parts:
        dripping()
    if "trickled" in parts:
        trickled()
    if "newcomers" in parts:
        newcomers()
    if "silent" in parts:
        beside_silent()
    if "idle" in parts:
        beside_idle()
    if "paced" in parts:
        beside_pace_keepers()
    if "paused" in parts:
        paused_heads()
    if "stalled" in parts:
        beside_stalled()


if __name__ == "__main__":
    main()

"""The station process as whole-process tests run it: the real binary in a
fresh working directory, inside a private mount namespace in which a
pseudo-terminal (the bus simulator's, or a plain file when the bus is
absent) stands at /dev/ttyS0, and a private network namespace with loopback
only. The real serial port is never opened."""
import atexit
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

SERVICE = os.environ.get("VESK_SERVICE", "vesk_service")
BUS_SIM = os.environ.get("VESK_BUS_SIM", "vesk_bus_sim")
SHIM = os.environ.get("VESK_TIOCM_SHIM", "")
FAKE_METER = os.environ.get("VESK_FAKE_METER", "vesk_fake_meter")

_made = []
atexit.register(lambda: [shutil.rmtree(p, ignore_errors=True) for p in _made])

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# Runs inside the namespaces: loopback up, a second loopback address for the
# fake meter, no SYN cookies, the device in place of the serial port, then the station.
INNER = r"""
set -e
ip link set lo up
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
# Where the write is refused (a read-only /proc/sys) the station still runs
# for the tests that need no crowd; the crowds read the setting back and
# refuse to run without it (local_api.crowds_take_places).
echo 0 2>/dev/null >/proc/sys/net/ipv4/tcp_syncookies || true
mount --make-rprivate /
mount --bind "$1" /dev/ttyS0
shift
if [ -n "$VESK_METER_ARGS" ]; then
    # The meter ends with the station (this shell becomes the station), so
    # that a killed station leaves no meter behind.
    setpriv --pdeathsig TERM $VESK_FAKE_METER $VESK_METER_ARGS >/dev/null &
    sleep 0.3
fi
exec "$@"
"""


def plain(text):
    return ANSI.sub("", text)


class BusSim:
    """The simulated line: two boards and a D4R reader on a pty."""

    def __init__(self, *args):
        self.process = subprocess.Popen([BUS_SIM, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("pty "), line
        self.path = line.split()[1]

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


# The HTTP client, run inside the station's network namespace: one POST per
# line of standard input ({"path": ..., "body": ...}), one line of output
# per request ({"status": HTTP status, "body": text}). The local API is up a
# moment after "All services started!", so a refused connection is retried.
CLIENT = r"""
import http.client, json, sys, time
for line in sys.stdin:
    request = json.loads(line)
    end = time.monotonic() + 30
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", 25430, timeout=20)
            c.request("POST", request["path"], body=request["body"].encode())
            r = c.getresponse()
            print(json.dumps({"status": r.status, "body": r.read().decode("utf-8", "replace")}), flush=True)
            c.close()
            break
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)
"""


class Station:
    """One run of the station. `device` is what stands at /dev/ttyS0;
    `service` another station binary than VESK_SERVICE (a benchmark's
    reference build)."""

    def __init__(self, workdir, device, meter_args="", wrapper=(), service=None):
        env = dict(os.environ)
        if SHIM:
            env["LD_PRELOAD"] = SHIM
        env["VESK_METER_ARGS"] = meter_args
        env["VESK_FAKE_METER"] = FAKE_METER
        self.workdir = workdir
        self.process = subprocess.Popen(
            ["unshare", "-m", "-n", "sh", "-c", INNER, "sh", device, *wrapper, service or SERVICE],
            cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._chunks = []
        self._arrivals = []  # (monotonic time, output length) after each chunk
        self.first_output_at = None
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
            with self._lock:
                if self.first_output_at is None:
                    self.first_output_at = time.monotonic()
                self._chunks.append(chunk)
                before = self._arrivals[-1][1] if self._arrivals else 0
                self._arrivals.append((time.monotonic(), before + len(chunk)))

    def output(self):
        with self._lock:
            return plain(b"".join(self._chunks).decode("utf-8", "replace"))

    def raw_output(self):
        """The output as the station wrote it, every byte and colour kept."""
        with self._lock:
            return b"".join(self._chunks)

    def arrived_at(self, text):
        """When the test took in the output that completed the first `text`
        (plain bytes, no colour sequence within), or None."""
        with self._lock:
            found = b"".join(self._chunks).find(text.encode())
            if found < 0:
                return None
            end = found + len(text.encode())
            return next(at for at, length in self._arrivals if length >= end)

    def lines(self):
        return self.output().split("\r\n")

    def wait_for(self, text, timeout=60.0, interval=0.05):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.output():
                return True
            if self.process.poll() is not None:
                time.sleep(0.1)
                return text in self.output()
            time.sleep(interval)
        return False

    def wait_started(self, timeout=60.0):
        """True once the whole service has started (the main function's own
        Success line, after the cloud link's start); False when the process
        ends first or the time runs out."""
        return self.wait_for("\r\n[Success] \r\n", timeout) and self.process.poll() is None

    def signal(self, number):
        # unshare has exec'ed into sh, which exec'ed into the station.
        self.process.send_signal(number)

    def wait(self, timeout=60.0):
        status = self.process.wait(timeout=timeout)
        self._reader.join(timeout=30)
        return status

    def cwd(self):
        """The station's working directory as the station sees it, also
        when it lies on a disk of the station's own mount namespace."""
        return pathlib.Path(f"/proc/{self.process.pid}/cwd")

    def netns(self, *command, **kwargs):
        """Runs a command in the station's network namespace."""
        return subprocess.run(["nsenter", "-t", str(self.process.pid), "-n", *command], **kwargs)

    def syn_cookies(self):
        """net.ipv4.tcp_syncookies as read back in the station's network
        namespace, or why it could not be read."""
        read = self.netns("cat", "/proc/sys/net/ipv4/tcp_syncookies", capture_output=True, text=True)
        return read.stdout.strip() if read.returncode == 0 else "unreadable: " + read.stderr.strip()

    def mountns(self, *command, **kwargs):
        """Runs a command in the station's mount namespace, which holds the
        mounts a test made for it alone."""
        return subprocess.run(["nsenter", "-t", str(self.process.pid), "-m", *command], **kwargs)

    def post_many(self, requests):
        """POSTs each (path, body) in order, a body given as text or as a
        value sent as JSON; returns (HTTP status, reply parsed) for each."""
        lines = "".join(json.dumps({"path": path, "body": body if isinstance(body, str) else json.dumps(body)}) + "\n"
                        for path, body in requests)
        done = self.netns("/usr/bin/python3", "-c", CLIENT, input=lines, capture_output=True, text=True,
                          timeout=120)
        assert done.returncode == 0, done.stderr
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        return [(a["status"], json.loads(a["body"])) for a in answers]

    def post(self, path, body=""):
        """The reply of one request to the local API; the HTTP status must be 200."""
        status, reply = self.post_many([(path, body)])[0]
        assert status == 200, (path, status, reply)
        return reply

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


def station_files(wd, boards=(1, 2), meter=False):
    """The configuration of a station on the simulated line: charging points
    for the boards, the D4R reader at address 9 with one card, and, when
    asked, a network meter at 127.0.0.2 that monitors the supply."""
    (wd / "evse.conf").write_text(json.dumps({"auth_timer": [], "evse_max_count": 8, "evse": [
        {"id": board, "internal_id": i, "charging_current_default": 16, "charging_current_max_custom": 32,
         "charging_mode": 3, "charging_mode_default": 3, "led_zone_index": i, "outlet_type": 1, "priority": 1}
        for i, board in enumerate(boards)]}))
    (wd / "rfid.conf").write_text(json.dumps({"hardware": [
        {"enable": True, "led_zone_index": 0, "manufacturer": 1, "model": 1, "volume": 40, "communication": 2,
         "rs485_id": 9, "internal_id": 0, "serial": "/dev/ttyS0"}], "card": [
        {"uid": "ADBEEF", "added_at": 0, "expire_at": 0, "last_use_at": 0, "last_session_energy": 0,
         "overall_energy": 0, "name": "test card", "internal_id": 0}]}))
    if meter:
        (wd / "energymeter.conf").write_text(json.dumps({"energymeter": [
            {"manufacturer": 3, "model": 3, "communication": 1, "usage": 2, "enable": True, "user_added": False,
             "evse_id": 0, "ip": "127.0.0.2", "pulses_per_kwh": 1000, "rs485_id": 0, "led_zone_index": 0,
             "internal_id": 0}]}))


def exchanges(bus, board):
    """The control exchanges the simulated board has answered since the line
    started or last forgot them."""
    words = bus.send(f"count {board}").split()
    assert words[0] == "count", words
    return int(words[1])


def seen_by_station(bus, board, whole=1, timeout=30.0):
    """Waits until the station has had `whole` control exchanges with the
    board that began after now (the one under way may have begun before),
    so that it has seen the board as it is now, and acted on it."""
    answered = exchanges(bus, board)
    assert wait_until(lambda: exchanges(bus, board) >= answered + 1 + whole, timeout), f"board {board} not polled"


def charge(bus, station, board=1, card="ADBEEF"):
    """A vehicle plugs in at a board, the card is read and the board then
    reports charging."""
    assert bus.send(f"plug {board}") == "ok"
    seen_by_station(bus, board)
    assert bus.send(f"card {card}") == "ok"
    assert station.wait_for("EVSE authorized.", timeout=30), station.output()[-4000:]
    assert bus.send("nocard") == "ok"
    assert bus.send(f"charge {board} 16") == "ok"


def small_disk(megabytes=24, state="writable"):
    """A wrapper that runs the station on a disk of its own (a tmpfs of that
    size, seen only in the station's mount namespace) holding what its
    working directory held; the test reaches it through Station.cwd(). The
    disk is "writable", "full" (a file "filler" takes the rest of it) or
    "read-only" when the station starts."""
    then = {"writable": "", "full": "dd if=/dev/zero of=filler bs=4096 2>/dev/null || true; ",
            "read-only": 'mount -o remount,ro "$PWD"; '}[state]
    return ("sh", "-c", 'set -e; keep=$(mktemp -d); cp -a . "$keep"; '
            f'mount -t tmpfs -o size={megabytes}m tmpfs "$PWD"; cd "$PWD"; cp -a "$keep"/. .; rm -rf "$keep"; '
            f'{then}exec "$@"', "sh")


def fill_disk(directory):
    """Writes "filler" into the directory until its disk takes no byte more;
    removing the file gives the room back."""
    path = os.path.join(directory, "filler")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for size in (1 << 20, 1 << 12, 1):
            chunk = bytes(size)
            try:
                while True:
                    os.write(descriptor, chunk)
            except OSError:
                pass
    finally:
        os.close(descriptor)
    return path


def wait_until(condition, timeout=30.0):
    """Whether the condition came true within the time-out, asked every 0.2 s."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def status_kib(pid, field):
    """A memory figure of the process's status (VmHWM, VmRSS ...), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for process %d" % (field, pid))


def peak_memory_kib(pid):
    """The process's peak resident set (VmHWM), in KiB."""
    return status_kib(pid, "VmHWM")


def resident_kib(pid):
    """The process's resident set now (VmRSS), in KiB."""
    return status_kib(pid, "VmRSS")


def sanitized(pid):
    """Whether a sanitizer's runtime is in the process: its shadow memory is
    no measure of the station's own."""
    with open(f"/proc/{pid}/maps") as maps:
        return any(name in maps.read() for name in ("libasan", "libtsan"))


def absent_bus(directory):
    """A plain file at /dev/ttyS0: it opens, but is no serial port."""
    path = os.path.join(directory, "no-bus")
    open(path, "w").close()
    return path


def workdir(tmp_path, serial="VESK-TEST-1", nested=False):
    """A fresh working directory, in memory where the machine has a tmpfs:
    the station's first start writes a 20 MB ring file and then makes its
    configuration files durable, which on a busy disk takes many seconds.
    `nested` puts it one level down, in "work", so that the station's
    "../cert" stays inside the test's own directory."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") else str(tmp_path)
    path = pathlib.Path(tempfile.mkdtemp(prefix="vesk-station-", dir=base))
    _made.append(path)
    if nested:
        path = path / "work"
        path.mkdir()
    if serial is not None:
        (path / "config.json").write_text('{"id": "%s"}' % serial)
    return path

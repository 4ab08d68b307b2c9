"""The charging report database as other programs on the station's machine
meet it while the station runs: readers in read transactions of a given
length (integrators' scripts), a program holding a lock on the file (an
owner's tool, a backup), the rows as a fresh reader sees them; and boards
that charge on their own (automatic authorization), with the bus
simulator's view of each board's control cadence. Each program is a process
apart, as it is in the field: SQLite shares one process's read lock among
all its connections, so a commit's pending lock holds off no new reader of
a process that already reads, and a lock taken in the test's own process
would not be seen by the test's next reader."""
import contextlib
import json
import statistics
import subprocess
import time

from station import BusSim, Station, station_files, workdir

PYTHON = "/usr/bin/python3"
NAME = "charging_report"
COLUMNS = "id, start_timestamp, stop_timestamp, start_energy, stop_energy, evse_id, sent"

# The station's own log lines on the report writer's obstacles.
HELD_BACK = "Charging report writes held back: "
CAUGHT_UP = "Charging report writes caught up"
REOPENED = "Charging report file was moved or removed, opened it again"

# What a period's row may take to land once nothing stands in its way: the
# writer tries again about every 500 ms; the rest is a loaded machine's.
LANDS_WITHIN = 10.0

# Every vehicle plugged in charges at once, and the breakers leave 16 A to
# each of eight boards.
AUTOMATIC_DEVICE = {"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 200,
                    "charger_circuit_breaker_current_max": 200, "auto_authorize": True,
                    "charging_current_user": 200, "charging_stratgy": 3}


def automatic_station_files(wd, boards):
    """A station whose boards charge as soon as a vehicle is plugged in."""
    station_files(wd, boards=boards)
    (wd / "device.conf").write_text(json.dumps(AUTOMATIC_DEVICE))


@contextlib.contextmanager
def one_board_station(tmp_path):
    """A station with one board that charges as soon as it is plugged in:
    the bus, the working directory, the station and the board, answered."""
    bus = BusSim("--boards", "1")
    station = None
    try:
        wd = workdir(tmp_path)
        automatic_station_files(wd, (1,))
        station = Station(str(wd), bus.path)
        assert station.wait_started(), station.output()[-4000:]
        yield bus, wd, station, Board(bus, 1).answered()
    finally:
        if station:
            station.kill()
        bus.close()


# The rows as a new reader that follows the docs sees them (read-only, a
# busy timeout of seconds): JSON, or {"error": text} when it got none.
READ_ROWS = r"""
import json, os, sqlite3, sys
path, columns, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
try:
    if not os.path.exists(path):
        raise sqlite3.OperationalError("no file")
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=timeout)
    print(json.dumps(db.execute(f"SELECT {columns} FROM charging_report ORDER BY id").fetchall()))
except sqlite3.Error as error:
    print(json.dumps({"error": str(error)}))
"""


class Row:
    def __init__(self, values):
        (self.id, self.start_timestamp, self.stop_timestamp, self.start_energy, self.stop_energy, self.evse_id,
         self.sent) = values

    def __repr__(self):
        return (f"Row(id={self.id}, evse={self.evse_id}, start={self.start_timestamp}, stop={self.stop_timestamp}, "
                f"{self.start_energy}->{self.stop_energy} Wh, sent={self.sent})")


def read_rows(path, station=None, timeout=5.0):
    """The rows of the file at `path` ([Row]), or the error text a reader
    got. With `station`, read in its mount namespace (a disk of its own)."""
    command = (PYTHON, "-c", READ_ROWS, str(path), COLUMNS, str(timeout))
    if station is not None:
        done = station.mountns(*command, capture_output=True, text=True, timeout=60)
    else:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    return [Row(values) for values in found] if isinstance(found, list) else found["error"]


def rows_or_none(path, station=None):
    found = read_rows(path, station)
    return found if isinstance(found, list) else None


# One reader: read transactions of `hold` seconds (a SELECT, then the
# transaction is kept that long), `pause` seconds apart, the first after
# `delay`, until its standard input ends. Prints "reading" after its first
# read and, at the end, what it saw.
READER = r"""
import json, sqlite3, sys, threading, time
path, hold, pause, delay = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
stop = threading.Event()
def watch():
    sys.stdin.read()
    stop.set()
threading.Thread(target=watch, daemon=True).start()
db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5, isolation_level=None)
reads, errors, longest = 0, [], 0.0
stop.wait(delay)
while not stop.is_set():
    began = time.monotonic()
    try:
        db.execute("BEGIN")
        db.execute("SELECT id, stop_timestamp, stop_energy FROM charging_report").fetchall()
        time.sleep(hold)
        db.execute("COMMIT")
        reads += 1
        if reads == 1:
            print("reading", flush=True)
    except sqlite3.Error as error:
        errors.append(str(error))
        if db.in_transaction:
            db.execute("ROLLBACK")
    longest = max(longest, time.monotonic() - began)
    if pause:
        stop.wait(pause)
print(json.dumps({"reads": reads, "errors": errors[:10], "error_count": len(errors), "longest": longest}),
      flush=True)
"""


class Readers:
    """`count` readers of `hold` s read transactions, `pause` s apart, their
    starts spread over one hold so that, with no pause, one of them is
    always inside a read transaction."""

    def __init__(self, path, count, hold, pause):
        self.processes = [
            subprocess.Popen([PYTHON, "-c", READER, str(path), str(hold), str(pause), str(hold * i / count)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for i in range(count)]
        for process in self.processes:
            line = process.stdout.readline().strip()
            assert line == "reading", line

    def stop(self):
        """What each reader saw: reads, errors, its longest transaction."""
        results = []
        for process in self.processes:
            out, _ = process.communicate(timeout=60)
            results.append(json.loads(out.strip().splitlines()[-1]))
        return results


# A program holding a lock on the file: "read" a read transaction (a
# SELECT in it), "IMMEDIATE" or "EXCLUSIVE" a write lock. Prints "held"
# once it holds it, lets go at the first line on standard input.
HOLDER = r"""
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
if sys.argv[2] == "read":
    db.execute("BEGIN")
    db.execute("SELECT count(*) FROM charging_report").fetchall()
else:
    db.execute("BEGIN " + sys.argv[2])
print("held", flush=True)
sys.stdin.readline()
db.execute("ROLLBACK")
print("let go", flush=True)
"""


class Holder:
    def __init__(self, path, kind, station=None):
        command = [PYTHON, "-c", HOLDER, str(path), kind]
        if station is not None:
            command = ["nsenter", "-t", str(station.process.pid), "-m", *command]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        assert line == "held", line

    def let_go(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == "let go"
        self.process.wait(timeout=30)
        return time.monotonic()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


class Board:
    """One board of the simulated line as the line last answered for it."""

    def __init__(self, bus, number):
        self.bus = bus
        self.number = number

    def state(self):
        """(vehicle code, charging code, lifetime Wh) of its last answer."""
        words = self.bus.send(f"state {self.number}").split()
        assert words[0] == "state", words
        return int(words[1]), int(words[2]), int(words[5])

    def energy(self):
        return self.state()[2]

    def requests(self):
        words = self.bus.send(f"count {self.number}").split()
        assert words[0] == "count", words
        return int(words[1])

    def intervals(self):
        """Seconds between one control request of the board and its next,
        since the line last forgot them."""
        words = self.bus.send(f"intervals {self.number}").split()
        assert words[0] == "intervals", words
        return [float(word) / 1000 for word in words[1:]]

    def answered(self):
        """Waits until the board has answered a control request with its
        counter: the line keeps the counter with a vehicle, so one is made,
        unplugged."""
        assert self.bus.send(f"unplug {self.number}") == "ok"
        assert wait_for(lambda: self.energy() > 0, 60), f"board {self.number} never polled"
        return self

    def seen_by_station(self):
        """Waits until the station has had a whole control exchange after
        the one that reported the board's present state, so that it has
        handed on what that answer made it write."""
        answered = self.requests()
        assert wait_for(lambda: self.requests() >= answered + 2, 30), f"board {self.number} not polled"

    def charge(self, grow_wh=0):
        """A vehicle plugs in and charges; waits until the board charges and
        its counter grew by `grow_wh` since."""
        assert self.bus.send(f"charge {self.number} 16") == "ok"
        assert wait_for(lambda: self.state()[1] != 0, 60), f"board {self.number} does not charge"
        first = self.energy()
        assert wait_for(lambda: self.energy() >= first + grow_wh, 60), f"board {self.number} counter stands"

    def unplug(self):
        """The vehicle goes; returns the board's final counter once the
        station has seen it go."""
        assert self.bus.send(f"unplug {self.number}") == "ok"
        assert wait_for(lambda: self.state()[0] == 0, 30), f"board {self.number} still reports a vehicle"
        self.seen_by_station()
        return self.energy()


def wait_for(condition, timeout, every=0.05):
    """Whether the condition came true within the time-out, asked every `every` s."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(every)
    return condition()


def figures(values):
    """The count, mean, longest, median and 99th percentile of a list of numbers."""
    ordered = sorted(values)
    if not ordered:
        return {"count": 0, "mean": None, "max": None, "p50": None, "p99": None}
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    return {"count": len(ordered), "mean": statistics.mean(ordered), "max": ordered[-1],
            "p50": statistics.median(ordered), "p99": p99}


def lag(path, boards, station=None):
    """How far the file is behind the boards now: for each board, its
    counter less the stop energy of its newest row (Wh), and the age of
    that row's stop time (s); None for a board without a row or when the
    reader got no rows."""
    rows = rows_or_none(path, station)
    now_ms = time.time() * 1000
    behind = {}
    for board in boards:
        energy = board.energy()
        own = [row for row in rows or [] if row.evse_id == board.number and row.stop_energy is not None]
        behind[board.number] = None if not own else (energy - own[-1].stop_energy,
                                                     (now_ms - own[-1].stop_timestamp) / 1000)
    return behind

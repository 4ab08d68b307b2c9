"""The control cadence of the charging points beside readers of the charging
report database: two boards charge on the simulated line, and the interval
between one control request of a board and its next (seen by the line) is
taken per board in three phases of the same length:

- no reader;
- a reader that reads the table every 25 ms, each read 20 ms inside a read
  transaction (the stdlib sqlite3 module, a busy timeout of 5 s);
- one reader holding a read transaction for the whole phase.

For each: the number of intervals, their maximum, median and 99th
percentile in ms; the station's failed commits and commits held back in
the phase; after the long hold, the time from the reader letting go to the
station's newer rows being read by a reader without a busy timeout.

Run through scripts/report-reader-figures.sh (root: private mount and
network namespaces); --service measures another build of the station."""
import argparse
import contextlib
import os
import pathlib
import signal
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "process"))
import station as rig  # noqa: E402

BOARDS = (1, 2)
SELECT = "SELECT id, stop_timestamp, stop_energy FROM charging_report ORDER BY id"
FAILED = "Could not commit charging report"
HELD = "Charging report commit waits for a reader"


def connect(wd, timeout):
    return sqlite3.connect(f"file:{wd / 'charging_report'}?mode=ro", uri=True, timeout=timeout,
                           isolation_level=None)


def fresh_read(wd):
    try:
        with contextlib.closing(connect(wd, 0)) as db:
            return db.execute(SELECT).fetchall()
    except sqlite3.OperationalError:
        return None


def intervals(bus, board):
    words = bus.send(f"intervals {board}").split()
    assert words[0] == "intervals", words
    return [float(word) for word in words[1:]]


def figures(values):
    ordered = sorted(values)
    if not ordered:
        return "no intervals"
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    return (f"{len(ordered)} intervals, max {ordered[-1]:.1f} ms, p50 {statistics.median(ordered):.1f} ms, "
            f"p99 {p99:.1f} ms")


def phase(name, bus, station, seconds, during):
    """Runs `during(end)` until the monotonic `end`, then prints the figures
    of the intervals recorded meanwhile."""
    out_before = station.output()
    bus.send("forget")
    end = time.monotonic() + seconds
    during(end)
    out = station.output()[len(out_before):]
    print(f"{name}:")
    for board in BOARDS:
        print(f"  board {board}: {figures(intervals(bus, board))}")
    print(f"  failed commits {out.count(FAILED)}, commits held back {out.count(HELD)}")


def idle(end):
    time.sleep(max(0.0, end - time.monotonic()))


def short_reads(wd):
    def run(end):
        errors = 0
        with contextlib.closing(connect(wd, 5)) as db:
            while time.monotonic() < end:
                try:
                    db.execute("BEGIN")
                    db.execute(SELECT).fetchall()
                    time.sleep(0.02)
                    db.execute("COMMIT")
                except sqlite3.OperationalError:
                    errors += 1
                    if db.in_transaction:
                        db.execute("ROLLBACK")
                time.sleep(0.005)
        if errors:
            print(f"  reader errors {errors}")
    return run


def long_hold(wd, result):
    def run(end):
        db = connect(wd, 5)
        db.execute("BEGIN")
        held = db.execute(SELECT).fetchall()
        time.sleep(max(0.0, end - time.monotonic()))
        db.execute("COMMIT")
        db.close()
        let_go = time.monotonic()
        while time.monotonic() - let_go < 10:
            rows = fresh_read(wd)
            if rows is not None and rows != held:
                result["landed_ms"] = (time.monotonic() - let_go) * 1000
                return
            time.sleep(0.01)
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=30, help="length of each phase")
    parser.add_argument("--service", help="another build's vesk_service")
    options = parser.parse_args()

    bus = rig.BusSim("--boards", ",".join(str(board) for board in BOARDS))
    wd = rig.workdir(pathlib.Path(tempfile.gettempdir()), "VESK-BENCH-1")
    rig.station_files(wd, boards=BOARDS)
    station = rig.Station(str(wd), bus.path, service=options.service)
    try:
        assert station.wait_for("All services started!"), station.output()[-4000:]
        for board in BOARDS:
            rig.charge(bus, station, board=board)
        assert rig.wait_until(lambda: (fresh_read(wd) or [[0, 0, None]])[-1][2] is not None), \
            station.output()[-4000:]
        print(f"{options.service or rig.SERVICE}, two boards charging, phases of {options.seconds} s")
        phase("no reader", bus, station, options.seconds, idle)
        phase("reads of 20 ms every 25 ms", bus, station, options.seconds, short_reads(wd))
        result = {}
        phase("one read transaction held throughout", bus, station, options.seconds, long_hold(wd, result))
        landed = result.get("landed_ms")
        print("  changes read after the reader let go: " +
              (f"{landed:.0f} ms" if landed is not None else "not within 10 s"))
        station.signal(signal.SIGTERM)
        station.wait()
    finally:
        station.kill()
        bus.close()


if __name__ == "__main__":
    main()

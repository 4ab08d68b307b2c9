"""The control cadence of the charging points, and how far the charging
report file is behind the boards, beside readers of the database: eight
boards (--boards) charge on the simulated line, and the interval between one
control request of a board and its next (seen by the line) is taken per
board in phases of the same length:

- no reader;
- a reader that reads the table every 25 ms, each read 20 ms inside a read
  transaction (the stdlib sqlite3 module, a busy timeout of 5 s);
- three readers in read transactions of 180 ms with 40 ms pauses between
  them, their starts spread;
- four overlapping readers in read transactions of 250 ms back to back;
- the same four as threads of one process: SQLite shares one process's read
  lock among its connections, so the pending lock of a commit that waits
  holds none of them off, and with one of them always reading a
  rollback-journal writer never gets the file (sampled in that process, as
  any other reader is held off);
- new readers, one every 20 ms, each with a connection of its own, beside
  another program's read transactions of 0.9 s with 50 ms pauses: with a
  busy timeout of 5 s (how many were served, the longest wait) and without
  one (how many got "database is locked");
- one reader holding a read transaction for the whole phase.

For each: per board the number of intervals, their maximum, median and 99th
percentile in ms, and the longest over all boards; how far the file was
behind the boards, sampled through the phase by a reader that follows the
docs (each board's counter less its row's stop energy, in Wh, and the age of
that row's stop time, in s); the station's log lines of commits failed or
held back in the phase; the readers' errors. After the long hold: the time
from the reader letting go to the first changed row being read, and to
every board's row holding at least the board's counter at the let-go.

Run through scripts/report-reader-figures.sh (root: private mount and
network namespaces); --service measures another build of the station."""
import argparse
import contextlib
import os
import pathlib
import signal
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "process"))
import report_file  # noqa: E402
import station as rig  # noqa: E402

SELECT = "SELECT id, stop_timestamp, stop_energy FROM charging_report ORDER BY id"
# Log lines of this build and of earlier ones.
LOGGED = {"failed commits": "Could not commit charging report",
          "failed statements": "Could not execute charging report",
          "commits held for a reader": "Charging report commit waits for a reader",
          "writes held back": "Charging report writes held back",
          "caught up": "Charging report writes caught up"}


def connect(wd, timeout):
    return sqlite3.connect(f"file:{wd / report_file.NAME}?mode=ro", uri=True, timeout=timeout,
                           isolation_level=None)


def fresh_read(wd):
    try:
        with contextlib.closing(connect(wd, 0)) as db:
            return db.execute(SELECT).fetchall()
    except sqlite3.OperationalError:
        return None


def ms(value):
    return "-" if value is None else f"{value * 1000:.0f}"


def shown(found):
    return (f"{found['count']} intervals, max {ms(found['max'])} ms, mean {ms(found['mean'])} ms, "
            f"p50 {ms(found['p50'])} ms, p99 {ms(found['p99'])} ms")


def lag_in_process(wd, boards):
    """report_file.lag, read by a connection of this process."""
    try:
        with contextlib.closing(connect(wd, 5)) as db:
            rows = db.execute("SELECT evse_id, stop_timestamp, stop_energy FROM charging_report ORDER BY id").fetchall()
    except sqlite3.OperationalError:
        return {board.number: None for board in boards}
    now_ms = time.time() * 1000
    behind = {}
    for board in boards:
        own = [row for row in rows if row[0] == board.number and row[2] is not None]
        energy = board.energy()
        behind[board.number] = (energy - own[-1][2], (now_ms - own[-1][1]) / 1000) if own else None
    return behind


def phase(name, bus, station, wd, boards, seconds, during, sample=None):
    """Runs `during(end)` until the monotonic `end` while a sampler reads how
    far the file is behind, then prints the figures of the phase."""
    print(f"{name}:", flush=True)
    out_before = station.output()
    bus.send("forget")
    end = time.monotonic() + seconds
    samples = []

    def take_samples():
        while time.monotonic() < end:
            samples.append(sample(wd, boards) if sample else report_file.lag(wd / report_file.NAME, boards))
            time.sleep(0.25)

    sampler = threading.Thread(target=take_samples)
    sampler.start()
    during(end)
    sampler.join()
    out = station.output()[len(out_before):]
    every = []
    for board in boards:
        gaps = board.intervals()
        every.extend(gaps)
        print(f"  board {board.number}: {shown(report_file.figures(gaps))}")
    print(f"  all boards: {shown(report_file.figures(every))}")
    behind = [value for found in samples for value in found.values() if value is not None]
    unread = sum(1 for found in samples if None in found.values())
    wh = report_file.figures([value[0] for value in behind])
    age = report_file.figures([value[1] for value in behind])
    if behind:
        print(f"  file behind the boards ({len(samples)} samples, {unread} not read): max {wh['max']:.0f} Wh, p50 {wh['p50']:.0f} Wh; "
              f"stop time max {age['max']:.1f} s, p50 {age['p50']:.1f} s old")
    else:
        print(f"  file behind the boards: none of {len(samples)} samples read")
    print("  " + ", ".join(f"{label} {out.count(text)}" for label, text in LOGGED.items()))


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
        print(f"  reader errors {errors}")
    return run


def readers(wd, count, hold, pause):
    def run(end):
        group = report_file.Readers(wd / report_file.NAME, count, hold, pause)
        try:
            time.sleep(max(0.0, end - time.monotonic()))
        finally:
            seen = group.stop()
        print(f"  readers: {sum(r['reads'] for r in seen)} reads, {sum(r['error_count'] for r in seen)} errors "
              f"{[e for r in seen for e in r['errors']][:3]}, longest transaction "
              f"{max(r['longest'] for r in seen) * 1000:.0f} ms")
    return run


def reader_threads(wd, count, hold):
    def run(end):
        errors, reads = [], [0]

        def read(delay):
            with contextlib.closing(connect(wd, 5)) as db:
                time.sleep(delay)
                while time.monotonic() < end:
                    try:
                        db.execute("BEGIN")
                        db.execute(SELECT).fetchall()
                        time.sleep(hold)
                        db.execute("COMMIT")
                        reads[0] += 1
                    except sqlite3.OperationalError as error:
                        errors.append(str(error))
                        if db.in_transaction:
                            db.execute("ROLLBACK")

        threads = [threading.Thread(target=read, args=(hold * i / count,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(f"  readers: {reads[0]} reads, {len(errors)} errors {errors[:3]}")
    return run


def new_readers(wd, timeout):
    """Beside another program's read transactions of 0.9 s with 50 ms
    pauses, a new reader every 20 ms, each with its own connection and the
    given busy timeout: how many were served, how long the longest waited,
    and how many got "database is locked"."""
    def run(end):
        group = report_file.Readers(wd / report_file.NAME, 1, 0.9, 0.05)
        waits, locked, other = [], 0, []
        try:
            while time.monotonic() < end:
                began = time.monotonic()
                try:
                    with contextlib.closing(connect(wd, timeout)) as db:
                        db.execute(SELECT).fetchall()
                    waits.append(time.monotonic() - began)
                except sqlite3.OperationalError as error:
                    if "database is locked" in str(error):
                        locked += 1
                    else:
                        other.append(str(error))
                time.sleep(max(0.0, 0.02 - (time.monotonic() - began)))
        finally:
            group.stop()
        total = len(waits) + locked + len(other)
        longest = max(waits) if waits else None
        print(f"  new readers (busy timeout {timeout} s): {len(waits)} of {total} served, longest wait "
              f"{ms(longest)} ms, {locked} got \"database is locked\", other errors {other[:3]}")
    return run


def long_hold(wd, boards, result):
    def run(end):
        db = connect(wd, 5)
        db.execute("BEGIN")
        held = db.execute(SELECT).fetchall()
        time.sleep(max(0.0, end - time.monotonic()))
        db.execute("COMMIT")
        db.close()
        let_go = time.monotonic()
        # Each board's counter as the reader let go: caught up once every
        # board's newest row holds at least that.
        counters = {board.number: board.energy() for board in boards}
        while time.monotonic() - let_go < 10:
            rows = fresh_read(wd)
            if rows is not None and rows != held and "landed_ms" not in result:
                result["landed_ms"] = (time.monotonic() - let_go) * 1000
            if rows is not None and caught_up(wd, counters):
                result["caught_up_ms"] = (time.monotonic() - let_go) * 1000
                return
            time.sleep(0.01)
    return run


def caught_up(wd, counters):
    try:
        with contextlib.closing(connect(wd, 0)) as db:
            rows = db.execute("SELECT evse_id, stop_energy FROM charging_report ORDER BY id").fetchall()
    except sqlite3.OperationalError:
        return False
    newest = {}
    for evse_id, stop_energy in rows:
        if stop_energy is not None:
            newest[evse_id] = stop_energy
    return all(newest.get(number, -1) >= energy for number, energy in counters.items())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=30, help="length of each phase")
    parser.add_argument("--boards", type=int, default=8, help="boards charging, 1 to 8")
    parser.add_argument("--service", help="another build's vesk_service")
    options = parser.parse_args()

    numbers = tuple(range(1, options.boards + 1))
    bus = rig.BusSim("--boards", ",".join(str(number) for number in numbers))
    wd = rig.workdir(pathlib.Path(tempfile.gettempdir()), "VESK-BENCH-1")
    report_file.automatic_station_files(wd, numbers)
    station = rig.Station(str(wd), bus.path, service=options.service)
    try:
        assert station.wait_started(), station.output()[-4000:]
        boards = [report_file.Board(bus, number).answered() for number in numbers]
        for board in boards:
            board.charge()

        def every_board_has_its_row():
            rows = report_file.rows_or_none(wd / report_file.NAME) or []
            return {row.evse_id for row in rows if row.stop_energy is not None} == set(numbers)

        assert report_file.wait_for(every_board_has_its_row, 60, every=0.5), station.output()[-4000:]
        print(f"{options.service or rig.SERVICE}, {len(numbers)} boards charging, phases of {options.seconds} s")
        run = (bus, station, wd, boards, options.seconds)
        phase("no reader", *run, idle)
        phase("reads of 20 ms every 25 ms", *run, short_reads(wd))
        phase("three readers of 180 ms, 40 ms pauses", *run, readers(wd, 3, 0.18, 0.04))
        phase("four overlapping readers of 250 ms back to back", *run, readers(wd, 4, 0.25, 0.0))
        phase("four overlapping readers of 250 ms back to back, threads of one process", *run,
              reader_threads(wd, 4, 0.25), sample=lag_in_process)
        phase("new readers every 20 ms with a busy timeout of 5 s, beside 0.9 s read transactions", *run,
              new_readers(wd, 5))
        phase("new readers every 20 ms without a busy timeout, beside 0.9 s read transactions", *run,
              new_readers(wd, 0))
        result = {}
        phase("one read transaction held throughout", *run, long_hold(wd, boards, result))
        landed = result.get("landed_ms")
        print("  first changed row read after the reader let go: " +
              (f"{landed:.0f} ms" if landed is not None else "not within 10 s"))
        caught = result.get("caught_up_ms")
        print("  every board's row caught up with its counter at the let-go: " +
              (f"{caught:.0f} ms" if caught is not None else "not within 10 s"))
        station.signal(signal.SIGTERM)
        station.wait()
    finally:
        station.kill()
        bus.close()


if __name__ == "__main__":
    main()

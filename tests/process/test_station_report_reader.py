"""Another program reading the charging report database beside the running
station, as an integrator's script or the sqlite3 command does: its read
transactions make no write of the station fail, and one held for long only
holds the station's changes back until it lets go, also when nothing else
happens at the station afterwards and when the station is stopped meanwhile.
One that outlasts a clean stop costs the stop no more than its wait, and what
could not be written is said once."""
import json
import signal
import sqlite3
import subprocess
import time

import pytest

from report_file import NAME, Holder
from station import BusSim, Station, charge, station_files, wait_until, workdir

FAILED_COMMIT = "Could not commit charging report"
HELD_BACK = "Charging report writes held back: database is locked"
LOST = "Could not write charging report before closing it"
STOPPED = "VESK service stopped."
CAUGHT_UP = "Charging report writes caught up"
SELECT = "SELECT stop_timestamp, stop_energy FROM charging_report ORDER BY id"


def connect(wd, timeout):
    """A read-only connection whose transactions the caller begins and ends;
    `timeout` is how long it waits for the station's locks (0: not at all)."""
    return sqlite3.connect(f"file:{wd / 'charging_report'}?mode=ro", uri=True, timeout=timeout,
                           isolation_level=None)


# A reader of its own that waits for no lock: the rows as JSON, or the error.
# A process apart, since SQLite lets a connection share the locks that another
# one of the same process holds.
FRESH_READ = r"""
import json, sqlite3, sys
try:
    db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=0)
    print(json.dumps(db.execute(sys.argv[2]).fetchall()))
except sqlite3.OperationalError as error:
    print(json.dumps(str(error)))
"""


def fresh_read(wd):
    """The rows as a new reader without any wait sees them, or the error it got."""
    done = subprocess.run(["/usr/bin/python3", "-c", FRESH_READ, str(wd / "charging_report"), SELECT],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout)
    return [tuple(row) for row in rows] if isinstance(rows, list) else rows


def stop_energy(wd):
    """The one row's stop energy as a new reader sees it; None when it
    cannot read it (or there is none)."""
    rows = fresh_read(wd)
    return rows[0][1] if isinstance(rows, list) and len(rows) == 1 else None


def overall_energy(bus, board=1):
    """The board's lifetime counter in Wh as it last answered, and whether a
    vehicle was connected then."""
    words = bus.send(f"state {board}").split()
    assert words[0] == "state", words
    return int(words[5]), int(words[1]) != 0


@pytest.fixture
def charging(tmp_path):
    """A station whose board 1 charges, its session's row updated at least
    once: the bus, the working directory and the station."""
    bus = BusSim("--boards", "1")
    station = None
    try:
        wd = workdir(tmp_path)
        station_files(wd, boards=(1,))
        station = Station(str(wd), bus.path)
        assert station.wait_for("All services started!"), station.output()
        charge(bus, station, board=1)
        assert wait_until(lambda: stop_energy(wd) is not None), (fresh_read(wd), station.output()[-4000:])
        yield bus, wd, station
    finally:
        if station:
            station.kill()
        bus.close()


def unplug_while_held(bus, wd, station):
    """Unplugs the vehicle while a reader holds a read transaction; returns
    the reader, still holding, and the board's final counter."""
    reader = connect(wd, 10)
    reader.execute("BEGIN")
    held = reader.execute(SELECT).fetchall()
    assert bus.send("unplug 1") == "ok"
    # The station writes the session's end right after the board's answer
    # that reports no vehicle; its commit waits for the reader, then holds
    # the change back.
    assert wait_until(lambda: not overall_energy(bus)[1]), station.output()[-4000:]
    assert station.wait_for(HELD_BACK, timeout=10), station.output()[-4000:]
    final, _ = overall_energy(bus)
    assert reader.execute(SELECT).fetchall() == held
    assert held[0][1] < final, (held, final)
    return reader, final


def test_short_read_transactions_again_and_again_during_a_charge_fail_no_commit(charging):
    bus, wd, station = charging
    reader = connect(wd, 5)
    seen, errors = [], []
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            reader.execute("BEGIN")
            seen.append(tuple(reader.execute(SELECT).fetchall()[0]))
            time.sleep(0.02)
            reader.execute("COMMIT")
        except sqlite3.OperationalError as error:
            errors.append(str(error))
            if reader.in_transaction:
                reader.execute("ROLLBACK")
        time.sleep(0.005)
    reader.close()
    out = station.output()
    assert out.count(FAILED_COMMIT) == 0, out[-4000:]
    assert errors == [], errors
    # About one update a second: the rows went on being updated throughout.
    assert len(set(seen)) >= 6, sorted(set(seen))
    assert seen[-1][1] > seen[0][1], (seen[0], seen[-1])
    station.signal(signal.SIGTERM)
    assert station.wait() == 0


def test_a_long_read_transaction_delays_the_end_of_a_session_only_until_it_ends(charging):
    bus, wd, station = charging
    reader, final = unplug_while_held(bus, wd, station)
    time.sleep(2)
    # Read before the reader lets go: the station may commit the moment it
    # does. Nothing else happens at the station: no session, no cloud link.
    let_go = time.monotonic()
    reader.execute("COMMIT")
    reader.close()
    assert wait_until(lambda: stop_energy(wd) == final, timeout=3), \
        (fresh_read(wd), final, station.output()[-4000:])
    assert time.monotonic() - let_go < 3
    assert station.wait_for(CAUGHT_UP, timeout=10), station.output()[-4000:]
    assert FAILED_COMMIT not in station.output(), station.output()[-4000:]
    station.signal(signal.SIGTERM)
    assert station.wait() == 0


def test_a_clean_stop_commits_what_a_reader_held_back_once_it_lets_go(charging):
    bus, wd, station = charging
    reader, final = unplug_while_held(bus, wd, station)
    station.signal(signal.SIGTERM)
    # The main loop has ended: only the stop itself can commit now.
    assert station.wait_for("Stopping VESK service .. ", timeout=10), station.output()[-4000:]
    time.sleep(0.3)
    reader.execute("COMMIT")
    reader.close()
    assert station.wait() == 0, station.output()[-4000:]
    assert stop_energy(wd) == final, (fresh_read(wd), final, station.output()[-4000:])


def test_a_clean_stop_beside_a_reader_that_never_lets_go_ends_in_its_wait_and_says_the_loss_once(charging):
    bus, wd, station = charging
    # Another program's read transaction, held until the station has ended.
    reader = Holder(wd / NAME, "read")
    try:
        assert station.wait_for(HELD_BACK, timeout=30), station.output()[-4000:]
        signalled = time.monotonic()
        station.signal(signal.SIGTERM)
        assert station.wait() == 0, station.output()[-4000:]
        took = time.monotonic() - signalled
    finally:
        reader.kill()
    lines = station.lines()
    lost = [line for line in lines if LOST in line]
    assert len(lost) == 1, lost
    began = station.arrived_at("Stopping LED service .. ")
    told = station.arrived_at(LOST)
    print(f"stopped {took:.2f} s after SIGTERM, the loss told {told - began:.2f} s after the LED strip's stop")
    assert lost[0].endswith(f"[Error] {LOST}, periods not written: 1"), lost
    ends = [i for i, line in enumerate(lines) if line.endswith(f"[Info] {STOPPED}")]
    assert len(ends) == 1, station.output()[-4000:]
    # The file was closed with the stop: nothing opens it again.
    after = [line for line in lines[ends[0] + 1:] if "charging report" in line.lower()]
    assert after == [], lines[ends[0]:]
    # The writer's stop follows the LED strip's and tries for 2 s at most,
    # a last try waiting for readers no longer than what is left of them; a
    # try begun anew after one that waited 1.5 s would take it past 3 s. The
    # rest of the stop (the other parts, the process's end) comes on top.
    assert told - began < 2.5, (told - began, station.output()[-4000:])
    assert took < 3.5, station.output()[-4000:]

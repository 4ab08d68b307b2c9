"""The charging report database met by what an owner does to its file while
the station runs: a file emptied in place gets its table again, a file that
is no database is never written over and is made anew once it is removed or
replaced, and a file that could only be opened for reading is written once
it may be. In each case the rows land with the boards' last energy once the
obstacle goes."""
import os
import sqlite3
import subprocess
import time

import pytest

from report_file import (CAUGHT_UP, HELD_BACK, LANDS_WITHIN, NAME, REOPENED, Board, automatic_station_files,
                         one_board_station, read_rows, rows_or_none, wait_for)
from station import BusSim, Station, small_disk, workdir

REMADE = "Charging report table was missing, made it again"
PREPARED = "Charging report database prepared"


# The station's own table, for a file that is there before it starts.
TABLE = ("CREATE TABLE charging_report (id INTEGER PRIMARY KEY AUTOINCREMENT,start_timestamp INTEGER,"
         "stop_timestamp INTEGER,rfid_uid TEXT,token TEXT,start_energy REAL,stop_energy REAL,evse_id INTEGER,"
         "auth_by INTEGER,sent INTEGER)")

# Bytes written over the start of the file: SQLite's header is gone.
DAMAGE = b"this is no database any more\n" * 200


def log_lines(station, text):
    return [line for line in station.lines() if text in line]


def tail(station):
    return station.output()[-4000:]


def once(station, level, text):
    """The text was logged exactly once, at that level."""
    found = log_lines(station, text)
    assert len(found) == 1 and f"[{level}] {text}" in found[0], (found, tail(station))


def pairs(path, station=None):
    return [(row.start_energy, row.stop_energy) for row in rows_or_none(path, station) or []]


def landed(path, expected, station=None):
    """Waits until the file's rows are (start energy, stop energy) as
    expected, oldest first; returns how long that took."""
    since = time.monotonic()
    ok = wait_for(lambda: pairs(path, station) == expected, LANDS_WITHIN * 3, every=0.1)
    assert ok, (expected, read_rows(path, station))
    return time.monotonic() - since


def row_back(path, start, since):
    """Waits until the running period's row, with stop values, is in the
    file again; returns the seconds since the obstacle went."""
    assert wait_for(lambda: any(row.start_energy == start and row.stop_energy is not None
                                for row in rows_or_none(path) or []), LANDS_WITHIN * 3, every=0.1), \
        read_rows(path)
    took = time.monotonic() - since
    print(f"row back {took:.2f} s after the obstacle went")
    return took


@pytest.fixture
def one_board(tmp_path):
    with one_board_station(tmp_path) as (_, wd, station, board):
        yield wd, station, board


def charging_with_row(board, path):
    """A vehicle charges and its row, with stop values, is in the file; the
    counter at the period's start."""
    start = board.energy()
    board.charge(grow_wh=3)
    assert wait_for(lambda: any(row.start_energy == start and row.stop_energy is not None
                                for row in rows_or_none(path) or []), 30, every=0.2), read_rows(path)
    return start


def truncate(path):
    os.truncate(path, 0)


def open_for_writing(path):
    with open(path, "w"):
        pass


@pytest.mark.parametrize("empty", [
    pytest.param(truncate, id="truncated"),
    pytest.param(open_for_writing, id="opened for writing"),
])
def test_an_emptied_file_gets_its_table_and_the_running_periods_row_again(one_board, empty):
    wd, station, board = one_board
    path = wd / NAME
    start = charging_with_row(board, path)
    empty(path)
    assert row_back(path, start, time.monotonic()) < LANDS_WITHIN
    final = board.unplug()
    assert landed(path, [(start, final)]) < LANDS_WITHIN
    once(station, "Warning", REMADE)


def copy_aside(path):
    """A copy of the file made by the sqlite3 command's .backup, beside it."""
    copy = path.with_name(NAME + ".copy")
    done = subprocess.run(["sqlite3", str(path), f".backup '{copy}'"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return copy


@pytest.mark.parametrize("clear, clear_keeps_row", [
    pytest.param(lambda path, copy: os.remove(path), False, id="removed"),
    pytest.param(lambda path, copy: os.replace(copy, path), True, id="replaced by a copy"),
])
def test_a_file_written_over_is_left_alone_until_it_is_removed_or_replaced(one_board, clear, clear_keeps_row):
    wd, station, board = one_board
    path = wd / NAME
    start = charging_with_row(board, path)
    copy = copy_aside(path)
    with open(path, "r+b") as damaged:
        damaged.write(DAMAGE)
    grown = board.energy()
    assert wait_for(lambda: board.energy() >= grown + 3, 30)
    assert wait_for(lambda: log_lines(station, HELD_BACK), 30), tail(station)
    once(station, "Warning", HELD_BACK + "file is not a database")
    # Tries at the retry pace meanwhile, none of them writing.
    board.seen_by_station()
    board.seen_by_station()
    assert path.read_bytes()[:len(DAMAGE)] == DAMAGE
    copied = [row.stop_energy for row in read_rows(copy)]
    clear(path, copy)
    cleared = time.monotonic()
    if clear_keeps_row:
        # The copy holds the row with its earlier values: wait for newer ones.
        assert wait_for(lambda: [row.stop_energy for row in rows_or_none(path) or []] != copied,
                        LANDS_WITHIN * 3, every=0.1), read_rows(path)
        took = time.monotonic() - cleared
        print(f"row changed {took:.2f} s after the obstacle went")
        assert took < LANDS_WITHIN
    else:
        assert row_back(path, start, cleared) < LANDS_WITHIN
    final = board.unplug()
    assert landed(path, [(start, final)]) < LANDS_WITHIN
    once(station, "Warning", REOPENED)
    assert wait_for(lambda: log_lines(station, CAUGHT_UP), 30), tail(station)
    once(station, "Info", CAUGHT_UP)


# ---- a file opened for reading only ----

def without_permission(wd):
    """The file may not be written, and the station lacks root's override of
    file permissions: it opens the file for reading only."""
    os.chmod(wd / NAME, 0o444)
    wrapper = ("setpriv", "--inh-caps", "-dac_override", "--bounding-set", "-dac_override")
    return wrapper, None, lambda station: os.chmod(wd / NAME, 0o644)


def read_only_mount(wd):
    """The station's disk is mounted read-only when it starts."""
    def writable(station):
        station.mountns("mount", "-o", "remount,rw", str(wd), check=True, timeout=60)
    return small_disk(state="read-only"), True, writable


@pytest.mark.parametrize("obstacle", [
    pytest.param(without_permission, id="no write permission"),
    pytest.param(read_only_mount, id="a read-only mount at the start"),
])
def test_a_file_opened_for_reading_only_is_written_once_it_may_be(tmp_path, obstacle):
    bus = BusSim("--boards", "1")
    station = None
    try:
        wd = workdir(tmp_path)
        automatic_station_files(wd, (1,))
        with sqlite3.connect(wd / NAME) as db:
            db.execute(TABLE)
        db.close()
        wrapper, in_station, make_writable = obstacle(wd)
        station = Station(str(wd), bus.path, wrapper=wrapper)
        assert station.wait_started(), tail(station)
        seen = station if in_station else None
        board = Board(bus, 1).answered()
        path = wd / NAME

        first_start = board.energy()
        board.charge(grow_wh=3)
        first = (first_start, board.unplug())
        assert wait_for(lambda: log_lines(station, HELD_BACK), 30), tail(station)
        once(station, "Warning", HELD_BACK + "attempt to write a readonly database")
        assert pairs(path, seen) == []

        make_writable(station)
        took = landed(path, [first], seen)
        print(f"landed {took:.2f} s after the file became writable")
        assert took < LANDS_WITHIN
        second_start = board.energy()
        board.charge(grow_wh=3)
        second = (second_start, board.unplug())
        assert landed(path, [first, second], seen) < LANDS_WITHIN
        once(station, "Info", CAUGHT_UP)
        # A connection for reading only is let go unprepared at each try.
        once(station, "Info", PREPARED)
    finally:
        if station:
            station.kill()
        bus.close()

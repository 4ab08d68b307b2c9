"""The charging report database keeps up with its boards whoever else opens
the file: readers neither stretch a board's control cadence nor keep the
station's changes off disk; what a lock or a full disk held back is written
once it goes; a removed or replaced file is opened again; and the cloud is
sent only what is on disk, also across a power cut."""
import os
import signal
import subprocess
import time

import pytest

from cloud_server import CloudServer, make_pki
from local_api import wait_listening
from report_file import (CAUGHT_UP, HELD_BACK, LANDS_WITHIN, NAME, REOPENED, Board, Holder, Readers,
                         automatic_station_files, figures, lag, one_board_station, read_rows, rows_or_none,
                         wait_for)
from station import BusSim, Station, small_disk, workdir




def log_lines(station, text):
    return [line for line in station.lines() if text in line]


def tail(station):
    return station.output()[-4000:]


# ---- readers beside eight boards charging ----

EIGHT = tuple(range(1, 9))
# Control intervals per board in each phase of a comparison.
INTERVALS = 15
# How much each board's longest control interval beside readers may exceed
# the longest of any board without them, measured just before in the same
# run: the bus worker wakes every 50 ms, and readers cost some CPU on a
# loaded machine. Beside readers a board's longest exceeded it by 0.07 s at
# most in five of six comparisons on this machine shared with other builds
# (0.39 s in one, while a build beside it linked), and by 0.10 s at most in
# six with the test and a CPU-bound loop on the same two cores; one board
# answering a single request 0.3 s late beside them exceeds it by 0.23 to
# 0.26 s.
LONGEST_SLACK = 0.15
# And how much the mean interval of all boards may grow.
MEAN_SLACK = 0.05


@pytest.fixture(scope="module")
def eight(tmp_path_factory):
    """A station whose eight boards charge, each with its row in the file."""
    bus = BusSim("--boards", ",".join(str(number) for number in EIGHT))
    station = None
    try:
        wd = workdir(tmp_path_factory.mktemp("eight"))
        automatic_station_files(wd, EIGHT)
        station = Station(str(wd), bus.path)
        assert station.wait_started(), tail(station)
        boards = [Board(bus, number).answered() for number in EIGHT]
        for board in boards:
            board.charge()

        def every_board_has_its_row():
            rows = rows_or_none(wd / NAME) or []
            return {row.evse_id for row in rows if row.stop_energy is not None} == set(EIGHT)

        assert wait_for(every_board_has_its_row, 60, every=0.5), (read_rows(wd / NAME), tail(station))
        yield bus, wd, station, boards
    finally:
        if station:
            station.kill()
        bus.close()


def cadence(bus, boards):
    """Each board's control intervals (s) from now until every board has
    INTERVALS of them."""
    assert bus.send("forget") == "ok"
    wait_for(lambda: min(len(board.intervals()) for board in boards) >= INTERVALS, 120, every=0.5)
    gaps = {board.number: board.intervals() for board in boards}
    assert min(len(found) for found in gaps.values()) >= INTERVALS, {n: len(found) for n, found in gaps.items()}
    return gaps


def shown(gaps):
    return {number: {name: round(value, 3) if value else value for name, value in figures(found).items()}
            for number, found in gaps.items()}


@pytest.mark.parametrize("count, hold, pause", [
    pytest.param(3, 0.18, 0.04, id="three readers of 180 ms with pauses"),
    pytest.param(4, 0.25, 0.0, id="four overlapping readers of 250 ms back to back"),
])
def test_readers_leave_every_boards_control_cadence_as_it_is_without_them(eight, count, hold, pause):
    bus, wd, station, boards = eight
    alone = cadence(bus, boards)
    readers = Readers(wd / NAME, count, hold, pause)
    try:
        beside = cadence(bus, boards)
    finally:
        seen = readers.stop()
    without = figures([gap for found in alone.values() for gap in found])
    within = figures([gap for found in beside.values() for gap in found])
    # A board's longest interval, where one board's stall shows.
    longest = {number: max(found) - without["max"] for number, found in beside.items()}
    stretched = {number: round(over, 3) for number, over in longest.items() if over > LONGEST_SLACK}
    assert (stretched, within["mean"] <= without["mean"] + MEAN_SLACK) == ({}, True), \
        ("without readers", without, "beside them", within, shown(beside))
    # Readers that follow the docs are served all along.
    assert [result["error_count"] for result in seen] == [0] * count, seen
    assert min(result["reads"] for result in seen) >= INTERVALS, seen


def test_overlapping_readers_leave_the_file_at_most_seconds_behind_the_boards(eight):
    bus, wd, station, boards = eight
    first = boards[0]
    began, counted_from = time.monotonic(), first.energy()
    readers = Readers(wd / NAME, 4, 0.25, 0.0)
    samples = []
    try:
        # A phase long enough that a file left behind would be far behind.
        while first.energy() < counted_from + 60 and time.monotonic() < began + 120:
            samples.append(lag(wd / NAME, boards))
    finally:
        seen = readers.stop()
    rate = (first.energy() - counted_from) / (time.monotonic() - began)  # Wh/s of one board, this run
    assert rate > 1.0, rate
    unread = [sample for sample in samples if None in sample.values()]
    assert len(samples) >= 10 and unread == [], (len(samples), unread[:3])
    worst_wh = max(behind[0] for sample in samples for behind in sample.values())
    worst_s = max(behind[1] for sample in samples for behind in sample.values())
    # About 2 s from the board's answer to the file, one control cycle and
    # the sample's own reading on top.
    assert worst_wh <= 5.0 * rate, (f"{worst_wh} Wh behind (up to {worst_s:.1f} s) at {rate:.2f} Wh/s",
                                   samples[-3:], tail(station))
    assert [result["error_count"] for result in seen] == [0] * 4, seen
    # Still the plain file every tool reads, without -wal or -shm files.
    assert [path.name for path in wd.iterdir() if path.name.endswith(("-wal", "-shm"))] == []
    done = subprocess.run(["sqlite3", "-readonly", "-cmd", ".timeout 5000", str(wd / NAME),
                           "PRAGMA journal_mode; SELECT count(*) FROM charging_report;"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.split()[0] == "delete", (done.stdout, done.stderr)


# ---- what a lock or a full disk held back ----

@pytest.fixture
def one_board(tmp_path):
    with one_board_station(tmp_path) as started:
        yield started


def period(board, path, station=None):
    """One charging period, unplugged once its row is in the file: (counter
    at its start, counter at its end)."""
    start = board.energy()
    board.charge(grow_wh=3)
    assert wait_for(lambda: any(row.start_energy == start and row.stop_energy is not None
                                for row in rows_or_none(path, station) or []), 30, every=0.2), \
        read_rows(path, station)
    return start, board.unplug()


def landed(path, expected, station=None):
    """Waits until the file's rows are (start energy, stop energy) as
    expected, oldest first; returns how long that took."""
    let_go = time.monotonic()
    ok = wait_for(lambda: [(row.start_energy, row.stop_energy) for row in rows_or_none(path, station) or []]
                  == expected, LANDS_WITHIN * 3, every=0.2)
    assert ok, (expected, read_rows(path, station))
    return time.monotonic() - let_go


def held_back_once(station, message):
    """One episode of writes held back: one Warning with SQLite's message,
    then one Info once they were written."""
    assert wait_for(lambda: log_lines(station, CAUGHT_UP), 30), tail(station)
    warnings = log_lines(station, HELD_BACK)
    assert len(warnings) == 1 and "[Warning] " + HELD_BACK + message in warnings[0], warnings
    infos = log_lines(station, CAUGHT_UP)
    assert len(infos) == 1 and "[Info] " + CAUGHT_UP in infos[0], infos
    out = station.output()
    assert out.index(HELD_BACK) < out.index(CAUGHT_UP)


@pytest.mark.parametrize("lock", ["IMMEDIATE", "EXCLUSIVE"])
def test_a_write_lock_across_an_unplug_delays_the_periods_end_until_it_is_let_go(one_board, lock):
    bus, wd, station, board = one_board
    path = wd / NAME
    start = board.energy()
    board.charge(grow_wh=3)
    assert wait_for(lambda: any(row.stop_energy for row in rows_or_none(path) or []), 30, every=0.2), \
        read_rows(path)
    holder = Holder(path, lock)
    try:
        # Some seconds of updates, then the end: all held back.
        grown = board.energy()
        assert wait_for(lambda: board.energy() >= grown + 9, 30)
        final = board.unplug()
    finally:
        holder.let_go()
    took = landed(path, [(start, final)])
    assert took < LANDS_WITHIN, took
    held_back_once(station, "database is locked")


@pytest.mark.parametrize("lock", ["IMMEDIATE", "EXCLUSIVE"])
def test_a_write_lock_held_over_a_whole_period_leaves_it_its_row(one_board, lock):
    bus, wd, station, board = one_board
    path = wd / NAME
    first = period(board, path)
    holder = Holder(path, lock)
    try:
        second_start = board.energy()
        board.charge(grow_wh=6)
        second_end = board.unplug()
    finally:
        holder.let_go()
    took = landed(path, [first, (second_start, second_end)])
    assert took < LANDS_WITHIN, took
    held_back_once(station, "database is locked")


def test_a_clean_stop_writes_what_a_write_lock_held_back_once_it_is_let_go(one_board):
    bus, wd, station, board = one_board
    path = wd / NAME
    start = board.energy()
    board.charge(grow_wh=3)
    assert wait_for(lambda: any(row.stop_energy for row in rows_or_none(path) or []), 30, every=0.2), \
        read_rows(path)
    holder = Holder(path, "IMMEDIATE")
    try:
        final = board.unplug()
        station.signal(signal.SIGTERM)
        # The main loop has ended: only the stop itself can write now.
        assert station.wait_for("Stopping VESK service .. ", timeout=10), tail(station)
    finally:
        holder.let_go()
    assert station.wait() == 0, tail(station)
    assert [(row.start_energy, row.stop_energy) for row in read_rows(path)] == [(start, final)], tail(station)


def test_a_full_disk_across_an_unplug_delays_the_periods_end_until_there_is_room(tmp_path):
    bus = BusSim("--boards", "1")
    station = None
    try:
        wd = workdir(tmp_path)
        automatic_station_files(wd, (1,))
        station = Station(str(wd), bus.path, wrapper=small_disk())
        assert station.wait_started(), tail(station)
        board = Board(bus, 1).answered()
        path = wd / NAME
        start = board.energy()
        board.charge(grow_wh=3)
        assert wait_for(lambda: any(row.stop_energy for row in rows_or_none(path, station) or []), 30,
                        every=0.2), read_rows(path, station)
        filler = wd / "filler"
        station.mountns("sh", "-c", f'cat /dev/zero > "{filler}"', capture_output=True, timeout=120)
        try:
            # Some seconds of updates, then the end: none has room.
            grown = board.energy()
            assert wait_for(lambda: board.energy() >= grown + 9, 30)
            final = board.unplug()
        finally:
            station.mountns("rm", "-f", str(filler), check=True, timeout=60)
        took = landed(path, [(start, final)], station)
        assert took < LANDS_WITHIN, took
        held_back_once(station, "database or disk is full")
    finally:
        if station:
            station.kill()
        bus.close()


# ---- a removed or replaced file ----

def backup_over(path):
    """A copy of the file made by the sqlite3 command's .backup, moved over it."""
    copy = path.with_name(NAME + ".copy")
    done = subprocess.run(["sqlite3", str(path), f".backup '{copy}'"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    os.replace(copy, path)


@pytest.mark.parametrize("replace, kept", [
    pytest.param(os.remove, 0, id="removed"),
    pytest.param(backup_over, 1, id="replaced by a copy"),
])
def test_the_periods_after_the_file_was_removed_or_replaced_are_recorded_in_the_file_of_that_name(
        one_board, replace, kept):
    bus, wd, station, board = one_board
    path = wd / NAME
    first = period(board, path)
    assert landed(path, [first]) < LANDS_WITHIN
    replace(path)
    second = period(board, path)
    third = period(board, path)
    took = landed(path, [first] * kept + [second, third])
    assert took < LANDS_WITHIN, took
    warnings = log_lines(station, REOPENED)
    assert len(warnings) == 1 and "[Warning] " + REOPENED in warnings[0], (warnings, tail(station))


# ---- the cloud ----

def history(servers):
    """Every history record the cloud received, in the order received."""
    records = []
    for server in servers:
        for received in list(server.frames):
            if received.cmd == "update" and isinstance(received.json.get("data"), dict):
                records.extend(received.json["data"].get("history", []))
    return records


def deltas(server):
    return sum(1 for received in list(server.frames)
               if received.cmd == "update" and isinstance(received.json.get("data"), dict))


def missing_from(rows, records):
    """The records of which the file has no row, or an older version."""
    by_key = {(row.evse_id, row.start_timestamp): (row.stop_timestamp or 0, row.stop_energy or 0) for row in rows}
    missing = []
    for record in records:
        on_disk = by_key.get((record["evse_id"], record["start_timestamp"]))
        if on_disk is None or on_disk[0] < record["stop_timestamp"] or on_disk[1] < record["stop_energy"]:
            missing.append((record, on_disk))
    return missing


def older_after_newer(records):
    """The records that came after a newer version of their row."""
    newest, found = {}, []
    for record in records:
        key = (record["evse_id"], record["start_timestamp"])
        version = (record["stop_timestamp"], record["stop_energy"])
        if key in newest and version < newest[key]:
            found.append((newest[key], record))
        newest[key] = max(newest.get(key, version), version)
    return found


def test_the_cloud_gets_only_what_is_on_disk_also_across_a_power_cut(tmp_path):
    bus = BusSim("--boards", "1")
    board = Board(bus, 1)
    wd = workdir(tmp_path, nested=True)
    automatic_station_files(wd, (1,))
    server_dir = make_pki(str(wd.parent), "VESK-TEST-1")
    path = wd / NAME
    stations, servers, holder = [], [], None

    def start():
        station = Station(str(wd), bus.path)
        stations.append(station)
        assert station.wait_started() and wait_listening(station), tail(station)
        servers.append(CloudServer(station.process.pid, server_dir))
        board.answered()
        return station

    try:
        station = start()
        start_of_first = board.energy()
        board.charge(grow_wh=3)
        assert wait_for(lambda: any(record["start_energy"] == start_of_first for record in history(servers)), 60,
                        every=0.2), (start_of_first, history(servers), tail(station))

        # The file holds a newer version of the first period than the cloud
        # got, not yet sent, when a reader takes the file and holds it while
        # the first period ends and a second one runs, and until a delta
        # after that has gone out.
        cloud_has = max(record["stop_timestamp"] for record in history(servers)
                        if record["start_energy"] == start_of_first)
        assert wait_for(lambda: any(row.start_energy == start_of_first and row.stop_timestamp > cloud_has
                                    and not row.sent for row in rows_or_none(path) or []), 30, every=0.2), \
            (cloud_has, read_rows(path))
        holder = Holder(path, "read")
        board.unplug()
        board.charge(grow_wh=6)
        sent_before = deltas(servers[0])
        assert wait_for(lambda: deltas(servers[0]) > sent_before, 60, every=0.2), tail(station)

        station.kill()  # a power cut
        holder.let_go()
        assert bus.send("unplug 1") == "ok"
        on_disk = read_rows(path)
        assert isinstance(on_disk, list), on_disk
        before_the_cut = history(servers)

        station = start()
        # The restarted station sends what the file holds unsent.
        def all_sent():
            rows = rows_or_none(path)
            return deltas(servers[1]) > 0 and rows is not None and all(row.sent for row in rows)

        assert wait_for(all_sent, 60, every=0.2), (read_rows(path), tail(station))
        received = history(servers)
        found = {"sent before the cut, not on disk": missing_from(on_disk, before_the_cut),
                 "sent after a newer version": older_after_newer(received)}
        assert found == {"sent before the cut, not on disk": [], "sent after a newer version": []}, (found, on_disk)
        station.signal(signal.SIGTERM)
        assert station.wait() == 0, tail(station)
    finally:
        if holder:
            holder.kill()
        for station in stations:
            station.kill()
        for server in servers:
            server.close()
        bus.close()

"""The station charging on the simulated line, and killed hard again and
again: a vehicle plugs in, a card is read, the point charges and its session
is recorded; a kill -9 at any moment loses no file and no committed row."""
import json
import os
import random
import signal
import sqlite3
import time

import pytest

from local_api import args, post, wait_listening
from station import BusSim, Station, charge, seen_by_station, station_files, wait_until, workdir

CONFIG_FILES = ("device.conf", "evse.conf", "energymeter.conf", "rfid.conf", "ledstrip.conf", "button.conf",
                "charging_report_config.json")


HTTP_SETS = [
    ("/public/led/config/set", {"args": {"brightness_auto": False, "brightness_max": 70,
                                         "led_color_idle": [1, 2, 3], "led_color_charging": [4, 5, 6],
                                         "led_color_charging_done": [7, 8, 9]}}),
    ("/public/led/config/color/reset", {}),
    ("/private/energymeter/config/set", {"args": {"energymeter": [
        {"communication": "IP", "manufacturer": "Shelly", "model": "3EM", "usage": "ENet Monitor",
         "led_zone_index": 0, "ip": "127.0.0.2"}]}}),
    ("/private/energymeter/config/set", {"args": {"energymeter": []}}),
    ("/public/device/config/set", {"args": {"charging_strategy": 1, "charging_current_user": 12,
                                            "auto_authorize": False}}),
]


def report_rows(wd):
    path = wd / "charging_report"
    if not path.exists():
        return []
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
        try:
            return db.execute("SELECT * FROM charging_report").fetchall()
        except sqlite3.OperationalError as error:
            # The station creates the file a moment before its table: no table yet is no row yet.
            if "no such table" in str(error):
                return []
            raise


def ring_records(wd):
    data = (wd / "charging_report.db").read_bytes()
    return [data[i:i + 200] for i in range(0, len(data), 200) if not data[i:i + 200].startswith(b".")]


def loads(wd, name):
    """The file or, when it does not load, its backup."""
    for candidate in (name, name + ".backup"):
        try:
            return json.loads((wd / candidate).read_text())
        except (OSError, ValueError):
            continue
    return None


def board_state(bus, board):
    """What the board last answered: vehicle and charging codes, amperes of
    phase 1, session and lifetime energy in Wh."""
    words = bus.send(f"state {board}").split()
    assert words[0] == "state", words
    return int(words[1]), int(words[2]), float(words[3]), int(words[4]), int(words[5])


def test_the_board_charges_only_while_authorized_and_the_session_is_counted_whole(tmp_path):
    bus = BusSim("--boards", "1")
    wd = workdir(tmp_path)
    station_files(wd, boards=(1,))
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_for("All services started!"), station.output()
        assert wait_listening(station)
        assert bus.send("plug 1") == "ok"
        # Connected and waiting: without an authorization the board draws nothing.
        assert wait_until(lambda: board_state(bus, 1)[0] == 2)
        seen_by_station(bus, 1, whole=3)
        assert board_state(bus, 1)[1:] == (0, 0.0, 0, 1000), station.output()[-4000:]

        assert bus.send("card ADBEEF") == "ok"
        assert station.wait_for("EVSE authorized.", timeout=30), station.output()[-4000:]
        assert bus.send("nocard") == "ok"
        # The default user limit is 10 A on three phases: about 2 Wh a second.
        assert wait_until(lambda: board_state(bus, 1)[1:3] == (2, 10.0)), station.output()[-4000:]
        assert wait_until(lambda: board_state(bus, 1)[4] >= 1010), board_state(bus, 1)

        # Full, still connected: the board stops drawing and the station ends the charge.
        assert bus.send("done 1") == "ok"
        assert wait_until(lambda: board_state(bus, 1)[:3] == (1, 0, 0.0)), station.output()[-4000:]
        seen_by_station(bus, 1)  # the station reads the board's last counter
        assert bus.send("unplug 1") == "ok"
        assert wait_until(lambda: board_state(bus, 1)[0] == 0)
        session, overall = board_state(bus, 1)[3:]
        assert overall == 1000 + session and session >= 10
        assert wait_until(lambda: report_rows(wd) and report_rows(wd)[0][6] == overall), report_rows(wd)
        row = report_rows(wd)[0]
        assert (row[3], row[5], row[6]) == ("ADBEEF", 1000, overall), row
        card = args(station, "/rfid/card/list", {}).data["rfid"][0]
        assert card["uid"] == "ADBEEF" and card["last_session_energy"] == card["overall_energy"]
        # The card's accounting starts at the station's first reading after the
        # session began, so it may miss that first exchange's 2 Wh or so.
        assert session - 3 <= card["last_session_energy"] <= session, (card, session)

        # A token session: the board charges from the authorization until the deauthorization.
        assert bus.send("plug 1") == "ok"
        assert wait_until(lambda: board_state(bus, 1)[0] == 2)
        assert wait_until(lambda: args(station, "/public/device/charging/tryauth", {"token": "t-1"}).status == 1)
        assert wait_until(lambda: board_state(bus, 1)[1] == 2), station.output()[-4000:]
        assert args(station, "/public/device/charging/deauth", {"token": "t-1"}).status == 1
        assert wait_until(lambda: board_state(bus, 1)[1:3] == (0, 0.0)), station.output()[-4000:]
        stopped = board_state(bus, 1)
        seen_by_station(bus, 1, whole=3)
        assert board_state(bus, 1) == stopped, "deauthorized, it stays stopped"
        assert stopped[4] > overall, "the lifetime counter went on from the first session's"

        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()
        bus.close()


def test_a_card_starts_a_recorded_charging_session(tmp_path):
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd, meter=True)
    station = Station(str(wd), bus.path, meter_args="--host 127.0.0.2 --port 80 --scenario good")
    try:
        assert station.wait_for("All services started!"), station.output()
        # The meter reads the supply loaded so that the default 10 A main
        # breaker leaves less than a vehicle's 6 A: only Boost lets it charge.
        assert station.post("/public/device/config/set", {"args": {
            "charging_strategy": 3, "charging_current_user": 10, "auto_authorize": False}})["status"] == 1
        charge(bus, station)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not report_rows(wd):
            time.sleep(0.5)
        rows = report_rows(wd)
        assert len(rows) == 1, station.output()[-4000:]
        records = ring_records(wd)
        assert b"\tSYSTEM_UP\t" in records[0]
        assert any(b"\tSTART\t" in record and b"ADBEEF" in record for record in records[1:]), records[:3]
        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()
        bus.close()


def card_energies(station):
    """Overall energy of each stored card, by identifier."""
    reply = station.post("/rfid/card/list")
    return {card["uid"]: card["overall_energy"] for card in reply["data"]["rfid"]}


def wait_energy(station, uid, above, timeout=40.0):
    """The card's overall energy once it is above `above`, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        energy = card_energies(station).get(uid, 0)
        if energy > above:
            return energy
        time.sleep(0.5)
    return None


def test_a_session_counts_for_its_own_card_and_only_its_removal_ends_it(tmp_path):
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd)
    rfid = json.loads((wd / "rfid.conf").read_text())
    rfid["card"] = []
    (wd / "rfid.conf").write_text(json.dumps(rfid))
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_for("All services started!"), station.output()
        added = station.post("/rfid/card/add", {"args": {"expire_at": 0, "rfid": ["CAFE01", "CAFE02"]}})
        assert added["status"] == 1, added

        charge(bus, station, card="CAFE02")
        energy = wait_energy(station, "CAFE02", 0)
        assert energy is not None, (card_energies(station), station.output()[-4000:])
        assert card_energies(station)["CAFE01"] == 0

        removed = station.post("/rfid/card/remove", {"args": {"uid": "CAFE01"}})
        assert removed["status"] == 1, removed
        # The session goes on and keeps counting for its own card.
        assert wait_energy(station, "CAFE02", energy) is not None, station.output()[-4000:]
        assert "CAFE01" not in card_energies(station)
        assert bus.send("allowed 1") == "allowed yes"
        assert "deauthorized" not in station.output()
        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()
        bus.close()


@pytest.mark.skipif(os.environ.get("VESK_KILL_LOOPS") == "0", reason="kill loop switched off")
def test_kill_9_at_random_moments_loses_nothing(tmp_path):
    loops = int(os.environ.get("VESK_KILL_LOOPS", "100"))
    rng = random.Random(int(os.environ.get("VESK_KILL_SEED", "17")))
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd)
    committed = 0
    try:
        for loop in range(loops):
            station = Station(str(wd), bus.path)
            try:
                if rng.random() < 0.3:
                    # Killed during the start, while files are being written.
                    time.sleep(rng.uniform(0.0, 0.4))
                else:
                    assert station.wait_for("All services started!"), (loop, station.output()[-3000:])
                    if rng.random() < 0.5:
                        # Sets that rewrite configuration files, cut off by
                        # the kill wherever it lands.
                        station.post_many(rng.sample(HTTP_SETS, 2))
                    if rng.random() < 0.5:
                        board = rng.choice((1, 2))
                        bus.send(f"plug {board}")
                        time.sleep(rng.uniform(1.2, 2.0))
                        bus.send("card ADBEEF")
                        time.sleep(rng.uniform(0.2, 1.5))
                        bus.send("nocard")
                        bus.send(f"charge {board} 16")
                    time.sleep(rng.uniform(0.0, 2.5))
            finally:
                station.process.send_signal(signal.SIGKILL)
                station.wait()
                for board in (1, 2):
                    bus.send(f"unplug {board}")
            for name in CONFIG_FILES:
                if (wd / name).exists() or (wd / (name + ".backup")).exists():
                    assert loads(wd, name) is not None, (loop, name)
            rows = len(report_rows(wd))
            assert rows >= committed, (loop, rows, committed)
            committed = rows

        station = Station(str(wd), bus.path)
        try:
            assert station.wait_for("All services started!"), station.output()
            out = station.output()
            assert "is not valid" not in out, out
            station.signal(signal.SIGTERM)
            assert station.wait() == 0
        finally:
            station.kill()
        assert len(report_rows(wd)) >= committed
    finally:
        bus.close()


# Runs the station on a small disk of its own, mounted in its private mount
# namespace over the directory "disk" with the configuration copied in.
SMALL_DISK = ("sh", "-c", 'mount -t tmpfs -o size=40m tmpfs disk && cp -p *.conf *.json disk/ && cd disk && exec "$@"',
              "sh")

# Prints the report rows of the database at argv[1] as JSON, read inside the
# station's mount namespace.
READ_ROWS = r"""
import json, os, sqlite3, sys
rows = []
if os.path.exists(sys.argv[1]):
    with sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=10) as db:
        try:
            rows = db.execute("SELECT id, start_timestamp, stop_timestamp, start_energy, stop_energy, evse_id "
                              "FROM charging_report ORDER BY id").fetchall()
        except sqlite3.OperationalError as error:
            if "no such table" not in str(error):
                raise
print(json.dumps(rows))
"""


def test_a_session_started_on_a_full_disk_gets_its_own_row_and_leaves_the_one_before(tmp_path):
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd)
    disk = wd / "disk"
    disk.mkdir()
    station = Station(str(wd), bus.path, wrapper=SMALL_DISK)

    def rows():
        done = station.mountns("/usr/bin/python3", "-c", READ_ROWS, str(disk / "charging_report"),
                               capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return [tuple(row) for row in json.loads(done.stdout)]

    def authorized_and_charging():
        before = station.output().count("EVSE authorized.")
        assert bus.send("plug 1") == "ok"
        seen_by_station(bus, 1)
        assert bus.send("card ADBEEF") == "ok"
        deadline = time.monotonic() + 30
        while station.output().count("EVSE authorized.") == before and time.monotonic() < deadline:
            time.sleep(0.1)
        assert station.output().count("EVSE authorized.") > before, station.output()[-4000:]
        assert bus.send("nocard") == "ok"
        assert bus.send("charge 1 16") == "ok"

    def wait_for_rows(check):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = rows()
            if check(found):
                return found
            time.sleep(0.5)
        return rows()

    try:
        assert station.wait_for("All services started!"), station.output()
        authorized_and_charging()
        wait_for_rows(lambda found: len(found) == 1 and found[0][4] is not None and found[0][4] > 1050)
        assert bus.send("unplug 1") == "ok"
        # The session's last update: the station has seen the vehicle go,
        # and the row holds the board's last counter.
        seen_by_station(bus, 1)
        last = board_state(bus, 1)[4]
        first = wait_for_rows(lambda found: len(found) == 1 and found[0][4] == last)
        assert len(first) == 1 and first[0][4] == last, (first, last)

        # Not a byte left: the second session's row cannot be inserted; the
        # station holds it back, saying so once.
        def held_back():
            return station.output().count("Charging report writes held back: ")

        held_before = held_back()
        station.mountns("sh", "-c", f"cat /dev/zero > {disk}/filler", capture_output=True, timeout=60)
        authorized_and_charging()
        deadline = time.monotonic() + 30
        while held_back() < held_before + 1 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert held_back() == held_before + 1, station.output()[-4000:]
        station.mountns("rm", f"{disk}/filler", check=True, timeout=30)

        found = wait_for_rows(lambda found: len(found) == 2 and found[1][4] is not None)
        assert found[0] == first[0], (found, station.output()[-4000:])
        assert len(found) == 2, (found, station.output()[-4000:])
        second = found[1]
        assert second[5] == 1
        assert second[1] > first[0][2], "the second session started after the first had ended"
        assert second[4] >= second[3]

        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()
        bus.close()

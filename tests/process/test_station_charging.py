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

from station import BusSim, Station, station_files, workdir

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


def charge(bus, station, board=1, card="ADBEEF"):
    assert bus.send(f"plug {board}") == "ok"
    time.sleep(2.5)  # the next control exchanges report the vehicle
    assert bus.send(f"card {card}") == "ok"
    assert station.wait_for("EVSE authorized.", timeout=30), station.output()[-4000:]
    assert bus.send("nocard") == "ok"
    assert bus.send(f"charge {board} 16") == "ok"


def test_a_card_starts_a_recorded_charging_session(tmp_path):
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd, meter=True)
    station = Station(str(wd), bus.path, meter_args="--host 127.0.0.2 --port 80 --scenario good")
    try:
        assert station.wait_for("All services started!"), station.output()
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

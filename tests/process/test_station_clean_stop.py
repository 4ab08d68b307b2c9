"""A clean stop keeps what the station holds on its save rounds: the energy a
card's session was credited after the card store's last periodic save is in
rfid.conf once the station has stopped on SIGTERM or SIGINT."""
import json
import signal
import sqlite3
import time

import pytest

from local_api import args, wait_listening
from station import BusSim, Station, charge, station_files, wait_until, workdir

SAVE_DONE = "Saving ./rfid.conf DONE"


def file_card(wd):
    return json.loads((wd / "rfid.conf").read_text())["card"][0]


def station_card(station):
    return args(station, "/rfid/card/list", {}).data["rfid"][0]


def session_span(wd):
    """The energy of the one recorded session, first reading to last, in Wh."""
    with sqlite3.connect(f"file:{wd / 'charging_report'}?mode=ro", uri=True, timeout=10) as db:
        rows = db.execute("SELECT start_energy, stop_energy FROM charging_report").fetchall()
    assert len(rows) == 1, rows
    return rows[0][1] - rows[0][0]


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_clean_stop_keeps_the_energy_credited_since_the_last_save(tmp_path, number):
    bus = BusSim("--boards", "1")
    wd = workdir(tmp_path)
    station_files(wd, boards=(1,))
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_for("All services started!"), station.output()
        assert wait_listening(station)
        charge(bus, station, board=1)
        assert wait_until(lambda: file_card(wd)["overall_energy"] > 0), station.output()[-4000:]
        # Right after a round the next one is 5 s away; the session charges
        # on (about 2 Wh a second), so the card takes energy the file has not.
        rounds = station.output().count(SAVE_DONE)
        assert wait_until(lambda: station.output().count(SAVE_DONE) > rounds, timeout=10), station.output()[-4000:]
        saved = file_card(wd)["overall_energy"]
        assert wait_until(lambda: station_card(station)["overall_energy"] > saved, timeout=10), station.output()[-4000:]
        held = station_card(station)
        unsaved = file_card(wd)
        assert held["overall_energy"] > unsaved["overall_energy"], (held, unsaved)
        station.signal(number)
        assert station.wait() == 0, station.output()[-4000:]
    finally:
        station.kill()
        bus.close()

    kept = file_card(wd)
    assert kept["overall_energy"] >= held["overall_energy"], (kept, held, unsaved)
    assert kept["last_session_energy"] >= held["last_session_energy"], (kept, held)
    assert kept["last_use_at"] == held["last_use_at"]
    # No more than the session drew: the card starts at 0.
    assert kept["overall_energy"] == kept["last_session_energy"] <= session_span(wd)

    # Saved once more after the charging points stopped, with the save's own
    # two lines; the stop's other lines as they were, in their order.
    out = station.output()
    stop = out[out.index("Stopping sub-services .. "):]
    order = ["Stopping RS485 service .. ", "Stopping EVSE Manager service .. ", "Stopping LED service .. ",
             "Saving ./rfid.conf\r\n", SAVE_DONE, "Stopping HTTP service .. ", "Stopping cloud service .. ",
             "VESK service stopped."]
    at = [stop.find(text) for text in order]
    assert -1 not in at and at == sorted(at), stop
    assert stop.count("Saving ") == 2, stop

"""What is set through the local API is in force again after a clean
restart: every value that the device configuration hands to the charging
points and the current limiter, and each point's charging mode, whichever
route set it last, also when a set before it could not save the modes. The
station runs on the simulated line with one board and a grid meter, and a
vehicle that takes all it is given stays plugged in."""
import json
import signal

import pytest

from station import BusSim, Station, station_files, wait_until, workdir

BOARD = 1

# The meter reads an idle supply, so that each strategy grants its own
# current: Boost the main breaker's rating, Normal 5 A less, Eko (nothing
# fed into the grid) nothing.
METER = "--host 127.0.0.2 --port 80 --scenario good --current 0"

INSTALLED = {"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 25,
             "charger_circuit_breaker_current_max": 32, "auto_authorize": True, "charging_current_user": 32,
             "charging_stratgy": 3}


def user(strategy, current, auto):
    return ("/public/device/config/set",
            {"args": {"charging_strategy": strategy, "charging_current_user": current, "auto_authorize": auto}})


def installer(main, charger, phases):
    return ("/private/device/config/set",
            {"args": {"main_circuit_breaker_current_max": main, "charger_circuit_breaker_current_max": charger,
                      "input_phase_count": phases, "hw_type": 1}})


def point(mode):
    return ("/private/evse/config/set",
            {"args": {"evse": [{"id": BOARD, "charging_mode": mode, "charging_mode_default": 3,
                                "charging_current_max_custom": 32, "charging_current_default": 16,
                                "led_zone_index": 0, "priority": 1, "outlet_type": 1}]}})


# Each row goes on from the one before: what it sets, then what is in force
# before and after the restart: the point's configured charging mode (2 one
# phase, 3 three), the mode of the board's control request (1 while the
# board may not charge) and the current the limiter grants the point.
ROWS = [
    ("as installed", [], (3, 3, 25)),
    ("no automatic authorization", [user(3, 32, False)], (3, 1, 25)),
    ("user current limit", [user(3, 9, True)], (3, 3, 9)),
    ("normal strategy", [user(1, 32, True)], (3, 3, 20)),
    ("eko strategy", [user(2, 32, True)], (3, 1, 0)),
    ("breakers and one phase, set for the device", [user(3, 32, True), installer(20, 18, 1)], (2, 2, 18)),
    ("three phases, set for the charging point", [point(3)], (3, 3, 18)),
]


def in_force(station, bus):
    config = station.post("/private/evse/config/get")["data"]["evse"]
    status = station.post("/public/evse/status/get")["data"]["evse"]
    words = bus.send(f"mode {BOARD}").split()
    assert words[0] == "mode", words
    return config[0]["charging_mode"] if config else None, int(words[1]), \
        status[0]["charging_current"] if status else None


def exchanges(bus):
    words = bus.send(f"count {BOARD}").split()
    assert words[0] == "count", words
    return int(words[1])


def start(wd, bus):
    station = Station(str(wd), bus.path, meter_args=METER)
    assert station.wait_started(), station.output()[-4000:]
    # The board's last request may still be the stopped station's: only
    # what this run sent counts.
    since = exchanges(bus)
    assert wait_until(lambda: exchanges(bus) > since + 1), station.output()[-4000:]
    return station


def test_what_is_set_is_in_force_again_after_a_restart(tmp_path):
    bus = BusSim("--boards", str(BOARD))
    wd = workdir(tmp_path)
    station_files(wd, boards=(BOARD,), meter=True)
    (wd / "device.conf").write_text(json.dumps(INSTALLED))
    assert bus.send(f"charge {BOARD} 32") == "ok"
    station = start(wd, bus)
    try:
        for name, requests, expected in ROWS:
            for path, body in requests:
                assert station.post(path, body)["status"] == 1, (name, path, station.output()[-4000:])
            assert wait_until(lambda: in_force(station, bus) == expected), \
                (name, "before", in_force(station, bus), station.output()[-4000:])

            station.signal(signal.SIGTERM)
            assert station.wait() == 0, (name, station.output()[-4000:])
            station = start(wd, bus)
            assert wait_until(lambda: in_force(station, bus) == expected), \
                (name, "after", in_force(station, bus), station.output()[-4000:])
        station.signal(signal.SIGTERM)
        assert station.wait() == 0, station.output()[-4000:]
    finally:
        station.kill()
        bus.close()


# A device set whose charging modes could not be saved (status 3) is tried
# again by a later set that hands the phase count on: the same set, or a set
# of the user's values.
RETRIES = {
    "the same set again": installer(20, 18, 1),
    "a user set": user(3, 32, True),
}


@pytest.mark.parametrize("retry", list(RETRIES))
def test_a_set_answered_1_after_the_modes_were_not_saved_has_them_on_disk(tmp_path, retry):
    bus = BusSim("--boards", str(BOARD))
    wd = workdir(tmp_path)
    station_files(wd, boards=(BOARD,), meter=True)
    (wd / "device.conf").write_text(json.dumps(INSTALLED))
    assert bus.send(f"charge {BOARD} 32") == "ok"
    conf = wd / "evse.conf"
    station = start(wd, bus)
    try:
        assert wait_until(lambda: in_force(station, bus) == (3, 3, 25)), station.output()[-4000:]
        # A directory where evse.conf belongs: device.conf saves, the modes
        # do not, and they are in force all the same.
        conf.unlink()
        conf.mkdir()
        path, body = installer(20, 18, 1)
        assert station.post(path, body)["status"] == 3, station.output()[-4000:]
        assert wait_until(lambda: in_force(station, bus) == (2, 2, 18)), station.output()[-4000:]

        conf.rmdir()
        path, body = RETRIES[retry]
        assert station.post(path, body)["status"] == 1, station.output()[-4000:]
        assert conf.is_file(), "answered 1, evse.conf not written"
        assert [point["charging_mode"] for point in json.loads(conf.read_text())["evse"]] == [2]

        station.signal(signal.SIGTERM)
        assert station.wait() == 0, station.output()[-4000:]
        station = start(wd, bus)
        assert wait_until(lambda: in_force(station, bus) == (2, 2, 18)), \
            (in_force(station, bus), station.output()[-4000:])
        station.signal(signal.SIGTERM)
        assert station.wait() == 0, station.output()[-4000:]
    finally:
        station.kill()
        bus.close()

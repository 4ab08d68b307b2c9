"""The station on a disk of its own that fills up: every set route that
saves answers the failed save with 3 and leaves the station as it was, the
following gets and the files included; once there is room again the same
requests take effect. A first start on a disk that takes no writes runs on
the defaults it could not write."""
import json
import os
import re
import signal

import pytest

from local_api import post, wait_listening
from station import Station, absent_bus, fill_disk, small_disk, station_files, workdir

FILES = ("device.conf", "evse.conf", "rfid.conf", "ledstrip.conf", "energymeter.conf", "button.conf")

LAYOUT = {"led_strip": [{"hardware": "sk9822", "led_count": 12, "gpio_clk": 27, "gpio_data": 22, "inverse": False}],
          "led_zone": [{"led_offset": 0, "led_count": 4, "z_index": 0, "effect": {"direction": "forward"}}]}
COLOURS = {"brightness_auto": False, "brightness_max": 40, "led_color_idle": [1, 2, 3],
           "led_color_charging": [4, 5, 6], "led_color_charging_done": [7, 8, 9]}
D4R = {"manufacturer": "Netronix", "model": "D4R", "communication": "RS485", "rs485_id": 9, "led_zone_index": 3}
SHELLY = {"communication": "IP", "manufacturer": "Shelly", "model": "3EM", "usage": "ENet Monitor",
          "led_zone_index": 1, "ip": "127.0.0.3"}
USER_METER = {"manufacturer": "Calvorin", "model": "VESK meter", "communication": "IP", "enable": False,
              "ip": "127.0.0.4"}
EVSE = {"id": 3, "charging_mode_default": 3, "charging_mode": 3, "charging_current_max_custom": 32,
        "charging_current_default": 16, "led_zone_index": 0, "outlet_type": 1, "priority": 1}
PINS = [{"gpio_contact": 5, "gpio_led": 6}, {"gpio_contact": 13, "gpio_led": 19}]

# Each set route with a request that changes something, the status it gets
# on a full disk, and the get that shows its effect (for the sets whose
# refusal is checked here in full).
SETS = [
    ("/public/device/config/set", {"charging_strategy": 2, "charging_current_user": 12, "auto_authorize": True},
     3, None),
    ("/private/device/config/set", {"charger_circuit_breaker_current_max": 16,
                                    "main_circuit_breaker_current_max": 25, "input_phase_count": 3, "hw_type": 2},
     3, None),
    ("/private/evse/config/set", {"evse": [EVSE]}, 3, None),
    ("/public/led/config/set", COLOURS, 3, "/public/led/config/get"),
    ("/private/led/config/set", LAYOUT, 3, "/private/led/config/get"),
    ("/public/led/config/color/reset", {}, 3, "/public/led/config/get"),
    ("/public/rfid/config/set", {"rfid": [{"enable": False, "volume": 10}]}, 3, "/public/rfid/config/get"),
    ("/private/rfid/config/set", {"rfid": [D4R]}, 3, "/private/rfid/config/get"),
    ("/rfid/card/add", {"expire_at": 0, "rfid": ["C0FFEE"]}, 3, None),
    ("/rfid/card/edit", {"uid": "ADBEEF", "expire_at": 5, "name": "van"}, 3, None),
    ("/rfid/card/remove", {"uid": "ADBEEF"}, 3, None),
    ("/private/energymeter/config/set", {"energymeter": [SHELLY]}, 3, "/private/energymeter/config/get"),
    ("/public/energymeter/config/set", {"energymeter": USER_METER}, 3, "/public/energymeter/config/get"),
    # Pins are never saved: nothing to fail.
    ("/private/button/set", {"button": PINS}, 1, None),
]
GETS = sorted({get for _, _, _, get in SETS if get} | {"/device/info/get"})


@pytest.fixture
def station(tmp_path):
    wd = workdir(tmp_path)
    station_files(wd, meter=True)
    running = Station(str(wd), absent_bus(str(tmp_path)), wrapper=small_disk())
    assert running.wait_for("All services started!"), running.output()[-4000:]
    assert wait_listening(running), running.output()[-4000:]
    yield running
    running.kill()


def test_sets_on_a_full_disk_answer_three_and_change_nothing(station):
    def gets():
        replies = {path: post(station, path, {}).body for path in GETS}
        replies["/device/info/get"] = replies["/device/info/get"]["data"]["charging_strategy_list"]
        return replies

    def files():
        return {name: (station.cwd() / name).read_text() for name in FILES}

    before, saved = gets(), files()
    filler = fill_disk(str(station.cwd()))
    answered = [(path, post(station, path, {"args": arguments}).status) for path, arguments, _, _ in SETS]
    assert answered == [(path, status) for path, _, status, _ in SETS]
    assert gets() == before
    assert files() == saved
    assert station.process.poll() is None

    # With room again the same requests take effect, each seen in its get.
    os.remove(filler)
    for path, arguments, _, get in SETS:
        if get:
            earlier = post(station, get, {}).body
            assert post(station, path, {"args": arguments}).status == 1, path
            assert post(station, get, {}).body != earlier, path
    assert json.loads((station.cwd() / "energymeter.conf").read_text())["energymeter"][0]["ip"] == "127.0.0.4"


# Each file with defaults that a first start writes, and the get that shows
# them in force.
DEFAULTS = ("ledstrip.conf", "device.conf", "evse.conf", "energymeter.conf", "button.conf",
            "cloud_stream_config.json")
DEFAULT_GETS = ("/public/led/config/get", "/private/led/config/get", "/public/device/config/get",
                "/private/device/config/get", "/private/evse/config/get", "/private/energymeter/config/get",
                "/private/button/get")


@pytest.mark.parametrize("disk", ["full", "read-only"])
def test_a_first_start_on_a_disk_that_takes_no_writes_runs_on_its_defaults(tmp_path, disk):
    def gets(running):
        return {path: post(running, path, {}).body for path in DEFAULT_GETS}

    # What a first start on a disk with room puts in force.
    fresh = Station(str(workdir(tmp_path)), absent_bus(str(tmp_path)))
    try:
        assert fresh.wait_started(), fresh.output()[-4000:]
        assert wait_listening(fresh), fresh.output()[-4000:]
        expected = gets(fresh)
    finally:
        fresh.kill()

    wd = workdir(tmp_path)
    running = Station(str(wd), absent_bus(str(tmp_path)), wrapper=small_disk(state=disk))
    try:
        assert running.wait_started(), running.output()[-4000:]
        assert wait_listening(running), running.output()[-4000:]
        out = running.output()
        for name in DEFAULTS:
            assert re.search(r'Config "(\./)?%s" could not be written \(WriteError\), its defaults are in force\.'
                             % re.escape(name), out), (name, out[-4000:])
            assert not (running.cwd() / name).exists(), name
        assert gets(running) == expected
        if disk == "full":
            # When space returns, the next change is saved.
            os.remove(running.cwd() / "filler")
            change = {"charging_strategy": 1, "charging_current_user": 12, "auto_authorize": False}
            assert post(running, "/public/device/config/set", {"args": change}).status == 1
            assert json.loads((running.cwd() / "device.conf").read_text())["charging_current_user"] == 12
        running.signal(signal.SIGTERM)
        assert running.wait() == 0
    finally:
        running.kill()

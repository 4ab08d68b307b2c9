"""The energy meter, LED strip and button routes of the running station, from
a plain HTTP client in the station's own network namespace: what a set
changes shows in the next get, in the files and after a restart, and a
refused set changes nothing."""
import json
import signal

import pytest

from station import Station, absent_bus, workdir


@pytest.fixture
def station(tmp_path):
    """A station without bus whose namespace has a fake network meter on
    127.0.0.2:80."""
    wd = workdir(tmp_path)
    running = Station(str(wd), absent_bus(str(tmp_path)), meter_args="--host 127.0.0.2 --port 80 --scenario good")
    assert running.wait_for("All services started!"), running.output()
    running.wd = wd
    yield running
    running.kill()


def statuses(station, requests):
    answers = station.post_many(requests)
    assert all(http == 200 for http, _ in answers), answers
    return [reply["status"] for _, reply in answers]


def shelly(ip, zone=0):
    return {"communication": "IP", "manufacturer": "Shelly", "model": "3EM", "usage": "ENet Monitor",
            "led_zone_index": zone, "ip": ip}


def meters(*entries):
    return {"args": {"energymeter": list(entries)}}


USER_METER = {"manufacturer": "Calvorin", "model": "VESK meter", "communication": "IP", "enable": False,
              "ip": "127.0.0.2"}


def test_meter_configuration_and_status(station):
    assert station.post("/private/energymeter/config/set", meters(shelly("127.0.0.2", 2)))["status"] == 1
    assert station.post("/private/energymeter/config/get")["data"]["energymeter"] == [{
        "id": 0, "communication": "IP", "manufacturer": "Shelly", "model": "3EM", "usage": "ENet Monitor",
        "led_zone_index": 2, "ip": "127.0.0.2", "rs485_id": 0, "evse_id": 0, "pulses_per_kwh": 1000}]
    saved = json.loads((station.wd / "energymeter.conf").read_text())["energymeter"]
    assert [(m["ip"], m["enable"], m["internal_id"]) for m in saved] == [("127.0.0.2", True, 0)]

    # A refused set changes nothing, the first entry included.
    unknown = dict(shelly("127.0.0.9"), communication="Unknown")
    no_enable = dict(USER_METER)
    del no_enable["enable"]
    no_communication = dict(USER_METER)
    del no_communication["communication"]
    cases = [
        ("/private/energymeter/config/set", meters(shelly("127.0.0.3"), unknown), 9),
        # An address past its bound (within it, a host name too is stored as given).
        ("/private/energymeter/config/set", meters(shelly("h" * 254)), 9),
        ("/private/energymeter/config/set", meters(*[shelly("127.0.0.3")] * 17), 13),
        ("/private/energymeter/config/set", {"args": {}}, 9),
        ("/private/energymeter/config/set", {"args": None}, 9),
        ("/public/energymeter/config/set", {"args": {"energymeter": dict(USER_METER, manufacturer="Shelly",
                                                                        model="3EM")}}, 19),
        ("/public/energymeter/config/set", {"args": {"energymeter": no_communication}}, 9),
        ("/public/energymeter/config/set", {"args": {"energymeter": no_enable}}, 9),
        ("/public/energymeter/config/set", {"args": {"energymeter": dict(USER_METER, enable=0)}}, 9),
        ("/public/energymeter/config/set", {"args": {}}, 9),
    ]
    before = (station.wd / "energymeter.conf").read_text()
    assert statuses(station, [(path, body) for path, body, _ in cases]) == [status for _, _, status in cases]
    assert (station.wd / "energymeter.conf").read_text() == before
    assert station.post("/private/energymeter/config/get")["data"]["energymeter"][0]["ip"] == "127.0.0.2"
    assert "] Unknown exception" in station.output()
    assert "HTTP service error [" in station.output()

    # The user sees the maker's meter; the fake one answers, nothing at .3 does.
    assert station.post("/public/energymeter/config/get")["data"]["energymeter"] == {
        "id": 0, "manufacturer": "Calvorin", "model": "VESK meter", "communication": "IP", "enable": True,
        "ip": "127.0.0.2"}
    assert station.post("/private/energymeter/config/set", meters(shelly("127.0.0.2"), shelly("127.0.0.3")))[
        "status"] == 1
    expected = [{"connection_status": 2, "id": 0}, {"connection_status": 1, "id": 1}]
    for _ in range(100):
        listed = station.post("/public/energymeter/status/get")["data"]["energymeter"]
        if listed == expected:
            break
    assert listed == expected

    # A meter replaced by one that never reports shows no reading of the
    # old one: as after a fresh start, offline and all zeros.
    def measured():
        return station.post("/device/measurement/get")["data"]["energymeter"][0]["current"]

    for _ in range(100):
        if measured() != [0, 0, 0]:
            break
    assert measured() != [0, 0, 0]
    on_bus = {"communication": "RS485", "manufacturer": "Eastron", "model": "SDM630", "usage": "ENet Monitor",
              "led_zone_index": 0, "rs485_id": 5}
    assert station.post("/private/energymeter/config/set", meters(on_bus))["status"] == 1
    assert station.post("/public/energymeter/status/get")["data"]["energymeter"] == [{"connection_status": 1, "id": 0}]
    assert measured() == [0, 0, 0]

    # With the only grid monitor disabled, only the boost strategy is left.
    assert station.post("/device/info/get")["data"]["charging_strategy_list"] == [3, 2, 1]
    assert station.post("/private/energymeter/config/set", meters(shelly("127.0.0.2")))["status"] == 1
    assert station.post("/public/energymeter/config/set", {"args": {"energymeter": USER_METER}})["status"] == 1
    assert station.post("/device/info/get")["data"]["charging_strategy_list"] == [3]
    saved = json.loads((station.wd / "energymeter.conf").read_text())["energymeter"]
    assert [(m["enable"], m["usage"], m["led_zone_index"]) for m in saved] == [(False, 2, 0)]


def test_led_colours_strips_and_zones(station):
    colours = {"brightness_auto": False, "brightness_max": 150, "led_color_idle": [300, 20, 0, 9],
               "led_color_charging": [1, 2, 3], "led_color_charging_done": [4, 5, 6]}
    assert station.post("/public/led/config/set", {"args": colours})["status"] == 1
    reply = station.post("/public/led/config/get", "not json")["data"]
    assert (reply["led_color_idle"], reply["brightness_max"]) == ([44, 20, 0], 100)
    assert station.post("/public/led/config/set", {"args": dict(colours, led_color_charging=[0, 255])})[
        "status"] == 9
    assert station.post("/public/led/config/get")["data"]["led_color_charging"] == [1, 2, 3]

    def layout(counts, hardware="sk9822", clk=27, direction="forward"):
        return {"args": {"led_strip": [{"hardware": hardware, "led_count": n, "gpio_clk": clk, "gpio_data": 22,
                                        "inverse": False} for n in counts],
                         "led_zone": [{"led_offset": 0, "led_count": 8, "z_index": 0,
                                       "effect": {"direction": direction}}]}}

    def with_new_zone(body):
        body["args"]["led_zone"].append({"led_offset": 4, "led_count": 2, "z_index": 1,
                                         "effect": {"direction": "forward"}})
        return body

    assert statuses(station, [
        ("/private/led/config/set", layout([2000, 48])),
        ("/private/led/config/set", with_new_zone(layout([2000, 49]))),
        ("/private/led/config/set", with_new_zone(layout([10], hardware="ws2812"))),
        ("/private/led/config/set", {"args": {}}),
    ]) == [1, 7, 19, 9]
    # The refused ones changed nothing.
    got = station.post("/private/led/config/get")["data"]
    assert [s["led_count"] for s in got["led_strip"]] == [2000, 48]
    assert {s["hardware"] for s in got["led_strip"]} == {"sk9822"}
    assert len(got["led_zone"]) == 1
    assert json.loads((station.wd / "ledstrip.conf").read_text())["led_zone"] == [
        {"led_offset": 0, "led_count": 8, "z_index": 0, "effect": {"direction": "forward"}}]
    assert station.post("/private/led/config/set", layout([29], clk=65536 + 27, direction="BACKWARD"))["status"] == 1
    got = station.post("/private/led/config/get")["data"]
    assert got["led_strip"] == [{"hardware": "sk9822", "led_count": 29, "gpio_clk": 27, "gpio_data": 22,
                                 "inverse": False}]
    assert got["led_zone"] == [{"led_offset": 0, "led_count": 8, "z_index": 0, "effect": {"direction": "down"}}]
    assert json.loads((station.wd / "ledstrip.conf").read_text())["led_strip"][0]["gpio_clk"] == 27


def test_buttons_come_back_from_their_file_after_a_restart(station, tmp_path):
    file_before = (station.wd / "button.conf").read_text()
    pins = [{"gpio_contact": 5, "gpio_led": 6}, {"gpio_contact": 13, "gpio_led": 19}]
    assert statuses(station, [
        ("/private/button/set", {"args": {"button": pins[:1]}}),
        ("/private/button/set", {"args": {"button": pins + pins[:1]}}),
        ("/private/button/set", {"args": {"button": [pins[0], {"gpio_contact": "13", "gpio_led": 19}]}}),
        ("/private/button/get", {}),
    ]) == [36, 36, 9, 1]
    assert station.post("/private/button/get", {})["data"]["button"] == [
        {"gpio_contact": 0, "gpio_led": 0}, {"gpio_contact": 0, "gpio_led": 0}]

    assert station.post("/private/button/set", {"args": {"button": pins}})["status"] == 1
    assert station.post("/private/button/get", {})["data"]["button"] == pins
    assert (station.wd / "button.conf").read_text() == file_before

    station.signal(signal.SIGTERM)
    assert station.wait() == 0
    again = Station(str(station.wd), absent_bus(str(tmp_path)))
    try:
        assert again.wait_for("All services started!"), again.output()
        assert again.post("/private/button/get", {})["data"]["button"] == [
            {"gpio_contact": 0, "gpio_led": 0}, {"gpio_contact": 0, "gpio_led": 0}]
        again.signal(signal.SIGTERM)
        assert again.wait() == 0
    finally:
        again.kill()

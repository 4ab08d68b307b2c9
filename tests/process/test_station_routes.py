"""The charging-point, measurement, card-reader, card and card-enrolment
routes of the local API against the real station on the simulated line:
each route table with its replies, its effect on a later get, on evse.conf
and rfid.conf and after a restart; malformed requests; enrolment and
charging with a card shown at the line's D4R reader."""
import json
import signal
import time

import pytest

from local_api import args, post, wait_listening
from station import BusSim, Station, station_files, wait_until, workdir
from test_station_charging import report_rows

EVSE_SET = "/private/evse/config/set"
RFID_PRIVATE_SET = "/private/rfid/config/set"
RFID_PUBLIC_SET = "/public/rfid/config/set"


def evse_entry(board, **changes):
    entry = {"id": board, "charging_mode_default": 3, "charging_mode": 3, "charging_current_max_custom": 32,
             "charging_current_default": 16, "led_zone_index": 0, "outlet_type": 1, "priority": 1}
    entry.update(changes)
    return entry


def d4r_entry(address=9, **changes):
    entry = {"manufacturer": "Netronix", "model": "D4R", "communication": "RS485", "rs485_id": address,
             "led_zone_index": 0}
    entry.update(changes)
    return entry


# Runs after the mounts of the station's sandbox, before the station: a USB
# serial device of the machine, should it have one, cannot be opened there.
NO_USB_SERIAL = ("sh", "-c", 'for d in /dev/ttyACM*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done; '
                 'exec "$@"', "sh")


class Run:
    """The station on the simulated line (boards 1 and 2, the D4R reader at
    9), started from `wd`, its local API answering."""

    def __init__(self, bus, wd):
        self.bus = bus
        self.wd = wd
        self.station = Station(str(wd), bus.path, wrapper=NO_USB_SERIAL)
        assert self.station.wait_for("All services started!"), self.station.output()[-4000:]
        assert wait_listening(self.station), self.station.output()[-4000:]

    def post(self, path, body=""):
        return post(self.station, path, body)

    def args(self, path, arguments):
        return args(self.station, path, arguments)

    def file(self, name):
        return json.loads((self.wd / name).read_text())

    def log(self):
        return self.station.lines()

    def logged(self, ending, timeout=30.0):
        """Whether a line ends so; the reply can reach the test before the
        log line has come through the pipe."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(line.endswith(ending) for line in self.log()):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.station.signal(signal.SIGTERM)
        assert self.station.wait() == 0, self.station.output()[-4000:]

    def kill(self):
        self.station.kill()


@pytest.fixture
def line():
    bus = BusSim()
    yield bus
    bus.close()


@pytest.fixture
def run(line, tmp_path):
    wd = workdir(tmp_path)
    station_files(wd)
    runs = []

    def start():
        runs.append(Run(line, wd))
        return runs[-1]

    yield start
    for each in runs:
        each.kill()


def test_charging_point_routes(run):
    station = run()
    assert station.post("/private/evse/config/get").data["evse"] == [
        {**evse_entry(1), "token": ""}, {**evse_entry(2), "led_zone_index": 1, "token": ""}]
    stored = (station.wd / "evse.conf").read_text()

    table = [
        # Without their list, and with bad entries, sets change nothing.
        ("", 9), ("not json", 9), ("[]", 9), ('{"args": 5}', 9), ("{}", 9), ('{"args": null}', 9),
        ('{"args": {}}', 9), ('{"args": {"evse": null}}', 9), ('{"args": {"evse": {}}}', 9),
        ({"args": {"evse": [evse_entry(1, id="2")]}}, 9),
        ({"args": {"evse": [evse_entry(1), {k: v for k, v in evse_entry(2).items() if k != "priority"}]}}, 9),
    ]
    for body, status in table:
        reply = station.post(EVSE_SET, body)
        assert (reply.http_status, reply.body) == (200, {"status": status}), body
    assert (station.wd / "evse.conf").read_text() == stored

    reply = station.args(EVSE_SET, {"evse": [evse_entry(1, charging_mode=3.7, led_zone_index=True, token="x")]})
    assert reply.body == {"status": 1}
    expected = [{**evse_entry(1, charging_mode=3, led_zone_index=1), "token": ""}]
    assert station.post("/private/evse/config/get").data["evse"] == expected
    assert [(p["id"], p["led_zone_index"]) for p in station.file("evse.conf")["evse"]] == [(1, 1)]

    # The breakers bound the board's range: board 1 reports 3x32 and 6.
    assert station.args("/private/device/config/set", {"charger_circuit_breaker_current_max": 16,
                                                       "main_circuit_breaker_current_max": 25,
                                                       "input_phase_count": 3, "hw_type": 1}).status == 1
    assert wait_until(lambda: station.post("/device/measurement/get").data["evse"][0]["voltage"][0] > 0)
    info = station.post("/private/evse/info/get").data["evse"]
    assert [(p["charging_current_max"], p["charging_current_min"]) for p in info] == [(16, 6)]
    assert station.args("/private/device/config/set", {"charger_circuit_breaker_current_max": 4,
                                                       "main_circuit_breaker_current_max": 25,
                                                       "input_phase_count": 3, "hw_type": 1}).status == 1
    info = station.post("/private/evse/info/get").data["evse"]
    assert [(p["charging_current_max"], p["charging_current_min"]) for p in info] == [(4, 4)]

    measurement = station.post("/device/measurement/get")
    assert measurement.status == 1
    point = measurement.data["evse"][0]
    assert point["id"] == 1 and point["voltage"] == [230.0, 230.0, 230.0] and point["token"] == ""
    assert measurement.data["energymeter"] == []
    assert station.logged("HTTP service: Sending EVSE 1 measured voltage: { 230.000000x230.000000x230.000000 }")

    station.stop()
    again = run()
    assert again.post("/private/evse/config/get").data["evse"] == expected
    # An explicit empty list still removes every point.
    assert again.args(EVSE_SET, {"evse": []}).body == {"status": 1}
    assert again.post("/public/evse/status/get").body == {"data": {"evse": []}, "status": 1}
    assert again.file("evse.conf")["evse"] == []


def test_sets_that_cannot_be_saved_change_nothing(run):
    station = run()
    # Both boards up, so that nothing they report later changes what the gets show.
    assert wait_until(lambda: all(p["charging_current_max"] > 4 and p["features"]
                                  for p in station.post("/private/evse/info/get").data["evse"]))
    gets = ("/private/evse/config/get", "/public/device/config/get", "/private/device/config/get",
            "/private/evse/info/get")
    before = {path: station.post(path).data for path in gets}
    # A directory in place of each file: no save can put it there.
    stored = {}
    for name in ("evse.conf", "device.conf"):
        stored[name] = (station.wd / name).read_text()
        (station.wd / name).unlink()
        (station.wd / name).mkdir()

    sets = [
        (EVSE_SET, {"evse": [evse_entry(1, priority=5)]}),
        (EVSE_SET, {"evse": [evse_entry(1), evse_entry(2), evse_entry(3)]}),
        ("/public/device/config/set", {"charging_strategy": 3, "charging_current_user": 20, "auto_authorize": True}),
        # Breakers that would bound the boards' range to 4 A.
        ("/private/device/config/set", {"charger_circuit_breaker_current_max": 4,
                                        "main_circuit_breaker_current_max": 25, "input_phase_count": 1,
                                        "hw_type": 2}),
    ]
    for path, arguments in sets:
        reply = station.args(path, arguments)
        assert reply.http_status == 200 and reply.status not in (None, 1), (path, reply)
        assert {get: station.post(get).data for get in gets} == before, path

    # Once the files can be written again, the same sets take effect.
    for name, text in stored.items():
        (station.wd / name).rmdir()
        (station.wd / name).write_text(text)
    for path, arguments in sets:
        assert station.args(path, arguments).status == 1, path
    assert [p["priority"] for p in station.post("/private/evse/config/get").data["evse"]] == [1, 1, 1]
    assert station.post("/public/device/config/get").data["charging_current_user"] == 20
    assert station.file("device.conf")["charger_circuit_breaker_current_max"] == 4


def test_reader_routes(run):
    station = run()
    private_get = lambda: station.post("/private/rfid/config/get").data["rfid"]
    assert private_get() == [{"id": 0, "manufacturer": "Netronix", "model": "D4R", "communication": "RS485",
                              "rs485_id": 9, "serial": "/dev/ttyS0", "led_zone_index": 0}]
    assert station.post("/public/rfid/config/get").data["rfid"] == [{"enable": True, "volume": 40}]

    reply = station.args(RFID_PUBLIC_SET, {"rfid": [{"enable": True, "volume": 1}, {"enable": True, "volume": 2}]})
    assert reply.body == {"status": 20}
    assert station.logged("[Error] configJSON.size(2) != getList.size(1)")

    reply = station.args(RFID_PRIVATE_SET, {"rfid": [d4r_entry(communication="bogus")]})
    assert reply.body == {"status": 9}
    assert station.logged('[Warning] Invalid connection type "bogus"')
    assert station.logged("Unexpected RFID connection type 0")
    for body in ("{}", '{"args": null}', '{"args": {}}', '{"args": {"rfid": null}}'):
        assert station.post(RFID_PRIVATE_SET, body).body == {"status": 9}, body
    assert len(private_get()) == 1

    # A USB reader without its device refuses the whole set, the bus reader
    # applied before it included.
    usb = {"manufacturer": "Elatec", "model": "TWN4", "communication": "Serial", "serial": "/dev/ttyACM0",
           "led_zone_index": 1}
    reply = station.args(RFID_PRIVATE_SET, {"rfid": [d4r_entry(led_zone_index=2), usb]})
    assert reply.body == {"status": 9}
    assert [(r["model"], r["led_zone_index"]) for r in private_get()] == [("D4R", 0)]
    assert [r["led_zone_index"] for r in station.file("rfid.conf")["hardware"]] == [0]

    # Texts in any case; the reader keeps its place on the line.
    reply = station.args(RFID_PRIVATE_SET, {"rfid": [d4r_entry(manufacturer="netronix", model="d4r",
                                                               communication="rs485", led_zone_index=3)]})
    assert reply.body == {"status": 1}
    assert private_get()[0]["led_zone_index"] == 3
    assert station.args(RFID_PUBLIC_SET, {"rfid": [{"enable": False, "volume": 30}]}).body == {"status": 1}
    assert station.file("rfid.conf")["hardware"][0]["volume"] == 30

    station.stop()
    again = run()
    assert again.post("/public/rfid/config/get").data["rfid"] == [{"enable": False, "volume": 30}]
    assert again.post("/private/rfid/config/get").data["rfid"][0]["led_zone_index"] == 3
    assert again.args(RFID_PRIVATE_SET, {"rfid": []}).body == {"status": 1}
    assert again.post("/rfid/status/get").body == {"data": {"rfid": []}, "status": 1}


def test_card_routes(run):
    station = run()
    uids = lambda: [card["uid"] for card in station.post("/rfid/card/list").data["rfid"]]
    add = lambda ids, expire=0: station.args("/rfid/card/add", {"expire_at": expire, "rfid": ids}).status

    assert add(["adbeef", "C1", "C1"]) == 1
    assert uids() == ["ADBEEF", "C1"]
    assert station.post("/rfid/card/add", '{"args": {"expire_at": 0, "rfid": ["D1", 5]}}').body == {"status": 9}
    assert uids() == ["ADBEEF", "C1"]

    assert station.args("/rfid/card/edit", {"uid": "C1", "expire_at": 5, "name": "Van"}).status == 1
    assert station.args("/rfid/card/edit", {"uid": "c1", "expire_at": 5}).body == {"status": 9}
    assert add([f"F{i}" for i in range(97)] + ["N1", "N2", "N3"]) == 1
    assert len(uids()) == 100 and uids()[-1] == "N1"
    assert add(["N4"]) == 13
    assert station.post("/rfid/card/add/start").body == {"status": 9}
    assert station.args("/rfid/card/remove", {"uid": "N1"}).status == 1
    assert station.args("/rfid/card/remove", {"uid": "N1"}).body == {"status": 9}
    listed = station.post("/rfid/card/list").data
    assert listed["rfid_card_max_count"] == 100
    assert [c for c in listed["rfid"] if c["uid"] == "C1"][0]["name"] == "Van"
    assert [card["uid"] for card in station.file("rfid.conf")["card"]] == uids()

    station.stop()
    again = run()
    assert again.post("/rfid/card/list").data == listed


def test_malformed_requests_change_nothing(run):
    station = run()
    gets = ("/private/evse/config/get", "/private/rfid/config/get", "/public/rfid/config/get", "/rfid/card/list")
    before = [station.post(path).body for path in gets]
    files = {name: (station.wd / name).read_text() for name in ("evse.conf", "rfid.conf")}
    parsed = (EVSE_SET, RFID_PRIVATE_SET, RFID_PUBLIC_SET, "/rfid/card/add", "/rfid/card/edit", "/rfid/card/remove")
    bodies = ("", "not json", "[]", "[1, 2]", '{"args": 5}', '{"args": "x"}', '{"args": [1]}', "null", "{",
              '{"args": {"rfid": 5, "evse": 5, "uid": 5, "expire_at": "x"}}', "\u00e9\xff")
    for path in parsed:
        for body in bodies:
            reply = station.post(path, body)
            assert (reply.http_status, reply.body) == (200, {"status": 9}), (path, body, reply)
    # Routes that never read their body answer as usual.
    for path in gets:
        assert station.post(path, "not json").status == 1
    assert station.station.process.poll() is None
    assert [station.post(path).body for path in gets] == before
    assert {name: (station.wd / name).read_text() for name in files} == files


def test_enrolment_and_charging_with_a_card_at_the_reader(run):
    station = run()
    status = lambda: station.post("/rfid/card/add/status").data["rfid_add_status"]
    uids = lambda: [card["uid"] for card in station.post("/rfid/card/list").data["rfid"]]
    show = lambda card: station.bus.send(f"card {card}") == "ok"
    reads = lambda: int(station.bus.send("reads").split()[1])

    def take():
        """The card is taken away, and the station has read the reader
        without it: a request that came after, and the next one."""
        before = reads()
        return station.bus.send("nocard") == "ok" and wait_until(lambda: reads() >= before + 2)

    assert status() == 25
    assert station.post("/rfid/card/add/start").body == {"status": 1}
    assert status() == 24
    assert show("C0FFEE")
    assert wait_until(lambda: "C0FFEE" in uids())
    assert [status(), status()] == [1, 25]
    assert take()

    assert station.post("/rfid/card/add/start").body == {"status": 1}
    assert show("ADBEEF")
    assert wait_until(lambda: status() != 24)
    assert [status(), status()] == [14, 14]
    assert take()

    # An expired card and an unknown one are refused at a ready point; after
    # a cancelled window a stored card authorizes it and its session row
    # carries the card.
    assert station.args("/rfid/card/add", {"expire_at": 1000, "rfid": ["BADCAFE"]}).status == 1
    assert station.post("/rfid/card/add/start").status == 1
    assert station.post("/rfid/card/add/cancel").body == {"status": 1}
    assert status() == 25
    assert station.bus.send("plug 1") == "ok"
    assert wait_until(lambda: station.post("/public/evse/status/get").data["evse"][0]["vehicle_state"] == 3)
    for card in ("BADCAFE", "ABCDEF"):
        assert show(card)
        assert station.station.wait_for(f"[rfidManager] Card {card} rejected.", timeout=30), card
        assert take()
    assert "EVSE authorized." not in station.station.output()
    assert show("C0FFEE")
    assert station.station.wait_for("[evse] EVSE authorized.", timeout=30), station.station.output()[-4000:]
    assert take()
    assert station.bus.send("charge 1 16") == "ok"
    assert wait_until(lambda: report_rows(station.wd))
    assert [row[3] for row in report_rows(station.wd)] == ["C0FFEE"]
    assert uids().count("C0FFEE") == 1

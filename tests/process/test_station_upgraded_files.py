"""The station on files that earlier builds wrote or accepted: host names as
addresses, weekdays that are no weekday or given twice, texts at and past
the station's bounds, more timers and meters than it keeps, a serial number
past its bound. Each starts; what fits is in force; each entry past a bound
is left out alone, named in one Warning, and survives in the file or in its
".invalid" copy."""
import json
import re
import signal

import pytest

from cloud_server import make_pki
from station import Station, absent_bus, station_files, workdir

CLOUD = "cloud_stream_config.json"
UPPER_WEEKDAY = 4294967295


def timer(number, days):
    return {"internal_id": number, "enable": True, "start_time": 480, "stop_time": 960, "day_of_week": days}


def meter(number, ip):
    # Network meters: a host name is looked up by nothing and sends nothing.
    return {"manufacturer": 3, "model": 3, "communication": 1, "usage": 2, "enable": True, "user_added": False,
            "evse_id": 0, "ip": ip, "pulses_per_kwh": 1000, "rs485_id": 0, "led_zone_index": 0,
            "internal_id": number}


def evse_file(timers):
    return {"auth_timer": timers, "evse_max_count": 8, "evse": [
        {"id": 1, "internal_id": 0, "charging_current_default": 16, "charging_current_max_custom": 32,
         "charging_mode": 3, "charging_mode_default": 3, "led_zone_index": 0, "outlet_type": 1, "priority": 1,
         "last_session_start": 0, "last_session_end": 0}]}


WITHIN_TIMERS = [timer(0, [7]), timer(1, [0, 0]), timer(2, [UPPER_WEEKDAY]), timer(3, [6, 5, 4, 3, 2, 1, 0])] + [
    timer(n, [n % 7]) for n in range(4, 32)]
WITHIN_METERS = ["shelly-3em-garage.lan", "h" * 253] + ["meter-%d.lan" % n for n in range(2, 16)]
# Timer 3 names eight days; 34 timers, so after it is left out two more
# than the station keeps remain.
PAST_TIMERS = [timer(0, [7]), timer(1, [0, 0]), timer(2, [0, 1, 2, 3, 4, 5, 6, 6])] + [
    timer(n, [n % 7]) for n in range(3, 34)]
# Meter 2 holds a name one byte past the bound; 18 meters, so 16 remain.
PAST_METERS = ["shelly-3em-garage.lan", "h" * 254] + ["meter-%d.lan" % n for n in range(2, 18)]

CASES = {
    "within": {
        "serial": "S" * 64,
        "files": {
            "evse.conf": evse_file(WITHIN_TIMERS),
            "energymeter.conf": {"energymeter": [meter(n, ip) for n, ip in enumerate(WITHIN_METERS)]},
            CLOUD: {"ip": "cloud.example.invalid", "port": 25999, "log_dir": "l" * 1024},
        },
        "timers": WITHIN_TIMERS,
        "meters": WITHIN_METERS,
        "warnings": [],
        "cloud": "Failed to parse IP address: cloud.example.invalid",
    },
    "past": {
        "serial": "VESK-TEST-1",
        "files": {
            "evse.conf": evse_file(PAST_TIMERS),
            "energymeter.conf": {"energymeter": [meter(n, ip) for n, ip in enumerate(PAST_METERS)]},
            CLOUD: {"ip": "h" * 254, "port": 25999, "log_dir": "l" * 1025},
        },
        "timers": PAST_TIMERS[:2] + PAST_TIMERS[3:33],
        "meters": PAST_METERS[:1] + PAST_METERS[2:17],
        "warnings": [
            ("evse.conf", "timer 3 left out, a timer names at most 7 weekdays"),
            ("evse.conf", "timer 34 left out, the station keeps at most 32 timers"),
            ("energymeter.conf", "meter 2 left out, an address is at most 253 bytes long"),
            ("energymeter.conf", "meter 18 left out, the station keeps at most 16 meters"),
            (CLOUD, '"ip" left out, an address is at most 253 bytes long'),
            (CLOUD, '"log_dir" left out, a log directory is at most 1024 bytes long'),
        ],
        # The default address with the file's port.
        "cloud": "Connecting to: 127.0.0.1:25999",
    },
    "serial past": {
        "serial": "S" * 65,
        "files": {},
        "timers": None,
        "meters": None,
        "warnings": [("config.json", '"id" left out, a serial number is at most 64 bytes long')],
        "cloud": "Got SN: \r\n",
    },
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_file_of_an_earlier_build_starts_the_station_and_loses_nothing(tmp_path, case):
    spec = CASES[case]
    wd = workdir(tmp_path, serial=spec["serial"], nested=True)
    if len(spec["serial"]) <= 64:
        # The client certificate the link opens its socket with: the link
        # then reaches its address.
        make_pki(str(wd.parent), spec["serial"])
    written = {}
    for name, value in spec["files"].items():
        written[name] = json.dumps(value)
        (wd / name).write_text(written[name])
    station = Station(str(wd), absent_bus(str(tmp_path)))
    try:
        assert station.wait_started(timeout=30), station.output()[-4000:]
        assert station.wait_for(spec["cloud"], timeout=30), station.output()[-4000:]
        if spec["meters"] is not None:
            listed = station.post("/private/energymeter/config/get")["data"]["energymeter"]
            assert [m["ip"] for m in listed] == spec["meters"]
            # A meter named by a host is simply Offline.
            status = station.post("/public/energymeter/status/get")["data"]["energymeter"]
            assert status[0] == {"id": 0, "connection_status": 1}
        else:
            assert station.post("/device/info/get")["status"] == 1
        out = station.output()
        station.signal(signal.SIGTERM)
        assert station.wait(timeout=30) == 0, station.output()[-4000:]
    finally:
        station.kill()

    # Each entry left out in one Warning that names its file and the bound.
    found = re.findall(r'\[Warning\] Config "(?:\./)?([^"]+)": ([^\r\n]*left out[^\r\n]*)', out)
    assert sorted(found) == sorted(spec["warnings"]), out[-4000:]
    assert "is not valid" not in out

    # What is in force is what the load wrote back.
    if spec["timers"] is not None:
        saved = json.loads((wd / "evse.conf").read_text())
        assert saved["auth_timer"] == spec["timers"]
        assert [point["id"] for point in saved["evse"]] == [1]
        assert [m["ip"] for m in json.loads((wd / "energymeter.conf").read_text())["energymeter"]] == spec["meters"]
    # The text as it was: in the file, which the load did not rewrite, or in
    # its ".invalid" copy, kept before the rewrite.
    left_out = {name for name, _ in spec["warnings"]}
    for name, text in written.items():
        invalid = wd / (name + ".invalid")
        if name in left_out and (wd / name).read_text() != text:
            assert invalid.read_text() == text, name
        elif name not in left_out:
            assert not invalid.exists(), name
    assert json.loads((wd / "config.json").read_text()) == {"id": spec["serial"]}
    if CLOUD in written:
        assert (wd / CLOUD).read_text() == written[CLOUD]


def card(number, name="", energy=0):
    return {"uid": "C%03d" % number, "added_at": 1700000000000, "expire_at": 0, "last_use_at": 1700000000000,
            "last_session_energy": energy % 5000, "overall_energy": energy, "name": name, "internal_id": number}


# Two starts, each on a card store that a tool wrote with entries the
# station leaves out: 150 cards with their energies, then a name past its
# bound. Each start keeps its file as it was in a copy of its own.
STORES = [
    ([card(n, energy=1000 * n + 7) for n in range(150)], "cards 101 to 150 left out, the store keeps at most 100 cards",
     "rfid.conf.invalid"),
    ([card(n, "n" * (256 if n == 2 else 8), energy=n) for n in range(100)],
     "card 3 left out, a card name is at most 255 bytes long", "rfid.conf.invalid.2"),
]


def test_every_start_that_leaves_entries_out_keeps_its_own_copy(tmp_path):
    wd = workdir(tmp_path)
    station_files(wd, boards=(1,))
    hardware = json.loads((wd / "rfid.conf").read_text())["hardware"]
    texts = []
    for cards, left_out, copy in STORES:
        texts.append(json.dumps({"hardware": hardware, "card": cards}))
        (wd / "rfid.conf").write_text(texts[-1])
        station = Station(str(wd), absent_bus(str(tmp_path)))
        try:
            assert station.wait_started(timeout=30), station.output()[-4000:]
            out = station.output()
            station.signal(signal.SIGTERM)
            assert station.wait(timeout=30) == 0, station.output()[-4000:]
        finally:
            station.kill()
        assert re.findall(r'\[Warning\] Config "\./rfid\.conf": ([^\r\n]*left out[^\r\n]*)', out) == [left_out]
        # The Warning names the copy this start wrote, and only that one.
        assert re.findall(r'\[Warning\] Config "\./rfid\.conf" did not load, kept as "\./([^"]*)"', out) == [copy], \
            out[-4000:]
    # The store in force is what the second start wrote back.
    saved = json.loads((wd / "rfid.conf").read_text())["card"]
    assert [c["uid"] for c in saved] == [c["uid"] for c in STORES[1][0] if c["internal_id"] != 2]
    # Both files as they were, cards 101 to 150 with their energies in the
    # first: the second start wrote nothing over it.
    assert sorted(p.name for p in wd.glob("rfid.conf.invalid*")) == [copy for _, _, copy in STORES]
    for text, (_, _, copy) in zip(texts, STORES):
        assert (wd / copy).read_text() == text, copy
    assert [c["overall_energy"] for c in json.loads((wd / "rfid.conf.invalid").read_text())["card"][100:]] == \
        [1000 * n + 7 for n in range(100, 150)]

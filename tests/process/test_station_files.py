"""The station's files after a slip of the hand or a fault: a file that does
not load is never written over without a copy of it kept beside it as
"<name>.invalid", what loads is never lost, a FIFO or a directory in a file's
place holds nothing up, a disk that takes no more writes does not stop the
start, and a start killed at any moment leaves every file and its backup
holding a value that was saved on purpose."""
import json
import os
import random
import re
import signal
import stat
import time

import pytest

from station import BusSim, Station, absent_bus, charge, small_disk, station_files, workdir

# Non-default files, each exactly as the station writes it back.
LED = {
    "brightness_auto": False, "brightness_max": 55,
    "led_color_charging": [0, 255, 20], "led_color_charging_default": [0, 255, 20],
    "led_color_charging_done": [255, 255, 255], "led_color_charging_done_default": [255, 255, 255],
    "led_color_ev_connected": [0, 100, 255], "led_color_ev_connected_default": [0, 100, 255],
    "led_color_idle": [10, 20, 30], "led_color_idle_default": [0, 255, 20],
    "led_strip": [{"gpio_clk": 27, "gpio_data": 22, "hardware": "sk9822", "inverse": False, "led_count": 29}],
    "led_zone": [{"effect": {"direction": "forward"}, "led_count": 29, "led_offset": 0, "z_index": 0},
                 {"effect": {"direction": "backward"}, "led_count": 7, "led_offset": 11, "z_index": 1}],
}
GOOD = {
    "device.conf": {"hardware": "Vantel", "input_phase_count": 1, "main_circuit_breaker_current_max": 16,
                    "charger_circuit_breaker_current_max": 16, "auto_authorize": True, "charging_current_user": 13,
                    "charging_stratgy": 2, "log_level_max": 1},
    "evse.conf": {"auth_timer": [{"internal_id": 0, "enable": True, "start_time": 480, "stop_time": 960,
                                  "day_of_week": [0, 2, 4]}],
                  "evse_max_count": 8,
                  "evse": [{"id": 1, "internal_id": 0, "charging_current_default": 13,
                            "charging_current_max_custom": 20, "charging_mode": 3, "charging_mode_default": 3,
                            "led_zone_index": 1, "outlet_type": 1, "priority": 2, "last_session_start": 0,
                            "last_session_end": 0}]},
    "rfid.conf": {"hardware": [{"enable": False, "led_zone_index": 0, "manufacturer": 1, "model": 1, "volume": 40,
                                "communication": 2, "rs485_id": 9, "internal_id": 0, "serial": "/dev/ttyS0"}],
                  "card": [{"uid": "ADBEEF", "added_at": 1700000000000, "expire_at": 0,
                            "last_use_at": 1700000001000, "last_session_energy": 120, "overall_energy": 3400,
                            "name": "van", "internal_id": 0},
                           {"uid": "C0FFEE", "added_at": 1700000002000, "expire_at": 0,
                            "last_use_at": 1700000002000, "last_session_energy": 0, "overall_energy": 0,
                            "name": "car", "internal_id": 1}]},
    "energymeter.conf": {"energymeter": [{"manufacturer": 2, "model": 4, "communication": 4, "usage": 1,
                                          "enable": True, "user_added": True, "evse_id": 1, "ip": "",
                                          "pulses_per_kwh": 1000, "rs485_id": 0, "led_zone_index": 0,
                                          "internal_id": 0}]},
    "ledstrip.conf": LED,
    "button.conf": {"button_left": {"gpio_contact": 5, "gpio_led": 6},
                    "button_right": {"gpio_contact": 13, "gpio_led": 19}},
    "cloud_stream_config.json": {"ip": "127.0.0.1", "port": 25999, "log_dir": "../logs"},
    "charging_report_config.json": {"counter": 5},
    "config.json": {"id": "VESK-TEST-1"},
}
# The same files as an earlier save left them: the backups of the kill loop.
OLDER = {
    "device.conf": dict(GOOD["device.conf"], main_circuit_breaker_current_max=20, charging_current_user=10),
    "evse.conf": dict(GOOD["evse.conf"], auth_timer=[]),
    "rfid.conf": dict(GOOD["rfid.conf"], card=GOOD["rfid.conf"]["card"][:1]),
    "energymeter.conf": {"energymeter": [dict(GOOD["energymeter.conf"]["energymeter"][0], pulses_per_kwh=500)]},
    "ledstrip.conf": dict(LED, brightness_max=70),
    "button.conf": dict(GOOD["button.conf"], button_right={"gpio_contact": 13, "gpio_led": 26}),
    "cloud_stream_config.json": dict(GOOD["cloud_stream_config.json"], port=25998),
    "charging_report_config.json": {"counter": 4},
}
# The files the station writes back while it starts.
WRITTEN_AT_START = {"device.conf", "evse.conf", "energymeter.conf", "ledstrip.conf", "charging_report_config.json"}


def bad_entry(name, value):
    """One misspelt key deep in the file (for the cloud: a key of the wrong type)."""
    value = json.loads(json.dumps(value))
    if name == "device.conf":
        value["charging_strategy"] = value.pop("charging_stratgy")
    elif name == "evse.conf":
        value["evse"][0]["prority"] = value["evse"][0].pop("priority")
    elif name == "rfid.conf":
        value["card"][1]["nmae"] = value["card"][1].pop("name")
    elif name == "energymeter.conf":
        value["energymeter"][0]["pulses_per_kw"] = value["energymeter"][0].pop("pulses_per_kwh")
    elif name == "ledstrip.conf":
        value["led_zone"][1]["z_idx"] = value["led_zone"][1].pop("z_index")
    elif name == "button.conf":
        value["button_right"]["gpio_leds"] = value["button_right"].pop("gpio_led")
    elif name == "cloud_stream_config.json":
        value["port"] = "25999"
    elif name == "charging_report_config.json":
        value = {"count": 5}
    elif name == "config.json":
        value = {"id": 17}
    return value


def numbered(name, value, number):
    """The file with one number the loader reads as unsigned replaced."""
    value = json.loads(json.dumps(value))
    holder, key = {
        "device.conf": (value, "charger_circuit_breaker_current_max"),
        "evse.conf": (value.get("evse", [{}])[0], "charging_current_max_custom"),
        "rfid.conf": (value.get("hardware", [{}])[0], "volume"),
        "energymeter.conf": (value.get("energymeter", [{}])[0], "pulses_per_kwh"),
        "ledstrip.conf": (value, "brightness_max"),
        "button.conf": (value.get("button_left"), "gpio_led"),
        "cloud_stream_config.json": (value, "port"),
        "charging_report_config.json": (value, "counter"),
    }[name]
    holder[key] = number(holder[key])
    return value


def text_of(name, kind):
    good = GOOD[name]
    if kind == "trailing comma":
        return json.dumps(good)[:-1] + ", }"
    if kind == "not an object":
        return json.dumps([good])
    if kind == "null":
        return "null"
    if kind == "bad entry":
        return json.dumps(bad_entry(name, good))
    if kind == "duplicate key":
        # The last of two equal keys is the one that counts.
        first = next(iter(good))
        return '{"%s": "%s", ' % (first, "x") + json.dumps(good)[1:]
    if kind == "whole fraction":
        return json.dumps(numbered(name, good, float))
    if kind == "negative":
        return json.dumps(numbered(name, good, lambda n: -1))
    raise AssertionError(kind)


NOT_LOADING = {"trailing comma", "fifo", "directory"}
NOT_VALID = {"not an object", "null", "bad entry", "negative"}
LOADS_FINE = {"duplicate key", "whole fraction"}
CLOUD = "cloud_stream_config.json"
CLOUD_DEFAULTS = {"ip": "127.0.0.1", "port": 25446, "log_dir": "../logs"}


def loads(name, kind, with_backup):
    """Whether the loader takes a configuration from the file or its backup."""
    if name == CLOUD and kind in ("not an object", "null"):
        return False  # a document that is no object is a copy that did not load
    return kind in LOADS_FINE or (kind in NOT_LOADING and with_backup)


def starts(name, kind, with_backup):
    """As the loaders say: a file that neither loads nor validates ends the
    start, except for rfid.conf and the counter, which go on, and the cloud
    link's file, whose defaults stand in for one that did not load."""
    if loads(name, kind, with_backup) or name in ("rfid.conf", "charging_report_config.json"):
        return True
    if name == CLOUD:
        return kind not in ("bad entry", "negative")
    return False


def kind_of(path):
    mode = os.lstat(path).st_mode
    return "fifo" if stat.S_ISFIFO(mode) else "directory" if stat.S_ISDIR(mode) else "file"


def prepare(tmp_path, name, kind, with_backup):
    """Every file non-default and good, but `name` as `kind` says."""
    wd = workdir(tmp_path, serial=None)
    for other, value in GOOD.items():
        (wd / other).write_text(json.dumps(value))
    path = wd / name
    path.unlink()
    text = None
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        text = text_of(name, kind)
        path.write_text(text)
    if with_backup:
        (wd / (name + ".backup")).write_text(json.dumps(GOOD[name]))
    return wd, text


KINDS = [("trailing comma", True), ("trailing comma", False), ("not an object", False), ("null", False),
         ("bad entry", False), ("duplicate key", False), ("fifo", True), ("directory", False),
         ("whole fraction", False), ("negative", False)]
CASES = [(name, kind, with_backup) for name in GOOD for kind, with_backup in KINDS
         if not (name == "config.json" and kind in ("whole fraction", "negative"))]


@pytest.mark.parametrize("name,kind,with_backup", CASES,
                         ids=["%s-%s%s" % (n, k.replace(" ", "-"), "-backup" if b else "") for n, k, b in CASES])
def test_a_hostile_file_loses_nothing_and_holds_nothing_up(tmp_path, name, kind, with_backup):
    wd, text = prepare(tmp_path, name, kind, with_backup)
    path = wd / name
    backup = wd / (name + ".backup")
    invalid = wd / (name + ".invalid")
    held = name == "rfid.conf" and not loads(name, kind, with_backup)
    station = Station(str(wd), absent_bus(str(tmp_path)))
    try:
        started = station.wait_started(timeout=30)
        if started and name == "rfid.conf":
            # The periodic save comes 5 s after the start: it writes a file
            # that loaded, and leaves alone one that did not.
            assert station.wait_for("Saving ./rfid.conf", timeout=7) != held, station.output()
        if started:
            station.signal(signal.SIGTERM)
            assert station.wait(timeout=30) == 0, station.output()
        else:
            # A refused start ends at once: nothing waits on a FIFO.
            assert station.wait(timeout=30) == 255, station.output()
    finally:
        station.kill()
    out = station.output()
    assert started == starts(name, kind, with_backup), out

    # No other file changes (the counter moves on with each start).
    for other, value in GOOD.items():
        if other != name:
            current = json.loads((wd / other).read_text())
            assert set(current) == {"counter"} if other == "charging_report_config.json" else current == value, \
                (other, out)
            assert not (wd / (other + ".invalid")).exists(), other

    # A FIFO or a directory stays what it was; a text that did not load is
    # kept whole beside the file before anything replaces it, and never
    # becomes a backup.
    if text is None:
        assert kind_of(path) == kind
    elif kind in LOADS_FINE:
        assert not invalid.exists()
    elif path.read_text() != text:
        assert invalid.read_text() == text, out
        assert re.search(r'\[Warning\] Config "(\./)?%s" did not load, kept as "(\./)?%s\.invalid"'
                         % (re.escape(name), re.escape(name)), out), out
    if kind == "trailing comma" and with_backup:
        # The file's own Error line, as for any text that is not JSON; then,
        # a line of its own, which copy is used and where the edit will be
        # kept: the copy the rewrite then made, when there was one.
        lines = station.lines()
        parsed = [i for i, line in enumerate(lines)
                  if re.fullmatch(r'\[Error\] Config "(\./)?%s" could not be parsed\.' % re.escape(name), line)]
        used = [(i, match) for i, match in enumerate(
                    re.fullmatch(r'\[Warning\] Config "(\./)?%s" did not load, its backup "(\./)?%s\.backup" is '
                                 r'used; the next save keeps the file as "(?:\./)?([^"]*)"'
                                 % (re.escape(name), re.escape(name)), line) for line in lines) if match]
        assert used and all(match.group(3) == name + ".invalid" for _, match in used), out
        # Each load that falls back says both, the Error first.
        assert len(parsed) == len(used), out
        assert all(error < warning for error, (warning, _) in zip(parsed, used)), out
    if with_backup:
        assert json.loads(backup.read_text()) == GOOD[name]
    elif kind not in LOADS_FINE:
        assert not backup.exists()

    if held or not started:
        assert kind_of(path) == kind if text is None else path.read_text() == text
    elif text is not None and name == "charging_report_config.json":
        # Only the counter file itself counts (its backup is a save behind);
        # without it, the ring, empty here, says slot 0.
        assert json.loads(path.read_text()) == {"counter": GOOD[name]["counter"] + 1 if kind in LOADS_FINE
                                                else 1}
    elif text is not None and name == CLOUD and not loads(name, kind, with_backup):
        assert json.loads(path.read_text()) == CLOUD_DEFAULTS
    elif text is not None and name in WRITTEN_AT_START | {"rfid.conf"}:
        # What loaded is what the rewrite holds.
        assert json.loads(path.read_text()) == GOOD[name], out


# Runs in the station's mount namespace before the station: the working
# directory is copied onto a small disk of its own, which then takes no more
# writes, and the station starts there.
@pytest.mark.parametrize("disk", ["full", "read-only"])
def test_a_disk_that_takes_no_more_writes_does_not_stop_the_start(tmp_path, disk):
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd)
    names = ("device.conf", "evse.conf", "energymeter.conf", "rfid.conf", "ledstrip.conf", "button.conf",
             "cloud_stream_config.json", "charging_report_config.json")
    try:
        # A first start writes every file and its backup.
        station = Station(str(wd), bus.path)
        try:
            assert station.wait_started(), station.output()
            station.signal(signal.SIGTERM)
            assert station.wait() == 0
        finally:
            station.kill()
        before = {name: (wd / name).read_bytes() for name in names}
        before.update({name + ".backup": (wd / (name + ".backup")).read_bytes()
                       for name in names if (wd / (name + ".backup")).exists()})

        station = Station(str(wd), bus.path, wrapper=small_disk(state=disk))
        try:
            assert station.wait_started(), station.output()
            out = station.output()
            for name in ("ledstrip.conf", "device.conf", "energymeter.conf", "evse.conf"):
                assert re.search(r'Config "\./%s" could not be saved \((WriteError|NoAccess)\), the loaded '
                                 r'configuration stays in force\.' % re.escape(name), out), (name, out)
            charge(bus, station)
            # Nothing on the disk was cut short or changed.
            for name, data in before.items():
                assert (station.cwd() / name).read_bytes() == data, name
            if disk == "full":
                # When space returns, the next change is saved.
                (station.cwd() / "filler").unlink()
                reply = station.post("/public/device/config/set", {"args": {
                    "charging_strategy": 1, "charging_current_user": 12, "auto_authorize": False}})
                assert reply["status"] == 1, reply
                assert json.loads((station.cwd() / "device.conf").read_text())["charging_current_user"] == 12
            station.signal(signal.SIGTERM)
            assert station.wait() == 0
        finally:
            station.kill()
    finally:
        bus.close()


START_STEPS = ("# Start time: ", "Loading LED config", "Loading device config", "Loading RFID config",
               "Loading energymeter config", "Loading EVSE config", "Loading button config")


def allowed_after_kills(name, value, backup):
    """A file always holds the installer's values; its backup those or the
    older ones it held before. The counter holds whatever count was saved."""
    if name == "charging_report_config.json":
        return set(value) == {"counter"} and isinstance(value["counter"], int)
    return value == GOOD[name] or (backup and value == OLDER[name])


@pytest.mark.skipif(os.environ.get("VESK_KILL_LOOPS") == "0", reason="kill loop switched off")
def test_kill_9_during_starts_leaves_every_file_and_backup_with_a_value_saved_on_purpose(tmp_path):
    loops = int(os.environ.get("VESK_KILL_LOOPS", "100"))
    rng = random.Random(int(os.environ.get("VESK_KILL_SEED", "26")))
    wd = workdir(tmp_path, serial=None)
    for name, value in GOOD.items():
        (wd / name).write_text(json.dumps(value))
    for name, value in OLDER.items():
        (wd / (name + ".backup")).write_text(json.dumps(value))
    device = absent_bus(str(tmp_path))
    # What the loop is for are kills that land amid a start, and how many of
    # the kills do depends on the machine's speed: it runs its loops, then
    # goes on until a fifth of them landed so, within ten times as many.
    wanted = loops // 5
    amid = 0
    loop = 0
    while loop < loops or (amid < wanted and loop < 10 * loops):
        station = Station(str(wd), device)
        try:
            # The whole start takes a few milliseconds: the kill follows a
            # step chosen at random, a moment after it shows.
            station.wait_for(rng.choice(START_STEPS), timeout=30, interval=0.001)
            time.sleep(rng.uniform(0.0, 0.004))
        finally:
            station.process.send_signal(signal.SIGKILL)
            station.wait()
        out = station.output()
        amid += "Loading LED config" in out and "All services started!" not in out
        for name in OLDER:
            for copy, backup in ((name, False), (name + ".backup", True)):
                if (wd / copy).exists():
                    value = json.loads((wd / copy).read_text())
                    assert allowed_after_kills(name, value, backup), (loop, copy, value, out[-3000:])
        assert not list(wd.glob("*.invalid")), loop
        loop += 1
    assert amid >= wanted, (amid, loop)

    station = Station(str(wd), device)
    try:
        assert station.wait_started(), station.output()
        assert "is not valid" not in station.output()
        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()
    for name in OLDER:
        if name != "charging_report_config.json":
            assert json.loads((wd / name).read_text()) == GOOD[name], name


@pytest.mark.parametrize("name,failure", [
    ("charging_report.db", "Charging report file could not be prepared"),
    ("charging_report", "Charging report writes held back: unable to open database file"),
])
def test_a_fifo_in_place_of_a_report_file_holds_neither_the_start_nor_a_session_up(tmp_path, name, failure):
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd)
    os.mkfifo(wd / name)
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_started(timeout=30), station.output()
        charge(bus, station)
        # The session's record is tried, and fails: the ring file's on the
        # bus worker, the database's on the report writer.
        assert station.wait_for(failure, timeout=30), station.output()[-3000:]
        station.signal(signal.SIGTERM)
        assert station.wait(timeout=30) == 0, station.output()[-3000:]
    finally:
        station.kill()
        bus.close()
    assert kind_of(wd / name) == "fifo"


@pytest.mark.parametrize("name,path,body", [
    ("ledstrip.conf", "/public/led/config/set", {"args": {"brightness_auto": False, "brightness_max": 70,
                                                          "led_color_idle": [1, 2, 3], "led_color_charging": [4, 5, 6],
                                                          "led_color_charging_done": [7, 8, 9]}}),
    ("device.conf", "/public/device/config/set", {"args": {"charging_strategy": 1, "charging_current_user": 12,
                                                           "auto_authorize": False}}),
    ("rfid.conf", "/rfid/card/add", {"args": {"expire_at": 0, "rfid": ["BADCAFE"]}}),
])
def test_a_set_that_saves_over_a_fifo_fails_and_the_api_goes_on(tmp_path, name, path, body):
    wd = workdir(tmp_path, serial=None)
    for other, value in GOOD.items():
        (wd / other).write_text(json.dumps(value))
    station = Station(str(wd), absent_bus(str(tmp_path)))
    try:
        assert station.wait_started(timeout=30), station.output()
        (wd / name).unlink()
        os.mkfifo(wd / name)
        (status, reply), (_, info) = station.post_many([(path, body), ("/device/info/get", {})])
        assert status == 200 and reply["status"] != 1, reply
        assert info["status"] == 1, info
        station.signal(signal.SIGTERM)
        assert station.wait(timeout=30) == 0
    finally:
        station.kill()
    assert kind_of(wd / name) == "fifo"
    assert json.loads((wd / (name + ".backup")).read_text()) == GOOD[name]

"""The station process against a cloud server in its own network namespace:
the link comes up (client certificate, identify, full document), and the
server's commands act on the station, seen on the link, through the local
API, on disk and in the log. The station runs without CAP_SYS_BOOT and with
/usr/sbin (and so /sbin/reboot) hidden, so a restart command cannot restart
anything."""
import json
import re
import signal

import pytest

import largest_document
from cloud_server import CloudServer, body_text, make_pki
from local_api import post, wait_listening
from station import Station, absent_bus, peak_memory_kib, sanitized, workdir

SERIAL = "VESK-TEST-1"
# Runs after the mounts of the station's sandbox, before the station.
NO_REBOOT = ("sh", "-c", 'mount -t tmpfs tmpfs /usr/sbin && exec setpriv --bounding-set -sys_boot "$@"', "sh")


class Linked:
    def __init__(self, tmp, files=None):
        self.wd = workdir(tmp, SERIAL, nested=True)
        for name, content in (files or {}).items():
            (self.wd / name).write_text(json.dumps(content))
        server_dir = make_pki(str(self.wd.parent), SERIAL)
        self.station = Station(str(self.wd), absent_bus(str(tmp)), wrapper=NO_REBOOT)
        assert self.station.wait_for("All services started!"), self.station.output()[-4000:]
        assert wait_listening(self.station), self.station.output()[-4000:]
        # The station tries at once and finds nobody; it tries again 5 s later.
        self.server = CloudServer(self.station.process.pid, server_dir)

    def close(self):
        try:
            if self.station.process.poll() is None:
                self.station.signal(signal.SIGTERM)
                assert self.station.wait() == 0, self.station.output()[-4000:]
        finally:
            self.station.kill()
            self.server.close()


@pytest.fixture(scope="module")
def linked(tmp_path_factory):
    link = Linked(tmp_path_factory.mktemp("cloud"))
    yield link
    link.close()


def test_the_station_connects_identifies_and_sends_its_full_document(linked):
    server = linked.server
    update = server.wait(lambda f: f.cmd == "update", timeout=40)
    assert update is not None, linked.station.output()[-4000:]
    assert server.peer_names[0] == SERIAL
    identify = server.frames[0]
    assert identify.body == body_text({"cmd": "identify", "data": {"sn": SERIAL}})
    assert identify.header[:9] == bytes([0, 0, 0, len(identify.body), 0, 0, 0, 1, 1])
    assert identify.reserved == bytes(7) and identify.crc_ok
    # The update waits for its own countdown, which on a slow machine can let
    # a keep-alive go first; nothing else may.
    first = next(f for f in server.frames[1:] if f.cmd != "keep_alive")
    assert first is update
    document = json.loads(update.json["data"])
    assert (document["update_scope"], document["internal_id"]) == ("full", SERIAL)
    assert document["info"]["hw_config"] == "QRA"

    # The first delta carries every device field flagged since start-up,
    # those whose values no load or set has changed included.
    delta = server.wait(lambda f: f.cmd == "update" and isinstance(f.json.get("data"), dict), timeout=40)
    assert delta is not None, linked.station.output()[-4000:]
    info, config = delta.json["data"]["info"], delta.json["data"]["config"]
    assert (info["fw_version"], info["timer_max_count"], info["hw_config"]) == ("1.0.0", 32, "QRA")
    assert (config["auto_authorize"], config["charging_strategy"]) == (False, 1)


def test_commands_over_the_link(linked):
    server = linked.server
    assert server.wait(lambda f: f.cmd == "update", timeout=40) is not None

    def check(command, code, body):
        reply = server.command(command)
        assert reply is not None, (command, linked.station.output()[-4000:])
        assert (reply.code, reply.kind, reply.body) == (code, 1, body), command
        assert reply.crc_ok and reply.size == len(reply.body)

    check({"cmd": "dev.no.such"}, 50, body_text({"error": "Unknown command"}))
    check({"cmd": 7}, 45, body_text({"error": "Invalid parameter 7", "error_code": 41}))

    check({"cmd": "dev.chrg.tmr.add", "args": {"start_time": 60, "stop_time": 120, "day_of_week": [1, 2]}},
          1, body_text({"data": {"internal_id": 0}}))
    timers = json.loads((linked.wd / "evse.conf").read_text())["auth_timer"]
    assert [(t["internal_id"], t["start_time"], t["stop_time"], t["day_of_week"]) for t in timers] == [
        (0, 60, 120, [1, 2])]

    # Pairing opened over the local API, closed over the link.
    code = post(linked.station, "/public/pairing/start").data["pairing_code"]
    check({"cmd": "dev.pair", "args": {"pair_code": code}}, 1, b"null")
    check({"cmd": "dev.pair", "args": {"pair_code": code}}, 45, body_text({"error": "Pairing failed", "error_code": 4}))

    # No restart program in the sandbox: refused, and the station goes on.
    check({"cmd": "dev.reboot"}, 45, body_text({"error": "Failed to reboot", "error_code": 2}))
    assert linked.station.process.poll() is None
    check({"cmd": "dev.no.such"}, 50, body_text({"error": "Unknown command"}))
    assert "Reboot failed" not in linked.station.output()


def test_dev_log_switches_debug_and_info_lines(linked):
    server = linked.server
    station = linked.station
    assert server.wait(lambda f: f.cmd == "update", timeout=40) is not None
    assert "[Debug]" not in station.output()

    server_command = {"cmd": "dev.log", "args": {"log_level_max": 0}}
    assert server.command(server_command).body == b"null"
    # A timer save logs at Debug.
    assert server.command({"cmd": "dev.chrg.tmr.add", "args": {
        "start_time": 10, "stop_time": 20, "day_of_week": None}}).code == 1
    assert station.wait_for("[Debug] Saving", timeout=30), station.output()[-4000:]

    assert server.command({"cmd": "dev.log", "args": {"log_level_max": 3}}).body == b"null"
    assert server.command({"cmd": "dev.quiet"}).code == 50
    assert station.wait_for('[Warning] Unknown command string "dev.quiet"', timeout=30)
    output = station.output()
    after = output[output.rfind('"log_level_max":3'):]
    assert '"log_level_max":3' in output
    assert "[Info]" not in after.split("\n", 1)[1] and "[Debug]" not in after, after[:4000]
    assert "[Info]" in output[:output.rfind('"log_level_max":3')]


def test_what_the_server_sends_reaches_the_log_without_a_byte_a_terminal_acts_on(linked):
    server = linked.server
    station = linked.station
    assert server.wait(lambda f: f.cmd == "update", timeout=40) is not None
    assert server.command({"cmd": "dev.log", "args": {"log_level_max": 1}}).body == b"null"
    forged = {"cmd": "dev.\x1b[2J\r\n[Error] forged\u0085", "args": {"name": "\u202e\x7f\x1b]0;title\x07"}}
    assert server.command(forged).code == 50
    shown = '[Warning] Unknown command string "dev.\\x1B[2J\\x0D\\x0A[Error] forged\\xC2\\x85"'
    assert station.wait_for(shown, timeout=30), station.output()[-4000:]
    assert ('[Info] Processing command: {"args":{"name":"\\xE2\\x80\\xAE\\x7F\\u001b]0;title\\u0007"},'
            '"cmd":"dev.\\u001b[2J\\r\\n[Error] forged\\xC2\\x85"}') in station.output()
    raw = station.raw_output()
    for acted_on in (b"\x1b[2J", b"\x1b]0;", b"\x07", b"\x7f", b"\xc2\x85", b"\xe2\x80\xae"):
        assert acted_on not in raw, acted_on
    assert not [line for line in station.lines() if line.startswith("[Error] forged")]


def test_the_live_pairing_code_never_reaches_the_log(linked):
    server = linked.server
    station = linked.station
    assert server.wait(lambda f: f.cmd == "update", timeout=40) is not None
    code = post(station, "/public/pairing/start").data["pairing_code"]
    # Commands that carry the live code without pairing: each is answered,
    # and the window stays open.
    malformed = [
        ({"cmd": "dev.pair ", "args": {"pair_code": code}}, 50),
        ({"cmd": "dev.pair", "args": [{"pair_code": code}]}, 45),
        ({"cmd": ["dev.pair"], "args": {"pair_code": code}}, 45),
        ({"cmd": "dev.pair", "args": {"extra": {"pair_code": code}}}, 48),
        ({"cmd": "dev.pair", "args": {"pair_code": [code]}}, 45),
        ({"cmd": "dev.chrg.auth", "args": {"token": "t", "pairing_code": code}}, 45),
    ]
    for command, status in malformed:
        reply = server.command(command)
        assert reply is not None, (command, station.output()[-4000:])
        assert reply.code == status, (command, reply)
    # The code was live all along: it still pairs.
    assert server.command({"cmd": "dev.pair", "args": {"pair_code": code}}).body == b"null"

    output = station.output()
    assert output.count("Processing command: ") >= len(malformed) + 1
    leaks = [line for line in output.split("\r\n") if re.search(rf"(?<!\d){code}(?!\d)", line)]
    assert leaks == []


def test_hostile_commands_keep_nothing_and_the_station_stays_small(linked):
    server = linked.server
    station = linked.station
    assert server.wait(lambda f: f.cmd == "update", timeout=40) is not None
    pid = station.process.pid
    before = peak_memory_kib(pid)

    def timer_add(days_text):
        return (b'{"cmd": "dev.chrg.tmr.add", "args": {"start_time": 60, "stop_time": 120, "day_of_week": ['
                + days_text + b"]}}")

    def card_name(size):
        return json.dumps({"cmd": "dev.cfg.set", "args": {"rfid_card": [{"internal_id": 0, "name": "n" * size}]}})

    almost_8_mib = 8 * 1024 * 1024 - 100
    hostile = [
        # Just below the largest frame the link reads at all.
        ("8 MB of weekdays", timer_add(b"0," * (almost_8_mib // 2 - 60) + b"0"), "dev.chrg.tmr.add"),
        ("8 MB of weekdays again", timer_add(b"1," * (almost_8_mib // 2 - 60) + b"1"), "dev.chrg.tmr.add"),
        ("an 8 MB card name", card_name(almost_8_mib - 100).encode(), "dev.cfg.set"),
        # Small enough to be read, refused by what the station keeps.
        ("20000 weekdays", timer_add(b",".join([b"2"] * 20000)), "dev.chrg.tmr.add"),
        ("eight weekdays", timer_add(b"0,1,2,3,4,5,6,0"), "dev.chrg.tmr.add"),
        ("a 60 kB card name", card_name(60000).encode(), "dev.cfg.set"),
        ("a card name just within the body limit", card_name(512 * 1024 - 100).encode(), "dev.cfg.set"),
        ("20000 charging points", json.dumps({"cmd": "dev.cfg.set", "args": {"evse": [{}] * 20000}}).encode(),
         "dev.cfg.set"),
    ]
    for what, body, cmd in hostile:
        reply = server.command(body, timeout=120)
        assert reply is not None, (what, station.output()[-4000:])
        assert reply.code == 45 and reply.json["error_code"] == 41, (what, reply)

    # The link stayed up and nothing was kept.
    assert server.command({"cmd": "dev.no.such"}).code == 50
    assert len([f for f in server.frames if f.cmd == "identify"]) == 1
    assert all(len(t["day_of_week"]) <= 7 for t in json.loads((linked.wd / "evse.conf").read_text())["auth_timer"])
    for name in ("evse.conf", "rfid.conf", "evse.conf.backup", "rfid.conf.backup"):
        assert (linked.wd / name).stat().st_size < 64 * 1024, name
    after = peak_memory_kib(pid)
    if not sanitized(pid):
        # A peak, not a steady size: the largest the station ever was.
        assert after < 16 * 1024, (before, after)


def station_at_its_bounds():
    """Configuration files with every list at the station's bounds, the
    records the largest document names."""
    _, counts = largest_document.bounds()
    evse = [{"id": i + 1, "internal_id": i, "charging_current_default": 6, "charging_current_max_custom": 32,
             "charging_mode": 3, "charging_mode_default": 3, "led_zone_index": 0, "outlet_type": 1, "priority": 1,
             "last_session_start": 0, "last_session_end": 0} for i in range(counts["EVSE_MAX_COUNT"])]
    timers = [{"internal_id": i, "enable": True, "start_time": 0, "stop_time": 60, "day_of_week": [0]}
              for i in range(counts["TIMER_COUNT_MAX"])]
    readers = [{"enable": False, "led_zone_index": 0, "manufacturer": 1, "model": 1, "volume": 40, "communication": 2,
                "rs485_id": 9 + i, "internal_id": i, "serial": "/dev/ttyS0"} for i in range(counts["READER_COUNT"])]
    cards = [{"uid": f"CARD{i}", "added_at": 1700000000000, "expire_at": 0, "last_use_at": 0,
              "last_session_energy": 0, "overall_energy": 0, "name": "", "internal_id": i}
             for i in range(counts["CARD_COUNT_MAX"])]
    meters = [{"manufacturer": 2, "model": 4, "communication": 4, "usage": 1, "enable": True, "user_added": True,
               "evse_id": 1, "ip": "", "pulses_per_kwh": 1000, "rs485_id": 0, "led_zone_index": 0, "internal_id": i}
              for i in range(counts["METER_COUNT_MAX"])]
    return {"evse.conf": {"auth_timer": timers, "evse_max_count": counts["EVSE_MAX_COUNT"], "evse": evse},
            "rfid.conf": {"hardware": readers, "card": cards},
            "energymeter.conf": {"energymeter": meters}}


def test_the_largest_legitimate_document_applies_in_any_serialisation(tmp_path_factory):
    """The full document at every bound, written as a server may write it
    (indent 8, every non-ASCII character as a \\u escape), is applied and in
    force: the link's body limit admits it."""
    link = Linked(tmp_path_factory.mktemp("largest"), station_at_its_bounds())
    try:
        server = link.server
        assert server.wait(lambda f: f.cmd == "update", timeout=40) is not None, link.station.output()[-4000:]
        sent = largest_document.document()
        reply = server.command(largest_document.command(sent, indent=8, escaped=True), timeout=60)
        assert reply is not None, link.station.output()[-4000:]
        assert (reply.code, reply.body) == (1, b"null"), (reply, link.station.output()[-4000:])

        full = server.command({"cmd": "dev.data.get.full"}, timeout=60)
        assert full is not None and full.code == 1, link.station.output()[-4000:]
        held = json.loads(full.json["data"])
        config_keys = ("main_circuit_breaker_current_max", "charger_circuit_breaker_current_max", "input_phase_count",
                       "charging_strategy", "charging_current_user", "auto_authorize")
        assert {k: held["config"][k] for k in config_keys} == {k: sent["config"][k] for k in config_keys}
        evse_keys = ("enable", "charging_mode_default", "charging_mode", "charging_current_max_custom",
                     "charging_current_default", "priority")
        assert [{k: p["config"][k] for k in evse_keys} for p in held["evse"]] == [
            {k: p["config"][k] for k in evse_keys} for p in sent["evse"]]
        timer_keys = ("internal_id", "enable", "start_time", "stop_time", "day_of_week")
        assert [{k: t[k] for k in timer_keys} for t in held["timer"]] == [
            {k: t[k] for k in timer_keys} for t in sent["timer"]]
        assert held["led"] == sent["led"]
        assert [(r["config"]["enable"], r["config"]["volume"]) for r in held["rfid_reader"]] == [
            (r["config"]["enable"], r["config"]["volume"]) for r in sent["rfid_reader"]]
        assert [(c["internal_id"], c["name"], c["expire_at"]) for c in held["rfid_card"]] == [
            (c["internal_id"], c["name"], c["expire_at"]) for c in sent["rfid_card"]]
        # The addresses count in the size; whether a host name is taken as a
        # meter's address is the meter configuration's own rule.
        meter_keys = ("pulses_per_kwh", "enable")
        assert [{k: m["config"][k] for k in meter_keys} for m in held["energymeter"]] == [
            {k: m["config"][k] for k in meter_keys} for m in sent["energymeter"]]
    finally:
        link.close()

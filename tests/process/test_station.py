"""The station process from the outside: first start, start log, signals,
exit statuses, the device configuration's backup, and running on the
simulated bus."""
import json
import os
import signal
import sqlite3
import time
import sys
import textwrap

import pytest

import local_api
from station import BusSim, Station, absent_bus, peak_memory_kib, workdir


def start(tmp_path, device=None, wd=None):
    wd = wd or workdir(tmp_path)
    station = Station(str(wd), device or absent_bus(str(tmp_path)))
    return station, wd


def assert_in_order(out, steps):
    at = 0
    for step in steps:
        found = out.find(step, at)
        assert found >= 0, (step, out[at:at + 2000])
        at = found + len(step)


def stop(station, number=signal.SIGTERM):
    station.signal(number)
    return station.wait()


def test_first_start_writes_the_default_files_and_stops_on_sigterm(tmp_path):
    station, wd = start(tmp_path)
    try:
        assert station.wait_for("All services started!"), station.output()
        assert stop(station) == 0
    finally:
        station.kill()

    files = lambda name: json.loads((wd / name).read_text())
    assert files("evse.conf") == {"auth_timer": [], "evse": [], "evse_max_count": 8}
    assert files("energymeter.conf") == {"energymeter": []}
    assert files("rfid.conf") == {"card": [], "hardware": []}
    assert files("button.conf") == {"button_left": {"gpio_contact": 0, "gpio_led": 0},
                                    "button_right": {"gpio_contact": 0, "gpio_led": 0}}
    assert files("device.conf") == {
        "hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 10,
        "charger_circuit_breaker_current_max": 10, "auto_authorize": False, "charging_current_user": 10,
        "charging_stratgy": 1, "log_level_max": 1}
    # The cloud link of a station without a real configuration stays on the machine.
    assert files("cloud_stream_config.json") == {"ip": "127.0.0.1", "log_dir": "../logs", "port": 25446}
    strip = files("ledstrip.conf")["led_strip"][0]
    assert (strip["gpio_data"], strip["gpio_clk"]) == (22, 27)

    ring = (wd / "charging_report.db").read_bytes()
    assert len(ring) == 20_000_000
    assert b"\tSYSTEM_UP\t" in ring[:200] and ring[199:200] == b"\n"
    assert ring[200:400] == b"." * 199 + b"\n"
    assert files("charging_report_config.json") == {"counter": 1}
    for name in ("device.conf", "evse.conf", "energymeter.conf", "rfid.conf", "ledstrip.conf"):
        assert (wd / (name + ".backup")).exists(), name

    lines = station.lines()
    stops = [i for i, line in enumerate(lines) if line in (
        "[Warning] Terminate signal received.", "[Info] Stopping VESK service .. ",
        "[Info] Stopping sub-services .. ", "[Info] VESK service stopped.")]
    assert len(stops) == 4, station.output()
    assert stops == sorted(stops)


def test_start_log_without_a_bus_goes_on_in_order(tmp_path):
    station, _ = start(tmp_path)
    try:
        assert station.wait_for("All services started!")
        assert stop(station, signal.SIGINT) == 0
    finally:
        station.kill()
    out = station.output()
    assert out.startswith("#" * 69 + "\r\n")
    steps = ["Initializing required libraries .. [Success] ", "Starting VESK service .. ",
             "Loading LED config .. ", "Starting LED service .. ", "Loading device info .. ",
             'Device serial number: "VESK-TEST-1"', "Loading device config .. ", "Starting RS485 service .. ",
             "Using serial port: /dev/ttyS0", "[Fail] ", "[Success] ", "Loading RFID config .. ",
             "Loading energymeter config .. ", "Loading EVSE config .. ", "Starting EVSE Manager service .. ",
             "Loading button config .. ", "All services started!", "Starting HTTP service .. ", "[Success] ",
             "Starting cloud service .. ",
             'Config "cloud_stream_config.json" does not exist. Creating default config.', "[Success] ",
             "User interrupt signal received.",
             "RS485 service cannot be stopped, it is not running", "Stopping EVSE Manager service .. ",
             "Stopping LED service .. ", "Stopping HTTP service .. ", "[Success] ", "Stopping cloud service .. ",
             "[Success] ", "VESK service stopped."]
    assert_in_order(out, steps)


def test_without_config_json_the_start_fails_with_status_255(tmp_path):
    wd = workdir(tmp_path, serial=None)
    station, _ = start(tmp_path, wd=wd)
    try:
        assert station.wait(timeout=30) == 255
    finally:
        station.kill()
    out = station.output()
    assert "Loading device info .. " in out
    assert "[Error] Could not start VESK service!" in out
    # The LED worker was started and is stopped again by the failed start.
    assert "LED service cannot be stopped, it is not running" in out


def test_a_corrupt_device_conf_starts_from_its_backup(tmp_path):
    wd = workdir(tmp_path)
    good = {"hardware": "Vantel", "input_phase_count": 1, "main_circuit_breaker_current_max": 25,
            "charger_circuit_breaker_current_max": 20, "auto_authorize": True, "charging_current_user": 13,
            "charging_stratgy": 2, "log_level_max": 1}
    (wd / "device.conf").write_text('{"hardware": "Van')
    (wd / "device.conf.backup").write_text(json.dumps(good))
    station, _ = start(tmp_path, wd=wd)
    try:
        assert station.wait_for("All services started!"), station.output()
        assert stop(station) == 0
    finally:
        station.kill()
    assert json.loads((wd / "device.conf").read_text()) == good


def test_two_signals_stop_once(tmp_path):
    station, _ = start(tmp_path)
    try:
        assert station.wait_for("All services started!")
        station.signal(signal.SIGTERM)
        station.signal(signal.SIGINT)
        assert station.wait() == 0
    finally:
        station.kill()
    assert station.output().count("VESK service stopped.") == 1


def test_on_the_simulated_bus_both_boards_come_up(tmp_path):
    bus = BusSim()
    wd = workdir(tmp_path)
    (wd / "evse.conf").write_text(json.dumps({"auth_timer": [], "evse_max_count": 8, "evse": [
        {"id": board, "internal_id": board - 1, "charging_current_default": 16, "charging_current_max_custom": 32,
         "charging_mode": 3, "charging_mode_default": 3, "led_zone_index": 0, "outlet_type": 1, "priority": 1}
        for board in (1, 2)]}))
    station, _ = start(tmp_path, device=bus.path, wd=wd)
    try:
        assert station.wait_for("All services started!"), station.output()
        out = station.output()
        assert "Ignoring serial open error" not in out
        # Both boards are brought up and polled.
        for board in (1, 2):
            deadline = 30
            while deadline and int(bus.send(f"count {board}").split()[1]) < 5:
                station.wait_for("\x00", timeout=1)
                deadline -= 1
            assert deadline, (board, station.output())
        assert stop(station) == 0
        assert "Stopping RS485 service .. [" in station.output()
    finally:
        station.kill()
        bus.close()


def test_a_cloud_config_of_the_wrong_type_fails_the_start_and_stops_what_started(tmp_path):
    wd = workdir(tmp_path)
    (wd / "cloud_stream_config.json").write_text('{"ip": 5, "port": 25446, "log_dir": "../logs"}')
    station, _ = start(tmp_path, wd=wd)
    try:
        assert station.wait(timeout=30) == 255
    finally:
        station.kill()
    out = station.output()
    steps = ["All services started!", "Starting HTTP service .. ", "Starting cloud service .. ",
             "[Fail] Could not load cloud stream config", "[Error] Could not start VESK service!",
             "HTTP service cannot be stopped, it is not running",
             "Cloud service cannot be stopped, it is not running"]
    assert_in_order(out, steps)
    # The file of the installer stays as it was.
    assert json.loads((wd / "cloud_stream_config.json").read_text())["ip"] == 5


@pytest.mark.skipif(any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS")),
                    reason="a sanitizer's shadow memory is no measure of the station's own")
def test_a_meter_reply_of_400_mib_is_cut_off_and_the_station_stays_small(tmp_path):
    wd = workdir(tmp_path)
    (wd / "energymeter.conf").write_text(json.dumps({"energymeter": [
        {"manufacturer": 3, "model": 3, "communication": 1, "usage": 2, "enable": True, "user_added": False,
         "evse_id": 0, "ip": "127.0.0.2", "pulses_per_kwh": 1000, "rs485_id": 0, "led_zone_index": 0,
         "internal_id": 0}]}))
    station = Station(str(wd), absent_bus(str(tmp_path)),
                      meter_args=f"--host 127.0.0.2 --port 80 --scenario huge --size {400 << 20}")
    try:
        assert station.wait_for("All services started!"), station.output()
        # Two polls, each refused once its reply passed the bound, the station
        # small all the while.
        refused = "[Exception] [shelly_3em.cpp] reply longer than 65536 bytes"
        deadline = time.monotonic() + 60
        while station.output().count(refused) < 2 and time.monotonic() < deadline and station.process.poll() is None:
            assert peak_memory_kib(station.process.pid) < 16 * 1024
            time.sleep(0.2)
        assert station.output().count(refused) >= 2, station.output()[-3000:]
        assert peak_memory_kib(station.process.pid) < 16 * 1024
        assert "Energymeter ONLINE" not in station.output()
        assert stop(station) == 0
    finally:
        station.kill()


# Runs the station with its standard output on a pipe whose one reader passes
# on the first lines and then goes away, as `vesk_service | head -n 2` does.
READER_LEAVES = textwrap.dedent("""
    import os, signal, sys
    read, write = os.pipe()
    if os.fork() == 0:
        os.close(write)
        lines = os.fdopen(read, "rb")
        for _ in range(2):
            sys.stdout.buffer.write(lines.readline())
        sys.stdout.flush()
        os._exit(0)
    os.close(read)
    os.dup2(write, 1)
    os.close(write)
    # The shell's default, which this interpreter had set aside.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
""")


def test_the_station_runs_on_when_its_log_reader_goes_away(tmp_path):
    wd = workdir(tmp_path)
    station = Station(str(wd), absent_bus(str(tmp_path)), wrapper=(sys.executable, "-c", READER_LEAVES))
    try:
        # Every line after the reader left is lost; the station is not.
        assert local_api.wait_listening(station), station.output()
        assert local_api.post(station, "/public/device/config/get").status == 1
        assert stop(station) == 0
    finally:
        station.kill()
    assert station.output().count("\r\n") == 2

"""The fake network meter as a program of its own, as the whole-process tests
run it: on a free loopback port, and on port 80 of 127.0.0.2 inside a private
network namespace."""
import json
import os
import shutil
import subprocess
import urllib.error
import urllib.request

import pytest

PROGRAM = os.environ.get("VESK_FAKE_METER", "vesk_fake_meter")


def start(*args, wrapper=()):
    process = subprocess.Popen([*wrapper, PROGRAM, *args], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    assert line.startswith("listening on "), line
    host, port = line.split()[-1].rsplit(":", 1)
    return process, host, int(port)


def stop(process):
    process.terminate()
    assert process.wait(timeout=30) == 0


def status(host, port):
    try:
        with urllib.request.urlopen(f"http://{host}:{port}/status", timeout=30) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def test_good_reply_with_the_given_values():
    process, host, port = start("--port", "0", "--current", "10.25", "--total-power", "7000")
    try:
        code, body = status(host, port)
        assert code == 200
        reply = json.loads(body)
        assert [phase["current"] for phase in reply["emeters"]] == [10.25] * 3
        assert [phase["voltage"] for phase in reply["emeters"]] == [230.5] * 3
        assert reply["total_power"] == 7000
    finally:
        stop(process)


@pytest.mark.parametrize("scenario,phases", [("two-phases", 2), ("four-phases", 4)])
def test_phase_count_scenarios(scenario, phases):
    process, host, port = start("--port", "0", "--scenario", scenario)
    try:
        code, body = status(host, port)
        assert code == 200
        assert len(json.loads(body)["emeters"]) == phases
    finally:
        stop(process)


def test_not_found_answers_html():
    process, host, port = start("--port", "0", "--scenario", "not-found")
    try:
        code, body = status(host, port)
        assert code == 404
        assert body.startswith("<html>")
    finally:
        stop(process)


def test_huge_sends_the_reading_then_blanks_up_to_the_size():
    process, host, port = start("--port", "0", "--scenario", "huge", "--size", "100000")
    try:
        code, body = status(host, port)
        assert code == 200
        assert len(body) == 100000
        reading = body.rstrip(" ")
        assert len(json.loads(reading)["emeters"]) == 3
        assert len(reading) < 1000
    finally:
        stop(process)


def test_drip_sends_the_whole_reading_a_byte_at_a_time():
    process, host, port = start("--port", "0", "--scenario", "drip", "--drip-ms", "1")
    try:
        with urllib.request.urlopen(f"http://{host}:{port}/status", timeout=30) as reply:
            parts = []
            while True:
                part = reply.read1(4096)
                if not part:
                    break
                parts.append(part)
        assert len(json.loads(b"".join(parts))["emeters"]) == 3
        assert len(parts) > 10, "the body came in one piece"
    finally:
        stop(process)


@pytest.mark.parametrize("option,value", [("--size", "0"), ("--size", "many"), ("--drip-ms", "0")])
def test_a_bad_stream_option_is_refused(option, value):
    result = subprocess.run([PROGRAM, "--scenario", "huge", option, value], capture_output=True, text=True)
    assert result.returncode == 2


def test_unknown_scenario_is_refused():
    result = subprocess.run([PROGRAM, "--scenario", "chatty"], capture_output=True, text=True)
    assert result.returncode == 2
    assert "silent" in result.stderr


NAMESPACE_SCRIPT = """
import subprocess, sys, urllib.request
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
meter = subprocess.Popen([sys.argv[1], "--host", "127.0.0.2", "--port", "80"], stdout=subprocess.PIPE, text=True)
print(meter.stdout.readline().strip())
print(urllib.request.urlopen("http://127.0.0.2:80/status", timeout=30).read().decode())
meter.terminate()
sys.exit(meter.wait(timeout=30))
"""


@pytest.mark.skipif(shutil.which("unshare") is None or shutil.which("ip") is None,
                    reason="needs unshare and ip")
def test_port_80_of_its_own_address_in_a_private_network_namespace():
    result = subprocess.run(["unshare", "-n", "/usr/bin/python3", "-c", NAMESPACE_SCRIPT, PROGRAM],
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0 and "Operation not permitted" in result.stderr:
        pytest.skip("no permission for a network namespace")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "listening on 127.0.0.2:80"
    assert len(json.loads(lines[1])["emeters"]) == 3

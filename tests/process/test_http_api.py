"""The local HTTP API of the real station process, from a plain HTTP client
inside the station's own network namespace: one table per route family,
malformed requests against every parsed route, charging by session token
with the bus simulator and a display service, a port already taken."""
import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.parse

import pytest

import local_api
from local_api import many_values, post_raw
from station import (BusSim, Station, absent_bus, peak_memory_kib, resident_kib, sanitized, station_files, wait_until,
                     workdir)

NOT_FOUND = '{\n    "status": 9\n}'


def reply(status):
    return '{\n    "status": %d\n}' % status


def http(station, path, body="", method="POST", host=None, body_file=None):
    """One request from inside the station's network namespace: (HTTP
    status, reply text)."""
    command = ["nsenter", "-t", str(station.process.pid), "-n", "curl", "-s", "-X", method, "-H", "Expect:",
               "-o", "-", "-w", "\n%{http_code}", "--max-time", "20"]
    if host is not None:
        command += ["-H", "Host: " + host]
    if body_file is not None:
        command += ["--data-binary", "@" + body_file]
    elif method == "POST":
        command += ["--data-binary", "@-"]
    command.append("http://127.0.0.1:25430" + path)
    done = subprocess.run(command, input=body.encode(), stdout=subprocess.PIPE, timeout=30)
    text, _, code = done.stdout.decode().rpartition("\n")
    return int(code), text


def call(station, path, body=""):
    status, text = http(station, path, body)
    assert status == 200, (path, status, text)
    return json.loads(text)


def wait_listening(station):
    assert station.wait_for("All services started!"), station.output()[-4000:]
    end = time.monotonic() + 20
    while time.monotonic() < end:
        try:
            if http(station, "/device/status/get")[0] == 200:
                return
        except (ValueError, subprocess.TimeoutExpired):
            pass
        time.sleep(0.1)
    raise AssertionError("the API never answered: " + station.output()[-4000:])


def stop(station):
    station.signal(signal.SIGTERM)
    return station.wait()


@pytest.fixture
def absent(tmp_path):
    wd = workdir(tmp_path)
    station = Station(str(wd), absent_bus(str(tmp_path)))
    try:
        wait_listening(station)
        yield station, wd
    finally:
        station.kill()


def test_device_routes_answer_change_save_and_keep_across_a_restart(tmp_path):
    wd = workdir(tmp_path)
    bus = BusSim()
    station_files(wd, boards=(1, 2))
    station = Station(str(wd), bus.path)
    try:
        wait_listening(station)
        table = [
            # path, body, reply text (None: checked below)
            ("/public/device/config/get", "", '{\n    "data": {\n        "auto_authorize": false,\n'
             '        "charging_current_user": 10,\n        "charging_strategy": 1\n    },\n    "status": 1\n}'),
            ("/public/device/config/set",
             '{"args": {"charging_strategy": 2, "charging_current_user": 16, "auto_authorize": true}}', reply(1)),
            ("/private/device/config/set",
             '{"args": {"charger_circuit_breaker_current_max": 16, "main_circuit_breaker_current_max": 25,'
             ' "input_phase_count": 3, "hw_type": 2}}', reply(1)),
            ("/public/device/config/get", "", '{\n    "data": {\n        "auto_authorize": true,\n'
             '        "charging_current_user": 16,\n        "charging_strategy": 2\n    },\n    "status": 1\n}'),
            ("/private/device/config/get", "", '{\n    "data": {\n'
             '        "charger_circuit_breaker_current_max": 16,\n        "hw_type": 2,\n'
             '        "input_phase_count": 3,\n        "main_circuit_breaker_current_max": 25\n    },\n'
             '    "status": 1\n}'),
            ("/public/pairing/stop", "", reply(1)),
            ("/public/pairing/status", "", '{\n    "data": {\n        "pairing_code": "      ",\n'
             '        "status": 4\n    },\n    "status": 1\n}'),
        ]
        for path, body, expected in table:
            status, text = http(station, path, body)
            assert (status, text) == (200, expected), (path, body)

        conf = json.loads((wd / "device.conf").read_text())
        assert conf["charging_stratgy"] == 2 and "charging_strategy" not in conf
        assert (conf["hardware"], conf["charger_circuit_breaker_current_max"]) == ("Quill", 16)

        # Both points have come up by now: two sockets on a Quill.
        end = time.monotonic() + 20
        while call(station, "/device/info/get")["data"]["charging_current_max"] == 0 and time.monotonic() < end:
            time.sleep(0.2)
        info = call(station, "/device/info/get")["data"]
        assert info["hw_config"] == "QLL2Z"
        assert info["fw_version"] == "1.0.0" and info["charging_strategy_list"] == [3]
        assert (info["rfid_card_max_count"], info["timer_max_count"]) == (100, 32)
        assert info["charging_current_max"] > info["charging_current_min"] > 0

        started = call(station, "/public/pairing/start")["data"]["pairing_code"]
        assert len(started) == 6 and started.isdigit()
        assert call(station, "/public/pairing/status")["data"] == {"pairing_code": started, "status": 6}
        assert stop(station) == 0
    finally:
        station.kill()
        bus.close()
    # The code went to the app, never to the log.
    assert started not in station.output()
    assert '"pairing_code": "******"' in station.output()

    again = Station(str(wd), absent_bus(str(tmp_path)))
    try:
        wait_listening(again)
        assert call(again, "/public/device/config/get")["data"] == {
            "auto_authorize": True, "charging_current_user": 16, "charging_strategy": 2}
        assert call(again, "/private/device/config/get")["data"]["hw_type"] == 2
        assert stop(again) == 0
    finally:
        again.kill()


PARSED = ["/public/device/config/set", "/private/device/config/set", "/public/device/charging/tryauth",
          "/public/device/charging/deauth"]
MALFORMED = ["", "not json", "[1]", "null", "5", '{"args": 5}', '{"args": []}', "{}", '{"args": {}}',
             '{"args": {"token": 12, "charging_strategy": "1", "charging_current_user": null, "auto_authorize": 1,'
             ' "charger_circuit_breaker_current_max": [1], "main_circuit_breaker_current_max": {},'
             ' "input_phase_count": true, "hw_type": 99}}',
             '{"args": ' + "[" * 80 + "]" * 80 + "}"]


def state(station, wd):
    return (call(station, "/public/device/config/get"), call(station, "/private/device/config/get"),
            (wd / "device.conf").read_text())


def test_malformed_requests_answer_nine_and_change_nothing(absent, tmp_path):
    station, wd = absent
    before = state(station, wd)
    for path in PARSED:
        for body in MALFORMED:
            assert http(station, path, body) == (200, reply(9)), (path, body)
    # A hardware type without a name is refused whole.
    assert http(station, "/private/device/config/set",
                '{"args": {"charger_circuit_breaker_current_max": 63, "main_circuit_breaker_current_max": 63,'
                ' "input_phase_count": 1, "hw_type": 7}}') == (200, reply(9))
    assert state(station, wd) == before

    for method, path, host in [("POST", "/no/route", None), ("GET", "/device/info/get", None),
                               ("OPTIONS", "/device/info/get", None), ("POST", "/Device/Info/Get", None),
                               ("POST", "/device/info/get/", None), ("POST", "/public/device/status/get", None),
                               ("POST", "/device/info/get", "rebound.example:25430"),
                               ("POST", "/device/info/get", "evil.example")]:
        assert http(station, path, method=method, host=host) == (404, NOT_FOUND), (method, path, host)
    assert http(station, "/device/info/get", host="localhost:25430")[0] == 200

    big = tmp_path / "big"
    big.write_bytes(b" " * (9 * 1024 * 1024))
    assert http(station, "/public/device/config/set", body_file=str(big)) == (413, NOT_FOUND)

    assert state(station, wd) == before
    assert station.process.poll() is None
    assert stop(station) == 0


DISPLAY = textwrap.dedent("""
    import http.server, sys
    out = open(sys.argv[1], "a")
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            out.write(self.path + " " + body.decode() + "\\n"); out.flush()
            self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
        def log_message(self, *args):
            pass
    http.server.HTTPServer(("127.0.0.1", 5006), Handler).serve_forever()
""")


def test_a_session_token_authorizes_the_one_ready_point(tmp_path):
    wd = workdir(tmp_path)
    bus = BusSim()
    station_files(wd, boards=(1,))
    station = Station(str(wd), bus.path)
    notices = tmp_path / "display"
    notices.write_text("")
    display = None
    try:
        wait_listening(station)
        display = subprocess.Popen(["nsenter", "-t", str(station.process.pid), "-n", sys.executable, "-c", DISPLAY,
                                    str(notices)])
        # Nobody is plugged in yet.
        assert http(station, "/public/device/charging/tryauth", '{"args": {"token": "sess-A"}}') == (200, reply(32))
        assert bus.send("plug 1") == "ok"
        end = time.monotonic() + 20
        result = None
        while time.monotonic() < end:
            result = http(station, "/public/device/charging/tryauth",
                          '{"args": {"token": "sess-A", "authorized_by": 2}}')
            if result != (200, reply(32)):
                break
            time.sleep(0.3)
        before = len(station.output())
        assert result == (200, reply(1)), station.output()[-4000:]
        # The board is told with its next control request, the display service with its notice.
        end = time.monotonic() + 20
        while "Charging Authorized - 3" not in station.output()[before:] and time.monotonic() < end:
            time.sleep(0.2)
        assert "Charging Authorized - 3" in station.output()[before:], station.output()[-4000:]
        end = time.monotonic() + 20
        while "/auth" not in notices.read_text() and time.monotonic() < end:
            time.sleep(0.2)
        assert "/auth" in notices.read_text()
        # Authorized already: no longer ready.
        assert http(station, "/public/device/charging/tryauth", '{"args": {"token": "sess-B"}}') == (200, reply(32))
        assert http(station, "/public/device/charging/deauth", '{"args": {"token": "SESS-A"}}') == (200, reply(32))
        assert http(station, "/public/device/charging/deauth", '{"args": {"token": "sess-A"}}') == (200, reply(1))
        assert http(station, "/public/device/charging/deauth", '{"args": {"token": "sess-A"}}') == (200, reply(32))
        assert stop(station) == 0
    finally:
        if display is not None:
            display.terminate()
            display.wait(timeout=10)
        station.kill()
        bus.close()


TAKE_PORT = textwrap.dedent("""
    import os, socket, sys
    taken = socket.socket()
    taken.bind(("127.0.0.1", 25430))
    taken.listen(1)
    os.set_inheritable(taken.fileno(), True)
    os.execv(sys.argv[1], sys.argv[1:])
""")


def test_a_port_already_taken_leaves_the_station_running_without_its_api(tmp_path):
    wd = workdir(tmp_path)
    station = Station(str(wd), absent_bus(str(tmp_path)), wrapper=(sys.executable, "-c", TAKE_PORT))
    try:
        assert station.wait_for("All services started!"), station.output()
        assert station.wait_for("HTTP server stopped."), station.output()[-4000:]
        time.sleep(1.0)
        assert station.process.poll() is None
        assert stop(station) == 0
    finally:
        station.kill()
    lines = station.lines()
    could_not = [i for i, line in enumerate(lines) if line.endswith("[Error] HTTP server could not be started.")]
    stopped = [i for i, line in enumerate(lines) if line.endswith("[Warning] HTTP server stopped.")]
    assert len(could_not) == 1 and len(stopped) == 1 and could_not[0] < stopped[0]
    assert any(line.endswith("HTTP service cannot be stopped, it is not running") for line in lines)


def test_a_second_station_finds_the_port_taken_and_runs_on_without_its_api(tmp_path):
    first = Station(str(workdir(tmp_path)), absent_bus(str(tmp_path)))
    second = None
    try:
        wait_listening(first)
        # The second station in the first one's network namespace.
        second = Station(str(workdir(tmp_path)), absent_bus(str(tmp_path)),
                         wrapper=("nsenter", "-t", str(first.process.pid), "-n"))
        assert second.wait_for("All services started!"), second.output()[-4000:]
        assert second.wait_for("HTTP server stopped."), second.output()[-4000:]
        for _ in range(20):
            assert http(first, "/device/status/get")[0] == 200
        assert first.output().count("Path: /device/status/get") >= 3 * 20
        assert "HTTP service received following request" not in second.output()
        assert second.process.poll() is None
        assert stop(second) == 0
        assert stop(first) == 0
    finally:
        first.kill()
        if second is not None:
            second.kill()
    lines = second.lines()
    could_not = [i for i, line in enumerate(lines) if line.endswith("[Error] HTTP server could not be started.")]
    stopped = [i for i, line in enumerate(lines) if line.endswith("[Warning] HTTP server stopped.")]
    assert len(could_not) == 1 and len(stopped) == 1 and could_not[0] < stopped[0]


SET_13 = b'{"args": {"charging_strategy": 2, "charging_current_user": 13, "auto_authorize": true}}'


def send_body(station, framing, size):
    """A set request whose body, `size` bytes with padding, is sent chunked or
    without a length up to the end of the connection; the reply's HTTP status,
    or None when the station ended the connection before answering."""
    head = b"POST /public/device/config/set HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    head += b"Transfer-Encoding: chunked\r\n\r\n" if framing == "chunked" else b"\r\n"
    connection = local_api.connect(station)[0]
    piece = b" " * 65536
    try:
        connection.sendall(head)
        sent = 0
        while sent < size:
            data = SET_13 if sent == 0 else piece[:min(len(piece), size - sent)]
            connection.sendall(b"%x\r\n%s\r\n" % (len(data), data) if framing == "chunked" else data)
            sent += len(data)
        connection.sendall(b"0\r\n\r\n" if framing == "chunked" else b"")
        if framing != "chunked":
            connection.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    try:
        return local_api.reply_status(connection)
    finally:
        connection.close()


def test_a_body_over_eight_mebibytes_is_refused_however_framed_without_being_held(absent):
    station, wd = absent
    before = state(station, wd)
    peak = peak_memory_kib(station.process.pid)
    assert send_body(station, "chunked", 9 * 1024 * 1024) == 413
    # Without a length or chunks a request has no body (its route answers 9);
    # what follows is no part of it, nor a request.
    assert send_body(station, "to the end", 9 * 1024 * 1024) == 200
    assert send_body(station, "chunked", 200 * 1024 * 1024) in (413, None)
    assert sanitized(station.process.pid) or peak_memory_kib(station.process.pid) - peak < 16 * 1024
    assert state(station, wd) == before
    assert stop(station) == 0


def test_a_request_is_answered_while_many_idle_connections_are_held(absent):
    station, _ = absent
    held = local_api.connect(station, 200)
    try:
        assert http(station, "/device/status/get")[0] == 200
    finally:
        for connection in held:
            connection.close()
    assert stop(station) == 0


BODY_BOUND = 1024 * 1024


def test_hostile_bodies_of_many_values_leave_the_station_small(absent):
    station, wd = absent
    pid = station.process.pid
    before = state(station, wd)
    cards = call(station, "/rfid/card/list")
    lists = [("/rfid/card/add", b'{"args":{"expire_at":0,"rfid":['),
             ("/private/evse/config/set", b'{"args":{"evse":['),
             ("/private/energymeter/config/set", b'{"args":{"energymeter":['),
             ("/private/led/config/set", b'{"args":{"led_strip":[],"led_zone":[')]
    # Where it was: after each route has refused one small list of the kind.
    for path, prefix in lists:
        assert post_raw(station, path, many_values(prefix, 300)) == 200
    resident = resident_kib(pid)
    answered = []
    for path, prefix in lists:
        # Far beyond the body bound, and just within it.
        for size, answers in ((8 * 1024 * 1024, (413, None)), (BODY_BOUND - 64, (200,))):
            body = many_values(prefix, size)
            for count in (1, 8):
                with concurrent.futures.ThreadPoolExecutor(count) as pool:
                    statuses = list(pool.map(lambda _: post_raw(station, path, body), range(count)))
                answered.append((path, size, count, statuses, answers))
    assert station.process.poll() is None
    # A sanitizer's own memory is no measure of the station's.
    if not sanitized(pid):
        peak = peak_memory_kib(pid)
        assert peak < 64 * 1024, peak
        # Once the request threads have ended their log lines.
        assert wait_until(lambda: resident_kib(pid) - resident < 2 * 1024, 10), (resident, resident_kib(pid))
    for path, size, count, statuses, answers in answered:
        assert all(status in answers for status in statuses), (path, size, count, statuses)
    assert state(station, wd) == before
    assert call(station, "/rfid/card/list") == cards
    assert stop(station) == 0


def test_loopback_names_are_served_and_texts_with_a_nul_refused(absent):
    station, wd = absent
    assert call(station, "/rfid/card/add", '{"args": {"expire_at": 0, "rfid": ["CAFE01"]}}')["status"] == 1
    # Cut at its NUL it would fit the name's bound, and be kept as "a".
    name = "a\\u0000" + "b" * 71
    edit = '{"args": {"uid": "CAFE01", "expire_at": 5, "name": "%s"}}' % name
    assert call(station, "/rfid/card/edit", edit)["status"] == 9
    add = '{"args": {"expire_at": 0, "rfid": ["CAFE\\u000002"]}}'
    assert call(station, "/rfid/card/add", add)["status"] == 9
    cards = call(station, "/rfid/card/list")["data"]["rfid"]
    assert [(card["uid"], card["name"], card["expire_at"]) for card in cards] == [("CAFE01", "", 0)]

    for host in ("[::1]", "[::1]:25430", "localhost", "127.0.0.1:25430"):
        assert http(station, "/device/info/get", host=host)[0] == 200, host
    assert http(station, "/device/info/get", host="[::1]:80") == (404, NOT_FOUND)
    assert stop(station) == 0


def test_a_decoded_path_is_logged_with_the_bytes_a_log_cannot_show_escaped(absent):
    station, _ = absent
    # A NUL that would cut the path short, a line end that would start a
    # line of its own, and a backslash that would read as an escape.
    assert post_raw(station, "/device/status/get%00%0D%0A[Error]%20forged%5Cx41", b"") == 404
    shown = "Request: /device/status/get\\x00\\x0D\\x0A[Error] forged\\\\x41 NOT processed"
    assert station.wait_for(shown), station.output()[-4000:]
    assert "\n[Error] forged" not in station.output().replace("\r\n", "\n")
    assert stop(station) == 0


# Each kind of byte a terminal or a reader of lines acts on, and text beside
# them: (what, the bytes, as a path's lines show them, as a body's line shows
# them). A body keeps its line breaks, its tabs and its backslashes.
ACTED_ON = [
    ("escape sequences", b"\x1b[2J\x1b]0;title\x07", rb"\x1B[2J\x1B]0;title\x07", rb"\x1B[2J\x1B]0;title\x07"),
    ("next line", b"\xc2\x85", rb"\xC2\x85", rb"\xC2\x85"),
    ("8-bit CSI", b"\xc2\x9b" b"2J", rb"\xC2\x9B" b"2J", rb"\xC2\x9B" b"2J"),
    ("line separator", b"\xe2\x80\xa8", rb"\xE2\x80\xA8", rb"\xE2\x80\xA8"),
    ("right-to-left override", b"\xe2\x80\xae", rb"\xE2\x80\xAE", rb"\xE2\x80\xAE"),
    ("DEL", b"\x7f", rb"\x7F", rb"\x7F"),
    ("NUL", b"\x00", rb"\x00", rb"\x00"),
    ("not UTF-8", b"\xff\xc3(", rb"\xFF\xC3(", rb"\xFF\xC3("),
    ("CR LF", b"\r\n", rb"\x0D\x0A", b"\r\n"),
    ("TAB", b"\t", rb"\x09", b"\t"),
    ("backslash", b"\\", b"\\\\", b"\\"),
    ("letter", "\u00e9".encode(), "\u00e9".encode(), "\u00e9".encode()),
]

# What the log may hold besides text: its own line ends and colours, and a
# body's line breaks and tabs.
LOG_COLOUR = re.compile(rb"\x1b\[[0-9;]*m")
ACTED_ON_TEXT = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")


def log_text(station):
    """The station's output as text without its colours; every byte of it
    must be UTF-8."""
    raw = LOG_COLOUR.sub(b"", station.raw_output())
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise AssertionError("the log holds bytes that are not UTF-8: %r" % raw[error.start - 60:error.end + 20])


def log_settled(station):
    """Waits until the log holds every line of the requests answered so far:
    those of one more request, answered 404, come after them."""
    assert post_raw(station, "/log-settled", b"") == 404
    assert wait_until(lambda: station.raw_output().count(b"] Path: /log-settled\r\n") == 3), \
        station.raw_output()[-4000:]


def test_paths_and_bodies_are_logged_without_a_byte_a_terminal_acts_on(absent):
    station, _ = absent
    for index, (what, data, _, _) in enumerate(ACTED_ON):
        path = "/shown-%d-%s-end" % (index, urllib.parse.quote(data, safe=""))
        assert post_raw(station, path, b"{shown-%d:%s:end}" % (index, data)) == 404, what
    # A line end that readers of Unicode text take, and a forged line
    # behind it.
    assert post_raw(station, "/q%C2%85%5BError%5D%20Card%20ADBEEF%20rejected", b"{}") == 404
    log_settled(station)

    raw = station.raw_output()
    wrong = []
    for index, (what, _, in_path, in_body) in enumerate(ACTED_ON):
        path = b"/shown-%d-%s-end" % (index, in_path)
        lines = {
            "path": (b"] Path: " + path + b"\r\n", 3),
            "not processed": (b"] Request: " + path + b" NOT processed\r\n", 1),
            "body": (b"] Body: {shown-%d:%s:end}\r\n" % (index, in_body), 1),
        }
        for line, (expected, count) in lines.items():
            if raw.count(expected) != count:
                wrong.append((what, line, expected))
    assert wrong == [], wrong

    text = log_text(station)
    forged = [line for line in text.splitlines() if "Card ADBEEF" in line]
    assert len(forged) == 4 and all(line.endswith(("] Path: /q\\xC2\\x85[Error] Card ADBEEF rejected",
                                                   "] Request: /q\\xC2\\x85[Error] Card ADBEEF rejected NOT processed"))
                                    for line in forged), forged
    assert ACTED_ON_TEXT.findall(text) == []
    assert stop(station) == 0


def test_a_stored_name_comes_back_whole_and_is_logged_escaped(absent):
    station, _ = absent
    assert call(station, "/rfid/card/add", '{"args": {"expire_at": 0, "rfid": ["CAFE01"]}}')["status"] == 1
    # Raw in the JSON text where JSON lets it be, escaped where it must be.
    name = "N\u0085[Error] x\x7f\u202ey\u2028z\u009b"
    edit = ('{"args": {"uid": "CAFE01", "expire_at": 0, "name": "%s\\u0007\\u009b"}}' % name).encode()
    assert post_raw(station, "/rfid/card/edit", edit) == 200
    stored = name + "\x07\u009b"
    assert [card["name"] for card in call(station, "/rfid/card/list")["data"]["rfid"]] == [stored]
    log_settled(station)

    shown = rb"N\xC2\x85[Error] x\x7F\xE2\x80\xAEy\xE2\x80\xA8z\xC2\x9B"
    request = b'] Body: {"args": {"uid": "CAFE01", "expire_at": 0, "name": "' + shown + rb'\u0007\u009b"}}' + b"\r\n"
    reply = b'        "name": "' + shown + rb'\u0007' + rb'\xC2\x9B' + b'",\n'
    raw = station.raw_output()
    assert (request in raw, reply in raw) == (True, True), raw[raw.find(b"Path: /rfid/card/edit"):]
    assert ACTED_ON_TEXT.findall(log_text(station)) == []
    assert stop(station) == 0


# The longest request line the station reads, its CR LF included; a longer
# one is answered 414, whatever its method.
REQUEST_LINE_MAX = 8192


def request_line_status(station, method, target):
    def ask():
        with socket.create_connection(("127.0.0.1", local_api.PORT), timeout=20) as connection:
            connection.sendall(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
                               % (method.encode(), target.encode()))
            return local_api.reply_status(connection)
    return local_api._in_namespace(station.process.pid, ask)


def test_the_request_line_bound_holds_the_longest_target_each_method_may_send(absent):
    station, _ = absent
    wrong = []
    # The target that fills the line: the method, two blanks, the version
    # and CR LF take the rest. 8,176 bytes for POST.
    for method, fits in (("POST", 200), ("GET", 404), ("OPTIONS", 404)):
        longest = REQUEST_LINE_MAX - len(method) - len(" HTTP/1.1\r\n") - 1
        for length, expected in ((longest - 1, fits), (longest, fits), (longest + 1, 414), (longest + 16, 414)):
            target = "/device/status/get?" + "a" * (length - len("/device/status/get?"))
            status = request_line_status(station, method, target)
            if status != expected:
                wrong.append((method, length, status, expected))
    assert wrong == [], wrong
    assert stop(station) == 0

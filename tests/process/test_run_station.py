"""scripts/run-station.sh as a new user runs it, each run in a network
namespace of its own so that its fixed port 127.0.0.1:25430 is nobody
else's."""
import json
import os
import pathlib
import re
import signal
import subprocess

import pytest

from station import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "run-station.sh"
SERVICE = os.environ.get("VESK_SERVICE", "")
# The build that holds the station binary under test.
BUILD = str(pathlib.Path(SERVICE).resolve().parents[1]) if SERVICE else str(ROOT / "build")


def run_script(directory, before="", log=None):
    """Runs the script in a network namespace of its own, after the shell
    text `before` (run in that namespace too); returns the process, started
    in a session of its own. Its output goes to pipes, or to the file `log`
    for a station that runs on: its log would fill a pipe nobody reads and
    stall it."""
    env = dict(os.environ, VESK_BUILD_DIR=BUILD)
    command = ["unshare", "-n", "sh", "-c", "ip link set lo up || exit 1\n" + before + '\nexec "$@"', "sh",
               str(SCRIPT), str(directory)]
    output = open(log, "w") if log else subprocess.PIPE
    try:
        return subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT if log else output,
                                text=True, start_new_session=True)
    finally:
        if log:
            output.close()


def end(process):
    """Ends the script's session: the script, and what it left running."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


# Another program holds the port, as a second station's neighbour would.
HOLDER = ("/usr/bin/python3 -c 'import socket, time; s = socket.socket(); "
          "s.bind((\"127.0.0.1\", 25430)); s.listen(); print(\"held\", flush=True); time.sleep(600)' "
          "> holder.out 2>&1 & "
          "while ! grep -q held holder.out 2>/dev/null; do sleep 0.05; done;")


@pytest.mark.parametrize("name,there", [
    ("station", []),
    ("new/station", []),
    ("station", ["notes.txt"]),
])
def test_a_run_refused_because_the_port_is_taken_leaves_nothing_behind(tmp_path, name, there):
    directory = tmp_path / name
    for file in there:
        directory.mkdir(parents=True, exist_ok=True)
        (directory / file).write_text("the user's own\n")
    # The holder's files lie beside the station's directory, never in it.
    process = run_script(directory, before="cd " + str(tmp_path) + "\n" + HOLDER)
    try:
        out, err = process.communicate(timeout=600)
    finally:
        end(process)
    assert process.returncode == 1, (out, err)
    assert "127.0.0.1:25430 is already taken" in err, err
    # Refused before anything started: no station, no simulated line, and
    # nothing made on the way: no directory, no lock.
    assert "station PID" not in out, out
    if there:
        assert sorted(p.name for p in directory.iterdir()) == there
    else:
        assert not (tmp_path / name.split("/")[0]).exists()


def start_station(directory, log):
    """The script run on, once its station answers and both boards and the
    reader are on the line; returns the script's process and the station's PID."""
    process = run_script(directory, log=log)
    pid_file = directory / "station.pid"
    assert wait_until(lambda: pid_file.exists() and pid_file.read_text().strip() != "", timeout=600), \
        log.read_text()[-3000:]
    pid = pid_file.read_text().strip()
    points = "curl -s -X POST -d '{}' http://127.0.0.1:25430/public/evse/status/get"
    reader = "curl -s -X POST -d '{}' http://127.0.0.1:25430/rfid/status/get"

    def answer(command):
        return subprocess.run(["nsenter", "-t", pid, "-n", "sh", "-c", command], capture_output=True, text=True,
                              timeout=30).stdout
    assert wait_until(lambda: answer(points).count('"socket_state": 4') == 2, timeout=60), log.read_text()[-3000:]
    assert wait_until(lambda: '"connection_status": 2' in answer(reader), timeout=60), log.read_text()[-3000:]
    return process, pid


@pytest.mark.parametrize("signal_number,to", [
    pytest.param(signal.SIGINT, "group", id="ctrl-c"),
    pytest.param(signal.SIGTERM, "group", id="sigterm-to-the-group"),
    pytest.param(signal.SIGTERM, "script", id="sigterm-to-the-script"),
    pytest.param(signal.SIGTERM, "station", id="sigterm-to-the-station"),
])
def test_a_stop_ends_the_station_in_order_before_its_line(tmp_path, signal_number, to):
    directory = tmp_path / "station"
    log = tmp_path / "station.log"
    process, pid = start_station(directory, log)
    try:
        # A second run in the same directory is refused, and leaves the
        # running station's files as they are.
        second = run_script(directory)
        try:
            out, err = second.communicate(timeout=600)
        finally:
            end(second)
        assert second.returncode == 1, (out, err)
        assert "a station already runs in %s (PID %s)" % (directory, pid) in err, err
        assert (directory / "station.pid").read_text().strip() == pid

        if to == "group":
            os.killpg(process.pid, signal_number)
        elif to == "script":
            process.send_signal(signal_number)
        else:
            os.kill(int(pid), signal_number)
        assert process.wait(60) == 0, log.read_text()[-3000:]
    finally:
        end(process)
    text = log.read_text()
    # The station stopped over a line that still answered: every last
    # exchange went through, and it said so itself.
    assert "station ended with status 0" in text, text[-3000:]
    assert "write error" not in text, text[-3000:]
    assert "VESK service stopped." in text, text[-3000:]
    # Then the line ended too, and nothing of the run is left.
    assert not (directory / "bus-pty").exists()
    assert not (directory / "station.pid").exists()
    assert not (directory / "bus-commands").exists()


DOC = ROOT / "docs" / "local-api.md"
ANY = "\u0000any"


def doc_examples():
    """The examples of the local API's document, in order: each request as
    written (a command line starting with curl) and the reply shown under it."""
    text = DOC.read_text()
    lines = text[text.index("\n## Examples"):].splitlines()
    examples = []
    for number, line in enumerate(lines):
        if line.startswith("    curl "):
            reply = lines[number + 1]
            assert reply.startswith("    {"), (line, reply)
            examples.append((line.strip(), reply.strip()))
    return examples


# A value shown as <...> changes from run to run; what the placeholder says
# of it still holds (any other placeholder: a plain value).
PLACEHOLDERS = {
    "<6 digits>": lambda value: isinstance(value, str) and re.fullmatch("[0-9]{6}", value) is not None,
    "<ms>": lambda value: type(value) is int and value > 0,
    "<seconds>": lambda value: type(value) is int and value >= 0,
}


def expected_reply(shown):
    return json.loads(re.sub(r"<[^>]*>", lambda found: json.dumps(ANY + found.group(0)), shown))


def matches(expected, actual):
    if isinstance(expected, str) and expected.startswith(ANY):
        check = PLACEHOLDERS.get(expected[len(ANY):])
        if check:
            return check(actual)
        return actual is not None and not isinstance(actual, (dict, list))
    if isinstance(expected, dict):
        return isinstance(actual, dict) and expected.keys() == actual.keys() and all(
            matches(value, actual[key]) for key, value in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and len(expected) == len(actual) and all(
            matches(e, a) for e, a in zip(expected, actual))
    return type(expected) is type(actual) and expected == actual


def test_the_local_api_document_answers_as_shown_on_a_fresh_station(tmp_path):
    examples = doc_examples()
    assert len(examples) > 40
    directory = tmp_path / "station"
    process = run_script(directory, log=tmp_path / "station.log")
    try:
        pid_file = directory / "station.pid"
        assert wait_until(lambda: pid_file.exists() and pid_file.read_text().strip() != "", timeout=120), \
            "no station"
        pid = pid_file.read_text().strip()

        def run(command):
            done = subprocess.run(["nsenter", "-t", pid, "-n", "sh", "-c", command], capture_output=True,
                                  text=True, timeout=30)
            return done.stdout

        # Up: the reader answers, and both boards have told their current
        # range and socket state.
        reader = "curl -s -X POST -d '{}' http://127.0.0.1:25430/rfid/status/get"
        assert wait_until(lambda: '"connection_status": 2' in run(reader), timeout=60), "reader never online"
        info = "curl -s -X POST -d '{}' http://127.0.0.1:25430/device/info/get"
        assert wait_until(lambda: '"charging_current_max": 64' in run(info), timeout=60), run(info)
        points = "curl -s -X POST -d '{}' http://127.0.0.1:25430/public/evse/status/get"
        assert wait_until(lambda: run(points).count('"socket_state": 4') == 2, timeout=60), run(points)
        for command, shown in examples:
            answer = json.loads(run(command))
            assert matches(expected_reply(shown), answer), "\n".join((command, shown, json.dumps(answer)))
    finally:
        end(process)
